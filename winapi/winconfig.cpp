// Test-only configuration of the stand-in layer.
#include "winapi/winconfig.h"

#include "winapi/token.h"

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
  ClearProcessUser();
  RevertAllImpersonation();
}

}  // namespace winconfig
