// The password recipient: PBKDF2 over CryptoAPI hashes and the printer's one-
// pass key wrap.
#include "Libs/SecurePrintLib/pin_recipient.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Libs/SecurePrintLib/guarded_alloc.h"
#include "Libs/SecurePrintLib/secure_context.h"
#include "Libs/SecurePrintLib/secure_crypto.h"
#include "winapi/utf16.h"

namespace secureprint {
namespace {

constexpr uint32_t kHmacBlock = 64;

int HashTwo(HCRYPTPROV provider, ALG_ID alg, const uint8_t *first, uint32_t firstLength,
            const uint8_t *second, uint32_t secondLength, uint8_t *output, DWORD outputLength) {
  HCRYPTHASH hash = 0;
  if (!CryptCreateHash(provider, alg, 0, 0, &hash)) return 0;
  DWORD length = outputLength;
  const int ok = CryptHashData(hash, first, firstLength, 0) &&
                 (secondLength == 0 || CryptHashData(hash, second, secondLength, 0)) &&
                 CryptGetHashParam(hash, HP_HASHVAL, output, &length, 0) &&
                 length == outputLength;
  CryptDestroyHash(hash);
  return ok;
}

// A guarded block of `size` bytes in *out, freed with Release.
struct Work {
  uint8_t *data = nullptr;
  ~Work() { FreeGuardedBlock(&data); }
  int Take(uint32_t size, uint32_t site) { return ReplaceGuardedBlock(&data, size, site); }
};

}  // namespace

HashChoice::HashChoice()
    : provider(0), alg(CALG_SHA1), hashLength(20), ready(0), output(nullptr), outputLength(0) {}
HashChoice::~HashChoice() {
  FreeGuardedBlock(&output);
  if (provider) CryptReleaseContext(provider, 0);
}

WrapResult::WrapResult()
    : contentKey(nullptr), contentKeyLength(0), wrapIv(nullptr), wrapIvLength(0),
      wrappedKey(nullptr), wrappedKeyLength(0) {}
WrapResult::~WrapResult() {
  FreeGuardedBlock(&contentKey);
  FreeGuardedBlock(&wrapIv);
  FreeGuardedBlock(&wrappedKey);
}

int SelectHashAlgorithm(HashChoice *choice) {
  if (!choice) return 0;
  if (choice->provider) CryptReleaseContext(choice->provider, 0);
  choice->provider = 0;
  choice->ready = AcquireHashProvider(&choice->provider, &choice->alg, &choice->hashLength);
  return choice->ready;
}

int CryptHmac(HashChoice *choice, HCRYPTPROV provider, ALG_ID alg, const uint8_t *innerPad,
              const uint8_t *data, uint32_t length, const uint8_t *outerPad, uint8_t *output) {
  if (!choice || !provider || choice->hashLength > 32) return 0;
  uint8_t inner[32];
  const int ok =
      HashTwo(provider, alg, innerPad, kHmacBlock, data, length, inner, choice->hashLength) &&
      HashTwo(provider, alg, outerPad, kHmacBlock, inner, choice->hashLength, output,
              choice->hashLength);
  OPENSSL_cleanse(inner, sizeof(inner));
  return ok;
}

int Pbkdf2Derive(HashChoice *choice, const uint8_t *password, uint32_t passwordLength,
                 const uint8_t *salt, uint32_t saltLength, uint32_t iterations,
                 uint32_t derivedLength) {
  if (!choice || !choice->ready || iterations == 0 || iterations > kMaxIterations ||
      !password || passwordLength == 0 || derivedLength == 0 || derivedLength > 2048 ||
      (!salt && saltLength) || saltLength > 1024 || choice->hashLength > 32) {
    return 0;
  }
  const uint32_t h = choice->hashLength;
  const uint32_t blocks = (derivedLength + h - 1) / h;
  Work key, innerPad, outerPad, message, u, t;
  if (!key.Take(kHmacBlock, kSitePbkdf2) || !innerPad.Take(kHmacBlock, kSitePbkdf2 + 1) ||
      !outerPad.Take(kHmacBlock, kSitePbkdf2 + 2) ||
      !message.Take(saltLength + 4, kSitePbkdf2 + 3) || !u.Take(32, kSitePbkdf2 + 4) ||
      !t.Take(32, kSitePbkdf2 + 5) ||
      !ReplaceGuardedBlock(&choice->output, h * blocks, kSitePbkdf2 + 6)) {
    return 0;
  }
  choice->outputLength = h * blocks;
  // The HMAC key: the password itself up to 64 bytes, else its digest.
  memset(key.data, 0, kHmacBlock);
  if (passwordLength <= kHmacBlock) {
    memcpy(key.data, password, passwordLength);
  } else if (!HashTwo(choice->provider, choice->alg, password, passwordLength, nullptr, 0,
                      key.data, h)) {
    return 0;
  }
  for (uint32_t i = 0; i < kHmacBlock; ++i) {
    innerPad.data[i] = key.data[i] ^ 0x36;
    outerPad.data[i] = key.data[i] ^ 0x5C;
  }
  if (saltLength) memcpy(message.data, salt, saltLength);
  uint32_t counter = 0;
  for (uint32_t block = 0; block < blocks; ++block) {
    if (++counter == 0) return 0;
    message.data[saltLength] = uint8_t(counter >> 24);
    message.data[saltLength + 1] = uint8_t(counter >> 16);
    message.data[saltLength + 2] = uint8_t(counter >> 8);
    message.data[saltLength + 3] = uint8_t(counter);
    if (!CryptHmac(choice, choice->provider, choice->alg, innerPad.data, message.data,
                   saltLength + 4, outerPad.data, u.data)) {
      return 0;
    }
    memcpy(t.data, u.data, h);
    for (uint32_t i = 1; i < iterations; ++i) {
      if (!CryptHmac(choice, choice->provider, choice->alg, innerPad.data, u.data, h,
                     outerPad.data, u.data)) {
        return 0;
      }
      for (uint32_t j = 0; j < h; ++j) t.data[j] ^= u.data[j];
    }
    memcpy(choice->output + block * h, t.data, h);
  }
  return 1;
}

int WrapContentKey(WrapResult *result, const uint8_t *kek, uint32_t kekLength,
                   const uint8_t *contentKey, uint32_t contentKeyLength) {
  if (!result || !kek || kekLength != 32 || contentKeyLength < 4 || contentKeyLength > 32) {
    return 0;
  }
  RandomSource random;
  Work block;
  if (!RandomSourceAcquire(&random) ||
      !ReplaceGuardedBlock(&result->contentKey, contentKeyLength, kSiteContentKey) ||
      !block.Take(kWrappedKeyLength, kSiteWrapBlock)) {
    return 0;
  }
  result->contentKeyLength = contentKeyLength;
  if (contentKey) {
    memcpy(result->contentKey, contentKey, contentKeyLength);
  } else if (!RandomFill(&random, result->contentKey, contentKeyLength)) {
    return 0;
  }
  // Count byte, check bytes (the complement of the key's first three), the
  // key, random fill to 96 bytes.
  block.data[0] = uint8_t(contentKeyLength);
  for (int i = 0; i < 3; ++i) block.data[1 + i] = uint8_t(~result->contentKey[i]);
  memcpy(block.data + 4, result->contentKey, contentKeyLength);
  const uint32_t fill = kWrappedKeyLength - 4 - contentKeyLength;
  if (!RandomFill(&random, block.data + 4 + contentKeyLength, fill)) return 0;
  AesKeyHolder holder;
  if (!AcquireAesProvider(&holder) || !AesImportKey(&holder, kek, kekLength) ||
      !SetKeyIv(&holder, nullptr, 0, 1) ||
      !ReplaceGuardedBlock(&result->wrapIv, 16, kSiteIv) ||
      !GetKeyIv(&holder, result->wrapIv, 16)) {
    return 0;
  }
  result->wrapIvLength = 16;
  DWORD length = kWrappedKeyLength;
  if (!CryptEncrypt(holder.key, 0, FALSE, 0, block.data, &length, kWrappedKeyLength) ||
      length != kWrappedKeyLength ||
      !ReplaceGuardedBlock(&result->wrappedKey, kWrappedKeyLength, kSiteWrappedKey)) {
    return 0;
  }
  memcpy(result->wrappedKey, block.data, kWrappedKeyLength);
  result->wrappedKeyLength = kWrappedKeyLength;
  return 1;
}

int UnwrapContentKey(const uint8_t *wrappedKey, uint32_t wrappedLength, const uint8_t *iv,
                     uint32_t ivLength, const uint8_t *kek, uint32_t kekLength, uint8_t *output,
                     uint32_t outputLength) {
  if (!wrappedKey || wrappedLength < 36 || wrappedLength > 4096 || !iv || ivLength != 16 ||
      !kek || kekLength != 32 || !output || outputLength < 32) {
    return 0;
  }
  AesKeyHolder holder;
  Work block;
  if (!AcquireAesProvider(&holder) || !AesImportKey(&holder, kek, kekLength) ||
      !SetKeyIv(&holder, iv, ivLength, 0) || !block.Take(wrappedLength, kSiteWrapBlock)) {
    return 0;
  }
  memcpy(block.data, wrappedKey, wrappedLength);
  DWORD length = wrappedLength;
  if (!CryptDecrypt(holder.key, 0, wrappedLength % 16 != 0, 0, block.data, &length) ||
      length < 36 || block.data[0] != 0x20) {
    return 0;
  }
  for (int i = 0; i < 3; ++i) {
    if (block.data[1 + i] != uint8_t(~block.data[4 + i])) return 0;
  }
  memcpy(output, block.data + 4, 32);
  return 1;
}

int PasswordBytes(const wchar_t *password, uint32_t length, uint8_t **bytes) {
  if (!password || length == 0 || length > 0x10000) return 0;
  if (!ReplaceGuardedBlock(bytes, 2 * length, kSiteKek + 1)) return 0;
  winapi::Utf16Pack(password, length, *bytes);
  return 1;
}

int SecurePrintContext::DeriveKeyFromPin(const wchar_t *pin, uint32_t pinLength) {
  RandomSource random;
  HashChoice choice;
  WrapResult wrap;
  uint8_t *password = nullptr;
  int ok = ReplaceGuardedBlock(&salt, 4, kSiteSalt) && RandomSourceAcquire(&random) &&
           RandomFill(&random, salt, 4) && SelectHashAlgorithm(&choice) && pin &&
           pinLength != 0 && PasswordBytes(pin, pinLength, &password) &&
           Pbkdf2Derive(&choice, password, 2 * pinLength, salt, 4, kPinIterations, 32) &&
           ReplaceGuardedBlock(&wrapIv, 16, kSiteIv) &&
           ReplaceGuardedBlock(&contentKey, 32, kSiteContentKey) &&
           WrapContentKey(&wrap, choice.output, 32, nullptr, 32) &&
           ReplaceGuardedBlock(&encryptedKey, kWrappedKeyLength, kSiteWrappedKey);
  if (ok) {
    saltLength = 4;
    memcpy(contentKey, wrap.contentKey, 32);
    memcpy(encryptedKey, wrap.wrappedKey, kWrappedKeyLength);
    encryptedKeyLength = kWrappedKeyLength;
    memcpy(wrapIv, wrap.wrapIv, 16);
  } else {
    FreeKeyMaterial();
  }
  FreeGuardedBlock(&password);
  return ok;
}

}  // namespace secureprint
