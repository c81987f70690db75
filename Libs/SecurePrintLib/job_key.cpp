// The job key of a device-key or smart-card secure job, made from BCrypt random
// bytes.
#include "Libs/SecurePrintLib/job_key.h"

#include <openssl/crypto.h>

#include <cstdlib>

#include "winapi/winapi.h"

namespace secureprint {

std::wstring GenerateSymmetricKey() {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RNG_ALGORITHM, nullptr, 0))) {
    return std::wstring();
  }
  unsigned char *bytes = static_cast<unsigned char *>(malloc(16));
  char *text = static_cast<char *>(malloc(33));
  std::wstring key;
  if (bytes && text && BCRYPT_SUCCESS(BCryptGenRandom(algorithm, bytes, 16, 0))) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
      text[2 * i] = kHex[bytes[i] >> 4];
      text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    text[32] = 0;
    key.assign(text, text + 32);
  }
  if (bytes) OPENSSL_cleanse(bytes, 16);
  if (text) OPENSSL_cleanse(text, 33);
  free(bytes);
  free(text);
  BCryptCloseAlgorithmProvider(algorithm, 0);
  return key;
}

}  // namespace secureprint
