// How the credential library traces: every function opens a trace scope of
// the log module "VantoroCredManager" with its source file, and writes its
// messages through that scope as information or errors.
#pragma once
#include "logging/LogFunction.h"
#include "winapi/winapi.h"

namespace Vantoro {

// Message categories of the library's own lines.
const DWORD kTraceInfo = 0x10;
const DWORD kTraceWarning = 0x40;
const DWORD kTraceError = 0x80;

// The library's log module and the source files that select per-file
// settings, made at load in the order the logging library expects.
RVLogging::CLogModule *CredLogModule();
extern RVLogging::CLogSourceFile gSourceCredentialManagerLib;
extern RVLogging::CLogSourceFile gSourceRSACertificateHelper;
extern RVLogging::CLogSourceFile gSourceCredentialManagerLibImpl;
extern RVLogging::CLogSourceFile gSourceRSACertificateHelperImpl;
extern RVLogging::CLogSourceFile gSourceVaultStoreProviderImpl;
extern RVLogging::CLogSourceFile gSourceCryptEncrypt;
extern RVLogging::CLogSourceFile gSourceCryptDecrypt;

// Clears memory that held a secret before it is released.
void ClearSecret(void *bytes, size_t size);

}  // namespace Vantoro

// A trace scope named after the function, on the function's first line.
#define VANTORO_TRACE(sourceFile, qualifiedName) \
  RVLogging::CLogFunction trace(Vantoro::CredLogModule(), &(sourceFile), qualifiedName, __LINE__)
