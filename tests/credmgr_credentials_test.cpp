// The credential store: secrets kept as DPAPI-protected generic
// credentials of the job user, read back in the clear, as the secure-job
// hand-off reads a PIN.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logging_fixture.h"
#include "pal/pal.h"
#include "src/CredentialManagerLib/CredentialManagerLib.h"
#include "src/CredentialManagerLib/CredentialManagerLibImpl.h"
#include "src/CredentialManagerLib/CryptDecrypt.h"
#include "src/CredentialManagerLib/CryptEncrypt.h"
#include "src/CredentialManagerLib/VaultStoreProviderImpl.h"
#include "winapi/handle.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

const wchar_t kTarget[] = L"QZ.SEL.alice.PIN";

struct ManagerDeleter {
  void operator()(Vantoro::ICredentialManager *m) const { Vantoro::DisposeCredentialManager(m); }
};
using Manager = std::unique_ptr<Vantoro::ICredentialManager, ManagerDeleter>;

class Credentials : public logtest::LogTest {
 protected:
  void SetUp() override {
    winconfig::Reset();
    logtest::LogTest::SetUp();
    // Every category and option of the library's log module, into a file
    // of this test's own; the module picks the settings up at its next
    // refresh, which LogTest's clock step makes due.
    log = LogPath();
    logtest::SetValues(HKEY_LOCAL_MACHINE, logtest::kBaseKey, 0xFFFFFFFF, 0x3F400000, 15,
                       log.c_str());
    winconfig::SetProcessUser(L"spooler");
    alice = winconfig::MakeUserToken(L"alice");
    bob = winconfig::MakeUserToken(L"bob");
    // The store outlives a process: start without what an interrupted run
    // (or another run sharing the stand-in root) left behind.
    DeleteCredentials();
    handlesBefore = winapi::HandleCount();
  }
  void TearDown() override {
    EXPECT_EQ(handlesBefore, winapi::HandleCount()) << "a duplicated token was not closed";
    EXPECT_EQ(L"spooler", winapi::CurrentUserName()) << "an impersonation outlived its call";
    // Leave no credential behind for the next test.
    DeleteCredentials();
    CloseHandle(alice);
    CloseHandle(bob);
    logtest::LogTest::TearDown();
  }
  void DeleteCredentials() {
    for (HANDLE user : {alice, bob}) {
      ImpersonateLoggedOnUser(user);
      CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
      RevertToSelf();
    }
  }

  bool Logged(const wchar_t *text) { return logtest::ReadLog(log).find(text) != std::wstring::npos; }

  // A manager set up as the hand-off sets it up (key type 1 unless asked).
  Manager For(HANDLE token, const wchar_t *user, DWORD keyType = 1) {
    Manager m(Vantoro::CreateCredentialManager());
    EXPECT_NE(nullptr, m);
    m->SetUserToken(token);
    m->SetTargetName(kTarget);
    m->SetUsername(user);
    m->SetEncryptionKeyType(keyType);
    return m;
  }

  // The secret back in the clear, or "error"/"untouched" for the failures.
  static std::string Read(Vantoro::ICredentialManager &m, HRESULT expected = S_OK) {
    BYTE *data = reinterpret_cast<BYTE *>(0x1);
    DWORD size = 0xDEAD;
    HRESULT hr = m.RetrieveAndDecryptBlob(&data, &size);
    EXPECT_EQ(expected, hr);
    if (data == reinterpret_cast<BYTE *>(0x1) && size == 0xDEAD) return "untouched";
    if (!data) return "null data";
    EXPECT_EQ(0, data[size]) << "the clear bytes are not followed by a zero";
    std::string clear(reinterpret_cast<char *>(data), size);
    delete[] data;
    return clear;
  }

