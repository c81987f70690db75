// File helpers of the platform layer: open modes, opening (with the long
// path form), the log file's append open, mapped files, directory listing,
// the module file name and small routines.
#include <cstring>
#include <cwchar>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/codepage.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/mapping.h"
#include "winapi/process.h"

// Impersonation belongs to the security stand-ins; the log opens files as
// the thread's token when they are there.
extern "C" BOOL WINAPI SetThreadToken(HANDLE *thread, HANDLE token) __attribute__((weak));
// A weak symbol has a null address when nothing defines it, so the code tests SetThreadToken and
// RevertToSelf by name before calling them. An unguarded call would jump to address 0.
extern "C" BOOL WINAPI RevertToSelf(void) __attribute__((weak));

// Splits an open mode into the four arguments CreateFile wants. Each out pointer may be null, and
// then that part is skipped.
void PalFileOpenFlags(uint32_t mode, DWORD *access, DWORD *share, DWORD *disposition,
                      DWORD *attributes) {
  DWORD a = 0;
  if (mode & PAL_FILE_READ) a |= GENERIC_READ;
  if (mode & PAL_FILE_WRITE) a |= GENERIC_WRITE;
  if (access) *access = a;
  if (share) {
    // The write bit decides first: a writer lets others read but not write, even when it reads
    // too. A plain reader accepts other writers, and a mode with neither bit shares nothing.
    if (mode & PAL_FILE_WRITE)
      *share = FILE_SHARE_READ;
    else if (mode & PAL_FILE_READ)
      *share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    else
      *share = 0;
  }
  if (disposition) {
    switch (mode & PAL_FILE_DISPOSITION_MASK) {
      case PAL_FILE_OPEN_EXISTING:
        *disposition = OPEN_EXISTING;
        break;
      case PAL_FILE_OPEN_ALWAYS:
        *disposition = OPEN_ALWAYS;
        break;
      case PAL_FILE_TRUNCATE:
        *disposition = TRUNCATE_EXISTING;
        break;
      case PAL_FILE_CREATE_ALWAYS:
        *disposition = CREATE_ALWAYS;
        break;
      case PAL_FILE_CREATE_NEW:
        *disposition = CREATE_NEW;
        break;
      default:
        // The caller's variable stays as it was, so a caller must refuse such modes itself, as
        // CreateWide does through HasDisposition.
        break;  // 0x40, 0x60, 0x70 have no disposition
    }
  }
  if (attributes) {
    *attributes = (mode & PAL_FILE_TEMPORARY)
                      ? (FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NORMAL)
                      : FILE_ATTRIBUTE_NORMAL;
  }
}

namespace {

// Must agree with the switch in PalFileOpenFlags. A new disposition value there has to be admitted
// here as well, or CreateWide refuses it.
bool HasDisposition(uint32_t mode) {
  uint32_t field = mode & PAL_FILE_DISPOSITION_MASK;
  return field != 0x40 && field != 0x60 && field != 0x70;
}

// Opens a wide path with an open mode; the long "\\?\" form when the full
// path is 260 characters or more.
DWORD CreateWide(const wchar_t *path, uint32_t mode, HANDLE *handle) {
  *handle = INVALID_HANDLE_VALUE;
  // Checked before the flags are worked out: disposition starts as OPEN_EXISTING below, and an
  // unknown value would leave it so and open an existing file instead of failing.
  if (!HasDisposition(mode)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD access = 0, share = 0, disposition = OPEN_EXISTING, attributes = 0;
  PalFileOpenFlags(mode, &access, &share, &disposition, &attributes);
  wchar_t *longPath = nullptr;
  const wchar_t *openPath = path;
  // With no buffer the call returns the size needed, terminator included. A full path of 259
  // characters therefore gives 260 and already takes the long form.
  DWORD length = GetFullPathNameW(path, 0, nullptr, nullptr);
  bool alreadyLong = wcsncmp(path, L"\\\\?\\", 4) == 0;
  if (length >= MAX_PATH && !alreadyLong) {
    // Four extra characters hold the prefix; length already covers the terminator.
    longPath = static_cast<wchar_t *>(PalMalloc((size_t(length) + 4) * sizeof(wchar_t)));
    DWORD written = 0;
    if (longPath) {
      wcscpy(longPath, L"\\\\?\\");
      written = GetFullPathNameW(path, length, longPath + 4, nullptr);
    }
    // On success written leaves out the terminator and so is below length. A value of length or
    // more means the path no longer fitted, for example because the current directory changed
    // between the two calls.
    if (!longPath || written == 0 || written >= length) {
      DWORD error = GetLastError();
      PalFree(longPath);
      longPath = nullptr;
      // With no error code to report, the open goes on with the path as given, since openPath
      // still points to it.
      if (error) return error;
    } else {
      openPath = longPath;
    }
  } else if (length == 0) {
    DWORD error = GetLastError();
    if (error) return error;
  }
  HANDLE file = CreateFileW(openPath, access, share, nullptr, disposition, attributes, nullptr);
  // The error is taken before PalFree, because releasing memory, or a free observer called from
  // there, may change the last error.
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  PalFree(longPath);
  // A failed open must not return 0, which callers read as success, so a missing error code
  // becomes ERROR_GEN_FAILURE.
  if (file == INVALID_HANDLE_VALUE) return error ? error : DWORD(ERROR_GEN_FAILURE);
  if (mode & PAL_FILE_APPEND) {
    LONG high = 0;
    // INVALID_SET_FILE_POINTER can also be the low half of a real position in a file over 4 GB, so
    // the last error decides whether the move failed.
    if (SetFilePointer(file, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != 0) {
      error = GetLastError();
      CloseHandle(file);
      // CloseHandle may have changed the last error; it is put back to match the returned code.
      // The caller's handle is still INVALID_HANDLE_VALUE here.
      SetLastError(error);
      return error;
    }
  }
  *handle = file;
  return 0;
}

// ANSI text to a wide string from the heap (PalFree it); null with the
// error on failure.
wchar_t *WidenAnsi(const char *text, DWORD &error) {
  // The length -1 makes the count include the terminator: "abc" gives 4 and an empty text gives 1,
  // so 0 can only mean failure.
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) {
    error = GetLastError();
    return nullptr;
  }
  wchar_t *wide = static_cast<wchar_t *>(PalMalloc(size_t(n) * sizeof(wchar_t)));
  if (!wide) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, n);
  return wide;
}

}  // namespace

