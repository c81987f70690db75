// The registry's tree operations that the other registry tests leave out:
// HKEY_CLASSES_ROOT as a view of the machine's classes, deleting whole
// trees, "[-key]" removal of a missing key, and loading a missing file.
#include <gtest/gtest.h>

#include <string>

#include "winapi/registry.h"
#include "winapi/winconfig.h"

namespace {

class RegistryTree : public ::testing::Test {
 protected:
  void SetUp() override { winconfig::RegistryClear(); }
  void TearDown() override { winconfig::Reset(); }
  static bool Exists(HKEY root, const wchar_t *path) {
    HKEY key;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
  }
};

TEST_F(RegistryTree, ClassesRootIsTheMachinesClasses) {
  ASSERT_EQ(winconfig::RegistrySetString(HKEY_CLASSES_ROOT, L".rix", L"", L"Rix.Job"), 0);
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"software\\classes\\.RIX"));
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\r\n\r\n[HKCR\\Rix.Job]\r\n@=\"job\"\r\n"), 0);
  EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, L"Rix.Job"));
  EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Classes\\Rix.Job"));
  std::string saved = winconfig::RegistrySaveText();
  EXPECT_NE(saved.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Rix.Job]\r\n@=\"job\"\r\n"),
            std::string::npos)
      << saved;
}

TEST_F(RegistryTree, DeletingTreesAndKeysThatAreNotThere) {
  ASSERT_EQ(winconfig::RegistrySetDword(HKEY_CURRENT_USER, L"Software\\T\\A\\B", L"n", 1), 0);
  ASSERT_EQ(winconfig::RegistrySetDword(HKEY_CURRENT_USER, L"Software\\T", L"top", 2), 0);
  HKEY held;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\T\\A", 0, KEY_READ, &held), 0);
  EXPECT_EQ(winconfig::RegistryDeleteTree(HKEY_CURRENT_USER, L"Software\\T\\X\\B"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winconfig::RegistryDeleteTree(HKEY_CURRENT_USER, L"Software\\T\\A\\C"),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winconfig::RegistryDeleteTree(HKEY_CURRENT_USER, L"software\\t\\a"), 0);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, L"Software\\T\\A"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, L"Software\\T"));
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(held, L"", nullptr, nullptr, nullptr, &size), 1018);  // key deleted
  RegCloseKey(held);

  // "[-key]" of a key or a parent that is not there removes nothing.
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\r\n\r\n[-HKEY_CURRENT_USER\\Software\\None\\T]\r\n"
                                        "[-HKEY_CURRENT_USER\\Software\\T\\None]\r\n"
                                        "[-HKEY_CURRENT_USER]\r\n"),
            0);
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, L"Software\\T"));

  // The whole of a root: its keys and values go.
  HKEY software;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_ALL_ACCESS, &software), 0);
  EXPECT_EQ(winconfig::RegistryDeleteTree(software, nullptr), 0);
  EXPECT_FALSE(Exists(HKEY_CURRENT_USER, L"Software\\T"));
  EXPECT_TRUE(Exists(HKEY_CURRENT_USER, L"Software"));
  RegCloseKey(software);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"\\"), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTree, LoadingAFileThatIsNotThere) {
  EXPECT_EQ(winconfig::RegistryLoadFile("/nonexistent/rix/registry.reg"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(winconfig::RegistryLoadFile("/"), ERROR_INVALID_DATA);  // a folder reads as no text
  EXPECT_EQ(winconfig::RegistryLoadFile(nullptr), ERROR_INVALID_PARAMETER);
}

}  // namespace
