// Debugger output and the system's message texts.
#include "winapi/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/localmem.h"
#include "winapi/utf16.h"

namespace {

struct DebugCapture {
  std::mutex lock;
  bool on = false;
  std::vector<std::wstring> lines;
  std::function<void(const std::wstring &)> sink;
};

DebugCapture &Capture() { return winapi::SystemStatic<DebugCapture>(); }

void Emit(std::wstring_view text) {
  DebugCapture &capture = Capture();
  std::function<void(const std::wstring &)> sink;
  {
    std::lock_guard<std::mutex> guard(capture.lock);
    sink = capture.sink;
  }
  if (sink) {
    sink(std::wstring(text));
    return;
  }
  {
    std::lock_guard<std::mutex> guard(capture.lock);
    if (capture.on) {
      capture.lines.emplace_back(text);
      return;
    }
  }
  if (getenv("RIX_DEBUG_OUTPUT")) {
    std::string utf8;
    winapi::Utf16ToUtf8(text, utf8);
    fputs(utf8.c_str(), stderr);
  }
}

struct Message {
  DWORD id;
  const wchar_t *text;
};

// The system's English texts, as the system writes them.
const Message kMessages[] = {
    {0, L"The operation completed successfully.\r\n"},
    {1, L"Incorrect function.\r\n"},
    {2, L"The system cannot find the file specified.\r\n"},
    {3, L"The system cannot find the path specified.\r\n"},
    {4, L"The system cannot open the file.\r\n"},
    {5, L"Access is denied.\r\n"},
    {6, L"The handle is invalid.\r\n"},
    {8, L"Not enough memory resources are available to process this command.\r\n"},
    {13, L"The data is invalid.\r\n"},
    {14, L"Not enough memory resources are available to complete this operation.\r\n"},
    {31, L"A device attached to the system is not functioning.\r\n"},
    {32, L"The process cannot access the file because it is being used by another process.\r\n"},
    {50, L"The request is not supported.\r\n"},
    {80, L"The file exists.\r\n"},
    {87, L"The parameter is incorrect.\r\n"},
    {120, L"This function is not supported on this system.\r\n"},
    {122, L"The data area passed to a system call is too small.\r\n"},
    {123, L"The filename, directory name, or volume label syntax is incorrect.\r\n"},
    {126, L"The specified module could not be found.\r\n"},
    {183, L"Cannot create a file when that file already exists.\r\n"},
    {203, L"The system could not find the environment option that was entered.\r\n"},
    {234, L"More data is available.\r\n"},
    {259, L"No more data is available.\r\n"},
    {317,
     L"The system cannot find message text for message number 0x%1 in the message file for "
     L"%2.\r\n"},
    {1004, L"Invalid flags.\r\n"},
    {1008, L"An attempt was made to reference a token that does not exist.\r\n"},
    {1168, L"Element not found.\r\n"},
    {1312, L"A specified logon session does not exist. It may already have been terminated.\r\n"},
    {1815, L"The specified resource language ID cannot be found in the image file.\r\n"},
    {0x80004001, L"Not implemented\r\n"},
    {0x80004002, L"No such interface supported\r\n"},
    {0x80004003, L"Invalid pointer\r\n"},
    {0x80004004, L"Operation aborted\r\n"},
    {0x80004005, L"Unspecified error\r\n"},
    {0x8000FFFF, L"Catastrophic failure\r\n"},
    {0x80040154, L"Class not registered\r\n"},
    {0x80090005, L"Bad Data.\r\n"},
    {0x8009000B, L"Key not valid for use in specified state.\r\n"},
};

const wchar_t *FindMessage(DWORD id) {
  for (const Message &m : kMessages)
    if (m.id == id) return m.text;
  // An HRESULT of the Win32 facility carries the Win32 code's text.
  if ((id & 0xFFFF0000u) == 0x80070000u) return FindMessage(id & 0xFFFF);
  return nullptr;
}

}  // namespace

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text) {
  if (!text) return;
  const DWORD error = GetLastError();  // the call keeps the caller's last error
  winapi::SystemHeapScope heap;
  try {
    Emit(text);
  } catch (...) {
  }
  SetLastError(error);
}

extern "C" void WINAPI OutputDebugStringA(LPCSTR text) {
  if (!text) return;
  winapi::SystemHeapScope heap;
  try {
    Emit(winapi::AnsiToWide(text));
  } catch (...) {
  }
}

extern "C" DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID, DWORD messageId, DWORD languageId,
                                       LPWSTR buffer, DWORD size, va_list *) {
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) ||
      (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) || !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  WORD primary = WORD(languageId & 0x3FF);
  if (languageId != 0 && languageId != 0x400 && primary != 0x09) {
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const wchar_t *text = FindMessage(messageId);
  if (!text) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  size_t length = wcslen(text);
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    size_t bytes = (length + 1 > size ? length + 1 : size) * sizeof(wchar_t);
    auto *block = static_cast<wchar_t *>(LocalAlloc(LMEM_FIXED, bytes));
    if (!block) return 0;
    memcpy(block, text, (length + 1) * sizeof(wchar_t));
    *reinterpret_cast<LPWSTR *>(buffer) = block;
  } else {
    if (length + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    memcpy(buffer, text, (length + 1) * sizeof(wchar_t));
  }
  return DWORD(length);
}

namespace winconfig {

void CaptureDebugOutput(bool on) {
  winapi::SystemHeapScope heap;
  DebugCapture &capture = Capture();
  std::lock_guard<std::mutex> guard(capture.lock);
  capture.on = on;
  capture.lines.clear();
}

// The copy is the caller's (its own heap); the kept lines are the system's.
std::vector<std::wstring> TakeDebugOutput() {
  DebugCapture &capture = Capture();
  std::lock_guard<std::mutex> guard(capture.lock);
  std::vector<std::wstring> lines(capture.lines.begin(), capture.lines.end());
  winapi::SystemHeapScope heap;
  capture.lines.clear();
  return lines;
}

void SetDebugOutputSink(std::function<void(const std::wstring &)> sink) {
  winapi::SystemHeapScope heap;
  DebugCapture &capture = Capture();
  std::lock_guard<std::mutex> guard(capture.lock);
  capture.sink = std::move(sink);
}

}  // namespace winconfig
