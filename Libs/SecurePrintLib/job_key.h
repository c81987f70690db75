// The job key of a device-key or smart-card secure job: 16 random bytes
// from BCrypt's "RNG" as 32 lower-case hexadecimal characters.
#pragma once
#include <string>

namespace secureprint {

// The key text, or an empty string on any failure.
std::wstring GenerateSymmetricKey();

}  // namespace secureprint
