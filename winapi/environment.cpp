// Environment strings and the command line.
#include "winapi/environment.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/utf16.h"

namespace {

// The value of name, or false when it is not set.
bool Lookup(const std::wstring &name, std::wstring &value) {
  DWORD needed = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (needed == 0) return GetLastError() == ERROR_SUCCESS && (value.clear(), true);
  value.assign(needed, L'\0');
  DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), needed);
  if (got >= needed) return false;
  value.resize(got);
  return true;
}

std::wstring Expand(std::wstring_view source) {
  std::wstring out;
  size_t at = 0;
  while (at < source.size()) {
    size_t open = source.find(L'%', at);
    if (open == std::wstring_view::npos) break;
    size_t close = source.find(L'%', open + 1);
    if (close == std::wstring_view::npos) break;
    out.append(source.substr(at, open - at));
    std::wstring name(source.substr(open + 1, close - open - 1));
    std::wstring value;
    if (!name.empty() && Lookup(name, value)) {
      out += value;
      at = close + 1;
    } else {
      // Not a variable: the first "%" stays and the second may open one.
      out += L'%';
      out += name;
      at = close;
    }
  }
  out.append(source.substr(at));
  return out;
}

std::wstring CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  std::string raw = content.str();
  std::wstring line;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    std::wstring arg;
    winapi::Utf8ToUtf16(raw.substr(at, end - at), arg);
    if (!line.empty()) line += L' ';
    if (arg.empty() || arg.find(L' ') != std::wstring::npos)
      line += L'"' + arg + L'"';
    else
      line += arg;
    at = end + 1;
  }
  return line;
}

}  // namespace

extern "C" DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination,
                                                  DWORD size) {
  if (!source) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  winapi::SystemHeapScope heap;
  try {
    std::wstring expanded = Expand(source);
    DWORD needed = DWORD(expanded.size() + 1);
    if (destination && size >= needed)
      memcpy(destination, expanded.c_str(), needed * sizeof(wchar_t));
    return needed;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

extern "C" LPWSTR WINAPI GetCommandLineW(void) {
  static std::wstring *line = [] {
    winapi::SystemHeapScope heap;
    return new std::wstring(CommandLine());
  }();
  return line->data();
}
