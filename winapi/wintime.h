// System time, local time and time zones. The zone is the machine's (its
// current year's rules, in Windows' form) unless a test fixed one through
// winapi/winconfig.h; the clock likewise.
#pragma once
#include "winapi/wintypes.h"

#define TIME_ZONE_ID_UNKNOWN 0
#define TIME_ZONE_ID_STANDARD 1
#define TIME_ZONE_ID_DAYLIGHT 2
#define TIME_ZONE_ID_INVALID ((DWORD)0xFFFFFFFF)

typedef struct _TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes: UTC = local time + bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;  // wYear 0: month, day of week, week (1-5, 5 last), time
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
} TIME_ZONE_INFORMATION, *PTIME_ZONE_INFORMATION, *LPTIME_ZONE_INFORMATION;

extern "C" {
void WINAPI GetSystemTimeAsFileTime(LPFILETIME systemTime);
void WINAPI GetSystemTime(LPSYSTEMTIME systemTime);
void WINAPI GetLocalTime(LPSYSTEMTIME localTime);
DWORD WINAPI GetTimeZoneInformation(LPTIME_ZONE_INFORMATION zone);
// A null zone means the current one.
BOOL WINAPI SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION *zone,
                                            const SYSTEMTIME *universal, LPSYSTEMTIME local);
BOOL WINAPI FileTimeToSystemTime(const FILETIME *fileTime, LPSYSTEMTIME systemTime);
BOOL WINAPI SystemTimeToFileTime(const SYSTEMTIME *systemTime, LPFILETIME fileTime);
BOOL WINAPI FileTimeToLocalFileTime(const FILETIME *fileTime, LPFILETIME localFileTime);
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);
// The monotonic clock in microseconds (frequency 1,000,000); it moves with
// the tick count, test offset included.
BOOL WINAPI QueryPerformanceCounter(PLARGE_INTEGER count);
BOOL WINAPI QueryPerformanceFrequency(PLARGE_INTEGER frequency);
}

namespace winconfig {
// Moves the tick count and the performance counter forward (tests of
// intervals); Reset does not undo it, as a real clock never goes back.
void AdvanceMonotonicClock(DWORD milliseconds);
}  // namespace winconfig
