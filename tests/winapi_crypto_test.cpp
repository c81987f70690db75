// The CryptoAPI, BCrypt and debug-output stand-ins, checked against
// OpenSSL's own AES-256-CBC and SHA digests and the published test vectors,
// with the key containers; and the secure-printing library's provider
// routines that sit directly on CryptoAPI (containers, names, raw keys).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/secure_crypto.h"
#include "winapi/winapi.h"

namespace {

class CryptoStandIn : public ::testing::Test {
 protected:
  void TearDown() override { winconfig::CryptResetConfig(); }
};

std::vector<uint8_t> Blob(const uint8_t *key, uint32_t alg = CALG_AES_256, DWORD size = 32) {
  std::vector<uint8_t> blob(12 + size);
  const BLOBHEADER header = {PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, alg};
  memcpy(blob.data(), &header, 8);
  memcpy(blob.data() + 8, &size, 4);
  memcpy(blob.data() + 12, key, size);
  return blob;
}

std::vector<uint8_t> OpensslCbc(const uint8_t *key, const uint8_t *iv,
                                const std::vector<uint8_t> &plain, bool pad) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out(plain.size() + 16);
  int a = 0, b = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv);
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &a, plain.data(), int(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(a + b));
  return out;
}

HCRYPTPROV Acquire() {
  HCRYPTPROV prov = 0;
  EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   CRYPT_VERIFYCONTEXT | CRYPT_SILENT));
  return prov;
}

TEST_F(CryptoStandIn, ProviderNamesTypesAndFailureHooks) {
  struct Case {
    const wchar_t *name;
    DWORD type;
    DWORD flags;
    bool ok;
    DWORD error;
  } cases[] = {
      {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0xF0000040, true, 0},
      {MS_ENH_RSA_AES_PROV_XP_W, PROV_RSA_AES, 0xF0000040, true, 0},
      {L"Microsoft Base Cryptographic Provider v1.0", PROV_RSA_AES, 0xF0000040, false,
       NTE_KEYSET_NOT_DEF},
      {MS_ENH_RSA_AES_PROV_W, 1, 0xF0000040, false, NTE_PROV_TYPE_NOT_DEF},
      {MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0x1, false, NTE_BAD_FLAGS},
  };
  for (const Case &c : cases) {
    HCRYPTPROV prov = 7;
    EXPECT_EQ(bool(CryptAcquireContextW(&prov, nullptr, c.name, c.type, c.flags)), c.ok);
    if (c.ok) {
      EXPECT_NE(prov, 0u);
      EXPECT_TRUE(CryptReleaseContext(prov, 0));
      EXPECT_FALSE(CryptReleaseContext(prov, 0));  // released twice
      EXPECT_EQ(GetLastError(), NTE_BAD_UID);
    } else {
      EXPECT_EQ(prov, 0u);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A damaged key set fails until the caller asks for a new one.
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_BAD_KEYSET);
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                    0xF0000040));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_TRUE(CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   0xF0000048));
  CryptReleaseContext(prov, 0);
  // A provider that is not installed fails whatever the flags.
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_KEYSET_NOT_DEF);
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                    0xF0000048));
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
}

