// The print-ticket consumer over the reader: the features, options and
// parameters it maps, under any prefixes, and the tickets it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "printticket/rix_hyb_xml_consumer.h"
#include "support/test_paths.h"
#include "xml_test_util.h"

namespace {

std::vector<std::string> gLog;

void WINAPI CaptureLog(int32_t level, const char *function, const char *format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  gLog.push_back(std::to_string(level) + "|" + function + "|" + text);
}

std::string ReadFile(const std::string &relative) {
  std::ifstream in(std::string(rixtest::SourceDir()) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Wide(const cmnStringGeneric<wchar_t, char> &s) {
  return xmltest::Utf8(s.c_str(), s.length());
}

const char *const kHead =
    "<psf:PrintTicket xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/"
    "printschemaframework' xmlns:psk='http://schemas.microsoft.com/windows/2003/08/printing/"
    "printschemakeywords' xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
    "xmlns:xsd='http://www.w3.org/2001/XMLSchema' "
    "xmlns:qz='http://schemas.verdanel.example/ptpc/2006/1'>";
const char *const kTail = "</psf:PrintTicket>";

std::string Feature(const std::string &feature, const std::string &option) {
  return "<psf:Feature name='" + feature + "'><psf:Option name='" + option +
         "'/></psf:Feature>";
}

std::string Parameter(const std::string &name, const std::string &type, const std::string &text) {
  return "<psf:ParameterInit name='" + name + "'><psf:Value xsi:type='" + type + "'>" + text +
         "</psf:Value></psf:ParameterInit>";
}

class ConsumerTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = gRixHostServices.log;
    gRixHostServices.log = &CaptureLog;
    gLog.clear();
  }
  void TearDown() override { gRixHostServices.log = saved_; }

  // Parses a ticket as the job begin does (comments dropped).
  uint32_t Run(const std::string &bytes) {
    outcome_ = xmltest::Parse(bytes, c, xmlReader::FlagDropComments, 0, true);
    return outcome_.result;
  }
  uint32_t RunBody(const std::string &body) { return Run(std::string(kHead) + body + kTail); }

  RixHybXmlConsumer c;
  xmltest::ParseOutcome outcome_;

 private:
  RixHostLogFn saved_ = nullptr;
};

TEST_F(ConsumerTest, DefaultsBeforeAnyTicket) {
  EXPECT_EQ(c.hybridRasterMode, 1u);
  EXPECT_EQ(c.nullStripSkipping, 2u);
  EXPECT_EQ(c.bandAlignH, 256u);
  EXPECT_EQ(c.bandAlignV, 64u);
  EXPECT_EQ(c.rasterVersion, 0x40000u);
  EXPECT_EQ(c.tagPlaneVersion, 1u);
  EXPECT_EQ(c.docNames.capacity, 256u);
  EXPECT_EQ(c.resourceKey.capacity, 128u);
}

TEST_F(ConsumerTest, SampleTicket) {
  ASSERT_EQ(Run(ReadFile("samples/ticket.xml")), 1u) << outcome_.failure;
  EXPECT_EQ(c.pageOutputColor, 2u);
  EXPECT_EQ(c.duplex, 0u);
  EXPECT_EQ(c.hybridRasterMode, 2u);
  EXPECT_EQ(c.nullStripSkipping, 2u);
  EXPECT_EQ(c.bandAlignH, 256u);
  EXPECT_EQ(c.bandAlignV, 64u);
  EXPECT_EQ(c.printQualityMode, 3u);
  EXPECT_EQ(c.jobStorage, 0u);
  EXPECT_EQ(c.docNamesGiven, 0);
}

TEST_F(ConsumerTest, OtherPrefixesAndDefaultNamespace) {
  ASSERT_EQ(Run(ReadFile("samples/tickets/duplex-finishing.xml")), 1u) << outcome_.failure;
  EXPECT_EQ(c.duplex, 2u);
  EXPECT_EQ(c.manualDuplex, 1);
  EXPECT_EQ(c.finishingRequested, 1);
  EXPECT_EQ(c.saddleStitch, 1);
  EXPECT_EQ(c.pageOutputColor, 1u);
  EXPECT_EQ(c.ignoreDminfo, 1);
  EXPECT_EQ(c.ignoreTeqChanges, 1);
  EXPECT_EQ(c.tabValueGiven, 1u);
  EXPECT_EQ(c.tabValue, 12u);
}

TEST_F(ConsumerTest, PrivateJobTicket) {
  ASSERT_EQ(Run(ReadFile("samples/tickets/private-pin.xml")), 1u) << outcome_.failure;
  EXPECT_EQ(c.jobStorage, 1u);
  EXPECT_EQ(c.pinToPrint, 1);
  EXPECT_EQ(c.encryptJob, 0);
  EXPECT_EQ(Wide(c.pin), "4711");
  EXPECT_EQ(c.customUserName, 1);
  EXPECT_EQ(Wide(c.userName), "Ada Lovelace");
  EXPECT_EQ(c.customJobName, 1);
  EXPECT_EQ(Wide(c.jobName), "Quarterly & annual report");
  EXPECT_EQ(xmltest::Utf8(c.resourceKey.base, c.resourceKey.count), "PrintPin/Ada");
  EXPECT_EQ(c.votMode, 1u);
  EXPECT_EQ(Wide(c.accessCode), "0042");
}

TEST_F(ConsumerTest, Utf16TicketWithBom) {
  ASSERT_EQ(Run(ReadFile("samples/tickets/grayscale-utf16.xml")), 1u) << outcome_.failure;
  EXPECT_EQ(c.pageOutputColor, 0u);
  EXPECT_EQ(c.hybridRasterMode, 1u);
  EXPECT_EQ(Wide(c.jobName), "Caf\xC3\xA9 \xE2\x80\x93 \xC3\x9C" "bersicht");
}

TEST_F(ConsumerTest, RasterParameters) {
  ASSERT_EQ(Run(ReadFile("samples/tickets/raster-docnames.xml")), 1u) << outcome_.failure;
  EXPECT_EQ(c.hybridRasterMode, 0u);
  EXPECT_EQ(c.docNamesGiven, 1);
  EXPECT_EQ(xmltest::Utf8(c.docNames.base, c.docNames.count), ".*\\.pdf;Chart .*;.*\\.png");
  EXPECT_EQ(c.rasterVersion, 262144u);
  EXPECT_EQ(c.tagPlaneVersion, 2u);
  EXPECT_EQ(c.reverseScanLines, 1);
  EXPECT_EQ(c.nullStripSkipping, 3u);
  EXPECT_EQ(c.bigDataCollection, 0);
}

// Every option the consumer maps, one ticket each.
struct OptionCase {
  std::string feature, option;
  std::function<uint32_t(const RixHybXmlConsumer &)> field;
  uint32_t expected;
};

TEST_F(ConsumerTest, EveryMappedOption) {
  using C = RixHybXmlConsumer;
  const std::vector<OptionCase> cases = {
      {"qz:DocumentHybridRaster", "qz:Auto", [](const C &c) { return c.hybridRasterMode; }, 0},
      {"qz:DocumentHybridRaster", "qz:Disabled", [](const C &c) { return c.hybridRasterMode; }, 1},
      {"qz:DocumentHybridRaster", "qz:FullRaster", [](const C &c) { return c.hybridRasterMode; }, 2},
      {"qz:DocumentNullStripSkipping", "qz:SkipNone", [](const C &c) { return c.nullStripSkipping; }, 0},
      {"qz:DocumentNullStripSkipping", "qz:SkipBeforeContent", [](const C &c) { return c.nullStripSkipping; }, 1},
      {"qz:DocumentNullStripSkipping", "qz:SkipAfterContent", [](const C &c) { return c.nullStripSkipping; }, 2},
      {"qz:DocumentNullStripSkipping", "qz:SkipBeforeAndAfterContent", [](const C &c) { return c.nullStripSkipping; }, 3},
      {"qz:JobStorage", "qz:JobStorageOff", [](const C &c) { return c.jobStorage; }, 0},
      {"qz:JobStorage", "qz:JobStorageProofAndHold", [](const C &c) { return c.jobStorage; }, 1},
      {"qz:JobStorage", "qz:JobStoragePersonalJob", [](const C &c) { return c.jobStorage; }, 2},
      {"qz:JobStorage", "qz:JobStorageQuickCopy", [](const C &c) { return c.jobStorage; }, 3},
      {"qz:JobStorage", "qz:JobStorageStoreJob", [](const C &c) { return c.jobStorage; }, 4},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecureOff", [](const C &c) { return uint32_t(c.encryptJob * 2 + c.pinToPrint); }, 0},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecurePINtoPrint", [](const C &c) { return uint32_t(c.encryptJob * 2 + c.pinToPrint); }, 1},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecureEncryptJob", [](const C &c) { return uint32_t(c.encryptJob * 2 + c.pinToPrint); }, 2},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecureNoPIN", [](const C &c) { return uint32_t(c.encryptJob * 2 + c.pinToPrint); }, 0},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecureEnhancedEncryptJob", [](const C &c) { return uint32_t(c.encryptJob * 2 + c.pinToPrint); }, 0},
      {"qz:JobStorageUserName", "qz:UserNameCurrent", [](const C &c) { return uint32_t(c.customUserName); }, 0},
      {"qz:JobStorageUserName", "qz:UserNameCustom", [](const C &c) { return uint32_t(c.customUserName); }, 1},
      {"qz:JobStorageJobName", "qz:JobNameAuto", [](const C &c) { return uint32_t(c.customJobName); }, 0},
      {"qz:JobStorageJobName", "qz:JobNameCustom", [](const C &c) { return uint32_t(c.customJobName); }, 1},
      {"psk:DocumentDuplex", "psk:OneSided", [](const C &c) { return c.duplex; }, 0},
      {"psk:DocumentDuplex", "psk:TwoSidedLongEdge", [](const C &c) { return c.duplex; }, 1},
      {"psk:JobDuplexAllDocumentsContiguously", "psk:TwoSidedShortEdge", [](const C &c) { return c.duplex; }, 2},
      {"qz:JobFinishingPunching", "qz:PunchOff", [](const C &c) { return uint32_t(c.finishingRequested); }, 0},
      {"qz:JobFinishingPunching", "qz:PunchLeft", [](const C &c) { return uint32_t(c.finishingRequested); }, 1},
      {"psk:DocumentHolePunch", "psk:None", [](const C &c) { return uint32_t(c.finishingRequested); }, 0},
      {"psk:JobHolePunch", "psk:LeftEdge", [](const C &c) { return uint32_t(c.finishingRequested); }, 1},
      {"psk:DocumentHolePunch", "other:LeftEdge", [](const C &c) { return uint32_t(c.finishingRequested); }, 1},
      {"psk:DocumentStaple", "psk:None", [](const C &c) { return uint32_t(c.finishingRequested); }, 0},
      {"psk:DocumentStaple", "qz:StapleOff", [](const C &c) { return uint32_t(c.finishingRequested); }, 0},
      {"psk:DocumentStaple", "psk:StapleTopLeft", [](const C &c) { return uint32_t(c.finishingRequested * 2 + c.saddleStitch); }, 2},
      {"psk:JobStapleAllDocuments", "psk:SaddleStitch", [](const C &c) { return uint32_t(c.finishingRequested * 2 + c.saddleStitch); }, 3},
      {"psk:DocumentStaple", "qz:FoldAndStitchForceReverseOrder", [](const C &c) { return uint32_t(c.finishingRequested * 2 + c.saddleStitch); }, 3},
      {"qz:DocumentIgnoreDminfo", "qz:DminfoOff", [](const C &c) { return uint32_t(c.ignoreDminfo); }, 0},
      {"qz:DocumentIgnoreDminfo", "qz:DminfoOn", [](const C &c) { return uint32_t(c.ignoreDminfo); }, 1},
      {"qz:DocumentEnableBigDataCollection", "qz:BigDataCollectionOff", [](const C &c) { return uint32_t(c.bigDataCollection); }, 0},
      {"qz:DocumentEnableBigDataCollection", "qz:BigDataCollectionOn", [](const C &c) { return uint32_t(c.bigDataCollection); }, 1},
      {"qz:DocumentIgnoreTEQChanges", "qz:TeqOff", [](const C &c) { return uint32_t(c.ignoreTeqChanges); }, 0},
      {"qz:DocumentIgnoreTEQChanges", "qz:TeqOn", [](const C &c) { return uint32_t(c.ignoreTeqChanges); }, 1},
      {"psk:PageOutputColor", "psk:Grayscale", [](const C &c) { return c.pageOutputColor; }, 0},
      {"psk:PageOutputColor", "psk:Monochrome", [](const C &c) { return c.pageOutputColor; }, 1},
      {"psk:PageOutputColor", "psk:Color", [](const C &c) { return c.pageOutputColor; }, 2},
      {"qz:DocumentVOTMode", "qz:VOTOff", [](const C &c) { return c.votMode; }, 0},
      {"qz:DocumentVOTMode", "qz:VOT_AccessCode", [](const C &c) { return c.votMode; }, 1},
      // Options in the other namespace are ignored.
      {"psk:PageOutputColor", "qz:Color", [](const C &c) { return c.pageOutputColor; }, 0},
      {"qz:JobStorage", "psk:JobStorageStoreJob", [](const C &c) { return c.jobStorage; }, 0},
  };
  for (const OptionCase &oc : cases) {
    RixHybXmlConsumer fresh;
    // Start from values no case expects, where a field has room for them.
    fresh.pageOutputColor = 0;
    auto out = xmltest::Parse(std::string(kHead).insert(std::string(kHead).size() - 1,
                                                        " xmlns:other='urn:other'") +
                                  Feature(oc.feature, oc.option) + kTail,
                              fresh, xmlReader::FlagDropComments, 0, true);
    EXPECT_EQ(out.result, 1u) << oc.feature << " " << oc.option << ": " << out.failure;
    EXPECT_EQ(oc.field(fresh), oc.expected) << oc.feature << " " << oc.option;
  }
}

