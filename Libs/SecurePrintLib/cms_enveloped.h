// The secure job's CMS EnvelopedData: the algorithm templates, the builder
// for the password and key-transport recipients, the field setters, and
// the checks and accessors the reader uses. The encoding is the printer's
// own (extra parameter SEQUENCEs, its own OIDs and tags); it is kept
// exactly, not brought in line with the published CMS encodings.
#pragma once
#include <cstdint>

#include "Libs/SecurePrintLib/asn1_der.h"

namespace secureprint {

constexpr int kRecipientPassword = 3;
constexpr int kRecipientKeyTransport = 0;

enum CmsField : uint32_t {
  kFieldEncryptedKey = 0,
  kFieldEncryptedContent = 1,
  kFieldSalt = 2,
  kFieldWrapIv = 3,
  kFieldContentIv = 4,
  kFieldKeyDerivation = 5,  // reader only
  kFieldPublicKey = 6,
};

extern const uint8_t kOidEnvelopedData[9];
extern const uint8_t kOidAes256Cbc[9];
extern const uint8_t kOidHmacSha256[8];
extern const uint8_t kOidHmacSha1[8];
extern const uint8_t kOidKeyDerivation[11];
extern const uint8_t kOidPwriKek[11];
extern const uint8_t kOidRsaesOaep[9];
extern const uint8_t kOidSha256[9];
extern const uint8_t kOidMgf1[9];

struct CmsSubTemplateEntry {
  uint8_t tag;
  uint32_t length;
  const uint8_t *content;
};

struct CmsParamTemplate {
  uint8_t tag;
  int32_t length;  // -1: any
  int32_t sub;     // sub-template number, 0 for none
};

struct CmsAlgorithmTemplate {
  const uint8_t *oid;  // null ends the table
  uint32_t oidLength;
  uint32_t paramCount;
  CmsParamTemplate params[3];
};

extern const CmsAlgorithmTemplate kCmsAlgorithmTemplates[];

// An AlgorithmIdentifier: SEQUENCE { OID, SEQUENCE { parameters } }.
struct CmsAlgorithmId {
  int32_t owned;
  Asn1Node *root;
  Asn1Node *cursor;  // the last parameter added or read
  uint32_t paramCount;
  CmsAlgorithmId();
  ~CmsAlgorithmId();
};

struct CmsEnvelopedData {
  int32_t rootOwned;
  Asn1Node *root;  // ContentInfo
  int32_t recipientsOwned;
  Asn1Node *recipients;  // recipientInfos SET
  int32_t contentInfoOwned;
  Asn1Node *encryptedContentInfo;
  CmsAlgorithmId contentAlgorithm;
  int32_t type;  // recipient type, -1 while empty

  // The skeleton of the password (3) or key-transport (0) form; an
  // allocation failure leaves root null.
  explicit CmsEnvelopedData(int recipientType);
  ~CmsEnvelopedData();
  CmsEnvelopedData(const CmsEnvelopedData &) = delete;
  CmsEnvelopedData &operator=(const CmsEnvelopedData &) = delete;
};

int CmsBuildAlgorithmId(CmsAlgorithmId *algorithm, uint32_t templateNumber);
int CmsBuildRecipientInfo(Asn1Node *recipients, int recipientType, int sha256);
int CmsBuildEnvelopedData(CmsEnvelopedData *object, int recipientType);
int CmsSetField(CmsEnvelopedData *object, uint32_t field, const uint8_t *value,
                uint32_t length, int copy);
Asn1Node *CmsGetRoot(CmsEnvelopedData *object, Asn1Node *parent);

// Reader side, on a parsed tree.
int CmsValidate(const Asn1Node *root);
Asn1Node *CmsGetField(const Asn1Node *root, uint32_t field);
int CmsLoadAlgorithmId(CmsAlgorithmId *algorithm, Asn1Node *node);
int CmsNextParam(CmsAlgorithmId *algorithm, const uint8_t **content, uint32_t *length);
// The template record an AlgorithmIdentifier matches, or -1; with strict 0
// an empty parameter content stands for any length (a tree being built).
int CmsMatchTemplate(const Asn1Node *algorithm, int strict);

}  // namespace secureprint
