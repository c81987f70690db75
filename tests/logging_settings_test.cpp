// Log modules and their settings: the registry layout, the hives, the
// poll interval, per-source-file records and log-file names.
#include "logging_fixture.h"

namespace {

using namespace logtest;
using RVLogging::CLogFunction;
using RVLogging::CLogSourceFile;

class Settings : public LogTest {};

TEST_F(Settings, WithoutTheKeyNothingIsWrittenAndNoFileMade) {
  auto module = MakeModule();
  CLogSourceFile source(L"src\\x\\NoKey.cpp");
  { CLogFunction trace(module.get(), &source, L"A::F", 1); }
  module->LogSimpleString(nullptr, 0xFFFFFFFF, L"text", true);
  EXPECT_EQ(module->OwnSettings()->categories, 0u);
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"c:\\logs\\*", &found);
  int entries = 0;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if (found.cFileName[0] != L'.') ++entries;
    } while (FindNextFileW(find, &found));
    FindClose(find);
  }
  EXPECT_EQ(entries, 0);
}

TEST_F(Settings, PollTimeAndCategoriesFromTheBaseKey) {
  struct Case {
    DWORD pollSeconds;
    DWORD expectedMs;
  };
  for (Case c : {Case{0, 30000}, Case{5, 5000}, Case{120, 120000}}) {
    winconfig::RegistryClear();
    winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, kBaseKey, L"LogParmsPollTime", c.pollSeconds);
    winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, kBaseKey, L"LogCategories", 0x400);
    auto module = MakeModule();
    module->LogSimpleString(nullptr, 0x80, L"", true);  // any test refreshes
    EXPECT_EQ(module->PollInterval(), c.expectedMs) << c.pollSeconds;
    EXPECT_EQ(module->OwnSettings()->categories, 0x40Fu);
  }
}

TEST_F(Settings, ValuesOfTheWrongTypeOrSizeAreIgnored) {
  DWORD big[2] = {0x80, 0};
  winconfig::RegistrySetValue(HKEY_LOCAL_MACHINE, kBaseKey, L"LogCategories", REG_BINARY, big, 4);
  winconfig::RegistrySetValue(HKEY_LOCAL_MACHINE, kBaseKey, L"LogOptions", REG_DWORD, big, 8);
  const wchar_t name[] = L"c:\\logs\\expand.log";
  winconfig::RegistrySetValue(HKEY_LOCAL_MACHINE, kBaseKey, L"LogFileName", REG_EXPAND_SZ, name,
                              sizeof(name));
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x80, L"x", true);
  EXPECT_EQ(module->OwnSettings()->categories, 0xFu);
  EXPECT_EQ(module->OwnSettings()->options, 0u);
  EXPECT_EQ(module->OwnSettings()->logFile, nullptr);
  EXPECT_FALSE(FileExists(name));
}

TEST_F(Settings, ProcessAndModuleKeysOverrideTheBase) {
  std::wstring baseLog = LogPath(L"_base"), moduleLog = LogPath(L"_module");
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, baseLog.c_str());
  SetValues(HKEY_LOCAL_MACHINE, ProcessKey(), 0x10, 0, 1, nullptr);
  SetValues(HKEY_LOCAL_MACHINE, ModuleKey(L"TestModule"), 0x90, 0, 4, moduleLog.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x14, L"info four", true);
  EXPECT_EQ(module->OwnSettings()->detailLevel, 4u);
  EXPECT_EQ(ReadLog(moduleLog), L"(I4) info four\r\n");
  EXPECT_FALSE(FileExists(baseLog));

  // Another module of the process reads the process key's values.
  auto other = MakeModule(L"OtherModule");
  other->LogSimpleString(nullptr, 0x11, L"info one", true);
  EXPECT_EQ(other->OwnSettings()->categories, 0x1Fu);
  EXPECT_EQ(ReadLog(baseLog), L"(I1) info one\r\n");
}

TEST_F(Settings, AModuleNamedLikeTheProcessReadsTheProcessKey) {
  std::wstring image = ProcessImageName();
  std::wstring bare = image.substr(0, image.rfind(L'.') == std::wstring::npos ? image.size()
                                                                              : image.rfind(L'.'));
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, ProcessKey(), 0x80, 0, 0, log.c_str());
  auto module = MakeModule(bare.c_str());
  module->LogSimpleString(nullptr, 0x80, L"from the process key", true);
  EXPECT_EQ(ReadLog(log), L"(##) from the process key\r\n");
}

TEST_F(Settings, TheUsersBaseKeyHidesTheMachines) {
  std::wstring userLog = LogPath(L"_user"), machineLog = LogPath(L"_machine");
  SetValues(HKEY_CURRENT_USER, kBaseKey, 0x80, 0, 0, userLog.c_str());
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, machineLog.c_str());
  // The machine's module key is not looked at once the user has a base key.
  SetValues(HKEY_LOCAL_MACHINE, ModuleKey(L"TestModule"), 0x80, 0, 0, machineLog.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x80, L"user", true);
  EXPECT_EQ(ReadLog(userLog), L"(##) user\r\n");
  EXPECT_FALSE(FileExists(machineLog));
}

