// The secure-job hand-off at job end: the encrypted job's spool file becomes
// a secure job by the road the host's job record names, and goes to the host
// in pieces.
//
// PIN road (method 1): the password comes from the credential store under
// the job user's token and PJLPinEncrypt encrypts the job with it.
// Certificate road (method 2 with the device-key flag, or method 3): the
// printer's or smart card's public key comes from the job record's
// certificate and RSAEncrypt encrypts the job under a fresh job key.
//
// Every failure on either road ends in a failure result: a secure job that
// did not fully reach the host must not read as printed. The password and
// the job key are cleared when the road ends, and both the spool file and
// the encrypted file are removed on every road.
#include "core/secure_job.h"

#include <openssl/crypto.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "Libs/SecurePrintLib/job_key.h"
#include "cmn/cmn_file_stream.h"
#include "core/job_end_seams.h"
#include "core/job_spool.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "format/cmn_format.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "src/CredentialManagerLib/CredentialManagerLib.h"
#include "src/CredentialManagerLib/RSACertificateHelper.h"
#include "winapi/winapi.h"

namespace {

constexpr const char *kJobEnd = "RixJobEndEx";
constexpr const char *kHandleRsa = "HandleRSAEncryption";
constexpr uint32_t kPieceSize = 65535;
constexpr DWORD kTempNameChars = 260;
// The key type the PIN credentials are protected with (the machine key):
// whatever writes them relies on it.
constexpr uint32_t kCredentialKeyType = 1;

// The roads' trace lines carry their text where a function name stands.
void Trace(const char *text) { HostLog(RIX_LOG_TRACE, text, ""); }

void ReleasePassword(RixState *state) { FreeSecretText(state->password); }

// A job key that is cleared however its scope is left.
struct JobKey {
  std::wstring text;
  ~JobKey() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size() * sizeof(wchar_t));
  }
};

// A new temporary name "zq<GUID>.tmp"; false when none can be had.
bool TempOutputName(wchar_t (&name)[kTempNameChars]) {
  return CmnGetTempFileName(name, kTempNameChars, L"zq") == 0;
}

// The UTF-8 password bytes as the state's wide password.
int32_t StorePassword(RixState *state, const uint8_t *utf8, uint32_t size) {
  ReleasePassword(state);
  if (size > 0x7FFFFFFF) return ERROR_INVALID_PARAMETER;
  int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char *>(utf8), int(size), nullptr, 0);
  if (n <= 0) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but no Password specified");
    return ERROR_INVALID_PARAMETER;
  }
  auto *text = static_cast<wchar_t *>(PalCalloc((size_t(n) + 1) * sizeof(wchar_t)));
  if (!text) throw std::bad_alloc();
  MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char *>(utf8), int(size), text, n);
  state->password = text;
  return 0;
}

// The clear password bytes the credential store hands over: cleared and
// freed however the read ends, also when storing the password throws.
struct ClearPasswordBytes {
  BYTE *data = nullptr;
  DWORD size = 0;
  ~ClearPasswordBytes() {
    if (!data) return;
    OPENSSL_cleanse(data, size);
    delete[] data;
  }
};

// The credential manager of one read, disposed on every road (also when
// none was created).
struct CredentialManagerScope {
  Vantoro::ICredentialManager *manager = Vantoro::CreateCredentialManager();
  ~CredentialManagerScope() { Vantoro::DisposeCredentialManager(manager); }
};

// The password from the credential store, as the state's wide password.
int32_t ReadPassword(RixState *state, const RixJobInfo *job) {
  CredentialManagerScope scope;
  Vantoro::ICredentialManager *manager = scope.manager;
  if (!manager) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but unable to read PW from Credential Manager");
    return ERROR_INVALID_PARAMETER;
  }
  manager->SetUserToken(job->credentialToken);
  manager->SetTargetName(state->credentialTarget);
  manager->SetUsername(job->userName);
  manager->SetEncryptionKeyType(kCredentialKeyType);
  if (manager->IsTargetPresentInCredManager() != 1) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but Target Name not Present");
    return ERROR_INVALID_PARAMETER;
  }
  Trace("PW Check1 Successful");
  ClearPasswordBytes clear;
  HRESULT hr = manager->RetrieveAndDecryptBlob(&clear.data, &clear.size);
  if (hr != S_OK || !clear.data || clear.size == 0) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but no Password specified");
    return ERROR_INVALID_PARAMETER;
  }
  int32_t result = StorePassword(state, clear.data, clear.size);
  if (result == 0) Trace("PW Retrieval Successful");
  return result;
}

}  // namespace

