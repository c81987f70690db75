// The external monitor that hears of traced function entries and exits, and its
// shared settings.
#include "logging/ExtMonitor.h"

#include "logging/LogRegistry.h"

namespace RVLogging {

const IID IID_IExtMonitor = {0xFAF68C14, 0xA235, 0x4D27,
                             {0xB0, 0x84, 0xEB, 0xFF, 0x2F, 0xDF, 0xAD, 0x81}};

namespace {

constexpr DWORD kClassContext = 23;  // in-process server and handler, local and remote server

}  // namespace

CExtMonitorSettings::~CExtMonitorSettings() { UninitializeCom(); }

void CExtMonitorSettings::UninitializeCom() {
  if (comInitialized) {
    CoUninitialize();
    comInitialized = FALSE;
  }
}

void CExtMonitorSettings::ReadSettings(HKEY processKey, const std::wstring &processImageName) {
  std::wstring text;
  if (!ReadRegString(processKey, L"ExtMonitorCLSID", text) || text.empty()) return;
  ReadRegDword(processKey, L"ExtMonitorFlags", eventFlags);
  if (text == classIdText) return;
  classIdText = text;
  CLSID clsid;
  if (FAILED(CLSIDFromString(text.c_str(), &clsid))) return;
  if (!comInitialized && SUCCEEDED(CoInitialize(nullptr))) comInitialized = TRUE;
  SendEvent(EXTMON_STOP, processImageName);
  void *created = nullptr;
  if (SUCCEEDED(CoCreateInstance(clsid, nullptr, kClassContext, IID_IExtMonitor, &created)) &&
      created) {
    monitor = static_cast<IExtMonitor *>(created);
    std::wstring parameterFile;
    ReadRegString(processKey, L"ExtMonitorParmFile", parameterFile);
    SendEvent(EXTMON_START, parameterFile);
  }
}

HRESULT CExtMonitorSettings::SendEvent(DWORD event, const std::wstring &text) {
  if (!monitor) return E_NOTIMPL;
  BSTR shown = SysAllocString(text.empty() ? L"<unknown>" : text.c_str());
  if (!shown) return E_NOTIMPL;
  HRESULT result = E_NOTIMPL;
  switch (event) {
    case EXTMON_START: {
      BSTR raw = SysAllocString(text.c_str());
      if (raw) result = monitor->OnStart(raw, shown);
      SysFreeString(raw);
      break;
    }
    case EXTMON_STOP:
      result = monitor->OnStop(shown);
      monitor->Release();
      monitor = nullptr;
      break;
    case EXTMON_CLASS:
      if (text == lastClassSent) break;
      if (eventFlags & EXTMON_FLAG_CLASS) result = monitor->OnClass(shown);
      lastClassSent = text;
      break;
    case EXTMON_ENTRY:
      if (eventFlags & EXTMON_FLAG_ENTRY) result = monitor->OnEntry(shown);
      break;
    case EXTMON_EXIT:
      if (eventFlags & EXTMON_FLAG_EXIT) result = monitor->OnExit(shown);
      break;
    default:
      break;
  }
  SysFreeString(shown);
  return result;
}

}  // namespace RVLogging
