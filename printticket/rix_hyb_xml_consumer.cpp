// The print-ticket consumer.
#include "printticket/rix_hyb_xml_consumer.h"

#include <cstring>
#include <cwchar>
#include <new>

#include "cmn/cmn_error.h"
#include "host/host_services.h"
#include "printticket/ticket_tables.h"

namespace {

const char *const kBegin = "RixHybXmlConsumer::beginElement";
const char *const kData = "RixHybXmlConsumer::elementData";
const char *const kEnd = "RixHybXmlConsumer::endElement";

// Namespace IDs of the print-ticket reader's table.
enum : uint32_t { IdXsi = 2, IdMakerFirst = 3, IdPsf = 4, IdPsk = 5, IdMaker = 6 };

bool Is(const wchar_t *local, const wchar_t *keyword) {
  return local != nullptr && wcscmp(local, keyword) == 0;
}

struct KeywordItem {
  const wchar_t *const *keyword;
  uint32_t item;
};

// The maker's features by item.
const KeywordItem kMakerFeatures[] = {
    {&RixKw_DocumentHybridRaster, RixHybXmlConsumer::ItemHybridRaster},
    {&RixKw_DocumentNullStripSkipping, RixHybXmlConsumer::ItemNullStripSkipping},
    {&RixKw_DocumentIgnoreDminfo, RixHybXmlConsumer::ItemIgnoreDminfo},
    {&RixKw_DocumentEnableBigDataCollection, RixHybXmlConsumer::ItemBigData},
    {&RixKw_DocumentIgnoreTEQChanges, RixHybXmlConsumer::ItemIgnoreTeq},
    {&RixKw_JobStorage, RixHybXmlConsumer::ItemJobStorage},
    {&RixKw_JobStoragePrivateSecure, RixHybXmlConsumer::ItemPrivateSecure},
    {&RixKw_JobStorageUserName, RixHybXmlConsumer::ItemUserName},
    {&RixKw_JobStorageJobName, RixHybXmlConsumer::ItemJobName},
    {&RixKw_JobFinishingPunching, RixHybXmlConsumer::ItemPunch},
    {&RixKw_DocumentVOTMode, RixHybXmlConsumer::ItemVotMode},
    {&RixKw_DocumentTabPrinting, RixHybXmlConsumer::ItemTabPrinting},
};

const KeywordItem kStandardFeatures[] = {
    {&RixKw_DocumentDuplex, RixHybXmlConsumer::ItemDuplex},
    {&RixKw_JobDuplexAllDocumentsContiguously, RixHybXmlConsumer::ItemDuplex},
    {&RixKw_DocumentHolePunch, RixHybXmlConsumer::ItemPunch},
    {&RixKw_JobHolePunch, RixHybXmlConsumer::ItemPunch},
    {&RixKw_DocumentStaple, RixHybXmlConsumer::ItemStaple},
    {&RixKw_JobStapleAllDocuments, RixHybXmlConsumer::ItemStaple},
    {&RixKw_PageOutputColor, RixHybXmlConsumer::ItemOutputColor},
};

const KeywordItem kMakerParameters[] = {
    {&RixKw_DocumentBandAlignmentHorizontal, RixHybXmlConsumer::ItemBandAlignH},
    {&RixKw_DocumentBandAlignmentVertical, RixHybXmlConsumer::ItemBandAlignV},
    {&RixKw_DocumentSparveldVersion, RixHybXmlConsumer::ItemRasterVersion},
    {&RixKw_DocumentQZReverseScanLinesForDuplex, RixHybXmlConsumer::ItemReverseScanLines},
    {&RixKw_DocumentTagPlaneVersion, RixHybXmlConsumer::ItemTagPlaneVersion},
    {&RixKw_DocumentRasterModeDocNames, RixHybXmlConsumer::ItemDocNames},
    {&RixKw_JobEncryptionMethodResourceKey, RixHybXmlConsumer::ItemResourceKey},
    {&RixKw_JobStoragePIN, RixHybXmlConsumer::ItemPin},
    {&RixKw_DocumentVOTUserAccessCode, RixHybXmlConsumer::ItemVotAccessCode},
    {&RixKw_JobPrintQualityMode, RixHybXmlConsumer::ItemPrintQuality},
    {&RixKw_JobPrintJobName, RixHybXmlConsumer::ItemPrintJobName},
    {&RixKw_JobUserName, RixHybXmlConsumer::ItemPrintUserName},
};

// The item of a keyword of the table, or otherwise; keyword receives the
// table's keyword when there is one.
template <size_t N>
uint32_t Lookup(const KeywordItem (&table)[N], const wchar_t *local, uint32_t otherwise,
                const wchar_t **keyword = nullptr) {
  for (const KeywordItem &k : table) {
    if (Is(local, *k.keyword)) {
      if (keyword != nullptr) *keyword = *k.keyword;
      return k.item;
    }
  }
  return otherwise;
}

struct OptionValue {
  const wchar_t *const *keyword;
  uint32_t value;
};

// Options whose keyword sets one field to a number, by item.
const OptionValue kHybridRaster[] = {{&RixKw_Auto, 0}, {&RixKw_Disabled, 1}, {&RixKw_FullRaster, 2}};
const OptionValue kNullStrip[] = {{&RixKw_SkipNone, 0},
                                  {&RixKw_SkipBeforeContent, 1},
                                  {&RixKw_SkipAfterContent, 2},
                                  {&RixKw_SkipBeforeAndAfterContent, 3}};
const OptionValue kJobStorage[] = {{&RixKw_JobStorageOff, 0},
                                   {&RixKw_JobStorageProofAndHold, 1},
                                   {&RixKw_JobStoragePersonalJob, 2},
                                   {&RixKw_JobStorageQuickCopy, 3},
                                   {&RixKw_JobStorageStoreJob, 4}};
const OptionValue kUserName[] = {{&RixKw_UserNameCurrent, 0}, {&RixKw_UserNameCustom, 1}};
const OptionValue kJobName[] = {{&RixKw_JobNameAuto, 0}, {&RixKw_JobNameCustom, 1}};
const OptionValue kDminfo[] = {{&RixKw_DminfoOff, 0}, {&RixKw_DminfoOn, 1}};
const OptionValue kBigData[] = {{&RixKw_BigDataCollectionOff, 0}, {&RixKw_BigDataCollectionOn, 1}};
const OptionValue kTeq[] = {{&RixKw_TeqOff, 0}, {&RixKw_TeqOn, 1}};
const OptionValue kOutputColor[] = {
    {&RixKw_Grayscale, 0}, {&RixKw_Monochrome, 1}, {&RixKw_Color, 2}};
const OptionValue kVotMode[] = {{&RixKw_VOTOff, 0}, {&RixKw_VOT_AccessCode, 1}};

template <size_t N>
bool Choose(const OptionValue (&table)[N], const wchar_t *local, uint32_t &value) {
  for (const OptionValue &o : table) {
    if (Is(local, *o.keyword)) {
      value = o.value;
      return true;
    }
  }
  return false;
}

// wcstoul of a text that is not zero-terminated: reading stops at the first
// character that is not part of the number.
// The whole text is read, so that leading white space or zeros of any
// length do not cut the number off.
uint32_t ReadNumber(const wchar_t *text, uint32_t length) {
  wchar_t small[128];
  xmlClearedStringW large;
  const wchar_t *copy = small;
  if (length < 128) {
    wmemcpy(small, text, length);
    small[length] = 0;
  } else {
    large.append(text, length);
    copy = large.c_str();
  }
  return static_cast<uint32_t>(wcstoul(copy, nullptr, 10));
}

}  // namespace

