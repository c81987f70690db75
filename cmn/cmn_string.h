// Growable zero-terminated strings of char or wchar_t (one UTF-16 code unit
// per wchar_t element), and their fixed-capacity form that keeps 512
// elements inline and never grows.
//
// Storage comes from cmnMemMgr; every failure is a cmnException whose
// message names the throwing member as "cmnStringGeneric<char,wchar_t>::..."
// (narrow) or "cmnStringGeneric<wchar_t,char>::..." (wide).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "format/cmn_format.h"
#include "winapi/codepage.h"
#include "winapi/lasterror.h"

template <class C>
struct cmnStringTraits;

template <>
struct cmnStringTraits<char> {
  static constexpr const char *ctorName = "cmnStringGeneric<char,wchar_t>::cmnStringGeneric";
  static constexpr const char *growName = "cmnStringGeneric<char,wchar_t>::_grow";
  static constexpr const char *formatName = "cmnStringGeneric<char,wchar_t>::formatV";
  static constexpr const char *fixedCtorName =
      "cmnStringGenericFixed<char,wchar_t,512>::cmnStringGenericFixed";
  static constexpr const char *fixedGrowName = "cmnStringGenericFixed<char,wchar_t,512>::_grow";
  static size_t length(const char *text) { return strlen(text); }
  static const char *find(const char *text, const char *what) { return strstr(text, what); }
  static int vformat(char *buffer, size_t size, const char *format, va_list args) {
    return CmnVsnprintf(buffer, size, format, args);
  }
  static const char *empty() { return ""; }
  // Conversion from wide text through a code page (count with terminator).
  static int convert(const wchar_t *text, UINT codePage, char *out, int size) {
    return WideCharToMultiByte(codePage, 0, text, -1, out, size, nullptr, nullptr);
  }
};

template <>
struct cmnStringTraits<wchar_t> {
  static constexpr const char *ctorName = "cmnStringGeneric<wchar_t,char>::cmnStringGeneric";
  static constexpr const char *growName = "cmnStringGeneric<wchar_t,char>::_grow";
  static constexpr const char *formatName = "cmnStringGeneric<wchar_t,char>::formatV";
  static constexpr const char *fixedCtorName =
      "cmnStringGenericFixed<wchar_t,char,512>::cmnStringGenericFixed";
  static constexpr const char *fixedGrowName = "cmnStringGenericFixed<wchar_t,char,512>::_grow";
  static size_t length(const wchar_t *text) { return wcslen(text); }
  static const wchar_t *find(const wchar_t *text, const wchar_t *what) {
    return wcsstr(text, what);
  }
  static int vformat(wchar_t *buffer, size_t size, const wchar_t *format, va_list args) {
    return CmnVsnwprintf(buffer, size, format, args);
  }
  static const wchar_t *empty() { return L""; }
  static int convert(const char *text, UINT codePage, wchar_t *out, int size) {
    return MultiByteToWideChar(codePage, 0, text, -1, out, size);
  }
};

template <class C, class O>
class cmnStringGeneric {
  using Traits = cmnStringTraits<C>;

 public:
  // Empty, without storage.
  cmnStringGeneric() : m_begin(nullptr), m_end(nullptr), m_capacity(0) {}

  // Storage for capacity elements holding the empty text (none for 0).
  explicit cmnStringGeneric(uint32_t capacity) : cmnStringGeneric() {
    if (capacity == 0) return;
    C *block = static_cast<C *>(cmnMemMgr::Reallocate(nullptr, BytesFor(capacity)));
    if (block == nullptr) {
      throw cmnException(cmnErrOutOfMemory, Traits::growName,
                         "Failed to grow buffer; sz: %u, amt: %u", 0u, capacity);
    }
    m_begin = m_end = block;
    m_capacity = capacity;
    *m_end = 0;
  }

  // A copy of a zero-terminated text; a null or empty text gives the empty
  // string without storage.
  cmnStringGeneric(const C *text) : cmnStringGeneric() {
    if (text == nullptr || *text == 0) return;
    size_t length = Traits::length(text);
    C *block = static_cast<C *>(cmnMemMgr::Allocate(BytesFor(uint64_t(length) + 1)));
    if (block == nullptr) {
      throw cmnException(cmnErrOutOfMemory, Traits::ctorName, "Failed to allocate %p characters",
                         reinterpret_cast<void *>(length + 1));
    }
    memcpy(block, text, length * sizeof(C));
    m_begin = block;
    m_end = block + length;
    *m_end = 0;
    m_capacity = static_cast<uint32_t>(length + 1);
  }

