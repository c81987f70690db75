// The working context of one secure job write or read, and the release of its
// key material.
#include "Libs/SecurePrintLib/secure_context.h"

#include "Libs/SecurePrintLib/guarded_alloc.h"

namespace secureprint {

int ReplaceGuardedBlock(uint8_t **block, uint32_t size, uint32_t site) {
  FreeGuardedBlock(block);
  void *data = nullptr;
  if (!GuardedAlloc(&data, size, 0, site)) return 0;
  *block = static_cast<uint8_t *>(data);
  return 1;
}

void FreeGuardedBlock(uint8_t **block) {
  GuardedFree(*block);
  *block = nullptr;
}

SecurePrintContext::SecurePrintContext()
    : open(0), salt(nullptr), saltLength(0), iterationCount(0), prfIdentifier(nullptr),
      prfIdentifierLength(0), contentKey(nullptr), encryptedKey(nullptr), encryptedKeyLength(0),
      contentIv(nullptr), wrapIv(nullptr), keyLength(32), ivLength(16), file(nullptr),
      contentOffset(0), plaintextLength(0), rsaOutputLength(0) {}

SecurePrintContext::~SecurePrintContext() {
  FreeKeyMaterial();
  CloseIfOpen(&file);
  // The key holder's destructor destroys the key, releases the provider,
  // closes its file and clears the blob's key bytes.
}

void SecurePrintContext::FreeKeyMaterial() {
  FreeGuardedBlock(&salt);
  saltLength = 0;
  FreeGuardedBlock(&contentKey);
  FreeGuardedBlock(&encryptedKey);
  encryptedKeyLength = 0;
  FreeGuardedBlock(&contentIv);
  FreeGuardedBlock(&wrapIv);
}

int SecurePrintContext::Reset() {
  FreeKeyMaterial();
  CloseIfOpen(&file);
  prfIdentifier = nullptr;
  prfIdentifierLength = 0;
  iterationCount = 0;
  aes.DestroyKey();
  aes.ClearKeyBytes();
  AcquireAesProvider(&aes);  // also closes the holder's file
  return 1;
}

}  // namespace secureprint
