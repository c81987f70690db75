// BCrypt's "RNG" provider.
#include "winapi/bcrypt.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "winapi/cryptoapi.h"
#include "winapi/handle.h"

namespace {

struct State {
  std::mutex lock;
  std::set<BCRYPT_ALG_HANDLE> open;
  uintptr_t next = 0x5000;
  NTSTATUS openFailure = STATUS_SUCCESS;
};

State &S() { return winapi::SystemStatic<State>(); }

bool IsOpen(BCRYPT_ALG_HANDLE algorithm) {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.open.count(algorithm) != 0;
}

}  // namespace

extern "C" NTSTATUS WINAPI BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE *algorithm,
                                                       LPCWSTR algId, LPCWSTR implementation,
                                                       ULONG flags) {
  winapi::SystemHeapScope heap;
  if (!algorithm || !algId) return STATUS_INVALID_PARAMETER;
  *algorithm = nullptr;
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  if (std::wstring(algId) != BCRYPT_RNG_ALGORITHM) return STATUS_NOT_FOUND;
  if (implementation && implementation[0]) return STATUS_NOT_FOUND;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.openFailure != STATUS_SUCCESS) return s.openFailure;
  BCRYPT_ALG_HANDLE handle = reinterpret_cast<BCRYPT_ALG_HANDLE>(s.next);
  s.next += 8;
  s.open.insert(handle);
  *algorithm = handle;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptGenRandom(BCRYPT_ALG_HANDLE algorithm, BYTE *buffer,
                                           ULONG length, ULONG flags) {
  if (!IsOpen(algorithm)) return STATUS_INVALID_HANDLE;
  if ((!buffer && length) || flags != 0) return STATUS_INVALID_PARAMETER;
  if (!winapi::RandomBytesFromSource(buffer, length)) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

extern "C" NTSTATUS WINAPI BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE algorithm,
                                                        ULONG flags) {
  if (flags != 0) return STATUS_INVALID_PARAMETER;
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.open.erase(algorithm) == 0) return STATUS_INVALID_HANDLE;
  return STATUS_SUCCESS;
}

namespace winconfig {
void BCryptSetOpenFailure(NTSTATUS status) {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.openFailure = status;
}
size_t BCryptOpenCount() {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.open.size();
}
}  // namespace winconfig