  // Text of the other character type converted through a code page. A
  // text that cannot be converted gives the empty string.
  cmnStringGeneric(const O *text, UINT codePage) : cmnStringGeneric() {
    if (text == nullptr) return;
    int n = Traits::convert(text, codePage, nullptr, 0);
    if (n <= 0) {
      (void)GetLastError();  // the conversion's error is dropped
      return;
    }
    C *block = static_cast<C *>(cmnMemMgr::Allocate(BytesFor(static_cast<uint32_t>(n))));
    if (block == nullptr) {
      throw cmnException(cmnErrOutOfMemory, Traits::ctorName, "Failed to allocate %p characters",
                         reinterpret_cast<void *>(static_cast<uintptr_t>(n)));
    }
    m_begin = m_end = block;
    m_capacity = static_cast<uint32_t>(n);
    int r = Traits::convert(text, codePage, block, n);
    if (r <= 0) {
      *m_begin = 0;
      return;
    }
    m_end = m_begin + (r - 1);
    *m_end = 0;
  }

  // The whole storage of the other string (past its terminator too).
  cmnStringGeneric(const cmnStringGeneric &other) : cmnStringGeneric() {
    if (other.m_capacity == 0 || other.m_begin == nullptr) return;
    C *block = static_cast<C *>(cmnMemMgr::Allocate(BytesFor(other.m_capacity)));
    if (block == nullptr) {
      throw cmnException(cmnErrOutOfMemory, Traits::ctorName, "Failed to allocate %p characters",
                         reinterpret_cast<void *>(static_cast<uintptr_t>(other.m_capacity)));
    }
    memcpy(block, other.m_begin, static_cast<size_t>(other.m_capacity) * sizeof(C));
    m_begin = block;
    m_end = block + (other.m_end - other.m_begin);
    m_capacity = other.m_capacity;
  }

  cmnStringGeneric &operator=(const cmnStringGeneric &) = delete;

  virtual ~cmnStringGeneric() { cmnMemMgr::Free(m_begin); }

  // Enlarges the capacity by amount elements, keeping the text; returns the
  // new capacity.
  virtual uint32_t _grow(uint32_t amount) {
    uint64_t capacity = uint64_t(m_capacity) + amount;
    if (capacity > UINT32_MAX) {
      throw cmnException(cmnErrOutOfMemory, Traits::growName,
                         "Failed to grow buffer; sz: %u, amt: %u", m_capacity, amount);
    }
    size_t offset = static_cast<size_t>(m_end - m_begin);
    bool fresh = m_begin == nullptr;
    C *block = static_cast<C *>(cmnMemMgr::Reallocate(m_begin, BytesFor(capacity)));
    if (block == nullptr) {
      throw cmnException(cmnErrOutOfMemory, Traits::growName,
                         "Failed to grow buffer; sz: %u, amt: %u", m_capacity, amount);
    }
    m_begin = block;
    m_end = block + offset;
    m_capacity = static_cast<uint32_t>(capacity);
    if (fresh) *m_end = 0;  // new storage holds the empty text
    return m_capacity;
  }

  // printf-style append at the end (the bounded formatters' conversions).
  void format(const C *format, ...) {
    va_list args;
    va_start(args, format);
    try {
      formatV(format, args);
    } catch (...) {
      va_end(args);
      throw;
    }
    va_end(args);
  }

