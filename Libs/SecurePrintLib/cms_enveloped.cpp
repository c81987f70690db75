// The secure job's CMS EnvelopedData: algorithm templates, the recipient
// builders, the field setters and the reader's checks.
#include "Libs/SecurePrintLib/cms_enveloped.h"

#include <openssl/crypto.h>

#include <cstring>

#include "Libs/SecurePrintLib/secure_crypto.h"

namespace secureprint {

const uint8_t kOidEnvelopedData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
const uint8_t kOidAes256Cbc[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
const uint8_t kOidHmacSha256[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x09};
const uint8_t kOidHmacSha1[8] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x07};
const uint8_t kOidKeyDerivation[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                       0x01, 0x05, 0x10, 0x01, 0x0C};
const uint8_t kOidPwriKek[11] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x03, 0x09};
const uint8_t kOidRsaesOaep[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x07};
const uint8_t kOidSha256[9] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
const uint8_t kOidMgf1[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x08};

namespace {

const uint8_t kVersion3[1] = {3};
const uint8_t kVersion0[1] = {0};
const uint8_t kIterations1000[4] = {0x00, 0x00, 0x03, 0xE8};

// Sub-templates 1 to 3 (index 0 unused).
const CmsSubTemplateEntry kSub1[] = {{0x06, 8, kOidHmacSha256}, {0x05, 0, nullptr}};
const CmsSubTemplateEntry kSub2[] = {{0x06, 8, kOidHmacSha1}, {0x05, 0, nullptr}};
const CmsSubTemplateEntry kSub3[] = {
    {0x06, 9, kOidSha256}, {0x06, 9, kOidMgf1}, {0x05, 0, nullptr}};
struct SubTemplate {
  const CmsSubTemplateEntry *entries;
  uint32_t count;
};
const SubTemplate kSubTemplates[] = {{nullptr, 0}, {kSub1, 2}, {kSub2, 2}, {kSub3, 3}};

Asn1Node *EnvelopedSequence(const Asn1Node *root) {
  Asn1Node *second = Asn1Child(root, 1);
  if (second && second->tag == 0xA0) return second->firstChild;
  return second;
}

// The EnvelopedData of an object being built: the root itself when the
// ContentInfo was left out.
Asn1Node *ObjectEnveloped(const CmsEnvelopedData *object) {
  return object->withContentInfo ? EnvelopedSequence(object->root) : object->root;
}

// The one element of the recipientInfos SET ([3] or [0]).
Asn1Node *RecipientOf(const Asn1Node *enveloped) {
  return Asn1Child(Asn1Child(enveloped, 1), 0);
}

Asn1Node *RecipientSequence(const Asn1Node *root) {
  Asn1Node *recipient = RecipientOf(EnvelopedSequence(root));
  return recipient ? recipient->firstChild : nullptr;
}

bool IsPasswordRecipient(const Asn1Node *root) {
  Asn1Node *recipient = RecipientOf(EnvelopedSequence(root));
  return recipient && recipient->tag == 0xA3;
}

Asn1Node *Param(const Asn1Node *algorithm, uint32_t index) {
  return Asn1Child(Asn1Child(algorithm, 1), index);
}

void Attach(Asn1Node *parent, Asn1Node *child) {
  child->parent = parent;
  child->next = nullptr;
  child->previous = nullptr;
  if (!parent->firstChild) {
    parent->firstChild = child;
    return;
  }
  Asn1Node *last = parent->firstChild;
  while (last->next) last = last->next;
  last->next = child;
  child->previous = last;
}

// A node in no tree: it may be linked in somewhere.
bool IsLone(const Asn1Node *node) {
  return node && !node->parent && !node->previous && !node->next;
}

// Links `node` where `old` stands and leaves `old` alone, in no tree.
void TakePlace(Asn1Node *old, Asn1Node *node) {
  node->parent = old->parent;
  node->previous = old->previous;
  node->next = old->next;
  if (old->previous) old->previous->next = node;
  if (old->next) old->next->previous = node;
  if (old->parent && old->parent->firstChild == old) old->parent->firstChild = node;
  old->parent = old->previous = old->next = nullptr;
}

// Puts `node` in the place of `old` (which is freed).
void Replace(Asn1Node *old, Asn1Node *node) {
  TakePlace(old, node);
  Asn1FreeTree(old);
}

// Makes `node` the first child of parent.
void AttachFirst(Asn1Node *parent, Asn1Node *node) {
  node->parent = parent;
  node->previous = nullptr;
  node->next = parent->firstChild;
  if (parent->firstChild) parent->firstChild->previous = node;
  parent->firstChild = node;
}

bool ContentEquals(const Asn1Node *node, const uint8_t *bytes, uint32_t length) {
  return node && !node->truncated && node->contentLength == length &&
         (length == 0 || memcmp(node->content, bytes, length) == 0);
}

bool IsVersion(const Asn1Node *node, uint8_t value) {
  return node && node->tag == 0x02 && ContentEquals(node, &value, 1);
}

// A 16-byte random placeholder IV as the parameter of an AES identifier.
int RandomIvParam(CmsAlgorithmId *algorithm, RandomSource *random) {
  uint8_t iv[16];
  const int ok = RandomFill(random, iv, 16) && Asn1SetContent(Param(algorithm->root, 0), iv, 16, 1);
  OPENSSL_cleanse(iv, sizeof(iv));
  return ok;
}

bool TreeInBuffer(const Asn1Node *node, const Asn1Node *except) {
  for (; node; node = node->next) {
    if (node != except && node->truncated) return false;
    if (!TreeInBuffer(node->firstChild, except)) return false;
  }
  return true;
}

}  // namespace

