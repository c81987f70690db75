// BSTR strings and class ids as text.
#include "winapi/oleaut.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// The length word, then the characters and a terminator.
struct BstrHeader {
  DWORD bytes;
};

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// count hex digits at text into value; false on any other character.
bool ReadHex(const wchar_t *&text, int count, uint32_t &value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    int digit = HexDigit(*text);
    if (digit < 0) return false;
    value = (value << 4) | uint32_t(digit);
    ++text;
  }
  return true;
}

bool Expect(const wchar_t *&text, wchar_t c) {
  if (*text != c) return false;
  ++text;
  return true;
}

}  // namespace

extern "C" BSTR WINAPI SysAllocStringLen(const WCHAR *text, UINT length) {
  if (length > 0x3FFFFFF0u / sizeof(WCHAR)) return nullptr;
  size_t bytes = sizeof(BstrHeader) + (size_t(length) + 1) * sizeof(WCHAR);
  auto *raw = static_cast<unsigned char *>(malloc(bytes));
  if (!raw) return nullptr;
  reinterpret_cast<BstrHeader *>(raw)->bytes = DWORD(length * sizeof(WCHAR));
  BSTR chars = reinterpret_cast<BSTR>(raw + sizeof(BstrHeader));
  if (text) memcpy(chars, text, length * sizeof(WCHAR));
  else memset(chars, 0, length * sizeof(WCHAR));
  chars[length] = 0;
  return chars;
}

extern "C" BSTR WINAPI SysAllocString(const WCHAR *text) {
  if (!text) return nullptr;
  return SysAllocStringLen(text, UINT(wcslen(text)));
}

extern "C" void WINAPI SysFreeString(BSTR text) {
  if (text) free(reinterpret_cast<unsigned char *>(text) - sizeof(BstrHeader));
}

extern "C" UINT WINAPI SysStringLen(BSTR text) {
  if (!text) return 0;
  auto *header = reinterpret_cast<BstrHeader *>(reinterpret_cast<unsigned char *>(text) -
                                                sizeof(BstrHeader));
  return UINT(header->bytes / sizeof(WCHAR));
}

extern "C" HRESULT WINAPI CLSIDFromString(LPCWSTR text, CLSID *clsid) {
  if (!clsid) return E_INVALIDARG;
  if (!text) return CO_E_CLASSSTRING;
  CLSID out{};
  uint32_t part;
  const wchar_t *at = text;
  if (!Expect(at, L'{') || !ReadHex(at, 8, part)) return CO_E_CLASSSTRING;
  out.Data1 = part;
  if (!Expect(at, L'-') || !ReadHex(at, 4, part)) return CO_E_CLASSSTRING;
  out.Data2 = uint16_t(part);
  if (!Expect(at, L'-') || !ReadHex(at, 4, part)) return CO_E_CLASSSTRING;
  out.Data3 = uint16_t(part);
  if (!Expect(at, L'-')) return CO_E_CLASSSTRING;
  for (int i = 0; i < 8; ++i) {
    if (i == 2 && !Expect(at, L'-')) return CO_E_CLASSSTRING;
    if (!ReadHex(at, 2, part)) return CO_E_CLASSSTRING;
    out.Data4[i] = uint8_t(part);
  }
  if (!Expect(at, L'}') || *at) return CO_E_CLASSSTRING;
  *clsid = out;
  return S_OK;
}
