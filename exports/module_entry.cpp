// DLL entry, the pipeline provider object and the module's first export.
#include "exports/module_entry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "host/host_services.h"
#include "winapi/process.h"
#include "winapi/resource.h"

const IID IID_RixProvider = {0x80BF1FDB, 0xF365, 0x48C6,
                             {0xAA, 0x90, 0x89, 0x9F, 0x0D, 0xFB, 0xB1, 0xAE}};
const wchar_t *const kRixProviderName = L"VerdanelImaging_Provider";

namespace {

// Constant-initialised: the instance exists before any code runs and is
// never freed.
rixProvider_impl gProvider;

bool SameIid(REFIID a, const IID &b) { return std::memcmp(&a, &b, sizeof(IID)) == 0; }

void ResetProviderAtExit() {
  // The instance is static: at unload it goes back to a fresh instance's
  // state, its storage is never released.
  gProvider.count_ = 0;
}

struct InitProviderInstance {
  InitProviderInstance() { std::atexit(ResetProviderAtExit); }
} gInitProviderInstance;

// ELF has no loader call into DllMain: the module calls it at load with its
// own handle, as the Windows loader would at process attach.
__attribute__((constructor(200))) void CallDllMainAtLoad() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                         GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&CallDllMainAtLoad), &self);
  DllMain(self, DLL_PROCESS_ATTACH, nullptr);
}

}  // namespace

HRESULT STDMETHODCALLTYPE rixProvider::QueryInterface(REFIID, void **) { return E_NOINTERFACE; }

ULONG STDMETHODCALLTYPE rixProvider::AddRef() {
  return static_cast<ULONG>(__atomic_add_fetch(&count_, 1, __ATOMIC_SEQ_CST));
}

ULONG STDMETHODCALLTYPE rixProvider::Release() {
  return static_cast<ULONG>(__atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST));
}

void *STDMETHODCALLTYPE rixProvider::Destroy(uint32_t) { return this; }

int32_t STDMETHODCALLTYPE rixProvider::Reserved(uint32_t, uint32_t, uint32_t, uint32_t) {
  return -10;
}

int32_t STDMETHODCALLTYPE rixProvider::Initialize(char *, RixHostServices *, uint32_t,
                                                  RixApiTable *, RixState **) {
  return -10;
}

int32_t STDMETHODCALLTYPE rixProvider::Deinitialize(RixState *) { return -10; }

HRESULT STDMETHODCALLTYPE rixProvider_impl::QueryInterface(REFIID iid, void **object) {
  if (!object) return E_POINTER;
  if (SameIid(iid, IID_RixProvider) || SameIid(iid, IID_IUnknown)) {
    *object = this;
    return AddRef() == 0 ? S_FALSE : S_OK;
  }
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE rixProvider_impl::Release() {
  int32_t count = __atomic_sub_fetch(&count_, 1, __ATOMIC_SEQ_CST);
  return count < 0 ? 0 : static_cast<ULONG>(count);
}

int32_t STDMETHODCALLTYPE rixProvider_impl::Initialize(char *printerName,
                                                       RixHostServices *services,
                                                       uint32_t hostContext, RixApiTable *api,
                                                       RixState **handle) {
  return RixInitializeEx(printerName, services, hostContext, api, handle, 0);
}

int32_t STDMETHODCALLTYPE rixProvider_impl::Deinitialize(RixState *handle) {
  return RixDeinitialize(handle);
}

rixProvider_impl *RixProviderInstance() { return &gProvider; }

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    RixSetModuleHandle(module);
    DisableThreadLibraryCalls(module);
  }
  return TRUE;
}

HRESULT WINAPI DllCanUnloadNow(void) {
  return __atomic_load_n(&gProvider.count_, __ATOMIC_SEQ_CST) <= 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI DrvPopulateFilterServices(IPrintPipelinePropertyBag *bag) {
  if (!bag) return E_POINTER;
  VARIANT value;
  VariantInit(&value);
  value.byref = RixProviderInstance();
  HRESULT hr = bag->AddProperty(kRixProviderName, &value);
  VariantClear(&value);
  return hr;
}

int32_t WINAPI RixInitializeEx(char *printerName, RixHostServices *services, uint32_t hostContext,
                               RixApiTable *api, RixState **handle, uint32_t reserved) {
  if (!services) return RIX_E_NO_SERVICES;
  uint32_t size = services->size;
  if (size > sizeof(RixHostServices)) size = sizeof(RixHostServices);
  std::memcpy(&gRixHostServices, services, size);
  return RixInitialize(printerName, hostContext, api, handle, reserved);
}
