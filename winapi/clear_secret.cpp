// Clearing memory that held a secret: OpenSSL's cleanse, which no
// optimiser drops as a dead store.
#include "winapi/clear_secret.h"

#include <openssl/crypto.h>

namespace winapi {

void ClearSecret(void *bytes, size_t size) {
  if (bytes && size) OPENSSL_cleanse(bytes, size);
}

}  // namespace winapi
