// The module's outer edge: the entry function, which records the module
// handle (host/module_handle.h), and the pipeline provider object.
#pragma once

#include <cstdint>

#include "core/rix_api.h"
#include "host/module_handle.h"
#include "winapi/com.h"

// The pipeline provider interface.
extern const IID IID_RixProvider;  // {80BF1FDB-F365-48C6-AA90-899F0DFBB1AE}

class rixProvider : public IUnknown {
 public:
  constexpr rixProvider() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  // The destructor's slot. The host's table holds one entry for it, where a
  // C++ virtual destructor takes two under this platform's ABI and would
  // move Reserved, Initialize and Deinitialize one slot down. The one
  // instance is static: nothing is ended or freed here.
  virtual void *STDMETHODCALLTYPE Destroy(uint32_t flags);
  virtual int32_t STDMETHODCALLTYPE Reserved(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
  virtual int32_t STDMETHODCALLTYPE Initialize(char *printerName, RixHostServices *services,
                                               uint32_t hostContext, RixApiTable *api,
                                               RixState **handle);
  virtual int32_t STDMETHODCALLTYPE Deinitialize(RixState *handle);

  int32_t count_ = 0;

 protected:
  ~rixProvider() = default;
};

class rixProvider_impl : public rixProvider {
 public:
  constexpr rixProvider_impl() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override;
  ULONG STDMETHODCALLTYPE Release() override;
  ~rixProvider_impl() = default;
  int32_t STDMETHODCALLTYPE Initialize(char *printerName, RixHostServices *services,
                                       uint32_t hostContext, RixApiTable *api,
                                       RixState **handle) override;
  int32_t STDMETHODCALLTYPE Deinitialize(RixState *handle) override;
};

// The one provider instance and its property name.
rixProvider_impl *RixProviderInstance();
extern const wchar_t *const kRixProviderName;  // L"VerdanelImaging_Provider"

extern "C" {
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved);
HRESULT WINAPI DrvPopulateFilterServices(IPrintPipelinePropertyBag *bag);
}
