// Local heap blocks.
#include "winapi/localmem.h"

#include <cstdlib>
#include <cstring>

#include "winapi/lasterror.h"

// Blocks come from the C heap, not from the module's counted allocator: they
// belong to the system side of the boundary.
extern "C" HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes) {
  if (flags & ~UINT(LMEM_ZEROINIT)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void *block = (flags & LMEM_ZEROINIT) ? calloc(1, bytes ? bytes : 1) : malloc(bytes ? bytes : 1);
  if (!block) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return block;
}

extern "C" HLOCAL WINAPI LocalFree(HLOCAL block) {
  free(block);
  return nullptr;
}
