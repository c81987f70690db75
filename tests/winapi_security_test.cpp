// The security stand-ins: DPAPI blobs bound to user, entropy and bytes;
// generic credentials kept per user; certificates and Base64 of crypt32,
// checked against OpenSSL's command-line tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/openssl_tool.h"
#include "winapi/credential.h"
#include "winapi/crypt32.h"
#include "winapi/dpapi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/localmem.h"
#include "winapi/token.h"
#include "winapi/winconfig.h"

namespace {

class SecurityStandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::Reset();
    winconfig::SetProcessUser(L"service");
  }
  void TearDown() override { winconfig::Reset(); }

  // Runs body as the user (through a token, as the credential store does).
  void As(const wchar_t *user, const std::function<void()> &body) {
    HANDLE token = winconfig::MakeUserToken(user);
    ASSERT_TRUE(ImpersonateLoggedOnUser(token));
    body();
    RevertToSelf();
    CloseHandle(token);
  }
};

// A view of the bytes, which must outlive the blob.
DATA_BLOB Blob(const std::string &bytes) {
  return DATA_BLOB{DWORD(bytes.size()), reinterpret_cast<BYTE *>(const_cast<char *>(bytes.data()))};
}

std::string Protect(const std::string &clear, const std::string &entropy, DWORD flags) {
  DATA_BLOB in = Blob(clear), extra = Blob(entropy), out{};
  if (!CryptProtectData(&in, L"pin", entropy.empty() ? nullptr : &extra, nullptr, nullptr, flags,
                        &out))
    return std::string();
  std::string blob(reinterpret_cast<char *>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return blob;
}

// The clear bytes, or the error of the failed unprotect as "error N".
std::string Unprotect(const std::string &blob, const std::string &entropy) {
  DATA_BLOB in = Blob(blob), extra = Blob(entropy), out{};
  SetLastError(0);
  if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, 1,
                          &out))
    return "error " + std::to_string(GetLastError());
  std::string clear(reinterpret_cast<char *>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return clear;
}

mode_t ModeOf(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(SecurityStandIns, ProtectedBlobsOpenOnlyForTheirUserEntropyAndBytes) {
  std::string userBlob, machineBlob;
  As(L"alice", [&] {
    userBlob = Protect("1234", "entropy", CRYPTPROTECT_UI_FORBIDDEN);
    machineBlob = Protect("5678", "entropy", CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE);
    ASSERT_FALSE(userBlob.empty());
    EXPECT_EQ(std::string::npos, userBlob.find("1234")) << "the clear text shows in the blob";
    EXPECT_EQ("1234", Unprotect(userBlob, "entropy"));
    EXPECT_EQ("error 13", Unprotect(userBlob, "entropx"));
    EXPECT_EQ("error 13", Unprotect(userBlob, ""));
    // Every part of the blob is covered: header, nonce, cipher text, tag.
    for (size_t at = 0; at < userBlob.size(); ++at) {
      std::string changed = userBlob;
      changed[at] = char(changed[at] ^ 0x01);
      EXPECT_NE("1234", Unprotect(changed, "entropy")) << "byte " << at;
    }
    EXPECT_EQ("error 13", Unprotect(userBlob.substr(0, userBlob.size() - 1), "entropy"));
  });
  As(L"bob", [&] {
    EXPECT_EQ("error 13", Unprotect(userBlob, "entropy")) << "another user opened the blob";
    EXPECT_EQ("5678", Unprotect(machineBlob, "entropy")) << "machine blobs serve every user";
  });
  // Users are accounts: the name's case does not make another user.
  As(L"ALICE", [&] { EXPECT_EQ("1234", Unprotect(userBlob, "entropy")); });

  // The description comes back; an empty secret protects too.
  As(L"alice", [&] {
    std::string empty = Protect("", "", 1);
    DATA_BLOB in = Blob(empty), out{};
    LPWSTR description = nullptr;
    ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, 0, &out));
    EXPECT_EQ(0u, out.cbData);
    ASSERT_NE(nullptr, description);
    EXPECT_STREQ(L"pin", description);
    LocalFree(description);
    LocalFree(out.pbData);
  });

  // Keys sit in owner-only files of owner-only folders.
  std::string security = winconfig::WinRoot() + "/.security";
  EXPECT_EQ(0700u, ModeOf(security));
  EXPECT_EQ(0600u, ModeOf(security + "/machine/dpapi/master.key"));
}