const CmsAlgorithmTemplate kCmsAlgorithmTemplates[] = {
    {kOidAes256Cbc, 9, 1, {{0x04, 16, 0}}},
    {kOidHmacSha256, 8, 0, {}},
    {kOidKeyDerivation, 11, 3, {{0x04, 4, 0}, {0x02, 4, 0}, {0x30, -1, 1}}},
    {kOidKeyDerivation, 11, 3, {{0x04, 4, 0}, {0x02, 4, 0}, {0x30, -1, 2}}},
    {kOidRsaesOaep, 9, 1, {{0x30, -1, 3}}},
    {nullptr, 0, 0, {}},
};

CmsAlgorithmId::CmsAlgorithmId() : owned(0), root(nullptr), cursor(nullptr), paramCount(0) {}
CmsAlgorithmId::~CmsAlgorithmId() {
  if (owned) Asn1FreeTree(root);
}

CmsEnvelopedData::CmsEnvelopedData(int recipientType, int leaveOutContentInfo)
    : rootOwned(0), root(nullptr), recipientsOwned(0), recipients(nullptr), contentInfoOwned(0),
      encryptedContentInfo(nullptr), type(-1),
      withContentInfo(recipientType == kRecipientKeyTransport && leaveOutContentInfo ? 0 : 1) {
  Asn1Node *info = withContentInfo ? Asn1AddChild(nullptr, 0x30, kSiteNode + 1) : nullptr;
  Asn1Node *set = Asn1AddChild(nullptr, 0x31, kSiteNode + 2);
  Asn1Node *eci = Asn1AddChild(nullptr, 0x30, kSiteNode + 3);
  bool ok = set && eci && (!withContentInfo || (info && Asn1AddChild(info, 0x06, kSiteNode + 4)));
  Asn1Node *holder = info;
  if (ok && recipientType == kRecipientPassword) {
    holder = Asn1AddChild(info, 0xA0, kSiteNode + 5);
    ok = holder != nullptr;
  }
  Asn1Node *enveloped = ok ? Asn1AddChild(holder, 0x30, kSiteNode + 6) : nullptr;
  if (!info) info = enveloped;
  ok = enveloped && Asn1AddChild(enveloped, 0x02, kSiteNode + 7) &&
       Asn1AddChild(eci, 0x06, kSiteNode + 8) && Asn1AddChild(eci, 0x30, kSiteNode + 9);
  Asn1Node *content = ok ? Asn1AddChild(eci, 0x04, kSiteNode + 10) : nullptr;
  if (!content) {
    Asn1FreeTree(info);
    Asn1FreeTree(set);
    Asn1FreeTree(eci);
    return;
  }
  content->internal = 0;
  root = info;
  rootOwned = 1;
  recipients = set;
  recipientsOwned = 1;
  encryptedContentInfo = eci;
  contentInfoOwned = 1;
  type = recipientType;
}

