// Lumvex block coder on a US-letter page at 600 dpi (5100 x 6600, 3 bytes a
// pixel), coded in calls of 64 rows as the raster front-end hands them over:
// input MB/s, bytes per page, and for each content the mean absolute error
// of the decoded page (decoded once, outside the timed loop).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "raster/lumvex.h"
#include "support/lumvex_decoder.h"

namespace {

constexpr uint32_t kWidth = 5100, kHeight = 6600, kRowsPerCall = 64;

const std::vector<uint8_t> &Page(lumvextest::PageKind kind) {
  static std::map<lumvextest::PageKind, std::vector<uint8_t>> pages;
  auto it = pages.find(kind);
  if (it == pages.end()) {
    pages.clear();  // one page in memory at a time
    it = pages.emplace(kind, lumvextest::LumvexTestPage(kind, kWidth, kHeight, 1)).first;
  }
  return it->second;
}

// Codes the page call by call; each call's stream is appended to `streams`
// when given. Returns the total coded bytes, 0 on failure.
size_t CodePage(const std::vector<uint8_t> &page, std::vector<uint8_t> &work,
                std::vector<std::vector<uint8_t>> *streams) {
  size_t total = 0;
  for (uint32_t y = 0; y < kHeight; y += kRowsPerCall) {
    const uint32_t r = std::min(kRowsPerCall, kHeight - y);
    CoderImage image{kWidth, r, page.data() + static_cast<size_t>(y) * kWidth * 3};
    CoderBuffer buffer{static_cast<uint32_t>(work.size()), 0, work.data()};
    if (LumvexCompress(&image, &buffer, 3, nullptr) != 0) return 0;
    total += buffer.used;
    if (streams != nullptr) streams->emplace_back(work.begin(), work.begin() + buffer.used);
  }
  return total;
}

double MeanError(const std::vector<uint8_t> &page,
                 const std::vector<std::vector<uint8_t>> &streams) {
  double err = 0;
  size_t offset = 0;
  for (const auto &s : streams) {
    lumvextest::Decoded d;
    std::string msg;
    lumvextest::DecodeOptions opt;
    opt.keepInfo = false;
    if (!lumvextest::LumvexDecode(s.data(), s.size(), &d, &msg, opt)) return -1.0;
    for (size_t i = 0; i < d.value.size(); ++i) {
      err += std::abs(static_cast<int>(d.value[i]) - static_cast<int>(page[offset + i]));
    }
    offset += d.value.size();
  }
  return offset == page.size() ? err / static_cast<double>(offset) : -1.0;
}

void BM_LumvexPage(benchmark::State &state) {
  const auto kind = static_cast<lumvextest::PageKind>(state.range(0));
  const std::vector<uint8_t> &page = Page(kind);
  std::vector<uint8_t> work(LumvexCompressBound(kWidth, kRowsPerCall, 3));
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = CodePage(page, work, nullptr);
    if (bytes == 0) {
      state.SkipWithError("coding failed");
      break;
    }
    benchmark::DoNotOptimize(work.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.size()));
  state.counters["bytes_per_page"] = static_cast<double>(bytes);
  state.counters["ratio"] = static_cast<double>(page.size()) / static_cast<double>(bytes);
  // Every call of 64 rows is 8 strips; the last call's 8 rows one.
  const double blocks = std::ceil(kWidth / 8.0) * std::ceil(kHeight / 8.0);
  state.counters["bytes_per_block"] = static_cast<double>(bytes) / blocks;
  std::vector<std::vector<uint8_t>> streams;
  CodePage(page, work, &streams);
  state.counters["mean_abs_error"] = MeanError(page, streams);
  state.SetLabel(lumvextest::PageKindName(kind));
}

BENCHMARK(BM_LumvexPage)
    ->Arg(static_cast<int>(lumvextest::PageKind::kText))
    ->Arg(static_cast<int>(lumvextest::PageKind::kPhoto))
    ->Arg(static_cast<int>(lumvextest::PageKind::kNoise))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