TEST_F(SecurityStandIns, DpapiRefusesBadArguments) {
  const std::string x = "x";
  DATA_BLOB in = Blob(x), out{}, broken{4, nullptr};
  int reserved = 0;
  struct Case {
    const char *what;
    std::function<BOOL()> call;
  } cases[] = {
      {"no input", [&] { return CryptProtectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
      {"no output", [&] { return CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, 0, nullptr); }},
      {"bytes without data", [&] { return CryptProtectData(&broken, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
      {"entropy without data", [&] { return CryptProtectData(&in, nullptr, &broken, nullptr, nullptr, 0, &out); }},
      {"a reserved value", [&] { return CryptProtectData(&in, nullptr, nullptr, &reserved, nullptr, 0, &out); }},
      {"unprotect without input", [&] { return CryptUnprotectData(nullptr, nullptr, nullptr, nullptr, nullptr, 0, &out); }},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError()) << c.what;
  }
  const std::string text = "not a protected blob at all, just text";
  DATA_BLOB garbage = Blob(text);
  SetLastError(0);
  EXPECT_FALSE(CryptUnprotectData(&garbage, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(DWORD(ERROR_INVALID_DATA), GetLastError());
}

// The blob text must outlive the record.
CREDENTIALW Generic(const wchar_t *target, const wchar_t *user, const char *blob,
                    DWORD persist = CRED_PERSIST_ENTERPRISE) {
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t *>(target);
  c.UserName = const_cast<wchar_t *>(user);
  c.CredentialBlobSize = DWORD(strlen(blob));
  c.CredentialBlob = reinterpret_cast<BYTE *>(const_cast<char *>(blob));
  c.Persist = persist;
  return c;
}

TEST_F(SecurityStandIns, CredentialsAreKeptPerUser) {
  As(L"alice", [&] {
    CREDENTIALW c = Generic(L"QZ.SEL.Job", L"alice", "secret", CRED_PERSIST_LOCAL_MACHINE);
    c.Comment = const_cast<wchar_t *>(L"note");
    ASSERT_TRUE(CredWriteW(&c, 0));
    PCREDENTIALW read = nullptr;
    ASSERT_TRUE(CredReadW(L"qz.sel.job", CRED_TYPE_GENERIC, 0, &read)) << "targets ignore case";
    EXPECT_STREQ(L"QZ.SEL.Job", read->TargetName);
    EXPECT_STREQ(L"alice", read->UserName);
    EXPECT_STREQ(L"note", read->Comment);
    EXPECT_EQ(nullptr, read->TargetAlias);
    EXPECT_EQ(DWORD(CRED_PERSIST_LOCAL_MACHINE), read->Persist);
    EXPECT_EQ(DWORD(CRED_TYPE_GENERIC), read->Type);
    EXPECT_NE(0u, read->LastWritten.dwHighDateTime);
    ASSERT_EQ(6u, read->CredentialBlobSize);
    EXPECT_EQ(0, memcmp("secret", read->CredentialBlob, 6));
    CredFree(read);

    // A preserved blob stays while the rest is replaced.
    CREDENTIALW renamed = Generic(L"QZ.SEL.Job", L"alice2", "");
    ASSERT_TRUE(CredWriteW(&renamed, CRED_PRESERVE_CREDENTIAL_BLOB));
    ASSERT_TRUE(CredReadW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0, &read));
    EXPECT_STREQ(L"alice2", read->UserName);
    EXPECT_EQ(6u, read->CredentialBlobSize);
    CredFree(read);
  });
  As(L"bob", [&] {
    PCREDENTIALW read = nullptr;
    SetLastError(0);
    EXPECT_FALSE(CredReadW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0, &read)) << "bob read alice's";
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());
    EXPECT_FALSE(CredDeleteW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0));
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());
  });
  As(L"alice", [&] {
    EXPECT_TRUE(CredDeleteW(L"QZ.SEL.JOB", CRED_TYPE_GENERIC, 0));
    PCREDENTIALW read = nullptr;
    EXPECT_FALSE(CredReadW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0, &read));
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());
  });
  // The process's own user has a store of its own.
  PCREDENTIALW read = nullptr;
  EXPECT_FALSE(CredReadW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0, &read));
}

