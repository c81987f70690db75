// The platform layer's diagnostic log. Writes only through a context that
// the thread has opened; every writing call keeps the caller's last error.
#include <cstdarg>
#include <cstring>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/codepage.h"
#include "winapi/debug.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/registry.h"

// Either function may be absent at run time, in which case its address is null; Impersonate and
// Revert test for that.
extern "C" BOOL WINAPI SetThreadToken(HANDLE *thread, HANDLE token) __attribute__((weak));
extern "C" BOOL WINAPI RevertToSelf(void) __attribute__((weak));

namespace {

// Index into the slot table of PalTlsAlloc, which keeps the address of this variable and resets it
// when the slot is freed. It must therefore stay a static. While it is PAL_TLS_NONE, lookups give
// null and logging does nothing.
DWORD g_logSlot = PAL_TLS_NONE;
bool g_logSlotAllocated = false;

// Includes the terminator, so a line carries at most 2047 characters, with any job header in front
// of it counted in.
constexpr size_t kLineSize = 2048;

// Saves the last error when made and puts it back on every return path. Even a successful
// TlsGetValue resets the last error, so a mere context lookup needs this. It belongs first in a
// function, before any other call.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

// Null when the slot is not allocated or this thread has no context. It may change the last error,
// so its callers hold a KeepLastError.
PalLogContext *ThreadContext() {
  return static_cast<PalLogContext *>(PalTlsGetValue(g_logSlot));
}

// Impersonate and Revert must be called in pairs with the same token. Without a token both do
// nothing, and the thread keeps the identity it has.
void Impersonate(HANDLE token) {
  if (token && SetThreadToken) SetThreadToken(nullptr, token);
}
void Revert(HANDLE token) {
  if (token && RevertToSelf) RevertToSelf();
}

// Levels with no text of their own, 3 for instance, give an empty string and not null, so the
// result can go straight to Append.
const char *LevelPrefix(int level) {
  switch (level) {
    case 1:
      return ">>>ERROR>>>";
    case 2:
      return ">>>WARNING>>>";
    case 4:
      return "->";
    case 5:
      return "<-";
    case 6:
      return "DRV: >>>ERROR>>>";
    case 16:
      return "ZEM: >>>ERROR>>>";
    case 17:
      return "ZEM: >>>WARNING>>>";
    case 18:
      return "ZEM: ";
    case 19:
      return "ZEM: ->";
    case 20:
      return "ZEM: <-";
    default:
      return "";
  }
}

// The line under construction; each piece is cut to the room left.
class LineBuilder {
 public:
  void Append(const char *text) {
    while (*text && length_ < kLineSize - 1) line_[length_++] = *text++;
    line_[length_] = 0;
  }
  void Blanks(size_t n) {
    while (n-- && length_ < kLineSize - 1) line_[length_++] = ' ';
    line_[length_] = 0;
  }
  void Format(const char *format, ...) {
    va_list args;
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
  }
  void FormatV(const char *format, va_list args) {
    int n = CmnVsnprintf(line_ + length_, kLineSize - length_, format, args);
    // A negative result adds nothing, and the terminator returns to the old end, which drops any
    // part already written.
    if (n > 0) length_ += size_t(n);
    line_[length_] = 0;
  }
  // 0 for an empty line; WriteLine uses it to see whether the text already ends in a newline.
  char Last() const { return length_ ? line_[length_ - 1] : 0; }
  const char *Text() const { return line_; }
  size_t Length() const { return length_; }

