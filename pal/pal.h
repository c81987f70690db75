// The platform layer: counted allocation, thread-local slots, the
// diagnostic log, file and time helpers.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "winapi/file.h"
#include "winapi/sync.h"
#include "winapi/wintypes.h"

// ---------------------------------------------------------------------------
// Counted allocation. Every allocating call carries the next number of one
// process-wide counter; the fail-at hook makes the request with that number
// fail. Failures return null with last error 8 (ERROR_NOT_ENOUGH_MEMORY).

void *PalMalloc(size_t size);
void *PalCalloc(size_t size);
void *PalRealloc(void *block, size_t size);  // the old block stays valid on failure
void PalFree(void *block);                   // null allowed; not counted
// A block whose address is a multiple of 2^(k mod 32); release with
// PalAlignedFree.
void *PalAlignedMalloc(size_t size, uint32_t k);
void *PalAlignedCalloc(size_t size, uint32_t k);
void PalAlignedFree(void *block);
// Hooks for driving failures: 0 turns the hook off.
uint32_t PalSetAllocFailAt(uint32_t n);
uint32_t PalGetAllocCount(void);  // the number the next request will carry
// Test seam: sees each block the module gives back (PalFree, PalAlignedFree,
// and the block a PalRealloc moves away from) with its usable size, just
// before it returns to the heap; the system's own blocks (below) are not
// shown. While one is set, every block of the module starts zeroed over its
// usable size, so what the observer sees was written in that block's own
// life, never left by an earlier owner of the memory. Null turns it off;
// returns the previous observer.
typedef void (*PalFreeObserver)(const void *block, size_t size);
PalFreeObserver PalSetFreeObserver(PalFreeObserver observer);

// The stand-in layer's own allocations are the system's: between Enter and
// Leave (nested, per thread) requests are neither counted nor failed.
void PalSystemHeapEnter(void);
void PalSystemHeapLeave(void);

// ---------------------------------------------------------------------------
// Thread-local slots: 16 entries. A slot variable holds the slot number, or
// (DWORD)-1 when it holds none.

#define PAL_TLS_SLOTS 16
#define PAL_TLS_NONE ((DWORD)0xFFFFFFFF)

DWORD PalTlsAlloc(DWORD *slotVariable);  // 0, or 8
DWORD PalTlsFree(DWORD slot);            // 0, the error of TlsFree, or 87
void *PalTlsGetValue(DWORD slot);        // null with last error 87 for a bad slot
DWORD PalTlsSetValue(DWORD slot, void *value);
void PalTlsInitialize(void);
void PalTlsFreeAll(void);

// Answers every platform service this build does not provide: last error
// 50 (ERROR_NOT_SUPPORTED), result 0.
DWORD PalNotSupported(void);

// ---------------------------------------------------------------------------
// The diagnostic log. Levels: 1 error, 2 warning, 3 trace, 4 entry, 5 exit,
// 6/16 error (DRV:/ZEM:), 7 continuation, 17 ZEM warning, 18 ZEM trace,
// 19 ZEM entry, 20 ZEM exit. Writes only through a context the thread has
// opened; every call keeps the caller's last error.

#define PAL_LOG_ERROR 1
#define PAL_LOG_WARNING 2
#define PAL_LOG_TRACE 3
#define PAL_LOG_ENTRY 4
#define PAL_LOG_EXIT 5
#define PAL_LOG_DRV_ERROR 6
#define PAL_LOG_CONTINUE 7
#define PAL_LOG_ZEM_ERROR 16
#define PAL_LOG_ZEM_WARNING 17
#define PAL_LOG_ZEM_TRACE 18
#define PAL_LOG_ZEM_ENTRY 19
#define PAL_LOG_ZEM_EXIT 20

#define PAL_LOG_FLAG_AFTER_EXIT 0x01
#define PAL_LOG_FLAG_JOB_NAME_WRITTEN 0x02
#define PAL_LOG_FLAG_DISABLED 0x04
#define PAL_LOG_FLAG_KEEP_OPEN 0x10

typedef void (*PalLogCallback)(int level, uint32_t length, const char *text, void *userData);

struct PalLogContext {
  char *path;  // the text stored behind the record
  char *jobName;
  int32_t indent;
  uint32_t errorCount;
  uint32_t lineCount;  // 0: the banner is still due
  uint32_t flags;
  int64_t openTime;  // ms since 1970 UTC
  int32_t bias[2];   // standard bias and daylight adjustment, ms
  uint32_t callbackLevels;
  PalLogCallback callback;
  CRITICAL_SECTION *lock;
  uint32_t categories;
  HANDLE token;
  void *userData;
  HANDLE file;  // INVALID_HANDLE_VALUE until opened
};

struct PalNameEntry {
  uint32_t id;
  const char *name;
};

DWORD PalLogInitialize(void);
PalLogContext *PalLogOpen(const char *defaultDir, const char *fileName, const char *jobName);
PalLogContext *PalLogOpenW(const wchar_t *defaultDir, const wchar_t *fileName,
                           const char *jobName);
DWORD PalLogSetContext(PalLogContext *context);
PalLogContext *PalLogGetContext(void);
PalLogCallback PalLogSetCallback(PalLogContext *context, uint32_t levelMask,
                                 PalLogCallback callback, void *userData);
