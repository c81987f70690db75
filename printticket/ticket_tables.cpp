// Static name data of the print ticket. The maker's namespaces all live on
// the maker's schema host; the standard ones are written as their standards
// publish them. Group contents beyond the keywords the consumer reads are
// kept for completeness: nothing in the module reads them.
#include "printticket/ticket_tables.h"

#include <cstddef>

#define MAKER RIX_MAKER_SCHEMA_HOST
#define MSFT L"http://schemas.microsoft.com"

extern const wchar_t *const xmlNamespaceUriTable[RIX_NAMESPACE_URI_COUNT] = {
    // The standard three are the XML reader's own entries.
    xmlStandardNamespaceTable[0].uri,                                // 0
    xmlStandardNamespaceTable[1].uri,                                // 1
    xmlStandardNamespaceTable[2].uri,                                // 2
    MAKER L"/il/1.0",                                                // 3
    L"http://schemas.openxmlformats.org/package/2006/relationships",  // 4
    L"http://schemas.openxmlformats.org/package/2006/content-types",  // 5
    L"http://schemas.openxmlformats.org/markup-compatibility/2006",   // 6
    MSFT L"/xps/2005/06",                                            // 7
    MSFT L"/windows/2003/08/printing/printschemaframework",          // 8
    MSFT L"/windows/2013/12/printing/printschemaframework2",         // 9
    MSFT L"/windows/2003/08/printing/printschemakeywords",           // 10
    MSFT L"/windows/2013/05/printing/printschemakeywordsv11",        // 11
    MSFT L"/windows/2013/12/printing/printschemakeywordsv12",        // 12
    MSFT L"/xps/2005/06/discard-control",                            // 13
    MSFT L"/xps/2005/06/resourcedictionary-key",                     // 14
    MSFT L"/xps/2005/06/documentstructure",                          // 15
    MAKER L"/ptpc/2006/1",                                           // 16
    MAKER L"/xps/2006/1",                                            // 17
    MAKER L"/ptpc/oem/2006/1",                                       // 18
    L"http://ns.adobe.com/bpeschema",                                // 19
    MSFT L"/windows/2018/04/printing/printschemakeywords/Ipp",       // 20
    L"http://schemas.openxps.org/oxps/v1.0",                         // 21
    L"http://schemas.openxps.org/oxps/v1.0/discard-control",         // 22
    L"http://schemas.openxps.org/oxps/v1.0/resourcedictionary-key",  // 23
    // The OpenXPS standard itself spells this host "shemas".
    L"http://shemas.openxps.org/oxps/v1.0/documentstructure",  // 24
    MAKER L"/ptpc/2006/1",                                     // 25
    L"http://www.pwg.org/schemas/upd/2.0/",                    // 26
    MAKER L"/upd/oem/1/",                                      // 27
    MAKER L"/po/1.0",                                          // 28
    MAKER L"/pdc/1/",                                          // 29
};