  // The stored credential of the user, for tests that change it behind the
  // manager's back.
  std::vector<uint8_t> StoredBlob(HANDLE user) {
    ImpersonateLoggedOnUser(user);
    PCREDENTIALW c = nullptr;
    std::vector<uint8_t> blob;
    if (CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &c)) {
      blob.assign(c->CredentialBlob, c->CredentialBlob + c->CredentialBlobSize);
      EXPECT_STREQ(L"alice", c->UserName);
      EXPECT_EQ(DWORD(CRED_PERSIST_ENTERPRISE), c->Persist);
      CredFree(c);
    }
    RevertToSelf();
    return blob;
  }

  void Rewrite(HANDLE user, std::vector<uint8_t> blob, const wchar_t *name = L"alice") {
    ImpersonateLoggedOnUser(user);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<wchar_t *>(kTarget);
    c.UserName = const_cast<wchar_t *>(name);
    c.Persist = CRED_PERSIST_ENTERPRISE;
    c.CredentialBlobSize = DWORD(blob.size());
    c.CredentialBlob = blob.data();
    EXPECT_TRUE(CredWriteW(&c, 0));
    RevertToSelf();
  }

  HANDLE alice = nullptr, bob = nullptr;
  size_t handlesBefore = 0;
  std::wstring log;
};

const BYTE *Bytes(const char *text) { return reinterpret_cast<const BYTE *>(text); }

TEST_F(Credentials, StoreProbeReadDeleteRoundTripAsTheJobUser) {
  for (DWORD keyType : {0u, 1u}) {
    Manager m = For(alice, L"alice", keyType);
    EXPECT_EQ(0, m->IsTargetPresentInCredManager());
    ASSERT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes("482913"), 6));
    EXPECT_EQ(1, m->IsTargetPresentInCredManager());
    std::vector<uint8_t> stored = StoredBlob(alice);
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(std::string::npos,
              std::string(stored.begin(), stored.end()).find("482913")) << "the PIN is stored clear";
    EXPECT_EQ("482913", Read(*m)) << "key type " << keyType;
    EXPECT_EQ(S_OK, m->DeleteEntryInCredManager());
    EXPECT_EQ(0, m->IsTargetPresentInCredManager());
    EXPECT_EQ(E_FAIL, m->DeleteEntryInCredManager());
    EXPECT_EQ("untouched", Read(*m, E_FAIL)) << "a missing target touched the out-parameters";
  }
  EXPECT_TRUE(Logged(L"CredentialManagerImpl::EncryptAndStoreBlob Data insertion in Cred Manager"));
  EXPECT_TRUE(Logged(L"Certificate saved in cred vault"));
  EXPECT_TRUE(Logged(L"CredentialManagerImpl::RetrieveAndDecryptBlob data extraction successful"));
  EXPECT_TRUE(Logged(L"DeleteCertInVault:Deleted entry from vault"));
  EXPECT_TRUE(Logged(L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to read credential"));
  // Neither the PIN nor the entropy shows in any line.
  EXPECT_FALSE(Logged(L"482913"));
  EXPECT_FALSE(Logged(L"QZVantoroSecurePinJob"));
}

TEST_F(Credentials, APinOfNBytesComesBackAsNPlusOneBytesEndingInZero) {
  Manager m = For(alice, L"alice");
  for (size_t n : {1u, 4u, 12u, 255u, 1000u}) {
    std::string pin(n, '\0');
    for (size_t i = 0; i < n; ++i) pin[i] = char('0' + (i * 7 + n) % 10);
    ASSERT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes(pin.c_str()), DWORD(n)));
    EXPECT_EQ(pin, Read(*m)) << n;  // Read checks the zero after the n bytes
  }
}

TEST_F(Credentials, AnotherUserCannotReadTheCredential) {
  Manager owner = For(alice, L"alice", 0);
  ASSERT_EQ(S_OK, owner->EncryptAndStoreBlob(Bytes("1111"), 4));
  // Bob under the same target and even the same user name sees nothing:
  // the Credential Manager keeps each user's credentials apart.
  Manager other = For(bob, L"alice", 0);
  EXPECT_EQ(0, other->IsTargetPresentInCredManager());
  EXPECT_EQ("untouched", Read(*other, E_FAIL));
  EXPECT_EQ(E_FAIL, other->DeleteEntryInCredManager());
  EXPECT_EQ("1111", Read(*owner));
}