CmsEnvelopedData::~CmsEnvelopedData() {
  if (rootOwned) Asn1FreeTree(root);
  if (recipientsOwned) Asn1FreeTree(recipients);
  if (contentInfoOwned) Asn1FreeTree(encryptedContentInfo);
}

// SEQUENCE { OID, SEQUENCE } for an identifier that has no tree yet; the
// parameters SEQUENCE, or null.
static Asn1Node *AlgorithmParams(CmsAlgorithmId *algorithm) {
  if (!algorithm->root) {
    Asn1Node *root = Asn1AddChild(nullptr, 0x30, kSiteNode + 11);
    if (!root) return nullptr;
    if (!Asn1AddChild(root, 0x06, kSiteNode + 12) || !Asn1AddChild(root, 0x30, kSiteNode + 13)) {
      Asn1FreeTree(root);
      return nullptr;
    }
    algorithm->root = root;
    algorithm->owned = 1;
  }
  return Asn1Child(algorithm->root, 1);
}

int CmsFreeParams(CmsAlgorithmId *algorithm) {
  Asn1Node *params = algorithm ? Asn1Child(algorithm->root, 1) : nullptr;
  if (!params) return 0;
  Asn1FreeTree(params->firstChild);
  params->firstChild = nullptr;
  algorithm->cursor = nullptr;
  algorithm->paramCount = 0;
  return 1;
}

int CmsBuildAlgorithmId(CmsAlgorithmId *algorithm, uint32_t templateNumber) {
  if (!algorithm || templateNumber > 4) return 0;
  const CmsAlgorithmTemplate &record = kCmsAlgorithmTemplates[templateNumber];
  Asn1Node *params = AlgorithmParams(algorithm);
  if (!params) return 0;
  Asn1SetContent(Asn1Child(algorithm->root, 0), record.oid, record.oidLength, 0);
  CmsFreeParams(algorithm);
  for (uint32_t i = 0; i < record.paramCount; ++i) {
    Asn1Node *param = Asn1AddChild(params, record.params[i].tag, kSiteNode + 14);
    if (!param) return 0;
    const SubTemplate &sub = kSubTemplates[record.params[i].sub];
    for (uint32_t j = 0; j < sub.count; ++j) {
      Asn1Node *entry = Asn1AddChild(param, sub.entries[j].tag, kSiteNode + 15);
      if (!entry) return 0;
      Asn1SetContent(entry, sub.entries[j].content, sub.entries[j].length, 0);
    }
    algorithm->cursor = param;
    ++algorithm->paramCount;
  }
  return 1;
}

int CmsBuildRecipientInfo(Asn1Node *recipients, int recipientType, int sha256) {
  if (!recipients || recipients->firstChild) return 0;
  RandomSource random;
  if (recipientType == kRecipientPassword) {
    Asn1Node *tagged = Asn1AddChild(recipients, 0xA3, kSiteNode + 16);
    Asn1Node *sequence = tagged ? Asn1AddChild(tagged, 0x30, kSiteNode + 17) : nullptr;
    Asn1Node *version = sequence ? Asn1AddChild(sequence, 0x02, kSiteNode + 18) : nullptr;
    Asn1Node *derivation = version ? Asn1AddChild(sequence, 0xA0, kSiteNode + 19) : nullptr;
    if (!derivation) return 0;
    Asn1SetContent(version, kVersion0, 1, 0);
    CmsAlgorithmId kdf;
    if (!CmsBuildAlgorithmId(&kdf, sha256 ? 2 : 3)) return 0;
    Attach(derivation, kdf.root);
    kdf.owned = 0;
    Asn1SetContent(Param(kdf.root, 1), kIterations1000, 4, 0);
    Asn1Node *keyEncryption = Asn1AddChild(sequence, 0x30, kSiteNode + 20);
    Asn1Node *kekOid = keyEncryption ? Asn1AddChild(keyEncryption, 0x06, kSiteNode + 21) : nullptr;
    if (!kekOid) return 0;
    Asn1SetContent(kekOid, kOidPwriKek, sizeof(kOidPwriKek), 0);
    CmsAlgorithmId aes;
    if (!CmsBuildAlgorithmId(&aes, 0)) return 0;
    Attach(keyEncryption, aes.root);
    aes.owned = 0;
    if (!RandomSourceAcquire(&random) || !RandomIvParam(&aes, &random)) return 0;
    return Asn1AddChild(sequence, 0x04, kSiteNode + 22) != nullptr;
  }
  if (recipientType == kRecipientKeyTransport) {
    Asn1Node *tagged = Asn1AddChild(recipients, 0xA0, kSiteNode + 23);
    Asn1Node *sequence = tagged ? Asn1AddChild(tagged, 0x30, kSiteNode + 24) : nullptr;
    Asn1Node *version = sequence ? Asn1AddChild(sequence, 0x02, kSiteNode + 25) : nullptr;
    if (!version || !Asn1AddChild(sequence, 0xA0, kSiteNode + 26)) return 0;
    Asn1SetContent(version, kVersion0, 1, 0);
    CmsAlgorithmId rsa;
    if (!CmsBuildAlgorithmId(&rsa, 4)) return 0;
    Attach(sequence, rsa.root);
    rsa.owned = 0;
    return 1;
  }
  return 0;
}