extern constexpr const wchar_t *const RixKeywordTable[] = {
    // Group 1: the maker's print-ticket namespace.
    MAKER L"/ptpc/2006/1", L"qz",
    L"string", L"integer",

    // Group 2: the Print Schema framework.
    MSFT L"/windows/2003/08/printing/printschemaframework", L"psf",
    L"PrintCapabilities", L"PrintTicket", L"version", L"Feature", L"SelectionType", L"Option",
    L"Property", L"ScoredProperty", L"Value", L"ParameterDef", L"ParameterRef",
    L"ParameterInit", L"DataType", L"DefaultValue", L"MinValue", L"MinLength", L"MaxValue",
    L"MaxLength", L"Multiple", L"UnitType", L"Mandatory", L"name",

    // Group 3: the Print Schema framework 2.
    MSFT L"/windows/2013/12/printing/printschemaframework2", L"psf2",
    L"PrintDeviceCapabilities", L"PrintDeviceResources", L"BooleanParameterDef",
    L"IntegerParameterDef", L"StringParameterDef",

    // Group 4: the Print Schema keywords.
    MSFT L"/windows/2003/08/printing/printschemakeywords", L"psk",
    // Duplex.
    L"DocumentDuplex", L"JobDuplexAllDocumentsContiguously", L"OneSided", L"TwoSidedLongEdge",
    L"TwoSidedShortEdge", L"DuplexMode", L"Automatic", L"Manual",
    // Hole punch.
    L"DocumentHolePunch", L"None", L"JobHolePunch", L"LeftEdge", L"RightEdge", L"TopEdge",
    L"BottomEdge",
    // Staple.
    L"DocumentStaple", L"None", L"JobStapleAllDocuments", L"StapleTopLeft", L"StapleTopRight",
    L"StapleBottomLeft", L"StapleBottomRight", L"StapleDualLeft", L"StapleDualRight",
    L"StapleDualTop", L"StapleDualBottom", L"SaddleStitch",
    // Output colour.
    L"PageOutputColor", L"Color", L"Grayscale", L"Monochrome", L"DeviceBitsPerPixel",
    L"DriverBitsPerPixel",
    // Binding.
    L"DocumentBinding", L"JobBindAllDocuments", L"BindBottom", L"BindLeft", L"BindRight",
    L"BindTop", L"Booklet", L"EdgeStitchBottom", L"EdgeStitchLeft", L"EdgeStitchRight",
    L"EdgeStitchTop", L"Fold", L"JogOffset", L"Trim", L"DocumentBindingGutter", L"JobBindAllDocumentsGutter",
    // Collation and copies.
    L"DocumentCollate", L"JobCollateAllDocuments", L"Collated", L"Uncollated",
    L"JobCopiesAllDocuments", L"DocumentCopiesAllPages", 
    // Covers, separators and sheets.
    L"DocumentCoverBack", L"DocumentCoverFront", L"JobPrimaryCoverBack",
    L"JobPrimaryCoverFront", L"DocumentSeparatorSheet", L"DocumentBannerSheet",
    L"JobAccountingSheet", L"JobErrorSheet", L"NoCover", L"PrintBack", L"PrintFront",
    L"PrintBoth", L"BlankCover", L"Standard", L"Custom",
    
    
    // N-up and page order.
    L"DocumentNUp", L"JobNUpAllDocumentsContiguously", L"PagesPerSheet",
    L"PresentationDirection", L"RightBottom", L"BottomRight", L"LeftBottom", L"BottomLeft",
    L"RightTop", L"TopRight", L"LeftTop", L"TopLeft", L"JobPageOrder", L"Reverse",
    L"DocumentPageRanges", 
    // Input and output bins.
    L"DocumentInputBin", L"JobInputBin", L"PageInputBin", L"JobOutputBin", L"PageOutputBin",
    L"AutoSelect", L"Cassette", L"Tractor", L"AutoSheetFeeder", L"High", L"Middle", L"Low",
    L"BinType", L"FeedDirection", L"FeedFace", L"FeedType", L"MediaCapacity",
    L"MediaSheetCapacity", L"FaceUp", L"FaceDown",
    // Media size.
    L"PageMediaSize", L"MediaSizeWidth", L"MediaSizeHeight", L"PageMediaSizeMediaSizeWidth",
    L"PageMediaSizeMediaSizeHeight", L"ISOA0", L"ISOA1", L"ISOA2", L"ISOA3", L"ISOA4",
    L"ISOA5", L"ISOA6", L"ISOA7", L"ISOA8", L"ISOA9", L"ISOA10", L"ISOB0", L"ISOB1",
    L"ISOB2", L"ISOB3", L"ISOB4", L"ISOB5", L"ISOB7", L"ISOB8", L"ISOB9", L"ISOB10",
    L"ISOC3", L"ISOC4", L"ISOC5", L"ISOC6", L"ISODLEnvelope", L"ISOA3Extra", L"ISOA4Extra",
    L"ISOA4Rotated", L"ISOA5Extra", L"ISOA5Rotated", L"ISOSRA3", L"JISB0", L"JISB1",
    L"JISB2", L"JISB3", L"JISB4", L"JISB5", L"JISB6", L"JISB4Rotated", L"JISB5Rotated",
    L"JISB6Rotated", L"JapanHagakiPostcard", L"NorthAmericaLetter", L"NorthAmericaLegal",
    L"NorthAmericaTabloid", L"NorthAmericaExecutive", L"NorthAmericaStatement",
    L"NorthAmericaLedger", L"NorthAmericaArchitectureASheet",
    L"NorthAmericaArchitectureBSheet", L"NorthAmericaArchitectureCSheet",
    L"NorthAmericaArchitectureDSheet", L"NorthAmericaArchitectureESheet",
    L"NorthAmericaCSheet", L"NorthAmericaDSheet", L"NorthAmericaESheet",
    L"NorthAmericaNumber10Envelope", L"NorthAmericaMonarchEnvelope",
    L"NorthAmericaLetterExtra", L"NorthAmericaLegalExtra", L"NorthAmericaTabloidExtra",
    L"NorthAmericaLetterRotated", L"NorthAmericaGermanStandardFanfold",
    L"NorthAmericaGermanLegalFanfold", L"NorthAmerica10x14", L"NorthAmerica11x17",
    L"NorthAmericaQuarto", L"NorthAmericaSuperA", L"NorthAmericaSuperB",
    L"BusinessCard", L"CreditCard",
    // Media type and colour.
    L"PageMediaType", L"Plain", L"Archival", L"BackPrintFilm", L"Bond", L"CardStock",
    L"Continuous", L"EnvelopePlain", L"EnvelopeWindow", L"Fabric", L"HighResolution",
    L"Label", L"MultiLayerForm", L"MultiPartForm", L"Photographic", L"PhotographicFilm",
    L"PhotographicGlossy", L"PhotographicHighGloss", L"PhotographicMatte",
    L"PhotographicSatin", L"PhotographicSemiGloss", L"Screen", L"ScreenPaged",
    L"Stationery", L"TabStockFull", L"TabStockPreCut", L"Transparency", L"TShirtTransfer",
    L"PageMediaColor", L"Black", L"Blue", L"Brown", L"Gold", L"GoldenRod", L"Gray",
    L"Green", L"Ivory", L"NoColor", L"Orange", L"Pink", L"Red", L"Silver", L"Turquoise",
    L"Violet", L"White", L"Yellow",
    // Orientation, scaling and imaging.
    L"PageOrientation", L"Portrait", L"Landscape", L"ReversePortrait", L"ReverseLandscape",
    L"PageScaling", L"CustomSquare", L"FitApplicationBleedSizeToPageImageableSize",
    L"FitApplicationContentSizeToPageImageableSize", L"FitApplicationMediaSizeToPageImageableSize",
    L"FitApplicationMediaSizeToPageMediaSize", L"PageScalingScaleWidth",
    L"PageScalingScaleHeight", L"PageScalingOffsetWidth", L"PageScalingOffsetHeight",
    L"PageScalingScale", L"PageImageableSize", L"ImageableSizeWidth", L"ImageableSizeHeight",
    L"ImageableArea", L"OriginWidth", L"OriginHeight", L"ExtentWidth", L"ExtentHeight",
    L"PageBorderless", L"Borderless", L"PageMirrorImage", L"MirrorImageWidth",
    L"MirrorImageHeight", L"PageNegativeImage", L"Negative", L"PageForceFrontSide",
    L"ForceFrontSide", L"PagePosterCount",
    // Resolution and quality.
    L"PageResolution", L"ResolutionX", L"ResolutionY", L"QualitativeResolution",
    L"PageOutputQuality", L"Draft", L"Fax", L"Normal", L"Text", L"Photographic",
    L"PagePhotoPrintingIntent", L"PhotoBest", L"PhotoDraft", L"PhotoStandard",
    // Colour management.
    L"PageColorManagement", L"System", L"Driver", L"Device", L"PageICMRenderingIntent",
    L"AbsoluteColorimetric", L"RelativeColorimetric", L"Photographs", L"BusinessGraphics",
    L"PageDestinationColorProfile", L"Application", L"DestinationColorProfileURI",
    L"DestinationColorProfileEmbedded", L"PageDeviceColorSpaceUsage",
    L"MatchToDefault", L"OverrideDeviceDefault", L"PageBlackGenerationProcessing",
    // Fonts.
    L"PageDeviceFontSubstitution", L"Off", L"On", L"PageTrueTypeFontMode",
    L"DownloadAsOutlineFont", L"DownloadAsRasterFont", L"RenderAsBitmap",
    // Watermarks.
    L"PageWatermark", L"PageWatermarkTextText", L"PageWatermarkTextFontSize",
    L"PageWatermarkTextColor", L"PageWatermarkTextAngle", L"PageWatermarkOriginWidth",
    L"PageWatermarkOriginHeight", L"PageWatermarkSizeWidth", L"PageWatermarkSizeHeight",
    L"PageWatermarkTransparency", L"Layering", L"Overlay", L"Underlay",
    // Job and document level.
    L"JobDeviceLanguage", L"PCL", L"PostScript", L"XPS", L"Escape", L"ESCP2", L"HPGL2",
    L"JobOutputOptimization", L"ArchiveFormat", L"OptimizeForPortability",
    L"OptimizeForQuality", L"OptimizeForSpeed", L"JobDigitalSignatureProcessing",
    L"PrintInvalidSignatures", L"PrintInvalidSignaturesWithErrorReport",
    L"PrintOnlyValidSignatures", L"DocumentRollCut", L"JobRollCutAtEndOfJob",
    L"CutSheetAtStandardMediaSize", L"CutSheetAtImageEdge", 
    L"JobID", L"JobName", L"JobPriority", 
    L"DocumentID", L"DocumentName", L"DisplayName", L"PageDevmodeSnapshot",
    L"DocumentImpositionColor",
    // Units of parameters.
    L"microns", L"characters", L"copies", L"pages", L"percent", L"degrees",
    

    // Group 5: Print Schema keywords v1.1.
    MSFT L"/windows/2013/05/printing/printschemakeywordsv11", L"pskv11",
    L"JobPasscode", L"JobPasscodeString",

    // Group 6: Print Schema keywords v1.2.
    MSFT L"/windows/2013/12/printing/printschemakeywordsv12", L"psk12",

    // Group 7: the XPS Document Writer's keywords.
    MSFT L"/windows/2006/06/printing/printschemakeywords/microsoftxpsdocumentwriter",
    L"mxdw",

    // Group 8: the maker's universal-driver namespace.
    MAKER L"/upd/oem/1/", L"oemupdf",
    L"type",

    // Group 9: the driver-core namespace; the consumer matches these
    // vendor keywords in the maker's print-ticket namespace.
    RIX_DRIVER_CORE_SCHEMA_HOST L"/ptpc/oem/1", L"oem",
    L"JobFinishingPunching", L"PunchOff", L"StapleOff", L"FoldAndStitchForceReverseOrder",
    L"JobStorage", L"JobStorageOff", L"JobStorageProofAndHold", L"JobStoragePersonalJob",
    L"JobStorageQuickCopy", L"JobStorageStoreJob", L"JobStoragePrivateSecure",
    L"PrivateSecureOff", L"PrivateSecurePINtoPrint", L"PrivateSecureEncryptJob",
    L"PrivateSecureNoPIN", L"PrivateSecureEnhancedEncryptJob", L"JobStorageUserName",
    L"UserNameCurrent", L"UserNameCustom", L"JobUserName", L"JobStorageJobName",
    L"JobNameAuto", L"JobNameCustom", L"JobPrintJobName", L"JobEncryptionMethodResourceKey",
    L"JobStoragePIN", L"DocumentVOTMode", L"VOTOff", L"VOT_AccessCode",
    L"DocumentTabPrinting", L"DocumentVOTUserAccessCode", L"JobPrintQualityMode",
    L"DocumentHybridRaster", L"Auto", L"FullRaster", L"Disabled",
    L"DocumentBandAlignmentHorizontal", L"DocumentBandAlignmentVertical",
    L"DocumentSparveldVersion", L"DocumentQZReverseScanLinesForDuplex",
    L"DocumentTagPlaneVersion", L"DocumentRasterModeDocNames", L"DocumentNullStripSkipping",
    L"SkipNone", L"SkipBeforeContent", L"SkipAfterContent", L"SkipBeforeAndAfterContent",
    L"DocumentIgnoreDminfo", L"DminfoOff", L"DminfoOn", L"DocumentEnableBigDataCollection",
    L"BigDataCollectionOff", L"BigDataCollectionOn", L"DocumentIgnoreTEQChanges",
    L"TeqOff", L"TeqOn",
};

