// RVLogging: the in-house tracing and logging library of the credential
// library and its utilities. A log module is one library's logger: its name,
// its settings (from the registry only, re-read on the logging path when
// due) and its lock. Nothing is logged unless the registry asks for it.
#pragma once
#include <cstdarg>
#include <deque>
#include <memory>
#include <string>

#include "logging/ExtMonitor.h"
#include "logging/LogSettings.h"
#include "logging/SharedMemBlock.h"

namespace RVLogging {

class CLogFunction;

// Turns an error code into text in buffer (chars characters); a positive
// result means the text stands.
typedef int (*PFNLOGERRORTEXT)(DWORD code, wchar_t *buffer, DWORD chars);

// An object that logs its own lines through the scope it is given.
class ILogDumper {
 public:
  virtual void Dump(CLogFunction *scope) = 0;
  virtual ~ILogDumper() = default;
};

class CLogModule {
 public:
  // Never initialised: never logs.
  CLogModule();
  // An 8-bit name (ANSI code page) and the creator's build time; the
  // library's build date, no error-text formatter, a 30-second poll.
  CLogModule(const char *name, const char *buildTime);
  CLogModule(const wchar_t *name, const wchar_t *buildDate, const wchar_t *buildTime,
             PFNLOGERRORTEXT formatter, DWORD pollSeconds);
  virtual ~CLogModule();
  CLogModule(const CLogModule &) = delete;
  CLogModule &operator=(const CLogModule &) = delete;

  // Zeroes the own record's last-write time, detail level, categories,
  // options and log file (its needs-open flag stays).
  virtual void ClearSettings();

  void Initialize(const wchar_t *name, const wchar_t *buildDate, const wchar_t *buildTime,
                  PFNLOGERRORTEXT formatter, DWORD pollSeconds);

  // Picks the record for the source file (or the module's own) and tests
  // the flags against its categories; no when the settings block cannot be
  // locked within 50 ms.
  bool IsCategoryEnabled(const wchar_t *sourceFile, DWORD flags, CLogSettings **record);

  void LogSimpleString(CLogFunction *scope, DWORD flags, const wchar_t *text, bool write);
  void LogFormattedStringV(CLogFunction *scope, DWORD flags, const wchar_t *format, va_list args);
  void LogFormattedString(CLogFunction *scope, DWORD flags, const wchar_t *format, ...);
  void LogStructure(CLogFunction *scope, DWORD flags, const wchar_t *title, ILogDumper *dumper);

  // Overrides the own record in code until the next refresh.
  void SetSettings(DWORD categories, DWORD options, DWORD detailLevel, const wchar_t *fileName);
  void SetErrorTextFormatter(PFNLOGERRORTEXT formatter);
  // Under the monitor block's lock.
  void SetExtMonitor(IExtMonitor *monitor, DWORD flags);
  // The per-source-file records, to the wide standard output.
  void SerializeContents();
  // Writes the queued lines to the own record's file; the bytes written.
  DWORD FlushQueue(DWORD timeoutMs);

  // Read-only views for diagnosis and tests.
  const std::wstring &ModuleName() const { return moduleName_; }
  const std::wstring &ProcessImageName() const { return processImageName_; }
  const std::wstring &BuildStamp() const { return buildStamp_; }
  DWORD PollInterval() const { return pollInterval_; }
  const std::wstring &ProcessIdText() const { return processIdText_; }
  const CLogSettings *OwnSettings() const { return ownSettings_.get(); }
  bool IsInitialized() const { return initialized_; }
  size_t QueuedLineCount() const { return queuedLines_.size(); }
  // The most queued lines kept while a log file cannot be opened.
  static constexpr size_t kMaxQueuedLines = 1000;

 private:
  friend class CLogFunction;

  template <class Write>
  void Dispatch(CLogFunction *scope, DWORD flags, Write write);
  void RefreshSettings();
  void ReadValues(HKEY key, CLogSettings &record, const CLogSettings *parent);
  void ReadSourceFileKeys(HKEY hive, HKEY moduleKey, const std::wstring &moduleKeyPath);
  CLogSettingsBlock *Block() const;
  CExtMonitorSettings *Monitor() const;

  // The writer.
  void InternalLogSimpleString(CLogSettings *record, CLogFunction *scope, DWORD flags,
                               const wchar_t *text, bool write);
  void InternalLogFormattedString(CLogSettings *record, CLogFunction *scope, DWORD flags,
                                  const wchar_t *format, va_list args);
  void InternalLogStructure(CLogSettings *record, CLogFunction *scope, DWORD flags,
                            const wchar_t *title, ILogDumper *dumper);
  void SimpleString(CLogSettings *record, CLogFunction *scope, DWORD flags, const wchar_t *text,
                    bool write);
  void WriteLine(CLogSettings *record, DWORD lineFlags, DWORD lineNumber, const std::wstring &text);
  std::wstring BuildPrefix(const CLogSettings &record, DWORD lineFlags, DWORD lineNumber);
  void WriteToFile(CLogSettings &record, const std::wstring &prefix, const std::wstring &text);
  void PrepareLogFile(CLogSettings &record);
  void WriteHeader(CLogSettings &record);
  void WriteModuleList(CLogSettings &record);
  std::wstring &Indent();
  std::wstring ErrorText(DWORD code, PFNLOGERRORTEXT formatter);
  void QueueLine(const std::wstring &line);
  DWORD WriteQueue(HANDLE file, const wchar_t *endMarker);

  std::wstring moduleName_;
  std::wstring processImageName_;
  std::wstring buildStamp_;
  DWORD pollInterval_ = 30000;
  std::wstring processIdText_;
  std::unique_ptr<CLogSettings> ownSettings_;
  LONGLONG lastLineTime_ = 0;
  PFNLOGERRORTEXT errorTextFormatter_ = nullptr;
  CSharedMemBlock settingsBlock_;
  CRITICAL_SECTION lock_{};
  wchar_t workBuffer_[MAX_PATH] = {};
  CSharedMemBlock monitorBlock_;
  std::deque<std::wstring> queuedLines_;
  size_t droppedLines_ = 0;
  bool initialized_ = false;
  HMODULE enumLibrary_ = nullptr;
  BOOL(WINAPI *enumProcessModules_)(HANDLE, HMODULE *, DWORD, LPDWORD) = nullptr;
};

// The program's two modules, made at load.
CLogModule &CredManagerLogModule();
CLogModule &UtilsLogModule();

}  // namespace RVLogging