 private:
  char line_[kLineSize] = {};
  size_t length_ = 0;
};

void Clock(LineBuilder &line, int64_t timeMs, const int32_t *bias) {
  char clock[32];
  if (PalFormatClock(clock, sizeof(clock), timeMs, bias) > 0) line.Append(clock);
}

// A log file is written only when it is this user's own and no one else may
// write it: a file another user made beforehand would hand that user every
// line. Such a file is closed and the context's path emptied, so nothing
// more is tried, and the debugger output says why, once.
bool KeepIfPrivate(PalLogContext *context, HANDLE file) {
  // A refused handle is closed here, so after false the caller must not use or close it.
  if (winapi::FileIsPrivate(file)) return true;
  CloseHandle(file);
  // The fixed text takes 68 characters and a path made by PalLogOpen at most 259, so the report
  // and its terminator need 328 of the 356 bytes.
  char report[MAX_PATH + 96];
  if (PalSnprintf(report, sizeof(report),
                  "Log file not used: %s is not this user's own, or others may write it\r\n",
                  context->path) > 0)
    OutputDebugStringA(report);
  // The path shares the context's memory block, so it is emptied in place and not freed. Lines
  // still go to the callback afterwards.
  context->path[0] = 0;
  return false;
}

// Common core of PalLog, PalLogCategory and PalLogV. It builds the complete line in memory, then
// sends it to the log file, the callback or both, and uses up args on the way.
void WriteLine(int level, uint32_t category, const char *prefix, const char *format,
               va_list args) {
  KeepLastError keep;
  PalLogContext *context = ThreadContext();
  if (!context) return;
  // Category 0 passes whatever the mask. Otherwise one shared bit is enough: with mask 6, category
  // 4 is logged and category 1 is dropped.
  if (category != 0 && !(category & context->categories)) return;
  if (context->flags & PAL_LOG_FLAG_DISABLED) return;
  // Held until the line has been written and the callback has returned, so threads sharing a
  // context cannot mix their lines or disturb the indent and counters. A thread inside PalLogLock
  // can still log, because a critical section may be entered again by its owner.
  if (context->lock) EnterCriticalSection(context->lock);
  int64_t now = PalTimeMs();
  DWORD thread = GetCurrentThreadId();
  LineBuilder line;
  // The header goes out in front of the first line. PalLogBumpLineCount makes the count non-zero
  // and so suppresses it.
  if (context->lineCount == 0) {
    line.Append("----------------------------------\r\nJOB ENTER: ");
    Clock(line, PalTimeMs(), context->bias);
    line.Format(":%02X \r\n", thread);
  }
  // The flag keeps the name to one appearance until PalLogSetJobName clears it.
  if (context->jobName && !(context->flags & PAL_LOG_FLAG_JOB_NAME_WRITTEN)) {
    line.Format("JOB NAME: %s\r\n", context->jobName);
    context->flags |= PAL_LOG_FLAG_JOB_NAME_WRITTEN;
  }
  if (level == PAL_LOG_CONTINUE) {
    // Blanks stand where other lines have the clock and thread number.
    line.Blanks(17);
  } else {
    Clock(line, now, context->bias);
    line.Format(":%02X ", thread);
  }
  bool afterExit = (context->flags & PAL_LOG_FLAG_AFTER_EXIT) != 0;
  if (level == PAL_LOG_EXIT || level == PAL_LOG_ZEM_EXIT) {
    // Lowered before the blanks are worked out, so an exit line stands at the same depth as its
    // entry line.
    context->indent -= 1;
    context->flags |= PAL_LOG_FLAG_AFTER_EXIT;
  } else if (level != PAL_LOG_CONTINUE) {
    context->flags &= ~uint32_t(PAL_LOG_FLAG_AFTER_EXIT);
  }
  int32_t depth = context->indent;
  // A continuation hangs one level below the line it continues. After an entry the indent is
  // already raised, but after an exit it is already lowered, so one is added back. Continuations
  // leave the flag alone, so a run of them stays aligned.
  if (level == PAL_LOG_CONTINUE && afterExit) depth += 1;
  // More exits than entries make depth negative, which gives no blanks. Depth 3 gives 6, and from
  // depth 16 on the width stays at 32, though indent itself goes on counting.
  int32_t blanks = depth > 0 ? 2 * depth : 0;
  line.Blanks(size_t(blanks > 32 ? 32 : blanks));
  // Lines stopped by the category mask or the disabled flag returned earlier and are not counted
  // as errors.
  if (level == PAL_LOG_ERROR || level == PAL_LOG_DRV_ERROR || level == PAL_LOG_ZEM_ERROR)
    context->errorCount += 1;
  bool callerPrefix = false;
  if (level == PAL_LOG_CONTINUE) {
    line.Blanks(1);
  } else {
    line.Append(LevelPrefix(level));
    // Raised after this line's own blanks, so the entry stays at the outer depth and what follows
    // moves in.
    if (level == PAL_LOG_ENTRY || level == PAL_LOG_ZEM_ENTRY) context->indent += 1;
    if (prefix) {
      line.Append(prefix);
      callerPrefix = true;
    }
  }
  if (format) {
    // The colon appears only after a caller's prefix: level 1 with prefix "Open" and text "failed"
    // gives ">>>ERROR>>>Open: failed".
    if (level != PAL_LOG_CONTINUE && callerPrefix) line.Append(": ");
    line.FormatV(format, args);
    if (line.Last() != '\n') line.Append("\r\n");
  } else {
    line.Append("\r\n");
  }
  context->lineCount += 1;

  // Level n answers to bit n - 1, so level 4 tests mask 8. The range check keeps the shift within
  // 32 bits.
  bool toCallback = context->callback && level >= 1 && level <= 32 &&
                    (context->callbackLevels & (1u << (level - 1)));
  if (context->flags & PAL_LOG_FLAG_KEEP_OPEN) {
    if (context->path && context->path[0]) {
      // Opened on the first line that needs it and kept for later ones. After a failed open the
      // next line tries again, whereas a file KeepIfPrivate refuses ends the attempts because the
      // path is then empty.
      if (context->file == INVALID_HANDLE_VALUE || context->file == nullptr) {
        HANDLE file = INVALID_HANDLE_VALUE;
        // PalLogFileAppend takes on and drops the token by itself, so in this branch only the
        // callback needs Impersonate and Revert.
        if (PalLogFileAppend(context->path, context->token, &file) == 0 &&
            KeepIfPrivate(context, file))
          context->file = file;
      }
      if (context->file != INVALID_HANDLE_VALUE && context->file != nullptr) {
        DWORD written = 0;
        WriteFile(context->file, line.Text(), DWORD(line.Length()), &written, nullptr);
      }
    }
    if (toCallback) {
      Impersonate(context->token);
      context->callback(level, uint32_t(line.Length()), line.Text(), context->userData);
      Revert(context->token);
    }
  } else {
    // Here the file is opened, written and closed for each line, and the token covers all of that
    // and the callback. The numbered names of PalLogFileAppend are not tried in this branch.
    Impersonate(context->token);
    if (context->path && context->path[0]) {
      HANDLE file = INVALID_HANDLE_VALUE;
      if (PalCreateFile(context->path, PAL_FILE_WRITE | PAL_FILE_OPEN_ALWAYS | PAL_FILE_APPEND,
                        &file) == 0 &&
          KeepIfPrivate(context, file)) {
        DWORD written = 0;
        WriteFile(file, line.Text(), DWORD(line.Length()), &written, nullptr);
        CloseHandle(file);
      }
    }
    if (toCallback)
      context->callback(level, uint32_t(line.Length()), line.Text(), context->userData);
    Revert(context->token);
  }
  if (context->lock) LeaveCriticalSection(context->lock);
}

// Appends text to a bounded path buffer of MAX_PATH characters.
void AppendPath(char *path, const char *text) {
  // The buffer must already hold a terminated string, so callers set its first character to 0
  // beforehand. Text beyond 259 characters is cut.
  size_t used = strlen(path);
  while (*text && used < MAX_PATH - 1) path[used++] = *text++;
  path[used] = 0;
}

}  // namespace

