// CryptoAPI over OpenSSL (see cryptoapi.h for the rules kept).
#include "winapi/cryptoapi.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/token.h"

#define ERROR_INVALID_PARAMETER_ 87
#define ERROR_MORE_DATA_ 234

namespace {

struct CryptObject {
  virtual ~CryptObject() = default;
};

struct Provider : CryptObject {
  bool sha256 = true;
};

struct Key : CryptObject {
  const EVP_CIPHER *cipher = nullptr;
  uint8_t key[32] = {};
  DWORD keyLength = 0;
  uint8_t iv[16] = {};     // the set IV
  uint8_t chain[16] = {};  // the running CBC state
  ~Key() override {
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(chain, sizeof(chain));
  }
};

struct Hash : CryptObject {
  EVP_MD_CTX *ctx = nullptr;
  ALG_ID alg = 0;
  bool finished = false;
  uint8_t value[32] = {};
  unsigned valueLength = 0;
  // The value may be key material (an HMAC key made from a long password).
  ~Hash() override {
    EVP_MD_CTX_free(ctx);
    OPENSSL_cleanse(value, sizeof(value));
  }
};

struct Config {
  std::map<std::wstring, DWORD> failures;
  std::map<std::wstring, bool> noSha256;
  std::function<bool(uint8_t *, size_t)> random;
  std::function<bool()> encryptHook;
};

struct State {
  std::mutex lock;
  std::map<ULONG_PTR, std::shared_ptr<CryptObject>> objects;
  ULONG_PTR next = 0x1000;
  Config config;
  std::set<std::wstring> containers;  // "machine\name" or "user:<user>\name"
};

State &S() { return winapi::SystemStatic<State>(); }

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

ULONG_PTR Insert(std::shared_ptr<CryptObject> object) {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  const ULONG_PTR id = s.next;
  s.next += 4;
  s.objects[id] = std::move(object);
  return id;
}

template <class T>
std::shared_ptr<T> Get(ULONG_PTR id) {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.objects.find(id);
  if (it == s.objects.end()) return nullptr;
  return std::dynamic_pointer_cast<T>(it->second);
}

template <class T>
bool Remove(ULONG_PTR id) {
  std::shared_ptr<CryptObject> object;  // destroyed outside the lock
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.objects.find(id);
  if (it == s.objects.end() || !std::dynamic_pointer_cast<T>(it->second)) return false;
  object = std::move(it->second);
  s.objects.erase(it);
  return true;
}

bool KnownProvider(const std::wstring &name) {
  return name == MS_ENH_RSA_AES_PROV_W || name == MS_ENH_RSA_AES_PROV_XP_W;
}

// One CBC pass without padding over whole blocks, continuing the chain.
bool CbcBlocks(Key &key, bool encrypt, uint8_t *data, DWORD length) {
  if (length == 0) return true;
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return false;
  uint8_t nextChain[16];
  if (!encrypt) memcpy(nextChain, data + length - 16, 16);
  int out = 0;
  bool ok = EVP_CipherInit_ex(ctx, key.cipher, nullptr, key.key, key.chain, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, data, &out, data, int(length)) == 1 && DWORD(out) == length;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) memcpy(key.chain, encrypt ? data + length - 16 : nextChain, 16);
  return ok;
}

// Hands a parameter's value out as CryptGetHashParam and CryptGetKeyParam
// do: its size for a null buffer, ERROR_MORE_DATA when it does not fit.
BOOL ReturnParam(const BYTE *value, DWORD valueLength, BYTE *data, DWORD *length) {
  if (!data) {
    *length = valueLength;
    return TRUE;
  }
  if (*length < valueLength) {
    *length = valueLength;
    return Fail(ERROR_MORE_DATA_);
  }
  memcpy(data, value, valueLength);
  *length = valueLength;
  return TRUE;
}

}  // namespace

namespace winapi {
bool RandomBytesFromSource(uint8_t *buffer, size_t length) {
  std::function<bool(uint8_t *, size_t)> source;
  {
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    source = s.config.random;
  }
  if (source) return source(buffer, length);
  while (length > 0) {
    const int piece = length > 0x10000000 ? 0x10000000 : int(length);
    if (RAND_bytes(buffer, piece) != 1) return false;
    buffer += piece;
    length -= size_t(piece);
  }
  return true;
}
}  // namespace winapi

