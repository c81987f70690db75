// The reversible scrambler for text kept in a setting (a repeating XOR key,
// carried as Base64).
#include "Libs/SecurePrintLib/string_scrambler.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "cmn/cmn_base64.h"
#include "winapi/codepage.h"
#include "winapi/registry.h"
#include "winapi/utf16.h"

namespace {

const uint32_t kKeyLength = 10;
const char kDefaultKey[kKeyLength + 1] = "QZ-Lantern";
const char kKeyPath[] = "Software\\QZ\\SecurePrint";
const char kKeyValue[] = "ScramblerKey";
// Texts up to here keep every work-buffer size far inside 32 bits.
const size_t kMaxLength = 0x01000000;

// The setting, or the default when it is missing or not 10 characters.
void LoadKey(unsigned char key[kKeyLength]) {
  memcpy(key, kDefaultKey, kKeyLength);
  HKEY hk = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, KEY_READ, &hk) != ERROR_SUCCESS) return;
  char value[32] = {};
  DWORD type = 0;
  DWORD size = sizeof value - 1;
  LSTATUS status = RegQueryValueExA(hk, kKeyValue, nullptr, &type,
                                    reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(hk);
  if (status == ERROR_SUCCESS && type == REG_SZ && strlen(value) == kKeyLength) {
    memcpy(key, value, kKeyLength);
  }
}

}  // namespace

void ScrambleBytes(unsigned char *buffer, int32_t count) {
  if (buffer == nullptr || count <= 0) return;
  unsigned char key[kKeyLength];
  LoadKey(key);
  for (int32_t i = 0; i < count; ++i) buffer[i] ^= key[i % kKeyLength];
}

void ScrambleString(const wchar_t *text, wchar_t *output, int32_t outputSize) {
  if (text == nullptr || output == nullptr || outputSize < 1) return;
  size_t length = wcslen(text);
  if (length > kMaxLength) return;
  uint32_t n = static_cast<uint32_t>(2 * length);
  unsigned char *work = static_cast<unsigned char *>(calloc(2 * (4 * size_t(n) + 16), 1));
  uint32_t encodedLength = 4 * ((n + 2) / 3);
  char *encoded = static_cast<char *>(calloc(encodedLength + 1, 1));
  if (work != nullptr && encoded != nullptr) {
    winapi::Utf16Pack(text, length, work);
    ScrambleBytes(work, static_cast<int32_t>(n));
    uint32_t size = encodedLength;
    if (CmnBase64Encode(work, n, encoded, &size) == 1) {
      encoded[encodedLength] = 0;
      // A cut-off Base64 text would unscramble to garbage: all or nothing.
      if (int32_t(encodedLength) + 1 > outputSize ||
          MultiByteToWideChar(CP_ACP, 0, encoded, -1, output, outputSize) <= 0) {
        output[0] = 0;
      }
    }
    memset(work, 0, n);
  }
  free(encoded);
  free(work);
}

void UnscrambleString(const wchar_t *scrambled, wchar_t *output, int32_t outputSize) {
  if (scrambled == nullptr || output == nullptr || outputSize < 1) return;
  wmemset(output, 0, static_cast<size_t>(outputSize));
  size_t length = wcslen(scrambled);
  if (length > kMaxLength) return;
  // The output holds 2 bytes a character and keeps one for the terminator;
  // whether the decoded bytes fit is known once the padding is counted.
  uint64_t room = 2 * (uint64_t(outputSize) - 1);
  uint32_t decodedRoom = static_cast<uint32_t>(3 * (length / 4));
  char *narrow = static_cast<char *>(calloc(length + 1, 1));
  unsigned char *bytes = static_cast<unsigned char *>(calloc(size_t(decodedRoom) + 1, 1));
  if (narrow != nullptr && bytes != nullptr &&
      WideCharToMultiByte(CP_ACP, 0, scrambled, -1, narrow, static_cast<int>(length + 1), nullptr,
                          nullptr) > 0) {
    uint32_t size = decodedRoom;
    if (CmnBase64Decode(narrow, static_cast<uint32_t>(length), bytes, &size) == 1 &&
        size <= room) {
      ScrambleBytes(bytes, static_cast<int32_t>(size));
      winapi::Utf16Unpack(bytes, size / 2, output);
    }
    memset(bytes, 0, decodedRoom);
  }
  free(bytes);
  free(narrow);
}
