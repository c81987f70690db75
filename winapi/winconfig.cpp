#include "winapi/winconfig.h"

#include "winapi/token.h"

namespace winconfig {

void RegistryReset();  // winapi/registry.cpp

void Reset() {
  RegistryReset();
  ClearFixedClock();
  ClearFixedTimeZone();
  ClearFixedGuids();
  ClearProcessUser();
  RevertAllImpersonation();
}

}  // namespace winconfig
