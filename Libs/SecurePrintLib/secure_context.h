// The secure-printing library's working context: what one secure job
// write (PIN or RSA road) or one secure job read needs. Every key-material
// block comes from the guarded allocator and is cleared when freed.
#pragma once
#include <cstdint>

#include "Libs/SecurePrintLib/secure_crypto.h"

namespace secureprint {

struct SecurePrintContext {
  int32_t open;  // reader: a secure job is open for decryption
  uint8_t *salt;
  uint32_t saltLength;
  uint32_t iterationCount;
  const uint8_t *prfIdentifier;  // reader: the PRF OID bytes (in the head block)
  uint32_t prfIdentifierLength;
  uint8_t *contentKey;
  uint8_t *encryptedKey;
  uint32_t encryptedKeyLength;
  uint8_t *contentIv;
  uint8_t *wrapIv;
  uint32_t keyLength;  // 32
  uint32_t ivLength;   // 16
  HANDLE file;         // reader: the secure job file
  AesKeyHolder aes;
  uint32_t contentOffset;
  uint32_t plaintextLength;
  uint32_t rsaOutputLength;

  SecurePrintContext();
  ~SecurePrintContext();
  SecurePrintContext(const SecurePrintContext &) = delete;
  SecurePrintContext &operator=(const SecurePrintContext &) = delete;

  int Reset();
  void FreeKeyMaterial();  // salt, content key, encrypted key, both IVs

  // Writer (secure_writer.cpp).
  int PinEncryptJob(const wchar_t *inputPath, const wchar_t *outputPath, const wchar_t *pin,
                    uint32_t pinLength);
  int RsaEncryptJob(const wchar_t *inputPath, const wchar_t *outputPath, const wchar_t *keyText,
                    uint32_t keyLength, const uint8_t *publicKey, uint32_t publicKeyLength,
                    uint32_t mode);
  int WriteHeader(HANDLE output, const uint8_t *prologue, uint32_t start, uint32_t languageLine,
                  uint32_t mode, uint32_t holdLine, uint32_t holdTypeLine, uint32_t replace);
  int WriteSmartCardHeader(HANDLE output, const uint8_t *prologue, uint32_t prologueLength,
                           uint32_t start, uint32_t languageLine, uint32_t mode,
                           uint32_t holdLine, uint32_t holdTypeLine, uint32_t replace);
  // Password recipient (pin_recipient.cpp).
  int DeriveKeyFromPin(const wchar_t *pin, uint32_t pinLength);
};

// Allocates *block (size bytes) from the guarded allocator after freeing
// what it held; 1 / 0.
int ReplaceGuardedBlock(uint8_t **block, uint32_t size, uint32_t site);
void FreeGuardedBlock(uint8_t **block);

}  // namespace secureprint
