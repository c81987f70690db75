// The key-transport recipient's RSA step: PKCS #1 v1.5 encryption of the
// content key through OpenSSL.
#include "Libs/SecurePrintLib/rsa_recipient.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "Libs/SecurePrintLib/guarded_alloc.h"
#include "Libs/SecurePrintLib/secure_context.h"

namespace secureprint {

int RsaEncryptKey(const uint8_t *key, uint32_t length, const uint8_t *publicKey,
                  uint32_t publicKeyLength, uint32_t *outLength, uint8_t **out, uint32_t mode) {
  if (!key || length == 0 || !publicKey || publicKeyLength == 0 || publicKeyLength > 0x100000 ||
      !outLength || !out || mode > 1) {
    return 0;
  }
  *out = nullptr;
  *outLength = 0;
  const unsigned char *cursor = publicKey;
  EVP_PKEY *pkey = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, long(publicKeyLength));
  if (!pkey) return 0;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  size_t size = 0, allocated = 0;
  unsigned char *encrypted = nullptr;
  int ok = ctx && EVP_PKEY_encrypt_init(ctx) >= 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) >= 1 &&
           EVP_PKEY_encrypt(ctx, nullptr, &size, key, length) >= 1 && size > 0 &&
           size <= 0x10000;
  if (ok) {
    allocated = size;
    encrypted = static_cast<unsigned char *>(OPENSSL_malloc(allocated));
    ok = encrypted && EVP_PKEY_encrypt(ctx, encrypted, &size, key, length) >= 1 &&
         ReplaceGuardedBlock(out, uint32_t(size), kSiteEncryptedKey);
  }
  if (ok) {
    memcpy(*out, encrypted, size);
    *outLength = uint32_t(size);
  }
  if (encrypted) OPENSSL_clear_free(encrypted, allocated);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

}  // namespace secureprint
