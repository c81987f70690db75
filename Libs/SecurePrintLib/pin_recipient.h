// The password recipient: PBKDF2 over an HMAC made of plain CryptoAPI
// hashes, and the printer's one-pass key wrap of the content key.
#pragma once
#include <cstdint>

#include "winapi/winapi.h"

namespace secureprint {

constexpr uint32_t kPinIterations = 1000;
constexpr uint32_t kMaxIterations = 100000;
constexpr uint32_t kWrappedKeyLength = 96;

// The chosen PRF hash; the PBKDF2 output stays here until it goes.
struct HashChoice {
  HCRYPTPROV provider;
  ALG_ID alg;
  DWORD hashLength;
  int32_t ready;
  uint8_t *output;
  uint32_t outputLength;
  HashChoice();
  ~HashChoice();
  HashChoice(const HashChoice &) = delete;
  HashChoice &operator=(const HashChoice &) = delete;
};

struct WrapResult {
  uint8_t *contentKey;
  uint32_t contentKeyLength;
  uint8_t *wrapIv;
  uint32_t wrapIvLength;
  uint8_t *wrappedKey;
  uint32_t wrappedKeyLength;
  WrapResult();
  ~WrapResult();
  WrapResult(const WrapResult &) = delete;
  WrapResult &operator=(const WrapResult &) = delete;
};

int SelectHashAlgorithm(HashChoice *choice);
int CryptHmac(HashChoice *choice, HCRYPTPROV provider, ALG_ID alg, const uint8_t *innerPad,
              const uint8_t *data, uint32_t length, const uint8_t *outerPad, uint8_t *output);
int Pbkdf2Derive(HashChoice *choice, const uint8_t *password, uint32_t passwordLength,
                 const uint8_t *salt, uint32_t saltLength, uint32_t iterations,
                 uint32_t derivedLength);
int WrapContentKey(WrapResult *result, const uint8_t *kek, uint32_t kekLength,
                   const uint8_t *contentKey, uint32_t contentKeyLength);
int UnwrapContentKey(const uint8_t *wrappedKey, uint32_t wrappedLength, const uint8_t *iv,
                     uint32_t ivLength, const uint8_t *kek, uint32_t kekLength, uint8_t *output,
                     uint32_t outputLength);
// The UTF-16LE bytes of a password (2 per code unit) in a guarded block.
int PasswordBytes(const wchar_t *password, uint32_t length, uint8_t **bytes);

}  // namespace secureprint
