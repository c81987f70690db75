// Function-trace scopes and source-file objects.
#include "logging/LogFunction.h"

#include <cwctype>
#include <vector>

#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"
#include "format/cmn_format.h"
#include "logging/LogClock.h"

namespace RVLogging {

namespace {

constexpr size_t kNameBufferChars = 256;

// A format "has arguments" when it holds a conversion other than "%%".
bool HasConversions(const wchar_t *format) {
  for (const wchar_t *p = format; *p; ++p) {
    if (*p != L'%') continue;
    if (p[1] == L'%') {
      ++p;
      continue;
    }
    return true;
  }
  return false;
}

}  // namespace

CLogSourceFile::CLogSourceFile(const wchar_t *path) {
  std::wstring full = path ? path : L"";
  size_t slash = full.rfind(L'\\');
  // The whole path when no backslash stands past the first character.
  name_ = (slash == std::wstring::npos || slash == 0) ? full : full.substr(slash + 1);
  for (wchar_t &c : name_) c = wchar_t(towlower(wint_t(c)));
}

CLogFunction::CLogFunction() = default;

CLogFunction::CLogFunction(CLogModule *module, CLogSourceFile *sourceFile,
                           const wchar_t *qualifiedName, DWORD line)
    : sourceFile_(sourceFile), module_(module), startTime_(PerformanceCounter()),
      qualifiedName_(qualifiedName) {
  CLastErrorRestore keep;
  lineNumber_ = line;
  if (!module_) return;
  // Scopes are made in destructors too: a name that cannot be allocated
  // costs the entry line, never an exception.
  try {
    module_->LogSimpleString(this, LOG_ENTRY, ShortName().c_str(), true);
  } catch (...) {
  }
}

CLogFunction::CLogFunction(CLogModule *module, CLogSourceFile *sourceFile,
                           const wchar_t *qualifiedName, DWORD line, DWORD resultCode,
                           bool unhandled, const wchar_t *format, ...)
    : resultCode_(resultCode), sourceFile_(sourceFile), exceptionState_(unhandled ? 3 : 0),
      module_(module), startTime_(PerformanceCounter()), qualifiedName_(qualifiedName) {
  CLastErrorRestore keep;
  lineNumber_ = line;
  if (!module_) return;
  if (!format || !*format) {
    try {
      module_->LogSimpleString(this, LOG_ENTRY, ShortName().c_str(), true);
    } catch (...) {
    }
    return;
  }
  va_list args;
  va_start(args, format);
  try {
    EnterWithArguments(format, args, HasConversions(format));
  } catch (...) {
  }
  va_end(args);
}

void CLogFunction::EnterWithArguments(const wchar_t *format, va_list args, bool hasArguments) {
  if (!hasArguments) {
    std::wstring text = ShortName() + format;
    module_->LogSimpleString(this, LOG_ENTRY, text.c_str(), true);
    return;
  }
  // The short name waits in the scope's text; the arguments complete the line.
  module_->LogSimpleString(this, LOG_ENTRY | LOG_PARAMETERS, ShortName().c_str(), false);
  std::wstring separated = std::wstring(L", ") + format;
  module_->LogFormattedStringV(this, LOG_ENTRY | LOG_PARAMETERS, separated.c_str(), args);
}

CLogFunction::~CLogFunction() {
  if (!module_) return;
  CLastErrorRestore keep;
  lineNumber_ = 0;
  try {
    if (RVUtils::CWin32Exception::LiveCount() > 0) {
      module_->LogSimpleString(this, LOG_EXIT, ShortName().c_str(), false);
      module_->LogSimpleString(this, LOG_EXIT, L"   *** UNHANDLED EXCEPTION PENDING ***", true);
    } else {
      module_->LogSimpleString(this, LOG_EXIT, ShortName().c_str(), true);
    }
  } catch (...) {
  }
}

void CLogFunction::Log(DWORD flags, DWORD line, const wchar_t *format, ...) {
  lineNumber_ = line;
  if (!module_) return;
  CLastErrorRestore keep;
  va_list args;
  va_start(args, format);
  module_->LogFormattedStringV(this, flags, format, args);
  va_end(args);
}

void CLogFunction::LogSimple(DWORD flags, DWORD line, const wchar_t *text, bool write) {
  lineNumber_ = line;
  if (!module_) return;
  CLastErrorRestore keep;
  module_->LogSimpleString(this, flags, text, write);
}

void CLogFunction::LogReturn(long value) {
  Log(LOG_RETURN, 0, L"Return: %d", int(value));
  resultCode_ = DWORD(value);
}

void CLogFunction::LogReturn(HRESULT value) {
  Log(LOG_RETURN, 0, L"Return: 0x%08X", unsigned(value));
  resultCode_ = DWORD(value);
}

void CLogFunction::LogReturn(bool value) {
  Log(LOG_RETURN, 0, L"Return: %s", value ? L"TRUE" : L"FALSE");
  resultCode_ = value ? 0 : 1;
}

void CLogFunction::LogStructure(DWORD flags, DWORD line, const wchar_t *title, ILogDumper *dumper) {
  lineNumber_ = line;
  if (!module_) return;
  CLastErrorRestore keep;
  module_->LogStructure(this, flags, title, dumper);
}

bool CLogFunction::IsEnabled(DWORD flags) {
  if (!module_ || !sourceFile_ || !module_->IsInitialized()) return false;
  CLastErrorRestore keep;
  EnterCriticalSection(&module_->lock_);
  bool enabled = false;
  try {
    enabled = module_->IsCategoryEnabled(sourceFile_->Name().c_str(), flags, nullptr);
  } catch (...) {
  }
  LeaveCriticalSection(&module_->lock_);
  return enabled;
}

void CLogFunction::SetExceptionState(DWORD state) {
  if (state <= 3) exceptionState_ = state;
}

std::wstring CLogFunction::ExitSuffix(DWORD options) const {
  std::wstring suffix;
  if (options & LOGOPT_DURATION) {
    wchar_t duration[64];
    LONGLONG us = CounterMicroseconds(PerformanceCounter() - startTime_);
    if (CmnSnwprintf(duration, 64, L" (Dur: %I64d us) ", us) > 0)
      suffix += duration;
  }
  if (exceptionState_ == 2) suffix += L"(handled exception) ";
  if (exceptionState_ == 3) suffix += L"(*unhandled exception*) ";
  return suffix;
}

const std::wstring &CLogFunction::ClassName() {
  if (!parsed_) ParseNames();
  return className_;
}

const std::wstring &CLogFunction::ShortName() {
  if (!parsed_) ParseNames();
  return shortName_;
}

// Marks the names parsed only once both are made, so that a derivation cut
// short by a failed allocation is tried again at the next line.
void CLogFunction::ParseNames() {
  const wchar_t *name = qualifiedName_ ? qualifiedName_ : L"";
  // The name without template arguments, at most 255 characters.
  wchar_t copied[kNameBufferChars];
  size_t length = 0;
  std::vector<size_t> starts;
  if (name[0] != L':') starts.push_back(0);
  int depth = 0;
  for (const wchar_t *p = name; *p && length < kNameBufferChars - 1; ++p) {
    if (*p == L'<') {
      ++depth;
      continue;
    }
    if (*p == L'>' && depth > 0) {
      --depth;
      continue;
    }
    if (depth > 0) continue;
    copied[length++] = *p;
    if (*p == L':' && p[1] == L':' && length < kNameBufferChars - 1) {
      copied[length++] = L':';
      ++p;
      starts.push_back(length);
    }
  }
  copied[length] = 0;
  std::wstring text(copied, length);
  if (starts.size() >= 2) {
    size_t from = starts[starts.size() - 2];
    size_t last = starts.back();
    className_ = text.substr(from, last - 2 - from);
    shortName_ = text.substr(from);
  } else {
    className_.clear();
    shortName_ = starts.empty() ? text : text.substr(starts[0]);
  }
  if (shortName_.empty()) shortName_ = name;
  parsed_ = true;
}

}  // namespace RVLogging
