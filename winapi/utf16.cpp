// The one place where UTF-16 bytes meet wide strings.
#include "winapi/utf16.h"

namespace winapi {

void Utf16Pack(const wchar_t *units, size_t count, void *out) {
  unsigned char *bytes = static_cast<unsigned char *>(out);
  for (size_t i = 0; i < count; ++i) {
    uint32_t unit = uint32_t(units[i]);
    if (unit > 0xFFFF) unit = 0xFFFD;
    bytes[2 * i] = uint8_t(unit);
    bytes[2 * i + 1] = uint8_t(unit >> 8);
  }
}

std::string Utf16PackString(std::wstring_view units) {
  std::string bytes(units.size() * 2, '\0');
  Utf16Pack(units.data(), units.size(), bytes.data());
  return bytes;
}

void Utf16Unpack(const void *bytes, size_t count, wchar_t *out) {
  const unsigned char *in = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < count; ++i) out[i] = wchar_t(in[2 * i] | (in[2 * i + 1] << 8));
}

std::wstring Utf16UnpackString(const void *bytes, size_t byteCount) {
  std::wstring units(byteCount / 2, L'\0');
  Utf16Unpack(bytes, units.size(), units.data());
  return units;
}

namespace {

void PutUtf8(uint32_t c, std::string &out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

void PutUtf16(uint32_t c, std::wstring &out) {
  if (c < 0x10000) {
    out += wchar_t(c);
  } else {
    c -= 0x10000;
    out += wchar_t(0xD800 | (c >> 10));
    out += wchar_t(0xDC00 | (c & 0x3FF));
  }
}

}  // namespace

bool Utf16ToUtf8(std::wstring_view units, std::string &out, bool strict) {
  out.clear();
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = uint32_t(units[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() &&
        uint32_t(units[i + 1]) >= 0xDC00 && uint32_t(units[i + 1]) <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
      ++i;
    } else if ((c >= 0xD800 && c <= 0xDFFF) || c > 0xFFFF) {
      if (strict) return false;
      c = 0xFFFD;
    }
    PutUtf8(c, out);
  }
  return true;
}

bool Utf8ToUtf16(std::string_view utf8, std::wstring &out, bool strict) {
  out.clear();
  const unsigned char *s = reinterpret_cast<const unsigned char *>(utf8.data());
  size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      out += wchar_t(b);
      ++i;
      continue;
    }
    // The well-formed ranges of the Unicode standard (Table 3-7): the
    // second byte's range depends on the lead byte.
    int length;
    uint32_t c;
    unsigned char low = 0x80, high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      if (strict) return false;
      out += wchar_t(0xFFFD);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool ok = true;
    for (int k = 1; k < length; ++k, ++j) {
      unsigned char lo = (k == 1) ? low : 0x80, hi = (k == 1) ? high : 0xBF;
      if (j >= n || s[j] < lo || s[j] > hi) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[j] & 0x3F);
    }
    if (!ok) {
      // The maximal ill-formed subsequence (lead byte and the valid
      // continuation bytes after it) becomes one replacement character.
      if (strict) return false;
      out += wchar_t(0xFFFD);
      i = j;
      continue;
    }
    PutUtf16(c, out);
    i = j;
  }
  return true;
}

size_t Utf16Length(const wchar_t *units) {
  size_t n = 0;
  while (units[n]) ++n;
  return n;
}

}  // namespace winapi
