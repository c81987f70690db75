// Structured exceptions as thrown exception objects, and the translator between
// the two.
#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"

namespace RVUtils {

namespace {

LONG g_liveCount = 0;  // a plain process-wide counter

const wchar_t *DescriptionOf(DWORD code) {
  if (code == EXCEPTION_ACCESS_VIOLATION) return L"Access violation";
  if (code == EXCEPTION_INT_DIVIDE_BY_ZERO) return L"Division by zero";
  return L"Win32 exception";
}

}  // namespace

CWin32Exception::CWin32Exception(const EXCEPTION_RECORD &record)
    : description_(DescriptionOf(record.ExceptionCode)),
      address_(record.ExceptionAddress),
      code_(record.ExceptionCode) {
  ++g_liveCount;
}

CWin32Exception::CWin32Exception(const CWin32Exception &other)
    : std::exception(other),
      description_(other.description_),
      address_(other.address_),
      code_(other.code_) {
  ++g_liveCount;
}

CWin32Exception::~CWin32Exception() { --g_liveCount; }

const char *CWin32Exception::what() const noexcept { return "Win32 exception"; }

LONG CWin32Exception::LiveCount() { return g_liveCount; }

CAccessViolation::CAccessViolation(const EXCEPTION_RECORD &record)
    : CWin32Exception(record),
      write_(record.NumberParameters >= 1 && record.ExceptionInformation[0] == 1),
      dataAddress_(record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0) {}

void TranslateStructuredException(unsigned int code, EXCEPTION_POINTERS *pointers) {
  EXCEPTION_RECORD empty = {};
  empty.ExceptionCode = code;
  const EXCEPTION_RECORD &record =
      pointers && pointers->ExceptionRecord ? *pointers->ExceptionRecord : empty;
  if (code == EXCEPTION_ACCESS_VIOLATION) throw CAccessViolation(record);
  throw CWin32Exception(record);
}

_se_translator_function CStructuredExceptionGuard::Install() {
  saved_ = _set_se_translator(TranslateStructuredException);
  return saved_;
}

void CStructuredExceptionGuard::Restore(_se_translator_function previous) {
  _set_se_translator(previous);
}

}  // namespace RVUtils
