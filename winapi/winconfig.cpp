#include "winapi/winconfig.h"

namespace winconfig {

void RegistryReset();  // winapi/registry.cpp

void Reset() {
  RegistryReset();
  ClearFixedClock();
  ClearFixedTimeZone();
  ClearFixedGuids();
}

}  // namespace winconfig
