// Interlocked operations and critical sections.
#pragma once
#include "winapi/wintypes.h"

// Same size as the native 32-bit record; the stand-in keeps a recursive
// mutex inside it. A zero-filled record is an unlocked, non-recursive lock.
typedef struct _RTL_CRITICAL_SECTION {
  alignas(4) unsigned char Opaque[24];
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

#define INFINITE 0xFFFFFFFFUL
#define WAIT_OBJECT_0 0x00000000UL
#define WAIT_ABANDONED 0x00000080UL
#define WAIT_TIMEOUT 0x00000102UL
#define WAIT_FAILED 0xFFFFFFFFUL
#define SYNCHRONIZE 0x00100000UL
#define MUTEX_ALL_ACCESS 0x001F0001UL

struct _SECURITY_ATTRIBUTES;

extern "C" {
// Mutexes: recursive, owned by a thread; a mutex whose owner thread ended
// without releasing it is handed to the next waiter as WAIT_ABANDONED.
// Names are process-local; creating an existing name opens it (last error
// 183).
HANDLE WINAPI CreateMutexW(struct _SECURITY_ATTRIBUTES *security, BOOL initialOwner,
                           LPCWSTR name);
HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL WINAPI ReleaseMutex(HANDLE mutex);  // not the owner: FALSE, last error 288
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
BOOL WINAPI InitializeCriticalSectionEx(LPCRITICAL_SECTION cs, DWORD spinCount, DWORD flags);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs);
void WINAPI Sleep(DWORD milliseconds);
}

// The interlocked family: full barriers, results as Windows gives them
// (Increment/Decrement the new value; Exchange, ExchangeAdd and
// CompareExchange the previous one).
inline LONG InterlockedIncrement(LONG volatile *target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile *target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile *target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(LONG volatile *target, LONG value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile *target, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline LONGLONG InterlockedCompareExchange64(LONGLONG volatile *target, LONGLONG exchange,
                                             LONGLONG comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile *target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile *target, PVOID exchange,
                                               PVOID comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