namespace {

// The key the container is kept under: the machine's or the calling user's
// set, then the name (the user's own name when none is given).
std::wstring ContainerKey(LPCWSTR container, DWORD flags) {
  const std::wstring user = winapi::CurrentUserName();
  const std::wstring name = container && container[0] ? container : user;
  if (flags & CRYPT_MACHINE_KEYSET) return L"machine\\" + name;
  return L"user:" + user + L"\\" + name;
}

// Creates, deletes or finds the named container as the flags say; FALSE
// with the provider's error when that cannot be done.
BOOL UseContainer(State &s, const std::wstring &key, DWORD flags) {
  const bool exists = s.containers.count(key) != 0;
  if (flags & CRYPT_NEWKEYSET) {
    if (exists) return Fail(NTE_EXISTS);
    s.containers.insert(key);
    return TRUE;
  }
  if (!exists) return Fail(NTE_BAD_KEYSET);
  if (flags & CRYPT_DELETEKEYSET) s.containers.erase(key);
  return TRUE;
}

}  // namespace

extern "C" BOOL WINAPI CryptAcquireContextW(HCRYPTPROV *prov, LPCWSTR container,
                                            LPCWSTR provider, DWORD provType, DWORD flags) {
  winapi::SystemHeapScope heap;
  if (!prov) return Fail(ERROR_INVALID_PARAMETER_);
  *prov = 0;
  const std::wstring name = provider ? provider : MS_ENH_RSA_AES_PROV_W;
  if (provType != PROV_RSA_AES) return Fail(NTE_PROV_TYPE_NOT_DEF);
  if (!KnownProvider(name)) return Fail(NTE_KEYSET_NOT_DEF);
  if (flags & ~(CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) {
    return Fail(NTE_BAD_FLAGS);
  }
  const bool ephemeral = (flags & CRYPT_VERIFYCONTEXT) != 0;
  if (!ephemeral && (flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) {
    return Fail(NTE_BAD_FLAGS);
  }
  const std::wstring key = ephemeral ? std::wstring() : ContainerKey(container, flags);
  auto object = std::make_shared<Provider>();
  {
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto failure = s.config.failures.find(name);
    if (failure != s.config.failures.end() && !(flags & CRYPT_NEWKEYSET)) {
      SetLastError(failure->second);
      return FALSE;
    }
    // A provider that is not installed fails whatever the flags.
    if (failure != s.config.failures.end() && failure->second != NTE_BAD_KEYSET) {
      SetLastError(failure->second);
      return FALSE;
    }
    if (!ephemeral) {
      if (!UseContainer(s, key, flags)) return FALSE;
      // A deleted container leaves no context to release.
      if (flags & CRYPT_DELETEKEYSET) return TRUE;
    }
    object->sha256 = !s.config.noSha256[name];
  }
  *prov = Insert(object);
  return TRUE;
}

extern "C" BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (!Remove<Provider>(prov)) return Fail(NTE_BAD_UID);
  return TRUE;
}

extern "C" BOOL WINAPI CryptGenRandom(HCRYPTPROV prov, DWORD length, BYTE *buffer) {
  if (!Get<Provider>(prov)) return Fail(NTE_BAD_UID);
  if (!buffer && length) return Fail(ERROR_INVALID_PARAMETER_);
  if (!winapi::RandomBytesFromSource(buffer, length)) return Fail(NTE_FAIL);
  return TRUE;
}

extern "C" BOOL WINAPI CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags,
                                       HCRYPTHASH *hash) {
  winapi::SystemHeapScope heap;
  if (!hash) return Fail(ERROR_INVALID_PARAMETER_);
  *hash = 0;
  std::shared_ptr<Provider> p = Get<Provider>(prov);
  if (!p) return Fail(NTE_BAD_UID);
  if (key != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  const EVP_MD *md = nullptr;
  if (alg == CALG_SHA1) md = EVP_sha1();
  if (alg == CALG_SHA_256 && p->sha256) md = EVP_sha256();
  if (!md) return Fail(NTE_BAD_ALGID);
  auto h = std::make_shared<Hash>();
  h->alg = alg;
  h->ctx = EVP_MD_CTX_new();
  if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) return Fail(NTE_FAIL);
  *hash = Insert(h);
  return TRUE;
}

