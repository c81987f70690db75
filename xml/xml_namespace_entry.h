// One row of a static namespace table: the prefix a namespace is usually
// written with, its URI and the namespace ID a table gives it.
#pragma once

#include <cstdint>

struct xmlNamespaceEntry {
  const wchar_t *prefix;
  const wchar_t *uri;
  uint32_t id;
};
