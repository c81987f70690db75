// Resource stand-in over the module's compiled-in resource table. Handles
// are pointers into that table; LoadResource hands out the data itself, as
// resources stay mapped for the module's lifetime.
#include "winapi/resource.h"

#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/winconfig.h"

namespace {

// Tests' further resources, searched after the module's own table.
const WinResourceEntry *g_extra = nullptr;

// Calls visit on every entry of both tables until it returns true.
template <typename Visit>
const WinResourceEntry *EachEntry(Visit visit) {
  for (const WinResourceEntry *table : {WinModuleResources(), g_extra}) {
    if (table == nullptr) continue;
    for (const WinResourceEntry *e = table; e->type; ++e)
      if (visit(e)) return e;
  }
  return nullptr;
}

HMODULE OwnModule() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&WinModuleResources), &module))
    return nullptr;
  return module;
}

bool ModuleHasTable(HMODULE module) {
  if (!module) module = GetModuleHandleW(nullptr);
  return module != nullptr && module == OwnModule();
}

int FoldAscii(unsigned c) { return (c >= 'a' && c <= 'z') ? static_cast<int>(c - 32) : static_cast<int>(c); }

template <typename Char>
bool SameName(const char *entry, const Char *wanted) {
  if (IS_INTRESOURCE(wanted)) return false;  // the table holds only named resources
  for (;; ++entry, ++wanted) {
    unsigned a = static_cast<unsigned char>(*entry);
    unsigned b = static_cast<unsigned>(*wanted);
    if (sizeof(Char) == 1) b &= 0xFF;
    if (b > 0x7F && b != a) return false;
    if (FoldAscii(a) != FoldAscii(b)) return false;
    if (a == 0) return true;
  }
}

const WinResourceEntry *FindEntry(HRSRC resource) {
  if (!resource) return nullptr;
  return EachEntry([resource](const WinResourceEntry *e) {
    return reinterpret_cast<HRSRC>(const_cast<WinResourceEntry *>(e)) == resource;
  });
}

template <typename Char>
HRSRC Find(HMODULE module, const Char *name, const Char *type) {
  if (!name || !type) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (!ModuleHasTable(module)) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  bool typeSeen = false;
  const WinResourceEntry *found = EachEntry([&](const WinResourceEntry *e) {
    if (!SameName(e->type, type)) return false;
    typeSeen = true;
    return SameName(e->name, name);
  });
  if (found) return reinterpret_cast<HRSRC>(const_cast<WinResourceEntry *>(found));
  SetLastError(typeSeen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND);
  return nullptr;
}

}  // namespace

HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
  return Find(module, name, type);
}

HRSRC WINAPI FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  return Find(module, name, type);
}

HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource) {
  const WinResourceEntry *e = ModuleHasTable(module) ? FindEntry(resource) : nullptr;
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  return const_cast<void *>(e->data);
}

DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource) {
  const WinResourceEntry *e = ModuleHasTable(module) ? FindEntry(resource) : nullptr;
  if (!e) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return 0;
  }
  return e->size;
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE module) {
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

void winconfig::SetExtraResources(const WinResourceEntry *table) { g_extra = table; }

LPVOID WINAPI LockResource(HGLOBAL resourceData) { return resourceData; }
