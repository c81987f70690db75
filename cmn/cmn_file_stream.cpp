// Streams over Win32 files and temporary files, with counted activations.
#include "cmn/cmn_file_stream.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/file.h"
#include "winapi/guid.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"

// Thread tokens belong to the security stand-ins; until they are part of
// the build a stream cannot open under a token (the open fails cleanly).
extern "C" {
BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token) __attribute__((weak));
BOOL WINAPI RevertToSelf(void) __attribute__((weak));
}

namespace {

const wchar_t kLongPrefix[] = L"\\\\?\\";

bool HasLongPrefix(const wchar_t *path) { return wcsncmp(path, kLongPrefix, 4) == 0; }

// A Win32 error that is never 0: a failure must carry a code.
DWORD FailureCode(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

}  // namespace

DWORD CmnCreateFile(const wchar_t *name, uint32_t mode, HANDLE *handle) {
  *handle = INVALID_HANDLE_VALUE;
  if (name == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD access = 0, share = 0, attributes = 0;
  DWORD disposition = 0xFFFFFFFF;
  PalFileOpenFlags(mode, &access, &share, &disposition, &attributes);
  if (disposition == 0xFFFFFFFF) return ERROR_INVALID_PARAMETER;

  DWORD length = GetFullPathNameW(name, 0, nullptr, nullptr);
  if (length == 0) {
    DWORD err = GetLastError();
    if (err != 0) return err;
  }
  const wchar_t *path = name;
  wchar_t *longPath = nullptr;
  if (length >= MAX_PATH && !HasLongPrefix(name)) {
    longPath = static_cast<wchar_t *>(PalMalloc((size_t(length) + 4) * sizeof(wchar_t)));
    if (longPath == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    wmemcpy(longPath, kLongPrefix, 4);
    DWORD written = GetFullPathNameW(name, length, longPath + 4, nullptr);
    if (written == 0 || written >= length) {
      DWORD err = GetLastError();
      PalFree(longPath);
      return FailureCode(err);
    }
    path = longPath;
  }
  HANDLE h = CreateFileW(path, access, share, nullptr, disposition, attributes, nullptr);
  DWORD err = GetLastError();
  PalFree(longPath);
  if (h == INVALID_HANDLE_VALUE) return FailureCode(err);
  if ((mode & cmnFileStream::OpenAppend) != 0) {
    LONG high = 0;
    DWORD low = SetFilePointer(h, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && (err = GetLastError()) != 0) {
      CloseHandle(h);
      return err;
    }
  }
  *handle = h;
  return 0;
}

DWORD CmnSetFilePointer(HANDLE handle, int64_t distance, DWORD method, uint64_t *newPosition) {
  LONG high = static_cast<LONG>(static_cast<uint64_t>(distance) >> 32);
  DWORD low = SetFilePointer(handle, static_cast<LONG>(static_cast<uint32_t>(distance)), &high,
                             method);
  if (low == INVALID_SET_FILE_POINTER) {
    DWORD err = GetLastError();
    if (err != 0) return err;
  }
  if (newPosition != nullptr) {
    *newPosition = (uint64_t(static_cast<uint32_t>(high)) << 32) | low;
  }
  return 0;
}

// ---------------------------------------------------------------------------

cmnFileStream::cmnFileStream()
    : cmnStream(0),
      handle(INVALID_HANDLE_VALUE),
      token(nullptr),
      openFlags(0),
      activations(0),
      lastOpenError(0) {}

cmnFileStream::cmnFileStream(const wchar_t *name_, uint32_t access_, uint32_t disposition,
                             uint32_t extraFlags, HANDLE token_)
    : cmnFileStream() {
  if (!open(name_, access_, disposition, extraFlags, token_)) {
    throw cmnException(getError(), "cmnFileStream::cmnFileStream", "Open failed; nm: %ls",
                       name_ != nullptr ? name_ : L"");
  }
}

cmnFileStream::~cmnFileStream() { close(); }

const wchar_t *cmnFileStream::getName() { return name.c_str(); }

HANDLE cmnFileStream::getHandle() { return handle; }

bool cmnFileStream::_impersonate(const char *function) {
  if (token == nullptr) return true;
  BOOL ok = FALSE;
  if (SetThreadToken != nullptr) {
    ok = SetThreadToken(nullptr, token);
  } else {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  }
  if (!ok) {
    DWORD err = GetLastError();
    if (err != 0) {
      PalLog(PAL_LOG_ERROR, function, "Failed to set access token for thread; err: %d",
             static_cast<int>(err));
      setError(cmnErrAccessDenied, false);
      return false;
    }
  }
  return true;
}

void cmnFileStream::_revert() {
  if (token != nullptr && RevertToSelf != nullptr) RevertToSelf();
}

bool cmnFileStream::open(const wchar_t *name_, uint32_t access_, uint32_t disposition,
                         uint32_t extraFlags, HANDLE token_) {
  uint32_t bits = disposition == OpenAlways     ? PAL_FILE_OPEN_ALWAYS
                  : disposition == CreateAlways ? PAL_FILE_CREATE_ALWAYS
                                                : PAL_FILE_OPEN_EXISTING;
  return _open(name_, access_, bits, extraFlags, token_);
}

bool cmnFileStream::_open(const wchar_t *name_, uint32_t access_, uint32_t dispositionBits,
                          uint32_t extraFlags, HANDLE token_) {
  const char kName[] = "cmnFileStream::open";
  if (handle != INVALID_HANDLE_VALUE) close();
  clearError();
  flags = (flags & ~FlagWindow) | FlagSeekable | FlagSkip;
  position = 0;
  uint32_t mode = (access_ & 3) | dispositionBits | extraFlags;
  try {
    name.clear();
    if (name_ != nullptr) name.append(name_, static_cast<uint32_t>(wcslen(name_)));
  } catch (const std::exception &e) {
    PalLog(PAL_LOG_ERROR, kName, "Exception - %s", e.what());
    setError(cmnErrOutOfMemory, true);
    lastOpenError = ERROR_FILENAME_EXCED_RANGE;
    return false;
  }
  access = access_;
  openFlags = extraFlags;
  token = token_;
  if (!_impersonate(kName)) {
    lastOpenError = ERROR_ACCESS_DENIED;
    return false;
  }
  DWORD err = CmnCreateFile(name.c_str(), mode, &handle);
  bool ok = err == 0;
  lastOpenError = err;
  if (!ok) {
    PalLog(PAL_LOG_ERROR, kName, "Could not open file; name: %ls, err: %d", name.c_str(),
           static_cast<int>(err));
    setError(cmnErrIOError, true);
    handle = INVALID_HANDLE_VALUE;
  } else {
    ++activations;
    // An appending open stands at the file's end: the position follows the
    // file pointer, or a size query or a reactivation would move later
    // writes back to the start.
    if ((extraFlags & OpenAppend) != 0) {
      uint64_t end = 0;
      if (CmnSetFilePointer(handle, 0, FILE_CURRENT, &end) == 0) position = end;
    }
  }
  _revert();
  // The caller reads the open's own error, whatever the revert did.
  SetLastError(err);
  return ok;
}

bool cmnFileStream::activate() {
  const char kName[] = "cmnFileStream::activate";
  if ((openFlags & OpenTemporary) != 0) {
    PalLog(PAL_LOG_WARNING, kName,
           "Cannot activate a stream that is opened as temporary or delete-on-close; nm: %ls",
           name.c_str());
    ++activations;
    return true;
  }
  if (activations >= 1) {
    ++activations;
    return true;
  }
  if (!_impersonate(kName)) return false;
  DWORD err = CmnCreateFile(name.c_str(), openFlags | (access & 3), &handle);
  _revert();
  if (err != 0) {
    PalLog(PAL_LOG_ERROR, kName, "Could not open file; name: %ls, err: %d", name.c_str(),
           static_cast<int>(err));
    setError(cmnErrIOError, true);
    handle = INVALID_HANDLE_VALUE;
    return false;
  }
  err = CmnSetFilePointer(handle, static_cast<int64_t>(tell()), FILE_BEGIN, nullptr);
  if (err != 0) {
    PalLog(PAL_LOG_ERROR, kName, "Could not reposition to location; nm: %ls, ofs: %I64u, err: %d",
           name.c_str(), tell(), static_cast<int>(err));
    return false;
  }
  ++activations;
  return true;
}

bool cmnFileStream::deactivate() {
  const char kName[] = "cmnFileStream::deactivate";
  if ((openFlags & OpenTemporary) != 0) {
    PalLog(PAL_LOG_WARNING, kName,
           "Cannot deactivate a stream that is opened as temporary or delete-on-close; nm: %ls",
           name.c_str());
    return true;
  }
  if (activations == 0) {
    PalLog(PAL_LOG_ERROR, kName, "Cannot deactivate stream with no activations; nm: %ls",
           name.c_str());
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (--activations != 0) return true;
  if (handle == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  if (!CloseHandle(handle)) {
    DWORD err = GetLastError();
    if (err != 0) {
      PalLog(PAL_LOG_ERROR, kName, "Failed to close file handle; nm: %ls; err: %d", name.c_str(),
             static_cast<int>(err));
      setError(cmnErrIOError, false);
      ok = false;
    }
  }
  handle = INVALID_HANDLE_VALUE;
  return ok;
}

bool cmnFileStream::close() {
  if (handle == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  if (!CloseHandle(handle)) {
    DWORD err = GetLastError();
    if (err != 0) {
      PalLog(PAL_LOG_ERROR, "cmnFileStream::close", "Failed to close file handle; nm: %ls; err: %d",
             name.c_str(), static_cast<int>(err));
      setError(cmnErrIOError, false);
      ok = false;
    }
  }
  handle = INVALID_HANDLE_VALUE;
  return ok;
}

bool cmnFileStream::_usable(const char *function, const char *message, uint32_t accessBit) {
  if (isError()) return false;
  if (activations == 0) {
    PalLog(PAL_LOG_ERROR, function, message, name.c_str());
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (accessBit != 0 && (access & accessBit) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  return true;
}

bool cmnFileStream::read(void *buffer, uint32_t size, uint32_t &count) {
  if (!_usable("cmnFileStream::read", "Attempt to read from inactive stream; nm: %ls",
               AccessRead)) {
    return false;
  }
  DWORD got = 0;
  if (!ReadFile(handle, buffer, size, &got, nullptr)) {
    setError(cmnErrIOError, true);
    return false;
  }
  count = got;
  position += got;
  return true;
}

bool cmnFileStream::peek(void *buffer, uint32_t size, uint32_t &count, bool) {
  if (!_usable("cmnFileStream::peek", "Attempt to peek from inactive stream; nm: %ls",
               AccessRead)) {
    return false;
  }
  DWORD got = 0;
  if (!ReadFile(handle, buffer, size, &got, nullptr)) {
    setError(cmnErrIOError, true);
    return false;
  }
  if (got != 0 && CmnSetFilePointer(handle, -static_cast<int64_t>(got), FILE_CURRENT, nullptr) != 0) {
    setError(cmnErrIOError, true);
    return false;
  }
  count = got;
  return true;
}

bool cmnFileStream::write(const void *buffer, uint32_t size, uint32_t &count) {
  if (!_usable("cmnFileStream::write", "Attempt to write on inactive stream; nm: %ls",
               AccessWrite)) {
    return false;
  }
  DWORD written = 0;
  if (!WriteFile(handle, buffer, size, &written, nullptr) || written < size) {
    setError(cmnErrIOError, true);
    return false;
  }
  count = written;
  position += written;
  return true;
}

uint64_t cmnFileStream::seek(int64_t offset, uint32_t origin) {
  if (!_usable("cmnFileStream::seek", "Attempt to seek on inactive stream; nm: %ls", 0)) {
    return SeekFailed;
  }
  DWORD method = origin == SeekBegin ? FILE_BEGIN : origin == SeekCurrent ? FILE_CURRENT : FILE_END;
  uint64_t result = 0;
  if (CmnSetFilePointer(handle, offset, method, &result) != 0) {
    setError(cmnErrIOError, false);
    return SeekFailed;
  }
  position = result;
  return result;
}

uint64_t cmnFileStream::getSize() {
  uint64_t size = 0;
  DWORD err = CmnSetFilePointer(handle, 0, FILE_END, &size);
  if (err != 0) {
    setError(cmnErrIOError, false);
    throw cmnException(cmnErrIOError, "cmnFileStream::getSize", "Failed to seek to file end; err: %d",
                       static_cast<int>(err));
  }
  err = CmnSetFilePointer(handle, static_cast<int64_t>(tell()), FILE_BEGIN, nullptr);
  if (err != 0) {
    setError(cmnErrIOError, true);
    throw cmnException(cmnErrIOError, "cmnFileStream::getSize",
                       "Failed to reposition to original offset; err: %d", static_cast<int>(err));
  }
  return size;
}

// ---------------------------------------------------------------------------

cmnFileTempStream::cmnFileTempStream() : cmnFileStream() {
  const char kName[] = "cmnFileTempStream::cmnFileTempStream";
  // "zq", 36 characters of GUID, ".tmp" and the terminator, one to spare.
  const DWORD kNameRoom = 44;
  // Every try of a GUID name is bounded: a name that is taken, or a file
  // made under it by someone else meanwhile, is answered by a new GUID at
  // most this many times.
  const int kMaxAttempts = 16;
  wchar_t path[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, path);
  DWORD err = 0;
  if (n == 0) {
    err = FailureCode(GetLastError());
  } else if (n > MAX_PATH || MAX_PATH - n < kNameRoom) {
    err = ERROR_INSUFFICIENT_BUFFER;
    SetLastError(err);
  }
  if (err != 0) throw cmnException(err, kName, "Failed to retrieve temporary file name");

  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    GUID guid;
    HRESULT hr = CoCreateGuid(&guid);
    if (FAILED(hr)) {
      err = ERROR_GEN_FAILURE;
      break;
    }
    int r = CmnSnwprintf(path + n, MAX_PATH - n,
                         L"%s%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.tmp", L"zq",
                         guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                         guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                         guid.Data4[6], guid.Data4[7]);
    if (r < 0) {
      err = FailureCode(GetLastError());
      break;
    }
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) {
      err = ERROR_FILE_EXISTS;
      continue;
    }
    // Created exclusively: an existing file or link of that name is never
    // opened or truncated.
    if (_open(path, AccessRead | AccessWrite, PAL_FILE_CREATE_NEW, 0, nullptr)) return;
    err = lastOpenError;
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      clearError();
      continue;
    }
    throw cmnException(FailureCode(getError()), kName,
                       "Failed to create temporary file; nm: %ls, err: %d", path,
                       static_cast<int>(err));
  }
  throw cmnException(FailureCode(err), kName, "Failed to retrieve temporary file name");
}

cmnFileTempStream::~cmnFileTempStream() {
  close();
  if (name.length() != 0) DeleteFileW(name.c_str());
}

// ---------------------------------------------------------------------------

cmnFileRandStream::cmnFileRandStream(const wchar_t *name_, uint32_t access_, uint32_t disposition,
                                     uint32_t extraFlags, HANDLE token_, unsigned int seed)
    : cmnFileStream(name_, access_, disposition, extraFlags, token_) {
  srand(seed);
}

bool cmnFileRandStream::read(void *buffer, uint32_t size, uint32_t &count) {
  uint32_t chunk = size / (1 + (static_cast<uint32_t>(rand()) & 7));
  if (chunk < 4) chunk = size;
  return cmnFileStream::read(buffer, chunk, count);
}

bool cmnFileRandStream::peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) {
  uint32_t chunk = size;
  if (acceptPartial) {
    chunk = size / (1 + (static_cast<uint32_t>(rand()) & 7));
    if (chunk < 8) chunk = size;
  }
  return cmnFileStream::peek(buffer, chunk, count, acceptPartial);
}
