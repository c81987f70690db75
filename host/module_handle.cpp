// The module handle recorded at process attach.
#include "host/module_handle.h"

namespace {

HMODULE gModule = nullptr;

}  // namespace

HMODULE RixModuleHandle() { return gModule; }

void RixSetModuleHandle(HMODULE module) { gModule = module; }
