// A reallocatable element buffer with a cursor and a count of valid
// elements. Instances: char, unsigned char (the buffered streams' buffer)
// and wchar_t (one UTF-16 code unit per element). Cursor and count are kept
// by the buffer's users.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "winapi/lasterror.h"

template <class T>
struct cmnBufferNames;
template <>
struct cmnBufferNames<char> {
  static constexpr const char *ctor = "cmnBuffer<char>::cmnBuffer";
};
template <>
struct cmnBufferNames<unsigned char> {
  static constexpr const char *ctor = "cmnBuffer<unsigned char>::cmnBuffer";
};
template <>
struct cmnBufferNames<wchar_t> {
  static constexpr const char *ctor = "cmnBuffer<wchar_t>::cmnBuffer";
};

template <class T>
class cmnBuffer {
 public:
  // Storage for size elements (none for 0); count 0, cursor at the start.
  explicit cmnBuffer(uint32_t size) : base(nullptr), cursor(nullptr), capacity(0), count(0) {
    if (size != 0) {
      base = reallocate(nullptr, size);
      if (base == nullptr) {
        throw cmnException(cmnErrOutOfMemory, cmnBufferNames<T>::ctor,
                           "Could not allocate buffer; uSize: %u (%u actual), err: %d", size,
                           static_cast<uint32_t>(BytesFor(size)), static_cast<int>(GetLastError()));
      }
    }
    capacity = size;
    cursor = base;
  }

  cmnBuffer(const cmnBuffer &) = delete;
  cmnBuffer &operator=(const cmnBuffer &) = delete;

  virtual ~cmnBuffer() {
    if (base != nullptr) cmnMemMgr::Free(base);
  }

  // Resizes a block to count elements (a null block makes a new one). Uses
  // nothing of the object.
  virtual T *reallocate(T *block, uint32_t elements) {
    return static_cast<T *>(cmnMemMgr::Reallocate(block, BytesFor(elements)));
  }

  void deallocate(T *block) { cmnMemMgr::Free(block); }

  // Enlarges the storage by amount elements; the cursor keeps its offset.
  // False (nothing changed) when the storage cannot grow.
  bool grow(uint32_t amount) {
    uint64_t newCapacity = uint64_t(capacity) + amount;
    if (newCapacity > UINT32_MAX) return false;
    size_t offset = static_cast<size_t>(cursor - base);
    T *block;
    try {
      block = reallocate(base, static_cast<uint32_t>(newCapacity));
    } catch (const cmnException &) {
      return false;
    }
    if (block == nullptr) return false;
    base = block;
    cursor = block + offset;
    capacity = static_cast<uint32_t>(newCapacity);
    return true;
  }

  // Moves the count elements at cursor to base; returns the free room.
  uint32_t compact() {
    if (cursor != base) {
      if (count != 0) memmove(base, cursor, static_cast<size_t>(count) * sizeof(T));
      cursor = base;
    }
    return capacity - count;
  }

  // Takes n elements at the cursor; returns the count left.
  uint32_t consume(uint32_t n) {
    cursor += n;
    count -= n;
    return count;
  }

  // Room after the elements in hand.
  uint32_t freeRoom() const {
    return capacity - static_cast<uint32_t>(cursor - base) - count;
  }

  T *base;
  T *cursor;
  uint32_t capacity;
  uint32_t count;

 protected:
  static size_t BytesFor(uint64_t elements) {
    uint64_t bytes = elements * sizeof(T);
    return bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
  }
};