  void formatV(const C *format, va_list args) {
    for (;;) {
      uint32_t room = m_capacity - length();
      if (room != 0) {
        va_list copy;
        va_copy(copy, args);
        int r = Traits::vformat(m_end, room, format, copy);
        va_end(copy);
        if (r >= 0) {
          m_end += r;
          return;
        }
        DWORD err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER) {
          throw cmnException(CmnErrorFromWin32(err), Traits::formatName, "Failed to format string");
        }
      }
      uint32_t amount = m_capacity / 2 > 256 ? m_capacity / 2 : 256;
      _grow(amount);
    }
  }

  // Appends exactly count characters of text.
  void append(const C *text, uint32_t count) {
    uint32_t freeRoom = m_capacity - length();
    if (uint64_t(count) + 1 > freeRoom) {
      uint64_t shortfall = uint64_t(count) + 1 - freeRoom;
      if (shortfall > UINT32_MAX) {
        throw cmnException(cmnErrOutOfMemory, Traits::growName,
                           "Failed to grow buffer; sz: %u, amt: %u", m_capacity, count);
      }
      _grow(shortfall > 256 ? static_cast<uint32_t>(shortfall) : 256u);
    }
    if (count != 0) memcpy(m_end, text, static_cast<size_t>(count) * sizeof(C));
    m_end += count;
    *m_end = 0;
  }

  // Replaces every occurrence of from by to, in place. False when storage
  // could not grow (the text may then be partly rewritten).
  bool replace(const C *from, const C *to)
    requires std::is_same_v<C, char>
  {
    try {
      size_t f = from != nullptr ? Traits::length(from) : 0;
      size_t t = to != nullptr ? Traits::length(to) : 0;
      size_t u = length();
      // An empty search text matches nowhere: nothing to replace.
      if (f == 0 || f > u) return true;
      uint64_t n = 0;
      for (const C *p = m_begin; (p = Traits::find(p, from)) != nullptr; p += f) ++n;
      if (n == 0) return true;
      int64_t newLength = (int64_t(t) - int64_t(f)) * int64_t(n) + int64_t(u);
      if (newLength > int64_t(cmnMemMgr::MaxBlockLength)) {
        throw cmnException(cmnErrOutOfMemory, Traits::growName,
                           "Failed to grow buffer; sz: %u, amt: %u", m_capacity, 0u);
      }
      size_t N = static_cast<size_t>(newLength);
      if (N == u) {
        for (C *p = m_begin; (p = const_cast<C *>(Traits::find(p, from))) != nullptr; p += t) {
          memcpy(p, to, t * sizeof(C));
        }
        return true;
      }
      C *read = m_begin;
      if (N > u) {
        if (N + 1 > m_capacity) _grow(static_cast<uint32_t>(N + 1 - m_capacity));
        memmove(m_begin + (N - u), m_begin, u * sizeof(C));
        m_end = m_begin + N;
        *m_end = 0;
        read = m_begin + (N - u);
      }
      C *write = m_begin;
      for (C *m; (m = const_cast<C *>(Traits::find(read, from))) != nullptr;) {
        size_t before = static_cast<size_t>(m - read);
        memmove(write, read, before * sizeof(C));
        write += before;
        if (t != 0) memcpy(write, to, t * sizeof(C));
        write += t;
        read = m + f;
      }
      memmove(write, read, static_cast<size_t>(m_end - read) * sizeof(C));
      m_end = m_begin + N;
      *m_end = 0;
      return true;
    } catch (const std::exception &) {
      return false;
    }
  }

  // Removes the last count characters (all of them when count exceeds the
  // length).
  void truncate(uint32_t count)
    requires std::is_same_v<C, char>
  {
    uint32_t n = count < length() ? count : length();
    m_end -= n;
    if (m_begin != nullptr) *m_end = 0;
  }

  // Never null.
  const C *c_str() const { return m_begin != nullptr ? m_begin : Traits::empty(); }

  // The text's size in UTF-16 bytes (two per code unit), terminator not
  // counted.
  uint32_t byteLength() const
    requires std::is_same_v<C, wchar_t>
  {
    return length() * 2;
  }

  uint32_t length() const { return static_cast<uint32_t>(m_end - m_begin); }
  uint32_t capacity() const { return m_capacity; }

  // Empties the text and keeps the storage.
  void clear() {
    if (m_begin == nullptr) return;
    m_end = m_begin;
    *m_end = 0;
  }

 protected:
  // Bytes for a number of elements; a count that does not fit a size makes
  // the allocation fail with code 8 instead of wrapping.
  static size_t BytesFor(uint64_t elements) {
    uint64_t bytes = elements * sizeof(C);
    return bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
  }

  C *m_begin;
  C *m_end;
  uint32_t m_capacity;
};

template <class C, class O, uint32_t N>
class cmnStringGenericFixed : public cmnStringGeneric<C, O> {
  using Base = cmnStringGeneric<C, O>;
  using Traits = cmnStringTraits<C>;

 public:
  cmnStringGenericFixed() { _init(); }

  // A text of N or more characters throws code 122.
  explicit cmnStringGenericFixed(const C *text) {
    _init();
    if (text == nullptr || *text == 0) return;
    size_t length = Traits::length(text);
    if (length + 1 > N) {
      this->m_begin = nullptr;  // the inline array is not the base's to free
      throw cmnException(cmnErrBufferTooSmall, Traits::fixedCtorName,
                         "The string we're copying from is larger than the space we were "
                         "given!Dst Size: (%#.8x)%u. Src Size: (%#.8x)%u",
                         N, N, static_cast<uint32_t>(length + 1),
                         static_cast<uint32_t>(length + 1));
    }
    memcpy(m_inline, text, length * sizeof(C));
    this->m_end = this->m_begin + length;
    *this->m_end = 0;
  }

  cmnStringGenericFixed(const cmnStringGenericFixed &) = delete;
  cmnStringGenericFixed &operator=(const cmnStringGenericFixed &) = delete;

  ~cmnStringGenericFixed() override { this->m_begin = nullptr; }

  uint32_t _grow(uint32_t amount) override {
    throw cmnException(cmnErrOutOfMemory, Traits::fixedGrowName,
                       "Cannot increase static string buffer size.  szUsed: (%#.8x)%u, maxSz: "
                       "(%#.8x)%u growAmt: (%#.8x)%u",
                       this->m_capacity, this->m_capacity, N, N, amount, amount);
  }

 private:
  void _init() {
    m_inline[0] = 0;
    this->m_begin = this->m_end = m_inline;
    this->m_capacity = N;
  }

  C m_inline[N];
};

typedef cmnStringGeneric<char, wchar_t> cmnStringA;
typedef cmnStringGeneric<wchar_t, char> cmnStringW;
typedef cmnStringGenericFixed<char, wchar_t, 512> cmnStringFixedA;
typedef cmnStringGenericFixed<wchar_t, char, 512> cmnStringFixedW;