TEST_F(CryptoStandIn, HashesMatchTheStandardVectors) {
  HCRYPTPROV prov = Acquire();
  struct Case {
    ALG_ID alg;
    const char *hex;
  } cases[] = {
      {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case &c : cases) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov, c.alg, 0, 0, &hash));
    // Two pieces hash as one.
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("a"), 1, 0));
    ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE *>("bc"), 2, 0));
    BYTE value[32];
    DWORD length = 4;  // too small
    EXPECT_FALSE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
    EXPECT_EQ(GetLastError(), 234u);
    EXPECT_EQ(length, strlen(c.hex) / 2);
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
    std::string hex;
    for (DWORD i = 0; i < length; ++i) {
      char two[3];
      snprintf(two, sizeof(two), "%02x", value[i]);
      hex += two;
    }
    EXPECT_EQ(hex, c.hex);
    // The value ends the hash.
    EXPECT_FALSE(CryptHashData(hash, value, 1, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_HASH_STATE);
    EXPECT_TRUE(CryptDestroyHash(hash));
  }
  HCRYPTHASH hash = 0;
  EXPECT_FALSE(CryptCreateHash(prov, 0x8003 /* MD5 */, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  CryptReleaseContext(prov, 0);
  // A provider without SHA-256.
  winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_W, true);
  prov = Acquire();
  EXPECT_FALSE(CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  CryptReleaseContext(prov, 0);
}

TEST_F(CryptoStandIn, CbcChainsAcrossCallsAndPadsTheFinalBlock) {
  HCRYPTPROV prov = Acquire();
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(i * 7 + 1);
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(0xA0 + i);
  std::vector<uint8_t> blob = Blob(key);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k));
  ASSERT_TRUE(CryptSetKeyParam(k, KP_IV, iv, 0));
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 100u}) {
    std::vector<uint8_t> plain(64 + n);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 13);
    const std::vector<uint8_t> want = OpensslCbc(key, iv, plain, true);
    // 64 bytes not final, then the rest final: the same as one pass.
    std::vector<uint8_t> buffer(plain.size() + 16);
    memcpy(buffer.data(), plain.data(), plain.size());
    DWORD first = 64;
    ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, buffer.data(), &first, 64));
    DWORD rest = DWORD(n);
    ASSERT_TRUE(CryptEncrypt(k, 0, TRUE, 0, buffer.data() + 64, &rest, DWORD(n + 16)));
    EXPECT_EQ(rest, (n / 16 + 1) * 16) << n;
    buffer.resize(64 + rest);
    EXPECT_EQ(buffer, want) << n;
    // The final call restarted the chain: decrypting in two calls gives
    // the plain text back, padding removed.
    DWORD d1 = 32;
    ASSERT_TRUE(CryptDecrypt(k, 0, FALSE, 0, buffer.data(), &d1));
    DWORD d2 = DWORD(buffer.size() - 32);
    ASSERT_TRUE(CryptDecrypt(k, 0, TRUE, 0, buffer.data() + 32, &d2));
    EXPECT_EQ(32 + d2, plain.size());
    EXPECT_EQ(0, memcmp(buffer.data(), plain.data(), plain.size()));
  }
  // KP_IV reads back the set IV, not the running state.
  uint8_t plain[32] = {};
  DWORD length = 32;
  ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, plain, &length, 32));
  uint8_t back[16];
  DWORD backLength = 16;
  ASSERT_TRUE(CryptGetKeyParam(k, KP_IV, back, &backLength, 0));
  EXPECT_EQ(0, memcmp(back, iv, 16));
  CryptDestroyKey(k);
  CryptReleaseContext(prov, 0);
}

