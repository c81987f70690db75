// Log lines and log files: the prefix of each option bit against golden
// texts, the detail filter, size limits, truncation, unique names, the
// header block, queued lines, error texts and safe file opening (links,
// files others planted).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "logging_fixture.h"

namespace {

using namespace logtest;
using RVLogging::CLogFunction;
using RVLogging::CLogSourceFile;

CLogSourceFile gSource(L"src\\CredentialManagerLib\\LinesSample.cpp");

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

class Lines : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    // 2026-01-02 10:11:12 UTC, in a zone without offset.
    SYSTEMTIME utc = {2026, 1, 5, 2, 10, 11, 12, 0};
    winconfig::SetFixedClock(utc);
    TIME_ZONE_INFORMATION zone = {};
    winconfig::SetFixedTimeZone(zone);
  }
};

// One error message (no scope) under each option bit.
struct PrefixCase {
  const char *name;
  DWORD options;
  const char *pattern;  // ECMAScript, whole line
};

const PrefixCase kPrefixCases[] = {
    {"none", 0, R"(\(##\) text)"},
    {"date", 0x01000000, R"(2026/01/02 \(##\) text)"},
    {"time", 0x02000000, R"(10:11:12 \(##\) text)"},
    {"date and time", 0x03000000, R"(2026/01/02 10:11:12 \(##\) text)"},
    {"compact date and time", 0x03800000, R"(20260102101112\(##\) text)"},
    {"compact date and counter", 0x21800000, R"(20260102:\d{10}       \(##\) text)"},
    {"counter and line", 0x20000000, R"(\d{10}       \(##\) text)"},
    {"milliseconds", 0x10000000, R"(\(\d{6,} ms\) \(##\) text)"},
    {"process id", 0x04000000, R"(\[\d+\] \(##\) text)"},
    {"thread id", 0x08000000, R"(\{tid: 0x[0-9A-F]{4,}\} \(##\) text)"},
};

TEST_F(Lines, PrefixOfEachOption) {
  for (const PrefixCase &c : kPrefixCases) {
    SCOPED_TRACE(c.name);
    std::wstring log = LogPath(std::wstring(c.name, c.name + strlen(c.name)).c_str());
    for (wchar_t &ch : log)
      if (ch == L' ') ch = L'_';
    winconfig::RegistryClear();
    SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, c.options, 0, log.c_str());
    auto module = MakeModule();
    module->LogSimpleString(nullptr, 0x80, L"text", true);
    std::vector<std::wstring> lines = SplitLines(ReadLog(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(Narrow(lines[0]), std::regex(c.pattern))) << Narrow(lines[0]);
  }
}

// The tags of the line flags, in their order.
TEST_F(Lines, TagsOfEachFlagInOrder) {
  struct TagCase {
    DWORD flags;
    const wchar_t *line;
  };
  const TagCase cases[] = {
      {0x20, L"(EX) t"},        {0x80, L"(##) t"},        {0x40, L"(WN) t"},
      {0x40000000, L"(++) t"},  {0x13, L"(I3) t"},        {0x100, L"(ST) t"},
      {0x200, L"(DB) t"},       {0x2000000, L"(LK) t"},   {0x4000000, L"(IP) t"},
      {0x5000, L"(M5) t"},      {0x20000000, L"(**) t"},
      {0xE0, L"(EX) (##) (WN) t"},
  };
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x7FFFFFF0 & ~0x09000000u, 0, 15, log.c_str());
  auto module = MakeModule();
  for (const TagCase &c : cases) module->LogSimpleString(nullptr, c.flags, L"t", true);
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].line) << i;
}

TEST_F(Lines, DetailLevelFiltersInformation) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x10, 0, 2, log.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x13, L"level three", true);
  module->LogSimpleString(nullptr, 0x12, L"level two", true);
  EXPECT_EQ(ReadLog(log), L"(I2) level two\r\n");

  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, kBaseKey, L"LogInfoDetailLevel", 3);
  winconfig::AdvanceMonotonicClock(31000);
  module->LogSimpleString(nullptr, 0x13, L"level three", true);
  EXPECT_EQ(ReadLog(log), L"(I2) level two\r\n(I3) level three\r\n");
}

