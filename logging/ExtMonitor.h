// The external monitor: an optional COM object, named by a class id in the
// machine's logging settings, that hears of traced function entries and
// exits; and its settings, kept in the process's "ExtMonitor" shared block.
#pragma once
#include <string>

#include "logging/LogSettings.h"
#include "winapi/oleaut.h"

namespace RVLogging {

// {FAF68C14-A235-4D27-B084-EBFF2FDFAD81}
extern const IID IID_IExtMonitor;

// The monitor's interface: after IUnknown come four operations this
// library never calls, then the five events.
struct IExtMonitor : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Reserved4() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved5() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved6() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved7() = 0;
  virtual HRESULT STDMETHODCALLTYPE OnStart(BSTR parameterFile, BSTR parameterFileOrUnknown) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnStop(BSTR processImageName) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnClass(BSTR className) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnEntry(BSTR shortName) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnExit(BSTR shortName) = 0;
};

// Events and the flags that let them through.
enum ExtMonitorEvent : DWORD {
  EXTMON_START = 0,
  EXTMON_STOP = 1,
  EXTMON_CLASS = 2,
  EXTMON_ENTRY = 3,
  EXTMON_EXIT = 4,
};
enum ExtMonitorFlag : DWORD {
  EXTMON_FLAG_CLASS = 1,
  EXTMON_FLAG_ENTRY = 2,
  EXTMON_FLAG_EXIT = 4,
};

class CExtMonitorSettings : public CSharedMemBlockBase {
 public:
  virtual ~CExtMonitorSettings();

  // Reads the monitor values of the process key; a new class id replaces
  // the monitor (event 1 to the old one, event 0 to the new one).
  void ReadSettings(HKEY processKey, const std::wstring &processImageName);
  // The monitor call's result, or E_NOTIMPL when no call is made.
  HRESULT SendEvent(DWORD event, const std::wstring &text);
  // Undoes this object's COM initialisation (at the owning module's end).
  void UninitializeCom();

  IExtMonitor *monitor = nullptr;
  BOOL comInitialized = FALSE;
  std::wstring classIdText;
  std::wstring lastClassSent;
  DWORD eventFlags = 0;
};
static_assert(sizeof(CExtMonitorSettings) <= kMonitorBlockSize);

}  // namespace RVLogging
