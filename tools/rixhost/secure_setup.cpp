// Secure-job set-up for the test host: user tokens and PIN credentials.
#include "tools/rixhost/secure_setup.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "cmn/cmn_base64.h"
#include "src/CredentialManagerLib/CredentialManagerLib.h"
#include "winapi/token.h"
#include "winapi/utf16.h"

namespace rixhost {

namespace {
// Far above the handles a stand-in layer hands out itself.
constexpr uintptr_t kHostTokenHandle = 0x7ffe0000;
}  // namespace

HANDLE MakeUserToken(const std::wstring &user) { return winconfig::MakeUserToken(user.c_str()); }

HANDLE NameTokenToLoadedModule(const std::wstring &user) {
  std::string utf8;
  winapi::Utf16ToUtf8(user, utf8);
  char text[32];
  std::snprintf(text, sizeof(text), "%lx=", static_cast<unsigned long>(kHostTokenHandle));
  setenv("RIX_HOST_TOKENS", (text + utf8).c_str(), 1);
  return reinterpret_cast<HANDLE>(kHostTokenHandle);
}

bool StorePinCredential(HANDLE token, const std::wstring &user, const std::wstring &target,
                        const std::string &pin, std::string *error) {
  Vantoro::ICredentialManager *manager = Vantoro::CreateCredentialManager();
  if (!manager) {
    *error = "no credential manager";
    return false;
  }
  manager->SetUserToken(token);
  manager->SetTargetName(target.c_str());
  manager->SetUsername(user.c_str());
  manager->SetEncryptionKeyType(1);
  const HRESULT hr =
      manager->EncryptAndStoreBlob(reinterpret_cast<const BYTE *>(pin.data()), DWORD(pin.size()));
  Vantoro::DisposeCredentialManager(manager);
  if (hr != S_OK) {
    *error = "the PIN could not be stored";
    return false;
  }
  return true;
}

bool CertificateBase64(const std::string &fileBytes, std::wstring *base64, std::string *error) {
  std::string text;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const size_t from = fileBytes.find(begin);
  if (from != std::string::npos) {
    const size_t to = fileBytes.find(end, from);
    if (to == std::string::npos) {
      *error = "a PEM certificate without its END line";
      return false;
    }
    for (size_t i = from + begin.size(); i < to; ++i)
      if (!std::isspace(static_cast<unsigned char>(fileBytes[i]))) text += fileBytes[i];
  } else {
    if (fileBytes.empty() || fileBytes.size() > 0xFFFFFF) {
      *error = "not a certificate";
      return false;
    }
    text.resize((fileBytes.size() + 2) / 3 * 4);
    uint32_t size = uint32_t(text.size());
    if (!CmnBase64Encode(reinterpret_cast<const unsigned char *>(fileBytes.data()),
                         uint32_t(fileBytes.size()), text.data(), &size)) {
      *error = "not a certificate";
      return false;
    }
    text.resize(size);
  }
  base64->assign(text.begin(), text.end());
  return true;
}

}  // namespace rixhost
