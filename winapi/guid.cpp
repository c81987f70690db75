// GUID creation (secure random, version 4) and GUID text.
#include "winapi/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/winconfig.h"

namespace {

std::mutex g_fixedLock;
std::vector<GUID> *g_fixed = nullptr;
size_t g_fixedNext = 0;

bool RandomBytes(void *out, size_t count) {
  unsigned char *p = static_cast<unsigned char *>(out);
  while (count > 0) {
    ssize_t n = getrandom(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    count -= size_t(n);
  }
  return true;
}

}  // namespace

extern "C" HRESULT WINAPI CoCreateGuid(GUID *guid) {
  if (!guid) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> guard(g_fixedLock);
    if (g_fixed && !g_fixed->empty()) {
      *guid = (*g_fixed)[g_fixedNext];
      g_fixedNext = (g_fixedNext + 1) % g_fixed->size();
      return S_OK;
    }
  }
  unsigned char bytes[16];
  if (!RandomBytes(bytes, sizeof(bytes))) return E_FAIL;
  // A version 4 (random) GUID of the standard variant.
  memcpy(&guid->Data1, bytes, 4);
  memcpy(&guid->Data2, bytes + 4, 2);
  memcpy(&guid->Data3, bytes + 6, 2);
  memcpy(guid->Data4, bytes + 8, 8);
  guid->Data3 = uint16_t((guid->Data3 & 0x0FFF) | 0x4000);
  guid->Data4[0] = uint8_t((guid->Data4[0] & 0x3F) | 0x80);
  return S_OK;
}

extern "C" int WINAPI StringFromGUID2(REFGUID guid, LPWSTR text, int size) {
  if (!text || size < 39) return 0;
  static const char hex[] = "0123456789ABCDEF";
  int at = 0;
  auto put = [&](uint32_t value, int digits) {
    for (int i = digits - 1; i >= 0; --i) text[at++] = wchar_t(hex[(value >> (4 * i)) & 0xF]);
  };
  text[at++] = L'{';
  put(guid.Data1, 8);
  text[at++] = L'-';
  put(guid.Data2, 4);
  text[at++] = L'-';
  put(guid.Data3, 4);
  text[at++] = L'-';
  put(guid.Data4[0], 2);
  put(guid.Data4[1], 2);
  text[at++] = L'-';
  for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
  text[at++] = L'}';
  text[at++] = 0;
  return at;
}

namespace winconfig {

void SetFixedGuids(const std::vector<GUID> &guids) {
  winapi::SystemHeapScope heap;
  std::lock_guard<std::mutex> guard(g_fixedLock);
  if (!g_fixed) g_fixed = new std::vector<GUID>;
  *g_fixed = guids;
  g_fixedNext = 0;
}

void ClearFixedGuids() {
  winapi::SystemHeapScope heap;
  std::lock_guard<std::mutex> guard(g_fixedLock);
  if (g_fixed) g_fixed->clear();
  g_fixedNext = 0;
}

}  // namespace winconfig