// Can be called repeatedly; once the slot exists it returns 0 at once. PalTlsAlloc stores the slot
// number in g_logSlot itself.
DWORD PalLogInitialize(void) {
  KeepLastError keep;
  if (g_logSlotAllocated) return 0;
  DWORD error = PalTlsAlloc(&g_logSlot);
  if (error == 0) g_logSlotAllocated = true;
  return error;
}

// Sets the context for the calling thread alone. Another thread joins the same log by passing the
// same context, and null detaches the thread. The context replaced is not closed.
DWORD PalLogSetContext(PalLogContext *context) {
  KeepLastError keep;
  if (!g_logSlotAllocated) {
    DWORD error = PalLogInitialize();
    if (error) return error;
  }
  return PalTlsSetValue(g_logSlot, context);
}

PalLogContext *PalLogGetContext(void) {
  KeepLastError keep;
  return ThreadContext();
}

// Builds the path and context and makes it the calling thread's own. The log file is not touched
// until the first line is written. The caller releases the context with PalLogClose; null means
// failure, with the last error set.
PalLogContext *PalLogOpen(const char *defaultDir, const char *fileName, const char *jobName) {
  char path[MAX_PATH];
  path[0] = 0;
  // A name starting with a slash or a drive such as "C:" is used as it stands. The test for an
  // empty name comes before the second character is read.
  if (fileName && (fileName[0] == '\\' || fileName[0] == '/' ||
                   (fileName[0] && fileName[1] == ':'))) {
    AppendPath(path, fileName);
  } else {
    // One byte more than the size offered to the registry, so a value that fills all 260 bytes
    // still has room for the terminator at index 260.
    char directory[MAX_PATH + 1];
    directory[0] = 0;
    bool haveDirectory = false;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Verdanel Imaging", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
      DWORD size = MAX_PATH;
      if (RegQueryValueExA(key, "OutputDir", nullptr, nullptr, reinterpret_cast<BYTE *>(directory),
                           &size) == ERROR_SUCCESS) {
        // The value need not carry its terminator.
        directory[size < MAX_PATH ? size : MAX_PATH] = 0;
        haveDirectory = true;
      }
      RegCloseKey(key);
    }
    if (!haveDirectory) {
      // A failed query may have left something in the buffer, and AppendPath needs a terminated
      // string to start from.
      directory[0] = 0;
      AppendPath(directory, defaultDir ? defaultDir : "C:\\Temp");
    }
    AppendPath(path, directory);
    size_t length = strlen(path);
    // Adds the separator only where it is lacking: both "C:\Temp" and "C:\Temp\" give
    // "C:\Temp\palLog.txt" when no name is passed.
    if (length == 0 || path[length - 1] != '\\') AppendPath(path, "\\");
    AppendPath(path, fileName ? fileName : "palLog.txt");
  }
  size_t pathLength = strlen(path);
  PalLogContext *context =
      static_cast<PalLogContext *>(PalCalloc(sizeof(PalLogContext) + pathLength + 1));
  if (!context) return nullptr;
  context->path = reinterpret_cast<char *>(context + 1);
  memcpy(context->path, path, pathLength + 1);
  context->openTime = PalTimeMs();
  PalTimeZoneBiasMs(context->bias);
  context->flags = PAL_LOG_FLAG_KEEP_OPEN;
  context->file = INVALID_HANDLE_VALUE;
  DWORD error = 0;
  if (jobName) {
    size_t length = strlen(jobName);
    context->jobName = static_cast<char *>(PalMalloc(length + 1));
    if (!context->jobName)
      error = ERROR_NOT_ENOUGH_MEMORY;
    else
      memcpy(context->jobName, jobName, length + 1);
  }
  // Tells a lock that is set up from one merely allocated; only the former may go to
  // DeleteCriticalSection.
  bool lockReady = false;
  if (!error) {
    context->lock = static_cast<CRITICAL_SECTION *>(PalMalloc(sizeof(CRITICAL_SECTION)));
    if (!context->lock)
      error = ERROR_NOT_ENOUGH_MEMORY;
    else if ((error = PalInitCriticalSection(context->lock)) == 0)
      lockReady = true;
  }
  // The context slot is made here when no one has made it yet.
  if (!error) error = PalLogSetContext(context);
  if (error) {
    if (lockReady) DeleteCriticalSection(context->lock);
    PalFree(context->lock);
    PalFree(context->jobName);
    PalFree(context);
    // Keeps the thread's slot from pointing to the freed context. A context the thread had before
    // is detached as well.
    if (g_logSlotAllocated) PalTlsSetValue(g_logSlot, nullptr);
    SetLastError(error);
    return nullptr;
  }
  return context;
}