// An unknown option of a judged feature fails the parse; the message names
// the feature the ticket gave and the option as written.
TEST_F(ConsumerTest, UnknownOptionFailsTheParse) {
  const struct {
    const char *feature, *option, *message;
  } cases[] = {
      {"qz:DocumentHybridRaster", "qz:Bogus", "DocumentHybridRaster feature: qz:Bogus"},
      {"psk:DocumentDuplex", "psk:TwoSided", "DocumentDuplex feature: psk:TwoSided"},
      {"psk:JobDuplexAllDocumentsContiguously", "psk:Bogus",
       "JobDuplexAllDocumentsContiguously feature: psk:Bogus"},
      {"psk:PageOutputColor", "psk:Sepia", "PageOutputColor feature: psk:Sepia"},
      {"qz:JobStoragePrivateSecure", "qz:PrivateSecureMaybe",
       "JobStoragePrivateSecure feature: qz:PrivateSecureMaybe"},
      {"qz:DocumentVOTMode", "qz:", "DocumentVOTMode feature: qz:"},
  };
  for (const auto &tc : cases) {
    gLog.clear();
    RixHybXmlConsumer fresh;
    auto out = xmltest::Parse(std::string(kHead) + Feature(tc.feature, tc.option) + kTail, fresh,
                              xmlReader::FlagDropComments, 0, true);
    EXPECT_EQ(out.result, 0u) << tc.feature;
    EXPECT_THAT(gLog, testing::Contains(std::string("1|RixHybXmlConsumer::beginElement|Invalid "
                                                    "value for ") +
                                        tc.message));
    EXPECT_EQ(out.failure, "TicketData[1]: Consumer failed on element begin delivery");
  }
}

TEST_F(ConsumerTest, IntegerParameterNeedsIntegerType) {
  ASSERT_EQ(RunBody(Parameter("qz:DocumentBandAlignmentHorizontal", "xsd:integer", "512")), 1u);
  EXPECT_EQ(c.bandAlignH, 512u);
  RixHybXmlConsumer untyped;
  std::string body = "<psf:ParameterInit name='qz:DocumentBandAlignmentHorizontal'><psf:Value>"
                     "1024</psf:Value></psf:ParameterInit>" +
                     Parameter("qz:DocumentBandAlignmentVertical", "xsd:string", "128");
  ASSERT_EQ(xmltest::Parse(std::string(kHead) + body + kTail, untyped, 4, 0, true).result, 1u);
  EXPECT_EQ(untyped.bandAlignH, 256u);
  EXPECT_EQ(untyped.bandAlignV, 64u);
}

// Numbers are read as wcstoul reads the whole text: leading white space and
// zeros of any length, a stop at the first non-digit.
TEST_F(ConsumerTest, NumbersReadLikeWcstoul) {
  const struct {
    std::string text;
    uint32_t expected;
  } cases[] = {
      {"\n        512\n      ", 512},
      {std::string(200, '0') + "512", 512},
      {std::string(150, ' ') + "128", 128},
      {"96px", 96},
      {"x1", 0},
  };
  for (const auto &tc : cases) {
    RixHybXmlConsumer fresh;
    auto out = xmltest::Parse(
        std::string(kHead) + Parameter("qz:DocumentBandAlignmentHorizontal", "xsd:integer", tc.text) +
            kTail,
        fresh, xmlReader::FlagDropComments, 0, true);
    ASSERT_EQ(out.result, 1u) << out.failure;
    EXPECT_EQ(fresh.bandAlignH, tc.expected) << tc.text.size();
  }
}

TEST_F(ConsumerTest, TextParameters) {
  const std::string key(129, 'k');
  ASSERT_EQ(RunBody(Parameter("qz:JobEncryptionMethodResourceKey", "xsd:string", key) +
                    Parameter("qz:JobStoragePIN", "xsd:string", "12%s%n34") +
                    Parameter("qz:DocumentRasterModeDocNames", "xsd:string", "first") +
                    Parameter("qz:DocumentRasterModeDocNames", "xsd:string", std::string(300, 'd')) +
                    Parameter("qz:JobPrintQualityMode", "xsd:integer", "7")),
            1u);
  EXPECT_EQ(c.resourceKey.count, 127u);
  EXPECT_EQ(xmltest::Utf8(c.resourceKey.base, c.resourceKey.count), std::string(127, 'k'));
  EXPECT_EQ(Wide(c.pin), "12%s%n34");
  EXPECT_EQ(xmltest::Utf8(c.docNames.base, c.docNames.count), std::string(300, 'd'));
  EXPECT_EQ(c.printQualityMode, 7u);
}

TEST_F(ConsumerTest, ManualDuplexNeedsTheWholeText) {
  auto duplex = [](const std::string &text) {
    return std::string("<psf:Feature name='psk:DocumentDuplex'><psf:Option "
                       "name='psk:TwoSidedLongEdge'><psf:ScoredProperty name='psk:DuplexMode'>"
                       "<psf:Value xsi:type='xsd:QName'>") +
           text + "</psf:Value></psf:ScoredProperty></psf:Option></psf:Feature>";
  };
  ASSERT_EQ(RunBody(duplex("psk:Man")), 1u);
  EXPECT_EQ(c.duplex, 1u);
  EXPECT_EQ(c.manualDuplex, 0);
  RixHybXmlConsumer manual;
  ASSERT_EQ(xmltest::Parse(std::string(kHead) + duplex("psk:Manual") + kTail, manual, 4, 0, true)
                .result,
            1u);
  EXPECT_EQ(manual.manualDuplex, 1);
}

TEST_F(ConsumerTest, MakerNamespaceUnderAnyPrefixAndMisspeltUriIgnored) {
  const std::string other =
      "<psf:PrintTicket xmlns:psf='http://schemas.microsoft.com/windows/2003/08/printing/"
      "printschemaframework' xmlns:v='http://schemas.verdanel.example/ptpc/2006/1' "
      "xmlns:w='http://schemas.verdanel.example/ptpc/2006/2' "
      "xmlns:d='http://schemas.drivercore.example/ptpc/oem/1'>" +
      Feature("v:JobStorage", "v:JobStorageQuickCopy") +
      Feature("w:DocumentHybridRaster", "w:FullRaster") +
      Feature("d:DocumentHybridRaster", "d:Auto") + kTail;
  ASSERT_EQ(Run(other), 1u) << outcome_.failure;
  EXPECT_EQ(c.jobStorage, 3u);
  EXPECT_EQ(c.hybridRasterMode, 1u);  // unchanged
}

TEST_F(ConsumerTest, UndeclaredPrefixInNameIsIgnored) {
  ASSERT_EQ(RunBody(Feature("nope:DocumentHybridRaster", "nope:FullRaster") +
                    Feature("qz:DocumentHybridRaster", "nope:Bogus")),
            1u)
      << outcome_.failure;
  EXPECT_EQ(c.hybridRasterMode, 1u);
}

TEST_F(ConsumerTest, DupCopiesEveryField) {
  ASSERT_EQ(Run(ReadFile("samples/tickets/private-pin.xml")), 1u);
  std::unique_ptr<xmlNode> copy(c.dup());
  auto *d = dynamic_cast<RixHybXmlConsumer *>(copy.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->getReader(), nullptr);
  EXPECT_EQ(Wide(d->pin), "4711");
  EXPECT_EQ(Wide(d->userName), "Ada Lovelace");
  EXPECT_EQ(xmltest::Utf8(d->resourceKey.base, d->resourceKey.count), "PrintPin/Ada");
  EXPECT_NE(d->pin.c_str(), c.pin.c_str());
  EXPECT_EQ(d->jobStorage, 1u);
}

TEST_F(ConsumerTest, MissingReaderFails) {
  xmlName_t name{0, L"x", nullptr};
  xmlAttributes attributes(1);
  EXPECT_EQ(c.beginElement(name, xmlNamespaceList(), attributes, nullptr), 0u);
  EXPECT_EQ(c.endElement(name, nullptr), 0u);
  EXPECT_THAT(gLog, testing::ElementsAre("1|RixHybXmlConsumer::beginElement|Missing reader",
                                         "1|RixHybXmlConsumer::endElement|Missing reader"));
}

}  // namespace
