// Computer names: the NetBIOS name and the DNS forms.
#include "winapi/computer.h"

#include <unistd.h>

#include <cwctype>
#include <mutex>

#include "winapi/lasterror.h"
#include "winapi/utf16.h"

namespace {

std::mutex g_lock;
bool g_fixed = false;
std::wstring g_fixedHost;
std::wstring g_fixedDomain;

void MachineNames(std::wstring &host, std::wstring &domain) {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_fixed) {
      host = g_fixedHost;
      domain = g_fixedDomain;
      return;
    }
  }
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
  std::string full(name);
  std::string dom;
  size_t dot = full.find('.');
  if (dot != std::string::npos) {
    dom = full.substr(dot + 1);
    full.resize(dot);
  }
  winapi::Utf8ToUtf16(full, host);
  winapi::Utf8ToUtf16(dom, domain);
}

// NetBIOS names are upper case and at most 15 characters.
std::wstring NetBiosName(const std::wstring &host) {
  std::wstring name = host.substr(0, MAX_COMPUTERNAME_LENGTH);
  for (wchar_t &c : name)
    if (c < 0x80) c = static_cast<wchar_t>(std::towupper(c));
  return name;
}

BOOL CopyOut(const std::wstring &text, LPWSTR buffer, LPDWORD size, DWORD shortError) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(text.size()) + 1;
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(shortError);
    return FALSE;
  }
  text.copy(buffer, text.size());
  buffer[text.size()] = L'\0';
  *size = needed - 1;
  return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI GetComputerNameW(LPWSTR buffer, LPDWORD size) {
  std::wstring host, domain;
  MachineNames(host, domain);
  return CopyOut(NetBiosName(host), buffer, size, ERROR_BUFFER_OVERFLOW);
}

extern "C" BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer,
                                          LPDWORD size) {
  std::wstring host, domain;
  MachineNames(host, domain);
  std::wstring text;
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      text = NetBiosName(host);
      break;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      text = host;
      break;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      text = domain;
      break;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
      text = domain.empty() ? host : host + L"." + domain;
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  return CopyOut(text, buffer, size, ERROR_MORE_DATA);
}

namespace winconfig {

void SetComputerName(const std::wstring &hostName, const std::wstring &dnsDomain) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_fixed = true;
  g_fixedHost = hostName;
  g_fixedDomain = dnsDomain;
}

void ClearComputerName() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_fixed = false;
  g_fixedHost.clear();
  g_fixedDomain.clear();
}

}  // namespace winconfig
