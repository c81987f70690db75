// GUID creation (secure random, version 4) and GUID text.
#pragma once
#include "winapi/wintypes.h"

#define RPC_S_OK 0
#define RPC_S_UUID_NO_ADDRESS 1739

extern "C" {
HRESULT WINAPI CoCreateGuid(GUID *guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case); returns the
// characters written including the terminator, or 0 when size < 39.
int WINAPI StringFromGUID2(REFGUID guid, LPWSTR text, int size);
}
