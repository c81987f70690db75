// Time helpers of the platform layer.
#include <ctime>
#include <cwchar>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/wintime.h"

namespace {

// Turns millisecond counts since 1970 into text, and supplies the current time and the zone
// offsets that go with it. The formatters first shift the time through LocalMs by the two-entry
// bias that PalTimeZoneBiasMs fills; a null bias means UTC. The clock pair then needs just the
// time of day, while the strftime pair goes through BreakDown for a full calendar date.
constexpr int64_t kEpochDifference = 116444736000000000LL;  // 1601 to 1970 in 100 ns

// At UTC+1 in summer bias[0] is -3600000 and bias[1] is 3600000, so the result lies two hours
// ahead. Both are widened before the subtraction, which could overflow 32 bits.
int64_t LocalMs(int64_t timeMs, const int32_t *bias) {
  return bias ? timeMs + (int64_t(bias[1]) - int64_t(bias[0])) : timeMs;
}

struct ClockParts {
  int hours, minutes, seconds, millis;
};

ClockParts ClockOf(int64_t localMs) {
  int64_t day = localMs % 86400000;
  // The remainder takes the sign of the dividend, so -1 ms becomes 86399999 and shows as
  // 23:59:59.999.
  if (day < 0) day += 86400000;
  return {int(day / 3600000), int(day / 60000 % 60), int(day / 1000 % 60), int(day % 1000)};
}

// A broken-down UTC time of seconds since 1970, over the whole 64-bit
// range that the native runtime's 64-bit conversion takes.
bool BreakDown(int64_t seconds, struct tm &out) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts from 1 March of year 0 in eras of 146097 days, which puts the leap day at the end of a
  // year. Day 0 gives era 4, yoe 369 and doy 306, hence 1 January, and the increment below turns
  // 1969 into 1970.
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  if (y < 1970 || y > 3000) return false;  // the native conversion's range
  out = {};
  out.tm_year = int(y - 1900);
  out.tm_mon = int(m - 1);
  out.tm_mday = int(d);
  out.tm_hour = int(rest / 3600);
  out.tm_min = int(rest / 60 % 60);
  out.tm_sec = int(rest % 60);
  // Day 0 was a Thursday, weekday 4.
  out.tm_wday = int(((days % 7) + 7 + 4) % 7);
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  static const int before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  out.tm_yday = before[m - 1] + int(d) - 1 + (leap && m > 2 ? 1 : 0);
  return true;
}

// The strftime family on the local time of timeMs: ERROR_GEN_FAILURE outside
// the native conversion's range (the buffer emptied) and when the text does
// not fit.
template <class C, class Format>
DWORD FormatTime(C *buffer, size_t size, const C *format, int64_t timeMs, const int32_t *bias,
                 Format formatTime) {
  struct tm parts;
  if (!buffer || size == 0 || !format) return ERROR_GEN_FAILURE;
  int64_t local = LocalMs(timeMs, bias);
  // Rounds down rather than towards zero: -1 ms is second -1, which BreakDown refuses, not second
  // 0.
  int64_t seconds = local / 1000 - (local % 1000 < 0 ? 1 : 0);
  if (!BreakDown(seconds, parts)) {
    buffer[0] = 0;
    return ERROR_GEN_FAILURE;
  }
  // strftime and wcsftime also return 0 for a text that comes out empty, so that counts as a
  // failure too.
  return formatTime(buffer, size, format, &parts) == 0 ? DWORD(ERROR_GEN_FAILURE) : 0;
}

}  // namespace

int64_t PalTimeMs(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  // The halves are joined unsigned, so a set top bit in the low half does not spread into the high
  // one.
  int64_t ticks = int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - kEpochDifference) / 10000;
}

void PalTimeZoneBiasMs(int32_t bias[2]) {
  if (!bias) return;
  TIME_ZONE_INFORMATION zone = {};
  DWORD id = GetTimeZoneInformation(&zone);
  // Standard time writes just bias[0], and a failed query leaves both entries as the caller set
  // them.
  if (id == TIME_ZONE_ID_UNKNOWN || id == TIME_ZONE_ID_STANDARD) {
    bias[0] = zone.Bias * 60000;
  } else if (id == TIME_ZONE_ID_DAYLIGHT) {
    bias[0] = zone.Bias * 60000;
    bias[1] = zone.DaylightBias * -60000;
  }
}

int PalFormatClock(char *buffer, size_t size, int64_t timeMs, const int32_t *bias) {
  ClockParts c = ClockOf(LocalMs(timeMs, bias));
  return PalSnprintf(buffer, size, "%02d:%02d:%02d.%03d", c.hours, c.minutes, c.seconds,
                     c.millis);
}

int PalFormatClockW(wchar_t *buffer, size_t size, int64_t timeMs, const int32_t *bias) {
  ClockParts c = ClockOf(LocalMs(timeMs, bias));
  return CmnSnwprintf(buffer, size, L"%02d:%02d:%02d.%03d", c.hours, c.minutes, c.seconds,
                      c.millis);
}

DWORD PalFormatTime(char *buffer, size_t size, const char *format, int64_t timeMs,
                    const int32_t *bias) {
  return FormatTime(buffer, size, format, timeMs, bias, strftime);
}

DWORD PalFormatTimeW(wchar_t *buffer, size_t size, const wchar_t *format, int64_t timeMs,
                     const int32_t *bias) {
  return FormatTime(buffer, size, format, timeMs, bias, wcsftime);
}
