// The secure-printing library's allocator: every block is framed by a
// 24-byte head (site, serial number, size, three guard words) and three
// tail guard words, and is cleared when it is freed, so key material never
// goes back to the heap readable. Two copies with their own serial
// counters: one for the encryption code, one for the DER code.
#pragma once
#include <cstddef>
#include <cstdint>

namespace secureprint {

constexpr uint32_t kGuardWord = 0xDEADBEEF;
constexpr size_t kGuardHead = 24;
constexpr size_t kGuardTail = 12;

// Allocation sites of the encryption code (labels only).
enum GuardSite : uint32_t {
  kSitePrologue = 2,
  kSiteDer = 5,
  kSiteSalt = 11,
  kSiteKek = 12,
  kSiteContentKey = 14,
  kSiteWrappedKey = 15,
  kSiteIv = 16,
  kSiteWrapBlock = 17,
  kSiteReaderHead = 18,
  kSiteKeyText = 19,
  kSiteEncryptedKey = 20,
  kSitePbkdf2 = 24,
  kSiteFileBuffer = 32,
};

// 1 and the data address in *out; 0 and a null *out when no memory.
int GuardedAlloc(void **out, size_t size, uint32_t unused, uint32_t site);
// Clears the block's data and frees it; null is ignored. Always 1.
int GuardedFree(void *data);
// The DER code's copy.
int DerGuardedAlloc(void **out, size_t size, uint32_t unused, uint32_t site);
int DerGuardedFree(void *data);

// The serial number the next allocation of each copy will carry.
uint32_t GuardedNextSerial();
uint32_t DerGuardedNextSerial();

}  // namespace secureprint
