// Structured exceptions: the records a translator receives, the translator
// setting of the runtime library, and a guarded call that stands in for a
// __try block around one instruction. The only structured exception raised
// on this platform is the illegal instruction of a guarded call, and it goes
// to the guard alone, so a translator is kept but never called.
#pragma once
#include "winapi/wintypes.h"

#define EXCEPTION_MAXIMUM_PARAMETERS 15
#define EXCEPTION_ACCESS_VIOLATION 0xC0000005UL
#define EXCEPTION_ILLEGAL_INSTRUCTION 0xC000001DUL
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

// Runs call(context) with an illegal-instruction fault inside it turned into
// the structured exception EXCEPTION_ILLEGAL_INSTRUCTION, which ends the call
// there, as a __try block whose filter takes that code would. *exception is
// 0 when the call ran to its end, else the exception's code. The guard holds
// only for the length of the call: the process's previous SIGILL disposition
// is back when this returns, and a fault that is not the guarded thread's,
// or a SIGILL sent by kill, goes to that previous disposition. The call is
// left by a jump, so nothing it owns is destroyed: keep it to plain code (a
// probe of one instruction). Guarded calls on two threads run one after the
// other. FALSE with ERROR_INVALID_PARAMETER for a null call or result, or
// the error of the signal set-up; the call is then not made.
BOOL SehGuardedCall(void (*call)(void *context), void *context, DWORD *exception);