// Opens a narrow path by widening it and going through CreateWide, so it gets the same mode checks
// and long path handling. The result is 0 or an error code, and on failure a non-null handle holds
// INVALID_HANDLE_VALUE. On success the caller closes the handle.
DWORD PalCreateFile(const char *path, uint32_t mode, HANDLE *handle) {
  if (!handle) return ERROR_INVALID_PARAMETER;
  *handle = INVALID_HANDLE_VALUE;
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  DWORD error = 0;
  wchar_t *wide = WidenAnsi(path, error);
  if (!wide) return error ? error : DWORD(ERROR_INVALID_PARAMETER);
  error = CreateWide(wide, mode, handle);
  PalFree(wide);
  return error;
}

// Opens a log file for writing at its end, as the token's user when a token is given. If the plain
// name cannot be opened, up to ten numbered names are tried. The caller owns the handle and is not
// told which name was used.
DWORD PalLogFileAppend(const char *path, HANDLE token, HANDLE *handle) {
  if (!handle || !path) return ERROR_INVALID_PARAMETER;
  if (token && SetThreadToken) SetThreadToken(nullptr, token);
  // Write-through sends each write on to the disk instead of leaving it in the system cache, so
  // written lines outlast a crash.
  const DWORD flags = FILE_FLAG_WRITE_THROUGH | FILE_ATTRIBUTE_NORMAL;
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, flags,
                            nullptr);
  DWORD error = 0;
  if (file == INVALID_HANDLE_VALUE) {
    // Another writer holds the file: the next free numbered name beside it.
    error = GetLastError();
    const char *dot = strrchr(path, '.');
    const char *slash = strrchr(path, '\\');
    // A dot before the last backslash belongs to a directory, and the number then goes at the end.
    // "C:\Temp\a.txt" becomes "C:\Temp\a.000.txt", while "C:\v1.2\log" becomes "C:\v1.2\log.000".
    if (!dot || (slash && dot < slash)) dot = path + strlen(path);
    char numbered[MAX_PATH * 2];
    // Stops at the first name that opens, trying .000 to .009; after ten failures the error of the
    // last attempt is returned.
    for (int number = 0; number < 10 && file == INVALID_HANDLE_VALUE; ++number) {
      if (PalSnprintf(numbered, sizeof(numbered), "%.*s.%03d%s", int(dot - path), path, number,
                      dot) < 0) {
        error = GetLastError();
        break;
      }
      file = CreateFileA(numbered, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, flags,
                         nullptr);
      if (file == INVALID_HANDLE_VALUE) error = GetLastError();
    }
  }
  if (file != INVALID_HANDLE_VALUE) {
    LONG high = 0;
    SetFilePointer(file, 0, &high, FILE_END);
    error = 0;
  }
  *handle = file;
  // Runs on success and failure alike, so the thread does not go on as the token's user. The last
  // error is set afterwards because this call may change it.
  if (token && RevertToSelf) RevertToSelf();
  if (error) SetLastError(error);
  return error;
}

