// The ANSI forms of the stand-ins: their strings go through the ANSI code
// page (Windows-1252 here) into the wide forms and back, and the sizes they
// report count bytes of the ANSI text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/registry.h"
#include "winapi/winconfig.h"
#include "support/scoped_env.h"

namespace {

class AnsiFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = winapi::HandleCount();
    ASSERT_TRUE(CreateDirectoryA("C:\\at", nullptr));
  }
  void TearDown() override {
    EXPECT_EQ(winapi::HandleCount(), handlesBefore_) << "a handle was left open";
    std::string host = winconfig::HostPath(L"C:\\at");
    ASSERT_FALSE(host.empty());
    std::string command = "rm -rf '" + host + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  size_t handlesBefore_ = 0;
};

using Environment = rixtest::ScopedEnv;

TEST_F(AnsiFiles, NamesGoThroughTheAnsiCodePage) {
  // "caf\xE9" is "café" in Windows-1252; on this machine the name is UTF-8.
  HANDLE h = CreateFileA("C:\\at\\caf\xE9.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(h);
  EXPECT_EQ(winconfig::HostPath("C:\\at\\caf\xE9.txt"),
            winconfig::WinRoot() + "/c/at/caf\xC3\xA9.txt");
  EXPECT_EQ(GetFileAttributesW(L"C:\\at\\caf\u00E9.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesA("C:\\AT\\CAF\xE9.TXT"), DWORD(FILE_ATTRIBUTE_ARCHIVE));

  h = CreateFileA("C:\\at\\caf\xE9.txt", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  CloseHandle(h);

  // A wide name the code page lacks is listed with "?": one for the euro's
  // neighbour U+0100, one for a surrogate pair, which is one character.
  h = CreateFileW(L"C:\\at\\x\u0100\xD83D\xDE00.log", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(WriteFile(h, "abc", 3, nullptr, nullptr));
  CloseHandle(h);
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA("C:\\at\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> names{data.cFileName};
  std::vector<DWORD> sizes{data.nFileSizeLow};
  while (FindNextFileA(find, &data)) {
    names.push_back(data.cFileName);
    sizes.push_back(data.nFileSizeLow);
  }
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "caf\xE9.txt", "x??.log"}));
  EXPECT_EQ(sizes[3], 3u);
  EXPECT_EQ(FindFirstFileA("C:\\at\\*.none", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  EXPECT_FALSE(DeleteFileA("C:\\at\\CAF\xC9.txt"));  // "É": case folds only in ASCII
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(DeleteFileA("C:\\at\\CAF\xE9.TXT"));
}

TEST_F(AnsiFiles, MissingNamesAndFolders) {
  SetLastError(0);
  EXPECT_FALSE(DeleteFileA("C:\\at\\none.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(DeleteFileA("C:\\at\\no\\none.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesA("C:\\at\\none.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CreateFileA("C:\\at\\no\\none.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(CreateDirectoryA("C:\\at", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(CreateDirectoryA("C:\\at\\sub", nullptr));
  EXPECT_EQ(GetFileAttributesA("C:\\at\\sub"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_TRUE(RemoveDirectoryW(L"C:\\at\\sub"));
}

TEST_F(AnsiFiles, NullArgumentsAreRefused) {
  WIN32_FIND_DATAA data;
  struct Case {
    const char *what;
    bool failed;
  };
  SetLastError(0);
  std::vector<Case> cases;
  cases.push_back({"CreateFileA", CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                                              nullptr) == INVALID_HANDLE_VALUE});
  cases.push_back({"DeleteFileA", !DeleteFileA(nullptr)});
  cases.push_back({"GetFileAttributesA", GetFileAttributesA(nullptr) == INVALID_FILE_ATTRIBUTES});
  cases.push_back({"CreateDirectoryA", !CreateDirectoryA(nullptr, nullptr)});
  cases.push_back({"GetFullPathNameA", GetFullPathNameA(nullptr, 0, nullptr, nullptr) == 0});
  cases.push_back({"FindFirstFileA", FindFirstFileA(nullptr, &data) == INVALID_HANDLE_VALUE});
  cases.push_back({"FindFirstFileA data",
                   FindFirstFileA("C:\\at\\*", nullptr) == INVALID_HANDLE_VALUE});
  cases.push_back({"FindNextFileA", !FindNextFileA(nullptr, nullptr)});
  for (const Case &c : cases) EXPECT_TRUE(c.failed) << c.what;
  // Each of them with 87; the wide listing says 3 for a missing pattern.
  SetLastError(0);
  CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  FindFirstFileA(nullptr, &data);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  WIN32_FIND_DATAW wide;
  FindFirstFileW(nullptr, &wide);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  SetLastError(0);
  GetFullPathNameA(nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  GetFileAttributesA(nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(AnsiFiles, FullPathNamesCountAnsiBytes) {
  char buffer[MAX_PATH];
  char *part = nullptr;
  EXPECT_EQ(GetFullPathNameA("C:\\a\\.\\b\\..\\caf\xE9.txt", MAX_PATH, buffer, &part), 13u);
  EXPECT_STREQ(buffer, "C:\\a\\caf\xE9.txt");
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part, buffer + 5);
  EXPECT_EQ(GetFullPathNameA("C:\\a\\b\\", MAX_PATH, buffer, &part), 7u);
  EXPECT_STREQ(buffer, "C:\\a\\b\\");
  EXPECT_EQ(part, nullptr);  // no file part after a trailing separator
  part = buffer;
  EXPECT_EQ(GetFullPathNameA("x.txt", 8, buffer, &part), 9u);  // the size needed
  EXPECT_EQ(part, nullptr);
  EXPECT_EQ(GetFullPathNameA("x.txt", 9, buffer, nullptr), 8u);
  EXPECT_STREQ(buffer, "C:\\x.txt");
  EXPECT_EQ(GetFullPathNameA("\\\\?\\C:\\a\\..\\b", MAX_PATH, buffer, nullptr), 13u);  // as given
  EXPECT_EQ(GetFullPathNameA("", MAX_PATH, buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST_F(AnsiFiles, TemporaryFolderInAnsiBytes) {
  Environment root("RIX_WINROOT"), tmp("TMP"), temp("TEMP");
  setenv("RIX_WINROOT", winconfig::WinRoot().c_str(), 1);
  unsetenv("TMP");
  setenv("TEMP", "D:\\scratch", 1);
  char buffer[MAX_PATH];
  EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 11u);
  EXPECT_STREQ(buffer, "D:\\scratch\\");
  EXPECT_EQ(GetTempPathA(11, buffer), 12u);  // the size needed, with the terminator
  EXPECT_EQ(GetTempPathA(0, nullptr), 12u);
  // The environment is UTF-8: "é" is one ANSI byte, and a character beyond
  // the Basic Multilingual Plane (two wide units) is one "?".
  setenv("TEMP", "D:\\caf\xC3\xA9\xF0\x9F\x98\x80", 1);
  EXPECT_EQ(GetTempPathA(MAX_PATH, buffer), 9u);
  EXPECT_STREQ(buffer, "D:\\caf\xE9?\\");
  EXPECT_EQ(GetTempPathA(9, buffer), 10u);
  wchar_t wide[MAX_PATH];
  EXPECT_EQ(GetTempPathW(MAX_PATH, wide), 10u);
}

TEST(AnsiProcess, ModuleFileNameAndItsTruncation) {
  wchar_t wide[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, wide, MAX_PATH);
  ASSERT_GT(n, 4u);
  char narrow[MAX_PATH];
  SetLastError(123);
  ASSERT_EQ(GetModuleFileNameA(nullptr, narrow, MAX_PATH), n);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  for (DWORD i = 0; i < n; ++i) EXPECT_EQ(DWORD(uint8_t(narrow[i])), DWORD(wide[i])) << i;
  char small[8];
  memset(small, 'x', sizeof(small));
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::string(small, 5), std::string(narrow, 4) + '\0');
  EXPECT_EQ(small[5], 'x');
  EXPECT_EQ(GetModuleFileNameA(nullptr, small, 0), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(0x1000), narrow, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(AnsiProcess, EnvironmentValuesInAnsiBytes) {
  Environment value("RIX_ANSI_VALUE");
  setenv("RIX_ANSI_VALUE", "abcd", 1);
  char buffer[16];
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", buffer, sizeof(buffer)), 4u);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", buffer, 4), 5u);  // size needed
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", nullptr, 0), 5u);
  setenv("RIX_ANSI_VALUE", "", 1);
  SetLastError(123);
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));  // set, and empty
  EXPECT_STREQ(buffer, "");
  // The environment is UTF-8 here; the A form hands out ANSI bytes.
  setenv("RIX_ANSI_VALUE", "caf\xC3\xA9", 1);
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", buffer, sizeof(buffer)), 4u);
  EXPECT_STREQ(buffer, "caf\xE9");
  unsetenv("RIX_ANSI_VALUE");
  EXPECT_EQ(GetEnvironmentVariableA("RIX_ANSI_VALUE", buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
  EXPECT_EQ(GetEnvironmentVariableA(nullptr, buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

class AnsiRegistry : public ::testing::Test {
 protected:
  void SetUp() override { winconfig::RegistryClear(); }
  void TearDown() override { winconfig::Reset(); }
};

TEST_F(AnsiRegistry, ValuesInAnsiBytes) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rix\\Ansi", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Set narrow, read wide: the ANSI bytes become their characters.
  const char text[] = "caf\xE9 \x80";
  ASSERT_EQ(RegSetValueExA(key, "Caf\xE9", 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                           sizeof(text)),
            ERROR_SUCCESS);
  wchar_t wide[16];
  DWORD size = sizeof(wide), type = 0;
  ASSERT_EQ(RegQueryValueExW(key, L"CAF\u00E9", nullptr, &type, reinterpret_cast<BYTE *>(wide),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(size, 7 * sizeof(wchar_t));
  EXPECT_TRUE(std::wstring(wide) == L"caf\u00E9 \u20AC");
  char narrow[16];
  size = sizeof(narrow);
  ASSERT_EQ(RegQueryValueExA(key, "Caf\xE9", nullptr, &type, reinterpret_cast<BYTE *>(narrow),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 7u);
  EXPECT_STREQ(narrow, text);

  // Set wide with a surrogate pair: the A form reads one "?" for it, and
  // its size counts the ANSI bytes.
  const wchar_t pair[] = L"x\xD83D\xDE00";
  ASSERT_EQ(RegSetValueExW(key, L"Pair", 0, REG_SZ, reinterpret_cast<const BYTE *>(pair),
                           sizeof(pair)),
            ERROR_SUCCESS);
  size = 0;
  EXPECT_EQ(RegQueryValueExA(key, "Pair", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 3u);
  size = 2;
  EXPECT_EQ(RegQueryValueExA(key, "Pair", nullptr, nullptr, reinterpret_cast<BYTE *>(narrow),
                             &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, 3u);
  ASSERT_EQ(RegQueryValueExA(key, "Pair", nullptr, nullptr, reinterpret_cast<BYTE *>(narrow),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::string(narrow, size), std::string("x?\0", 3));

  // Binary data passes untouched both ways; a missing name is 2.
  const BYTE blob[] = {0xE9, 0x00, 0x80};
  ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_BINARY, blob, sizeof(blob)), ERROR_SUCCESS);
  BYTE out[4];
  size = sizeof(out);
  ASSERT_EQ(RegQueryValueExW(key, L"", nullptr, &type, out, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out), size), std::string("\xE9\0\x80", 3));
  EXPECT_EQ(RegQueryValueExA(key, "None", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegSetValueExA(key, "X", 0, REG_BINARY, nullptr, 1), ERROR_INVALID_PARAMETER);
  RegCloseKey(key);

  HKEY narrowKey = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\rix\\ANSI", 0, KEY_READ, &narrowKey),
            ERROR_SUCCESS);
  RegCloseKey(narrowKey);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rix\\None", 0, KEY_READ, &narrowKey),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

}  // namespace