// Sends the encrypted file to the host in pieces of at most 65,535 bytes
// until it ends or the host refuses a piece, then deletes it. The host's
// value of the last piece sent is the result; a file that cannot be read
// to its end gives ERROR_GEN_FAILURE, since the host then has only part of
// the secure job.
int32_t SendSecureJobFile(RixState *state, const wchar_t *path, const char *function) {
  int32_t result = 0;
  try {
    cmnFileStream file(path, 1, cmnFileStream::OpenExisting, 0, nullptr);
    std::unique_ptr<uint8_t[]> piece(new uint8_t[kPieceSize]);
    for (;;) {
      uint32_t count = 0;
      if (!file.read(piece.get(), kPieceSize, count)) {
        HostLog(RIX_LOG_ERROR, function, "Unable to read the encrypted file; in: %ls", path);
        result = ERROR_GEN_FAILURE;
        break;
      }
      if (count == 0) break;
      result = HostWrite(state->hostContext, piece.get(), count);
      if (result != 0) break;
    }
    file.close();
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, function, "Exception - %s", e.what());
    result = ERROR_GEN_FAILURE;
  }
  DeleteFileW(path);
  return result;
}

int32_t SecurePinRoad(RixState *state, const RixJobInfo *job) {
  state->jobSpool->close();
  int32_t result = ReadPassword(state, job);
  // A failure above is logged a second time here, as the road always has.
  if (!state->password || state->password[0] == L'\0') {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but no Password specified");
    ReleasePassword(state);
    return result != 0 ? result : ERROR_INVALID_PARAMETER;
  }
  wchar_t outName[kTempNameChars];
  if (!TempOutputName(outName)) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Unable to Retrieve temp File");
    ReleasePassword(state);
    return ERROR_ACCESS_DENIED;
  }
  const wchar_t *inName = state->jobSpool->getName();
  int32_t encrypted =
      PJLPinEncryptForward(inName, outName, state->password, uint32_t(std::wcslen(state->password)));
  const DWORD error = GetLastError();  // the encryption's, not the release's
  ReleasePassword(state);
  if (encrypted == 0) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Unable to Encrypt File; in: %ls, out: %ls, err: %i", inName,
            outName, int(error));
    DeleteFileW(outName);
    return ERROR_GEN_FAILURE;
  }
  return SendSecureJobFile(state, outName, kJobEnd);
}

int32_t HandleRSAEncryption(RixState *state, const uint8_t *publicKey, uint32_t publicKeyLength) {
  Trace("Generating Symmetric keys ...");
  JobKey key;
  key.text = secureprint::GenerateSymmetricKey();
  if (key.text.empty()) {
    HostLog(RIX_LOG_ERROR, kHandleRsa, "Encryption requested, but unable to get Symmetric key");
    return ERROR_GEN_FAILURE;
  }
  wchar_t outName[kTempNameChars];
  if (!TempOutputName(outName)) {
    HostLog(RIX_LOG_ERROR, kHandleRsa, "Unable to Retrieve temp File");
    return ERROR_ACCESS_DENIED;
  }
  const wchar_t *inName = state->jobSpool->getName();
  uint32_t mode = state->smartCard == 1 ? 1 : 0;
  if (RSAEncryptForward(inName, outName, key.text.c_str(), uint32_t(key.text.size()), publicKey,
                        publicKeyLength, 0, mode) == 0) {
    HostLog(RIX_LOG_ERROR, kHandleRsa, "Unable to Encrypt File; in: %ls, out: %ls, err: %i", inName,
            outName, int(GetLastError()));
    DeleteFileW(outName);
    return ERROR_GEN_FAILURE;
  }
  Trace("RSA Encryption success");
  Trace("Writing Encrypted data into stream");
  int32_t result = SendSecureJobFile(state, outName, kHandleRsa);
  Trace("RSA Encryption Ended");
  return result;
}

