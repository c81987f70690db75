// System time, local time and time zones.
#include "winapi/wintime.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "winapi/lasterror.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000ULL;
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

std::atomic<bool> g_clockFixed{false};
std::atomic<uint64_t> g_fixedClock{0};

std::mutex g_zoneLock;
bool g_zoneFixed = false;
TIME_ZONE_INFORMATION g_fixedZone;

uint64_t NowTicks() {
  if (g_clockFixed.load()) return g_fixedClock.load();
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(int64_t(ts.tv_sec) + kSecondsFrom1601To1970) * kTicksPerSecond +
         uint64_t(ts.tv_nsec / 100);
}

// Days from 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t &y, unsigned &m, unsigned &d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

const int64_t kDays1601 = DaysFromCivil(1601, 1, 1);

void TicksToSystemTime(uint64_t ticks, SYSTEMTIME &st) {
  uint64_t seconds = ticks / kTicksPerSecond;
  int64_t days = int64_t(seconds / 86400) + kDays1601;
  uint64_t rest = seconds % 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  st.wYear = WORD(y);
  st.wMonth = WORD(m);
  st.wDay = WORD(d);
  // 1970-01-01 was a Thursday.
  st.wDayOfWeek = WORD(((days % 7) + 7 + 4) % 7);
  st.wHour = WORD(rest / 3600);
  st.wMinute = WORD(rest / 60 % 60);
  st.wSecond = WORD(rest % 60);
  st.wMilliseconds = WORD(ticks / 10000 % 1000);
}

bool SystemTimeToTicks(const SYSTEMTIME &st, uint64_t &ticks) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 ||
      st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) - kDays1601;
  ticks = (uint64_t(days) * 86400 + st.wHour * 3600ULL + st.wMinute * 60ULL + st.wSecond) *
              kTicksPerSecond +
          st.wMilliseconds * 10000ULL;
  return true;
}

// ---------------------------------------------------------------------------
// The machine's zone in Windows' form, from its current year's rules.

int64_t DaysOfYearStart(int year) { return DaysFromCivil(year, 1, 1); }

struct LocalSample {
  long offset;  // seconds east of UTC
  bool dst;
};

LocalSample Sample(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return {local.tm_gmtoff, local.tm_isdst > 0};
}

// Windows' "n-th weekday of the month" form of a local time.
SYSTEMTIME RuleDate(time_t localSeconds) {
  SYSTEMTIME st{};
  uint64_t ticks = uint64_t(int64_t(localSeconds) + kSecondsFrom1601To1970) * kTicksPerSecond;
  TicksToSystemTime(ticks, st);
  unsigned week = (st.wDay - 1) / 7 + 1;
  if (unsigned(st.wDay) + 7 > DaysInMonth(st.wYear, st.wMonth)) week = 5;
  st.wDay = WORD(week);
  st.wYear = 0;
  st.wSecond = 0;
  st.wMilliseconds = 0;
  return st;
}

void MachineZone(TIME_ZONE_INFORMATION &zone) {
  memset(&zone, 0, sizeof(zone));
  tzset();
  time_t now = time_t((NowTicks() / kTicksPerSecond) - uint64_t(kSecondsFrom1601To1970));
  struct tm utc;
  gmtime_r(&now, &utc);
  int year = utc.tm_year + 1900;
  time_t start = time_t(DaysOfYearStart(year) * 86400);
  // Sample every day of the year at noon UTC for the standard and daylight
  // offsets and the days the offset changes.
  LocalSample first = Sample(start + 43200);
  long standard = first.offset, daylight = first.offset;
  bool haveStandard = !first.dst, haveDaylight = first.dst;
  time_t toDaylight = 0, toStandard = 0;
  LocalSample previous = first;
  for (int day = 1; day <= 366; ++day) {
    time_t t = start + day * 86400 + 43200;
    LocalSample s = Sample(t);
    if (s.dst) {
      daylight = s.offset;
      haveDaylight = true;
    } else {
      standard = s.offset;
      haveStandard = true;
    }
    if (s.dst != previous.dst) {
      // Narrow the change down to the second.
      time_t low = t - 86400, high = t;
      while (high - low > 1) {
        time_t mid = low + (high - low) / 2;
        if (Sample(mid).dst == previous.dst)
          low = mid;
        else
          high = mid;
      }
      if (s.dst && !toDaylight) toDaylight = high;
      if (!s.dst && !toStandard) toStandard = high;
    }
    previous = s;
  }
  if (!haveStandard) standard = daylight;
  zone.Bias = LONG(-standard / 60);
  std::wstring name;
  winapi::Utf8ToUtf16(tzname[0] ? tzname[0] : "UTC", name);
  wcsncpy(zone.StandardName, name.c_str(), 31);
  winapi::Utf8ToUtf16(tzname[1] ? tzname[1] : "UTC", name);
  wcsncpy(zone.DaylightName, name.c_str(), 31);
  if (haveDaylight && haveStandard && toDaylight && toStandard) {
    zone.DaylightBias = LONG(-(daylight - standard) / 60);
    // Changes are given in the local time in force before them.
    zone.DaylightDate = RuleDate(toDaylight + standard);
    zone.StandardDate = RuleDate(toStandard + daylight);
  }
}

