// COM stand-in: initialisation counted per thread; no class is registered,
// so object creation always answers REGDB_E_CLASSNOTREG.
#include "winapi/com.h"

#include <cstring>

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace {
thread_local int tInitCount = 0;
thread_local DWORD tConcurrency = 0;
int g_createCount = 0;
}  // namespace

HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit) {
  (void)reserved;
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (tInitCount > 0) {
    if (model != tConcurrency) return RPC_E_CHANGED_MODE;
    ++tInitCount;
    return S_FALSE;
  }
  tConcurrency = model;
  tInitCount = 1;
  return S_OK;
}

HRESULT WINAPI CoInitialize(LPVOID reserved) {
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void WINAPI CoUninitialize(void) {
  if (tInitCount > 0) --tInitCount;
}

HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD context, REFIID iid,
                                LPVOID *object) {
  (void)clsid;
  (void)outer;
  (void)context;
  (void)iid;
  __atomic_add_fetch(&g_createCount, 1, __ATOMIC_SEQ_CST);
  if (!object) return E_POINTER;
  *object = nullptr;
  return REGDB_E_CLASSNOTREG;
}

void WINAPI VariantInit(VARIANTARG *value) {
  if (value) value->vt = VT_EMPTY;
}

HRESULT WINAPI VariantClear(VARIANTARG *value) {
  if (!value) return E_INVALIDARG;
  switch (value->vt) {
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (value->punkVal) value->punkVal->Release();
      break;
    default:
      break;
  }
  value->vt = VT_EMPTY;
  return S_OK;
}

int WinComInitCount() { return tInitCount; }

int WinComCreateCount() { return __atomic_load_n(&g_createCount, __ATOMIC_SEQ_CST); }
