// The per-thread last-error store and the error log that collects a piece of
// work's errors.
#include "cmn/cmn_errorlog.h"

#include <cstring>
#include <new>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/codepage.h"
#include "winapi/lasterror.h"

#if defined(__i386__)
static_assert(sizeof(cmnErrorLog::GenericEntry) == cmnErrorLog::EntrySlot,
              "the arena holds exactly 16 generic entries");
#endif

namespace {

// Process-wide slot variables; PAL_TLS_NONE while not allocated.
DWORD g_lastErrorSlot = PAL_TLS_NONE;
DWORD g_activeLogSlot = PAL_TLS_NONE;

// The slot reads and writes keep the caller's Win32 last error.
void *SlotGet(DWORD slot) {
  if (slot == PAL_TLS_NONE) return nullptr;
  DWORD saved = GetLastError();
  void *value = PalTlsGetValue(slot);
  SetLastError(saved);
  return value;
}

void BoundedAppend(char *dest, size_t size, const char *text) {
  size_t used = strnlen(dest, size);
  if (used + 1 >= size) return;
  size_t room = size - used - 1;
  size_t n = strnlen(text, room);
  memcpy(dest + used, text, n);
  dest[used + n] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Last-error store

void CmnInitLastError() {
  if (g_lastErrorSlot != PAL_TLS_NONE) return;
  DWORD err = PalTlsAlloc(&g_lastErrorSlot);
  if (err != 0) {
    throw cmnException(CmnErrorFromWin32(err), "CmnInitLastError",
                       "Failed to initialize error store; err: %u", err);
  }
}

void CmnDeinitLastError() {
  if (g_lastErrorSlot == PAL_TLS_NONE) return;
  DWORD err = PalTlsFree(g_lastErrorSlot);
  if (err != 0) {
    throw cmnException(CmnErrorFromWin32(err), "CmnDeinitLastError",
                       "Failed to deinitialize error store; err: %u", err);
  }
  g_lastErrorSlot = PAL_TLS_NONE;
}

cmnError_t CmnGetLastError() {
  return static_cast<cmnError_t>(reinterpret_cast<uintptr_t>(SlotGet(g_lastErrorSlot)));
}

uint32_t CmnSetLastError(cmnError_t code) {
  if (g_lastErrorSlot == PAL_TLS_NONE) return ERROR_INVALID_PARAMETER;
  DWORD saved = GetLastError();
  DWORD err = PalTlsSetValue(g_lastErrorSlot, reinterpret_cast<void *>(uintptr_t(code)));
  SetLastError(saved);
  return err;
}

// ---------------------------------------------------------------------------
// Entries

cmnErrorLog::Entry::~Entry() {}

bool cmnErrorLog::Entry::getInfo(uint32_t, uint32_t, uint32_t) {
  CmnSetLastError(cmnErrUnsupportedOperation);
  return false;
}

void *cmnErrorLog::Entry::operator new(size_t bytes) {
  cmnErrorLog *log = static_cast<cmnErrorLog *>(SlotGet(g_activeLogSlot));
  if (log == nullptr) {
    throw cmnException(cmnErrGeneral, "cmnErrorLog::Entry::operator new",
                       "No active log to add entry to");
  }
  void *place = bytes <= UINT32_MAX ? log->allocate(static_cast<uint32_t>(bytes)) : nullptr;
  if (place == nullptr) throw std::bad_alloc();
  return place;
}

cmnErrorLog::GenericEntry::GenericEntry(const char *text) : message(text) {}

cmnErrorLog::GenericEntry::~GenericEntry() {}

bool cmnErrorLog::GenericEntry::getMessage(wchar_t *buffer, uint32_t &size) {
  int needed = MultiByteToWideChar(CP_ACP, 0, message.c_str(), -1, nullptr, 0);
  if (needed <= 0) {
    DWORD err = GetLastError();
    if (err != 0) {
      CmnSetLastError(err);
      return false;
    }
  }
  if (static_cast<uint32_t>(needed) > size) {
    CmnSetLastError(cmnErrBufferTooSmall);
    size = static_cast<uint32_t>(needed);
    return false;
  }
  int written = MultiByteToWideChar(CP_ACP, 0, message.c_str(), -1, buffer,
                                    static_cast<int>(size));
  size = written > 0 ? static_cast<uint32_t>(written) : 0;
  return true;
}

// ---------------------------------------------------------------------------
// The log

cmnErrorLog::cmnErrorLog(uint32_t maxEntries_)
    : flags(0),
      maxEntries(maxEntries_),
      arenaSize(ArenaSize),
      arena(new unsigned char[ArenaSize]),
      arenaUsed(0) {
  if (g_activeLogSlot == PAL_TLS_NONE) {
    DWORD err = PalTlsAlloc(&g_activeLogSlot);
    if (err != 0) {
      delete[] arena;
      throw cmnException(CmnErrorFromWin32(err), "cmnErrorLog::cmnErrorLog",
                         "Failed to initialize active  error logging store; err: %u", err);
    }
  }
  setActive(this);
}

cmnErrorLog::~cmnErrorLog() {
  clear();
  // A destroyed log must not stay the thread's active log.
  if (GetActive() == this) setActive(nullptr);
  delete[] arena;
}

void cmnErrorLog::setActive(cmnErrorLog *log) {
  if (g_activeLogSlot != PAL_TLS_NONE) {
    DWORD saved = GetLastError();
    PalTlsSetValue(g_activeLogSlot, log);
    SetLastError(saved);
  }
  CmnSetLastError(cmnErrSuccess);
}

cmnErrorLog *cmnErrorLog::GetActive() {
  return static_cast<cmnErrorLog *>(SlotGet(g_activeLogSlot));
}

void *cmnErrorLog::allocate(uint32_t bytes) {
  if (bytes > arenaSize - arenaUsed) return nullptr;
  void *place = arena + arenaUsed;
  arenaUsed += bytes;
  return place;
}

void cmnErrorLog::clear() {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (*it != nullptr) delete *it;
  }
  entries.clear();
  arenaUsed = 0;
}

void cmnErrorLog::add(Entry *entry) {
  if (entries.size() >= maxEntries || (flags & FlagDisabled) != 0) {
    delete entry;
    return;
  }
  try {
    entries.push_back(entry);
  } catch (const std::exception &e) {
    CmnSetErrorFromException("cmnErrorLog::add", e);
    delete entry;
  }
}

void cmnErrorLog::add(const char *text) {
  if (entries.size() >= maxEntries || (flags & FlagDisabled) != 0) return;
  GenericEntry *entry = nullptr;
  try {
    // The arena is checked here so that a full arena keeps an empty place.
    void *place = allocate(sizeof(GenericEntry));
    if (place != nullptr) entry = ::new (place) GenericEntry(text);
    entries.push_back(entry);
  } catch (const std::exception &e) {
    CmnSetErrorFromException("cmnErrorLog::add", e);
    if (entry != nullptr) delete entry;
  }
}

void cmnErrorLog::_add(uint32_t, cmnError_t code, uint32_t mode, const char *function,
                       const char *format, va_list args) {
  char text[512];
  text[0] = '\0';
  int r = -1;
  if (format != nullptr) {
    va_list copy;
    va_copy(copy, args);
    r = CmnVsnprintf(text, sizeof(text), format, copy);
    va_end(copy);
  }
  if (r <= 0) {
    strcpy(text, "Generic Exception (Invalid Error Format)");
  }
  if (code != cmnErrSuccess) {
    BoundedAppend(text, sizeof(text), ";  Error: ");
    BoundedAppend(text, sizeof(text), CmnGetErrorText(code));
  }
  add(text);
  if (mode == ModeLog) {
    PalLog(PAL_LOG_ERROR, function, "%s", text);
  } else if (mode == ModeThrow) {
    throw cmnException(code, function, "%s", text);
  }
}

void cmnErrorLog::add(uint32_t leading, cmnError_t code, uint32_t mode, const char *function,
                      const char *format, ...) {
  va_list args;
  va_start(args, format);
  try {
    _add(leading, code, mode, function, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void cmnErrorLog::add(uint32_t leading, const std::exception &e, uint32_t mode,
                      const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  try {
    _add(leading, CmnErrorFromException(e), mode, function, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

cmnErrorLog *cmnErrorLog::_activeOrThrow(const char *function, const char *text) {
  cmnErrorLog *log = GetActive();
  if (log == nullptr) throw cmnException(cmnErrGeneral, function, "%s", text);
  return log;
}

void cmnErrorLog::Add(Entry *entry) {
  _activeOrThrow("cmnErrorLog::Add", "No active log")->add(entry);
}

void cmnErrorLog::Add(const char *message) {
  _activeOrThrow("cmnErrorLog::Add", "No active log")->add(message);
}

void cmnErrorLog::Add(uint32_t leading, cmnError_t code, uint32_t mode, const char *function,
                      const char *format, ...) {
  cmnErrorLog *log = _activeOrThrow("cmnErrorLog::Add", "No active log");
  CmnSetLastError(code);
  va_list args;
  va_start(args, format);
  try {
    log->_add(leading, code, mode, function, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}

void cmnErrorLog::Add(uint32_t leading, const std::exception &e, uint32_t mode,
                      const char *function, const char *format, ...) {
  cmnErrorLog *log = _activeOrThrow("cmnErrorLog::Add", "No active log");
  cmnError_t code = CmnErrorFromException(e);
  CmnSetLastError(code);
  va_list args;
  va_start(args, format);
  try {
    log->_add(leading, code, mode, function, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
}