int CmsBuildEnvelopedData(CmsEnvelopedData *object, int recipientType) {
  if (!object || !object->root || !object->recipientsOwned || !object->contentInfoOwned ||
      (recipientType != kRecipientPassword && recipientType != kRecipientKeyTransport) ||
      recipientType != object->type) {
    return 0;
  }
  Asn1Node *enveloped = ObjectEnveloped(object);
  Asn1Node *version = Asn1Child(enveloped, 0);
  Asn1Node *eci = object->encryptedContentInfo;
  // A replaced EncryptedContentInfo must still have its algorithm's place.
  if (!version || !Asn1Child(eci, 1)) return 0;
  Asn1SetContent(version, recipientType == kRecipientPassword ? kVersion3 : kVersion0, 1, 0);
  RandomSource random;
  if (!RandomSourceAcquire(&random)) return 0;
  const int sha256 = random.hashAlg == CALG_SHA_256;
  if (!CmsBuildRecipientInfo(object->recipients, recipientType, sha256)) {
    Asn1FreeTree(object->recipients->firstChild);
    object->recipients->firstChild = nullptr;
    return 0;
  }
  if (object->withContentInfo) Asn1SetContent(Asn1Child(object->root, 0), kOidEnvelopedData, 9, 0);
  Asn1SetContent(Asn1Child(eci, 0), kOidEnvelopedData, 9, 0);
  CmsAlgorithmId &content = object->contentAlgorithm;
  if (!CmsBuildAlgorithmId(&content, 0) || !RandomIvParam(&content, &random)) return 0;
  Replace(Asn1Child(eci, 1), content.root);
  content.owned = 0;
  // Whatever stood after the version goes; then the SET and the content info.
  Asn1FreeTree(version->next);
  version->next = nullptr;
  Attach(enveloped, object->recipients);
  object->recipientsOwned = 0;
  Attach(enveloped, eci);
  object->contentInfoOwned = 0;
  return 1;
}

Asn1Node *CmsGetRoot(CmsEnvelopedData *object, Asn1Node *parent) {
  if (!object) return nullptr;
  if (parent && object->root) object->root->parent = parent;
  return object->root;
}

static int MatchRecord(const Asn1Node *algorithm, const CmsAlgorithmTemplate &record,
                       int strict) {
  if (!ContentEquals(Asn1Child(algorithm, 0), record.oid, record.oidLength)) return 0;
  if (Asn1Child(algorithm, 0)->tag != 0x06) return 0;
  const Asn1Node *params = Asn1Child(algorithm, 1);
  if (record.paramCount == 0) return params == nullptr || params->contentLength == 0;
  if (!params || params->tag != 0x30 || Asn1ChildCount(params) != record.paramCount) return 0;
  for (uint32_t i = 0; i < record.paramCount; ++i) {
    const CmsParamTemplate &want = record.params[i];
    const Asn1Node *param = Asn1Child(params, i);
    if (param->tag != want.tag || param->truncated) return 0;
    if (want.length >= 0 && param->contentLength != uint32_t(want.length) &&
        !(strict == 0 && param->contentLength == 0 && !param->firstChild)) {
      return 0;
    }
    if (want.sub) {
      const SubTemplate &sub = kSubTemplates[want.sub];
      if (Asn1ChildCount(param) != sub.count) return 0;
      for (uint32_t j = 0; j < sub.count; ++j) {
        const Asn1Node *entry = Asn1Child(param, j);
        if (entry->tag != sub.entries[j].tag ||
            !ContentEquals(entry, sub.entries[j].content, sub.entries[j].length)) {
          return 0;
        }
      }
    }
  }
  return 1;
}

