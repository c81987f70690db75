// The writing half of a log module: detail filter, line prefix, debugger
// output, log files (preparation, header, appending with retries, queueing,
// size limit) and error texts.
#include <ctime>
#include <cwchar>
#include <vector>

#include "Shared/Common/Utils/UtilsLib/FileVersionInfo.h"
#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"
#include "format/cmn_format.h"
#include "logging/LogClock.h"
#include "logging/LogFunction.h"
#include "logging/LogModule.h"

namespace RVLogging {

namespace {

constexpr DWORD kAppendTimeoutMs = 120;
constexpr DWORD kRetrySleepMs = 30;
constexpr DWORD kMaxModules = 256;
// A log file's name comes from the registry: a link planted in its place
// must not redirect the writes, so the link itself is opened (and, being no
// regular file, refused).
constexpr DWORD kLogFileFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;

const wchar_t kQueueStart[] = L"--- Queued Lines Start ---\r\n";
const wchar_t kQueueEnd[] = L"--- Queued Lines End ---\r\n";
const wchar_t kQueueEndFlush[] = L"--- Queued Lines End (user flush) ---\r\n";

std::wstring Format(const wchar_t *format, ...) {
  wchar_t buffer[128];
  va_list args;
  va_start(args, format);
  int n = CmnVsnwprintf(buffer, 128, format, args);
  va_end(args);
  return n < 0 ? std::wstring() : std::wstring(buffer, size_t(n));
}

// The current local time through wcsftime.
std::wstring LocalTimeText(const wchar_t *format) {
  SYSTEMTIME local;
  GetLocalTime(&local);
  struct tm parts = {};
  parts.tm_year = local.wYear - 1900;
  parts.tm_mon = local.wMonth - 1;
  parts.tm_mday = local.wDay;
  parts.tm_hour = local.wHour;
  parts.tm_min = local.wMinute;
  parts.tm_sec = local.wSecond;
  parts.tm_wday = local.wDayOfWeek;
  wchar_t buffer[64];
  size_t n = wcsftime(buffer, 64, format, &parts);
  return std::wstring(buffer, n);
}

// Opens a log file for appending, retrying a sharing violation every 30 ms
// until timeout has passed; at its end on success.
HANDLE OpenForAppend(const std::wstring &name, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              kLogFileFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      SetFilePointer(file, 0, nullptr, FILE_END);
      return file;
    }
    if (GetLastError() != ERROR_SHARING_VIOLATION || GetTickCount() - start >= timeoutMs)
      return INVALID_HANDLE_VALUE;
    Sleep(kRetrySleepMs);
  }
}

// A log file is written only when it is this user's own and no one else may
// write it: a file another user made beforehand would hand that user the
// header (with the command line) and the trace. Such a file is closed and
// its name dropped, so nothing more is tried, and the debugger output says
// why, once.
bool KeepIfPrivate(CLogFile &logFile, HANDLE file) {
  if (winapi::FileIsPrivate(file)) return true;
  CloseHandle(file);
  OutputDebugStringW((L"Log file not used:\r\n<" + logFile.fileName +
                      L">\r\nis not this user's own, or others may write it\r\n")
                         .c_str());
  logFile.fileName.clear();
  return false;
}

// Closes an open log file however its writing ends: a line that cannot be
// built must not leave the file held, which would queue every later line.
class FileCloser {
 public:
  explicit FileCloser(HANDLE file) : file_(file) {}
  ~FileCloser() { CloseHandle(file_); }
  FileCloser(const FileCloser &) = delete;
  FileCloser &operator=(const FileCloser &) = delete;

 private:
  HANDLE file_;
};

// Writes text as UTF-16LE; the bytes written.
DWORD WriteText(HANDLE file, const std::wstring &text) {
  if (text.empty()) return 0;
  std::vector<unsigned char> bytes(text.size() * 2);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<unsigned char>((text[i] >> 8) & 0xFF);
  }
  DWORD written = 0;
  if (!WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr)) return 0;
  return written;
}

DWORD FileEnd(HANDLE file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) return 0;
  return size.QuadPart > 0xFFFFFFFFLL ? 0xFFFFFFFFu : DWORD(size.QuadPart);
}

