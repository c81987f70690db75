// Time and zones, GUIDs, critical sections, mutexes, interlocked
// operations, process identity and the environment.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "winapi/guid.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/sync.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"
#include "winapi/wintime.h"

namespace {

SYSTEMTIME Time(int y, int mo, int d, int h, int mi, int s = 0, int ms = 0) {
  SYSTEMTIME t{};
  t.wYear = WORD(y);
  t.wMonth = WORD(mo);
  t.wDay = WORD(d);
  t.wHour = WORD(h);
  t.wMinute = WORD(mi);
  t.wSecond = WORD(s);
  t.wMilliseconds = WORD(ms);
  return t;
}

SYSTEMTIME Rule(int month, int week, int hour) {
  SYSTEMTIME t{};
  t.wMonth = WORD(month);
  t.wDayOfWeek = 0;  // Sunday
  t.wDay = WORD(week);
  t.wHour = WORD(hour);
  return t;
}

TIME_ZONE_INFORMATION CentralEurope() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = -60;
  zone.StandardDate = Rule(10, 5, 3);
  zone.DaylightDate = Rule(3, 5, 2);
  zone.DaylightBias = -60;
  return zone;
}

TIME_ZONE_INFORMATION UsEastern() {
  TIME_ZONE_INFORMATION zone{};
  zone.Bias = 300;
  zone.StandardDate = Rule(11, 1, 2);
  zone.DaylightDate = Rule(3, 2, 2);
  zone.DaylightBias = -60;
  return zone;
}

std::string Text(const SYSTEMTIME &t) {
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.wYear, t.wMonth, t.wDay,
           t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
  return buffer;
}

class Time_ : public ::testing::Test {
 protected:
  void TearDown() override { winconfig::Reset(); }
};

TEST_F(Time_, FileTimesAndSystemTimes) {
  FILETIME epoch{DWORD(116444736000000000ULL), DWORD(116444736000000000ULL >> 32)};
  SYSTEMTIME t;
  ASSERT_TRUE(FileTimeToSystemTime(&epoch, &t));
  EXPECT_EQ(Text(t), "1970-01-01 00:00:00.000");
  EXPECT_EQ(t.wDayOfWeek, 4);  // Thursday
  FILETIME zero{0, 0};
  ASSERT_TRUE(FileTimeToSystemTime(&zero, &t));
  EXPECT_EQ(Text(t), "1601-01-01 00:00:00.000");
  EXPECT_EQ(t.wDayOfWeek, 1);  // Monday
  SYSTEMTIME leap = Time(2024, 2, 29, 23, 59, 59, 999);
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&leap, &ft));
  ASSERT_TRUE(FileTimeToSystemTime(&ft, &t));
  EXPECT_EQ(Text(t), "2024-02-29 23:59:59.999");
  SYSTEMTIME bad = Time(2023, 2, 29, 0, 0);
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Time_, ZoneRulesGiveLocalTimes) {
  struct Case {
    TIME_ZONE_INFORMATION zone;
    SYSTEMTIME utc;
    const char *local;
  } cases[] = {
      {CentralEurope(), Time(2026, 3, 29, 0, 59), "2026-03-29 01:59:00.000"},  // before the change
      {CentralEurope(), Time(2026, 3, 29, 1, 0), "2026-03-29 03:00:00.000"},
      {CentralEurope(), Time(2026, 10, 25, 0, 59), "2026-10-25 02:59:00.000"},
      {CentralEurope(), Time(2026, 10, 25, 1, 0), "2026-10-25 02:00:00.000"},
      {CentralEurope(), Time(2026, 1, 15, 12, 0), "2026-01-15 13:00:00.000"},
      {UsEastern(), Time(2026, 7, 4, 12, 0), "2026-07-04 08:00:00.000"},
      {UsEastern(), Time(2026, 3, 8, 6, 59), "2026-03-08 01:59:00.000"},
      {UsEastern(), Time(2026, 3, 8, 7, 0), "2026-03-08 03:00:00.000"},
      {UsEastern(), Time(2026, 12, 31, 23, 30), "2026-12-31 18:30:00.000"},
  };
  for (const Case &c : cases) {
    SYSTEMTIME local;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&c.zone, &c.utc, &local));
    EXPECT_EQ(Text(local), c.local) << Text(c.utc);
  }
}

