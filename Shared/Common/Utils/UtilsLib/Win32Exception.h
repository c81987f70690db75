// Windows structured exceptions as ordinary thrown exception objects, and
// the translator that turns one into the other.
#pragma once
#include <exception>

#include "winapi/seh.h"
#include "winapi/winapi.h"

namespace RVUtils {

class CWin32Exception : public std::exception {
 public:
  explicit CWin32Exception(const EXCEPTION_RECORD &record);
  CWin32Exception(const CWin32Exception &other);
  CWin32Exception &operator=(const CWin32Exception &) = default;
  ~CWin32Exception() override;
  const char *what() const noexcept override;
  virtual const wchar_t *GetDescription() const { return description_; }

  PVOID Address() const { return address_; }
  DWORD Code() const { return code_; }
  // How many CWin32Exception objects exist in the process right now.
  static LONG LiveCount();

 private:
  const wchar_t *description_;
  PVOID address_;
  DWORD code_;
};

class CAccessViolation : public CWin32Exception {
 public:
  explicit CAccessViolation(const EXCEPTION_RECORD &record);
  bool IsWrite() const { return write_; }
  ULONG_PTR DataAddress() const { return dataAddress_; }

 private:
  bool write_;
  ULONG_PTR dataAddress_;
};

// Throws a CAccessViolation for 0xC0000005, a CWin32Exception otherwise.
[[noreturn]] void TranslateStructuredException(unsigned int code, EXCEPTION_POINTERS *pointers);

// Installs the translator for its holder and restores a given one.
class CStructuredExceptionGuard {
 public:
  CStructuredExceptionGuard() = default;
  // Installs TranslateStructuredException; the translator it replaced.
  _se_translator_function Install();
  void Restore(_se_translator_function previous);

 private:
  _se_translator_function saved_ = nullptr;
};

}  // namespace RVUtils