TEST_F(Lines, IndentFollowsNestedTraces) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC10, 0x00200000, 15, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction outer(module.get(), &gSource, L"A::Outer", 1);
    {
      CLogFunction inner(module.get(), &gSource, L"A::Inner", 2);
      inner.Log(0x11, 3, L"inside %d", 7);
    }
  }
  EXPECT_EQ(ReadLog(log),
            L"(->) A::Outer\r\n"
            L"(->)   A::Inner\r\n"
            L"(I1)     inside 7\r\n"
            L"(<-)   A::Inner\r\n"
            L"(<-) A::Outer\r\n");
}

TEST_F(Lines, IndentDoesNotCreepWhenExitLinesAreOff) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x400, 0x00200000, 0, log.c_str());
  auto module = MakeModule();
  for (const wchar_t *name : {L"A::First", L"A::Second", L"A::Third"}) {
    CLogFunction trace(module.get(), &gSource, name, 1);
  }
  // No exit line takes the blanks back, so no entry line adds them.
  EXPECT_EQ(ReadLog(log), L"(->) A::First\r\n(->) A::Second\r\n(->) A::Third\r\n");
}

TEST_F(Lines, ExitLineShowsBlanksForItsLineNumber) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0x20000000, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 42); }
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(Narrow(lines[0]), std::regex(R"(\d{10} 0042: \(->\) A::F)")));
  EXPECT_TRUE(std::regex_match(Narrow(lines[1]), std::regex(R"(\d{10}       \(<-\) A::F)")));
}

TEST_F(Lines, SizeLimitWritesTheCrossingLineThenTheMessage) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 1, 0, log.c_str());
  auto module = MakeModule();
  std::wstring text(100, L'x');  // each line 5 + 100 + 2 units = 214 bytes
  for (int i = 0; i < 6; ++i) module->LogSimpleString(nullptr, 0x80, text.c_str(), true);
  std::wstring content = ReadLog(log);
  std::wstring line = L"(##) " + text + L"\r\n";
  std::wstring expected;
  for (int i = 0; i < 5; ++i) expected += line;  // 1070 bytes: the fifth crosses 1024
  expected += L"*** FILE SIZE LIMIT REACHED, LOGGING DISABLED FOR TestModule MODULE ***";
  EXPECT_EQ(content, expected);
}

TEST_F(Lines, SizeLimitWithRestartStartsANewUniqueFile) {
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC80, 0x00030001, 0, L"c:\\logs\\rst.log");
  auto module = MakeModule();
  std::wstring text(300, L'y');
  {
    CLogFunction trace(module.get(), &gSource, L"A::F", 1);
    for (int i = 0; i < 3; ++i) trace.LogSimple(0x80, 2, text.c_str(), true);
  }
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &gSource, L"A::G", 1); }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"c:\\logs\\rst*.tmp", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  int files = 1;
  while (FindNextFileW(find, &found)) ++files;
  FindClose(find);
  EXPECT_EQ(files, 2);
}

TEST_F(Lines, TruncationEmptiesTheFileWhenPrepared) {
  std::wstring log = LogPath();
  HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written;
  WriteFile(file, "o\0l\0d\0", 6, &written, nullptr);
  CloseHandle(file);
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0x10000, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  EXPECT_EQ(ReadLog(log), L"(->) A::F\r\n(<-) A::F\r\n");
}

TEST_F(Lines, WithoutTruncationTheFileIsAppended) {
  std::wstring log = LogPath();
  HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD written;
  WriteFile(file, "o\0l\0d\0\r\0\n\0", 10, &written, nullptr);
  CloseHandle(file);
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  EXPECT_EQ(ReadLog(log), L"old\r\n(->) A::F\r\n(<-) A::F\r\n");
}

TEST_F(Lines, BareUniqueNameLandsInTheCommonDataFolder) {
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0x20000, 0, L"uniqtrace");
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(L"C:\\ProgramData\\uni*.tmp", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  std::wstring path = std::wstring(L"C:\\ProgramData\\") + found.cFileName;
  EXPECT_EQ(ReadLog(path), L"(->) A::F\r\n(<-) A::F\r\n");
  DeleteFileW(path.c_str());
}