TEST_F(Time_, FixedClockAndZone) {
  winconfig::SetFixedClock(Time(2026, 7, 1, 10, 0, 5, 250));
  winconfig::SetFixedTimeZone(CentralEurope());
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(Text(now), "2026-07-01 10:00:05.250");
  GetLocalTime(&now);
  EXPECT_EQ(Text(now), "2026-07-01 12:00:05.250");
  TIME_ZONE_INFORMATION zone;
  EXPECT_EQ(GetTimeZoneInformation(&zone), DWORD(TIME_ZONE_ID_DAYLIGHT));
  EXPECT_EQ(zone.Bias, -60);
  winconfig::SetFixedClock(Time(2026, 12, 1, 10, 0));
  EXPECT_EQ(GetTimeZoneInformation(&zone), DWORD(TIME_ZONE_ID_STANDARD));
  TIME_ZONE_INFORMATION utc{};
  winconfig::SetFixedTimeZone(utc);
  EXPECT_EQ(GetTimeZoneInformation(&zone), DWORD(TIME_ZONE_ID_UNKNOWN));
}

class TzSetting {
 public:
  explicit TzSetting(const char *value) {
    const char *old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    setenv("TZ", value, 1);
    tzset();
  }
  ~TzSetting() {
    if (had_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_;
  std::string saved_;
};

TEST_F(Time_, TheMachineZoneInWindowsForm) {
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no zone data";
  winconfig::SetFixedClock(Time(2026, 6, 1, 12, 0));
  {
    TzSetting tz("Europe/Berlin");
    TIME_ZONE_INFORMATION zone;
    EXPECT_EQ(GetTimeZoneInformation(&zone), DWORD(TIME_ZONE_ID_DAYLIGHT));
    EXPECT_EQ(zone.Bias, -60);
    EXPECT_EQ(zone.DaylightBias, -60);
    EXPECT_EQ(zone.DaylightDate.wMonth, 3);
    EXPECT_EQ(zone.DaylightDate.wDay, 5);
    EXPECT_EQ(zone.DaylightDate.wDayOfWeek, 0);
    EXPECT_EQ(zone.DaylightDate.wHour, 2);
    EXPECT_EQ(zone.StandardDate.wMonth, 10);
    EXPECT_EQ(zone.StandardDate.wDay, 5);
    EXPECT_EQ(zone.StandardDate.wHour, 3);
    SYSTEMTIME local, utc = Time(2026, 10, 25, 1, 0);
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(Text(local), "2026-10-25 02:00:00.000");
  }
  {
    TzSetting tz("UTC");
    TIME_ZONE_INFORMATION zone;
    EXPECT_EQ(GetTimeZoneInformation(&zone), DWORD(TIME_ZONE_ID_UNKNOWN));
    EXPECT_EQ(zone.Bias, 0);
  }
}

TEST(Guid, RandomVersionFourAndText) {
  std::set<std::wstring> seen;
  std::regex pattern("\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  for (int i = 0; i < 50; ++i) {
    GUID guid;
    ASSERT_EQ(CoCreateGuid(&guid), S_OK);
    wchar_t text[39];
    ASSERT_EQ(StringFromGUID2(guid, text, 39), 39);
    std::string narrow;
    winapi::Utf16ToUtf8(text, narrow);
    EXPECT_TRUE(std::regex_match(narrow, pattern)) << narrow;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 50u);
  GUID fixed = {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  wchar_t text[39];
  EXPECT_EQ(StringFromGUID2(fixed, text, 38), 0);
  StringFromGUID2(fixed, text, 39);
  EXPECT_TRUE(std::wstring(text) == L"{01234567-89AB-CDEF-0123-456789ABCDEF}");
  GUID other = fixed;
  other.Data1 = 7;
  winconfig::SetFixedGuids({fixed, other});
  GUID a, b, c;
  CoCreateGuid(&a);
  CoCreateGuid(&b);
  CoCreateGuid(&c);
  EXPECT_EQ(a.Data1, fixed.Data1);
  EXPECT_EQ(b.Data1, 7u);
  EXPECT_EQ(c.Data1, fixed.Data1);  // the sequence starts again
  winconfig::ClearFixedGuids();
  EXPECT_EQ(CoCreateGuid(nullptr), E_INVALIDARG);
}

TEST(Sync, CriticalSectionsAreRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);  // recursive
  bool otherGot = true;
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  long counter = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      EnterCriticalSection(&cs);
      ++counter;
      LeaveCriticalSection(&cs);
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);

  LONG value = 5;
  EXPECT_EQ(InterlockedIncrement(&value), 6);
  EXPECT_EQ(InterlockedDecrement(&value), 5);
  EXPECT_EQ(InterlockedExchange(&value, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&value, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&value, 100, 12), 12);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(InterlockedCompareExchange(&value, 7, 12), 100);
  EXPECT_EQ(value, 100);
}

TEST(Sync, NamedMutexes) {
  size_t handles = winapi::HandleCount();
  HANDLE first = CreateMutexW(nullptr, TRUE, L"RixTestMutex");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE second = CreateMutexW(nullptr, FALSE, L"RixTestMutex");
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  DWORD waited = 0;
  BOOL released = TRUE;
  DWORD releaseError = 0;
  std::thread([&] {
    waited = WaitForSingleObject(second, 50);
    released = ReleaseMutex(second);
    releaseError = GetLastError();
  }).join();
  EXPECT_EQ(waited, WAIT_TIMEOUT);
  EXPECT_FALSE(released);
  EXPECT_EQ(releaseError, 288u);  // not the owner
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);  // recursive for the owner
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_TRUE(ReleaseMutex(first));
  EXPECT_FALSE(ReleaseMutex(first));
  // A thread that ends holding the mutex abandons it.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(second, INFINITE), WAIT_OBJECT_0); }).join();
  EXPECT_EQ(WaitForSingleObject(first, 1000), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(first));
  CloseHandle(first);
  CloseHandle(second);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, L"RixTestMutex"), nullptr);
  EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_EQ(winapi::HandleCount(), handles);
}