// Narrows the names to the ANSI code page and hands over to PalLogOpen. Null arguments stay null
// so that its defaults apply, and a name that does not fit in MAX_PATH bytes fails the call.
PalLogContext *PalLogOpenW(const wchar_t *defaultDir, const wchar_t *fileName,
                           const char *jobName) {
  char directory[MAX_PATH], name[MAX_PATH];
  if (defaultDir && WideCharToMultiByte(CP_ACP, 0, defaultDir, -1, directory, MAX_PATH, nullptr,
                                        nullptr) == 0)
    return nullptr;
  if (fileName &&
      WideCharToMultiByte(CP_ACP, 0, fileName, -1, name, MAX_PATH, nullptr, nullptr) == 0)
    return nullptr;
  return PalLogOpen(defaultDir ? directory : nullptr, fileName ? name : nullptr, jobName);
}

// A mask of 3 selects levels 1 and 2. The previous function is returned so it can be put back
// later, but its mask and user data are not.
PalLogCallback PalLogSetCallback(PalLogContext *context, uint32_t levelMask,
                                 PalLogCallback callback, void *userData) {
  if (!context) return nullptr;
  PalLogCallback previous = context->callback;
  context->callbackLevels = levelMask;
  context->callback = callback;
  context->userData = userData;
  return previous;
}

