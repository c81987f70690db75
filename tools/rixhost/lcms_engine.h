// The test host's colour engine over LittleCMS 2: the colour-engine block of
// the host services table (slots 4 to 16).
//
// Profiles come from the descriptors the module hands over: profile bytes in
// memory (kinds 0 and 2), or the module's built-in profiles by resource name
// (kind 4: "sRGB.icm" and "sGray.icm", which the engine makes itself since
// the module's resources are out of a host's reach). A world is a LittleCMS
// transform between two profiles with the requested intent (0 to 3, or
// 0xFFFFFFFF for the source profile's own rendering intent); a loaded world
// is a device-link profile in memory. Colours and images are converted for
// RGB (R, G, B or B, G, R), grey and CMYK, 8 or 16 bits per channel.
//
// Engine results are Win32-style codes: 0 success, 8 no memory, 13 invalid
// profile data, 31 LittleCMS failed, 50 not supported, 87 bad argument.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host_services.h"

namespace rixhost {

enum : uint32_t {
  kLcmsOk = 0,
  kLcmsNoMemory = 8,
  kLcmsBadProfile = 13,
  kLcmsFailed = 31,
  kLcmsNotSupported = 50,
  kLcmsBadArgument = 87,
};

// Fills slots 4 to 16 of a services table with the LittleCMS engine.
void LcmsEngineInstall(RixHostServices *services);

// Engine contexts and worlds alive now (for leak checks in tests).
uint32_t LcmsEngineLiveContexts();
uint32_t LcmsEngineLiveWorlds();

// The ICC bytes of a built-in profile as the engine makes it ("sRGB.icm",
// "sGray.icm", case-insensitive); false for any other name.
bool LcmsBuiltinProfileBytes(const char *name, std::vector<uint8_t> *bytes);

}  // namespace rixhost