RixHybXmlConsumer::RixHybXmlConsumer()
    : currentItem(ItemNone),
      hybridRasterMode(1),
      nullStripSkipping(2),
      bandAlignH(256),
      bandAlignV(64),
      rasterVersion(0x40000),
      reverseScanLines(0),
      tagPlaneVersion(1),
      docNames(DocNamesChars),
      docNamesGiven(0),
      valueAccepted(0),
      jobStorage(0),
      pageOutputColor(0),
      encryptJob(0),
      pinToPrint(0),
      customUserName(0),
      customJobName(0),
      duplex(0),
      manualDuplex(0),
      finishingRequested(0),
      ignoreDminfo(0),
      bigDataCollection(0),
      saddleStitch(0),
      ignoreTeqChanges(0),
      resourceKey(ResourceKeyChars),
      votMode(0),
      tabValueGiven(0),
      tabValue(0),
      printQualityMode(0),
      m_featureKeyword(nullptr) {
  docNames.base[0] = 0;
  resourceKey.base[0] = 0;
}

RixHybXmlConsumer::RixHybXmlConsumer(const RixHybXmlConsumer &o)
    : xmlNode(),
      xmlConsumer(),
      currentItem(o.currentItem),
      hybridRasterMode(o.hybridRasterMode),
      nullStripSkipping(o.nullStripSkipping),
      bandAlignH(o.bandAlignH),
      bandAlignV(o.bandAlignV),
      rasterVersion(o.rasterVersion),
      reverseScanLines(o.reverseScanLines),
      tagPlaneVersion(o.tagPlaneVersion),
      docNames(o.docNames.capacity),
      docNamesGiven(o.docNamesGiven),
      valueAccepted(o.valueAccepted),
      jobStorage(o.jobStorage),
      pageOutputColor(o.pageOutputColor),
      encryptJob(o.encryptJob),
      pinToPrint(o.pinToPrint),
      customUserName(o.customUserName),
      customJobName(o.customJobName),
      pin(o.pin),
      duplex(o.duplex),
      manualDuplex(o.manualDuplex),
      finishingRequested(o.finishingRequested),
      ignoreDminfo(o.ignoreDminfo),
      bigDataCollection(o.bigDataCollection),
      saddleStitch(o.saddleStitch),
      ignoreTeqChanges(o.ignoreTeqChanges),
      resourceKey(ResourceKeyChars),
      votMode(o.votMode),
      accessCode(o.accessCode),
      tabValueGiven(o.tabValueGiven),
      tabValue(o.tabValue),
      printQualityMode(o.printQualityMode),
      jobName(o.jobName),
      userName(o.userName),
      m_featureKeyword(o.m_featureKeyword) {
  wmemcpy(docNames.base, o.docNames.base, o.docNames.capacity);
  docNames.count = o.docNames.count;
  wmemcpy(resourceKey.base, o.resourceKey.base, ResourceKeyChars);
  resourceKey.count = o.resourceKey.count;
}

