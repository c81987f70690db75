// The logging library's settings records, log-file entries and the
// process-wide settings block, with the category and option bits.
#pragma once
#include <list>
#include <map>
#include <memory>
#include <string>

#include "winapi/winapi.h"

namespace RVLogging {

// Category bits: what a settings record lets through and what a message is.
enum LogCategory : DWORD {
  LOG_DETAIL_MASK = 0x0000000F,   // information detail level of a message
  LOG_INFO = 0x00000010,          // "(I%d) "
  LOG_EXCEPTION = 0x00000020,     // "(EX) "
  LOG_WARNING = 0x00000040,       // "(WN) "
  LOG_ERROR = 0x00000080,         // "(##) "
  LOG_STATE = 0x00000100,         // "(ST) "
  LOG_DEBUG = 0x00000200,         // "(DB) "
  LOG_ENTRY = 0x00000400,         // "(->) "
  LOG_EXIT = 0x00000800,          // "(<-) "
  LOG_NUMBER_MASK = 0x0000F000,   // "(M%d) "
  LOG_CREATE_MODULE_KEY = 0x01000000,
  LOG_LOCK = 0x02000000,          // "(LK) "
  LOG_PARAMETERS = 0x04000000,    // "(IP) "
  LOG_TO_DEBUGGER = 0x08000000,
  LOG_RETURN = 0x10000000,
  LOG_ERROR_TEXT = 0x20000000,    // "(**) "
  LOG_HEADER = 0x40000000,        // "(++) "
};

// Option bits: how lines look and how files are kept.
enum LogOption : DWORD {
  LOGOPT_SIZE_LIMIT_KB = 0x0000FFFF,
  LOGOPT_TRUNCATE = 0x00010000,
  LOGOPT_UNIQUE_NAME = 0x00020000,
  LOGOPT_RESTART_AT_LIMIT = 0x00030000,  // both bits
  LOGOPT_TO_DEBUGGER = 0x00080000,
  LOGOPT_MODULE_LIST = 0x00100000,
  LOGOPT_INDENT = 0x00200000,
  LOGOPT_DURATION = 0x00400000,
  LOGOPT_COMPACT_TIME = 0x00800000,
  LOGOPT_DATE = 0x01000000,
  LOGOPT_TIME = 0x02000000,
  LOGOPT_PROCESS_ID = 0x04000000,
  LOGOPT_THREAD_ID = 0x08000000,
  LOGOPT_DELTA_MS = 0x10000000,
  LOGOPT_COUNTER_AND_LINE = 0x20000000,
};

// One log file, shared by every record that names it.
class CLogFile {
 public:
  BYTE needsOpen = 1;
  std::wstring fileName;  // expanded, lower-cased; the full path once prepared
  DWORD size = 0;
  std::wstring indent;
  // The name as the settings give it (expanded, lower-cased): the key the
  // table is searched by, which stays when preparing renames the file.
  std::wstring requestedName;
};

// One settings record.
class CLogSettings {
 public:
  FILETIME lastWriteTime{0, 0};  // of the source-file key (per-source-file records)
  DWORD detailLevel = 0;
  DWORD categories = 0;
  DWORD options = 0;
  CLogFile *logFile = nullptr;  // in the settings block's table
  BYTE needsOpen = 1;
};

// Base of the objects placed in a shared block: the number of open handles.
class CSharedMemBlockBase {
 public:
  LONG userCount = 0;
};

// The process-wide settings block ("gLogModuleObj"), built in place in
// shared memory by the first module that opens it.
class CLogSettingsBlock : public CSharedMemBlockBase {
 public:
  std::wstring processImageName;
  std::wstring indent;  // for records without a log file
  DWORD lastRefreshTime = 0;
  std::map<std::wstring, std::unique_ptr<CLogSettings>> sourceFiles;  // by lower-cased name
  std::list<std::unique_ptr<CLogFile>> logFiles;                      // unique by name

  // The entry for a file name (expanded, lower-cased), added when missing.
  CLogFile *FindOrAddLogFile(const std::wstring &name);
};

// The block sizes the shared mappings are made with.
constexpr DWORD kSettingsBlockSize = 136;
constexpr DWORD kMonitorBlockSize = 72;
static_assert(sizeof(CLogSettingsBlock) <= kSettingsBlockSize);

}  // namespace RVLogging
