// The bounded formatters, with the conversions of the module's native
// runtime (not glibc's: "%S", "%I64d", "%p" and "%n" differ).
#include "format/cmn_format.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <cwchar>

#include "winapi/codepage.h"
#include "winapi/file.h"
#include "winapi/guid.h"
#include "winapi/lasterror.h"

namespace {

enum class Fault { None, Overflow, Invalid };

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; }

// Output into the caller's buffer, keeping room for the terminator; the
// rest of the format is still checked after the buffer is full.
template <class C>
class Sink {
 public:
  Sink(C *buffer, size_t size) : buffer_(buffer), room_(size - 1) {}
  void Put(C c) {
    if (count_ < room_)
      buffer_[count_++] = c;
    else
      full_ = true;
  }
  // Stops at the end of the room: a huge width or precision costs no more
  // than the buffer.
  void Repeat(C c, size_t n) {
    while (n-- && !full_) Put(c);
  }
  bool Full() const { return full_; }
  size_t Count() const { return count_; }
  void Finish() { buffer_[count_] = 0; }

 private:
  C *buffer_;
  size_t room_;
  size_t count_ = 0;
  bool full_ = false;
};

struct Conversion {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  int precision = -1;
};

enum class Size { Default, Char, Short, Long, LongLong, Int64, Int32, Ptr, Wide, LongDouble };

template <class C>
void Pad(Sink<C> &out, const Conversion &conv, size_t length, bool before) {
  if (conv.width > 0 && size_t(conv.width) > length && conv.left != before)
    out.Repeat(C(' '), size_t(conv.width) - length);
}

// Emits text of units already in the output width: padding, then text.
template <class C>
void EmitText(Sink<C> &out, const Conversion &conv, const C *text, size_t length) {
  Pad(out, conv, length, true);
  for (size_t i = 0; i < length; ++i) out.Put(text[i]);
  Pad(out, conv, length, false);
}

// A string argument of either width into the output width. Narrow text
// widens byte by byte; wide text narrows only for characters up to 0xFF
// (the C locale), anything else is a conversion error.
template <class C, class A>
Fault EmitString(Sink<C> &out, const Conversion &conv, const A *text) {
  static const char kNull[] = "(null)";
  size_t length = 0;
  size_t limit = conv.precision >= 0 ? size_t(conv.precision) : SIZE_MAX;
  if (!text) {
    C shown[sizeof(kNull)];
    size_t n = 0;
    for (; kNull[n] && n < limit; ++n) shown[n] = C(kNull[n]);
    EmitText(out, conv, shown, n);
    return Fault::None;
  }
  while (length < limit && text[length]) ++length;
  if (sizeof(C) == 1 && sizeof(A) != 1) {
    for (size_t i = 0; i < length; ++i)
      if (uint32_t(text[i]) > 0xFF) return Fault::Invalid;
  }
  Pad(out, conv, length, true);
  for (size_t i = 0; i < length; ++i) {
    uint32_t unit = sizeof(A) == 1 ? uint32_t(static_cast<unsigned char>(text[i]))
                                   : uint32_t(text[i]);
    out.Put(C(unit));
  }
  Pad(out, conv, length, false);
  return Fault::None;
}

template <class C>
void EmitNumber(Sink<C> &out, const Conversion &conversionIn, uint64_t magnitude, bool negative,
                unsigned base, bool upper, bool isSigned) {
  Conversion conv = conversionIn;
  char digits[32];
  size_t nd = 0;
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (magnitude) {
    digits[nd++] = set[magnitude % base];
    magnitude /= base;
  }
  bool wasZero = nd == 0;
  size_t precision = conv.precision >= 0 ? size_t(conv.precision) : 1;
  size_t zeros = precision > nd ? precision - nd : 0;
  char prefix[3];
  size_t np = 0;
  if (isSigned) {
    if (negative)
      prefix[np++] = '-';
    else if (conv.plus)
      prefix[np++] = '+';
    else if (conv.space)
      prefix[np++] = ' ';
  }
  if (conv.alt && !wasZero) {
    if (base == 16) {
      prefix[np++] = '0';
      prefix[np++] = upper ? 'X' : 'x';
    } else if (base == 8 && zeros == 0) {
      zeros = 1;
    }
  }
  size_t length = np + zeros + nd;
  if (conv.zero && !conv.left && conv.precision < 0 && conv.width > 0 &&
      size_t(conv.width) > length) {
    zeros += size_t(conv.width) - length;
    length = size_t(conv.width);
  }
  Pad(out, conv, length, true);
  for (size_t i = 0; i < np; ++i) out.Put(C(prefix[i]));
  out.Repeat(C('0'), zeros);
  while (nd) out.Put(C(digits[--nd]));
  Pad(out, conv, length, false);
}