TEST_F(SecurityStandIns, CredentialCallsRefuseBadArguments) {
  std::string big(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x');
  CREDENTIALW ok = Generic(L"t", L"u", "b");
  CREDENTIALW noTarget = Generic(nullptr, L"u", "b");
  CREDENTIALW emptyTarget = Generic(L"", L"u", "b");
  CREDENTIALW tooBig = Generic(L"t", L"u", big.c_str());
  CREDENTIALW badPersist = Generic(L"t", L"u", "b", 4);
  CREDENTIALW noPersist = Generic(L"t", L"u", "b", CRED_PERSIST_NONE);
  CREDENTIALW domain = Generic(L"t", L"u", "b");
  domain.Type = CRED_TYPE_DOMAIN_PASSWORD;
  CREDENTIALW attributes = Generic(L"t", L"u", "b");
  attributes.AttributeCount = 1;
  CREDENTIALW blobless = Generic(L"t", L"u", "b");
  blobless.CredentialBlob = nullptr;
  PCREDENTIALW read = nullptr;
  struct Case {
    const char *what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"write of nothing", [&] { return CredWriteW(nullptr, 0); }, ERROR_INVALID_PARAMETER},
      {"write without target", [&] { return CredWriteW(&noTarget, 0); }, ERROR_INVALID_PARAMETER},
      {"write of an empty target", [&] { return CredWriteW(&emptyTarget, 0); }, ERROR_INVALID_PARAMETER},
      {"write of a blob over the limit", [&] { return CredWriteW(&tooBig, 0); }, ERROR_INVALID_PARAMETER},
      {"write with a bad persistence", [&] { return CredWriteW(&badPersist, 0); }, ERROR_INVALID_PARAMETER},
      {"write without persistence", [&] { return CredWriteW(&noPersist, 0); }, ERROR_INVALID_PARAMETER},
      {"write of a size without blob", [&] { return CredWriteW(&blobless, 0); }, ERROR_INVALID_PARAMETER},
      {"write with unknown flags", [&] { return CredWriteW(&ok, 8); }, ERROR_INVALID_FLAGS},
      {"write of another type", [&] { return CredWriteW(&domain, 0); }, ERROR_NOT_SUPPORTED},
      {"write with attributes", [&] { return CredWriteW(&attributes, 0); }, ERROR_NOT_SUPPORTED},
      {"preserving a blob that is not there",
       [&] { return CredWriteW(&ok, CRED_PRESERVE_CREDENTIAL_BLOB); }, ERROR_NOT_FOUND},
      {"read without target", [&] { return CredReadW(nullptr, 1, 0, &read); }, ERROR_INVALID_PARAMETER},
      {"read without out-parameter", [&] { return CredReadW(L"t", 1, 0, nullptr); }, ERROR_INVALID_PARAMETER},
      {"read with flags", [&] { return CredReadW(L"t", 1, 1, &read); }, ERROR_INVALID_FLAGS},
      {"read of type 0", [&] { return CredReadW(L"t", 0, 0, &read); }, ERROR_INVALID_PARAMETER},
      {"read of a missing target", [&] { return CredReadW(L"t", 1, 0, &read); }, ERROR_NOT_FOUND},
      {"delete without target", [&] { return CredDeleteW(nullptr, 1, 0); }, ERROR_INVALID_PARAMETER},
      {"delete of a missing target", [&] { return CredDeleteW(L"t", 1, 0); }, ERROR_NOT_FOUND},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  EXPECT_EQ(nullptr, read);
  CredFree(nullptr);
}

TEST_F(SecurityStandIns, CredentialFilesAreOwnerOnly) {
  CREDENTIALW c = Generic(L"mode", L"u", "b");
  ASSERT_TRUE(CredWriteW(&c, 0));
  std::string users = winconfig::WinRoot() + "/.security/users";
  std::string listing;
  FILE *find = popen(("find '" + users + "' -mindepth 1 -printf '%m %y\\n'").c_str(), "r");
  ASSERT_NE(nullptr, find);
  char line[64];
  int files = 0;
  while (fgets(line, sizeof(line), find)) {
    std::string entry(line);
    EXPECT_TRUE(entry == "700 d\n" || entry == "600 f\n") << entry;
    files += entry == "600 f\n";
  }
  pclose(find);
  EXPECT_LE(1, files);
  EXPECT_TRUE(CredDeleteW(L"mode", CRED_TYPE_GENERIC, 0));
}

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

TEST_F(SecurityStandIns, Base64MatchesOpensslsTool) {
  std::string folder = rixtest::FixtureFolder("base64");
  ASSERT_FALSE(folder.empty());
  for (size_t size : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 100u, 1000u}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 37 + size);
    std::string path = folder + "/data" + std::to_string(size);
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    if (size) fwrite(bytes.data(), 1, size, f);
    fclose(f);
    std::string expected;
    ASSERT_TRUE(rixtest::RunOpenssl("base64 -in '" + path + "'", &expected));

    // openssl writes lines of 64 characters ended by LF: the NOCR form.
    DWORD length = 0;
    ASSERT_TRUE(CryptBinaryToStringW(bytes.data(), DWORD(size), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR,
                                     nullptr, &length));
    std::wstring text(length, L'?');
    ASSERT_TRUE(CryptBinaryToStringW(bytes.data(), DWORD(size), CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR,
                                     text.data(), &length));
    EXPECT_EQ(text.size() - 1, length);
    text.resize(length);
    EXPECT_EQ(Wide(expected), text) << size << " bytes";

    // And back, from the tool's text with CR LF line ends added.
    std::wstring crlf;
    for (wchar_t c : Wide(expected)) crlf += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
    DWORD count = 0;
    ASSERT_TRUE(CryptStringToBinaryW(crlf.c_str(), 0, CRYPT_STRING_BASE64, nullptr, &count, nullptr,
                                     nullptr));
    ASSERT_EQ(size, count);
    std::vector<uint8_t> back(count + 1, 0xEE);
    ASSERT_TRUE(CryptStringToBinaryW(crlf.c_str(), DWORD(crlf.size()), CRYPT_STRING_BASE64,
                                     back.data(), &count, nullptr, nullptr));
    back.resize(count);
    EXPECT_EQ(bytes, back) << size << " bytes";
  }

  DWORD count = 0;
  for (const wchar_t *bad : {L"QUJD*", L"QUJDR", L"QQ==QQ==", L"QQ==="}) {
    SetLastError(0);
    EXPECT_FALSE(CryptStringToBinaryW(bad, 0, CRYPT_STRING_BASE64, nullptr, &count, nullptr, nullptr))
        << bad;
    EXPECT_EQ(DWORD(ERROR_INVALID_DATA), GetLastError()) << bad;
  }
  BYTE small[2];
  count = sizeof(small);
  EXPECT_FALSE(CryptStringToBinaryW(L"QUJD", 0, CRYPT_STRING_BASE64, small, &count, nullptr, nullptr));
  EXPECT_EQ(DWORD(ERROR_MORE_DATA), GetLastError());
  EXPECT_EQ(3u, count);
}

