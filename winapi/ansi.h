// The A forms of the stand-ins share the W forms' code: their strings go
// into wide text through the ANSI code page and their results come back the
// same way. Sizes that an A function reports count bytes of the ANSI text,
// which need not be one per wide unit (a surrogate pair is one "?").
#pragma once
#include <cstring>
#include <string>
#include <string_view>

#include "winapi/wintypes.h"

namespace winapi {

// ANSI text to wide units, and back (a character the code page lacks
// becomes "?"). Empty text gives empty text; std::bad_alloc when memory
// runs out.
std::wstring AnsiToWide(std::string_view text);
std::string WideToAnsi(std::wstring_view text);

// Windows' contract of the functions that hand back a string (temporary
// folder, full path, environment): the length without the terminator when
// it fits, else the size needed with it and the buffer left alone.
template <class C>
DWORD CopyStringOut(std::basic_string_view<C> text, C *buffer, DWORD size) {
  if (!buffer || text.size() + 1 > size) return DWORD(text.size() + 1);
  memcpy(buffer, text.data(), text.size() * sizeof(C));
  buffer[text.size()] = 0;
  return DWORD(text.size());
}

}  // namespace winapi
