// Error codes of the common library and the exception that carries them.
//
// Win32 error codes are used unchanged as error codes; the library's own
// codes start at 0x20000000. Every failure inside the common and XML
// libraries travels as a cmnException whose message starts with the name of
// the function that failed ("class::method: text").
#pragma once
#include <cstdarg>
#include <cstdint>
#include <exception>

typedef uint32_t cmnError_t;

enum : cmnError_t {
  cmnErrSuccess = 0,
  cmnErrItemNotFound = 2,
  cmnErrAccessDenied = 5,
  cmnErrOutOfMemory = 8,
  cmnErrGeneral = 31,
  cmnErrUnsupportedOperation = 50,
  cmnErrItemAlreadyExists = 80,
  cmnErrInvalidParameters = 87,
  cmnErrBufferTooSmall = 122,
  cmnErrRedriveJob = 0x20000000,
  cmnErrAbortedOperation = 0x20000001,
  cmnErrIOError = 0x20000002,
  cmnErrSeekNotSupported = 0x20000003,
  cmnErrStreamClosed = 0x20000004,
  cmnErrRetryOperation = 0x20000005,
  cmnErrJobCancelled = 0x20000006,
  cmnErrColorConversionFailed = 0x20000007,
  cmnErrBadPrintOptions = 0x20000008,
  cmnErrStreamDetectionFailed = 0x20000009,
  cmnErrShutdown = 0x2000000A,
  cmnErrImageDecodeFailed = 0x2000000B,
  cmnErrMiscompare = 0x2000000C,
  cmnErrLeakUnboundedHeap = 0x2000000D,
  cmnErrLeakBoundedHeap = 0x2000000E,
  cmnErrDeviceSpecific = 0x2000000F,
  cmnErrOemModule = 0x20000010,
  cmnErrDirectWrite = 0x20000011,
};

// The fixed English text of a code; "Unknown Error" for any other value.
const char *CmnGetErrorText(cmnError_t code);

class cmnException : public std::exception {
 public:
  static constexpr uint32_t MessageSize = 512;

  // The form the whole system uses: the message is the function name, ": "
  // and the printf-style text (at most 511 characters in all). The finished
  // message is logged at level 1 and the code recorded as the thread's last
  // error.
  cmnException(cmnError_t code, const char *function, const char *format, ...);
  // The same with the arguments gathered; the word after the code is not
  // read.
  cmnException(cmnError_t code, uint32_t unused, const char *function, const char *format,
               va_list args);
  // Code 31 ("General"); never logs the code-0 warning.
  cmnException(const char *function, const char *format, ...);
  // A message of 512 zero bytes; neither logs nor records anything.
  explicit cmnException(cmnError_t code);

  cmnException(const cmnException &other) noexcept;
  cmnException &operator=(const cmnException &other) noexcept;
  ~cmnException() override;

  const char *what() const noexcept override;

  cmnError_t code;
  char message[MessageSize];

 protected:
  void _format(const char *function, const char *format, va_list args);
  void _format(const char *function, const char *format, ...);

 private:
  void _construct(const char *function, const char *format, va_list args, bool warnOnSuccess);
};

// The code of a caught exception: a cmnException's own code, 8 for
// std::bad_alloc, 31 for anything else.
cmnError_t CmnErrorFromException(const std::exception &e);
// The same mapping; for an exception that is not a cmnException it also
// logs "Exception: %s; setting error: %u" under the given name and records
// the code as the thread's last error.
cmnError_t CmnSetErrorFromException(const char *function, const std::exception &e);