extern "C" BOOL WINAPI CryptHashData(HCRYPTHASH hash, const BYTE *data, DWORD length,
                                     DWORD flags) {
  std::shared_ptr<Hash> h = Get<Hash>(hash);
  if (!h) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (!data && length) return Fail(ERROR_INVALID_PARAMETER_);
  if (h->finished) return Fail(NTE_BAD_HASH_STATE);
  if (length && EVP_DigestUpdate(h->ctx, data, length) != 1) return Fail(NTE_FAIL);
  return TRUE;
}

extern "C" BOOL WINAPI CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE *data,
                                         DWORD *length, DWORD flags) {
  std::shared_ptr<Hash> h = Get<Hash>(hash);
  if (!h) return Fail(NTE_BAD_HASH);
  if (!length) return Fail(ERROR_INVALID_PARAMETER_);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  const DWORD size = DWORD(EVP_MD_CTX_get_size(h->ctx));
  DWORD word = 0;
  const BYTE *value = nullptr;
  DWORD valueLength = 4;
  switch (param) {
    case HP_ALGID:
      word = h->alg;
      value = reinterpret_cast<const BYTE *>(&word);
      break;
    case HP_HASHSIZE:
      word = size;
      value = reinterpret_cast<const BYTE *>(&word);
      break;
    case HP_HASHVAL:
      valueLength = size;
      if (data && *length >= size && !h->finished) {
        // Reading the value ends the hash: no more data may follow.
        if (EVP_DigestFinal_ex(h->ctx, h->value, &h->valueLength) != 1) return Fail(NTE_FAIL);
        h->finished = true;
      }
      value = h->value;
      break;
    default:
      return Fail(NTE_BAD_TYPE);
  }
  return ReturnParam(value, valueLength, data, length);
}

extern "C" BOOL WINAPI CryptDestroyHash(HCRYPTHASH hash) {
  if (!Remove<Hash>(hash)) return Fail(NTE_BAD_HASH);
  return TRUE;
}

extern "C" BOOL WINAPI CryptImportKey(HCRYPTPROV prov, const BYTE *blob, DWORD blobLength,
                                      HCRYPTKEY pubKey, DWORD flags, HCRYPTKEY *key) {
  winapi::SystemHeapScope heap;
  if (!key || !blob) return Fail(ERROR_INVALID_PARAMETER_);
  *key = 0;
  if (!Get<Provider>(prov)) return Fail(NTE_BAD_UID);
  if (pubKey != 0) return Fail(NTE_BAD_KEY);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (blobLength < sizeof(BLOBHEADER) + 4) return Fail(NTE_BAD_DATA);
  BLOBHEADER header;
  DWORD keySize;
  memcpy(&header, blob, sizeof(header));
  memcpy(&keySize, blob + sizeof(header), 4);
  if (header.bType != PLAINTEXTKEYBLOB) return Fail(NTE_BAD_TYPE);
  if (header.bVersion != CUR_BLOB_VERSION) return Fail(NTE_BAD_DATA);
  const EVP_CIPHER *cipher = nullptr;
  DWORD want = 0;
  switch (header.aiKeyAlg) {
    case CALG_AES_128: cipher = EVP_aes_128_cbc(); want = 16; break;
    case CALG_AES_192: cipher = EVP_aes_192_cbc(); want = 24; break;
    case CALG_AES_256: cipher = EVP_aes_256_cbc(); want = 32; break;
    default: return Fail(NTE_BAD_ALGID);
  }
  if (keySize != want || blobLength < sizeof(header) + 4 + keySize) return Fail(NTE_BAD_DATA);
  auto k = std::make_shared<Key>();
  k->cipher = cipher;
  k->keyLength = keySize;
  memcpy(k->key, blob + sizeof(header) + 4, keySize);
  *key = Insert(k);
  return TRUE;
}

extern "C" BOOL WINAPI CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE *data,
                                        DWORD flags) {
  std::shared_ptr<Key> k = Get<Key>(key);
  if (!k) return Fail(NTE_BAD_KEY);
  if (!data) return Fail(ERROR_INVALID_PARAMETER_);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (param == KP_MODE) {
    DWORD mode;
    memcpy(&mode, data, 4);
    return mode == CRYPT_MODE_CBC ? TRUE : Fail(NTE_BAD_DATA);
  }
  if (param != KP_IV) return Fail(NTE_BAD_TYPE);
  memcpy(k->iv, data, 16);
  memcpy(k->chain, data, 16);
  return TRUE;
}

