// Shared set-up of the logging library's tests: settings in the registry
// stand-in, a log module of the test's own, and log files read back as the
// UTF-16 text they hold.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logging/LogFunction.h"
#include "logging/LogModule.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace logtest {

inline const wchar_t kBaseKey[] = L"Software\\QZ\\RV\\Logging";

// The executable's file name: the process key's name.
inline std::wstring ProcessImageName() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring full(path, n);
  return full.substr(full.find_last_of(L"\\/") + 1);
}

inline std::wstring ProcessKey() { return std::wstring(kBaseKey) + L"\\" + ProcessImageName(); }

inline std::wstring ModuleKey(const std::wstring &module) { return ProcessKey() + L"\\" + module; }

// The four values of a settings key.
inline void SetValues(HKEY hive, const std::wstring &key, DWORD categories, DWORD options,
                      DWORD detail, const wchar_t *file) {
  winconfig::RegistrySetDword(hive, key.c_str(), L"LogCategories", categories);
  winconfig::RegistrySetDword(hive, key.c_str(), L"LogOptions", options);
  winconfig::RegistrySetDword(hive, key.c_str(), L"LogInfoDetailLevel", detail);
  if (file) winconfig::RegistrySetString(hive, key.c_str(), L"LogFileName", file);
}

// A log file's text: UTF-16LE units, no byte-order mark.
inline std::wstring ReadLog(const std::wstring &windowsPath) {
  std::ifstream in(winconfig::HostPath(windowsPath.c_str()), std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string bytes = content.str();
  std::wstring text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text += wchar_t(static_cast<unsigned char>(bytes[i]) |
                    (static_cast<unsigned char>(bytes[i + 1]) << 8));
  return text;
}

// The text cut at each "\r\n".
inline std::vector<std::wstring> SplitLines(const std::wstring &text) {
  std::vector<std::wstring> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(L"\r\n", at);
    if (end == std::wstring::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

inline bool FileExists(const std::wstring &windowsPath) {
  return GetFileAttributesW(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Each test starts from an empty registry with debugger output captured;
// a module of its own is made after the settings are in.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::RegistryClear();
    winconfig::CaptureDebugOutput(true);
    // Past any refresh another test's module made.
    winconfig::AdvanceMonotonicClock(31000);
    // The log folder starts empty (left-overs of an earlier run go).
    std::error_code ignored;
    std::filesystem::remove_all(winconfig::HostPath(L"c:\\logs"), ignored);
    CreateDirectoryW(L"c:\\logs", nullptr);
  }
  void TearDown() override {
    winconfig::CaptureDebugOutput(false);
    winconfig::Reset();
  }

  // A unique log file path for this test.
  std::wstring LogPath(const wchar_t *suffix = L"") {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    std::wstring wide(name.begin(), name.end());
    for (wchar_t &c : wide)
      if (c == L'/') c = L'_';
    return L"c:\\logs\\" + wide + suffix + L".log";
  }

  std::unique_ptr<RVLogging::CLogModule> MakeModule(const wchar_t *name = L"TestModule") {
    return std::make_unique<RVLogging::CLogModule>(name, L"Jan  2 2026", L"10:11:12", nullptr, 0);
  }
};

}  // namespace logtest
