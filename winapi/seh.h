// Structured exceptions: the records a translator receives, and the
// translator setting of the runtime library. Nothing raises structured
// exceptions on this platform, so a translator is kept but never called.
#pragma once
#include "winapi/wintypes.h"

#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005UL
#define EXCEPTION_INT_DIVIDE_BY_ZERO 0xC0000094UL

typedef struct _EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  struct _EXCEPTION_RECORD *ExceptionRecord;
  PVOID ExceptionAddress;
  DWORD NumberParameters;
  ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

typedef struct _EXCEPTION_POINTERS {
  PEXCEPTION_RECORD ExceptionRecord;
  PVOID ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS;

typedef void (*_se_translator_function)(unsigned int code, EXCEPTION_POINTERS *pointers);

// The calling thread's translator is replaced; the previous one is returned.
_se_translator_function _set_se_translator(_se_translator_function translator);
