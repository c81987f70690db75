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
  Asn1Node *root;  // ContentInfo, or the EnvelopedData when that is left out
  int32_t recipientsOwned;
  Asn1Node *recipients;  // recipientInfos SET
  int32_t contentInfoOwned;
  Asn1Node *encryptedContentInfo;
  CmsAlgorithmId contentAlgorithm;
  int32_t type;  // recipient type, -1 while empty
  int32_t withContentInfo;

  // The skeleton of the password (3) or key-transport (0) form; the
  // key-transport form leaves out the ContentInfo when asked, so that the
  // EnvelopedData is the root. An allocation failure leaves root null.
  explicit CmsEnvelopedData(int recipientType, int leaveOutContentInfo = 0);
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

// Tree routines for building other shapes than the two recipients'.
//
// Appends a parameter (tag, referenced content) to the parameters
// SEQUENCE, making the identifier's skeleton when it has none; the cursor
// moves onto it.
int CmsAddParam(CmsAlgorithmId *algorithm, uint32_t tag, const uint8_t *content,
                uint32_t length);
// Content, length and owns-content flag (Asn1SetRawContent) of parameter n
// (1-based), or of that parameter's child m (1-based).
int CmsSetParamContent(CmsAlgorithmId *algorithm, uint32_t n, const uint8_t *content,
                       uint32_t length, int owns);
int CmsSetParamChildContent(CmsAlgorithmId *algorithm, uint32_t n, uint32_t m,
                            const uint8_t *content, uint32_t length, int owns);
// The OID (referenced) of an AlgorithmIdentifier, or of any record whose
// first child is an OBJECT IDENTIFIER.
int CmsSetAlgorithmOid(CmsAlgorithmId *algorithm, const uint8_t *oid, uint32_t length);
int CmsSetRecordOid(Asn1Node *record, const uint8_t *oid, uint32_t length);
// Frees the parameters; the cursor and count start again.
int CmsFreeParams(CmsAlgorithmId *algorithm);
// Puts the cursor on the first parameter; 0 when there is none.
int CmsFirstParam(CmsAlgorithmId *algorithm);

// A password recipient under construction: the [3] element of the
// recipientInfos SET. The encrypted key OCTET STRING (added after the
// keyEncryptionAlgorithm when missing); the key-encryption
// AlgorithmIdentifier after the id-alg-PWRI-KEK OID (the SEQUENCE and the
// OID are added when missing, an identifier already there is freed; the
// tree takes the identifier over); or a primitive element (tag, referenced
// content) appended to the recipient.
int CmsPwriSetEncryptedKey(Asn1Node *recipient, const uint8_t *value, uint32_t length,
                           int copy);
int CmsPwriSetKeyEncryption(Asn1Node *recipient, CmsAlgorithmId *algorithm);
int CmsPwriAddContent(Asn1Node *recipient, uint32_t tag, const uint8_t *content,
                      uint32_t length);

// Puts a lone subtree (a SET, a SEQUENCE) in the place of the object's
// recipientInfos or EncryptedContentInfo, built into the tree or not yet;
// the old subtree is freed when freeOld is 1, else handed back in *old.
int CmsReplaceRecipientInfos(CmsEnvelopedData *object, Asn1Node *recipients, int freeOld,
                             Asn1Node **old);
int CmsReplaceEncryptedContentInfo(CmsEnvelopedData *object, Asn1Node *contentInfo,
                                   int freeOld, Asn1Node **old);
// The encryptedContent of an EncryptedContentInfo as field 1 sets it: copy
// 1 writes the bytes, copy 0 references them and only their length counts.
int CmsSetEncryptedContent(Asn1Node *contentInfo, const uint8_t *value, uint32_t length,
                           int copy);
// The root's identifier becomes 0x90 + number (one octet, low tag number
// form: results of 0x1F in the low five bits or above 0xFF fail).
int CmsSetRootTag(CmsEnvelopedData *object, uint32_t number);

// Reader side, on a parsed tree.
int CmsValidate(const Asn1Node *root);
Asn1Node *CmsGetField(const Asn1Node *root, uint32_t field);
int CmsLoadAlgorithmId(CmsAlgorithmId *algorithm, Asn1Node *node);
int CmsNextParam(CmsAlgorithmId *algorithm, const uint8_t **content, uint32_t *length);
// The template record an AlgorithmIdentifier matches, or -1; with strict 0
// an empty parameter content stands for any length (a tree being built).
int CmsMatchTemplate(const Asn1Node *algorithm, int strict);

}  // namespace secureprint