extern "C" BOOL WINAPI CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE *data, DWORD *length,
                                        DWORD flags) {
  std::shared_ptr<Key> k = Get<Key>(key);
  if (!k) return Fail(NTE_BAD_KEY);
  if (!length) return Fail(ERROR_INVALID_PARAMETER_);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  DWORD word = 0;
  const BYTE *value = reinterpret_cast<const BYTE *>(&word);
  DWORD valueLength = 4;
  switch (param) {
    case KP_IV: value = k->iv; valueLength = 16; break;
    case KP_MODE: word = CRYPT_MODE_CBC; break;
    case KP_BLOCKLEN: word = 128; break;
    case KP_KEYLEN: word = k->keyLength * 8; break;
    default: return Fail(NTE_BAD_TYPE);
  }
  return ReturnParam(value, valueLength, data, length);
}

extern "C" BOOL WINAPI CryptEncrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                    BYTE *data, DWORD *dataLength, DWORD bufferLength) {
  std::shared_ptr<Key> k = Get<Key>(key);
  if (!k) return Fail(NTE_BAD_KEY);
  std::function<bool()> hook;
  {
    State &s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    hook = s.config.encryptHook;
  }
  if (hook && !hook()) return Fail(NTE_FAIL);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (!dataLength) return Fail(ERROR_INVALID_PARAMETER_);
  const DWORD length = *dataLength;
  if (!final && length % 16 != 0) return Fail(NTE_BAD_DATA);
  const DWORD needed = final ? (length / 16 + 1) * 16 : length;
  if (needed < length) return Fail(NTE_BAD_LEN);
  if (!data) {
    *dataLength = needed;
    return TRUE;
  }
  if (bufferLength < needed) {
    *dataLength = needed;
    return Fail(ERROR_MORE_DATA_);
  }
  if (final) memset(data + length, int(needed - length), needed - length);
  if (!CbcBlocks(*k, true, data, needed)) return Fail(NTE_FAIL);
  if (final) memcpy(k->chain, k->iv, 16);
  *dataLength = needed;
  return TRUE;
}

extern "C" BOOL WINAPI CryptDecrypt(HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags,
                                    BYTE *data, DWORD *dataLength) {
  std::shared_ptr<Key> k = Get<Key>(key);
  if (!k) return Fail(NTE_BAD_KEY);
  if (hash != 0) return Fail(NTE_BAD_HASH);
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  if (!dataLength || (!data && *dataLength)) return Fail(ERROR_INVALID_PARAMETER_);
  const DWORD length = *dataLength;
  if (length % 16 != 0 || (final && length == 0)) return Fail(NTE_BAD_DATA);
  if (!CbcBlocks(*k, false, data, length)) return Fail(NTE_FAIL);
  if (!final) return TRUE;
  memcpy(k->chain, k->iv, 16);
  const BYTE pad = data[length - 1];
  bool good = pad >= 1 && pad <= 16;
  for (DWORD i = 0; good && i < pad; ++i) good = data[length - 1 - i] == pad;
  if (!good) return Fail(NTE_BAD_DATA);
  *dataLength = length - pad;
  return TRUE;
}

extern "C" BOOL WINAPI CryptDestroyKey(HCRYPTKEY key) {
  if (!Remove<Key>(key)) return Fail(NTE_BAD_KEY);
  return TRUE;
}

namespace winconfig {

void CryptSetProviderFailure(const wchar_t *providerName, DWORD error) {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  if (error == 0) {
    s.config.failures.erase(providerName);
  } else {
    s.config.failures[providerName] = error;
  }
}

void CryptSetProviderNoSha256(const wchar_t *providerName, bool noSha256) {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.config.noSha256[providerName] = noSha256;
}

void SetRandomSource(std::function<bool(uint8_t *, size_t)> source) {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.config.random = std::move(source);
}

void CryptSetEncryptHook(std::function<bool()> hook) {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.config.encryptHook = std::move(hook);
}

void CryptResetConfig() {
  winapi::SystemHeapScope heap;
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  s.config = Config();
  s.containers.clear();
}

size_t CryptHandleCount() {
  State &s = S();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.objects.size();
}

}  // namespace winconfig