TEST_F(Credentials, TheUserNameMustMatchExactlyButOnlyTheReadChecksIt) {
  Manager m = For(alice, L"alice");
  ASSERT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes("2222"), 4));
  Manager otherName = For(alice, L"Alice");
  EXPECT_EQ(1, otherName->IsTargetPresentInCredManager());
  EXPECT_EQ("untouched", Read(*otherName, E_FAIL));
  Manager noName = For(alice, L"");
  EXPECT_EQ("untouched", Read(*noName, E_FAIL));
  EXPECT_EQ(E_FAIL, noName->EncryptAndStoreBlob(Bytes("3333"), 4)) << "stored without a user name";
  EXPECT_EQ("2222", Read(*m));
}

TEST_F(Credentials, BlobsThatDoNotUnprotectLeaveTheOutParametersAlone) {
  Manager m = For(alice, L"alice");
  ASSERT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes("4444"), 4));
  std::vector<uint8_t> good = StoredBlob(alice);
  ASSERT_FALSE(good.empty());

  // Another entropy.
  Manager otherEntropy = For(alice, L"alice");
  auto *impl = static_cast<Vantoro::CredentialManagerImpl *>(otherEntropy.get());
  EXPECT_EQ(S_OK, impl->SetStoreEntropy("AnotherEntropyOfWords"));
  EXPECT_EQ("untouched", Read(*otherEntropy));
  EXPECT_TRUE(Logged(L"Data Extraction failed"));
  EXPECT_TRUE(Logged(L"CredentialManagerImpl::RetrieveAndDecryptBlob Failed to extract data"));
  // The blob itself names its key: a machine-key blob reads with either
  // key type, as DPAPI does.
  Manager userKey = For(alice, L"alice", 0);
  EXPECT_EQ("4444", Read(*userKey));

  // Each byte of the stored blob changed in turn.
  for (size_t at = 0; at < good.size(); at += 7) {
    std::vector<uint8_t> tampered = good;
    tampered[at] ^= 0x40;
    Rewrite(alice, tampered);
    EXPECT_EQ("untouched", Read(*m)) << "byte " << at;
  }
  // An empty blob is a failed read.
  Rewrite(alice, {});
  EXPECT_EQ("untouched", Read(*m, E_FAIL));
  Rewrite(alice, good);
  EXPECT_EQ("4444", Read(*m));
}

TEST_F(Credentials, WithoutTheJobUsersIdentityNothingIsReadOrWritten) {
  HANDLE closed = winconfig::MakeUserToken(L"alice");
  CloseHandle(closed);
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(alice, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenPrimary,
                               &queryOnly));
  // A credential of the process's own user under the target: a failed
  // impersonation must not fall back to it.
  CREDENTIALW own{};
  own.Type = CRED_TYPE_GENERIC;
  own.TargetName = const_cast<wchar_t *>(kTarget);
  own.UserName = const_cast<wchar_t *>(L"alice");
  own.Persist = CRED_PERSIST_ENTERPRISE;
  own.CredentialBlobSize = 4;
  own.CredentialBlob = const_cast<BYTE *>(Bytes("9999"));
  ASSERT_TRUE(CredWriteW(&own, 0));

  for (HANDLE token : {HANDLE(nullptr), closed, queryOnly}) {
    Manager m = For(token, L"alice");
    EXPECT_EQ(0, m->IsTargetPresentInCredManager());
    EXPECT_EQ("untouched", Read(*m, E_FAIL));
    EXPECT_EQ(E_FAIL, m->EncryptAndStoreBlob(Bytes("5555"), 4));
    EXPECT_EQ(E_FAIL, m->DeleteEntryInCredManager());
  }
  EXPECT_TRUE(Logged(L"DuplicateTokenEx failed - errno  6\n"));
  EXPECT_TRUE(Logged(L"Failed to impersonate logged on user\n"));
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(kTarget, CRED_TYPE_GENERIC, 0, &c)) << "the process's credential went";
  EXPECT_EQ(0, memcmp(c->CredentialBlob, "9999", 4)) << "the process's credential was replaced";
  CredFree(c);
  EXPECT_TRUE(StoredBlob(alice).empty()) << "something was stored for alice";
  CredDeleteW(kTarget, CRED_TYPE_GENERIC, 0);
  CloseHandle(queryOnly);
}

