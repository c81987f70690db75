// The module's resources as the module carries them, compiled in: a table of
// typed, named blocks of data. The resource stand-in of winapi/ serves it as
// the module's resources (FindResource and the calls after it), so it sits
// below the stand-ins and needs nothing of them.
#pragma once

#include <cstdint>

// One resource of a module's table (the module's own resource script).
struct WinResourceEntry {
  const char *type;  // ASCII
  const char *name;  // ASCII
  const void *data;
  uint32_t size;
};

// The module's resource table: a table ending in an entry with a null type.
const WinResourceEntry *WinModuleResources();
