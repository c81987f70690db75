// Colour layer costs: the RGB-to-grey fast path over a page-wide band, and a
// single-colour conversion whose world is already cached (one bucket walk and
// one engine call), through the test host's LittleCMS engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "raster/cmm.h"
#include "raster/grey_fast.h"
#include "tools/rixhost/lcms_engine.h"

namespace {

void WINAPI QuietLog(int32_t, const char *, const char *, va_list) {}

void BM_GreyFastPath(benchmark::State &st) {
  const int width = 4960, rows = 64;  // an A4 band at 600 dots per inch
  const bool wide = st.range(0) != 0;
  const int pixelBytes = wide ? 6 : 3;
  std::vector<uint8_t> src(static_cast<size_t>(width) * pixelBytes * rows);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> dst(static_cast<size_t>(width) * rows);
  RixImage s{}, d{};
  s.format = RIX_COLOR_ID_RGB;
  s.width = width;
  s.rows = rows;
  s.data.flags = wide ? RIX_GREY_SOURCE_16BIT : 0;
  s.data.stride = width * pixelBytes;
  s.data.pixels = src.data();
  d.format = RIX_COLOR_ID_GREY_INK;
  d.width = width;
  d.rows = rows;
  d.data.stride = width;
  d.data.pixels = dst.data();
  for (auto _ : st) {
    RixConvertRgbToGray(&s, &d);
    benchmark::DoNotOptimize(dst.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * src.size());
}
BENCHMARK(BM_GreyFastPath)->Arg(0)->Arg(1);

void BM_CachedWorldColour(benchmark::State &st) {
  RixHostServices saved = gRixHostServices;
  rixhost::LcmsEngineInstall(&gRixHostServices);
  gRixHostServices.log = QuietLog;
  auto state = std::make_unique<RixState>();
  RixCmmInitialize(&state->cmm);
  int keep = 1;
  RixCmmModuleActivate(&state->cmm, nullptr, &keep);
  ProfilesInit(&state->cmm, nullptr);
  // Other cached worlds in the same and other buckets.
  for (uint32_t intent = 0; intent < 4; ++intent) RixCmmWorldGet(&state->cmm, 5, 6, intent, 0);
  uint8_t src[0x14] = {200, 100, 50};
  src[0x12] = 1;  // through the colour layer
  uint8_t dst[0x14] = {};
  for (auto _ : st) {
    benchmark::DoNotOptimize(RixColorConvertEx(state.get(), 5, src, 6, dst, 0));
  }
  RixCmmTerminate(&state->cmm);
  gRixHostServices = saved;
}
BENCHMARK(BM_CachedWorldColour);

}  // namespace

BENCHMARK_MAIN();