TEST_F(Credentials, BadArgumentsFailWithoutTouchingTheStore) {
  Manager m = For(alice, L"alice");
  EXPECT_EQ(E_FAIL, m->EncryptAndStoreBlob(nullptr, 4));
  EXPECT_EQ(E_FAIL, m->EncryptAndStoreBlob(Bytes("1"), 0));
  EXPECT_EQ(0, m->IsTargetPresentInCredManager());
  DWORD size = 0;
  BYTE *data = nullptr;
  EXPECT_EQ(E_FAIL, m->RetrieveAndDecryptBlob(nullptr, &size));
  EXPECT_EQ(E_FAIL, m->RetrieveAndDecryptBlob(&data, nullptr));
  EXPECT_EQ(E_FAIL, m->SetTargetName(nullptr));
  EXPECT_EQ(E_FAIL, m->SetUsername(nullptr));
  Manager noTarget = For(alice, L"alice");
  noTarget->SetTargetName(L"");
  EXPECT_EQ(E_FAIL, noTarget->EncryptAndStoreBlob(Bytes("1"), 1));
  EXPECT_EQ(0, noTarget->IsTargetPresentInCredManager());
  EXPECT_EQ(E_FAIL, noTarget->DeleteEntryInCredManager());
  EXPECT_EQ("untouched", Read(*noTarget, E_FAIL));
  EXPECT_EQ(E_FAIL, Vantoro::DisposeCredentialManager(nullptr));
}

TEST_F(Credentials, TheDefaultEntropyIsASettingWithTheBuiltInDefault) {
  EXPECT_EQ(21u, strlen(Vantoro::kDefaultStoreEntropy));
  // What writes the PIN credentials protects with the default entropy and
  // the machine key; the manager reads that.
  {
    Vantoro::QZCryptEncrypt writer(Vantoro::kDefaultStoreEntropy, 1);
    ASSERT_EQ(1, writer.EncryptBlob(Bytes("7777"), 4));
    std::vector<uint8_t> blob(writer.GetEncryptBlobSize() + 1);
    ASSERT_EQ(1, writer.GetEncryptBlob(blob.data(), DWORD(blob.size() - 1)));
    blob.pop_back();
    Rewrite(alice, blob);
  }
  EXPECT_EQ("7777", Read(*For(alice, L"alice")));

  // The setting replaces it for managers made afterwards.
  ASSERT_EQ(0, winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, Vantoro::kEntropySettingKey,
                                            L"StoreEntropy", L"SiteChosenEntropyText"));
  Manager configured = For(alice, L"alice");
  EXPECT_EQ("untouched", Read(*configured)) << "the setting was not used";
  ASSERT_EQ(S_OK, configured->EncryptAndStoreBlob(Bytes("8888"), 4));
  Vantoro::QZCryptDecrypt reader("SiteChosenEntropyText", 1);
  std::vector<uint8_t> blob = StoredBlob(alice);
  EXPECT_EQ(1, reader.DecryptBlob(blob.data(), DWORD(blob.size())));
  EXPECT_EQ(4u, reader.GetDecryptBlobSize());
  // An empty setting keeps the default.
  ASSERT_EQ(0, winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, Vantoro::kEntropySettingKey,
                                            L"StoreEntropy", L""));
  EXPECT_EQ("untouched", Read(*For(alice, L"alice")));
}

TEST_F(Credentials, MachineKeyBlobsOpenOnEveryAccountUserKeyBlobsOnlyOnTheirOwn) {
  for (DWORD keyType : {0u, 1u}) {
    std::vector<uint8_t> blob;
    ImpersonateLoggedOnUser(alice);
    {
      Vantoro::QZCryptEncrypt writer("entropy", keyType);
      ASSERT_EQ(1, writer.EncryptBlob(Bytes("0042"), 4));
      blob.resize(writer.GetEncryptBlobSize() + 1);
      ASSERT_EQ(1, writer.GetEncryptBlob(blob.data(), DWORD(blob.size() - 1)));
      blob.pop_back();
    }
    RevertToSelf();
    ImpersonateLoggedOnUser(bob);
    Vantoro::QZCryptDecrypt reader("entropy", keyType);
    EXPECT_EQ(keyType == 1 ? 1 : 0, reader.DecryptBlob(blob.data(), DWORD(blob.size())))
        << "key type " << keyType;
    RevertToSelf();
  }
}