TEST_F(Lines, HeaderBlock) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x40000C00, 0, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), 8u);
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  EXPECT_EQ(lines[0].rfind(std::wstring(L"(++) Module File Name: ") + exe, 0), 0u) << Narrow(lines[0]);
  EXPECT_EQ(lines[1].rfind(L"(++)     Command Line: ", 0), 0u);
  EXPECT_EQ(lines[2], L"(++)     File Version: <no version info>");
  EXPECT_EQ(lines[3], L"(++)       Process ID: " + module->ProcessIdText());
  EXPECT_EQ(lines[4], L"(++)         Built on: Jan  2 2026 10:11:12");
  EXPECT_EQ(lines[5].rfind(L"(++)    Log File Name: <c:\\logs\\", 0), 0u) << Narrow(lines[5]);
  EXPECT_EQ(lines[6], L"(->) A::F");
}

TEST_F(Lines, HeaderShowsTheExecutablesVersion) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  winconfig::SetFileVersion(exe, L"4.3.2.1");
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x40000C00, 0x100000, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  winconfig::ClearFileVersions();
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(lines[2], L"(++)     File Version: 4.3.2.1");
  // The module list follows: the executable comes first.
  EXPECT_EQ(lines[6], std::wstring(L"(++)    Loaded Module: ") + exe);
}

TEST_F(Lines, LinesWaitWhileTheFileIsHeldAndComeBeforeTheNextLine) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x80, L"first", true);
  HANDLE holder = CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  module->LogSimpleString(nullptr, 0x80, L"second", true);
  module->LogSimpleString(nullptr, 0x80, L"third", true);
  EXPECT_EQ(module->QueuedLineCount(), 3u);
  std::vector<std::wstring> debug = winconfig::TakeDebugOutput();
  ASSERT_EQ(debug.size(), 2u);
  std::wstring lower = log;
  for (wchar_t &c : lower) c = wchar_t(towlower(c));
  EXPECT_EQ(debug[0], L"Unable to open log file:\r\n<" + lower +
                          L">\r\n[Err: 0x00000020] The process cannot access the file because it "
                          L"is being used by another process.\r\n");
  CloseHandle(holder);
  module->LogSimpleString(nullptr, 0x80, L"fourth", true);
  EXPECT_EQ(ReadLog(log),
            L"(##) first\r\n--- Queued Lines Start ---\r\n(##) second\r\n(##) third\r\n"
            L"--- Queued Lines End ---\r\n(##) fourth\r\n");
  EXPECT_EQ(module->QueuedLineCount(), 0u);
}

TEST_F(Lines, EntriesOutsideATraceKeepTheCallersLastError) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x80, L"first", true);
  HANDLE holder = CreateFileW(log.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  module->LogSimpleString(nullptr, 0x80, L"waits", true);
  CloseHandle(holder);
  const DWORD kCallers = 0x1234;
  SetLastError(kCallers);
  module->SetSettings(0x80, 0, 0, log.c_str());
  EXPECT_EQ(GetLastError(), kCallers);
  EXPECT_GT(module->FlushQueue(100), 0u);
  EXPECT_EQ(GetLastError(), kCallers);
  module->SetErrorTextFormatter(nullptr);
  module->SetExtMonitor(nullptr, 0);
  EXPECT_EQ(GetLastError(), kCallers);
}