TEST_F(CryptoStandIn, EncryptAndDecryptErrors) {
  HCRYPTPROV prov = Acquire();
  uint8_t key[32] = {1};
  std::vector<uint8_t> blob = Blob(key);
  HCRYPTKEY k = 0;
  ASSERT_TRUE(CryptImportKey(prov, blob.data(), DWORD(blob.size()), 0, 0, &k));
  uint8_t data[64] = {};
  DWORD length = 15;
  EXPECT_FALSE(CryptEncrypt(k, 0, FALSE, 0, data, &length, 64));  // not whole blocks
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  length = 32;
  EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, data, &length, 32));  // no room for padding
  EXPECT_EQ(GetLastError(), 234u);
  EXPECT_EQ(length, 48u);
  length = 32;
  EXPECT_TRUE(CryptEncrypt(k, 0, TRUE, 0, nullptr, &length, 0));  // size query
  EXPECT_EQ(length, 48u);
  // A block that does not end in valid padding.
  length = 16;
  ASSERT_TRUE(CryptEncrypt(k, 0, FALSE, 0, data, &length, 64));
  EXPECT_FALSE(CryptDecrypt(k, 0, TRUE, 0, data, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  length = 17;
  EXPECT_FALSE(CryptDecrypt(k, 0, FALSE, 0, data, &length));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  EXPECT_TRUE(CryptDestroyKey(k));
  EXPECT_FALSE(CryptEncrypt(k, 0, TRUE, 0, data, &length, 64));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
  // Wrong blobs.
  std::vector<uint8_t> wrong = Blob(key, CALG_AES_256, 16);
  EXPECT_FALSE(CryptImportKey(prov, wrong.data(), DWORD(wrong.size()), 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  wrong = Blob(key, 0x6801 /* RC4 */, 16);
  EXPECT_FALSE(CryptImportKey(prov, wrong.data(), DWORD(wrong.size()), 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptImportKey(prov, blob.data(), 20, 0, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  CryptReleaseContext(prov, 0);
  EXPECT_FALSE(CryptGenRandom(prov, 4, data));
  EXPECT_EQ(GetLastError(), NTE_BAD_UID);
}

TEST_F(CryptoStandIn, RandomSourceHookAndBCrypt) {
  winconfig::SetRandomSource([](uint8_t *buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) buffer[i] = uint8_t(i + 1);
    return true;
  });
  HCRYPTPROV prov = Acquire();
  uint8_t bytes[4] = {};
  ASSERT_TRUE(CryptGenRandom(prov, 4, bytes));
  EXPECT_EQ(bytes[3], 4);
  CryptReleaseContext(prov, 0);
  BCRYPT_ALG_HANDLE rng = nullptr;
  ASSERT_EQ(BCryptOpenAlgorithmProvider(&rng, L"RNG", nullptr, 0), STATUS_SUCCESS);
  uint8_t sixteen[16] = {};
  EXPECT_EQ(BCryptGenRandom(rng, sixteen, 16, 0), STATUS_SUCCESS);
  EXPECT_EQ(sixteen[15], 16);
  winconfig::SetRandomSource([](uint8_t *, size_t) { return false; });
  EXPECT_LT(BCryptGenRandom(rng, sixteen, 16, 0), 0);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_SUCCESS);
  EXPECT_EQ(BCryptCloseAlgorithmProvider(rng, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptGenRandom(rng, sixteen, 16, 0), STATUS_INVALID_HANDLE);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&rng, L"AES", nullptr, 0), STATUS_NOT_FOUND);
  winconfig::BCryptSetOpenFailure(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(BCryptOpenAlgorithmProvider(&rng, L"RNG", nullptr, 0), STATUS_UNSUCCESSFUL);
  winconfig::BCryptSetOpenFailure(STATUS_SUCCESS);
  EXPECT_EQ(winconfig::BCryptOpenCount(), 0u);
}

TEST_F(CryptoStandIn, KeyContainersLiveForTheProcess) {
  const wchar_t *name = L"rix-container";
  struct Step {
    const char *what;
    const wchar_t *provider;
    DWORD flags;
    bool ok;
    DWORD error;    // when it fails
    bool context;   // a context to release comes back
  } steps[] = {
      {"open, missing", MS_ENH_RSA_AES_PROV_W, 0, false, NTE_BAD_KEYSET, false},
      {"delete, missing", MS_ENH_RSA_AES_PROV_W, CRYPT_DELETEKEYSET, false, NTE_BAD_KEYSET, false},
      {"create", MS_ENH_RSA_AES_PROV_W, CRYPT_NEWKEYSET, true, 0, true},
      {"create again", MS_ENH_RSA_AES_PROV_W, CRYPT_NEWKEYSET | CRYPT_SILENT, false, NTE_EXISTS,
       false},
      {"open again", MS_ENH_RSA_AES_PROV_W, CRYPT_SILENT, true, 0, true},
      {"open by the other name", MS_ENH_RSA_AES_PROV_XP_W, 0, true, 0, true},
      {"the machine's set is another", MS_ENH_RSA_AES_PROV_W, CRYPT_MACHINE_KEYSET, false,
       NTE_BAD_KEYSET, false},
      {"create and delete at once", MS_ENH_RSA_AES_PROV_W, CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET,
       false, NTE_BAD_FLAGS, false},
      {"delete", MS_ENH_RSA_AES_PROV_W, CRYPT_DELETEKEYSET | CRYPT_SILENT, true, 0, false},
      {"open after delete", MS_ENH_RSA_AES_PROV_W, 0, false, NTE_BAD_KEYSET, false},
      {"delete again", MS_ENH_RSA_AES_PROV_W, CRYPT_DELETEKEYSET, false, NTE_BAD_KEYSET, false},
      {"a verify context ignores the name", MS_ENH_RSA_AES_PROV_W, 0xF0000040, true, 0, true},
  };
  const size_t handles = winconfig::CryptHandleCount();
  for (const Step &step : steps) {
    HCRYPTPROV prov = 7;
    SetLastError(0);
    EXPECT_EQ(bool(CryptAcquireContextW(&prov, name, step.provider, PROV_RSA_AES, step.flags)),
              step.ok)
        << step.what;
    if (!step.ok) {
      EXPECT_EQ(GetLastError(), step.error) << step.what;
    }
    EXPECT_EQ(prov != 0, step.context) << step.what;
    if (prov) {
      EXPECT_TRUE(CryptReleaseContext(prov, 0)) << step.what;
    }
  }
  EXPECT_EQ(winconfig::CryptHandleCount(), handles);
  // No name is the user's default container; another user has its own.
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContextW(&prov, L"", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  ASSERT_TRUE(CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, 0));
  CryptReleaseContext(prov, 0);
  ASSERT_TRUE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  HANDLE bob = winconfig::MakeUserToken(L"bob");
  ASSERT_TRUE(ImpersonateLoggedOnUser(bob));
  EXPECT_FALSE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  RevertToSelf();
  CloseHandle(bob);
  EXPECT_TRUE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, CRYPT_DELETEKEYSET));
}

class SecureProviderRoutines : public CryptoStandIn {};

TEST_F(SecureProviderRoutines, KeyContainerOpenedAndDeleted) {
  using secureprint::AcquireKeyContainer;
  const wchar_t *name = L"rix-library-container";
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, name, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                   CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  // Opened (as an ephemeral context) and the container stays.
  HCRYPTPROV slot = 0;
  ASSERT_EQ(AcquireKeyContainer(&slot, name, 0), 1);
  EXPECT_NE(slot, 0u);
  EXPECT_TRUE(CryptReleaseContext(slot, 0));
  ASSERT_TRUE(CryptAcquireContextW(&prov, name, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0));
  CryptReleaseContext(prov, 0);
  // Deleted: no context comes back, and the container is gone for good.
  slot = 7;
  ASSERT_EQ(AcquireKeyContainer(&slot, name, 1), 1);
  EXPECT_EQ(slot, 0u);
  EXPECT_FALSE(CryptAcquireContextW(&prov, name, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  EXPECT_EQ(AcquireKeyContainer(&slot, name, 1), 0);
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // Without the Enhanced provider the "(Prototype)" one deletes it.
  ASSERT_TRUE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  CryptReleaseContext(prov, 0);
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(AcquireKeyContainer(&slot, name, 1), 1);
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, 0);
  EXPECT_FALSE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, 0));
  EXPECT_EQ(AcquireKeyContainer(nullptr, name, 1), 0);
  EXPECT_EQ(AcquireKeyContainer(&slot, nullptr, 1), 0);
}

TEST_F(SecureProviderRoutines, KeyContainerNames) {
  struct Case {
    std::vector<uint8_t> random;
    std::wstring want;
  } cases[] = {
      {{0, 0, 0, 0, 0}, std::wstring(L"QZ_KEY_") + wchar_t(1) + wchar_t(1) + wchar_t(1) +
                            wchar_t(1) + wchar_t(1)},
      {{0x41, 0, 0xFF, 7, 0x80}, std::wstring(L"QZ_KEY_A") + wchar_t(1) + wchar_t(0xFF) +
                                     wchar_t(7) + wchar_t(0x80)},
  };
  for (const Case &c : cases) {
    winconfig::SetRandomSource([&](uint8_t *buffer, size_t length) {
      for (size_t i = 0; i < length; ++i) buffer[i] = c.random[i % c.random.size()];
      return true;
    });
    wchar_t name[13];
    wmemset(name, L'x', 13);
    ASSERT_EQ(secureprint::MakeKeyContainerName(name, 13), 1);
    EXPECT_EQ(std::wstring(name), c.want);
    // The name opens a container of its own.
    HCRYPTPROV prov = 0;
    ASSERT_TRUE(CryptAcquireContextW(&prov, name, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
    CryptReleaseContext(prov, 0);
    EXPECT_EQ(secureprint::AcquireKeyContainer(&prov, name, 1), 1);
  }
  wchar_t small[12] = {};
  EXPECT_EQ(secureprint::MakeKeyContainerName(small, 12), 0);
  EXPECT_EQ(small[0], L'\0');
  winconfig::SetRandomSource([](uint8_t *, size_t) { return false; });
  wchar_t name[13] = {};
  EXPECT_EQ(secureprint::MakeKeyContainerName(name, 13), 0);
}

TEST_F(SecureProviderRoutines, RawKeyAndItsIv) {
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x55 ^ i);
  for (int i = 0; i < 16; ++i) iv[i] = uint8_t(0xC0 + i);
  const size_t handles = winconfig::CryptHandleCount();
  {
    secureprint::AesKeySlot slot;
    EXPECT_EQ(secureprint::AesImportRawKey(&slot, key, 31), 0);
    ASSERT_EQ(secureprint::AesImportRawKey(&slot, key, 32), 1);
    ASSERT_EQ(secureprint::AesImportRawKey(&slot, key, 32), 1);  // the first key goes
    EXPECT_EQ(winconfig::CryptHandleCount(), handles + 2);
    ASSERT_TRUE(CryptSetKeyParam(slot.key, KP_IV, iv, 0));
    // The raw bytes are the key OpenSSL encrypts with.
    std::vector<uint8_t> plain(32, 0x11), data = plain;
    DWORD length = 32;
    ASSERT_TRUE(CryptEncrypt(slot.key, 0, FALSE, 0, data.data(), &length, 32));
    EXPECT_EQ(data, OpensslCbc(key, iv, plain, false));
    // The IV: 16 bytes or more hold it, 15 do not.
    uint8_t back[17] = {};
    EXPECT_EQ(secureprint::ReadKeyIv(slot.key, back, 15), 0);
    EXPECT_EQ(back[0], 0);
    ASSERT_EQ(secureprint::ReadKeyIv(slot.key, back, 17), 1);
    EXPECT_EQ(0, memcmp(back, iv, 16));
    EXPECT_EQ(secureprint::ReadKeyIv(0, back, 16), 0);
    EXPECT_EQ(secureprint::ReadKeyIv(slot.key, nullptr, 16), 0);
  }
  EXPECT_EQ(winconfig::CryptHandleCount(), handles);
}

TEST_F(SecureProviderRoutines, ProviderByNameNeedsSha256) {
  const size_t handles = winconfig::CryptHandleCount();
  HCRYPTPROV slot = 0;
  ASSERT_EQ(secureprint::AcquireProviderByName(MS_ENH_RSA_AES_PROV_W, &slot), 1);
  EXPECT_NE(slot, 0u);
  // A second call releases what the slot held.
  winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_XP_W, true);
  EXPECT_EQ(secureprint::AcquireProviderByName(MS_ENH_RSA_AES_PROV_XP_W, &slot), 0);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(winconfig::CryptHandleCount(), handles);
  EXPECT_EQ(secureprint::AcquireProviderByName(L"Microsoft Base Cryptographic Provider v1.0",
                                               &slot),
            0);
  EXPECT_EQ(GetLastError(), NTE_KEYSET_NOT_DEF);
  ASSERT_EQ(secureprint::AcquireProviderByName(MS_ENH_RSA_AES_PROV_W, &slot), 1);
  CryptReleaseContext(slot, 0);
  EXPECT_EQ(winconfig::CryptHandleCount(), handles);
}

TEST(DebugOutput, GoesToTheSinkAndKeepsTheLastError) {
  std::vector<std::wstring> seen;
  winconfig::SetDebugOutputSink([&](const std::wstring &text) { seen.push_back(text); });
  SetLastError(1234);
  OutputDebugStringW(L"hello");
  EXPECT_EQ(GetLastError(), 1234u);
  winconfig::SetDebugOutputSink(nullptr);
  OutputDebugStringW(L"dropped");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], L"hello");
}

}  // namespace
