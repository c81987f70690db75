// Storage for document text that is cleared before it goes back to the
// heap.
#include "xml/xml_cleared.h"

void xmlClearMemory(void *block, size_t bytes) {
  volatile unsigned char *p = static_cast<volatile unsigned char *>(block);
  for (size_t i = 0; i < bytes; ++i) p[i] = 0;
}

xmlClearedBuffer::~xmlClearedBuffer() { clearAll(); }

void xmlClearedBuffer::clearAll() {
  if (base != nullptr) xmlClearMemory(base, BytesFor(capacity));
}

wchar_t *xmlClearedBuffer::reallocate(wchar_t *block, uint32_t elements) {
  // Only the buffer's own block has a size known here.
  if (block == nullptr || block != base || elements < capacity)
    return cmnBuffer<wchar_t>::reallocate(block, elements);
  auto *moved = static_cast<wchar_t *>(cmnMemMgr::Allocate(BytesFor(elements)));
  std::memcpy(moved, block, BytesFor(capacity));
  clearAll();
  cmnMemMgr::Free(block);
  return moved;
}
