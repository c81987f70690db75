// Image colour-format conversion and sample unpacking over a 600 dpi letter
// page (5100 x 6600 pixels), worked through a 64-row band buffer as a
// printer path would; MB/s counts the page's output bytes. The 4 x 1-bit
// unpacker runs in its plain and its SSE2 form in the same run.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <random>
#include <vector>

#include "core/rix_api.h"
#include "host/host_services.h"
#include "raster/image_convert.h"
#include "raster/sample_unpack.h"

namespace {

constexpr int32_t kWidth = 5100, kRows = 6600, kBand = 64;

std::vector<uint8_t> Random(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Unpackers: one call per row.
template <typename Run>
void UnpackPage(benchmark::State &st, uint32_t planes, uint32_t bits, uint32_t outBytes, Run run) {
  const size_t planeRow = (static_cast<size_t>(kWidth) * bits + 7) / 8;
  std::vector<std::vector<uint8_t>> in;
  for (uint32_t i = 0; i < planes; ++i) in.push_back(Random(planeRow * kBand));
  std::vector<uint8_t> out(static_cast<size_t>(kWidth) * outBytes * kBand);
  for (auto _ : st) {
    for (int32_t row = 0; row < kRows; ++row) {
      const size_t r = row % kBand;
      run(out.data() + r * kWidth * outBytes, in, r * planeRow);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kWidth * kRows * outBytes);
}

void BM_Unpack4x1(benchmark::State &st) {
  const bool wide = st.range(0) != 0;
  UnpackPage(st, 4, 1, 4, [wide](uint8_t *o, auto &in, size_t at) {
    (wide ? RixUnpack4x1Wide : RixUnpack4x1)(o, kWidth, in[0].data() + at, in[1].data() + at,
                                             in[2].data() + at, in[3].data() + at);
  });
}
BENCHMARK(BM_Unpack4x1)->ArgName("wide")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Unpack3x1(benchmark::State &st) {
  UnpackPage(st, 3, 1, 4, [](uint8_t *o, auto &in, size_t at) {
    RixUnpack3x1(o, kWidth, in[0].data() + at, in[1].data() + at, in[2].data() + at);
  });
}
BENCHMARK(BM_Unpack3x1)->Unit(benchmark::kMillisecond);

void BM_Unpack4x3(benchmark::State &st) {
  UnpackPage(st, 4, 3, 4, [](uint8_t *o, auto &in, size_t at) {
    RixUnpack4x3(o, kWidth, in[0].data() + at, in[1].data() + at, in[2].data() + at,
                 in[3].data() + at);
  });
}
BENCHMARK(BM_Unpack4x3)->Unit(benchmark::kMillisecond);

void BM_Unpack4422(benchmark::State &st) {
  UnpackPage(st, 4, 4, 4, [](uint8_t *o, auto &in, size_t at) {
    RixUnpack4422(o, kWidth, in[0].data() + at, in[1].data() + at, in[2].data() + at,
                  in[3].data() + at);
  });
}
BENCHMARK(BM_Unpack4422)->Unit(benchmark::kMillisecond);

void BM_Unpack2(benchmark::State &st) {
  UnpackPage(st, 1, 2, 1,
             [](uint8_t *o, auto &in, size_t at) { RixUnpack2(o, kWidth, in[0].data() + at); });
}
BENCHMARK(BM_Unpack2)->Unit(benchmark::kMillisecond);

void BM_Pack4To4(benchmark::State &st) {
  const size_t planeRow = (kWidth + 7) / 8, outRow = (kWidth * 4 + 31) / 32 * 4;
  std::vector<uint8_t> p = Random(planeRow * 4);
  std::vector<uint32_t> out(outRow / 4 * kBand);
  const uint32_t offset = static_cast<uint32_t>(st.range(0));
  for (auto _ : st) {
    for (int32_t row = 0; row < kRows; ++row)
      RixPack4To4(out.data() + (row % kBand) * (outRow / 4), offset, kWidth - offset, p.data(),
                  p.data() + planeRow, p.data() + 2 * planeRow, p.data() + 3 * planeRow);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kRows * kWidth / 2);
}
BENCHMARK(BM_Pack4To4)->ArgName("offset")->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond);

// Conversions: the page as bands of 64 rows.
void WINAPI QuietLog(int32_t, const char *, const char *, va_list) {}

template <typename Convert>
void ConvertPage(benchmark::State &st, uint8_t inBpp, uint32_t inFormat, uint8_t outBpp,
                 Convert convert) {
  gRixHostServices.log = QuietLog;
  const int32_t inStride = kWidth * inBpp / 8, outStride = kWidth * outBpp / 8;
  std::vector<uint8_t> in = Random(static_cast<size_t>(inStride) * kBand);
  std::vector<uint8_t> out(static_cast<size_t>(outStride) * kBand);
  RixImage s{}, d{};
  s.format = inFormat;
  s.width = d.width = kWidth;
  s.rows = d.rows = kBand;
  s.planeCount = d.planeCount = 1;
  s.data.bitsPerPixel = inBpp;
  s.data.stride = inStride;
  s.data.pixels = in.data();
  d.data.bitsPerPixel = outBpp;
  d.data.stride = outStride;
  d.data.pixels = out.data();
  for (auto _ : st) {
    for (int32_t row = 0; row < kRows; row += kBand) {
      d.rows = s.rows = kRows - row < kBand ? kRows - row : kBand;
      convert(&s, &d);
    }
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kRows * outStride);
}

void BM_GreyRgb(benchmark::State &st) { ConvertPage(st, 8, 0, 24, RixImgCvtGreyRgb); }
BENCHMARK(BM_GreyRgb)->Unit(benchmark::kMillisecond);
void BM_BgrCmyk(benchmark::State &st) { ConvertPage(st, 24, 1, 32, RixImgCvtBgrCmyk); }
BENCHMARK(BM_BgrCmyk)->Unit(benchmark::kMillisecond);
void BM_BgrRgb(benchmark::State &st) { ConvertPage(st, 24, 1, 24, RixImgCvtBgrRgb); }
BENCHMARK(BM_BgrRgb)->Unit(benchmark::kMillisecond);
void BM_RgbGrey(benchmark::State &st) { ConvertPage(st, 24, 1, 8, RixImgCvtRgbGrey); }
BENCHMARK(BM_RgbGrey)->Unit(benchmark::kMillisecond);
void BM_RgbGreyTone(benchmark::State &st) {
  static uint16_t tone[RIX_TONE_TABLE_ENTRIES];
  RixToneTables(tone, 20, 10);
  ConvertPage(st, 24, 1, 8,
              [](const RixImage *s, RixImage *d) { RixImgCvtRgbGreyTone(s, d, tone); });
}
BENCHMARK(BM_RgbGreyTone)->Unit(benchmark::kMillisecond);
void BM_GreyInk0(benchmark::State &st) { ConvertPage(st, 24, 1, 16, RixImgCvtGreyInk0); }
BENCHMARK(BM_GreyInk0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
