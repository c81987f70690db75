// The Windows services the module calls, as this project provides them on
// Linux (one header and source pair per service). On a Windows build this
// header would include the system headers instead.
#pragma once

#include "winapi/wintypes.h"
#include "winapi/lasterror.h"
#include "winapi/handle.h"
#include "winapi/sync.h"
#include "winapi/tls.h"
#include "winapi/process.h"
#include "winapi/file.h"
#include "winapi/mapping.h"
#include "winapi/wintime.h"
#include "winapi/codepage.h"
#include "winapi/registry.h"
#include "winapi/guid.h"
#include "winapi/spooler.h"
#include "winapi/com.h"
#include "winapi/resource.h"
#include "winapi/computer.h"
#include "winapi/netapi.h"
#include "winapi/version.h"
#include "winapi/cryptoapi.h"
#include "winapi/bcrypt.h"
#include "winapi/debugout.h"