void PalLogSetToken(PalLogContext *context, HANDLE token) {
  // The handle is stored as it is and PalLogClose does not close it, so the caller must keep it
  // open while the context is in use.
  if (context) context->token = token;
}

uint32_t PalLogGetCategories(void) {
  PalLogContext *context = PalLogGetContext();
  // 0 stands both for a thread without a context and for an empty mask.
  return context ? context->categories : 0;
}

uint32_t PalLogSetCategories(uint32_t mask) {
  PalLogContext *context = PalLogGetContext();
  if (!context) return 0;
  uint32_t previous = context->categories;
  context->categories = mask;
  return previous;
}

// Keeps its own copy of the name. The old copy is freed first, so jobName must not point into it.
// If memory runs out the context is left without a name.
void PalLogSetJobName(PalLogContext *context, const char *jobName) {
  if (!context) return;
  KeepLastError keep;
  PalFree(context->jobName);
  context->jobName = nullptr;
  if (jobName) {
    size_t length = strlen(jobName);
    context->jobName = static_cast<char *>(PalMalloc(length + 1));
    if (context->jobName) memcpy(context->jobName, jobName, length + 1);
  }
  // Makes the next line written carry the new name.
  context->flags &= ~uint32_t(PAL_LOG_FLAG_JOB_NAME_WRITTEN);
}

PalLogContext *PalLogBumpLineCount(PalLogContext *context) {
  if (context) context->lineCount += 1;
  return context;
}

// Keeps several log calls together as one block. The thread must have the same context at
// PalLogUnlock as here, since both look the lock up through the slot.
void PalLogLock(void) {
  PalLogContext *context = PalLogGetContext();
  if (context && context->lock) EnterCriticalSection(context->lock);
}

void PalLogUnlock(void) {
  PalLogContext *context = PalLogGetContext();
  if (context && context->lock) LeaveCriticalSection(context->lock);
}

void PalLog(int level, const char *prefix, const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(level, 0, prefix, format, args);
  va_end(args);
}

void PalLogCategory(int level, uint32_t category, const char *prefix, const char *format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(level, category, prefix, format, args);
  va_end(args);
}

void PalLogV(int level, const char *prefix, const char *format, va_list args) {
  va_list copy;
  // WriteLine uses up the list it is given; the copy leaves the caller's args fit for another use.
  va_copy(copy, args);
  WriteLine(level, 0, prefix, format, copy);
  va_end(copy);
}