// Maps mapped->file, which must already be open, and fills in the mapping, view and sizes. On
// failure the file stays open and remains the caller's to close.
DWORD PalMapFile(PalMappedFile *mapped, uint32_t mode, DWORD sizeLow, DWORD sizeHigh) {
  if (!mapped) return ERROR_INVALID_PARAMETER;
  // Two zero sizes ask for the whole file. The sizes found are stored in the record, so its user
  // can tell how long the view is.
  if (sizeLow == 0 && sizeHigh == 0) {
    sizeLow = GetFileSize(mapped->file, &sizeHigh);
    // A low half of 0xFFFFFFFF is also valid, as in a file of 0x1FFFFFFFF bytes, so the last error
    // must confirm the failure.
    if (sizeLow == INVALID_FILE_SIZE && GetLastError() != 0) return GetLastError();
  }
  mapped->sizeLow = sizeLow;
  mapped->sizeHigh = sizeHigh;
  bool readWrite = (mode & PAL_FILE_READ) && (mode & PAL_FILE_WRITE);
  mapped->mapping = CreateFileMappingW(mapped->file, nullptr,
                                       readWrite ? PAGE_READWRITE : PAGE_READONLY, sizeHigh,
                                       sizeLow, nullptr);
  if (!mapped->mapping) return GetLastError();
  mapped->view = MapViewOfFile(mapped->mapping,
                               readWrite ? (FILE_MAP_READ | FILE_MAP_WRITE) : FILE_MAP_READ, 0,
                               0, 0);
  if (!mapped->view) {
    DWORD error = GetLastError();
    // The mapping is closed and cleared here, which leaves PalOpenMappedFileW with just the file
    // and the record to release.
    CloseHandle(mapped->mapping);
    mapped->mapping = nullptr;
    return error;
  }
  return 0;
}

DWORD PalOpenMappedFileW(const wchar_t *path, uint32_t mode, DWORD sizeLow, DWORD sizeHigh,
                         PalMappedFile **result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  // Append is refused because a view is addressed from the start of the file and has no use for a
  // file position.
  if (!path || (mode & PAL_FILE_APPEND)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return ERROR_INVALID_PARAMETER;
  }
  PalMappedFile *mapped = static_cast<PalMappedFile *>(PalCalloc(sizeof(PalMappedFile)));
  if (!mapped) return ERROR_NOT_ENOUGH_MEMORY;
  // The zeroed record would otherwise hold a null handle; this value marks the file as not opened
  // for the clean-up below.
  mapped->file = INVALID_HANDLE_VALUE;
  // The layer's own wide open: CmnCreateFile, which takes the same steps,
  // belongs to the file streams above this layer.
  DWORD error = CreateWide(path, mode, &mapped->file);
  if (!error) error = PalMapFile(mapped, mode, sizeLow, sizeHigh);
  if (error) {
    if (mapped->file && mapped->file != INVALID_HANDLE_VALUE) CloseHandle(mapped->file);
    PalFree(mapped);
    SetLastError(error);
    return error;
  }
  *result = mapped;
  return 0;
}

DWORD PalOpenMappedFile(const char *path, uint32_t mode, DWORD sizeLow, DWORD sizeHigh,
                        PalMappedFile **result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!path) return ERROR_INVALID_PARAMETER;
  DWORD error = 0;
  wchar_t *wide = WidenAnsi(path, error);
  if (!wide) return error ? error : DWORD(ERROR_INVALID_PARAMETER);
  // The wide form sets the result and releases everything on failure, so only the widened path is
  // left to free.
  error = PalOpenMappedFileW(wide, mode, sizeLow, sizeHigh, result);
  PalFree(wide);
  return error;
}

// Takes back a record from either open function. The view goes first, then the mapping, then the
// file, the reverse of how they were made; null is ignored.
void PalCloseMappedFile(PalMappedFile *mapped) {
  if (!mapped) return;
  if (mapped->view) UnmapViewOfFile(mapped->view);
  if (mapped->mapping) CloseHandle(mapped->mapping);
  if (mapped->file && mapped->file != INVALID_HANDLE_VALUE) CloseHandle(mapped->file);
  PalFree(mapped);
}

DWORD PalGetModuleFileName(HMODULE module, wchar_t *buffer, DWORD size) {
  // GetModuleFileNameW would take null to mean the running program, so null is refused here to
  // keep a missing module from passing as that.
  if (!module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return ERROR_INVALID_HANDLE;
  }
  DWORD n = GetModuleFileNameW(module, buffer, size);
  if (n == 0) {
    DWORD error = GetLastError();
    return error ? error : DWORD(ERROR_GEN_FAILURE);
  }
  // A name that fits returns a count below size, since the terminator is not counted. A count
  // equal to size means the buffer holds a cut name.
  if (n == size && GetLastError() == ERROR_INSUFFICIENT_BUFFER) return ERROR_INSUFFICIENT_BUFFER;
  return 0;
}