// The translator of structured exceptions for the length of one call.
class TranslatorScope {
 public:
  TranslatorScope() : previous_(_set_se_translator(RVUtils::TranslateStructuredException)) {}
  ~TranslatorScope() { _set_se_translator(previous_); }

 private:
  _se_translator_function previous_;
};

void ReportException(const wchar_t *where, const RVUtils::CWin32Exception &error) {
  std::wstring text = std::wstring(L"Exception Exit: ") + where + L" (" +
                      (error.GetDescription() ? error.GetDescription() : L"") + L")\r\n";
  OutputDebugStringW(text.c_str());
}

}  // namespace

std::wstring &CLogModule::Indent() {
  if (ownSettings_ && ownSettings_->logFile) return ownSettings_->logFile->indent;
  static std::wstring none;
  CLogSettingsBlock *block = Block();
  return block ? block->indent : none;
}

void CLogModule::InternalLogSimpleString(CLogSettings *record, CLogFunction *scope, DWORD flags,
                                         const wchar_t *text, bool write) {
  TranslatorScope translator;
  try {
    SimpleString(record, scope, flags, text, write);
  } catch (const RVUtils::CWin32Exception &error) {
    ReportException(L"InternalLogSimpleString", error);
  } catch (const std::exception &) {
  }
}

void CLogModule::InternalLogFormattedString(CLogSettings *record, CLogFunction *scope,
                                            DWORD flags, const wchar_t *format, va_list args) {
  TranslatorScope translator;
  try {
    if (!format) return;
    va_list measure;
    va_copy(measure, args);
    std::vector<wchar_t> buffer(512);
    int n;
    // Grows until the text fits: a buffer of exactly the needed length.
    for (;;) {
      va_list attempt;
      va_copy(attempt, measure);
      n = CmnVsnwprintf(buffer.data(), buffer.size(), format, attempt);
      va_end(attempt);
      if (n >= 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() > (1u << 22)) break;
      buffer.resize(buffer.size() * 2);
    }
    va_end(measure);
    if (n < 0) return;
    std::wstring text(buffer.data(), size_t(n));
    SimpleString(record, scope, flags, text.c_str(), true);
  } catch (const RVUtils::CWin32Exception &error) {
    ReportException(L"InternalLogFormattedString", error);
  } catch (const std::exception &) {
  }
}

void CLogModule::InternalLogStructure(CLogSettings *record, CLogFunction *scope, DWORD flags,
                                      const wchar_t *title, ILogDumper *dumper) {
  TranslatorScope translator;
  try {
    SimpleString(record, scope, flags, title ? title : L"", true);
    if (dumper) dumper->Dump(scope);
  } catch (const RVUtils::CWin32Exception &error) {
    ReportException(L"InternalLogStructure", error);
  } catch (const std::exception &) {
  }
}

void CLogModule::SimpleString(CLogSettings *record, CLogFunction *scope, DWORD flags,
                              const wchar_t *text, bool write) {
  if (!record) return;
  if ((flags & LOG_INFO) && record->detailLevel < (flags & LOG_DETAIL_MASK)) return;
  std::wstring message = text ? text : L"";
  if (!scope) {
    WriteLine(record, record->categories & flags, 0, message);
    return;
  }
  scope->Text() += message;
  if (record->logFile && record->logFile->needsOpen) PrepareLogFile(*record);
  if (!write) return;
  bool entry = (flags & LOG_ENTRY) != 0;
  bool exit = (flags & LOG_EXIT) != 0;
  bool indenting = (record->options & LOGOPT_INDENT) != 0;
  if (exit) {
    scope->Text() += scope->ExitSuffix(record->options);
    if (indenting) {
      std::wstring &indent = Indent();
      indent.resize(indent.size() >= 2 ? indent.size() - 2 : 0);
    }
  }
  WriteLine(record, record->categories & flags, scope->LineNumber(), scope->Text());
  scope->Text().clear();
  CExtMonitorSettings *monitor = Monitor();
  if (entry) {
    if (monitor && monitor->monitor) {
      monitor->SendEvent(EXTMON_CLASS, scope->ClassName());
      monitor->SendEvent(EXTMON_ENTRY, scope->ShortName());
    }
    // Only an exit line takes the blanks back: without exit lines the
    // indent would grow with every call the process makes.
    if (indenting && (record->categories & LOG_EXIT)) Indent() += L"  ";
  }
  if (exit) {
    if (scope->ResultCode() != 0) {
      std::wstring error = ErrorText(scope->ResultCode(), errorTextFormatter_);
      if (!error.empty()) WriteLine(record, record->categories & LOG_ERROR_TEXT, 0, error);
    }
    if (monitor && monitor->monitor) monitor->SendEvent(EXTMON_EXIT, scope->ShortName());
  }
}

