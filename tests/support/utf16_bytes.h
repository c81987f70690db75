// A UTF-8 text as UTF-16LE bytes, the form a host hands a UTF-16 document in.
#pragma once

#include <string>

#include "winapi/utf16.h"

namespace rixtest {

// With the byte-order mark unless told otherwise.
inline std::string Utf16Bytes(const std::string &utf8, bool bom = true) {
  std::wstring units;
  winapi::Utf8ToUtf16(utf8, units);
  std::string out = bom ? std::string("\xFF\xFE", 2) : std::string();
  return out + winapi::Utf16PackString(units);
}

}  // namespace rixtest
