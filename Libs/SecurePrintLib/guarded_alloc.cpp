// The secure-printing library's guarded allocator: framed blocks with guard
// words, cleared when freed.
#include "Libs/SecurePrintLib/guarded_alloc.h"

#include <openssl/crypto.h>

#include <cstring>
#include <new>

namespace secureprint {
namespace {

uint32_t g_serial = 0;     // the encryption code's blocks
uint32_t g_derSerial = 0;  // the DER code's blocks

int Alloc(uint32_t &serial, void **out, size_t size, uint32_t site) {
  if (!out) return 0;
  *out = nullptr;
  if (size > SIZE_MAX - kGuardHead - kGuardTail) return 0;
  uint8_t *block = static_cast<uint8_t *>(::operator new(size + kGuardHead + kGuardTail,
                                                         std::nothrow));
  if (!block) return 0;
  const uint32_t head[6] = {site, serial, uint32_t(size), kGuardWord, kGuardWord, kGuardWord};
  const uint32_t tail[3] = {kGuardWord, kGuardWord, kGuardWord};
  memcpy(block, head, sizeof(head));
  memcpy(block + kGuardHead + size, tail, sizeof(tail));
  serial = serial + 1;  // only numbers blocks; races are harmless
  *out = block + kGuardHead;
  return 1;
}

int Free(void *data) {
  if (!data) return 1;
  uint8_t *bytes = static_cast<uint8_t *>(data);
  uint32_t size;
  memcpy(&size, bytes - 16, sizeof(size));
  OPENSSL_cleanse(bytes, size);
  ::operator delete(bytes - kGuardHead);
  return 1;
}

}  // namespace

int GuardedAlloc(void **out, size_t size, uint32_t, uint32_t site) {
  return Alloc(g_serial, out, size, site);
}
int GuardedFree(void *data) { return Free(data); }
int DerGuardedAlloc(void **out, size_t size, uint32_t, uint32_t site) {
  return Alloc(g_derSerial, out, size, site);
}
int DerGuardedFree(void *data) { return Free(data); }
uint32_t GuardedNextSerial() { return g_serial; }
uint32_t DerGuardedNextSerial() { return g_derSerial; }

}  // namespace secureprint