int CmsMatchTemplate(const Asn1Node *algorithm, int strict) {
  if (!algorithm || algorithm->tag != 0x30 || algorithm->truncated) return -1;
  for (int i = 0; kCmsAlgorithmTemplates[i].oid; ++i) {
    if (MatchRecord(algorithm, kCmsAlgorithmTemplates[i], strict)) return i;
  }
  return -1;
}

// The recipient's structure before a salt or wrap IV goes in.
static bool RecipientMatches(const Asn1Node *enveloped) {
  Asn1Node *recipient = RecipientOf(enveloped);
  if (!recipient || (recipient->tag != 0xA3 && recipient->tag != 0xA0)) return false;
  Asn1Node *sequence = recipient->firstChild;
  if (!IsVersion(Asn1Child(sequence, 0), 0)) return false;
  if (recipient->tag == 0xA0) return CmsMatchTemplate(Asn1Child(sequence, 2), 0) == 4;
  const int kdf = CmsMatchTemplate(Asn1Child(Asn1Child(sequence, 1), 0), 0);
  return (kdf == 2 || kdf == 3) &&
         CmsMatchTemplate(Asn1Child(Asn1Child(sequence, 2), 1), 0) == 0;
}

// Fields 0 and 6 of the key-transport recipient: the first free place.
static int SetKeyTransportValue(CmsEnvelopedData *object, const uint8_t *value,
                                uint32_t length, int copy) {
  if (!copy) return 1;
  Asn1Node *recipient = RecipientOf(ObjectEnveloped(object));
  Asn1Node *sequence = recipient ? recipient->firstChild : nullptr;
  Asn1Node *identifier = Asn1Child(sequence, 1);
  Asn1Node *keyEncryption = Asn1Child(sequence, 2);
  if (!identifier || !keyEncryption) return 0;
  Asn1Node *target = nullptr;
  if (!identifier->firstChild) {
    target = Asn1AddChild(identifier, 0x04, kSiteNode + 27);
  } else if (!Asn1Child(keyEncryption, 2)) {
    target = Asn1AddChild(keyEncryption, 0x04, kSiteNode + 28);
  } else {
    return 1;
  }
  return target && Asn1SetContent(target, value, length, 1);
}

int CmsSetField(CmsEnvelopedData *object, uint32_t field, const uint8_t *value,
                uint32_t length, int copy) {
  if (!object || !object->root || !value || length == 0 || field > 6 ||
      field == kFieldKeyDerivation) {
    return 0;
  }
  Asn1Node *enveloped = ObjectEnveloped(object);
  Asn1Node *recipient = RecipientOf(enveloped);
  const bool password = recipient && recipient->tag == 0xA3;
  Asn1Node *sequence = recipient ? recipient->firstChild : nullptr;
  switch (field) {
    case kFieldEncryptedKey:
      if (!password) return SetKeyTransportValue(object, value, length, copy);
      return Asn1SetContent(Asn1Child(sequence, 3), value, length, copy);
    case kFieldPublicKey:
      if (password) return 0;
      return SetKeyTransportValue(object, value, length, copy);
    case kFieldEncryptedContent:
      return CmsSetEncryptedContent(Asn1Child(enveloped, 2), value, length, copy);
    case kFieldSalt:
    case kFieldWrapIv: {
      if (!password) return 0;
      if (!RecipientMatches(enveloped)) return 1;
      Asn1Node *target = field == kFieldSalt ? Param(Asn1Child(Asn1Child(sequence, 1), 0), 0)
                                             : Param(Asn1Child(Asn1Child(sequence, 2), 1), 0);
      return Asn1SetContent(target, value, length, copy);
    }
    case kFieldContentIv: {
      Asn1Node *algorithm = Asn1Child(Asn1Child(enveloped, 2), 1);
      return Asn1SetContent(Param(algorithm, 0), value, length, copy);
    }
  }
  return 0;
}

