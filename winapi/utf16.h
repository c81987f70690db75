// The one place where UTF-16 bytes meet wide strings. Wide strings hold one
// UTF-16 code unit per wchar_t element (a character beyond the Basic
// Multilingual Plane is two elements, a surrogate pair); bytes that cross a
// boundary as UTF-16 are little-endian, two per unit. The UTF-8 conversions
// serve the stand-ins that hand wide text to this machine's kernel (file
// names, environment).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace winapi {

// Writes 2 * count bytes (little-endian units) to out. Elements above
// 0xFFFF are not UTF-16 units; they are written as U+FFFD.
void Utf16Pack(const wchar_t *units, size_t count, void *out);
std::string Utf16PackString(std::wstring_view units);

// Reads count units (2 * count bytes, little-endian) into out.
void Utf16Unpack(const void *bytes, size_t count, wchar_t *out);
// An odd final byte is ignored.
std::wstring Utf16UnpackString(const void *bytes, size_t byteCount);

// UTF-16 units to UTF-8. A lone surrogate (or an element above 0xFFFF) is
// an error when strict (false is returned, out holds what was converted
// before it), else it becomes U+FFFD.
bool Utf16ToUtf8(std::wstring_view units, std::string &out, bool strict = false);
// UTF-8 to UTF-16 units. Ill-formed input is an error when strict, else
// each maximal ill-formed subsequence becomes U+FFFD.
bool Utf8ToUtf16(std::string_view utf8, std::wstring &out, bool strict = false);

// Length in units of a zero-terminated wide string (wcslen's answer).
size_t Utf16Length(const wchar_t *units);

}  // namespace winapi