namespace {

// Appends at used and moves it on, so successive calls join their texts. The result stops at 259
// characters plus the terminator, so dest must have room for MAX_PATH.
template <class C>
void CopyCut(C *dest, const C *source, size_t &used) {
  while (*source && used < MAX_PATH - 1) dest[used++] = *source++;
  dest[used] = 0;
}

// These overloads let the templates below pick the narrow or wide call from the type of the find
// data.
HANDLE FindFirstOf(const char *pattern, WIN32_FIND_DATAA *data) {
  return FindFirstFileA(pattern, data);
}
HANDLE FindFirstOf(const wchar_t *pattern, WIN32_FIND_DATAW *data) {
  return FindFirstFileW(pattern, data);
}
BOOL FindNextOf(HANDLE find, WIN32_FIND_DATAA *data) { return FindNextFileA(find, data); }
BOOL FindNextOf(HANDLE find, WIN32_FIND_DATAW *data) { return FindNextFileW(find, data); }

// The listing of directory and pattern (everything without one) in a
// record from the heap; the narrow and wide forms differ only in the text.
template <class Find, class C>
DWORD FindFirst(const C *directory, const C *pattern, const C *everything, Find **result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Find *find = static_cast<Find *>(PalMalloc(sizeof(Find)));
  if (!find) return ERROR_NOT_ENOUGH_MEMORY;
  size_t used = 0;
  find->pattern[0] = 0;
  if (directory) CopyCut(find->pattern, directory, used);
  CopyCut(find->pattern, pattern ? pattern : everything, used);
  find->firstReturned = 0;
  // This already fetches the first entry; firstReturned at 0 tells FindNext to hand that one out
  // before asking for more.
  find->find = FindFirstOf(find->pattern, &find->data);
  if (find->find == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    PalFree(find);
    return error ? error : DWORD(ERROR_FILE_NOT_FOUND);
  }
  *result = find;
  return 0;
}

// The returned name lies inside the record: the next call overwrites it and FindEnd frees it, so a
// caller that keeps it must copy it. Null means the end of the listing or an error.
template <class Find>
auto FindNext(Find *find) -> decltype(&find->data.cFileName[0]) {
  if (!find) return nullptr;
  if (!find->firstReturned) {
    find->firstReturned = 1;
    return find->data.cFileName;
  }
  return FindNextOf(find->find, &find->data) ? find->data.cFileName : nullptr;
}

// A search handle is closed with FindClose, not CloseHandle. It is valid in any record FindFirst
// returned, since a failed search frees the record there.
template <class Find>
void FindEnd(Find *find) {
  if (!find) return;
  FindClose(find->find);
  PalFree(find);
}

}  // namespace

DWORD PalFindFirstFile(const char *directory, const char *pattern, PalFindData **result) {
  return FindFirst(directory, pattern, "\\*", result);
}

DWORD PalFindFirstFileW(const wchar_t *directory, const wchar_t *pattern, PalFindDataW **result) {
  return FindFirst(directory, pattern, L"\\*", result);
}

const char *PalFindNextFile(PalFindData *find) { return FindNext(find); }

const wchar_t *PalFindNextFileW(PalFindDataW *find) { return FindNext(find); }

void PalFindClose(PalFindData *find) { FindEnd(find); }

void PalFindCloseW(PalFindDataW *find) { FindEnd(find); }

// Copies the whole text or nothing: 7 characters fit in 8 bytes, while 8 leave dest empty and
// return null. No cut text is left behind for a caller to mistake for the real one.
char *PalStrCopy(char *dest, size_t size, const char *source) {
  if (!dest || size == 0) return nullptr;
  if (!source) {
    dest[0] = 0;
    return nullptr;
  }
  size_t length = strlen(source);
  if (length >= size) {
    dest[0] = 0;
    return nullptr;
  }
  // memmove lets source and dest overlap, and the extra byte carries the terminator.
  memmove(dest, source, length + 1);
  return dest;
}

// Callers here treat a negative result as failure and do not use the text then.
int PalSnprintf(char *dest, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = CmnVsnprintf(dest, size, format, args);
  va_end(args);
  return result;
}

DWORD PalInitCriticalSection(CRITICAL_SECTION *section) {
  // Null is reported as lack of memory, so a caller can pass on the result of an allocation and
  // get a fitting code.
  if (!section) return ERROR_NOT_ENOUGH_MEMORY;
  InitializeCriticalSection(section);
  return 0;
}

DWORD PalEnterCriticalSection(CRITICAL_SECTION *section) {
  if (!section) return 1131;  // ERROR_POSSIBLE_DEADLOCK
  EnterCriticalSection(section);
  return 0;
}
