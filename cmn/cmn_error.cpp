// The common library's error codes with their texts, and cmnException.
#include "cmn/cmn_error.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "cmn/cmn_errorlog.h"
#include "format/cmn_format.h"
#include "pal/pal.h"

namespace {

struct ErrorText {
  cmnError_t code;
  const char *text;
};

// Kept in this order: the look-up is a linear search and the first match
// wins.
const ErrorText kErrorTexts[] = {
    {0, "Success"},
    {87, "Invalid Parameters"},
    {2, "Item Not Found"},
    {80, "Item Already Exists"},
    {50, "Unsupported Operation"},
    {8, "Out of Memory"},
    {31, "General"},
    {5, "Access Denied"},
    {122, "Buffer too Small"},
    {0x20000000, "Redrive Job"},
    {0x20000001, "Aborted Operation"},
    {0x20000002, "I/O Error"},
    {0x20000003, "Seek No Supported"},
    {0x20000004, "Stream Closed"},
    {0x20000005, "Retry Operation"},
    {0x20000006, "Job Cancelled"},
    {0x20000007, "Color Conversion Failed"},
    {0x20000008, "Bad Print Options"},
    {0x20000009, "Stream Detection Failed"},
    {0x2000000A, "Shutdown"},
    {0x2000000B, "Image Decode Failed"},
    {0x2000000C, "Miscompare has occurred"},
    {0x2000000D, "Memory leak detected in unbounded heap"},
    {0x2000000E, "Memory leak detected in bounded heap"},
    {0x2000000F, "Device Specific Error"},
    {0x20000010, "Error in OEM supplied module"},
    {0x20000011, "DirectWrite error"},
};

// Bounded copy/append into a fixed buffer (always terminated).
void BoundedAppend(char *dest, size_t size, const char *text) {
  size_t used = strnlen(dest, size);
  if (used + 1 >= size) return;
  size_t room = size - used - 1;
  size_t n = strnlen(text, room);
  memcpy(dest + used, text, n);
  dest[used + n] = '\0';
}

}  // namespace

const char *CmnGetErrorText(cmnError_t code) {
  for (const ErrorText &entry : kErrorTexts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown Error";
}

void cmnException::_format(const char *function, const char *format, va_list args) {
  memset(message, 0, sizeof(message));
  size_t used = 0;
  if (function != nullptr) {
    BoundedAppend(message, sizeof(message), function);
    BoundedAppend(message, sizeof(message), ": ");
    used = strlen(message);
  }
  if (format == nullptr || used + 1 >= sizeof(message)) return;
  va_list copy;
  va_copy(copy, args);
  // A text that does not fit leaves an empty text and last error 122; any
  // other formatting failure last error 87.
  if (CmnVsnprintf(message + used, sizeof(message) - used, format, copy) < 0) {
    message[used] = '\0';
  }
  va_end(copy);
}

void cmnException::_format(const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  _format(function, format, args);
  va_end(args);
}

void cmnException::_construct(const char *function, const char *format, va_list args,
                              bool warnOnSuccess) {
  _format(function, format, args);
  PalLog(PAL_LOG_ERROR, message, nullptr);
  if (warnOnSuccess && code == cmnErrSuccess) {
    PalLog(PAL_LOG_WARNING, "cmnException::cmnException",
           ": Exception thrown with ErrSuccess set as last error");
  }
  CmnSetLastError(code);
}

cmnException::cmnException(cmnError_t code_, const char *function, const char *format, ...)
    : std::exception(), code(code_) {
  va_list args;
  va_start(args, format);
  _construct(function, format, args, true);
  va_end(args);
}

cmnException::cmnException(cmnError_t code_, uint32_t, const char *function,
                           const char *format, va_list args)
    : std::exception(), code(code_) {
  _construct(function, format, args, true);
}

cmnException::cmnException(const char *function, const char *format, ...)
    : std::exception(), code(cmnErrGeneral) {
  va_list args;
  va_start(args, format);
  _construct(function, format, args, false);
  va_end(args);
}

cmnException::cmnException(cmnError_t code_) : std::exception(), code(code_) {
  memset(message, 0, sizeof(message));
}

cmnException::cmnException(const cmnException &other) noexcept
    : std::exception(other), code(other.code) {
  memcpy(message, other.message, sizeof(message));
}

cmnException &cmnException::operator=(const cmnException &other) noexcept {
  std::exception::operator=(other);
  code = other.code;
  memmove(message, other.message, sizeof(message));
  return *this;
}

cmnException::~cmnException() {}

const char *cmnException::what() const noexcept { return message; }

cmnError_t CmnErrorFromException(const std::exception &e) {
  if (const cmnException *ce = dynamic_cast<const cmnException *>(&e)) return ce->code;
  if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr) return cmnErrOutOfMemory;
  return cmnErrGeneral;
}

cmnError_t CmnSetErrorFromException(const char *function, const std::exception &e) {
  cmnError_t code = CmnErrorFromException(e);
  // A cmnException has already logged and recorded itself.
  if (dynamic_cast<const cmnException *>(&e) == nullptr) {
    PalLog(PAL_LOG_ERROR, function, "Exception: %s; setting error: %u", e.what(), code);
    CmnSetLastError(code);
  }
  return code;
}
