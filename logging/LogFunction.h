// Function tracing: a scope object made on a traced function's first line
// writes its entry line, carries the function's messages and writes its
// exit line (duration, exception state) when it ends. Logging never changes
// the caller's last-error value.
#pragma once
#include <string>

#include "logging/LogModule.h"

namespace RVLogging {

// One static object per source file; its name selects per-source-file
// settings: the file part of the path, lower-cased, extension kept.
class CLogSourceFile {
 public:
  explicit CLogSourceFile(const wchar_t *path);
  virtual ~CLogSourceFile() = default;
  const std::wstring &Name() const { return name_; }

 private:
  std::wstring name_;
};

// Saves the thread's last error and puts it back at its end.
class CLastErrorRestore {
 public:
  CLastErrorRestore() : saved_(GetLastError()) {}
  virtual ~CLastErrorRestore() { SetLastError(saved_); }
  CLastErrorRestore(const CLastErrorRestore &) = delete;
  CLastErrorRestore &operator=(const CLastErrorRestore &) = delete;

 private:
  DWORD saved_;
};

class CLogFunction {
 public:
  // No module: writes nothing.
  CLogFunction();
  // The form every traced function uses: the entry line at once.
  CLogFunction(CLogModule *module, CLogSourceFile *sourceFile, const wchar_t *qualifiedName,
               DWORD line);
  // With a result code, the unhandled flag and input parameters: a format
  // with arguments makes an "(IP) " entry line of the short name, ", " and
  // the arguments.
  CLogFunction(CLogModule *module, CLogSourceFile *sourceFile, const wchar_t *qualifiedName,
               DWORD line, DWORD resultCode, bool unhandled, const wchar_t *format, ...);
  virtual ~CLogFunction();
  CLogFunction(const CLogFunction &) = delete;
  CLogFunction &operator=(const CLogFunction &) = delete;

  void Log(DWORD flags, DWORD line, const wchar_t *format, ...);
  void LogSimple(DWORD flags, DWORD line, const wchar_t *text, bool write);
  // The integer form takes a long: HRESULT is this platform's int.
  void LogReturn(long value);
  void LogReturn(HRESULT value);
  void LogReturn(bool value);
  void LogStructure(DWORD flags, DWORD line, const wchar_t *title, ILogDumper *dumper);
  bool IsEnabled(DWORD flags);
  void SetExceptionState(DWORD state);

  const std::wstring &ClassName();
  const std::wstring &ShortName();

  // The exit line's suffix: the duration (with the duration option) and
  // the exception state.
  std::wstring ExitSuffix(DWORD options) const;

  DWORD ResultCode() const { return resultCode_; }
  DWORD LineNumber() const { return lineNumber_; }
  std::wstring &Text() { return text_; }
  CLogSourceFile *SourceFile() const { return sourceFile_; }

 private:
  void ParseNames();
  void EnterWithArguments(const wchar_t *format, va_list args, bool hasArguments);

  DWORD resultCode_ = 0;
  CLogSourceFile *sourceFile_ = nullptr;
  DWORD exceptionState_ = 0;
  DWORD lineNumber_ = 0;
  CLogModule *module_ = nullptr;
  LONGLONG startTime_ = 0;
  std::wstring text_;
  const wchar_t *qualifiedName_ = nullptr;
  bool parsed_ = false;
  std::wstring className_;
  std::wstring shortName_;
};

}  // namespace RVLogging
