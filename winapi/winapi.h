// The Windows services the module calls, as this project provides them on
// Linux (one header and source pair per service). On a Windows build this
// header would include the system headers instead.
#pragma once

#include "winapi/wintypes.h"
#include "winapi/lasterror.h"