TEST_F(Credentials, WorkersCopyOutOnlyIntoLargeEnoughBuffers) {
  Vantoro::QZCryptEncrypt encrypt("entropy", 0);
  EXPECT_EQ(0, encrypt.EncryptBlob(Bytes("x"), 0));
  EXPECT_EQ(0u, encrypt.GetEncryptBlobSize());
  ASSERT_EQ(1, encrypt.EncryptBlob(Bytes("secret"), 6));
  DWORD size = encrypt.GetEncryptBlobSize();
  std::vector<uint8_t> buffer(size + 1, 0xEE);
  EXPECT_EQ(0, encrypt.GetEncryptBlob(buffer.data(), size - 1));
  EXPECT_EQ(std::vector<uint8_t>(size + 1, 0xEE), buffer) << "a short buffer was written";
  EXPECT_EQ(0, encrypt.GetEncryptBlob(nullptr, size));
  ASSERT_EQ(1, encrypt.GetEncryptBlob(buffer.data(), size));
  EXPECT_EQ(0, encrypt.EncryptBlob(nullptr, 6));
  EXPECT_EQ(size, encrypt.GetEncryptBlobSize()) << "a failed protect dropped the blob";

  Vantoro::QZCryptDecrypt decrypt("entropy", 0);
  ASSERT_EQ(1, decrypt.DecryptBlob(buffer.data(), size));
  std::vector<uint8_t> clear(7, 0xEE);
  ASSERT_EQ(1, decrypt.GetDecryptBlob(clear.data(), 6));
  EXPECT_EQ(0, memcmp(clear.data(), "secret\0", 7)) << "size + 1 bytes are written";
  Vantoro::QZCryptDecrypt wrongEntropy("entropx", 0);
  EXPECT_EQ(0, wrongEntropy.DecryptBlob(buffer.data(), size));
  EXPECT_EQ(0u, wrongEntropy.GetDecryptBlobSize());
  decrypt.ClearBlob();
  decrypt.ClearBlob();
  EXPECT_EQ(0u, decrypt.GetDecryptBlobSize());
}

TEST_F(Credentials, TheBase64FormsRoundTrip) {
  Vantoro::QZCryptEncrypt encrypt("entropy", 1);
  ASSERT_EQ(1, encrypt.EncryptBlob(Bytes("pin-text"), 8));
  DWORD binarySize = encrypt.GetEncryptBlobSize();
  ASSERT_EQ(1, encrypt.EncryptBlobTostring(Bytes("pin-text"), 8));
  // Base64 of the protected bytes in lines of 64 characters ended by LF.
  size_t symbols = (binarySize + 2) / 3 * 4;
  size_t characters = symbols + (symbols + 63) / 64;
  DWORD size = encrypt.GetEncryptBlobSize();
  EXPECT_EQ(2 * characters, size);
  std::vector<uint8_t> packed(size + 1);
  ASSERT_EQ(1, encrypt.GetEncryptBlob(packed.data(), size));
  std::wstring text;
  for (size_t i = 0; i + 1 < size; i += 2) text += wchar_t(packed[i] | packed[i + 1] << 8);
  EXPECT_EQ(L'\n', text.back());

  Vantoro::QZCryptDecrypt decrypt("entropy", 1);
  ASSERT_EQ(1, decrypt.DecryptStringBlob(text.c_str(), DWORD(text.size())));
  std::vector<uint8_t> clear(9);
  ASSERT_EQ(1, decrypt.GetDecryptBlob(clear.data(), 8));
  EXPECT_EQ(0, memcmp(clear.data(), "pin-text", 9));
  EXPECT_EQ(0, decrypt.DecryptStringBlob(L"not base64 *", 12));
  EXPECT_EQ(0, decrypt.DecryptStringBlob(nullptr, 4));
}