TEST(Process, IdentityModuleNamesAndEnvironment) {
  EXPECT_EQ(GetCurrentProcessId(), DWORD(getpid()));
  DWORD mainThread = GetCurrentThreadId();
  DWORD otherThread = mainThread;
  std::thread([&] { otherThread = GetCurrentThreadId(); }).join();
  EXPECT_NE(otherThread, mainThread);

  wchar_t name[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, name, MAX_PATH);
  ASSERT_GT(n, 0u);
  std::wstring path(name, n);
  EXPECT_NE(path.find(L"\\winapi_system_test"), std::wstring::npos);
  wchar_t small[5];
  SetLastError(0);
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small[4], 0);
  HMODULE self = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                 reinterpret_cast<LPCWSTR>(&GetCurrentProcessId), &self));
  ASSERT_NE(self, nullptr);
  ASSERT_GT(GetModuleFileNameW(self, name, MAX_PATH), 0u);
  EXPECT_TRUE(std::wstring(name) == path);

  setenv("RIX_TEST_VALUE", "caf\xC3\xA9", 1);
  wchar_t value[8];
  EXPECT_EQ(GetEnvironmentVariableW(L"RIX_TEST_VALUE", value, 8), 4u);
  EXPECT_TRUE(std::wstring(value) == L"caf\u00E9");
  EXPECT_EQ(GetEnvironmentVariableW(L"RIX_TEST_VALUE", value, 4), 5u);  // size needed
  unsetenv("RIX_TEST_VALUE");
  EXPECT_EQ(GetEnvironmentVariableW(L"RIX_TEST_VALUE", value, 8), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace
