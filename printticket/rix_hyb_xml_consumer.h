// The print-ticket consumer: turns the Feature / Option / ScoredProperty /
// Value and ParameterInit / Value elements of a Print Schema ticket into job
// options. It knows a few standard features (duplex, hole punch, staple,
// output colour) in the Print Schema keywords namespace and the vendor's
// own features and parameters in the maker's print-ticket namespace; the
// walk keeps one current item number, and everything else is ignored.
#pragma once

#include <cstdint>

#include "cmn/cmn_buffer.h"
#include "cmn/cmn_string.h"
#include "xml/xml_cleared.h"
#include "xml/xml_consumer.h"
#include "xml/xml_reader.h"

struct RixState;

class RixHybXmlConsumer : public xmlNode, public xmlConsumer {
 public:
  // Items of the walk (0: none).
  enum Item : uint32_t {
    ItemNone = 0,
    ItemHybridRaster = 1,
    ItemBandAlignH = 2,
    ItemBandAlignV = 3,
    ItemRasterVersion = 4,
    ItemReverseScanLines = 5,
    ItemTagPlaneVersion = 6,
    ItemNullStripSkipping = 7,
    ItemDocNames = 8,
    ItemJobStorage = 9,
    ItemPrivateSecure = 10,
    ItemUserName = 11,
    ItemJobName = 12,
    ItemResourceKey = 13,
    ItemPin = 14,
    ItemDuplex = 15,
    ItemTwoSided = 16,
    ItemDuplexMode = 17,
    ItemPunch = 18,
    ItemStaple = 19,
    ItemIgnoreDminfo = 20,
    ItemBigData = 21,
    ItemIgnoreTeq = 22,
    ItemOutputColor = 23,
    ItemVotMode = 24,
    ItemVotAccessCode = 25,
    ItemTabPrinting = 26,
    ItemTabValue = 27,
    ItemPrintQuality = 28,
    ItemPrintJobName = 29,
    ItemPrintUserName = 30,
  };

  enum : uint32_t { DocNamesChars = 256, ResourceKeyChars = 128 };

  RixHybXmlConsumer();
  ~RixHybXmlConsumer() override;
  RixHybXmlConsumer &operator=(const RixHybXmlConsumer &) = delete;

  uint32_t beginElement(const xmlName_t &name, const xmlNamespaceList &declarations,
                        xmlAttributes &attributes, void *context) override;
  uint32_t elementData(const wchar_t *text, uint32_t length, void *context) override;
  uint32_t endElement(const xmlName_t &name, void *context) override;

  // A new consumer holding copies of every field (no reader), or null.
  xmlNode *dup() override;
  // Runs the reader with this consumer.
  virtual uint32_t parse(xmlReader *reader);

  // The results, read by the job begin. The ticket's texts are kept in
  // storage that is cleared before it is freed.
  uint32_t currentItem;
  uint32_t hybridRasterMode;      // 0 Auto, 1 Disabled, 2 FullRaster
  uint32_t nullStripSkipping;     // 0 none, 1 before, 2 after, 3 both
  uint32_t bandAlignH;
  uint32_t bandAlignV;
  uint32_t rasterVersion;
  uint8_t reverseScanLines;
  uint32_t tagPlaneVersion;
  xmlClearedBuffer docNames;      // zero-terminated text; count = its length
  uint8_t docNamesGiven;
  uint8_t valueAccepted;
  uint32_t jobStorage;            // 0 Off .. 4 StoreJob
  uint32_t pageOutputColor;       // 0 Grayscale, 1 Monochrome, 2 Color
  uint8_t encryptJob;
  uint8_t pinToPrint;
  uint8_t customUserName;
  uint8_t customJobName;
  xmlClearedStringW pin;
  uint32_t duplex;                // 0 one-sided, 1 long edge, 2 short edge
  uint8_t manualDuplex;
  uint8_t finishingRequested;
  uint8_t ignoreDminfo;
  uint8_t bigDataCollection;
  uint8_t saddleStitch;
  uint8_t ignoreTeqChanges;
  xmlClearedBuffer resourceKey;   // at most 127 characters and the terminator
  uint32_t votMode;               // 0 VOTOff, 1 VOT_AccessCode
  xmlClearedStringW accessCode;
  uint32_t tabValueGiven;
  uint32_t tabValue;
  uint32_t printQualityMode;
  xmlClearedStringW jobName;
  xmlClearedStringW userName;

 private:
  RixHybXmlConsumer(const RixHybXmlConsumer &other);

  uint32_t _option(const xmlName_t &option, const wchar_t *optionText);
  // The keyword of the feature that chose the current item (the table's
  // string), named when one of its options is refused.
  const wchar_t *m_featureKeyword;

  bool _isMaker(const xmlNamespace *ns) const;
  xmlNamespace *_byId(uint32_t id) const;
};

// Copies a consumer's results into the job options of the state (the job
// begin does so when the ticket parsed).
void RixCopyTicketOptions(RixState *state, const RixHybXmlConsumer &consumer);
