#include "winapi/winconfig.h"

namespace winconfig {

void RegistryReset();  // winapi/registry.cpp
void ClearFileVersions();            // winapi/version.h
void CaptureDebugOutput(bool on);    // winapi/debug.h

void Reset() {
  ClearFileVersions();
  CaptureDebugOutput(false);
  RegistryReset();
  ClearFixedClock();
  ClearFixedTimeZone();
  ClearFixedGuids();
}

}  // namespace winconfig
