// Cost of the platform layer's hot paths: counted allocation under the
// global operators, and the bounded formatters every log line goes through.
#include <benchmark/benchmark.h>

#include <cstdarg>

#include "format/cmn_format.h"
#include "pal/pal.h"

namespace {

void BM_OperatorNewDelete(benchmark::State &state) {
  for (auto _ : state) {
    void *block = ::operator new(size_t(state.range(0)));
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}
BENCHMARK(BM_OperatorNewDelete)->Arg(16)->Arg(4096);

void BM_OperatorNewDeleteThreads(benchmark::State &state) {
  for (auto _ : state) {
    void *block = ::operator new(64);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
  }
}
BENCHMARK(BM_OperatorNewDeleteThreads)->Threads(4);

int Format(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = CmnVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

void BM_FormatLogLine(benchmark::State &state) {
  char buffer[256];
  for (auto _ : state) {
    int n = Format(buffer, sizeof(buffer), "%s: band %d of %u, %I64d bytes at %p (%S)", "BandWrite",
                   12, 40u, 123456789012LL, static_cast<void *>(buffer), L"colour");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatLogLine);

void BM_FormatDouble(benchmark::State &state) {
  char buffer[64];
  double value = 3.14159265358979;
  for (auto _ : state) {
    int n = Format(buffer, sizeof(buffer), "%.3f %g %e", value, value, value);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_FormatDouble);

}  // namespace

BENCHMARK_MAIN();