constexpr int kMaxFractionDigits = 1074;   // 2^-1074 has that many
constexpr int kMaxSignificantDigits = 767;
constexpr int kMaxHexDigits = 13;

// The decimal exponent of a magnitude rounded to p significant digits, read
// from to_chars' own text (within what it wrote).
int DecimalExponent(double magnitude, int p) {
  char probe[kMaxSignificantDigits + 16];
  const int digits = p - 1 < kMaxSignificantDigits ? p - 1 : kMaxSignificantDigits;
  const auto pr = std::to_chars(probe, probe + sizeof(probe), magnitude,
                                std::chars_format::scientific, digits);
  if (pr.ec != std::errc()) return 0;
  const char *e = static_cast<const char *>(memchr(probe, 'e', size_t(pr.ptr - probe)));
  if (!e) return 0;
  const char *q = e + 1;
  bool minus = false;
  if (q < pr.ptr && (*q == '+' || *q == '-')) minus = *q++ == '-';
  int exponent = 0;
  for (; q < pr.ptr && *q >= '0' && *q <= '9'; ++q) exponent = exponent * 10 + (*q - '0');
  return minus ? -exponent : exponent;
}

// Doubles through std::to_chars, which rounds exactly; the layout (sign,
// "#", padding, "inf"/"nan" spellings of the native runtime) is done here.
template <class C>
void EmitDouble(Sink<C> &out, const Conversion &conv, double value, char conversion) {
  bool upper = conversion >= 'A' && conversion <= 'Z';
  char lower = char(upper ? conversion + 32 : conversion);
  char body[kMaxFractionDigits + 400];
  size_t n = 0;
  bool negative = std::signbit(value);
  const char *special = nullptr;
  if (std::isinf(value)) {
    special = "inf";
  } else if (std::isnan(value)) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    // The processor's default NaN (what 0/0 gives) is "-nan(ind)".
    if (bits == 0xFFF8000000000000ULL) {
      special = "nan(ind)";
    } else if (!(bits & 0x0008000000000000ULL)) {
      special = "nan(snan)";
    } else {
      special = "nan";
    }
  }
  int precision = conv.precision >= 0 ? conv.precision : (lower == 'a' ? 13 : 6);
  // Digits past a double's exact expansion are all zeros: they are counted
  // here and emitted without being formed (at most 1,074 fraction digits in
  // fixed form, 767 significant digits, 13 hex digits).
  size_t extraZeros = 0;
  size_t zerosAt = 0;
  if (special) {
    for (const char *s = special; *s; ++s) body[n++] = upper ? AsciiUpper(*s) : *s;
  } else {
    double magnitude = std::fabs(value);
    char *end = body + sizeof(body);
    auto capped = [&](int want, int most) {
      if (want > most) {
        extraZeros = size_t(want - most);
        return most;
      }
      return want;
    };
    std::to_chars_result r{};
    if (lower == 'f') {
      r = std::to_chars(body, end, magnitude, std::chars_format::fixed,
                        capped(precision, kMaxFractionDigits));
    } else if (lower == 'e') {
      r = std::to_chars(body, end, magnitude, std::chars_format::scientific,
                        capped(precision, kMaxSignificantDigits));
    } else if (lower == 'a') {
      memcpy(body, "0x", 2);
      r = std::to_chars(body + 2, end, magnitude, std::chars_format::hex,
                        capped(precision, kMaxHexDigits));
    } else {  // 'g'
      const int p = precision == 0 ? 1 : precision;
      const int exponent = DecimalExponent(magnitude, p);
      if (exponent < p && exponent >= -4)
        r = std::to_chars(body, end, magnitude, std::chars_format::fixed,
                          capped(p - 1 - exponent, kMaxFractionDigits));
      else
        r = std::to_chars(body, end, magnitude, std::chars_format::scientific,
                          capped(p - 1, kMaxSignificantDigits));
      if (!conv.alt && r.ec == std::errc()) {
        extraZeros = 0;  // trailing zeros go anyway
        // Strip trailing zeros of the fraction (and a bare point).
        char *ep = static_cast<char *>(memchr(body, 'e', size_t(r.ptr - body)));
        char *fracEnd = ep ? ep : r.ptr;
        if (memchr(body, '.', size_t(fracEnd - body))) {
          char *q = fracEnd;
          while (q[-1] == '0') --q;
          if (q[-1] == '.') --q;
          size_t tail = size_t(r.ptr - fracEnd);
          memmove(q, fracEnd, tail);
          r.ptr = q + tail;
        }
      }
    }
    if (r.ec != std::errc()) {
      body[0] = '?';
      r.ptr = body + 1;
      extraZeros = 0;
    }
    n = size_t(r.ptr - body);
    if (conv.alt && !memchr(body, '.', n)) {
      // "#" keeps the decimal point.
      char *ep = static_cast<char *>(memchr(body, lower == 'a' ? 'p' : 'e', n));
      size_t at = ep ? size_t(ep - body) : n;
      memmove(body + at + 1, body + at, n - at);
      body[at] = '.';
      ++n;
    }
    // The counted zeros belong at the end of the digits, before any exponent.
    const char *ep = static_cast<const char *>(memchr(body, lower == 'a' ? 'p' : 'e', n));
    zerosAt = (lower == 'f' || !ep) ? n : size_t(ep - body);
    if (upper)
      for (size_t i = 0; i < n; ++i) body[i] = AsciiUpper(body[i]);
  }
  char sign = negative ? '-' : conv.plus ? '+' : conv.space ? ' ' : 0;
  size_t length = n + extraZeros + (sign ? 1 : 0);
  size_t zeros = 0;
  if (conv.zero && !conv.left && !special && conv.width > 0 && size_t(conv.width) > length)
    zeros = size_t(conv.width) - length;
  size_t total = length + zeros;
  Pad(out, conv, total, true);
  if (sign) out.Put(C(sign));
  size_t i = 0;
  if (lower == 'a' && !special && zeros) {  // zeros go after "0x"
    out.Put(C(body[0]));
    out.Put(C(body[1]));
    i = 2;
  }
  out.Repeat(C('0'), zeros);
  for (; i < zerosAt; ++i) out.Put(C(body[i]));
  out.Repeat(C('0'), extraZeros);
  for (; i < n; ++i) out.Put(C(body[i]));
  Pad(out, conv, total, false);
}