int CmsSetEncryptedContent(Asn1Node *contentInfo, const uint8_t *value, uint32_t length,
                           int copy) {
  Asn1Node *content = Asn1Child(contentInfo, 2);
  if (!content || !value || length == 0 || !Asn1SetContent(content, value, length, copy)) {
    return 0;
  }
  content->internal = copy ? 1 : 0;
  return 1;
}

int CmsAddParam(CmsAlgorithmId *algorithm, uint32_t tag, const uint8_t *content,
                uint32_t length) {
  if (!algorithm || (!content && length)) return 0;
  Asn1Node *params = AlgorithmParams(algorithm);
  Asn1Node *param = params ? Asn1AddChild(params, tag, kSiteNode + 29) : nullptr;
  if (!param) return 0;
  Asn1SetContent(param, content, length, 0);
  algorithm->cursor = param;
  ++algorithm->paramCount;
  return 1;
}

int CmsSetParamContent(CmsAlgorithmId *algorithm, uint32_t n, const uint8_t *content,
                       uint32_t length, int owns) {
  if (!algorithm || n == 0) return 0;
  return Asn1SetRawContent(Param(algorithm->root, n - 1), content, length, owns);
}

int CmsSetParamChildContent(CmsAlgorithmId *algorithm, uint32_t n, uint32_t m,
                            const uint8_t *content, uint32_t length, int owns) {
  if (!algorithm || n == 0 || m == 0) return 0;
  return Asn1SetRawContent(Asn1Child(Param(algorithm->root, n - 1), m - 1), content, length,
                           owns);
}

int CmsSetRecordOid(Asn1Node *record, const uint8_t *oid, uint32_t length) {
  Asn1Node *first = record ? record->firstChild : nullptr;
  if (!first || first->tag != 0x06 || !oid || length == 0) return 0;
  return Asn1SetContent(first, oid, length, 0);
}

int CmsSetAlgorithmOid(CmsAlgorithmId *algorithm, const uint8_t *oid, uint32_t length) {
  return algorithm ? CmsSetRecordOid(algorithm->root, oid, length) : 0;
}

int CmsFirstParam(CmsAlgorithmId *algorithm) {
  if (!algorithm) return 0;
  algorithm->cursor = Param(algorithm->root, 0);
  return algorithm->cursor != nullptr;
}

// The PasswordRecipientInfo SEQUENCE inside a [3] recipient, or null.
static Asn1Node *PasswordRecipientSequence(Asn1Node *recipient) {
  if (!recipient || recipient->tag != 0xA3) return nullptr;
  Asn1Node *sequence = recipient->firstChild;
  return sequence && sequence->tag == 0x30 ? sequence : nullptr;
}

// Child `index` of the sequence, appended with `tag` when the sequence ends
// just before it; null when something else stands there.
static Asn1Node *ChildOrAppend(Asn1Node *sequence, uint32_t index, uint32_t tag, uint32_t site) {
  Asn1Node *child = Asn1Child(sequence, index);
  if (child) return child->tag == tag ? child : nullptr;
  if (Asn1ChildCount(sequence) != index) return nullptr;
  return Asn1AddChild(sequence, tag, site);
}

int CmsPwriSetEncryptedKey(Asn1Node *recipient, const uint8_t *value, uint32_t length,
                           int copy) {
  Asn1Node *sequence = PasswordRecipientSequence(recipient);
  if (!sequence || !value || length == 0) return 0;
  Asn1Node *key = ChildOrAppend(sequence, 3, 0x04, kSiteNode + 22);
  return key ? Asn1SetContent(key, value, length, copy) : 0;
}

int CmsPwriSetKeyEncryption(Asn1Node *recipient, CmsAlgorithmId *algorithm) {
  Asn1Node *sequence = PasswordRecipientSequence(recipient);
  if (!sequence || !algorithm || !algorithm->owned || !IsLone(algorithm->root) ||
      algorithm->root->tag != 0x30) {
    return 0;
  }
  Asn1Node *keyEncryption = ChildOrAppend(sequence, 2, 0x30, kSiteNode + 20);
  if (!keyEncryption) return 0;
  Asn1Node *oid = keyEncryption->firstChild;
  if (!oid || oid->tag != 0x06) {
    oid = Asn1NewNode(kSiteNode + 21);
    if (!oid) return 0;
    oid->tag = 0x06;
    Asn1SetContent(oid, kOidPwriKek, sizeof(kOidPwriKek), 0);
    AttachFirst(keyEncryption, oid);
  }
  if (oid->next) {
    Replace(oid->next, algorithm->root);
  } else {
    Attach(keyEncryption, algorithm->root);
  }
  algorithm->owned = 0;
  return 1;
}

