// The module's own handle, which the entry function records at process
// attach; the module's resources are found through it. It is kept here,
// below the core that asks for it, while the entry function is one of the
// exports at the top.
#pragma once

#include "winapi/wintypes.h"

HMODULE RixModuleHandle();
void RixSetModuleHandle(HMODULE module);
