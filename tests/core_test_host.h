// A small in-process host for the core tests: a services table whose writer
// records every call and can refuse the k-th, whose logger keeps formatted
// lines, with the test host's LittleCMS engine behind the colour slots, and
// the sample printer in the registry stand-in.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/call_order.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "tools/rixhost/lcms_engine.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

namespace coretest {

inline const wchar_t kPrinterKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\QZ Color Laser";
inline const wchar_t kPrinterDataKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\QZ Color Laser\\PrinterDriverData";

inline void InstallSamplePrinter() {
  winconfig::Reset();
  WinSpoolClearJobs();
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, kPrinterKey, L"Printer Driver",
                               L"QZ Color Laser PCL6");
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, kPrinterDataKey, L"WriteRaster", L"Off");
}

inline void SetPrinterData(const wchar_t *name, const wchar_t *value) {
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, kPrinterDataKey, name, value);
}

class FakeHost {
 public:
  FakeHost() {
    current_ = this;
    services.size = sizeof(services);
    rixhost::LcmsEngineInstall(&services);
    services.write = &Write;
    services.log = &Log;
  }
  ~FakeHost() {
    if (state) RixDeinitialize(state);
    current_ = nullptr;
  }
  FakeHost(const FakeHost &) = delete;
  FakeHost &operator=(const FakeHost &) = delete;

  int32_t Init(const char *printer = "QZ Color Laser") {
    name_.assign(printer, printer + std::strlen(printer) + 1);
    return RixInitializeEx(name_.data(), &services, 0x1234, &api, &state, 0);
  }

  // Begins a job without a ticket, so that band and level calls are in
  // order; raster mode is then set directly.
  int32_t BeginJob(bool raster = false) {
    RixJobInfo job = {};
    job.jobId = 1;
    const int32_t result = RixJobBeginEx(state, &job);
    if (raster) state->rasterMode = 1;
    return result;
  }

  // Marks levels as begun (by default the job, a document, a sheet and a
  // side), for tests of level calls on their own.
  void OpenAllLevels(uint32_t levels = RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT | RIX_LEVEL_SHEET |
                                       RIX_LEVEL_SIDE) {
    state->openLevels = levels;
  }

  bool Logged(int level, const std::string &function, const std::string &text) const {
    HostHeap heap;
    const std::string line = std::to_string(level) + "|" + function + "|" + text;
    for (const std::string &l : log)
      if (l == line) return true;
    return false;
  }
  // A logged line whose text starts with the prefix.
  bool LoggedPrefix(int level, const std::string &function, const std::string &prefix) const {
    HostHeap heap;
    const std::string start = std::to_string(level) + "|" + function + "|" + prefix;
    for (const std::string &l : log)
      if (l.rfind(start, 0) == 0) return true;
    return false;
  }
  std::string Output() const { return std::string(out.begin(), out.end()); }

  RixHostServices services = {};
  RixApiTable api = {};
  RixState *state = nullptr;
  std::vector<uint8_t> out;
  std::vector<uint32_t> writes;
  std::vector<std::string> log;
  uint32_t failAt = 0;      // the failAt-th write fails
  bool failAll = false;     // every write fails
  uint32_t calls = 0;
  uint32_t lastContext = 0;

 private:
  // The host's own bookkeeping is outside the module: it is neither counted
  // nor failed by the allocation hook.
  struct HostHeap {
    HostHeap() { PalSystemHeapEnter(); }
    ~HostHeap() { PalSystemHeapLeave(); }
  };
  static int32_t WINAPI Write(uint32_t context, const void *bytes, uint32_t count) {
    HostHeap heap;
    FakeHost *h = current_;
    h->lastContext = context;
    ++h->calls;
    if (h->failAll || (h->failAt && h->calls == h->failAt)) return 5;
    h->writes.push_back(count);
    const auto *b = static_cast<const uint8_t *>(bytes);
    h->out.insert(h->out.end(), b, b + count);
    return 0;
  }
  static void WINAPI Log(int32_t level, const char *function, const char *format, va_list args) {
    HostHeap heap;
    char text[2048];
    std::vsnprintf(text, sizeof(text), format, args);
    if (current_)
      current_->log.push_back(std::to_string(level) + "|" + (function ? function : "") + "|" + text);
  }
  inline static FakeHost *current_ = nullptr;
  std::vector<char> name_;
};

}  // namespace coretest
