// Raster band writer over a US-letter page at 600 dpi (5100 x 6600, 3 bytes a
// pixel and its 2-bit tag plane), cut into bands of 256 rows and written with
// a host write that only counts bytes. Reports input and output MB/s for
// three contents: mostly white text-like, photographic, and noise.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/band_writers.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "pal/pal.h"
#include "support/raster_host_capture.h"

namespace {

constexpr int32_t kWidth = 5100, kHeight = 6600, kBandRows = 256;
constexpr int32_t kStride = kWidth * 3, kTagStride = kWidth * 2 / 8;

struct Page {
  std::vector<uint8_t> data, tag;
};

// Black glyph-like marks on white: short strokes in text lines, the tag
// plane marking them as text.
void MakeText(Page &p) {
  std::mt19937 rng(1);
  std::fill(p.data.begin(), p.data.end(), 0xFF);
  std::fill(p.tag.begin(), p.tag.end(), 0);
  for (int line = 300; line + 60 < kHeight - 300; line += 100) {
    for (int x = 300; x < kWidth - 300;) {
      const int word = 40 + rng() % 200;
      for (int g = x; g < std::min(x + word, kWidth - 300); g += 30) {
        const int h = 30 + rng() % 30, w = 6 + rng() % 16;
        for (int y = line + 60 - h; y < line + 60; ++y)
          for (int c = g; c < g + w; ++c) {
            uint8_t *px = &p.data[static_cast<size_t>(y) * kStride + c * 3];
            px[0] = px[1] = px[2] = 0;
            p.tag[static_cast<size_t>(y) * kTagStride + c / 4] |= 1 << (2 * (c % 4));
          }
      }
      x += word + 40;
    }
  }
}

// Smooth colour fields with fine grain, like a photograph.
void MakePhoto(Page &p) {
  std::mt19937 rng(2);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      uint8_t *px = &p.data[static_cast<size_t>(y) * kStride + x * 3];
      const double fx = x / 700.0, fy = y / 900.0;
      px[0] = static_cast<uint8_t>(128 + 100 * std::sin(fx + fy) + rng() % 9);
      px[1] = static_cast<uint8_t>(128 + 90 * std::cos(fx * 1.3 - fy) + rng() % 9);
      px[2] = static_cast<uint8_t>(128 + 80 * std::sin(fx * 0.7 + fy * 1.7) + rng() % 9);
    }
  std::fill(p.tag.begin(), p.tag.end(), 0xAA);  // all image
}

void MakeNoise(Page &p) {
  std::mt19937 rng(3);
  for (auto &b : p.data) b = static_cast<uint8_t>(rng());
  for (auto &b : p.tag) b = static_cast<uint8_t>(rng());
}

const Page &GetPage(int content) {
  static std::unique_ptr<Page> pages[3];
  if (!pages[content]) {
    pages[content] = std::make_unique<Page>();
    Page &p = *pages[content];
    p.data.resize(static_cast<size_t>(kStride) * kHeight);
    p.tag.resize(static_cast<size_t>(kTagStride) * kHeight);
    if (content == 0) MakeText(p);
    else if (content == 1) MakePhoto(p);
    else MakeNoise(p);
  }
  return *pages[content];
}

void BM_RasterModePage(benchmark::State &st) {
  const Page &page = GetPage(static_cast<int>(st.range(0)));
  // The writer may turn strips in place; work on a copy of the page.
  Page work = page;
  rixtest::HostCapture host;
  host.keepOutput = false;
  auto state = std::make_unique<RixState>();
  state->bandAlignV = 64;
  state->rasterVersion = 0x40000;
  state->pageTop = 0;
  state->pageBottom = kHeight;
  uint64_t in = 0;
  for (auto _ : st) {
    for (int32_t top = 0; top < kHeight; top += kBandRows) {
      RixImage band{};
      band.format = RIX_FORMAT_COLOR;
      band.top = top;
      band.width = kWidth;
      band.rows = std::min(kBandRows, kHeight - top);
      band.planeCount = 2;
      band.data.bitsPerPixel = 24;
      band.data.width = kWidth;
      band.data.rows = band.rows;
      band.data.stride = kStride;
      band.data.pixels = work.data.data() + static_cast<size_t>(top) * kStride;
      band.tag.bitsPerPixel = 2;
      band.tag.width = kWidth;
      band.tag.rows = band.rows;
      band.tag.stride = kTagStride;
      band.tag.pixels = work.tag.data() + static_cast<size_t>(top) * kTagStride;
      if (BandRasterMode(state.get(), &band) != 0) {
        st.SkipWithError("band failed");
        break;
      }
    }
    in += work.data.size() + work.tag.size();
  }
  st.SetBytesProcessed(static_cast<int64_t>(in));
  st.counters["in_MBps"] =
      benchmark::Counter(static_cast<double>(in) / 1e6, benchmark::Counter::kIsRate);
  st.counters["out_MBps"] = benchmark::Counter(static_cast<double>(host.bytesWritten) / 1e6,
                                               benchmark::Counter::kIsRate);
  st.counters["ratio"] = static_cast<double>(host.bytesWritten) / static_cast<double>(in ? in : 1);
  PalFree(state->coderWork.buffer);
  state->coderWork.buffer = nullptr;
}

BENCHMARK(BM_RasterModePage)
    ->ArgName("content")  // 0 text, 1 photo, 2 noise
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
