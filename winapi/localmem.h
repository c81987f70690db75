// Local heap blocks: what the system functions that allocate for their
// caller (FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER, DPAPI) hand
// out, and what the caller returns with LocalFree.
#pragma once
#include "winapi/wintypes.h"

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef HANDLE HLOCAL;

extern "C" {
// Only fixed blocks; any other flag fails with ERROR_INVALID_PARAMETER.
HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
// Null on success; a null block is accepted.
HLOCAL WINAPI LocalFree(HLOCAL block);
}
