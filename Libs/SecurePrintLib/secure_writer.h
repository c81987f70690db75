// The secure job file: the writer's header texts, line helpers and the
// two exported entry points.
#pragma once
#include <cstdint>

#include "winapi/winapi.h"

namespace secureprint {

constexpr uint32_t kPrologueLimit = 32768;
constexpr uint32_t kTrailerLength = 26;
extern const uint8_t kPjlTrailer[kTrailerLength];

// Header text 1 to 14 into buffer (at most size bytes); its length, or 0.
uint32_t SecureHeaderText(uint32_t number, char *buffer, uint32_t size);
// Bytes from offset up to and including the next LF (or the buffer's
// end); 0 at or past the end.
uint32_t PjlLineLength(uint32_t offset, const uint8_t *buffer, uint32_t length);
int WritePjlTrailer(HANDLE output);

// What the prologue scan found; offsets of 0 stand for "not found".
struct PrologueScan {
  int32_t found;
  uint32_t languageLine;
  uint32_t holdLine;
  uint32_t holdTypeLine;
  uint32_t replaceLine;
  int32_t store, on, priv;
};
PrologueScan ScanPrologue(const uint8_t *buffer, uint32_t length, bool pinRoad);

}  // namespace secureprint

extern "C" {
int32_t PJLPinEncrypt(const wchar_t *inputPath, const wchar_t *outputPath, const wchar_t *pin,
                      uint32_t pinLength);
int32_t RSAEncrypt(const wchar_t *inputPath, const wchar_t *outputPath, const wchar_t *keyText,
                   uint32_t keyLength, const uint8_t *publicKey, uint32_t publicKeyLength,
                   uint32_t reserved, uint32_t mode);
}