extern const uint32_t RixKeywordTableCount = sizeof(RixKeywordTable) / sizeof(RixKeywordTable[0]);

namespace {

constexpr bool SameText(const wchar_t *a, const wchar_t *b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

constexpr bool IsGroupHead(uint32_t index) {
  // Group heads are the namespace URIs: the only entries with "://".
  for (const wchar_t *p = RixKeywordTable[index]; *p != 0; ++p) {
    if (p[0] == L':' && p[1] == L'/' && p[2] == L'/') return true;
  }
  return false;
}

constexpr uint32_t kEntries = sizeof(RixKeywordTable) / sizeof(RixKeywordTable[0]);

constexpr uint32_t GroupStart(uint32_t group) {  // group counts from 1
  uint32_t seen = 0;
  for (uint32_t i = 0; i < kEntries; ++i) {
    if (IsGroupHead(i) && ++seen == group) return i;
  }
  return kEntries;
}

constexpr uint32_t GroupEnd(uint32_t group) {
  return group == RIX_KEYWORD_GROUP_COUNT ? kEntries : GroupStart(group + 1);
}

// Index of a keyword inside its group, after the keyword `after` when given.
constexpr uint32_t FindKeyword(uint32_t group, const wchar_t *text, const wchar_t *after) {
  uint32_t i = GroupStart(group) + 2;
  const uint32_t end = GroupEnd(group);
  if (after != nullptr) {
    while (i < end && !SameText(RixKeywordTable[i], after)) ++i;
    ++i;
  }
  for (; i < end; ++i) {
    if (SameText(RixKeywordTable[i], text)) return i;
  }
  return kEntries;
}

static_assert(GroupStart(RIX_KEYWORD_GROUP_COUNT) < kEntries, "nine keyword groups");
static_assert(GroupStart(RIX_KEYWORD_GROUP_COUNT + 1) == kEntries, "no more than nine groups");

}  // namespace

#define RIX_KEYWORD_GROUP(n) {GroupStart(n), GroupEnd(n) - GroupStart(n) - 2}
extern const RixKeywordGroup RixKeywordGroups[RIX_KEYWORD_GROUP_COUNT] = {
    RIX_KEYWORD_GROUP(1), RIX_KEYWORD_GROUP(2), RIX_KEYWORD_GROUP(3),
    RIX_KEYWORD_GROUP(4), RIX_KEYWORD_GROUP(5), RIX_KEYWORD_GROUP(6),
    RIX_KEYWORD_GROUP(7), RIX_KEYWORD_GROUP(8), RIX_KEYWORD_GROUP(9),
};
#undef RIX_KEYWORD_GROUP
static_assert(GroupEnd(2) - GroupStart(2) - 2 == 22, "the framework's 22 names");

#define RIX_DEFINE_KEYWORD(id, group, text, after)                                  \
  static_assert(FindKeyword(group, text, after) < kEntries, "keyword " #id " in table"); \
  extern const wchar_t *const RixKw_##id = RixKeywordTable[FindKeyword(group, text, after)];
RIX_READ_KEYWORDS(RIX_DEFINE_KEYWORD)
#undef RIX_DEFINE_KEYWORD

// Prefixes and URIs filled in at load: the standard three take the URIs of
// IDs 0 to 2, the ticket's entries 3 to 5 the heads of keyword groups 1, 2
// and 4. Entry 6 repeats the maker's print-ticket namespace under the ID the
// consumer looks for first.
xmlNamespaceEntry RixTicketNamespaceTable[RIX_TICKET_NAMESPACE_COUNT] = {
    {L"xml", nullptr, 0}, {L"xsd", nullptr, 1}, {L"xsi", nullptr, 2},
    {nullptr, nullptr, 3}, {nullptr, nullptr, 4}, {nullptr, nullptr, 5},
    {L"qz", MAKER L"/ptpc/2006/1", 6},
};

void InitTicketNamespaceTable(void) {
  for (uint32_t i = 0; i < 3; ++i) RixTicketNamespaceTable[i].uri = xmlNamespaceUriTable[i];
  const uint32_t groups[3] = {1, 2, 4};
  for (uint32_t i = 0; i < 3; ++i) {
    const RixKeywordGroup &g = RixKeywordGroups[groups[i] - 1];
    RixTicketNamespaceTable[3 + i].uri = RixKeywordTable[g.first];
    RixTicketNamespaceTable[3 + i].prefix = RixKeywordTable[g.first + 1];
  }
}

namespace {
struct TicketTablesInit {
  TicketTablesInit() { InitTicketNamespaceTable(); }
} gTicketTablesInit;
}  // namespace
