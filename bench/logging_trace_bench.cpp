// The cost of a traced function: with logging off (the settings test only)
// and with entry and exit lines going to a log file.
#include <benchmark/benchmark.h>

#include "logging/LogFunction.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

RVLogging::CLogSourceFile gSource(L"bench\\TraceBench.cpp");

void TracedCall(RVLogging::CLogModule &module) {
  RVLogging::CLogFunction trace(&module, &gSource, L"Bench::TraceBench::Call", 1);
  benchmark::DoNotOptimize(&trace);
}

void BM_TraceScopeLoggingOff(benchmark::State &state) {
  winconfig::RegistryClear();
  RVLogging::CLogModule module(L"BenchModule", L"date", L"time", nullptr, 0);
  for (auto _ : state) TracedCall(module);
}
BENCHMARK(BM_TraceScopeLoggingOff);

void BM_TraceScopeToLogFile(benchmark::State &state) {
  winconfig::RegistryClear();
  CreateDirectoryW(L"c:\\logs", nullptr);
  const wchar_t *key = L"Software\\QZ\\RV\\Logging";
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, key, L"LogCategories", 0xC00);
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, key, L"LogOptions", 0x03000000);
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, key, L"LogFileName", L"c:\\logs\\bench.log");
  RVLogging::CLogModule module(L"BenchModule", L"date", L"time", nullptr, 0);
  for (auto _ : state) TracedCall(module);
  DeleteFileW(L"c:\\logs\\bench.log");
  winconfig::RegistryClear();
}
BENCHMARK(BM_TraceScopeToLogFile);

}  // namespace

BENCHMARK_MAIN();
