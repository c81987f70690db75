// The push reader: event sequences, results, and the failure of bad input
// with a line-numbered message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/cmn_errorlog.h"
#include "support/cmn_log_capture.h"
#include "support/utf16_bytes.h"
#include "xml_test_util.h"

using testing::ElementsAre;
using testing::HasSubstr;
using xmltest::Parse;
using xmltest::RecordingConsumer;

namespace {

TEST(XmlReader, EmptyRootAndOneChild) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<a/>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin a", "end a"));

  RecordingConsumer d;
  EXPECT_EQ(Parse("<r><c/></r>", d).result, 1u);
  EXPECT_THAT(d.events, ElementsAre("begin r", "begin c", "end c", "end r"));
}

TEST(XmlReader, ReferencesArriveExpandedInOneRun) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r>x&amp;&#65;&#x42;&lt;&gt;&quot;&apos;&#x1F600;y</r>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin r", "text x&AB<>\"'\xF0\x9F\x98\x80y", "end r"));
}

TEST(XmlReader, QuotesHideMarkupInAttributeValues) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r a='say \"x\" >' b=\"it's\"/>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin r a=\"say \"x\" >\" b=\"it's\"", "end r"));
}

TEST(XmlReader, OwnPrefixDeclarationAppliesToItsTag) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<p:r p:a='1' xmlns:p='urn:p'/>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin {urn:p}r xmlns=urn:p {urn:p}a=\"1\"", "end {urn:p}r"));
}

// White space before a root element without a declaration is fine; a
// prefix the tag declares itself reaches the consumer's declarations with
// the table's next free ID, and names its own element and attribute.
TEST(XmlReader, LeadingSpaceAndANewNamespaceOfTheTicketTable) {
  struct IdConsumer : xmlConsumer {
    std::vector<uint32_t> declared;
    uint32_t elementId = 0, attributeId = 0;
    uint32_t beginElement(const xmlName_t &name, const xmlNamespaceList &declarations,
                          xmlAttributes &attributes, void *) override {
      for (xmlNamespace *ns : declarations) declared.push_back(ns->getID());
      elementId = name.ns != nullptr ? name.ns->getID() : 0;
      if (attributes.getCount() == 1 && attributes[0].name.ns != nullptr) {
        attributeId = attributes[0].name.ns->getID();
      }
      return 1;
    }
  } c;
  EXPECT_EQ(Parse(" \n\t<p:r p:a='1' xmlns:p='urn:new'/>", c, 0, 0, true).result, 1u);
  EXPECT_THAT(c.declared, ElementsAre(7u));
  EXPECT_EQ(c.elementId, 7u);
  EXPECT_EQ(c.attributeId, 7u);
}

TEST(XmlReader, InnerDeclarationsShadowAndComeBack) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<a xmlns='urn:1' xmlns:p='urn:p1'><p:b xmlns:p='urn:p2' x='1'><c/></p:b>"
                  "<p:d/></a>",
                  c)
                .result,
            1u);
  EXPECT_THAT(c.events,
              ElementsAre("begin {urn:1}a xmlns=urn:1 xmlns=urn:p1", "begin {urn:p2}b xmlns=urn:p2 x=\"1\"",
                          "begin {urn:1}c", "end {urn:1}c", "end {urn:p2}b", "begin {urn:p1}d",
                          "end {urn:p1}d", "end {urn:1}a"));
}

TEST(XmlReader, CommentsAndInstructions) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<?xml version='1.0'?><!--top--><r><?pi some data?><!-- in -->t</r>", c).result,
            1u);
  EXPECT_THAT(c.events, ElementsAre("comment top", "begin r", "pi pi some data", "comment  in ",
                                    "text t", "end r"));
  // Comments dropped (the job begin's flag), instructions dropped.
  RecordingConsumer d;
  EXPECT_EQ(Parse("<r><!-- in --><?pi x?>t</r>", d, xmlReader::FlagDropComments |
                                                         xmlReader::FlagDropInstructions)
                .result,
            1u);
  EXPECT_THAT(d.events, ElementsAre("begin r", "text t", "end r"));
}

TEST(XmlReader, InstructionDataMayHoldMarkup) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r><?pi a>b 'c?>d'?></r>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin r", "pi pi a>b 'c", "text d'?>", "end r"));
}

TEST(XmlReader, EncodingDeclarationIsChecked) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>", c).result, 1u);
  RecordingConsumer d;
  auto out = Parse("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>", d);
  EXPECT_EQ(out.result, 0u);
  EXPECT_EQ(out.failure, "TicketData[1]: Unrecognized encoding; enc: ISO-8859-1");
  RecordingConsumer e;
  EXPECT_EQ(Parse("<?xml-stylesheet encoding='x'?><r/>", e).result, 1u);
}

