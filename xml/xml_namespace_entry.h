// One row of a static namespace table: the prefix a namespace is usually
// written with, its URI and the namespace ID a table gives it; and the
// reader's own table of the namespaces every table holds.
#pragma once

#include <cstdint>

struct xmlNamespaceEntry {
  const wchar_t *prefix;
  const wchar_t *uri;
  uint32_t id;
};

// xml, xsd and xsi with IDs 0 to 2, which every namespace table starts from.
// Constant data, complete before any initialiser runs.
inline constexpr xmlNamespaceEntry xmlStandardNamespaceTable[3] = {
    {L"xml", L"xml", 0},
    {L"xsd", L"http://www.w3.org/2001/XMLSchema", 1},
    {L"xsi", L"http://www.w3.org/2001/XMLSchema-instance", 2},
};
