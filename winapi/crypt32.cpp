// Certificates and Base64 text of crypt32, over OpenSSL's X.509 parser.
#include "winapi/crypt32.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "winapi/handle.h"
#include "winapi/lasterror.h"

namespace {

// Everything a context points into lives in its holder.
struct CertHolder {
  CERT_CONTEXT context{};
  CERT_INFO info{};
  std::vector<uint8_t> encoded, serial, issuer, subject, signatureParams, keyParams, key;
  std::string signatureOid, keyOid;
};

struct LiveContexts {
  std::mutex lock;
  std::unordered_set<const CERT_CONTEXT *> contexts;
};

LiveContexts &Live() { return winapi::SystemStatic<LiveContexts>(); }

// The DER bytes of an OpenSSL object through its i2d function.
template <class T>
std::vector<uint8_t> Der(const T *value, int (*encode)(const T *, unsigned char **)) {
  std::vector<uint8_t> out;
  int length = value ? encode(value, nullptr) : 0;
  if (length <= 0) return out;
  out.resize(size_t(length));
  unsigned char *at = out.data();
  encode(value, &at);
  return out;
}

std::string OidText(const ASN1_OBJECT *object) {
  char text[128];
  int n = OBJ_obj2txt(text, sizeof(text), object, 1);
  return n > 0 && size_t(n) < sizeof(text) ? std::string(text) : std::string();
}

FILETIME FileTimeOf(const ASN1_TIME *time) {
  FILETIME out{};
  struct tm tm {};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return out;
  SYSTEMTIME st{};
  st.wYear = WORD(tm.tm_year + 1900);
  st.wMonth = WORD(tm.tm_mon + 1);
  st.wDay = WORD(tm.tm_mday);
  st.wHour = WORD(tm.tm_hour);
  st.wMinute = WORD(tm.tm_min);
  st.wSecond = WORD(tm.tm_sec);
  SystemTimeToFileTime(&st, &out);
  return out;
}

CRYPT_OBJID_BLOB BlobOf(std::vector<uint8_t> &bytes) {
  return CRYPT_OBJID_BLOB{DWORD(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
}

// Fills the holder's fields from the parsed certificate; false when one
// of them cannot be read.
bool Fill(CertHolder &h, X509 *x) {
  h.info.dwVersion = DWORD(X509_get_version(x));
  const ASN1_INTEGER *serial = X509_get0_serialNumber(x);
  h.serial.assign(serial->data, serial->data + serial->length);
  std::reverse(h.serial.begin(), h.serial.end());  // crypt32 keeps it little-endian
  h.info.SerialNumber = BlobOf(h.serial);

  const X509_ALGOR *signature = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT *oid = nullptr;
  const void *params = nullptr;
  int paramType = 0;
  X509_ALGOR_get0(&oid, &paramType, &params, signature);
  h.signatureOid = OidText(oid);
  if (paramType != V_ASN1_UNDEF) h.signatureParams = Der<ASN1_TYPE>(signature->parameter, i2d_ASN1_TYPE);
  h.info.SignatureAlgorithm = {h.signatureOid.data(), BlobOf(h.signatureParams)};

  h.issuer = Der<X509_NAME>(X509_get_issuer_name(x), i2d_X509_NAME);
  h.subject = Der<X509_NAME>(X509_get_subject_name(x), i2d_X509_NAME);
  h.info.Issuer = BlobOf(h.issuer);
  h.info.Subject = BlobOf(h.subject);
  h.info.NotBefore = FileTimeOf(X509_get0_notBefore(x));
  h.info.NotAfter = FileTimeOf(X509_get0_notAfter(x));

  X509_PUBKEY *spki = X509_get_X509_PUBKEY(x);
  X509_ALGOR *keyAlgorithm = nullptr;
  if (!spki || X509_PUBKEY_get0_param(nullptr, nullptr, nullptr, &keyAlgorithm, spki) != 1)
    return false;
  X509_ALGOR_get0(&oid, &paramType, &params, keyAlgorithm);
  h.keyOid = OidText(oid);
  if (paramType != V_ASN1_UNDEF) h.keyParams = Der<ASN1_TYPE>(keyAlgorithm->parameter, i2d_ASN1_TYPE);
  const ASN1_BIT_STRING *bits = X509_get0_pubkey_bitstr(x);
  if (!bits || h.signatureOid.empty() || h.keyOid.empty()) return false;
  h.key.assign(bits->data, bits->data + bits->length);
  CERT_PUBLIC_KEY_INFO &info = h.info.SubjectPublicKeyInfo;
  info.Algorithm = {h.keyOid.data(), BlobOf(h.keyParams)};
  info.PublicKey.cbData = DWORD(h.key.size());
  info.PublicKey.pbData = h.key.empty() ? nullptr : h.key.data();
  info.PublicKey.cUnusedBits = (bits->flags & ASN1_STRING_FLAG_BITS_LEFT) ? (bits->flags & 7) : 0;
  return true;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

bool IsSpace(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

// Decodes into out (null: only counts); false for text that is no Base64.
bool DecodeBase64(const wchar_t *text, size_t length, uint8_t *out, size_t &size) {
  uint32_t accumulator = 0;
  int bits = 0;
  size_t count = 0, symbols = 0, padding = 0;
  for (size_t i = 0; i < length; ++i) {
    wchar_t c = text[i];
    if (IsSpace(c)) continue;
    if (c == L'=') {
      ++padding;
      continue;
    }
    int value = Sextet(c);
    if (value < 0 || padding > 0) return false;  // nothing but padding after padding
    ++symbols;
    accumulator = (accumulator << 6) | uint32_t(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (out) out[count] = uint8_t(accumulator >> bits);
      ++count;
    }
  }
  if (symbols % 4 == 1 || padding > 2 || (padding && (symbols + padding) % 4 != 0)) return false;
  size = count;
  return true;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

extern "C" PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD certEncodingType,
                                                              const BYTE *certEncoded,
                                                              DWORD certEncodedSize) {
  if (!(certEncodingType & X509_ASN_ENCODING) || !certEncoded || certEncodedSize == 0) {
    SetLastError(DWORD(E_INVALIDARG));
    return nullptr;
  }
  const unsigned char *at = certEncoded;
  X509 *x = d2i_X509(nullptr, &at, long(certEncodedSize));
  if (!x || at != certEncoded + certEncodedSize) {
    X509_free(x);
    SetLastError(DWORD(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  winapi::SystemHeapScope heap;
  std::unique_ptr<CertHolder> h;
  bool filled = false;
  try {
    h.reset(new CertHolder);
    h->encoded.assign(certEncoded, certEncoded + certEncodedSize);
    filled = Fill(*h, x);
  } catch (...) {
    X509_free(x);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  X509_free(x);
  if (!filled) {
    SetLastError(DWORD(CRYPT_E_ASN1_CORRUPT));
    return nullptr;
  }
  h->context.dwCertEncodingType = certEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
  h->context.pbCertEncoded = h->encoded.data();
  h->context.cbCertEncoded = certEncodedSize;
  h->context.pCertInfo = &h->info;
  LiveContexts &live = Live();
  try {
    std::lock_guard<std::mutex> guard(live.lock);
    live.contexts.insert(&h->context);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return &h.release()->context;
}

extern "C" BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context) return TRUE;
  LiveContexts &live = Live();
  {
    std::lock_guard<std::mutex> guard(live.lock);
    if (live.contexts.erase(context) == 0) return Fail(ERROR_INVALID_PARAMETER);
  }
  // The context is the holder's first member.
  winapi::SystemHeapScope heap;
  delete reinterpret_cast<const CertHolder *>(context);
  return TRUE;
}

extern "C" BOOL WINAPI CryptStringToBinaryW(LPCWSTR text, DWORD length, DWORD flags,
                                            BYTE *binary, DWORD *binarySize, DWORD *skip,
                                            DWORD *usedFlags) {
  if (!text || !binarySize) return Fail(ERROR_INVALID_PARAMETER);
  if (flags != CRYPT_STRING_BASE64) return Fail(ERROR_INVALID_PARAMETER);
  size_t units = length ? length : wcslen(text);
  size_t needed = 0;
  if (!DecodeBase64(text, units, nullptr, needed)) return Fail(ERROR_INVALID_DATA);
  if (skip) *skip = 0;
  if (usedFlags) *usedFlags = CRYPT_STRING_BASE64;
  if (binary) {
    if (*binarySize < needed) {
      *binarySize = DWORD(needed);
      return Fail(ERROR_MORE_DATA);
    }
    DecodeBase64(text, units, binary, needed);
  }
  *binarySize = DWORD(needed);
  return TRUE;
}

extern "C" BOOL WINAPI CryptBinaryToStringW(const BYTE *binary, DWORD binarySize, DWORD flags,
                                            LPWSTR text, DWORD *length) {
  if ((!binary && binarySize) || !length) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD kForms = CRYPT_STRING_NOCR | CRYPT_STRING_NOCRLF;
  if ((flags & ~kForms) != CRYPT_STRING_BASE64) return Fail(ERROR_INVALID_PARAMETER);
  const wchar_t *lineEnd = (flags & CRYPT_STRING_NOCRLF) ? L""
                           : (flags & CRYPT_STRING_NOCR) ? L"\n"
                                                         : L"\r\n";
  size_t endLength = wcslen(lineEnd);
  size_t symbols = (size_t(binarySize) + 2) / 3 * 4;
  size_t lines = (symbols + 63) / 64;
  size_t needed = symbols + lines * endLength;  // without the terminator
  if (needed + 1 > 0xFFFFFFFFu) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  if (!text) {
    *length = DWORD(needed + 1);
    return TRUE;
  }
  if (*length < needed + 1) {
    *length = DWORD(needed + 1);
    return Fail(ERROR_MORE_DATA);
  }
  size_t at = 0, column = 0;
  for (size_t i = 0; i < binarySize; i += 3) {
    uint32_t group = uint32_t(binary[i]) << 16;
    size_t have = binarySize - i < 3 ? binarySize - i : 3;
    if (have > 1) group |= uint32_t(binary[i + 1]) << 8;
    if (have > 2) group |= binary[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      text[at++] = k <= have ? wchar_t(kAlphabet[(group >> (18 - 6 * k)) & 63]) : L'=';
      if (++column == 64) {
        for (size_t e = 0; e < endLength; ++e) text[at++] = lineEnd[e];
        column = 0;
      }
    }
  }
  if (column != 0)
    for (size_t e = 0; e < endLength; ++e) text[at++] = lineEnd[e];
  text[at] = 0;
  *length = DWORD(at);
  return TRUE;
}