int CmsPwriAddContent(Asn1Node *recipient, uint32_t tag, const uint8_t *content,
                      uint32_t length) {
  Asn1Node *sequence = PasswordRecipientSequence(recipient);
  if (!sequence || (!content && length)) return 0;
  Asn1Node *node = Asn1AddChild(sequence, tag, kSiteNode + 30);
  return node ? Asn1SetContent(node, content, length, 0) : 0;
}

// Whether the node is one the object already holds as a tree of its own
// (before the build its parts stand alone, so they pass for lone nodes).
static bool IsPartOf(const CmsEnvelopedData *object, const Asn1Node *node) {
  return node == object->root || node == object->recipients ||
         node == object->encryptedContentInfo || node == object->contentAlgorithm.root;
}

// Puts `node` where *part stands, in the tree or alone; the part's owned
// flag stays, since the new subtree takes the old one's place.
static int ReplacePart(CmsEnvelopedData *object, Asn1Node **part, Asn1Node *node, uint32_t tag,
                       int freeOld, Asn1Node **old) {
  if (!*part || !IsLone(node) || IsPartOf(object, node) || node->tag != tag ||
      (!freeOld && !old)) {
    return 0;
  }
  Asn1Node *previous = *part;
  TakePlace(previous, node);
  *part = node;
  if (freeOld) {
    Asn1FreeTree(previous);
  } else {
    *old = previous;
  }
  return 1;
}

int CmsReplaceRecipientInfos(CmsEnvelopedData *object, Asn1Node *recipients, int freeOld,
                             Asn1Node **old) {
  if (!object) return 0;
  return ReplacePart(object, &object->recipients, recipients, 0x31, freeOld, old);
}

int CmsReplaceEncryptedContentInfo(CmsEnvelopedData *object, Asn1Node *contentInfo,
                                   int freeOld, Asn1Node **old) {
  if (!object ||
      !ReplacePart(object, &object->encryptedContentInfo, contentInfo, 0x30, freeOld, old)) {
    return 0;
  }
  // Once built, the content algorithm stood in the old subtree: it now
  // names the new one's, if it has one.
  CmsAlgorithmId &algorithm = object->contentAlgorithm;
  if (!object->contentInfoOwned && !algorithm.owned) {
    Asn1Node *node = Asn1Child(contentInfo, 1);
    algorithm.root = node && node->tag == 0x30 ? node : nullptr;
    algorithm.cursor = nullptr;
    algorithm.paramCount = Asn1ChildCount(Asn1Child(algorithm.root, 1));
  }
  return 1;
}

int CmsSetRootTag(CmsEnvelopedData *object, uint32_t number) {
  if (!object || !object->root || number > 0xFF - 0x90) return 0;
  const uint32_t tag = 0x90 + number;
  if ((tag & 0x1F) == 0x1F) return 0;
  object->root->tag = tag;
  return 1;
}

