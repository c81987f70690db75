// Certificates and Base64 text of crypt32. Certificates are parsed by
// OpenSSL's X.509 parser; a context carries the certificate's bytes and
// the fields of its CERT_INFO that the module reads: version, serial number
// (little-endian, as crypt32 keeps it), signature algorithm, issuer and
// subject (DER), validity and the subject public key info. Unique ids and
// extensions are left empty.
#pragma once
#include "winapi/dpapi.h"
#include "winapi/wintime.h"
#include "winapi/wintypes.h"

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CRYPT_E_ASN1_EOD ((HRESULT)0x80093102L)
#define CRYPT_E_ASN1_CORRUPT ((HRESULT)0x80093103L)
#define CRYPT_E_ASN1_BADTAG ((HRESULT)0x8009310BL)

#define CRYPT_STRING_BASE64HEADER 0x00000000
#define CRYPT_STRING_BASE64 0x00000001
#define CRYPT_STRING_NOCRLF 0x40000000
#define CRYPT_STRING_NOCR 0x80000000

typedef struct _CRYPT_BIT_STRING_BLOB {
  DWORD cbData;
  BYTE *pbData;
  DWORD cUnusedBits;
} CRYPT_BIT_STRING_BLOB, *PCRYPT_BIT_STRING_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER, *PCRYPT_ALGORITHM_IDENTIFIER;

typedef struct _CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_STRING_BLOB PublicKey;
} CERT_PUBLIC_KEY_INFO, *PCERT_PUBLIC_KEY_INFO;

typedef struct _CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
} CERT_EXTENSION, *PCERT_EXTENSION;

typedef struct _CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_STRING_BLOB IssuerUniqueId;
  CRYPT_BIT_STRING_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
} CERT_INFO, *PCERT_INFO;

typedef void *HCERTSTORE;

typedef struct _CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE *pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

#if defined(__i386__)
static_assert(sizeof(CERT_INFO) == 112, "CERT_INFO is the 32-bit Windows record");
static_assert(sizeof(CERT_CONTEXT) == 20, "CERT_CONTEXT is the 32-bit Windows record");
#endif

extern "C" {
// A context over a copy of the bytes, which must be exactly one DER X.509
// certificate; null with E_INVALIDARG (no X.509 encoding asked for or no
// bytes) or CRYPT_E_ASN1_BADTAG (not a certificate, or bytes after it).
PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD certEncodingType,
                                                   const BYTE *certEncoded, DWORD certEncodedSize);
// TRUE for null and for every context of CertCreateCertificateContext.
BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context);

// Base64 (CRYPT_STRING_BASE64; other forms are ERROR_INVALID_PARAMETER)
// to bytes. length 0: the text is zero-terminated. A null buffer asks for the size. White space is
// skipped; other stray characters fail with ERROR_INVALID_DATA, a short
// buffer with ERROR_MORE_DATA and the size needed.
BOOL WINAPI CryptStringToBinaryW(LPCWSTR text, DWORD length, DWORD flags, BYTE *binary,
                                 DWORD *binarySize, DWORD *skip, DWORD *usedFlags);
// Bytes to Base64 (CRYPT_STRING_BASE64) in lines of 64 characters, each
// ended by CR LF, by LF alone with CRYPT_STRING_NOCR, or no line breaks
// with CRYPT_STRING_NOCRLF. A null text asks for the length with the
// terminator; a written text reports its length without it.
BOOL WINAPI CryptBinaryToStringW(const BYTE *binary, DWORD binarySize, DWORD flags, LPWSTR text,
                                 DWORD *length);
}
