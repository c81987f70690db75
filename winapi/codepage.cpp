// Code-page conversions between wide text and UTF-8 or the single-byte code
// pages.
#include "winapi/codepage.h"

#include <cstring>
#include <new>
#include <string>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"

namespace {

// Windows-1252 bytes 0x80..0x9F; the five bytes the code page leaves open
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) map to the C1 controls of the same number,
// as Windows' table does.
const uint16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Page { Utf8, Windows1252, Latin1, Invalid };

Page Resolve(UINT codePage) {
  switch (codePage) {
    case CP_ACP:
    case CP_THREAD_ACP:
    case 1252:
      return Page::Windows1252;
    case 28591:
      return Page::Latin1;
    case CP_UTF8:
      return Page::Utf8;
    default:
      return Page::Invalid;
  }
}

int Encode1252(uint32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return int(c);
  for (int i = 0; i < 32; ++i)
    if (k1252High[i] == c) return 0x80 + i;
  return -1;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

// The argument checks both directions make: a source, a length of -1 or
// more than 0, a destination for a size above 0, and no overlap at its start.
bool BadArguments(const void *source, int sourceLength, const void *dest, int destLength) {
  return !source || sourceLength == 0 || sourceLength < -1 || destLength < 0 ||
         (destLength > 0 && !dest) || (dest && dest == source);
}

// Hands the converted text out: a size of 0 asks for the size; too small a
// destination is filled as far as it goes and gives 0 and 122.
template <class C>
int Deliver(const std::basic_string<C> &text, C *dest, int destLength) {
  if (text.size() > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  int needed = int(text.size());
  if (destLength == 0) return needed;
  if (needed > destLength) {
    memcpy(dest, text.data(), size_t(destLength) * sizeof(C));
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(dest, text.data(), text.size() * sizeof(C));
  return needed;
}

}  // namespace

extern "C" UINT WINAPI GetACP(void) { return 1252; }
extern "C" UINT WINAPI GetOEMCP(void) { return 437; }

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR source,
                                          int sourceLength, LPWSTR dest, int destLength) {
  if (BadArguments(source, sourceLength, dest, destLength)) return Fail(ERROR_INVALID_PARAMETER);
  Page page = Resolve(codePage);
  if (page == Page::Invalid) return Fail(ERROR_INVALID_PARAMETER);
  if (page == Page::Utf8) {
    if (flags & ~DWORD(MB_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
  } else {
    if (flags & ~DWORD(MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS | MB_ERR_INVALID_CHARS))
      return Fail(ERROR_INVALID_FLAGS);
    if ((flags & MB_PRECOMPOSED) && (flags & MB_COMPOSITE)) return Fail(ERROR_INVALID_FLAGS);
  }
  size_t length = sourceLength == -1 ? strlen(source) + 1 : size_t(sourceLength);
  winapi::SystemHeapScope heap;
  std::wstring wide;
  try {
    if (page == Page::Utf8) {
      if (!winapi::Utf8ToUtf16(std::string_view(source, length), wide,
                               (flags & MB_ERR_INVALID_CHARS) != 0))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
      wide.resize(length);
      for (size_t i = 0; i < length; ++i) {
        unsigned char b = static_cast<unsigned char>(source[i]);
        wide[i] = (page == Page::Windows1252 && b >= 0x80 && b < 0xA0) ? k1252High[b - 0x80] : b;
      }
    }
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  return Deliver(wide, dest, destLength);
}

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR source,
                                          int sourceLength, LPSTR dest, int destLength,
                                          LPCSTR defaultChar, LPBOOL usedDefaultChar) {
  if (BadArguments(source, sourceLength, dest, destLength)) return Fail(ERROR_INVALID_PARAMETER);
  Page page = Resolve(codePage);
  if (page == Page::Invalid) return Fail(ERROR_INVALID_PARAMETER);
  if (page == Page::Utf8) {
    if (defaultChar || usedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(WC_ERR_INVALID_CHARS)) return Fail(ERROR_INVALID_FLAGS);
  } else {
    if (flags & ~DWORD(WC_COMPOSITECHECK | WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                       WC_NO_BEST_FIT_CHARS))
      return Fail(ERROR_INVALID_FLAGS);
  }
  size_t length = sourceLength == -1 ? winapi::Utf16Length(source) + 1 : size_t(sourceLength);
  winapi::SystemHeapScope heap;
  std::string narrow;
  BOOL usedDefault = FALSE;
  try {
    if (page == Page::Utf8) {
      if (!winapi::Utf16ToUtf8(std::wstring_view(source, length), narrow,
                               (flags & WC_ERR_INVALID_CHARS) != 0))
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
    } else {
      char fallback = defaultChar ? defaultChar[0] : '?';
      narrow.reserve(length);
      for (size_t i = 0; i < length; ++i) {
        uint32_t c = uint32_t(source[i]);
        // A surrogate pair is one character, which neither page has.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && uint32_t(source[i + 1]) >= 0xDC00 &&
            uint32_t(source[i + 1]) <= 0xDFFF)
          ++i;
        int b = page == Page::Windows1252 ? Encode1252(c) : (c <= 0xFF ? int(c) : -1);
        if (b < 0) {
          narrow += fallback;
          usedDefault = TRUE;
        } else {
          narrow += char(b);
        }
      }
    }
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  if (usedDefaultChar) *usedDefaultChar = usedDefault;
  return Deliver(narrow, dest, destLength);
}

namespace winapi {

std::wstring AnsiToWide(std::string_view text) {
  std::wstring wide;
  if (text.empty()) return wide;
  int n = MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0);
  if (n <= 0) throw std::bad_alloc();  // the ANSI page maps every byte
  wide.resize(size_t(n));
  MultiByteToWideChar(CP_ACP, 0, text.data(), int(text.size()), wide.data(), n);
  return wide;
}

std::string WideToAnsi(std::wstring_view text) {
  std::string narrow;
  if (text.empty()) return narrow;
  int n = WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) throw std::bad_alloc();  // every unit has a byte or the default
  narrow.resize(size_t(n));
  WideCharToMultiByte(CP_ACP, 0, text.data(), int(text.size()), narrow.data(), n, nullptr,
                      nullptr);
  return narrow;
}

}  // namespace winapi
