// The platform log (lines, banner, indentation, prefixes, categories,
// callback, fallback file names, files that are not private, hex dumps) and
// the platform layer's file and time helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/debug.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/registry.h"
#include "winapi/winconfig.h"
#include "winapi/wintime.h"

namespace {

std::string ReadHost(const char *windowsPath) {
  std::ifstream in(winconfig::HostPath(windowsPath), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ThreadField() {
  char text[16];
  PalSnprintf(text, sizeof(text), ":%02X ", GetCurrentThreadId());
  return text;
}

class PalLogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SYSTEMTIME t{};
    t.wYear = 2026;
    t.wMonth = 1;
    t.wDay = 1;
    t.wHour = 1;
    t.wMinute = 2;
    t.wSecond = 3;
    t.wMilliseconds = 4;
    winconfig::SetFixedClock(t);
    TIME_ZONE_INFORMATION utc{};
    winconfig::SetFixedTimeZone(utc);
    CreateDirectoryW(L"C:\\logs", nullptr);
    DeleteFileA("C:\\logs\\pal.txt");
  }
  void TearDown() override {
    if (context_) PalLogClose(context_);
    winconfig::Reset();
    std::string command = "rm -rf '" + winconfig::HostPath(L"C:\\logs") + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  PalLogContext *Open(const char *job = nullptr) {
    context_ = PalLogOpen(nullptr, "C:\\logs\\pal.txt", job);
    return context_;
  }
  std::string Close() {
    PalLogClose(context_);
    context_ = nullptr;
    return ReadHost("C:\\logs\\pal.txt");
  }
  PalLogContext *context_ = nullptr;
};

TEST_F(PalLogFixture, WithoutAContextNothingIsWrittenAndTheLastErrorStays) {
  SetLastError(1234);
  PalLog(1, "Function", "text %d", 1);
  PalLogHexDump("n", 3, "l", "abc", 1);
  EXPECT_EQ(PalLogGetContext(), nullptr);
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(PalLogFixture, BannerJobNameAndLines) {
  ASSERT_NE(Open("job1"), nullptr);
  EXPECT_EQ(PalLogGetContext(), context_);
  SetLastError(77);
  PalLog(3, "Func", "hello %s %I64d", "world", 5LL);
  EXPECT_EQ(GetLastError(), 77u);
  PalLog(1, "Func", "failed");
  PalLog(2, nullptr, "careful\n");
  PalLog(6, "Drv", nullptr);
  EXPECT_EQ(context_->errorCount, 2u);
  std::string t = ThreadField();
  std::string expected = "----------------------------------\r\nJOB ENTER: 01:02:03.004" + t + "\r\n"
                         "JOB NAME: job1\r\n"
                         "01:02:03.004" + t + "Func: hello world 5\r\n"
                         "01:02:03.004" + t + ">>>ERROR>>>Func: failed\r\n"
                         "01:02:03.004" + t + ">>>WARNING>>>careful\n"
                         "01:02:03.004" + t + "DRV: >>>ERROR>>>Drv\r\n";
  EXPECT_EQ(Close(), expected);
}

TEST_F(PalLogFixture, EntryAndExitLinesIndent) {
  ASSERT_NE(Open(), nullptr);
  PalLogBumpLineCount(context_);  // no banner
  PalLog(4, "Outer", "in");
  PalLog(3, "Outer", "inside");
  PalLog(19, "Inner", "in");
  PalLog(20, "Inner", "out");
  PalLog(7, nullptr, "continued");
  PalLog(5, "Outer", "out");
  PalLog(3, "After", "x");
  std::string c = "01:02:03.004" + ThreadField();
  std::string blanks17(17, ' ');
  std::string expected = c + "->Outer: in\r\n" +
                         c + "  Outer: inside\r\n" +
                         c + "  ZEM: ->Inner: in\r\n" +
                         c + "  ZEM: <-Inner: out\r\n" +
                         blanks17 + "    " + " continued\r\n" +  // the exit line's inner level
                         c + "<-Outer: out\r\n" +
                         c + "After: x\r\n";
  EXPECT_EQ(Close(), expected);
}

TEST_F(PalLogFixture, IndentationStopsAtThirtyTwoBlanks) {
  ASSERT_NE(Open(), nullptr);
  PalLogBumpLineCount(context_);
  for (int i = 0; i < 20; ++i) PalLog(4, "f", nullptr);
  PalLog(3, "deep", "x");
  std::string text = Close();
  std::string last = text.substr(text.rfind("\r\n", text.size() - 3) + 2);
  EXPECT_EQ(last, "01:02:03.004" + ThreadField() + std::string(32, ' ') + "deep: x\r\n");
}

TEST_F(PalLogFixture, CategoriesAndCallback) {
  ASSERT_NE(Open(), nullptr);
  PalLogBumpLineCount(context_);
  EXPECT_EQ(PalLogSetCategories(2), 0u);
  EXPECT_EQ(PalLogGetCategories(), 2u);
  struct Seen {
    std::vector<std::string> lines;
  } seen;
  PalLogSetCallback(context_, 1u << 2, [](int level, uint32_t length, const char *text, void *user) {
    EXPECT_EQ(level, 3);
    static_cast<Seen *>(user)->lines.emplace_back(text, length);
  }, &seen);
  PalLogCategory(3, 4, "f", "filtered");
  PalLogCategory(3, 2, "f", "passes");
  PalLogCategory(1, 0, "f", "always");
  ASSERT_EQ(seen.lines.size(), 1u);  // only level 3 goes to the callback
  EXPECT_EQ(seen.lines[0], "01:02:03.004" + ThreadField() + "f: passes\r\n");
  std::string text = Close();
  EXPECT_EQ(text.find("filtered"), std::string::npos);
  EXPECT_NE(text.find("always"), std::string::npos);
}

TEST_F(PalLogFixture, HexDumpLines) {
  ASSERT_NE(Open(), nullptr);
  PalLogBumpLineCount(context_);
  PalLogHexDump("buf", 3, "bytes", "AB\x01", 1);
  std::string lead = std::string(17, ' ') + " ";
  std::string expected = lead + "buf: 3, bytes:\r\n" + lead + "  0000  41 42 01" +
                         std::string(29 * 3, ' ') + "  AB \r\n";
  EXPECT_EQ(Close(), expected);
}

TEST_F(PalLogFixture, HeldLogFilesGiveWayToNumberedNames) {
  HANDLE holder = CreateFileA("C:\\logs\\palLog.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  HANDLE first = INVALID_HANDLE_VALUE, second = INVALID_HANDLE_VALUE, plain = INVALID_HANDLE_VALUE;
  ASSERT_EQ(PalLogFileAppend("C:\\logs\\palLog.txt", nullptr, &first), 0u);
  EXPECT_NE(GetFileAttributesA("C:\\logs\\palLog.000.txt"), INVALID_FILE_ATTRIBUTES);
  // The first numbered file is open for writing without write sharing too.
  ASSERT_EQ(PalLogFileAppend("C:\\logs\\palLog.txt", nullptr, &second), 0u);
  EXPECT_NE(GetFileAttributesA("C:\\logs\\palLog.001.txt"), INVALID_FILE_ATTRIBUTES);
  HANDLE noDot = CreateFileA("C:\\logs\\log", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_EQ(PalLogFileAppend("C:\\logs\\log", nullptr, &plain), 0u);
  EXPECT_NE(GetFileAttributesA("C:\\logs\\log.000"), INVALID_FILE_ATTRIBUTES);
  for (HANDLE h : {holder, first, second, plain, noDot}) CloseHandle(h);
}

// A log file another user made beforehand, or one that others may write,
// gets no line on either road (kept open or opened for each line); the
// debugger output says why once, and the callback still hears every line.
TEST_F(PalLogFixture, AFileThatIsNotPrivateGetsNothing) {
  const uid_t other = geteuid() == 4242 ? 4243 : 4242;
  const std::string host = winconfig::HostPath("C:\\logs\\pal.txt");
  const struct {
    mode_t mode;
    bool othersOwn;
    bool keepOpen;
    bool used;
  } cases[] = {
      {0666, true, true, false}, {0666, true, false, false}, {0600, true, true, false},
      {0660, false, false, false}, {0600, false, true, true}, {0600, false, false, true},
  };
  winconfig::CaptureDebugOutput(true);
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.othersOwn << " "
                                    << c.keepOpen);
    unlink(host.c_str());
    { std::ofstream(host, std::ios::binary) << "planted\n"; }
    ASSERT_EQ(chmod(host.c_str(), c.mode), 0);
    if (c.othersOwn && chown(host.c_str(), other, other) != 0) {
      winconfig::CaptureDebugOutput(false);
      GTEST_SKIP() << "cannot give a file to another user here";
    }
    winconfig::TakeDebugOutput();
    ASSERT_NE(Open(), nullptr);
    if (!c.keepOpen) context_->flags &= ~PAL_LOG_FLAG_KEEP_OPEN;
    int heard = 0;
    PalLogSetCallback(context_, 1u, [](int, uint32_t, const char *, void *user) {
      ++*static_cast<int *>(user);
    }, &heard);
    PalLog(1, "f", "first");
    PalLog(1, "f", "second");
    std::string text = Close();
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(text.find("second") != std::string::npos, c.used);
    if (!c.used) {
      EXPECT_EQ(text, "planted\n");
    }
    size_t refusals = 0;
    for (const std::wstring &line : winconfig::TakeDebugOutput())
      if (line.find(L"Log file not used") != std::wstring::npos) ++refusals;
    EXPECT_EQ(refusals, c.used ? 0u : 1u);
  }
  winconfig::CaptureDebugOutput(false);
}

TEST_F(PalLogFixture, LogFolderFromTheRegistryOrTheDefault) {
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Verdanel Imaging", L"OutputDir",
                               L"C:\\regdir");
  PalLogContext *fromRegistry = PalLogOpen("C:\\ignored", "x.txt", nullptr);
  ASSERT_NE(fromRegistry, nullptr);
  EXPECT_STREQ(fromRegistry->path, "C:\\regdir\\x.txt");
  PalLogClose(fromRegistry);
  winconfig::RegistryClear();
  PalLogContext *fallback = PalLogOpen(nullptr, nullptr, nullptr);
  ASSERT_NE(fallback, nullptr);
  EXPECT_STREQ(fallback->path, "C:\\Temp\\palLog.txt");
  PalLogClose(fallback);
  PalLogContext *given = PalLogOpenW(L"D:\\dir\\", L"w.txt", nullptr);
  ASSERT_NE(given, nullptr);
  EXPECT_STREQ(given->path, "D:\\dir\\w.txt");
  PalLogClose(given);
  EXPECT_EQ(PalLogGetContext(), nullptr);
}

TEST(PalFile, OpenModes) {
  struct Case {
    uint32_t mode;
    DWORD access, share, disposition, attributes;
  } cases[] = {
      {0x203, 0xC0000000, 1, OPEN_EXISTING, 0x04000180},
      {0x01, GENERIC_READ, 3, OPEN_EXISTING, 0x80},
      {0x12, GENERIC_WRITE, 1, OPEN_ALWAYS, 0x80},
      {0x22, GENERIC_WRITE, 1, TRUNCATE_EXISTING, 0x80},
      {0x33, 0xC0000000, 1, CREATE_ALWAYS, 0x80},
      {0x52, GENERIC_WRITE, 1, CREATE_NEW, 0x80},
      {0x00, 0, 0, OPEN_EXISTING, 0x80},
  };
  for (const Case &c : cases) {
    DWORD access = 1, share = 9, disposition = 9, attributes = 9;
    PalFileOpenFlags(c.mode, &access, &share, &disposition, &attributes);
    EXPECT_EQ(access, c.access) << std::hex << c.mode;
    EXPECT_EQ(share, c.share) << std::hex << c.mode;
    EXPECT_EQ(disposition, c.disposition) << std::hex << c.mode;
    EXPECT_EQ(attributes, c.attributes) << std::hex << c.mode;
  }
  DWORD disposition = 77;
  PalFileOpenFlags(0x41, nullptr, nullptr, &disposition, nullptr);
  EXPECT_EQ(disposition, 77u);  // no disposition for 0x40
  HANDLE h;
  EXPECT_EQ(PalCreateFile("C:\\x", 0x41, &h), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
}

TEST(PalFile, CreateAppendsAndTakesLongPaths) {
  std::string dir = "C:\\pf";
  CreateDirectoryA(dir.c_str(), nullptr);
  HANDLE h;
  ASSERT_EQ(PalCreateFile("C:\\pf\\a.txt", 0x32, &h), 0u);  // write, create always
  DWORD written;
  WriteFile(h, "abc", 3, &written, nullptr);
  CloseHandle(h);
  ASSERT_EQ(PalCreateFile("C:\\pf\\a.txt", 0x112, &h), 0u);  // write, open always, append
  WriteFile(h, "def", 3, &written, nullptr);
  CloseHandle(h);
  EXPECT_EQ(ReadHost("C:\\pf\\a.txt"), "abcdef");
  EXPECT_EQ(PalCreateFile("C:\\pf\\none.txt", 0x01, &h), DWORD(ERROR_FILE_NOT_FOUND));

  std::string longPath = dir;
  for (int i = 0; i < 5; ++i) {
    longPath += "\\" + std::string(55, char('a' + i));
    std::wstring wide(longPath.begin(), longPath.end());
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + wide).c_str(), nullptr));
  }
  longPath += "\\file.txt";
  ASSERT_GE(longPath.size(), 260u);
  ASSERT_EQ(PalCreateFile(longPath.c_str(), 0x32, &h), 0u);
  CloseHandle(h);
  std::string command = "rm -rf '" + winconfig::HostPath(L"C:\\pf") + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

TEST(PalFile, ListingMappingModuleNameAndCopies) {
  CreateDirectoryA("C:\\pl", nullptr);
  HANDLE h;
  ASSERT_EQ(PalCreateFile("C:\\pl\\one.bin", 0x32, &h), 0u);
  DWORD written;
  WriteFile(h, "mapped!", 7, &written, nullptr);
  CloseHandle(h);
  PalFindData *find = nullptr;
  ASSERT_EQ(PalFindFirstFile("C:\\pl", "\\*.bin", &find), 0u);
  EXPECT_STREQ(PalFindNextFile(find), "one.bin");
  EXPECT_EQ(PalFindNextFile(find), nullptr);
  PalFindClose(find);
  PalFindDataW *findW = nullptr;
  ASSERT_EQ(PalFindFirstFileW(L"C:\\pl", nullptr, &findW), 0u);
  int entries = 0;
  while (PalFindNextFileW(findW)) ++entries;
  EXPECT_EQ(entries, 3);  // ".", ".." and the file
  PalFindCloseW(findW);
  EXPECT_EQ(PalFindFirstFile("C:\\nowhere", nullptr, &find), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(find, nullptr);

  PalMappedFile *mapped = nullptr;
  ASSERT_EQ(PalOpenMappedFile("C:\\pl\\one.bin", 0x01, 0, 0, &mapped), 0u);
  EXPECT_EQ(mapped->sizeLow, 7u);
  EXPECT_EQ(std::string(static_cast<char *>(mapped->view), 7), "mapped!");
  PalCloseMappedFile(mapped);
  EXPECT_EQ(PalOpenMappedFileW(L"C:\\pl\\one.bin", 0x101, 0, 0, &mapped), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(mapped, nullptr);
  PalCloseMappedFile(nullptr);

  wchar_t name[MAX_PATH];
  EXPECT_EQ(PalGetModuleFileName(nullptr, name, MAX_PATH), DWORD(ERROR_INVALID_HANDLE));
  HMODULE self = GetModuleHandleW(nullptr);
  EXPECT_EQ(PalGetModuleFileName(self, name, MAX_PATH), 0u);
  EXPECT_EQ(PalGetModuleFileName(self, name, 4), DWORD(ERROR_INSUFFICIENT_BUFFER));

  char copy[4];
  EXPECT_EQ(PalStrCopy(copy, 4, "abc"), copy);
  EXPECT_EQ(PalStrCopy(copy, 4, "abcd"), nullptr);
  EXPECT_EQ(copy[0], 0);
  std::string command = "rm -rf '" + winconfig::HostPath(L"C:\\pl") + "'";
  ASSERT_EQ(system(command.c_str()), 0);
}

TEST(PalTime, ClockTimeAndBias) {
  char clock[16];
  EXPECT_EQ(PalFormatClock(clock, sizeof(clock), 90061001, nullptr), 12);
  EXPECT_STREQ(clock, "01:01:01.001");  // hours wrap at 24
  PalFormatClock(clock, sizeof(clock), 86400000, nullptr);
  EXPECT_STREQ(clock, "00:00:00.000");
  int32_t bias[2] = {3600000, 0};  // one hour west of UTC
  PalFormatClock(clock, sizeof(clock), 90061001, bias);
  EXPECT_STREQ(clock, "00:01:01.001");
  wchar_t wide[16];
  PalFormatClockW(wide, 16, 90061001, nullptr);
  EXPECT_TRUE(std::wstring(wide) == L"01:01:01.001");
  EXPECT_EQ(PalFormatClock(clock, 5, 0, nullptr), -1);

  char text[64];
  EXPECT_EQ(PalFormatTime(text, sizeof(text), "%Y-%m-%d %H:%M:%S %a", 1767229323004LL, nullptr), 0u);
  EXPECT_STREQ(text, "2026-01-01 01:02:03 Thu");
  EXPECT_EQ(PalFormatTime(text, sizeof(text), "", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTimeW(wide, 16, L"%H:%M", 1767229323004LL, bias), 0u);
  EXPECT_TRUE(std::wstring(wide) == L"00:02");

  SYSTEMTIME t{};
  t.wYear = 2026;
  t.wMonth = 7;
  t.wDay = 1;
  winconfig::SetFixedClock(t);
  EXPECT_EQ(PalTimeMs(), 1782864000000LL);
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.DaylightBias = -60;
  zone.StandardDate.wMonth = 10;
  zone.StandardDate.wDay = 5;
  zone.StandardDate.wHour = 3;
  zone.DaylightDate.wMonth = 3;
  zone.DaylightDate.wDay = 5;
  zone.DaylightDate.wHour = 2;
  winconfig::SetFixedTimeZone(zone);
  int32_t pair[2] = {0, 0};
  PalTimeZoneBiasMs(pair);
  EXPECT_EQ(pair[0], -3600000);
  EXPECT_EQ(pair[1], 3600000);
  PalFormatClock(clock, sizeof(clock), PalTimeMs(), pair);
  EXPECT_STREQ(clock, "02:00:00.000");  // UTC+1 and daylight time
  winconfig::Reset();
}

}  // namespace
