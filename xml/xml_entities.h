// The predefined entities of XML: the reader expands them, the writer
// escapes with them. And the characters a document may hold.
#pragma once
#include <cstdint>

struct xmlEntity {
  const wchar_t *name;  // the text after '&', ';' included
  uint32_t size;        // its length
  wchar_t value;
};

inline constexpr xmlEntity xmlEntities[] = {
    {L"amp;", 4, L'&'}, {L"gt;", 3, L'>'}, {L"lt;", 3, L'<'}, {L"quot;", 5, L'"'},
    {L"apos;", 5, L'\''},
};

// The characters XML allows in a document (surrogate units pass: the
// transcoding streams pair them).
inline bool xmlIsChar(wchar_t c) {
  if (c < 0x20) return c == L'\t' || c == L'\n' || c == L'\r';
  return c != 0xFFFE && c != 0xFFFF;
}
