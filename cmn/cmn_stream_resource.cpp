// A read-only stream over a module resource, loaded on first use.
#include "cmn/cmn_stream_resource.h"

#include <cstring>

#include "cmn/cmn_errorlog.h"
#include "pal/pal.h"
#include "winapi/lasterror.h"
#include "winapi/resource.h"

DWORD CmnLoadResource(const wchar_t *, HMODULE module, const wchar_t *type, const wchar_t *name,
                      const void **data, uint32_t *size) {
  if (data == nullptr) return ERROR_INVALID_PARAMETER;
  HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) {
    if (IS_INTRESOURCE(name)) return GetLastError();
    // Resource scripts may keep a text name with its quotes.
    size_t length = wcslen(name);
    wchar_t *quoted = static_cast<wchar_t *>(PalMalloc((length + 3) * sizeof(wchar_t)));
    if (quoted == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    quoted[0] = L'"';
    memcpy(quoted + 1, name, length * sizeof(wchar_t));
    quoted[length + 1] = L'"';
    quoted[length + 2] = 0;
    found = FindResourceW(module, quoted, type);
    DWORD err = GetLastError();
    PalFree(quoted);
    if (found == nullptr) {
      SetLastError(err);
      return err;
    }
  }
  HGLOBAL loaded = LoadResource(module, found);
  if (loaded == nullptr) return GetLastError();
  *data = LockResource(loaded);
  if (size != nullptr) *size = SizeofResource(module, found);
  return 0;
}

cmnStreamResource::cmnStreamResource(const wchar_t *moduleText_, HMODULE module_,
                                     const wchar_t *type_, const wchar_t *name_)
    : cmnStream(AccessRead),
      moduleText(moduleText_),
      type(type_),
      name(name_),
      module(module_),
      id(NoId),
      data(nullptr),
      size(0) {}

cmnStreamResource::cmnStreamResource(const wchar_t *moduleText_, HMODULE module_,
                                     const wchar_t *type_, uint32_t id_)
    : cmnStream(AccessRead),
      moduleText(moduleText_),
      type(type_),
      module(module_),
      id(id_),
      data(nullptr),
      size(0) {}

bool cmnStreamResource::_load() {
  const void *bytes = nullptr;
  uint32_t length = 0;
  if (id != NoId) {
    // An id names the resource only below 0x10000; above it would be read
    // as a pointer to a name.
    DWORD err = id < 0x10000 ? CmnLoadResource(moduleText.c_str(), module, type.c_str(),
                                               MAKEINTRESOURCEW(id), &bytes, &length)
                             : ERROR_INVALID_PARAMETER;
    if (err != 0) {
      PalLog(PAL_LOG_ERROR, "cmnStreamResource::_load",
             "Failed to load given resource; id: %u, err: %d", id, static_cast<int>(err));
      return false;
    }
  } else {
    DWORD err = CmnLoadResource(moduleText.c_str(), module, type.c_str(), name.c_str(), &bytes,
                                &length);
    if (err != 0) {
      PalLog(PAL_LOG_ERROR, "cmnStreamResource::_load",
             "Failed to load given resource; name: %ls, err: %d", name.c_str(),
             static_cast<int>(err));
      return false;
    }
  }
  data = static_cast<const unsigned char *>(bytes);
  size = length;
  return true;
}

bool cmnStreamResource::_ready() {
  if (data != nullptr) return true;
  if (_load()) return true;
  setError(cmnErrIOError, true);
  return false;
}

bool cmnStreamResource::peek(void *buffer, uint32_t want, uint32_t &count, bool) {
  count = 0;
  if (!_ready()) return false;
  if (position >= size) return true;
  uint64_t left = size - position;
  count = want < left ? want : static_cast<uint32_t>(left);
  if (count != 0) memcpy(buffer, data + position, count);
  return true;
}

bool cmnStreamResource::read(void *buffer, uint32_t want, uint32_t &count) {
  if (!peek(buffer, want, count, false)) return false;
  position += count;
  return true;
}

bool cmnStreamResource::write(const void *, uint32_t, uint32_t &count) {
  count = 0;
  setError(cmnErrAccessDenied, false);
  return false;
}

uint64_t cmnStreamResource::seek(int64_t offset, uint32_t origin) {
  if (!_ready()) return SeekFailed;
  int64_t base = origin == SeekCurrent ? static_cast<int64_t>(position)
                 : origin == SeekEnd   ? static_cast<int64_t>(size)
                                       : 0;
  // Both bases are below 2^32; only the offset can be wild.
  if (offset > int64_t(UINT32_MAX) || offset < -int64_t(UINT32_MAX) || base + offset < 0 ||
      base + offset > int64_t(size)) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  position = static_cast<uint64_t>(base + offset);
  return position;
}

uint64_t cmnStreamResource::getSize() {
  if (data == nullptr && !_load()) {
    // The store may hold no code (it is not kept in this module): a failed
    // load then still reports an I/O error, never success.
    cmnError_t code = CmnGetLastError();
    if (code == cmnErrSuccess) code = cmnErrIOError;
    setError(code, true);
    if (id != NoId) {
      throw cmnException(code, "cmnStreamResource::getSize",
                         "Failed to load resource data; id: %d, sect: %ls", static_cast<int>(id),
                         type.c_str());
    }
    throw cmnException(code, "cmnStreamResource::getSize",
                       "Failed to load resource data; nm: %ls, sect: %ls", name.c_str(),
                       type.c_str());
  }
  return size;
}
