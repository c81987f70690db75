// Computer names: the NetBIOS name and the DNS forms. They come from this
// machine's host name unless a test fixed them.
#pragma once
#include <string>
#include "winapi/wintypes.h"

#define ERROR_BUFFER_OVERFLOW 111L
#define MAX_COMPUTERNAME_LENGTH 15

typedef enum _COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
  ComputerNameMax
} COMPUTER_NAME_FORMAT;

extern "C" {
// size: in characters, including the terminator. On success it receives the
// length without the terminator; when the buffer is too small it receives
// the size needed (with the terminator) and the call fails with
// ERROR_BUFFER_OVERFLOW.
BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size);
// As GetComputerNameW, but a short buffer fails with ERROR_MORE_DATA.
BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size);
}

namespace winconfig {
// Fixes the host name and DNS domain (empty: none) until cleared;
// ClearComputerName goes back to this machine's own names.
void SetComputerName(const std::wstring &hostName, const std::wstring &dnsDomain);
void ClearComputerName();
}  // namespace winconfig