std::wstring CLogModule::BuildPrefix(const CLogSettings &record, DWORD lineFlags,
                                     DWORD lineNumber) {
  DWORD options = record.options;
  bool compact = (options & LOGOPT_COMPACT_TIME) != 0;
  std::wstring prefix;
  if (options & LOGOPT_DATE) prefix += LocalTimeText(compact ? L"%Y%m%d" : L"%Y/%m/%d ");
  if (options & LOGOPT_TIME) prefix += LocalTimeText(compact ? L"%H%M%S" : L"%H:%M:%S ");
  if (options & LOGOPT_COUNTER_AND_LINE) {
    if (compact) prefix += L":";
    prefix += Format(L"%10.10I64d ", CounterMicroseconds(PerformanceCounter()) % 10000000000LL);
  }
  if (options & LOGOPT_DELTA_MS)
    prefix += Format(L"(%6.6I64d ms) ", CounterMicroseconds(PerformanceCounter() - lastLineTime_) / 1000);
  if (options & LOGOPT_PROCESS_ID) prefix += processIdText_;
  if (options & LOGOPT_THREAD_ID) prefix += Format(L"{tid: 0x%04X} ", GetCurrentThreadId());
  if (options & LOGOPT_COUNTER_AND_LINE)
    prefix += lineNumber ? Format(L"%04d: ", int(lineNumber)) : std::wstring(L"      ");
  if (lineFlags & LOG_EXCEPTION) prefix += L"(EX) ";
  if (lineFlags & LOG_ERROR) prefix += L"(##) ";
  if (lineFlags & LOG_WARNING) prefix += L"(WN) ";
  if (lineFlags & LOG_HEADER) prefix += L"(++) ";
  if (lineFlags & LOG_INFO) prefix += Format(L"(I%d) ", int(lineFlags & LOG_DETAIL_MASK));
  if (lineFlags & LOG_STATE) prefix += L"(ST) ";
  if (lineFlags & LOG_DEBUG) prefix += L"(DB) ";
  if (lineFlags & LOG_ENTRY) prefix += L"(->) ";
  if (lineFlags & LOG_EXIT) prefix += L"(<-) ";
  if (lineFlags & LOG_ERROR_TEXT) prefix += L"(**) ";
  if (lineFlags & LOG_LOCK) prefix += L"(LK) ";
  if (lineFlags & LOG_PARAMETERS) prefix += L"(IP) ";
  if (lineFlags & LOG_NUMBER_MASK) prefix += Format(L"(M%d) ", int((lineFlags & LOG_NUMBER_MASK) >> 12));
  return prefix;
}

void CLogModule::WriteLine(CLogSettings *record, DWORD lineFlags, DWORD lineNumber,
                           const std::wstring &text) {
  std::wstring prefix = BuildPrefix(*record, lineFlags, lineNumber);
  if ((lineFlags & LOG_TO_DEBUGGER) || (record->options & LOGOPT_TO_DEBUGGER))
    OutputDebugStringW((prefix + Indent() + text + L"\r\n").c_str());
  if (record->logFile && !record->logFile->fileName.empty()) WriteToFile(*record, prefix, text);
  if (record->options & LOGOPT_DELTA_MS) lastLineTime_ = PerformanceCounter();
}

void CLogModule::QueueLine(const std::wstring &line) {
  if (queuedLines_.empty()) queuedLines_.push_back(kQueueStart);
  // Bounded: the oldest waiting line gives way, and one line tells how many
  // did when the queue is written.
  if (queuedLines_.size() > kMaxQueuedLines) {
    queuedLines_.erase(queuedLines_.begin() + 1);
    ++droppedLines_;
  }
  queuedLines_.push_back(line);
}

