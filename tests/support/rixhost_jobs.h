// Jobs through the test host in a test program: the module linked in, the
// sample printer installed with a job's registry overlay, and a job's bytes
// without what differs from run to run.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/rix_api.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

namespace rixtest {

// The module's exports as this program links them.
inline rixhost::ModuleApi LinkedModule() {
  rixhost::ModuleApi api;
  api.initializeEx = RixInitializeEx;
  api.deinitialize = RixDeinitialize;
  return api;
}

// A fresh stand-in world with the sample printer (samples/printer.reg) and
// the job's overlay over it, as the rixhost program hands the module.
inline void InstallPrinter(const rixhost::JobSettings &settings) {
  winconfig::Reset();
  WinSpoolClearJobs();
  const std::string reg = std::string(SourceDir()) + "/samples/printer.reg";
  ASSERT_EQ(winconfig::RegistryLoadFile(reg.c_str()), 0);
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\n\n" + rixhost::RegistryOverlay(settings)), 0);
}

// A job's bytes without what differs from job to job: the time it was made
// (JobAcct4, and again inside the DMINFO line) and its fresh identifier
// (JobAcct5) in the PJL job header.
inline std::vector<uint8_t> WithoutJobStamps(std::vector<uint8_t> bytes) {
  for (const std::string key : {"JobAcct4=", "JobAcct5=", "DMINFO ASCIIHEX=\""}) {
    auto at = std::search(bytes.begin(), bytes.end(), key.begin(), key.end());
    if (at == bytes.end()) continue;
    at += ptrdiff_t(key.size());
    const auto end = std::find(at, bytes.end(), '"');
    std::fill(at, end, '#');
  }
  return bytes;
}

}  // namespace rixtest