template <class C>
int FormatInto(C *buffer, size_t size, const C *format, va_list args) {
  if (!buffer || size == 0 || !format) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (size > size_t(INT_MAX)) size = size_t(INT_MAX);
  Sink<C> out(buffer, size);
  Fault fault = Fault::None;
  const C *f = format;
  while (*f && fault == Fault::None) {
    if (*f != C('%')) {
      out.Put(*f++);
      continue;
    }
    ++f;
    Conversion conv;
    for (;; ++f) {
      if (*f == C('-'))
        conv.left = true;
      else if (*f == C('+'))
        conv.plus = true;
      else if (*f == C(' '))
        conv.space = true;
      else if (*f == C('#'))
        conv.alt = true;
      else if (*f == C('0'))
        conv.zero = true;
      else
        break;
    }
    if (*f == C('*')) {
      int w = va_arg(args, int);
      if (w < 0) {
        conv.left = true;
        w = w == INT_MIN ? INT_MAX : -w;
      }
      conv.width = w;
      ++f;
    } else {
      while (*f >= C('0') && *f <= C('9')) {
        if (conv.width > (INT_MAX - 9) / 10) {
          fault = Fault::Invalid;
          break;
        }
        conv.width = conv.width * 10 + int(*f++ - C('0'));
      }
    }
    if (*f == C('.')) {
      ++f;
      conv.precision = 0;
      if (*f == C('*')) {
        int p = va_arg(args, int);
        conv.precision = p < 0 ? -1 : p;
        ++f;
      } else {
        while (*f >= C('0') && *f <= C('9')) {
          if (conv.precision > (INT_MAX - 9) / 10) {
            fault = Fault::Invalid;
            break;
          }
          conv.precision = conv.precision * 10 + int(*f++ - C('0'));
        }
      }
    }
    if (fault != Fault::None) break;
    Size sz = Size::Default;
    if (*f == C('h')) {
      ++f;
      sz = Size::Short;
      if (*f == C('h')) {
        ++f;
        sz = Size::Char;
      }
    } else if (*f == C('l')) {
      ++f;
      sz = Size::Long;
      if (*f == C('l')) {
        ++f;
        sz = Size::LongLong;
      }
    } else if (*f == C('w')) {
      ++f;
      sz = Size::Wide;
    } else if (*f == C('L')) {
      ++f;
      sz = Size::LongDouble;
    } else if (*f == C('j')) {
      ++f;
      sz = Size::LongLong;
    } else if (*f == C('z') || *f == C('t')) {
      ++f;
      sz = Size::Ptr;
    } else if (*f == C('I')) {
      ++f;
      if (f[0] == C('6') && f[1] == C('4')) {
        f += 2;
        sz = Size::Int64;
      } else if (f[0] == C('3') && f[1] == C('2')) {
        f += 2;
        sz = Size::Int32;
      } else {
        sz = Size::Ptr;
      }
    }
    C conversion = *f;
    if (conversion == 0) {
      fault = Fault::Invalid;
      break;
    }
    ++f;
    bool wideFunction = sizeof(C) != 1;
    switch (conversion) {
      case C('%'):
        out.Put(C('%'));
        break;
      case C('c'):
      case C('C'): {
        // Own width for "%c", the other for "%C"; "h" narrow, "l"/"w" wide.
        bool wide = sz == Size::Short  ? false
                    : (sz == Size::Long || sz == Size::Wide) ? true
                    : conversion == C('c')                  ? wideFunction
                                                            : !wideFunction;
        int value = va_arg(args, int);
        uint32_t unit = wide ? uint32_t(value) & 0xFFFF : uint32_t(value) & 0xFF;
        if (!wideFunction && unit > 0xFF) {
          fault = Fault::Invalid;
          break;
        }
        C c = C(unit);
        EmitText(out, conv, &c, 1);
        break;
      }
      case C('s'):
      case C('S'): {
        bool wide = sz == Size::Short  ? false
                    : (sz == Size::Long || sz == Size::Wide) ? true
                    : conversion == C('s')                  ? wideFunction
                                                            : !wideFunction;
        if (wide)
          fault = EmitString(out, conv, va_arg(args, const wchar_t *));
        else
          fault = EmitString(out, conv, va_arg(args, const char *));
        break;
      }
      case C('d'):
      case C('i'):
      case C('u'):
      case C('o'):
      case C('x'):
      case C('X'): {
        bool isSigned = conversion == C('d') || conversion == C('i');
        uint64_t raw;
        int64_t signedValue = 0;
        if (sz == Size::LongLong || sz == Size::Int64) {
          raw = va_arg(args, uint64_t);
          signedValue = int64_t(raw);
        } else {
          uint32_t word = va_arg(args, uint32_t);
          if (sz == Size::Short) {
            raw = uint16_t(word);
            signedValue = int16_t(word);
          } else if (sz == Size::Char) {
            raw = uint8_t(word);
            signedValue = int8_t(word);
          } else {
            raw = word;
            signedValue = int32_t(word);
          }
        }
        unsigned base = conversion == C('o') ? 8 : (conversion == C('x') || conversion == C('X')) ? 16 : 10;
        bool negative = isSigned && signedValue < 0;
        uint64_t magnitude = isSigned ? (negative ? 0 - uint64_t(signedValue) : uint64_t(signedValue)) : raw;
        EmitNumber(out, conv, magnitude, negative, base, conversion == C('X'), isSigned);
        break;
      }
      case C('p'): {
        // Eight upper-case digits, as the native 32-bit runtime prints it.
        Conversion p = conv;
        p.alt = false;
        p.plus = p.space = false;
        p.precision = int(2 * sizeof(void *));
        p.zero = false;
        EmitNumber(out, p, uint64_t(reinterpret_cast<uintptr_t>(va_arg(args, void *))), false,
                   16, true, false);
        break;
      }
      case C('e'):
      case C('E'):
      case C('f'):
      case C('F'):
      case C('g'):
      case C('G'):
      case C('a'):
      case C('A'): {
        // "L" is double in the native runtime as well.
        double value = va_arg(args, double);
        EmitDouble(out, conv, value, char(conversion));
        break;
      }
      default:
        // "%n" is refused, as the native runtime refuses it; anything
        // unknown is a bad format.
        fault = Fault::Invalid;
        break;
    }
  }
  if (fault == Fault::Invalid) {
    buffer[0] = 0;
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  if (out.Full()) {
    buffer[0] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return -1;
  }
  out.Finish();
  return int(out.Count());
}

}  // namespace

int CmnVsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int result = FormatInto(buffer, size, format, copy);
  va_end(copy);
  return result;
}

int CmnVsnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int result = FormatInto(buffer, size, format, copy);
  va_end(copy);
  return result;
}

int CmnSnwprintf(wchar_t *buffer, size_t size, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  int result = CmnVsnwprintf(buffer, size, format, args);
  va_end(args);
  return result;
}

DWORD CmnGetTempFileName(wchar_t *buffer, DWORD size, const wchar_t *prefix) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD folder = GetTempPathW(size, buffer);
  if (folder == 0) {
    DWORD error = GetLastError();
    return error ? error : DWORD(ERROR_GEN_FAILURE);
  }
  if (folder > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  size_t prefixLength = prefix ? wcslen(prefix) : 0;
  if (size_t(size) < size_t(folder) + 42 + prefixLength) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The name is tested, not reserved. A GUID source that keeps repeating
  // names that exist must not loop for ever.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) {
      SetLastError(ERROR_GEN_FAILURE);
      return ERROR_GEN_FAILURE;
    }
    int n = CmnSnwprintf(buffer + folder, size - folder,
                         L"%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.tmp",
                         prefix ? prefix : L"", guid.Data1, guid.Data2, guid.Data3,
                         guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                         guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    if (n < 0) return GetLastError();
    if (GetFileAttributesW(buffer) == INVALID_FILE_ATTRIBUTES) {
      DWORD error = GetLastError();
      // Only "not there" proves the name free; a name that cannot be
      // examined may be taken.
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    }
  }
  buffer[0] = 0;
  SetLastError(ERROR_FILE_EXISTS);
  return ERROR_FILE_EXISTS;
}

wchar_t *CmnWcsCopy(wchar_t *dest, size_t size, const wchar_t *source) {
  if (!dest || size == 0) return nullptr;
  if (!source) {
    dest[0] = 0;
    return nullptr;
  }
  size_t length = wcslen(source);
  if (length >= size) {
    dest[0] = 0;
    return nullptr;
  }
  memmove(dest, source, (length + 1) * sizeof(wchar_t));
  return dest;
}

DWORD CmnWideToMultiByte(DWORD *count, char *buffer, DWORD size, const wchar_t *text,
                         UINT codePage) {
  int room = size > DWORD(INT_MAX) ? INT_MAX : int(size);
  int n = WideCharToMultiByte(codePage, 0, text, -1, buffer, room, nullptr, nullptr);
  if (count) *count = DWORD(n > 0 ? n : 0);
  if (n <= 0) {
    DWORD error = GetLastError();
    return error ? error : DWORD(ERROR_GEN_FAILURE);
  }
  return 0;
}

uint32_t CmnErrorFromWin32(uint32_t win32Error) { return win32Error; }

void CmnInvalidParameterNoop(const wchar_t *, const wchar_t *, const wchar_t *, unsigned int,
                             uintptr_t) {}
