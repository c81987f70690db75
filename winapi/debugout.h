// OutputDebugStringW: debug text for an attached debugger. Without one the
// text goes nowhere; a test can catch it.
#pragma once
#include <functional>
#include <string>

#include "winapi/wintypes.h"

extern "C" {
void WINAPI OutputDebugStringW(LPCWSTR text);
}

// Test-only configuration of the debug-output stand-in.
namespace winconfig {
// Every text passed to OutputDebugStringW goes to the sink (an empty
// function drops them again).
void SetDebugOutputSink(std::function<void(const std::wstring &)> sink);
}  // namespace winconfig
