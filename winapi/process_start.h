// Starting programs. CreateProcessAsUserW really starts the program: the
// application name's path on this machine (see winapi/file.h), with the
// argument vector that the command line gives under the Windows parsing
// rules (as CommandLineToArgvW parses it) and the environment block given.
// Every call is recorded for tests (winconfig below). The program is left
// to the system at once, as a Windows process is: no thread, child or
// zombie of this process stays behind for it, and its process and thread
// handles can still be waited on for its end.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "winapi/wintypes.h"

#define CREATE_UNICODE_ENVIRONMENT 0x00000400UL
#define NORMAL_PRIORITY_CLASS 0x00000020UL
#define CREATE_NO_WINDOW 0x08000000UL
#define STARTF_USESHOWWINDOW 0x00000001UL
#define SW_SHOWMINNOACTIVE 7

struct _SECURITY_ATTRIBUTES;

typedef struct _STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
} PROCESS_INFORMATION, *LPPROCESS_INFORMATION;

extern "C" {
// token: a primary token (the program runs as its user; on this machine
// that is recorded, the child runs as this process's own account). A null
// application name takes the program from the command line's first
// argument. Errors: 6 for a bad token, 87 for missing arguments, 2 or 5 or
// another Win32 code when the program cannot be started.
BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName, LPWSTR commandLine,
                                 struct _SECURITY_ATTRIBUTES *processAttributes,
                                 struct _SECURITY_ATTRIBUTES *threadAttributes,
                                 BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                 LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                 LPPROCESS_INFORMATION processInformation);
}

namespace winapi {

// The arguments of a command line by the Windows rules: the program name
// runs to the closing quote when it begins with one (no escapes), else to
// the first blank; after it, blanks separate arguments, quotes group,
// 2n backslashes before a quote give n backslashes and a grouping quote,
// 2n + 1 give n backslashes and a literal quote, a doubled quote inside a
// group is a literal quote, other backslashes stand for themselves.
std::vector<std::wstring> SplitCommandLine(std::wstring_view line);

}  // namespace winapi

namespace winconfig {

struct ProcessLaunch {
  std::wstring user;             // the token's user
  std::wstring applicationName;  // as given (empty for none)
  std::wstring commandLine;
  std::vector<std::wstring> argv;
  std::vector<std::wstring> environment;  // "NAME=value", as the block gave them
  bool environmentGiven = false;
  std::wstring desktop;
  std::wstring currentDirectory;
  DWORD creationFlags = 0;
  DWORD startFlags = 0;
  WORD showWindow = 0;
  std::string hostPath;  // the program on this machine
  bool started = false;
  DWORD error = 0;       // why it did not start
};

std::vector<ProcessLaunch> ProcessLaunches();
void ClearProcessLaunches();
// Waits for the program of a recorded launch to end: 0 when it ended, -1
// when it did not start or did not end in time. (Its exit status is the
// system's: the program is no child of this process.)
int WaitProcessLaunch(size_t index, DWORD milliseconds);

}  // namespace winconfig