// The machine's zone is worked out once per year and TZ setting.
struct ZoneCache {
  bool valid = false;
  uint64_t year = 0;
  char tz[128] = {};
  TIME_ZONE_INFORMATION zone;
};
ZoneCache g_zoneCache;

void CurrentZone(TIME_ZONE_INFORMATION &zone) {
  std::lock_guard<std::mutex> guard(g_zoneLock);
  if (g_zoneFixed) {
    zone = g_fixedZone;
    return;
  }
  const char *tz = getenv("TZ");
  char tzText[128] = {};
  if (tz) strncpy(tzText, tz, sizeof(tzText) - 1);
  uint64_t year = NowTicks() / (kTicksPerSecond * 86400ULL * 365ULL);
  if (!g_zoneCache.valid || g_zoneCache.year != year || strcmp(g_zoneCache.tz, tzText) != 0) {
    MachineZone(g_zoneCache.zone);
    g_zoneCache.valid = true;
    g_zoneCache.year = year;
    memcpy(g_zoneCache.tz, tzText, sizeof(tzText));
  }
  zone = g_zoneCache.zone;
}

// The UTC tick count at which a rule date's local time occurs in a year.
bool RuleInstant(const SYSTEMTIME &rule, int year, LONG biasMinutes, uint64_t &ticks) {
  SYSTEMTIME day{};
  day.wYear = WORD(year);
  day.wMonth = rule.wMonth;
  day.wHour = rule.wHour;
  day.wMinute = rule.wMinute;
  day.wSecond = rule.wSecond;
  day.wMilliseconds = rule.wMilliseconds;
  if (rule.wMonth < 1 || rule.wMonth > 12) return false;
  if (rule.wYear != 0) {
    day.wDay = rule.wDay;
  } else {
    int64_t firstDays = DaysFromCivil(year, rule.wMonth, 1);
    unsigned firstWeekday = unsigned(((firstDays % 7) + 7 + 4) % 7);
    unsigned d = 1 + (rule.wDayOfWeek + 7 - firstWeekday) % 7 + (rule.wDay - 1) * 7;
    while (d > DaysInMonth(year, rule.wMonth)) d -= 7;
    day.wDay = WORD(d);
  }
  if (day.wHour > 23) day.wHour = 23;
  if (!SystemTimeToTicks(day, ticks)) return false;
  ticks = uint64_t(int64_t(ticks) + int64_t(biasMinutes) * 60 * int64_t(kTicksPerSecond));
  return true;
}

// Whether daylight time is in force at a UTC instant under a zone's rules.
bool InDaylight(const TIME_ZONE_INFORMATION &zone, uint64_t utcTicks) {
  if (zone.DaylightDate.wMonth == 0 || zone.StandardDate.wMonth == 0) return false;
  SYSTEMTIME utc;
  TicksToSystemTime(utcTicks, utc);
  uint64_t begin, end;
  if (!RuleInstant(zone.DaylightDate, utc.wYear, zone.Bias + zone.StandardBias, begin) ||
      !RuleInstant(zone.StandardDate, utc.wYear, zone.Bias + zone.DaylightBias, end))
    return false;
  if (begin < end) return utcTicks >= begin && utcTicks < end;
  return utcTicks >= begin || utcTicks < end;  // southern hemisphere
}

}  // namespace

extern "C" void WINAPI GetSystemTimeAsFileTime(LPFILETIME systemTime) {
  if (!systemTime) return;
  uint64_t ticks = NowTicks();
  systemTime->dwLowDateTime = DWORD(ticks);
  systemTime->dwHighDateTime = DWORD(ticks >> 32);
}

extern "C" void WINAPI GetSystemTime(LPSYSTEMTIME systemTime) {
  if (systemTime) TicksToSystemTime(NowTicks(), *systemTime);
}