TEST_F(Settings, SettingsAreReadAgainOnlyAfterThePollInterval) {
  std::wstring log = LogPath();
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, kBaseKey, L"LogParmsPollTime", 10);
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x400, 0, 0, log.c_str());
  CLogSourceFile source(L"a\\Polled.cpp");
  auto module = MakeModule();
  // The first scope prepares the file; from then on only the interval counts.
  { CLogFunction trace(module.get(), &source, L"A::One", 1); }
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, kBaseKey, L"LogCategories", 0);
  winconfig::AdvanceMonotonicClock(5000);
  { CLogFunction trace(module.get(), &source, L"A::Two", 1); }  // still the old settings
  winconfig::AdvanceMonotonicClock(5001);
  { CLogFunction trace(module.get(), &source, L"A::Three", 1); }  // read again: off
  EXPECT_EQ(ReadLog(log), L"(->) A::One\r\n(->) A::Two\r\n");
}

TEST_F(Settings, CategoryBitCreatesTheModuleKey) {
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x01000080, 0, 0, nullptr);
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, ProcessKey().c_str(), L"LogOptions", 0);
  auto module = MakeModule(L"MadeModule");
  module->LogSimpleString(nullptr, 0x80, L"x", true);
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, ModuleKey(L"MadeModule").c_str(), 0, KEY_READ, &key),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(Settings, SourceFileKeysAreReadWhenNewOrChanged) {
  std::wstring moduleLog = LogPath(L"_module"), sourceLog = LogPath(L"_source");
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0xC00, 0, 0, moduleLog.c_str());
  std::wstring sourceKey = moduleKey + L"\\SourceKeyed.CPP";
  SetValues(HKEY_LOCAL_MACHINE, sourceKey, 0x400, 0, 0, sourceLog.c_str());
  CLogSourceFile source(L"src\\CredentialManagerLib\\SourceKeyed.cpp");
  CLogSourceFile plain(L"src\\CredentialManagerLib\\Plain.cpp");
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &source, L"A::Keyed", 1); }
  { CLogFunction trace(module.get(), &plain, L"A::Plain", 1); }
  EXPECT_EQ(ReadLog(sourceLog), L"(->) A::Keyed\r\n");
  EXPECT_EQ(ReadLog(moduleLog), L"(->) A::Plain\r\n(<-) A::Plain\r\n");

  // The unchanged key is not read again: a value slipped in below its
  // recorded write time stays unseen ...
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  FILETIME before;
  wchar_t name[64];
  DWORD length = 64;
  HKEY parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, moduleKey.c_str(), 0, KEY_READ, &parent), ERROR_SUCCESS);
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, &before), ERROR_SUCCESS);
  RegCloseKey(key);
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &source, L"A::Again", 1); }
  EXPECT_EQ(ReadLog(sourceLog), L"(->) A::Keyed\r\n(->) A::Again\r\n");

  // ... and a changed one is read over its record.
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, sourceKey.c_str(), L"LogCategories", 0xC00);
  FILETIME after;
  length = 64;
  ASSERT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, &after), ERROR_SUCCESS);
  RegCloseKey(parent);
  EXPECT_GT((uint64_t(after.dwHighDateTime) << 32) | after.dwLowDateTime,
            (uint64_t(before.dwHighDateTime) << 32) | before.dwLowDateTime);
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &source, L"A::Changed", 1); }
  EXPECT_EQ(ReadLog(sourceLog),
            L"(->) A::Keyed\r\n(->) A::Again\r\n(->) A::Changed\r\n(<-) A::Changed\r\n");
}

TEST_F(Settings, UnchangedSourceKeyIsNotReadAgain) {
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0x400, 0, 0, nullptr);
  std::wstring sourceKey = moduleKey + L"\\Frozen.cpp";
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, sourceKey, 0x400, 0, 0, log.c_str());
  CLogSourceFile source(L"x\\Frozen.cpp");
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &source, L"A::First", 1); }
  // Only the module key changes; the source key's write time stays.
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, moduleKey.c_str(), L"LogCategories", 0xC00);
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &source, L"A::Second", 1); }
  // The source record keeps its entry-only categories (not re-copied from
  // the module's new ones).
  EXPECT_EQ(ReadLog(log), L"(->) A::First\r\n(->) A::Second\r\n");
}

TEST_F(Settings, AChangedSourceKeyStartsAgainFromTheModulesValues) {
  std::wstring log = LogPath();
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0x400, 0, 0, log.c_str());
  std::wstring sourceKey = moduleKey + L"\\Reverted.cpp";
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, sourceKey.c_str(), L"LogCategories", 0xC00);
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, sourceKey.c_str(), L"LogOptions", 0x20000000);
  CLogSourceFile source(L"a\\Reverted.cpp");
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &source, L"A::Before", 7); }
  // The values taken out of the source key no longer stand: the record is
  // made again from the module's, not read over the old one.
  HKEY key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, sourceKey.c_str(), 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, L"LogCategories"), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, L"LogOptions"), ERROR_SUCCESS);
  RegCloseKey(key);
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &source, L"A::After", 7); }
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(10), L" 0007: (->) A::Before");
  EXPECT_EQ(lines[1].substr(10), L"       (<-) A::Before");
  EXPECT_EQ(lines[2], L"(->) A::After");
}

TEST_F(Settings, TwoSpellingsOfOneFileEndInOneFile) {
  setenv("RIX_LOGTEST_DIR", "c:\\logs", 1);
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0x80, 0, 0, L"C:\\LOGS\\Shared.LOG");
  SetValues(HKEY_LOCAL_MACHINE, ModuleKey(L"Second"), 0x80, 0, 0, L"c:\\logs\\shared.log");
  SetValues(HKEY_LOCAL_MACHINE, ModuleKey(L"Third"), 0x80, 0, 0, L"%RIX_LOGTEST_DIR%\\shared.log");
  auto first = MakeModule();
  auto second = MakeModule(L"Second");
  auto third = MakeModule(L"Third");
  first->LogSimpleString(nullptr, 0x80, L"one", true);
  second->LogSimpleString(nullptr, 0x80, L"two", true);
  third->LogSimpleString(nullptr, 0x80, L"three", true);
  EXPECT_EQ(first->OwnSettings()->logFile, second->OwnSettings()->logFile);
  EXPECT_EQ(first->OwnSettings()->logFile, third->OwnSettings()->logFile);
  EXPECT_EQ(ReadLog(L"c:\\logs\\shared.log"), L"(##) one\r\n(##) two\r\n(##) three\r\n");
  unsetenv("RIX_LOGTEST_DIR");
}

TEST_F(Settings, EmptyFileNameOfASourceKeyTakesTheModulesFile) {
  std::wstring log = LogPath();
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0x400, 0, 0, log.c_str());
  SetValues(HKEY_LOCAL_MACHINE, moduleKey + L"\\Empty.cpp", 0x400, 0, 0, L"");
  CLogSourceFile source(L"a\\Empty.cpp");
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &source, L"A::F", 1); }
  EXPECT_EQ(ReadLog(log), L"(->) A::F\r\n");
}

TEST_F(Settings, SerializeContentsListsTheSourceFileRecords) {
  std::wstring moduleKey = ModuleKey(L"TestModule");
  SetValues(HKEY_LOCAL_MACHINE, moduleKey, 0x400, 0x10, 2, nullptr);
  SetValues(HKEY_LOCAL_MACHINE, moduleKey + L"\\Listed.cpp", 0x80, 0x20, 3, L"c:\\logs\\listed.log");
  auto module = MakeModule();
  CLogSourceFile source(L"a\\Listed.cpp");
  { CLogFunction trace(module.get(), &source, L"A::F", 1); }
  testing::internal::CaptureStdout();
  module->SerializeContents();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("gLogModuleObj.SerializeContents: \n"), std::string::npos);
  EXPECT_NE(out.find("Source File Name: <listed.cpp>, dwCategoryFlags: 143, dwDetailLevel: 3, "
                     "dwOptionFlags: 32, wsLogFileName: <c:\\logs\\listed.log>\n"),
            std::string::npos)
      << out;
}

}  // namespace

namespace {

TEST(ProgramModules, BothAreMadeAtLoad) {
  struct Case {
    RVLogging::CLogModule &module;
    const wchar_t *name;
  };
  for (Case c : {Case{RVLogging::CredManagerLogModule(), L"VantoroCredManager"},
                 Case{RVLogging::UtilsLogModule(), L"Utils"}}) {
    EXPECT_TRUE(c.module.IsInitialized());
    EXPECT_EQ(c.module.ModuleName(), c.name);
    EXPECT_EQ(c.module.PollInterval() % 1000, 0u);
    // "Mmm dd yyyy hh:mm:ss": the build date, a blank, the build time.
    EXPECT_EQ(c.module.BuildStamp().size(), 20u);
    EXPECT_EQ(c.module.ProcessIdText(), L"[" + std::to_wstring(GetCurrentProcessId()) + L"] ");
    EXPECT_EQ(c.module.ProcessImageName(), logtest::ProcessImageName());
  }
}

TEST(ProgramModules, AModuleWithoutANameTakesItsDllsName) {
  RVLogging::CLogModule module(L"", L"d", L"t", nullptr, 7);
  EXPECT_EQ(module.ModuleName(), RVLogging::OwnDllBaseName());
  EXPECT_EQ(module.PollInterval(), 7000u);
}

}  // namespace
