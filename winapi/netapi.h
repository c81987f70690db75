// Domain membership of the local computer. This machine is in a workgroup
// unless a test joined it to a domain.
#pragma once
#include <string>
#include "winapi/wintypes.h"

typedef DWORD NET_API_STATUS;
#define NERR_Success 0
#define NERR_InvalidComputer 2351

typedef enum _NETSETUP_JOIN_STATUS {
  NetSetupUnknownStatus = 0,
  NetSetupUnjoined,
  NetSetupWorkgroupName,
  NetSetupDomainName
} NETSETUP_JOIN_STATUS, *PNETSETUP_JOIN_STATUS;

extern "C" {
// server: null or empty for the local computer (others: NERR_InvalidComputer).
// The name comes in a buffer that NetApiBufferFree releases.
NET_API_STATUS WINAPI NetGetJoinInformation(LPCWSTR server, LPWSTR *name,
                                            PNETSETUP_JOIN_STATUS status);
NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer);
}

namespace winconfig {
// The join answer until cleared; a failure code makes the call fail.
void SetJoinInformation(NET_API_STATUS result, NETSETUP_JOIN_STATUS status,
                        const std::wstring &name);
void ClearJoinInformation();  // back to the workgroup "WORKGROUP"
}  // namespace winconfig