RixHybXmlConsumer::~RixHybXmlConsumer() {}

xmlNode *RixHybXmlConsumer::dup() {
  try {
    return new RixHybXmlConsumer(*this);
  } catch (const cmnException &) {
    return nullptr;
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, "RixHybXmlConsumer::dup", "Exception - %s", e.what());
    return nullptr;
  }
}

uint32_t RixHybXmlConsumer::parse(xmlReader *reader) {
  xmlNode *self = this;
  return reader->parse(this, &self);
}

xmlNamespace *RixHybXmlConsumer::_byId(uint32_t id) const {
  xmlNamespaceTbl *table = m_reader->getNamespaces().table();
  return table != nullptr ? table->getById(id) : nullptr;
}

bool RixHybXmlConsumer::_isMaker(const xmlNamespace *ns) const {
  return ns != nullptr && (ns == _byId(IdMaker) || ns == _byId(IdMakerFirst));
}

uint32_t RixHybXmlConsumer::beginElement(const xmlName_t &name, const xmlNamespaceList &,
                                         xmlAttributes &attributes, void *) {
  if (m_reader == nullptr) {
    HostLog(RIX_LOG_ERROR, kBegin, "Missing reader");
    return 0;
  }
  xmlNamespace *psf = _byId(IdPsf);
  xmlNamespace *psk = _byId(IdPsk);
  xmlNamespace *xsi = _byId(IdXsi);
  if (psf == nullptr || name.ns != psf || name.name == nullptr) {
    // Only the framework's elements take part in the walk.
    return 1;
  }

  // The QName in an element's "name" attribute, resolved without the
  // default namespace; an undeclared prefix leaves no local part.
  const xmlName_t nameAttribute{0, RixKw_name, nullptr};
  const xmlAttribute_t *nameAttr = attributes.find(nameAttribute, false);
  xmlName_t qname{0, nullptr, nullptr};
  if (nameAttr != nullptr &&
      !m_reader->getNamespaces().resolve(nameAttr->value, qname, false, false)) {
    qname.name = nullptr;
    qname.ns = nullptr;
  }
  const bool hasLocal = nameAttr != nullptr && qname.name != nullptr && *qname.name != 0;

  if (Is(name.name, RixKw_Feature) && hasLocal) {
    if (_isMaker(qname.ns)) {
      m_featureKeyword = nullptr;
      currentItem = Lookup(kMakerFeatures, qname.name, ItemNone, &m_featureKeyword);
    } else if (psk != nullptr && qname.ns == psk) {
      currentItem = Lookup(kStandardFeatures, qname.name, currentItem, &m_featureKeyword);
    }
    return 1;
  }
  if (Is(name.name, RixKw_ParameterInit) && nameAttr != nullptr) {
    if (hasLocal && _isMaker(qname.ns)) {
      currentItem = Lookup(kMakerParameters, qname.name, currentItem);
      if (Is(qname.name, RixKw_DocumentRasterModeDocNames)) docNamesGiven = 1;
    }
    return 1;
  }
  if (currentItem == ItemNone) return 1;

  if (Is(name.name, RixKw_Option)) {
    if (nameAttr == nullptr) return 1;
    return _option(hasLocal ? qname : xmlName_t{0, nullptr, qname.ns}, nameAttr->value);
  }
  if (Is(name.name, RixKw_Value)) {
    const xmlName_t typeAttribute{0, RixKw_type, xsi};
    const xmlAttribute_t *typeAttr = xsi != nullptr ? attributes.find(typeAttribute, false) : nullptr;
    if (typeAttr == nullptr) return 1;
    xmlName_t type{0, nullptr, nullptr};
    if (!m_reader->getNamespaces().resolve(typeAttr->value, type, false, false)) return 1;
    const wchar_t *expected = nullptr;
    switch (currentItem) {
      case ItemBandAlignH:
      case ItemBandAlignV:
      case ItemRasterVersion:
      case ItemReverseScanLines:
      case ItemTagPlaneVersion:
      case ItemTabValue:
      case ItemPrintQuality:
        expected = RixKw_integer;
        break;
      case ItemDocNames:
      case ItemResourceKey:
      case ItemPin:
      case ItemVotAccessCode:
      case ItemPrintJobName:
      case ItemPrintUserName:
        expected = RixKw_string;
        break;
      case ItemDuplexMode:
        expected = L"QName";
        break;
      default:
        break;
    }
    if (expected != nullptr && Is(type.name, expected)) valueAccepted = 1;
    return 1;
  }
  if (Is(name.name, RixKw_ScoredProperty) && nameAttr != nullptr) {
    if (currentItem == ItemTwoSided) currentItem = ItemDuplexMode;
    return 1;
  }
  return 1;
}

