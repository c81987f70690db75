// Storage for document text that is cleared before it goes back to the
// heap.
#include "xml/xml_cleared.h"

void *xmlMoveCleared(void *block, size_t oldBytes, size_t newBytes) {
  void *moved = cmnMemMgr::Allocate(newBytes);
  std::memcpy(moved, block, oldBytes);
  winapi::ClearSecret(block, oldBytes);
  cmnMemMgr::Free(block);
  return moved;
}

xmlClearedBuffer::~xmlClearedBuffer() {
  if (base != nullptr) winapi::ClearSecret(base, BytesFor(capacity));
}

wchar_t *xmlClearedBuffer::reallocate(wchar_t *block, uint32_t elements) {
  // Only the buffer's own block has a size known here.
  if (block == nullptr || block != base || elements < capacity)
    return cmnBuffer<wchar_t>::reallocate(block, elements);
  return static_cast<wchar_t *>(xmlMoveCleared(block, BytesFor(capacity), BytesFor(elements)));
}
