// The thread's last error code store, and the error log that collects the
// errors a piece of work reports through cmnErrorLog::Add.
//
// Both are per thread, through thread-local slots of the platform layer.
// The module creates no error log and does not initialise the store: then
// every cmnErrorLog::Add throws cmnException(31, "cmnErrorLog::Add",
// "No active log"), CmnSetLastError records nothing and CmnGetLastError
// reads 0.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <exception>

#include "cmn/cmn_error.h"
#include "cmn/cmn_string.h"

// Last-error store.
void CmnInitLastError();
void CmnDeinitLastError();
cmnError_t CmnGetLastError();
// 0, or 87 while the store is not initialised (nothing is stored).
uint32_t CmnSetLastError(cmnError_t code);

class cmnErrorLog {
 public:
  static constexpr uint32_t FlagDisabled = 0x1;
  // Modes of the formatting forms.
  static constexpr uint32_t ModeRecord = 0;
  static constexpr uint32_t ModeLog = 1;
  static constexpr uint32_t ModeThrow = 2;

  class Entry {
   public:
    virtual ~Entry();
    // Not supported by the module's entries: records 50 as the thread's
    // last error and returns false.
    virtual bool getInfo(uint32_t a, uint32_t b, uint32_t c);
    // The message as UTF-16 into buffer; size in characters in, the
    // characters written (or needed) out.
    virtual bool getMessage(wchar_t *buffer, uint32_t &size) = 0;

    // Entries live in the active log's arena. No active log throws code 31;
    // a full arena throws std::bad_alloc (cmnErrorLog's own adds check the
    // arena first and keep an empty place instead).
    static void *operator new(size_t bytes);
    static void operator delete(void *) noexcept {}
  };

  class GenericEntry : public Entry {
   public:
    explicit GenericEntry(const char *message);
    ~GenericEntry() override;
    bool getMessage(wchar_t *buffer, uint32_t &size) override;
    const char *text() const { return message.c_str(); }

   private:
    cmnStringGenericFixed<char, wchar_t, 512> message;
  };

  // Room for exactly 16 generic entries.
  static constexpr uint32_t ArenaSize = 8512;
  static constexpr uint32_t EntrySlot = ArenaSize / 16;

  explicit cmnErrorLog(uint32_t maxEntries);
  ~cmnErrorLog();
  cmnErrorLog(const cmnErrorLog &) = delete;
  cmnErrorLog &operator=(const cmnErrorLog &) = delete;

  // Makes the log (or none) the thread's active log.
  static void setActive(cmnErrorLog *log);
  static cmnErrorLog *GetActive();

  void *allocate(uint32_t bytes);
  void clear();
  void add(Entry *entry);
  void add(const char *message);
  void add(uint32_t leading, cmnError_t code, uint32_t mode, const char *function,
           const char *format, ...);
  void add(uint32_t leading, const std::exception &e, uint32_t mode, const char *function,
           const char *format, ...);
  void _add(uint32_t leading, cmnError_t code, uint32_t mode, const char *function,
            const char *format, va_list args);

  // On the thread's active log; no active log throws code 31.
  static void Add(Entry *entry);
  static void Add(const char *message);
  static void Add(uint32_t leading, cmnError_t code, uint32_t mode, const char *function,
                  const char *format, ...);
  static void Add(uint32_t leading, const std::exception &e, uint32_t mode,
                  const char *function, const char *format, ...);

  uint32_t flags;
  uint32_t maxEntries;
  std::deque<Entry *> entries;  // oldest first; null for a place the arena had no room for
  uint32_t arenaSize;
  unsigned char *arena;
  uint32_t arenaUsed;

 private:
  static cmnErrorLog *_activeOrThrow(const char *function, const char *text);
};