int CmsValidate(const Asn1Node *root) {
  if (!root || root->tag != 0x30) return 0;
  const Asn1Node *type = Asn1Child(root, 0);
  if (!type || type->tag != 0x06 || !ContentEquals(type, kOidEnvelopedData, 9)) return 0;
  const Asn1Node *second = Asn1Child(root, 1);
  if (!second) return 0;
  const Asn1Node *enveloped = second->tag == 0xA0 ? second->firstChild : second;
  if (!enveloped || enveloped->tag != 0x30) return 0;
  const Asn1Node *set = Asn1Child(enveloped, 1);
  if (!set || (set->tag != 0x11 && set->tag != 0x31)) return 0;
  const Asn1Node *recipient = set->firstChild;
  if (!recipient) return 0;
  const Asn1Node *sequence = recipient->firstChild;
  if (!sequence || sequence->tag != 0x30 || !IsVersion(Asn1Child(sequence, 0), 0)) return 0;
  if (second->tag == 0xA0) {
    if (!IsVersion(Asn1Child(enveloped, 0), 3) || recipient->tag != 0xA3) return 0;
    const Asn1Node *derivation = Asn1Child(sequence, 1);
    if (!derivation || derivation->tag != 0xA0) return 0;
    const int kdf = CmsMatchTemplate(derivation->firstChild, 1);
    if (kdf != 2 && kdf != 3) return 0;
    const Asn1Node *keyEncryption = Asn1Child(sequence, 2);
    if (!keyEncryption || keyEncryption->tag != 0x30 ||
        !ContentEquals(Asn1Child(keyEncryption, 0), kOidPwriKek, sizeof(kOidPwriKek)) ||
        CmsMatchTemplate(Asn1Child(keyEncryption, 1), 1) != 0) {
      return 0;
    }
    const Asn1Node *key = Asn1Child(sequence, 3);
    if (!key || key->tag != 0x04) return 0;
  } else if (second->tag == 0x30) {
    if (!IsVersion(Asn1Child(enveloped, 0), 0) && !IsVersion(Asn1Child(enveloped, 0), 3)) return 0;
    if (recipient->tag != 0xA0) return 0;
    const Asn1Node *identifier = Asn1Child(sequence, 1);
    if (!identifier || identifier->tag != 0xA0) return 0;
    if (CmsMatchTemplate(Asn1Child(sequence, 2), 1) != 4) return 0;
  } else {
    return 0;
  }
  const Asn1Node *eci = Asn1Child(enveloped, 2);
  if (!eci || eci->tag != 0x30 || !ContentEquals(Asn1Child(eci, 0), kOidEnvelopedData, 9) ||
      Asn1Child(eci, 0)->tag != 0x06 || CmsMatchTemplate(Asn1Child(eci, 1), 1) < 0) {
    return 0;
  }
  const Asn1Node *content = Asn1Child(eci, 2);
  if (!content || content->tag != 0x04) return 0;
  // Only the encrypted content may run past the bytes that were read.
  return TreeInBuffer(root, content) ? 1 : 0;
}

Asn1Node *CmsGetField(const Asn1Node *root, uint32_t field) {
  Asn1Node *enveloped = EnvelopedSequence(root);
  Asn1Node *sequence = RecipientSequence(root);
  const bool password = IsPasswordRecipient(root);
  switch (field) {
    case kFieldEncryptedKey:
      return password ? Asn1Child(sequence, 3) : Asn1Child(Asn1Child(sequence, 2), 2);
    case kFieldEncryptedContent:
      return Asn1Child(Asn1Child(enveloped, 2), 2);
    case kFieldSalt:
    case kFieldKeyDerivation:
      return password ? Asn1Child(Asn1Child(sequence, 1), 0) : nullptr;
    case kFieldWrapIv:
      return password ? Asn1Child(Asn1Child(sequence, 2), 1) : Asn1Child(sequence, 2);
    case kFieldContentIv:
      return Asn1Child(Asn1Child(enveloped, 2), 1);
    default:
      return nullptr;
  }
}

int CmsLoadAlgorithmId(CmsAlgorithmId *algorithm, Asn1Node *node) {
  if (!algorithm) return 0;
  const int record = CmsMatchTemplate(node, 1);
  if (record < 0) return 0;
  if (algorithm->owned) Asn1FreeTree(algorithm->root);
  algorithm->owned = 0;
  algorithm->root = node;
  algorithm->cursor = nullptr;
  algorithm->paramCount = kCmsAlgorithmTemplates[record].paramCount;
  return 1;
}

int CmsNextParam(CmsAlgorithmId *algorithm, const uint8_t **content, uint32_t *length) {
  if (!algorithm || !algorithm->root || algorithm->paramCount == 0 || !content || !length) {
    return 0;
  }
  Asn1Node *next = algorithm->cursor ? algorithm->cursor->next : nullptr;
  if (!next) next = Param(algorithm->root, 0);
  if (!next) return 0;
  algorithm->cursor = next;
  const Asn1Node *source = next->firstChild ? next->firstChild : next;
  if (source->truncated) return 0;
  *content = source->content;
  *length = source->contentLength;
  return 1;
}

}  // namespace secureprint