DWORD CLogModule::WriteQueue(HANDLE file, const wchar_t *endMarker) {
  DWORD written = 0;
  if (queuedLines_.empty()) return 0;
  queuedLines_.push_back(endMarker);
  bool first = true;
  for (const std::wstring &line : queuedLines_) {
    written += WriteText(file, line);
    if (first && droppedLines_) {
      written += WriteText(file, Format(L"--- %u Queued Lines Dropped ---\r\n", unsigned(droppedLines_)));
    }
    first = false;
  }
  queuedLines_.clear();
  droppedLines_ = 0;
  return written;
}

void CLogModule::WriteToFile(CLogSettings &record, const std::wstring &prefix,
                             const std::wstring &text) {
  CLogFile &logFile = *record.logFile;
  DWORD limit = (record.options & LOGOPT_SIZE_LIMIT_KB) * 1024;
  if (limit && logFile.size >= limit) return;
  HANDLE file = OpenForAppend(logFile.fileName, kAppendTimeoutMs);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    QueueLine(prefix + Indent() + text + L"\r\n");
    std::wstring report = L"Unable to open log file:\r\n<" + logFile.fileName + L">\r\n" +
                          ErrorText(error, nullptr) + L"\r\n";
    OutputDebugStringW(report.c_str());
    return;
  }
  if (!KeepIfPrivate(logFile, file)) return;
  FileCloser closer(file);
  DWORD size = FileEnd(file);
  if (limit && size >= limit) {
    logFile.size = size;
    return;
  }
  size += WriteQueue(file, kQueueEnd);
  size += WriteText(file, prefix);
  size += WriteText(file, Indent());
  if (!text.empty()) size += WriteText(file, text + L"\r\n");
  if (limit && size >= limit) {
    wchar_t message[MAX_PATH + 80];
    CmnSnwprintf(message, MAX_PATH + 80,
                 L"*** FILE SIZE LIMIT REACHED, LOGGING DISABLED FOR %s MODULE ***",
                 moduleName_.c_str());
    size += WriteText(file, message);
    if ((record.options & LOGOPT_RESTART_AT_LIMIT) == LOGOPT_RESTART_AT_LIMIT) {
      logFile.needsOpen = 1;
      size = 0;
    }
  }
  logFile.size = size;
}

DWORD CLogModule::FlushQueue(DWORD timeoutMs) {
  if (!initialized_) return 0;
  CLastErrorRestore keepLastError;  // the file calls must not reach the caller
  EnterCriticalSection(&lock_);
  DWORD written = 0;
  TranslatorScope translator;
  try {
    CLogFile *logFile = ownSettings_ ? ownSettings_->logFile : nullptr;
    if (!queuedLines_.empty() && logFile && !logFile->fileName.empty()) {
      HANDLE file = OpenForAppend(logFile->fileName, timeoutMs);
      if (file != INVALID_HANDLE_VALUE && KeepIfPrivate(*logFile, file)) {
        FileCloser closer(file);
        written = WriteQueue(file, kQueueEndFlush);
        logFile->size = FileEnd(file);
      }
    }
  } catch (...) {
  }
  LeaveCriticalSection(&lock_);
  return written;
}

void CLogModule::PrepareLogFile(CLogSettings &record) {
  CLogFile &logFile = *record.logFile;
  std::wstring name = logFile.fileName;
  std::wstring folder;
  size_t slash = name.find_last_of(L"\\/");
  if (slash == std::wstring::npos && name.find(L':') == std::wstring::npos) {
    wchar_t common[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                                   SHGFP_TYPE_CURRENT, common)))
      folder = common;
  } else if (slash != std::wstring::npos) {
    folder = name.substr(0, slash);
    name = name.substr(slash + 1);
  }
  std::wstring path = folder.empty() ? name : folder + L"\\" + name;
  if ((record.options & LOGOPT_UNIQUE_NAME) && !name.empty()) {
    wchar_t unique[MAX_PATH];
    if (GetTempFileNameW(folder.empty() ? L"." : folder.c_str(), name.c_str(), 0, unique))
      path = unique;
  }
  logFile.fileName = path;
  if (!path.empty()) {
    // Opened as it is and truncated only once it proves to be our own.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              kLogFileFlags, nullptr);
    if (file != INVALID_HANDLE_VALUE && KeepIfPrivate(logFile, file)) {
      if (record.options & LOGOPT_TRUNCATE) SetEndOfFile(file);
      CloseHandle(file);
      wchar_t found[MAX_PATH];
      DWORD n = SearchPathW(nullptr, path.c_str(), nullptr, MAX_PATH, found, nullptr);
      if (n > 0 && n < MAX_PATH) logFile.fileName = found;
      if (record.categories & LOG_HEADER) {
        logFile.needsOpen = 0;  // the header's own lines must not prepare again
        WriteHeader(record);
        if (record.options & LOGOPT_MODULE_LIST) WriteModuleList(record);
      }
    }
  }
  logFile.needsOpen = 0;
}

