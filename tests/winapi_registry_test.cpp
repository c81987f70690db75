// The registry stand-in: keys, values and their Windows contracts, access
// rights, and REGEDIT4 text in and out.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/registry.h"
#include "winapi/winconfig.h"

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { winconfig::RegistryClear(); }
  void TearDown() override { winconfig::Reset(); }
};

TEST_F(Registry, CreateSetQueryAndTheSizeContract) {
  HKEY key;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rix\\Test", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, DWORD(REG_CREATED_NEW_KEY));
  const wchar_t text[] = L"Hello \u20AC";
  ASSERT_EQ(RegSetValueExW(key, L"Greeting", 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                           sizeof(text)),
            ERROR_SUCCESS);
  DWORD number = 0x1234;
  ASSERT_EQ(RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<BYTE *>(&number), 4),
            ERROR_SUCCESS);
  RegCloseKey(key);

  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"software\\RIX\\test", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"greeting", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_SZ));
  EXPECT_EQ(size, sizeof(text));  // counted in sizeof(WCHAR) per unit
  wchar_t small[3];
  size = sizeof(small);
  EXPECT_EQ(RegQueryValueExW(key, L"Greeting", nullptr, nullptr, reinterpret_cast<BYTE *>(small), &size),
            ERROR_MORE_DATA);
  EXPECT_EQ(size, sizeof(text));
  wchar_t buffer[32];
  size = sizeof(buffer);
  EXPECT_EQ(RegQueryValueExW(key, L"Greeting", nullptr, nullptr, reinterpret_cast<BYTE *>(buffer), &size),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(buffer) == text);
  DWORD read = 0;
  size = sizeof(read);
  EXPECT_EQ(RegQueryValueExW(key, L"Count", nullptr, &type, reinterpret_cast<BYTE *>(&read), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(read, 0x1234u);
  EXPECT_EQ(type, DWORD(REG_DWORD));
  EXPECT_EQ(RegQueryValueExW(key, L"Missing", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, L"Count", nullptr, nullptr, reinterpret_cast<BYTE *>(&read), nullptr),
            ERROR_INVALID_PARAMETER);
  // A key opened for reading refuses writes.
  EXPECT_EQ(RegSetValueExW(key, L"Count", 0, REG_DWORD, reinterpret_cast<BYTE *>(&number), 4),
            ERROR_ACCESS_DENIED);

  // The narrow forms: Windows-1252 text and byte counts.
  char narrow[32];
  size = sizeof(narrow);
  EXPECT_EQ(RegQueryValueExA(key, "Greeting", nullptr, &type, reinterpret_cast<BYTE *>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);  // seven characters and the terminator
  EXPECT_STREQ(narrow, "Hello \x80");
  RegCloseKey(key);

  HKEY narrowKey;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Rix\\Test", 0, KEY_READ, &narrowKey),
            ERROR_SUCCESS);
  RegCloseKey(narrowKey);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Rix\\Nothing", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(0x12345)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, EnumerationDeletionAndDeletedKeys) {
  winconfig::RegistrySetString(HKEY_CURRENT_USER, L"Software\\E\\beta", L"v", L"1");
  winconfig::RegistrySetString(HKEY_CURRENT_USER, L"Software\\E\\Alpha", L"v", L"2");
  winconfig::RegistrySetDword(HKEY_CURRENT_USER, L"Software\\E", L"second", 2);
  winconfig::RegistrySetDword(HKEY_CURRENT_USER, L"Software\\E", L"first", 1);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\E", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  wchar_t name[16];
  DWORD length = 16;
  ASSERT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(name) == L"Alpha");  // in name order, case kept
  EXPECT_EQ(length, 5u);
  length = 16;
  ASSERT_EQ(RegEnumKeyExW(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(name) == L"beta");
  length = 16;
  EXPECT_EQ(RegEnumKeyExW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
  length = 2;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  length = 16;
  DWORD type;
  ASSERT_EQ(RegEnumValueW(key, 0, name, &length, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(name) == L"second");  // in the order they were made
  EXPECT_EQ(RegDeleteValueW(key, L"SECOND"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, L"second"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\E"), ERROR_ACCESS_DENIED);  // has subkeys
  HKEY beta;
  ASSERT_EQ(RegOpenKeyExW(key, L"beta", 0, KEY_READ, &beta), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key, L"beta"), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(beta, L"v", nullptr, nullptr, nullptr, &size), 1018);  // key deleted
  RegCloseKey(beta);
  RegCloseKey(key);
}

TEST_F(Registry, RegeditTextLoadsAndSavesRoundTrip) {
  const std::string text =
      "REGEDIT4\r\n"
      "\r\n"
      "; a comment\r\n"
      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verdanel Imaging]\r\n"
      "\"OutputDir\"=\"C:\\\\Logs\\\\rix \\\"quoted\\\"\"\r\n"
      "\"Level\"=dword:0000001f\r\n"
      "\"Blob\"=hex:01,02,ff,\\\r\n"
      "  10\r\n"
      "\"Path\"=hex(2):25,54,45,4d,50,25,00\r\n"
      "@=\"default\"\r\n"
      "\r\n"
      "[HKEY_CURRENT_USER\\Software\\QZ\\RV\\Logging]\r\n"
      "\"Name\"=\"caf\xC3\xA9 \xE2\x82\xAC\"\r\n";
  ASSERT_EQ(winconfig::RegistryLoadText(text), ERROR_SUCCESS);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Verdanel Imaging", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char narrow[64];
  DWORD size = sizeof(narrow);
  ASSERT_EQ(RegQueryValueExA(key, "OutputDir", nullptr, nullptr, reinterpret_cast<BYTE *>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(narrow, "C:\\Logs\\rix \"quoted\"");
  unsigned char blob[8];
  size = sizeof(blob);
  DWORD type;
  ASSERT_EQ(RegQueryValueExW(key, L"Blob", nullptr, &type, blob, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_BINARY));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), size), std::string("\x01\x02\xff\x10", 4));
  wchar_t wide[32];
  size = sizeof(wide);
  ASSERT_EQ(RegQueryValueExW(key, L"Path", nullptr, &type, reinterpret_cast<BYTE *>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, DWORD(REG_EXPAND_SZ));
  EXPECT_TRUE(std::wstring(wide) == L"%TEMP%");
  size = sizeof(wide);
  ASSERT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE *>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(wide) == L"default");
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QZ\\RV\\Logging", 0, KEY_READ, &key), ERROR_SUCCESS);
  size = sizeof(wide);
  ASSERT_EQ(RegQueryValueExW(key, L"Name", nullptr, nullptr, reinterpret_cast<BYTE *>(wide), &size),
            ERROR_SUCCESS);
  EXPECT_TRUE(std::wstring(wide) == L"caf\u00E9 \u20AC");
  RegCloseKey(key);

  // Saved and loaded again, the tree is the same.
  std::string saved = winconfig::RegistrySaveText();
  EXPECT_EQ(saved.rfind("REGEDIT4\r\n", 0), 0u);
  EXPECT_NE(saved.find("\"Level\"=dword:0000001f"), std::string::npos);
  winconfig::RegistryClear();
  ASSERT_EQ(winconfig::RegistryLoadText(saved), ERROR_SUCCESS);
  EXPECT_EQ(winconfig::RegistrySaveText(), saved);

  // Deletions in the text.
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verdanel Imaging]\r\n"
                                        "\"Level\"=-\r\n[-HKEY_CURRENT_USER\\Software\\QZ\\RV\\Logging]\r\n"),
            ERROR_SUCCESS);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QZ\\RV\\Logging", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winconfig::RegistrySaveText().find("Level"), std::string::npos);
  EXPECT_EQ(winconfig::RegistryLoadText("not a registry file"), ERROR_INVALID_DATA);
}

TEST_F(Registry, TheFileNamedByTheEnvironmentLoadsLazily) {
  std::string path = winconfig::WinRoot() + "/registry-test.reg";
  {
    std::ofstream out(path, std::ios::binary);
    out << "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Lazy]\r\n\"X\"=dword:00000007\r\n";
  }
  const char *old = getenv("RIX_REGISTRY");
  std::string saved = old ? old : "";
  setenv("RIX_REGISTRY", path.c_str(), 1);
  winconfig::Reset();  // armed to load on first use
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lazy", 0, KEY_READ, &key), ERROR_SUCCESS);
  DWORD value = 0, size = 4;
  EXPECT_EQ(RegQueryValueExW(key, L"X", nullptr, nullptr, reinterpret_cast<BYTE *>(&value), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  RegCloseKey(key);
  std::string out = winconfig::WinRoot() + "/registry-saved.reg";
  ASSERT_EQ(winconfig::RegistrySaveFile(out.c_str()), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (old)
    setenv("RIX_REGISTRY", saved.c_str(), 1);
  else
    unsetenv("RIX_REGISTRY");
  remove(path.c_str());
  remove(out.c_str());
}

}  // namespace