void PalLogHexDump(const char *name, uint32_t count, const char *label, const void *data,
                   int withText) {
  KeepLastError keep;
  // Without a context nothing would be written, so the formatting is skipped.
  if (!PalLogGetContext()) return;
  if (label) {
    if (name)
      PalLog(PAL_LOG_CONTINUE, nullptr, "%s: %u, %s:", name, count, label);
    else
      PalLog(PAL_LOG_CONTINUE, nullptr, "%s:", label);
  }
  if (!data) return;
  const unsigned char *bytes = static_cast<const unsigned char *>(data);
  const uint32_t perLine = withText ? 32 : 64;
  static const char hex[] = "0123456789ABCDEF";
  for (uint32_t offset = 0; offset < count; offset += perLine) {
    // The last row may be short: 70 bytes without text make rows of 64 and 6.
    uint32_t n = count - offset < perLine ? count - offset : perLine;
    // Sized for the widest row: offset, 64 bytes at three characters each, two blanks, 64 text
    // characters and the terminator, 267 in all. Raising perLine means raising this too.
    char text[8 + 64 * 3 + 2 + 64 + 1];
    int at = PalSnprintf(text, sizeof(text), "  %04X ", offset);
    if (at < 0) return;
    for (uint32_t i = 0; i < n; ++i) {
      text[at++] = ' ';
      // High half first: byte 0xA7 is written as "A7".
      text[at++] = hex[bytes[offset + i] >> 4];
      text[at++] = hex[bytes[offset + i] & 15];
    }
    if (withText) {
      // Three blanks for each missing byte keep the text column of a short row in line with the
      // rows above.
      for (uint32_t i = n; i < perLine; ++i) {
        text[at++] = ' ';
        text[at++] = ' ';
        text[at++] = ' ';
      }
      text[at++] = ' ';
      text[at++] = ' ';
      for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = bytes[offset + i];
        // Anything outside printable ASCII becomes a blank, so a stray newline in the data cannot
        // break the row.
        text[at++] = (c >= 0x20 && c < 0x7F) ? char(c) : ' ';
      }
    }
    text[at] = 0;
    // Passed through "%s" because the text column may contain percent signs, which would be read
    // as conversions if it were the format itself.
    PalLog(PAL_LOG_CONTINUE, nullptr, "%s", text);
  }
}

// Ends the context and frees what it owns. Other threads using it must have detached first, since
// just the calling thread's slot can be cleared here.
void PalLogClose(PalLogContext *context) {
  if (!context) return;
  KeepLastError keep;
  // Waits for a line that another thread is still writing. The lock must be left again before it
  // is deleted and its memory freed.
  if (context->lock) EnterCriticalSection(context->lock);
  if (g_logSlotAllocated && ThreadContext() == context) PalTlsSetValue(g_logSlot, nullptr);
  if (context->lock) {
    LeaveCriticalSection(context->lock);
    DeleteCriticalSection(context->lock);
    PalFree(context->lock);
  }
  if ((context->flags & PAL_LOG_FLAG_KEEP_OPEN) && context->file != INVALID_HANDLE_VALUE &&
      context->file != nullptr)
    CloseHandle(context->file);
  PalFree(context->jobName);
  PalFree(context);
}

// Gives back the slot but closes no context, so open contexts should be closed first. A later
// PalLogOpen or PalLogSetContext allocates a slot again.
void PalLogTerminate(void) {
  KeepLastError keep;
  if (g_logSlotAllocated) PalTlsFree(g_logSlot);
  g_logSlot = PAL_TLS_NONE;
  g_logSlotAllocated = false;
}

// Searches from the start, so the first of several entries with the same id wins. A null table or
// an unknown id gives a fixed text that can be printed without a null check.
const char *PalLookupName(const PalNameEntry *table, uint32_t count, uint32_t id) {
  if (table)
    for (uint32_t i = 0; i < count; ++i)
      if (table[i].id == id) return table[i].name;
  return "<unknown>";
}
