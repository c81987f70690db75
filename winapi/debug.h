// Debugger output and the system's message texts.
#pragma once
#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

#include "winapi/wintypes.h"

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))

#define ERROR_MR_MID_NOT_FOUND 317L
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815L

extern "C" {
// No debugger is attached here: the text goes nowhere unless a test
// captures it (winconfig below) or RIX_DEBUG_OUTPUT is set (then stderr).
void WINAPI OutputDebugStringW(LPCWSTR text);
void WINAPI OutputDebugStringA(LPCSTR text);

// The system's own texts of the Win32 codes and HRESULTs the module meets
// (FORMAT_MESSAGE_FROM_SYSTEM only; inserts are never expanded, so
// FORMAT_MESSAGE_IGNORE_INSERTS is implied). With ALLOCATE_BUFFER, buffer is
// really a LPWSTR* receiving a LocalAlloc block. Each text ends in "\r\n"
// as the system's do. An unknown code: 0, last error 317; a language other
// than neutral/default or English: 0, last error 1815.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId,
                            LPWSTR buffer, DWORD size, va_list *arguments);
}

namespace winconfig {
// While capturing, every OutputDebugString text is kept (wide) in order.
void CaptureDebugOutput(bool on);
std::vector<std::wstring> TakeDebugOutput();
// Every OutputDebugString text goes to the sink instead, until it is reset
// with an empty function.
void SetDebugOutputSink(std::function<void(const std::wstring &)> sink);
}  // namespace winconfig
