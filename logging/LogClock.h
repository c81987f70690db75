// The performance counter as the logging library reads it: its value, and
// a count of it in microseconds (a frequency that cannot be read is taken
// as 1,000,000).
#pragma once
#include "winapi/winapi.h"

namespace RVLogging {

inline LONGLONG PerformanceCounter() {
  LARGE_INTEGER now;
  return QueryPerformanceCounter(&now) ? now.QuadPart : 0;
}

inline LONGLONG CounterMicroseconds(LONGLONG counts) {
  LARGE_INTEGER frequency;
  LONGLONG perSecond = 1000000;
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) perSecond = frequency.QuadPart;
  return LONGLONG((long double)counts * 1000000.0L / (long double)perSecond);
}

}  // namespace RVLogging
