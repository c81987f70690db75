// Storage for text taken from a document that is cleared before it goes
// back to the heap, when it grows as when it goes: a print ticket's text
// holds PINs, access codes and names, and freed memory must not keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cmn/cmn_buffer.h"
#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "cmn/cmn_string.h"
#include "winapi/clear_secret.h"

// Moves a block's bytes to a new block of newBytes, then clears and frees
// the old one; throws as the memory manager does when none can be had.
void *xmlMoveCleared(void *block, size_t oldBytes, size_t newBytes);

// A string of the common library whose storage is cleared before it is
// freed. Growing moves the text to a new block and clears the old one.
template <class C, class O>
class xmlClearedString : public cmnStringGeneric<C, O> {
  using Base = cmnStringGeneric<C, O>;

 public:
  xmlClearedString() = default;
  xmlClearedString(const xmlClearedString &other) : Base(other) {}
  xmlClearedString &operator=(const xmlClearedString &) = delete;
  ~xmlClearedString() override { _clear(); }

  uint32_t _grow(uint32_t amount) override {
    if (this->m_begin == nullptr) return Base::_grow(amount);
    uint64_t capacity = uint64_t(this->m_capacity) + amount;
    if (capacity > UINT32_MAX) return Base::_grow(amount);  // throws as the base does
    const size_t offset = static_cast<size_t>(this->m_end - this->m_begin);
    C *block = static_cast<C *>(xmlMoveCleared(this->m_begin, Base::BytesFor(this->m_capacity),
                                               Base::BytesFor(capacity)));
    this->m_begin = block;
    this->m_end = block + offset;
    this->m_capacity = static_cast<uint32_t>(capacity);
    return this->m_capacity;
  }

 private:
  void _clear() {
    if (this->m_begin != nullptr) winapi::ClearSecret(this->m_begin, Base::BytesFor(this->m_capacity));
  }
};

using xmlClearedStringW = xmlClearedString<wchar_t, char>;

// A wide buffer of the common library whose storage is cleared before it
// is freed, also when it grows.
class xmlClearedBuffer : public cmnBuffer<wchar_t> {
 public:
  explicit xmlClearedBuffer(uint32_t size) : cmnBuffer<wchar_t>(size) {}
  ~xmlClearedBuffer() override;
  // Growing the buffer's own block moves it and clears the old one.
  wchar_t *reallocate(wchar_t *block, uint32_t elements) override;
};