uint32_t RixHybXmlConsumer::_option(const xmlName_t &option, const wchar_t *optionText) {
  xmlNamespace *psk = _byId(IdPsk);
  const bool maker = _isMaker(option.ns);
  const bool standard = psk != nullptr && option.ns == psk;
  const wchar_t *local = option.name;
  uint32_t value = 0;
  bool known = true;
  bool judged = true;  // the option is in the item's namespace

  switch (currentItem) {
    case ItemHybridRaster:
      judged = maker;
      if (maker && (known = Choose(kHybridRaster, local, value))) hybridRasterMode = value;
      break;
    case ItemNullStripSkipping:
      judged = maker;
      if (maker && (known = Choose(kNullStrip, local, value))) nullStripSkipping = value;
      break;
    case ItemJobStorage:
      judged = maker;
      if (maker && (known = Choose(kJobStorage, local, value))) jobStorage = value;
      break;
    case ItemPrivateSecure:
      judged = maker;
      if (!maker) break;
      if (Is(local, RixKw_PrivateSecureOff)) {
        encryptJob = 0;
        pinToPrint = 0;
      } else if (Is(local, RixKw_PrivateSecurePINtoPrint)) {
        pinToPrint = 1;
        encryptJob = 0;
      } else if (Is(local, RixKw_PrivateSecureEncryptJob)) {
        encryptJob = 1;
        pinToPrint = 0;
      } else if (!Is(local, RixKw_PrivateSecureNoPIN) &&
                 !Is(local, RixKw_PrivateSecureEnhancedEncryptJob)) {
        known = false;
      }
      break;
    case ItemUserName:
      judged = maker;
      if (maker && (known = Choose(kUserName, local, value))) customUserName = uint8_t(value);
      break;
    case ItemJobName:
      judged = maker;
      if (maker && (known = Choose(kJobName, local, value))) customJobName = uint8_t(value);
      break;
    case ItemDuplex:
      judged = standard;
      if (!standard) break;
      if (Is(local, RixKw_OneSided)) {
        duplex = 0;
      } else if (Is(local, RixKw_TwoSidedLongEdge)) {
        duplex = 1;
        currentItem = ItemTwoSided;
      } else if (Is(local, RixKw_TwoSidedShortEdge)) {
        duplex = 2;
        currentItem = ItemTwoSided;
      } else {
        known = false;
      }
      break;
    case ItemPunch:
      if (!((maker && Is(local, RixKw_PunchOff)) || (standard && Is(local, RixKw_HolePunchNone)))) {
        finishingRequested = 1;
      }
      break;
    case ItemStaple:
      if (!((maker && Is(local, RixKw_StapleOff)) || (standard && Is(local, RixKw_StapleNone)))) {
        finishingRequested = 1;
        if ((maker && Is(local, RixKw_FoldAndStitchForceReverseOrder)) ||
            (standard && Is(local, RixKw_SaddleStitch))) {
          saddleStitch = 1;
        }
      }
      break;
    case ItemIgnoreDminfo:
      judged = maker;
      if (maker && (known = Choose(kDminfo, local, value))) ignoreDminfo = uint8_t(value);
      break;
    case ItemBigData:
      judged = maker;
      if (maker && (known = Choose(kBigData, local, value))) bigDataCollection = uint8_t(value);
      break;
    case ItemIgnoreTeq:
      judged = maker;
      if (maker && (known = Choose(kTeq, local, value))) ignoreTeqChanges = uint8_t(value);
      break;
    case ItemOutputColor:
      judged = standard;
      if (standard && (known = Choose(kOutputColor, local, value))) pageOutputColor = value;
      break;
    case ItemVotMode:
      judged = maker;
      if (maker && (known = Choose(kVotMode, local, value))) votMode = value;
      break;
    case ItemTabPrinting:
      if (maker) currentItem = ItemTabValue;
      break;
    default:
      break;
  }
  if (judged && !known) {
    HostLog(RIX_LOG_ERROR, kBegin, "Invalid value for %ls feature: %ls",
            m_featureKeyword != nullptr ? m_featureKeyword : L"",
            optionText != nullptr ? optionText : L"");
    return 0;
  }
  return 1;
}