void PalLogSetToken(PalLogContext *context, HANDLE token);
uint32_t PalLogGetCategories(void);
uint32_t PalLogSetCategories(uint32_t mask);  // returns the previous mask
void PalLogSetJobName(PalLogContext *context, const char *jobName);
PalLogContext *PalLogBumpLineCount(PalLogContext *context);
void PalLogLock(void);
void PalLogUnlock(void);
// Formats with CmnVsnprintf (the native runtime's conversions).
void PalLog(int level, const char *prefix, const char *format, ...);
void PalLogCategory(int level, uint32_t category, const char *prefix, const char *format, ...);
void PalLogV(int level, const char *prefix, const char *format, va_list args);
void PalLogHexDump(const char *name, uint32_t count, const char *label, const void *data,
                   int withText);
void PalLogClose(PalLogContext *context);
void PalLogTerminate(void);
const char *PalLookupName(const PalNameEntry *table, uint32_t count, uint32_t id);

// ---------------------------------------------------------------------------
// Files. Open mode bits: 0x01 read, 0x02 write, 0x70 disposition field
// (0x00 open existing, 0x10 open always, 0x20 truncate, 0x30 create always,
// 0x50 create new), 0x100 append, 0x200 temporary (delete on close).

#define PAL_FILE_READ 0x01
#define PAL_FILE_WRITE 0x02
#define PAL_FILE_DISPOSITION_MASK 0x70
#define PAL_FILE_OPEN_EXISTING 0x00
#define PAL_FILE_OPEN_ALWAYS 0x10
#define PAL_FILE_TRUNCATE 0x20
#define PAL_FILE_CREATE_ALWAYS 0x30
#define PAL_FILE_CREATE_NEW 0x50
#define PAL_FILE_APPEND 0x100
#define PAL_FILE_TEMPORARY 0x200

// Each output is optional. Disposition field values 0x40, 0x60 and 0x70
// leave the disposition output unset.
void PalFileOpenFlags(uint32_t mode, DWORD *access, DWORD *share, DWORD *disposition,
                      DWORD *attributes);
// 0 or a Win32 error; a mode without a disposition is refused with 87.
DWORD PalCreateFile(const char *path, uint32_t mode, HANDLE *handle);
DWORD PalLogFileAppend(const char *path, HANDLE token, HANDLE *handle);

struct PalMappedFile {
  HANDLE file;
  HANDLE mapping;
  void *view;
  DWORD sizeLow;
  DWORD sizeHigh;
};
DWORD PalMapFile(PalMappedFile *mapped, uint32_t mode, DWORD sizeLow, DWORD sizeHigh);
DWORD PalOpenMappedFile(const char *path, uint32_t mode, DWORD sizeLow, DWORD sizeHigh,
                        PalMappedFile **result);
DWORD PalOpenMappedFileW(const wchar_t *path, uint32_t mode, DWORD sizeLow, DWORD sizeHigh,
                         PalMappedFile **result);
void PalCloseMappedFile(PalMappedFile *mapped);

DWORD PalGetModuleFileName(HMODULE module, wchar_t *buffer, DWORD size);

struct PalFindData {
  char pattern[MAX_PATH];
  WIN32_FIND_DATAA data;
  HANDLE find;
  int firstReturned;
};
struct PalFindDataW {
  wchar_t pattern[MAX_PATH];
  WIN32_FIND_DATAW data;
  HANDLE find;
  int firstReturned;
};
// A null pattern lists everything ("*"). The record is released with
// PalFindClose / PalFindCloseW.
DWORD PalFindFirstFile(const char *directory, const char *pattern, PalFindData **result);
DWORD PalFindFirstFileW(const wchar_t *directory, const wchar_t *pattern,
                        PalFindDataW **result);
const char *PalFindNextFile(PalFindData *find);  // the next name, null at the end
const wchar_t *PalFindNextFileW(PalFindDataW *find);
void PalFindClose(PalFindData *find);
void PalFindCloseW(PalFindDataW *find);

// ---------------------------------------------------------------------------
// Time.

int64_t PalTimeMs(void);  // ms since 1970-01-01 UTC
void PalTimeZoneBiasMs(int32_t bias[2]);
// "hh:mm:ss.mmm" of the local time of timeMs (bias pair optional).
int PalFormatClock(char *buffer, size_t size, int64_t timeMs, const int32_t *bias);
int PalFormatClockW(wchar_t *buffer, size_t size, int64_t timeMs, const int32_t *bias);
// strftime / wcsftime of the local time; 0, or 31 when nothing was produced.
DWORD PalFormatTime(char *buffer, size_t size, const char *format, int64_t timeMs,
                    const int32_t *bias);
DWORD PalFormatTimeW(wchar_t *buffer, size_t size, const wchar_t *format, int64_t timeMs,
                     const int32_t *bias);

// ---------------------------------------------------------------------------
// Small routines.

char *PalStrCopy(char *dest, size_t size, const char *source);  // null on failure
int PalSnprintf(char *dest, size_t size, const char *format, ...);
DWORD PalInitCriticalSection(CRITICAL_SECTION *section);   // 0 or 8
DWORD PalEnterCriticalSection(CRITICAL_SECTION *section);  // 0 or 1131