TEST(XmlReader, EmptyElementStopWithTwo) {
  RecordingConsumer c;
  c.beginResult = 2;
  c.beginResultFor = "c";
  EXPECT_EQ(Parse("<r><c/><d/></r>", c).result, 2u);
  EXPECT_THAT(c.events, ElementsAre("begin r", "begin c"));
}

TEST(XmlReader, InputAfterRootIsNotRead) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r/><<<garbage &bad;", c).result, 1u);
}

TEST(XmlReader, LineEndsBecomeLf) {
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r>a\r\nb\rc\n</r>", c).result, 1u);
  EXPECT_THAT(c.events, ElementsAre("begin r", "text a\nb\nc\n", "end r"));
}

TEST(XmlReader, CrLfSplitAcrossReadsIsOneLf) {
  // UTF-16: the reader takes 4,096 bytes (2,048 units) per read; put the CR
  // in the last unit of the first read and the LF in the first of the next.
  std::string text = "<r>" + std::string(2048 - 3 - 1, 'x') + "\r\ny</r>";
  RecordingConsumer c;
  EXPECT_EQ(Parse(rixtest::Utf16Bytes(text, false), c).result, 1u);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1], "text " + std::string(2044, 'x') + "\ny");
}

TEST(XmlReader, CrLfSplitAcrossUtf8ReadsIsOneLf) {
  // UTF-8 is taken 64 units per read: the CR ends the first read.
  std::string text = "<r>" + std::string(60, 'x') + "\r\ny</r>";
  RecordingConsumer c;
  EXPECT_EQ(Parse(text, c).result, 1u);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1], "text " + std::string(60, 'x') + "\ny");
}

TEST(XmlReader, BigTokensGrowTheBuffer) {
  std::string value(100000, 'v');
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r a='" + value + "'>" + value + "</r>", c, 0, 0, false, 16).result, 1u);
  ASSERT_EQ(c.events.size(), 3u);
  EXPECT_EQ(c.events[1].size(), 5 + value.size());
}

TEST(XmlReader, Utf16AndBom) {
  const std::string doc = "<?xml version='1.0' encoding='utf-16'?><r a='\xC3\xA9'>\xE2\x82\xAC</r>";
  for (bool bom : {false, true}) {
    RecordingConsumer c;
    EXPECT_EQ(Parse(rixtest::Utf16Bytes(doc, bom), c).result, 1u) << bom;
    EXPECT_THAT(c.events, ElementsAre("begin r a=\"\xC3\xA9\"", "text \xE2\x82\xAC", "end r"));
  }
  RecordingConsumer d;
  EXPECT_EQ(Parse("\xEF\xBB\xBF<r/>", d).result, 1u);
  EXPECT_THAT(d.events, ElementsAre("begin r", "end r"));
}

// Bad input ends the parse with its failure result and a message that
// names the line.
struct BadCase {
  const char *name;
  std::string doc;
  uint32_t result;
  const char *message;  // the reader's first report
};

class XmlReaderBadInput : public testing::TestWithParam<BadCase> {};

TEST_P(XmlReaderBadInput, FailsWithLineNumberedMessage) {
  const BadCase &bc = GetParam();
  RecordingConsumer c;
  auto out = Parse(bc.doc, c);
  EXPECT_EQ(out.result, bc.result);
  EXPECT_EQ(out.failure, bc.message);
}

const std::string kDeep = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "<a>";
  for (int i = 0; i < 300; ++i) s += "</a>";
  return s;
}();