extern "C" BOOL WINAPI FileTimeToSystemTime(const FILETIME *fileTime, LPSYSTEMTIME systemTime) {
  if (!fileTime || !systemTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = (uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
  if (ticks >= 0x8000000000000000ULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(ticks, *systemTime);
  return TRUE;
}

extern "C" BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime) {
  uint64_t ticks;
  if (!systemTime || !fileTime || !SystemTimeToTicks(*systemTime, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  fileTime->dwLowDateTime = DWORD(ticks);
  fileTime->dwHighDateTime = DWORD(ticks >> 32);
  return TRUE;
}

extern "C" DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone) {
  if (!zone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return TIME_ZONE_ID_INVALID;
  }
  CurrentZone(*zone);
  if (zone->DaylightDate.wMonth == 0) return TIME_ZONE_ID_UNKNOWN;
  return InDaylight(*zone, NowTicks()) ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

extern "C" BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *zone,
                                                       const SYSTEMTIME *universal,
                                                       LPSYSTEMTIME local) {
  uint64_t ticks;
  if (!universal || !local || !SystemTimeToTicks(*universal, ticks)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TIME_ZONE_INFORMATION current;
  if (!zone) {
    CurrentZone(current);
    zone = &current;
  }
  LONG bias = zone->Bias + (InDaylight(*zone, ticks) ? zone->DaylightBias : zone->StandardBias);
  int64_t shifted = int64_t(ticks) - int64_t(bias) * 60 * int64_t(kTicksPerSecond);
  if (shifted < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(uint64_t(shifted), *local);
  return TRUE;
}

extern "C" void WINAPI GetLocalTime(LPSYSTEMTIME localTime) {
  if (!localTime) return;
  SYSTEMTIME utc;
  TicksToSystemTime(NowTicks(), utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, localTime)) *localTime = utc;
}

extern "C" BOOL WINAPI FileTimeToLocalFileTime(const FILETIME *fileTime, LPFILETIME localFileTime) {
  if (!fileTime || !localFileTime) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The bias in force now, as Windows applies it.
  TIME_ZONE_INFORMATION zone;
  DWORD id = GetTimeZoneInformation(&zone);
  LONG bias = zone.Bias + (id == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  int64_t ticks = int64_t((uint64_t(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime);
  ticks -= int64_t(bias) * 60 * int64_t(kTicksPerSecond);
  localFileTime->dwLowDateTime = DWORD(uint64_t(ticks));
  localFileTime->dwHighDateTime = DWORD(uint64_t(ticks) >> 32);
  return TRUE;
}

namespace {
std::atomic<uint64_t> g_monotonicOffsetMs{0};

uint64_t MonotonicMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000ULL + uint64_t(ts.tv_nsec / 1000) +
         g_monotonicOffsetMs.load() * 1000ULL;
}
}  // namespace

extern "C" ULONGLONG WINAPI GetTickCount64(void) { return MonotonicMicroseconds() / 1000; }

extern "C" BOOL WINAPI QueryPerformanceCounter(PLARGE_INTEGER count) {
  if (!count) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  count->QuadPart = LONGLONG(MonotonicMicroseconds());
  return TRUE;
}

extern "C" BOOL WINAPI QueryPerformanceFrequency(PLARGE_INTEGER frequency) {
  if (!frequency) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  frequency->QuadPart = 1000000;
  return TRUE;
}

extern "C" DWORD WINAPI GetTickCount(void) { return DWORD(GetTickCount64()); }

namespace winconfig {

void AdvanceMonotonicClock(DWORD milliseconds) { g_monotonicOffsetMs += milliseconds; }

void SetFixedClock(uint64_t fileTime) {
  g_fixedClock.store(fileTime);
  g_clockFixed.store(true);
}

void SetFixedClock(const SYSTEMTIME &utc) {
  uint64_t ticks;
  if (SystemTimeToTicks(utc, ticks)) SetFixedClock(ticks);
}

void ClearFixedClock() { g_clockFixed.store(false); }

void SetFixedTimeZone(const TIME_ZONE_INFORMATION &zone) {
  std::lock_guard<std::mutex> guard(g_zoneLock);
  g_fixedZone = zone;
  g_zoneFixed = true;
}

void ClearFixedTimeZone() {
  std::lock_guard<std::mutex> guard(g_zoneLock);
  g_zoneFixed = false;
}

}  // namespace winconfig
