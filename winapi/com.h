// COM as the module uses it: per-thread initialisation, VARIANTs, IUnknown,
// the print pipeline's property bag, and object creation (no class is
// registered here).
#pragma once

#include <cstddef>
#include <cstdint>

#include "winapi/wintypes.h"

#define COINIT_MULTITHREADED 0x0
#define COINIT_APARTMENTTHREADED 0x2
#define COINIT_DISABLE_OLE1DDE 0x4
#define COINIT_SPEED_OVER_MEMORY 0x8

#define CLSCTX_INPROC_SERVER 0x1
#define CLSCTX_INPROC_HANDLER 0x2
#define CLSCTX_LOCAL_SERVER 0x4
#define CLSCTX_ALL 0x17

#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define DISP_E_BADVARTYPE ((HRESULT)0x80020008L)

typedef uint16_t VARTYPE;
enum : VARTYPE {
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_BOOL = 11,
  VT_UNKNOWN = 13,
  VT_UI4 = 19,
  VT_BYREF = 0x4000,
};

struct IUnknown;

typedef struct tagVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    ULONG ulVal;
    LONGLONG llVal;
    IUnknown *punkVal;
    PVOID byref;
    WCHAR *bstrVal;
  };
} VARIANT, VARIANTARG;
static_assert(sizeof(VARIANT) == 16);
static_assert(offsetof(VARIANT, punkVal) == 8);

struct IUnknown {
  virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
};

// The print filter pipeline's property bag.
struct IPrintPipelinePropertyBag : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE AddProperty(const WCHAR *name, const VARIANT *value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetProperty(const WCHAR *name, VARIANT *value) = 0;
  virtual BOOL STDMETHODCALLTYPE DeleteProperty(const WCHAR *name) = 0;
};

extern const IID IID_IUnknown;

extern "C" {
// S_OK for the thread's first initialisation, S_FALSE for each further one;
// RPC_E_CHANGED_MODE when the concurrency model differs from the first.
HRESULT WINAPI CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT WINAPI CoInitialize(LPVOID reserved);  // the apartment-threaded form
void WINAPI CoUninitialize(void);
HRESULT WINAPI CoCreateInstance(REFCLSID clsid, IUnknown *outer, DWORD context, REFIID iid,
                                LPVOID *object);
void WINAPI VariantInit(VARIANTARG *value);
HRESULT WINAPI VariantClear(VARIANTARG *value);
}

// Test-only: the calling thread's initialisation count.
int WinComInitCount();
// Test-only: the number of CoCreateInstance calls in the process so far.
int WinComCreateCount();