INSTANTIATE_TEST_SUITE_P(
    Cases, XmlReaderBadInput,
    testing::Values(
        BadCase{"WhitespaceBeforeDeclaration", " \n<?xml version='1.0'?><r/>", 0,
                "TicketData: Invalid prolog; whitespace before prolog."},
        BadCase{"Doctype", "<!DOCTYPE r><r/>", 0, "TicketData[1]: Comment parse error; sig: '<!DO'"},
        BadCase{"EndsInsideRoot", "<r>\n<a>text", 3,
                "TicketData[2]: Document ended before the root element closed"},
        BadCase{"EmptyDocument", "", 0, "TicketData: File encoding detection failed"},
        BadCase{"UnterminatedComment", "<r>\n<!-- open", 3,
                "TicketData[2]: Document ended before the root element closed"},
        BadCase{"DoubleHyphenInComment", "<r>\n\n<!-- a -- b --></r>", 0,
                "TicketData[3]: Missing brace following comment close signature; sig: -- "},
        BadCase{"UnterminatedQuote", "<r>\n<a b='x></a></r>", 3,
                "TicketData[2]: Document ended before the root element closed"},
        BadCase{"UndeclaredElementPrefix", "<r>\n<q:a/></r>", 0,
                "TicketData[2]: Failed to resolve namespace for element; nm: q:a"},
        BadCase{"UndeclaredAttributePrefix", "<r>\n\n<a q:b='1'/></r>", 0,
                "TicketData[3]: Failed to resolve namespace for attribute; nm: b"},
        BadCase{"UnknownEntity", "<r>\n&nbsp;</r>", 0,
                "TicketData[2]: Unrecognized entity reference sequence; seq: '&nbsp;'"},
        BadCase{"UnknownEntityNamesTheRestOfTheRun", "<r>\n&nbsp; and more</r>", 0,
                "TicketData[2]: Unrecognized entity reference sequence; seq: '&nbsp; and more'"},
        BadCase{"UnknownEntityInAttribute", "<r a='x &bogus; y'/>", 0,
                "TicketData[1]: Unrecognized entity reference sequence; seq: '&bogus; y'"},
        BadCase{"BadInstructionTarget", "<r>\n<?1x data?></r>", 0,
                "TicketData[2]: Invalid starting character for XML processing target; '1'"},
        BadCase{"InstructionTargetRunsIntoJunk", "<r><?x/y?></r>", 0,
                "TicketData[1]: Failed to parse element name"},
        BadCase{"BadCharRef", "<r>&#xD800;</r>", 0,
                "TicketData[1]: Unrecognized literal code sequence; seq: '&#xD800;'"},
        BadCase{"CharRefWithoutSemicolon", "<r>&#65 </r>", 0,
                "TicketData[1]: Unrecognized literal code sequence; seq: '&#65 '"},
        BadCase{"MismatchedEnd", "<r>\n<a></b></r>", 0,
                "TicketData[2]: Element close does not match element open; nm: b, open: a"},
        BadCase{"EndWithoutStart", "</r>", 0,
                "TicketData[1]: Element close does not match element open; nm: r, open: <none>"},
        BadCase{"TextBeforeRoot", "hello<r/>", 0,
                "TicketData[1]: Character data outside the root element"},
        BadCase{"MissingAssignment", "<r a/>", 0,
                "TicketData[1]: Missing assignment following attribute name"},
        BadCase{"UnquotedValue", "<r a=1/>", 0,
                "TicketData[1]: Missing quote following attribute name assignment"},
        BadCase{"DuplicateAttribute", "<r a='1' a='2'/>", 0,
                "TicketData[1]: Duplicate attribute; nm: a"},
        BadCase{"DuplicateExpandedAttribute",
                "<r xmlns:p='urn:x' xmlns:q='urn:x' p:a='1' q:a='2'/>", 0,
                "TicketData[1]: Duplicate attribute; nm: a"},
        BadCase{"AttributesWithoutSpace", "<r a='1'b='2'/>", 0,
                "TicketData[1]: Failed to parse attribute name"},
        BadCase{"LessThanInValue", "<r a='<'/>", 0,
                "TicketData[1]: Attribute value cannot contain '<'; nm: a"},
        BadCase{"NonAsciiName", "<r>\n<\xC3\xA9/></r>", 0,
                "TicketData[2]: Invalid starting character for XML name; '\xE9'"},
        BadCase{"ControlCharacter", "<r>\n\x01</r>", 0,
                "TicketData[2]: Invalid character in document; chr: 0x0001"},
        BadCase{"Utf16BigEndianReadAsUtf8", std::string("\0<\0r\0/\0>", 8), 0,
                "TicketData[1]: Invalid character in document; chr: 0x0000"},
        BadCase{"Latin1InUtf8", "<r>\n<a>caf\xE9</a></r>", 0,
                "TicketData[1]: Invalid byte sequence for the document's encoding (utf-8)"},
        BadCase{"Utf16LittleEndianAfterUtf8Bom", "\xEF\xBB\xBF<r>x\xFF\xFEy</r>", 0,
                "TicketData[1]: Invalid byte sequence for the document's encoding (utf-8)"},
        BadCase{"Utf8AfterUtf16Bom", "\xFF\xFE<r>text</r>", 0,
                "TicketData[1]: Character data outside the root element"},
        BadCase{"LateDeclaration", "<r><?xml version='1.0'?></r>", 0,
                "TicketData[1]: XML declaration allowed only at the start of the document"},
        BadCase{"UnterminatedInstruction", "<r><?pi x></r>", 3,
                "TicketData[1]: Document ended before the root element closed"},
        BadCase{"SpaceAfterLessThan", "<r>< a/></r>", 0,
                "TicketData[1]: Invalid starting character for XML name; ' '"},
        BadCase{"AttributeInEndTag", "<r></r a='1'>", 0,
                "TicketData[1]: Element close cannot contain attributes"},
        BadCase{"NamespaceInEndTag", "<r></r xmlns='urn:x'>", 0,
                "TicketData[1]: Cannot introduce namespaces at element close"},
        BadCase{"TooDeep", kDeep, 0, "TicketData[1]: Elements nested too deeply; max: 256"}),
    [](const testing::TestParamInfo<BadCase> &info) { return info.param.name; });

