// The print ticket's static name data: namespace URIs by namespace ID, the
// namespace entries a reader's table starts from, and the keyword table
// (namespace URI, usual prefix and keywords of each schema the tickets use).
#pragma once

#include <cstdint>

#include "xml/xml_namespace_entry.h"

// Host of every namespace of the maker's own; the standard namespaces keep
// the hosts their standards give them.
#define RIX_MAKER_SCHEMA_HOST L"http://schemas.verdanel.example"
// Host of the driver-core firm's namespace.
#define RIX_DRIVER_CORE_SCHEMA_HOST L"http://schemas.drivercore.example"

enum : uint32_t { RIX_NAMESPACE_URI_COUNT = 30, RIX_TICKET_NAMESPACE_COUNT = 7 };

// URI of namespace ID 0 to 29.
extern const wchar_t *const xmlNamespaceUriTable[RIX_NAMESPACE_URI_COUNT];
// The seven entries a print-ticket reader's namespace table is built from;
// entries 0 to 5 are completed at load.
extern xmlNamespaceEntry RixTicketNamespaceTable[RIX_TICKET_NAMESPACE_COUNT];

// Keyword table: nine groups one after another, each its namespace URI, the
// namespace's usual prefix, then the namespace's keywords.
struct RixKeywordGroup {
  uint32_t first;  // index of the group's URI; the prefix follows it
  uint32_t count;  // keywords after the prefix
};
enum : uint32_t { RIX_KEYWORD_GROUP_COUNT = 9 };
extern const RixKeywordGroup RixKeywordGroups[RIX_KEYWORD_GROUP_COUNT];
extern const uint32_t RixKeywordTableCount;
extern const wchar_t *const RixKeywordTable[];

// The load-time initialiser of the ticket's entries (it runs among the
// static initialisers); exposed so that tests can see what it did.
void InitTicketNamespaceTable(void);