uint32_t RixHybXmlConsumer::elementData(const wchar_t *text, uint32_t length, void *) {
  if (!valueAccepted || currentItem < ItemBandAlignH || currentItem > ItemPrintUserName) return 1;
  switch (currentItem) {
    case ItemBandAlignH:
      bandAlignH = ReadNumber(text, length);
      break;
    case ItemBandAlignV:
      bandAlignV = ReadNumber(text, length);
      break;
    case ItemRasterVersion:
      rasterVersion = ReadNumber(text, length);
      break;
    case ItemTagPlaneVersion:
      tagPlaneVersion = ReadNumber(text, length);
      break;
    case ItemTabValue:
      tabValue = ReadNumber(text, length);
      tabValueGiven = 1;
      break;
    case ItemPrintQuality:
      printQualityMode = ReadNumber(text, length);
      break;
    case ItemReverseScanLines:
      reverseScanLines = ReadNumber(text, length) == 1 ? 1 : 0;
      break;
    case ItemDocNames:
      docNames.count = 0;
      if (docNames.base != nullptr) docNames.base[0] = 0;
      if (docNames.capacity < uint64_t(length) + 1 &&
          !docNames.grow(length + 1 - docNames.capacity)) {
        HostLog(RIX_LOG_ERROR, kData, "Unable to grow doc names buffer");
        return 0;
      }
      wmemcpy(docNames.base, text, length);
      docNames.base[length] = 0;
      docNames.count = length;
      break;
    case ItemResourceKey: {
      uint32_t room = ResourceKeyChars - 1 - resourceKey.count;
      uint32_t n = length < room ? length : room;
      wmemcpy(resourceKey.base + resourceKey.count, text, n);
      resourceKey.count += n;
      resourceKey.base[resourceKey.count] = 0;
      break;
    }
    case ItemPin:
      pin.clear();
      pin.append(text, length);
      break;
    case ItemVotAccessCode:
      accessCode.clear();
      accessCode.append(text, length);
      break;
    case ItemPrintJobName:
      jobName.clear();
      jobName.append(text, length);
      break;
    case ItemPrintUserName:
      userName.clear();
      userName.append(text, length);
      break;
    case ItemDuplexMode:
      manualDuplex = (length == 10 && wmemcmp(text, L"psk:Manual", 10) == 0) ? 1 : 0;
      break;
    default:
      break;
  }
  return 1;
}

uint32_t RixHybXmlConsumer::endElement(const xmlName_t &name, void *) {
  if (m_reader == nullptr) {
    HostLog(RIX_LOG_ERROR, kEnd, "Missing reader");
    return 0;
  }
  if (currentItem != ItemNone && name.name != nullptr && *name.name != 0) {
    if (Is(name.name, RixKw_Feature) || Is(name.name, RixKw_ParameterInit) ||
        Is(name.name, RixKw_ScoredProperty)) {
      currentItem = ItemNone;
    } else if (Is(name.name, RixKw_Value)) {
      valueAccepted = 0;
    }
  }
  return 1;
}