TEST(XmlReader, FinishedAndFailedReadersAnswerAtOnce) {
  cmnStreamMem ok(const_cast<char *>("<r/>"), 4, 1, false);
  xmlNamespaceTbl table;
  xmlReader reader(L"s", &ok, &table, 0, 0, 64);
  RecordingConsumer c;
  EXPECT_EQ(reader.parse(&c, nullptr), 1u);
  EXPECT_EQ(reader.parse(&c, nullptr), 1u);
  EXPECT_EQ(c.events.size(), 2u);

  cmnStreamMem bad(const_cast<char *>("<r><!x></r>"), 11, 1, false);
  xmlReader failing(L"s", &bad, &table, 0, 0, 64);
  EXPECT_EQ(failing.parse(&c, nullptr), 0u);
  EXPECT_EQ(failing.getState(), uint32_t(xmlReader::StateFailed));
  EXPECT_EQ(failing.parse(&c, nullptr), 0u);
}

// The tag handling's own lines go to the platform log under the parse.
TEST(XmlReader, TagFailuresAreLoggedUnderTheParse) {
  rixtest::LogCapture log;
  RecordingConsumer c;
  EXPECT_EQ(Parse("<r>\n<a b/></r>", c).result, 0u);
  EXPECT_EQ(log.count(1, "xmlReader::parse: TicketData[2]: Failed to parse element\r\n"), 1)
      << log.all();
  RecordingConsumer refusing;
  refusing.beginResult = 0;
  refusing.beginResultFor = "a";
  EXPECT_EQ(Parse("<r>\n\n<a/></r>", refusing).result, 0u);
  EXPECT_EQ(
      log.count(1, "xmlReader::parse: TicketData[3]: Consumer failed on element begin delivery"),
      1)
      << log.all();
}

// With an error log open, reports are recorded instead of raised: a run
// whose references cannot be expanded is dropped and the parse goes on, and
// white space before a declaration gives both prolog messages.
TEST(XmlReader, WithAnErrorLogReportsAreRecorded) {
  auto texts = [](cmnErrorLog &log) {
    std::vector<std::string> out;
    for (cmnErrorLog::Entry *e : log.entries) {
      wchar_t text[600];
      uint32_t size = 600;
      if (e != nullptr && e->getMessage(text, size)) out.push_back(xmltest::Utf8(text, wcslen(text)));
    }
    return out;
  };
  {
    cmnErrorLog log(16);
    RecordingConsumer c;
    EXPECT_EQ(Parse("<r>a&nbsp;b<c/>d</r>", c).result, 1u);
    EXPECT_THAT(c.events, ElementsAre("begin r", "begin c", "end c", "text d", "end r"));
    EXPECT_THAT(texts(log), ElementsAre(HasSubstr(
                                "TicketData[1]: Unrecognized entity reference sequence; seq: "
                                "'&nbsp;b'")));
    cmnErrorLog::setActive(nullptr);
  }
  {
    cmnErrorLog log(16);
    RecordingConsumer c;
    EXPECT_EQ(Parse("\n<?xml version='1.0'?><r/>", c).result, 0u);
    EXPECT_THAT(texts(log),
                ElementsAre(HasSubstr("TicketData: Invalid prolog; whitespace before prolog."),
                            HasSubstr("TicketData: Invalid xml prolog")));
    cmnErrorLog::setActive(nullptr);
  }
}

TEST(XmlReader, LinesCountInDataCommentsAndTags) {
  RecordingConsumer c;
  auto out = Parse("<r>\n text\n <!-- one\n two -->\n <a\n b='1'\n/>\n<bad:x/></r>", c);
  EXPECT_EQ(out.result, 0u);
  EXPECT_EQ(out.failure, "TicketData[8]: Failed to resolve namespace for element; nm: bad:x");
}

}  // namespace