TEST_F(Credentials, VaultTargetNamesOfTheLibrarysOwnForm) {
  Vantoro::VaultStoreProviderImpl *provider = new Vantoro::VaultStoreProviderImpl();
  EXPECT_EQ(1, provider->AddRef());
  wchar_t target[20];
  EXPECT_EQ(S_OK, provider->Initialize(L"B", L"A", target, 20));
  EXPECT_STREQ(L"QZ.SEL.A.B", target);
  wchar_t small[5] = L"xxxx";
  EXPECT_EQ(E_FAIL, provider->Initialize(L"B", L"A", small, 5));
  EXPECT_EQ(0, small[0]);
  // The target name stayed: a store and read under it still work.
  provider->SetUserToken(alice);
  EXPECT_EQ(S_OK, provider->StoreCertInVault(Bytes("blob"), 4));
  BYTE *blob = nullptr;
  DWORD size = 0;
  ASSERT_EQ(S_OK, provider->GetCertFromVault(&blob, &size));
  EXPECT_EQ(4u, size);
  delete[] blob;
  EXPECT_EQ(S_OK, provider->DeleteCertInVault());
  EXPECT_EQ(E_FAIL, provider->Initialize(nullptr, L"A", target, 20));
  EXPECT_STREQ("<GetTypeName(): class identification disabled, refer to IDisposableImpl.h>",
               provider->GetTypeName());
  EXPECT_EQ(0, provider->Dispose());
}

// Each allocation the library makes fails in turn (the asan build's leak
// check sees what a road leaves behind): every operation still answers
// with a result, the caller gets either nothing or the whole secret, and
// no impersonation or token outlives the call.
TEST_F(Credentials, AFailedAllocationAnywhereIsAResultAndLeavesNothingBehind) {
  Manager m = For(alice, L"alice");
  ASSERT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes("482913"), 6));
  BYTE *const untouched = reinterpret_cast<BYTE *>(0x1);
  struct Operation {
    const char *what;
    std::function<void()> run;
  } operations[] = {
      {"create",
       [&] {
         Vantoro::ICredentialManager *made = Vantoro::CreateCredentialManager();
         Vantoro::DisposeCredentialManager(made);
       }},
      {"store",
       [&] {
         HRESULT hr = m->EncryptAndStoreBlob(Bytes("482913"), 6);
         EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
       }},
      {"read",
       [&] {
         BYTE *data = untouched;
         DWORD size = 0xDEAD;
         HRESULT hr = m->RetrieveAndDecryptBlob(&data, &size);
         EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
         if (data == untouched || data == nullptr) return;
         ASSERT_EQ(6u, size);
         EXPECT_EQ(0, memcmp(data, "482913", 7));
         delete[] data;
       }},
      {"probe", [&] { EXPECT_LE(m->IsTargetPresentInCredManager(), 1); }},
      {"delete",
       [&] {
         HRESULT hr = m->DeleteEntryInCredManager();
         EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
         PalSetAllocFailAt(0);
         if (hr == S_OK) {
           EXPECT_EQ(S_OK, m->EncryptAndStoreBlob(Bytes("482913"), 6));
         }
       }},
  };
  for (const Operation &op : operations) {
    for (uint32_t n = 0;; ++n) {
      uint32_t start = PalGetAllocCount();
      PalSetAllocFailAt(start + n);
      try {
        op.run();
      } catch (const std::exception &e) {
        ADD_FAILURE() << op.what << ", allocation " << n << ": " << e.what();
      }
      PalSetAllocFailAt(0);
      EXPECT_EQ(L"spooler", winapi::CurrentUserName()) << op.what << ", allocation " << n;
      EXPECT_EQ(handlesBefore, winapi::HandleCount()) << op.what << ", allocation " << n;
      if (PalGetAllocCount() - start <= n) break;  // nothing failed: every allocation was tried
    }
  }
  EXPECT_EQ("482913", Read(*m));
}

}  // namespace
