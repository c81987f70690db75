// What a secure job needs before it starts: a token of the job's user that
// the module can use, and the user's PIN in the credential store.
#pragma once

#include <string>

#include "winapi/wintypes.h"

namespace rixhost {

// A token of the user in the host's own stand-in layer.
HANDLE MakeUserToken(const std::wstring &user);
// The token handle to put in the job record of a module loaded with dlopen:
// the module's stand-in layer holds its own handles, so the handle is named
// to it through RIX_HOST_TOKENS (set here, before the module first looks).
HANDLE NameTokenToLoadedModule(const std::wstring &user);
// Stores the PIN as the provisioning side does: a generic credential of the
// user under the target name, DPAPI-protected with the machine key.
bool StorePinCredential(HANDLE token, const std::wstring &user, const std::wstring &target,
                        const std::string &pin, std::string *error);

// The certificate as the job record carries it: Base64 of its DER bytes.
// A PEM file gives the Base64 text between its BEGIN and END lines.
bool CertificateBase64(const std::string &fileBytes, std::wstring *base64, std::string *error);

}  // namespace rixhost