TEST_F(Lines, QueueKeepsTheNewestLinesAndCountsTheDropped) {
  // A folder where the file should be: it can never be opened.
  std::wstring log = LogPath();
  ASSERT_TRUE(CreateDirectoryW(log.c_str(), nullptr));
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  const size_t total = RVLogging::CLogModule::kMaxQueuedLines + 5;
  for (size_t i = 0; i < total; ++i)
    module->LogSimpleString(nullptr, 0x80, std::to_wstring(i).c_str(), true);
  EXPECT_EQ(module->QueuedLineCount(), RVLogging::CLogModule::kMaxQueuedLines + 1);
  RemoveDirectoryW(log.c_str());
  module->SetSettings(0x80, 0, 0, log.c_str());
  EXPECT_GT(module->FlushQueue(100), 0u);
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), RVLogging::CLogModule::kMaxQueuedLines + 3);
  EXPECT_EQ(lines[0], L"--- Queued Lines Start ---");
  EXPECT_EQ(lines[1], L"--- 5 Queued Lines Dropped ---");
  EXPECT_EQ(lines[2], L"(##) 5");
  EXPECT_EQ(lines.back(), L"--- Queued Lines End (user flush) ---");
}

TEST_F(Lines, ALinkInPlaceOfTheLogFileIsNotFollowed) {
  std::wstring log = LogPath();
  std::wstring target = LogPath(L"_target");
  HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  CloseHandle(file);
  ASSERT_EQ(symlink(winconfig::HostPath(target.c_str()).c_str(),
                    (winconfig::HostPath(L"c:\\logs") + "/" +
                     winconfig::HostPath(log.c_str()).substr(winconfig::HostPath(L"c:\\logs").size() + 1))
                        .c_str()),
            0);
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x80, L"secret-free line", true);
  EXPECT_EQ(ReadLog(target), L"");
  EXPECT_EQ(module->QueuedLineCount(), 2u);
}

// A log file that is already there is used only when it is this user's
// own and no one else may write it; otherwise nothing reaches it (the
// header with the command line least of all, and no truncation), and the
// debugger output says why once.
TEST_F(Lines, AnExistingLogFileIsUsedOnlyWhenItIsPrivate) {
  const uid_t other = geteuid() == 4242 ? 4243 : 4242;
  const struct {
    mode_t mode;
    bool othersOwn;
    DWORD options;
    bool used;
  } cases[] = {
      {0600, false, 0, true},       {0600, false, 0x10000, true}, {0666, true, 0, false},
      {0666, true, 0x10000, false}, {0600, true, 0, false},       {0620, false, 0, false},
      {0602, false, 0x10000, false},
  };
  int index = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.othersOwn << " "
                                    << std::hex << c.options);
    std::wstring log = LogPath(std::to_wstring(index++).c_str());
    const std::string host = winconfig::HostPath(log.c_str());
    unlink(host.c_str());
    { std::ofstream(host, std::ios::binary) << "planted!"; }
    ASSERT_EQ(chmod(host.c_str(), c.mode), 0);
    if (c.othersOwn && chown(host.c_str(), other, other) != 0) {
      GTEST_SKIP() << "cannot give a file to another user here";
    }
    winconfig::RegistryClear();
    SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x40000C80, c.options, 0, log.c_str());
    winconfig::TakeDebugOutput();
    {
      auto module = MakeModule();
      { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
      module->LogSimpleString(nullptr, 0x80, L"second line", true);
    }
    std::ifstream in(host, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::wstring> debug = winconfig::TakeDebugOutput();
    size_t refusals = 0;
    for (const std::wstring &line : debug)
      if (line.find(L"Log file not used") != std::wstring::npos) ++refusals;
    if (c.used) {
      EXPECT_EQ(bytes.compare(0, 8, "planted!") == 0, c.options == 0);
      EXPECT_NE(ReadLog(log).find(L"Command Line: "), std::wstring::npos);
      EXPECT_EQ(refusals, 0u);
    } else {
      EXPECT_EQ(bytes, "planted!");
      EXPECT_EQ(refusals, 1u);
    }
  }
}

TEST_F(Lines, NewLogFilesAreOwnerOnly) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto module = MakeModule();
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  struct stat st;
  ASSERT_EQ(stat(winconfig::HostPath(log.c_str()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Lines, DebuggerOutputByOptionOrCategory) {
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x08000080, 0, 0, nullptr);
  auto module = MakeModule();
  module->LogSimpleString(nullptr, 0x08000080, L"to the debugger", true);
  std::vector<std::wstring> debug = winconfig::TakeDebugOutput();
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], L"(##) to the debugger\r\n");
}

}  // namespace
