// OutputDebugStringW to a test's sink, or nowhere.
#include "winapi/debugout.h"

#include <mutex>

#include "winapi/handle.h"
#include "winapi/lasterror.h"

namespace {
struct State {
  std::mutex lock;
  std::function<void(const std::wstring &)> sink;
};
State &S() { return winapi::SystemStatic<State>(); }
}  // namespace

extern "C" void WINAPI OutputDebugStringW(LPCWSTR text) {
  const DWORD error = GetLastError();  // the call keeps the caller's last error
  std::function<void(const std::wstring &)> sink;
  {
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    sink = s.sink;
  }
  if (sink && text) {
    winapi::SystemHeapScope heap;
    sink(std::wstring(text));
  }
  SetLastError(error);
}

namespace winconfig {
void SetDebugOutputSink(std::function<void(const std::wstring &)> sink) {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.sink = std::move(sink);
}
}  // namespace winconfig