void CLogModule::WriteHeader(CLogSettings &record) {
  wchar_t exe[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring line = std::wstring(L"Module File Name: ") + exe;
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(exe, &found);
  if (find != INVALID_HANDLE_VALUE) {
    line += Format(L" (%ld bytes)", long(found.nFileSizeLow));
    FindClose(find);
  }
  WriteLine(&record, LOG_HEADER, 0, line);
  WriteLine(&record, LOG_HEADER, 0, std::wstring(L"    Command Line: ") + GetCommandLineW());
  RVUtils::CFileVersionInfo version(exe);
  const wchar_t *fileVersion = version.FileVersion();
  WriteLine(&record, LOG_HEADER, 0,
            std::wstring(L"    File Version: ") + (fileVersion ? fileVersion : L"<no version info>"));
  WriteLine(&record, LOG_HEADER, 0, L"      Process ID: " + processIdText_);
  WriteLine(&record, LOG_HEADER, 0, L"        Built on: " + buildStamp_);
  WriteLine(&record, LOG_HEADER, 0, L"   Log File Name: <" + record.logFile->fileName + L">");
}

void CLogModule::WriteModuleList(CLogSettings &record) {
  if (!enumProcessModules_) return;
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                               GetCurrentProcessId());
  if (!process) return;
  HMODULE modules[kMaxModules];
  DWORD needed = 0;
  if (enumProcessModules_(process, modules, sizeof(modules), &needed)) {
    DWORD count = needed / sizeof(HMODULE);
    if (count > kMaxModules) count = kMaxModules;
    for (DWORD i = 0; i < count; ++i) {
      DWORD n = GetModuleFileNameW(modules[i], workBuffer_, MAX_PATH);
      if (n == 0) continue;
      WriteLine(&record, LOG_HEADER, 0, std::wstring(L"   Loaded Module: ") + workBuffer_);
    }
  }
  CloseHandle(process);
}

std::wstring CLogModule::ErrorText(DWORD code, PFNLOGERRORTEXT formatter) {
  if (code == 0) return std::wstring();
  int start = CmnSnwprintf(workBuffer_, MAX_PATH, L"[Err: 0x%08X] ", code);
  if (start < 0) return std::wstring();
  if (formatter) {
    int n = formatter(code, workBuffer_ + start, DWORD(MAX_PATH - start));
    if (n > 0) {
      workBuffer_[MAX_PATH - 1] = 0;
      return workBuffer_;
    }
  }
  std::wstring text(workBuffer_, size_t(start));
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS;
  LPWSTR first = nullptr;
  // The value read after the call is the call's own failure, not a stale one.
  SetLastError(ERROR_SUCCESS);
  FormatMessageW(flags, nullptr, code, 0x400, reinterpret_cast<LPWSTR>(&first), 0, nullptr);
  DWORD lastError = GetLastError();
  LPWSTR second = nullptr;
  if (lastError != code && lastError != ERROR_SUCCESS)
    FormatMessageW(flags, nullptr, lastError, 0x400, reinterpret_cast<LPWSTR>(&second), 0, nullptr);
  if (first) {
    std::wstring message(first);
    message.resize(message.size() >= 2 ? message.size() - 2 : 0);
    text += message;
    LocalFree(first);
  }
  if (second) {
    // Both messages lose their line end; cutting two characters off the
    // joined text would leave the second message's carriage return behind.
    std::wstring message(second);
    message.resize(message.size() >= 2 ? message.size() - 2 : 0);
    text += Format(L", [GLE: 0x%08X] ", lastError) + message;
    LocalFree(second);
  }
  return text;
}

}  // namespace RVLogging