// The keywords the print-ticket consumer reads: (name, group, text, the
// keyword the entry follows, or null for the group's first such text).
#define RIX_READ_KEYWORDS(X)                                                       \
  X(string, 1, L"string", nullptr)                                                 \
  X(integer, 1, L"integer", nullptr)                                               \
  X(Feature, 2, L"Feature", nullptr)                                               \
  X(Option, 2, L"Option", nullptr)                                                 \
  X(ParameterInit, 2, L"ParameterInit", nullptr)                                   \
  X(ScoredProperty, 2, L"ScoredProperty", nullptr)                                 \
  X(Value, 2, L"Value", nullptr)                                                   \
  X(name, 2, L"name", nullptr)                                                     \
  X(DocumentDuplex, 4, L"DocumentDuplex", nullptr)                                 \
  X(JobDuplexAllDocumentsContiguously, 4, L"JobDuplexAllDocumentsContiguously",     \
    nullptr)                                                                       \
  X(OneSided, 4, L"OneSided", nullptr)                                             \
  X(TwoSidedLongEdge, 4, L"TwoSidedLongEdge", nullptr)                             \
  X(TwoSidedShortEdge, 4, L"TwoSidedShortEdge", nullptr)                           \
  X(DocumentHolePunch, 4, L"DocumentHolePunch", nullptr)                           \
  X(JobHolePunch, 4, L"JobHolePunch", nullptr)                                     \
  X(HolePunchNone, 4, L"None", L"DocumentHolePunch")                               \
  X(DocumentStaple, 4, L"DocumentStaple", nullptr)                                 \
  X(JobStapleAllDocuments, 4, L"JobStapleAllDocuments", nullptr)                   \
  X(StapleNone, 4, L"None", L"DocumentStaple")                                     \
  X(SaddleStitch, 4, L"SaddleStitch", nullptr)                                     \
  X(PageOutputColor, 4, L"PageOutputColor", nullptr)                               \
  X(Color, 4, L"Color", nullptr)                                                   \
  X(Grayscale, 4, L"Grayscale", nullptr)                                           \
  X(Monochrome, 4, L"Monochrome", nullptr)                                         \
  X(type, 8, L"type", nullptr)                                                     \
  X(JobFinishingPunching, 9, L"JobFinishingPunching", nullptr)                     \
  X(PunchOff, 9, L"PunchOff", nullptr)                                             \
  X(StapleOff, 9, L"StapleOff", nullptr)                                           \
  X(FoldAndStitchForceReverseOrder, 9, L"FoldAndStitchForceReverseOrder", nullptr) \
  X(JobStorage, 9, L"JobStorage", nullptr)                                         \
  X(JobStorageOff, 9, L"JobStorageOff", nullptr)                                   \
  X(JobStorageProofAndHold, 9, L"JobStorageProofAndHold", nullptr)                 \
  X(JobStoragePersonalJob, 9, L"JobStoragePersonalJob", nullptr)                   \
  X(JobStorageQuickCopy, 9, L"JobStorageQuickCopy", nullptr)                       \
  X(JobStorageStoreJob, 9, L"JobStorageStoreJob", nullptr)                         \
  X(JobStoragePrivateSecure, 9, L"JobStoragePrivateSecure", nullptr)               \
  X(PrivateSecureOff, 9, L"PrivateSecureOff", nullptr)                             \
  X(PrivateSecurePINtoPrint, 9, L"PrivateSecurePINtoPrint", nullptr)               \
  X(PrivateSecureEncryptJob, 9, L"PrivateSecureEncryptJob", nullptr)               \
  X(PrivateSecureNoPIN, 9, L"PrivateSecureNoPIN", nullptr)                         \
  X(PrivateSecureEnhancedEncryptJob, 9, L"PrivateSecureEnhancedEncryptJob",         \
    nullptr)                                                                       \
  X(JobStorageUserName, 9, L"JobStorageUserName", nullptr)                         \
  X(UserNameCurrent, 9, L"UserNameCurrent", nullptr)                               \
  X(UserNameCustom, 9, L"UserNameCustom", nullptr)                                 \
  X(JobUserName, 9, L"JobUserName", nullptr)                                       \
  X(JobStorageJobName, 9, L"JobStorageJobName", nullptr)                           \
  X(JobNameAuto, 9, L"JobNameAuto", nullptr)                                       \
  X(JobNameCustom, 9, L"JobNameCustom", nullptr)                                   \
  X(JobPrintJobName, 9, L"JobPrintJobName", nullptr)                               \
  X(JobEncryptionMethodResourceKey, 9, L"JobEncryptionMethodResourceKey", nullptr) \
  X(JobStoragePIN, 9, L"JobStoragePIN", nullptr)                                   \
  X(DocumentVOTMode, 9, L"DocumentVOTMode", nullptr)                               \
  X(VOTOff, 9, L"VOTOff", nullptr)                                                 \
  X(VOT_AccessCode, 9, L"VOT_AccessCode", nullptr)                                 \
  X(DocumentTabPrinting, 9, L"DocumentTabPrinting", nullptr)                       \
  X(DocumentVOTUserAccessCode, 9, L"DocumentVOTUserAccessCode", nullptr)           \
  X(JobPrintQualityMode, 9, L"JobPrintQualityMode", nullptr)                       \
  X(DocumentHybridRaster, 9, L"DocumentHybridRaster", nullptr)                     \
  X(Auto, 9, L"Auto", nullptr)                                                     \
  X(FullRaster, 9, L"FullRaster", nullptr)                                         \
  X(Disabled, 9, L"Disabled", nullptr)                                             \
  X(DocumentBandAlignmentHorizontal, 9, L"DocumentBandAlignmentHorizontal",         \
    nullptr)                                                                       \
  X(DocumentBandAlignmentVertical, 9, L"DocumentBandAlignmentVertical", nullptr)   \
  X(DocumentSparveldVersion, 9, L"DocumentSparveldVersion", nullptr)               \
  X(DocumentQZReverseScanLinesForDuplex, 9, L"DocumentQZReverseScanLinesForDuplex", \
    nullptr)                                                                       \
  X(DocumentTagPlaneVersion, 9, L"DocumentTagPlaneVersion", nullptr)               \
  X(DocumentRasterModeDocNames, 9, L"DocumentRasterModeDocNames", nullptr)         \
  X(DocumentNullStripSkipping, 9, L"DocumentNullStripSkipping", nullptr)           \
  X(SkipNone, 9, L"SkipNone", nullptr)                                             \
  X(SkipBeforeContent, 9, L"SkipBeforeContent", nullptr)                           \
  X(SkipAfterContent, 9, L"SkipAfterContent", nullptr)                             \
  X(SkipBeforeAndAfterContent, 9, L"SkipBeforeAndAfterContent", nullptr)           \
  X(DocumentIgnoreDminfo, 9, L"DocumentIgnoreDminfo", nullptr)                     \
  X(DminfoOff, 9, L"DminfoOff", nullptr)                                           \
  X(DminfoOn, 9, L"DminfoOn", nullptr)                                             \
  X(DocumentEnableBigDataCollection, 9, L"DocumentEnableBigDataCollection",         \
    nullptr)                                                                       \
  X(BigDataCollectionOff, 9, L"BigDataCollectionOff", nullptr)                     \
  X(BigDataCollectionOn, 9, L"BigDataCollectionOn", nullptr)                       \
  X(DocumentIgnoreTEQChanges, 9, L"DocumentIgnoreTEQChanges", nullptr)             \
  X(TeqOff, 9, L"TeqOff", nullptr)                                                 \
  X(TeqOn, 9, L"TeqOn", nullptr)

// RixKw_<name>: the table's own string of each read keyword.
#define RIX_DECLARE_KEYWORD(id, group, text, after) extern const wchar_t *const RixKw_##id;
RIX_READ_KEYWORDS(RIX_DECLARE_KEYWORD)
#undef RIX_DECLARE_KEYWORD
