// The credential library's trace scopes and messages through its log module.
#include "src/CredentialManagerLib/CredTrace.h"

#include <openssl/crypto.h>

namespace Vantoro {

// Made in this order at load: the two factory files, then the module
// pointer, then the class files.
RVLogging::CLogSourceFile gSourceCredentialManagerLib(
    L"src\\CredentialManagerLib\\CredentialManagerLib.cpp");
RVLogging::CLogSourceFile gSourceRSACertificateHelper(
    L"src\\CredentialManagerLib\\RSACertificateHelper.cpp");
static RVLogging::CLogModule *const gCredModule = &RVLogging::CredManagerLogModule();
RVLogging::CLogSourceFile gSourceCredentialManagerLibImpl(
    L"src\\CredentialManagerLib\\CredentialManagerLibImpl.cpp");
RVLogging::CLogSourceFile gSourceRSACertificateHelperImpl(
    L"src\\CredentialManagerLib\\RSACertificateHelperImpl.cpp");
RVLogging::CLogSourceFile gSourceVaultStoreProviderImpl(
    L"src\\CredentialManagerLib\\VaultStoreProviderImpl.cpp");
RVLogging::CLogSourceFile gSourceCryptEncrypt(L"src\\CredentialManagerLib\\CryptEncrypt.cpp");
RVLogging::CLogSourceFile gSourceCryptDecrypt(L"src\\CredentialManagerLib\\CryptDecrypt.cpp");

RVLogging::CLogModule *CredLogModule() { return gCredModule; }

void ClearSecret(void *bytes, size_t size) {
  if (bytes && size) OPENSSL_cleanse(bytes, size);
}

}  // namespace Vantoro
