// The key-transport recipient's RSA step (OpenSSL 3, EVP interface):
// PKCS #1 v1.5 encryption of the content key under a DER RSAPublicKey.
#pragma once
#include <cstdint>

namespace secureprint {

// Encrypts `length` key bytes; 1 and a guarded block in *out (its length
// in *outLength, the modulus size) or 0. Modes 0 and 1 set PKCS #1 v1.5
// padding; any other mode fails.
int RsaEncryptKey(const uint8_t *key, uint32_t length, const uint8_t *publicKey,
                  uint32_t publicKeyLength, uint32_t *outLength, uint8_t **out, uint32_t mode);

}  // namespace secureprint