namespace {

// The certificate's DER bytes from the job record's Base64 text; 0 or the
// road's failure result.
int32_t DecodeCertificate(const wchar_t *text, std::unique_ptr<BYTE[]> *bytes, DWORD *count) {
  DWORD length = DWORD(std::wcslen(text));
  *count = 0;
  BOOL sized = CryptStringToBinaryW(text, length, CRYPT_STRING_BASE64, nullptr, count, nullptr, nullptr);
  // Taken before the trace line: the host's logger may change the last error.
  const DWORD sizeError = GetLastError();
  Trace("Convert Base64 encoded Certificate to Array of Bytes");
  if (!sized || *count == 0) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "CryptStringToBinary return value for getting initial Buffer Size = %d",
            int(sizeError));
    return ERROR_ACCESS_DENIED;
  }
  bytes->reset(new BYTE[*count]);
  if (!CryptStringToBinaryW(text, length, CRYPT_STRING_BASE64, bytes->get(), count, nullptr, nullptr)) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "CryptStringToBinary return value for getting actual buffer = %d",
            int(GetLastError()));
    return ERROR_ACCESS_DENIED;
  }
  Trace("Converting Base64 encoded Certificate to Array of Bytes is success!");
  return 0;
}

// The public key of the certificate, then the encryption; 0 or a failure.
int32_t EncryptForCertificate(RixState *state, Vantoro::RSACertificateHelper *helper, BYTE *certificate,
                              DWORD count) {
  if (helper->SetValidatedRSACertificate(certificate, &count) != S_OK) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption Requested but Unable to set RSA Certificate");
    return ERROR_ACCESS_DENIED;
  }
  Trace("SetValidatedRSACertificate returns S_OK");
  DWORD keyLength = 0;
  if (helper->GetCertificatePublicKey(nullptr, &keyLength) != S_OK) {
    Trace("GetCertificatePublicKey for querying length is returned with E_FAIL");
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption Requested, But Unable to get Public key");
    return ERROR_ACCESS_DENIED;
  }
  std::unique_ptr<BYTE[]> key(keyLength ? new BYTE[keyLength] : nullptr);
  if (keyLength == 0 || helper->GetCertificatePublicKey(key.get(), &keyLength) != S_OK) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption Requested, But Unable to get Public key");
    return ERROR_ACCESS_DENIED;
  }
  Trace("GetCertificatePublicKey returned with S_OK");
  return HandleRSAEncryption(state, key.get(), keyLength);
}

}  // namespace

int32_t SecureCertificateRoad(RixState *state, const RixJobInfo *job) {
  state->jobSpool->close();
  Trace("RSS Encryption Started");
  if (!job->certificate || job->certificate[0] == L'\0') {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption Requested but Printer Certificate is not found in PT");
    return ERROR_ACCESS_DENIED;
  }
  std::unique_ptr<BYTE[]> certificate;
  DWORD count = 0;
  int32_t result = DecodeCertificate(job->certificate, &certificate, &count);
  if (result != 0) return result;
  Vantoro::RSACertificateHelper *helper = Vantoro::CreateRSACertificateHelper();
  if (!helper) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "RSACertificateHelper is NULL");
    return ERROR_ACCESS_DENIED;
  }
  try {
    result = EncryptForCertificate(state, helper, certificate.get(), count);
  } catch (...) {
    Vantoro::DisposeRSACertificateHelper(helper);
    throw;
  }
  Vantoro::DisposeRSACertificateHelper(helper);
  return result;
}

int32_t SecureJobHandOff(RixState *state, const RixJobInfo *job, int32_t result) {
  // A job whose spooling failed or ended short would go out incomplete.
  if (state->writeFailed) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Encryption requested, but the job was not spooled whole");
    JobSpoolRelease(state);
    return RIX_E_WRITE;
  }
  if (!state->jobSpool) return result;
  int32_t road;
  try {
    road = job->encryptionMethod == 1 ? SecurePinRoad(state, job) : SecureCertificateRoad(state, job);
  } catch (const std::bad_alloc &) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Out of memory");
    road = RIX_E_NO_MEMORY;
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, kJobEnd, "Exception - %s", e.what());
    road = ERROR_GEN_FAILURE;
  }
  ReleasePassword(state);
  JobSpoolRelease(state);
  return road;
}