TEST_F(SecurityStandIns, CertificateContextsCarryTheFieldsOpensslShows) {
  std::string folder = rixtest::FixtureFolder("crypt32");
  std::string der;
  std::vector<uint8_t> cert = rixtest::MakeRsaCertificate(folder, 2048, &der);
  ASSERT_FALSE(cert.empty());
  std::string serialText;
  ASSERT_TRUE(rixtest::RunOpenssl("x509 -inform DER -in '" + der + "' -noout -serial", &serialText));

  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.data(), DWORD(cert.size()));
  ASSERT_NE(nullptr, context);
  EXPECT_EQ(cert.size(), context->cbCertEncoded);
  EXPECT_EQ(0, memcmp(cert.data(), context->pbCertEncoded, cert.size()));
  const CERT_INFO *info = context->pCertInfo;
  EXPECT_EQ(2u, info->dwVersion);  // X.509 v3
  std::string serial;
  for (DWORD i = info->SerialNumber.cbData; i-- > 0;) {
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", info->SerialNumber.pbData[i]);
    serial += hex;
  }
  EXPECT_EQ("serial=" + serial + "\n", serialText) << "the serial is kept little-endian";
  EXPECT_STREQ("1.2.840.113549.1.1.1", info->SubjectPublicKeyInfo.Algorithm.pszObjId);
  EXPECT_EQ(270u, info->SubjectPublicKeyInfo.PublicKey.cbData);
  EXPECT_EQ(0u, info->SubjectPublicKeyInfo.PublicKey.cUnusedBits);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  auto value = [](const FILETIME &t) { return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime; };
  EXPECT_LE(value(info->NotBefore), value(now));
  EXPECT_GT(value(info->NotAfter), value(now));
  EXPECT_TRUE(CertFreeCertificateContext(context));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));

  std::vector<uint8_t> trailing = cert;
  trailing.push_back(0);
  std::vector<uint8_t> cut(cert.begin(), cert.end() - 1);
  std::vector<uint8_t> garbage(300, 0x30);
  for (const std::vector<uint8_t> *bytes : {&trailing, &cut, &garbage}) {
    SetLastError(0);
    EXPECT_EQ(nullptr, CertCreateCertificateContext(X509_ASN_ENCODING, bytes->data(), DWORD(bytes->size())));
    EXPECT_EQ(DWORD(CRYPT_E_ASN1_BADTAG), GetLastError());
  }
  EXPECT_EQ(nullptr, CertCreateCertificateContext(PKCS_7_ASN_ENCODING, cert.data(), DWORD(cert.size())));
  EXPECT_EQ(DWORD(E_INVALIDARG), GetLastError());
}

}  // namespace
