// The reader against an independent parser: for each document, the event
// sequence the reader delivers equals the one libxml2's SAX2 parser
// reports, and documents libxml2 refuses are refused by the reader too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_paths.h"
#include "support/utf16_bytes.h"
#include "xml_libxml2_sax.h"
#include "xml_test_util.h"

namespace {

std::string ReadFile(const std::string &relative) {
  std::ifstream in(std::string(rixtest::SourceDir()) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Document {
  const char *name;
  std::string utf8;
};

const char *const kTicket =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!-- a print ticket -->\n"
    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
    "printschemaframework\"\n"
    "    xmlns:psk=\"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords\"\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n"
    "    xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" version=\"1\">\r\n"
    "  <psf:Feature name=\"psk:DocumentDuplex\">\r\n"
    "    <psf:Option name=\"psk:TwoSidedLongEdge\">\n"
    "      <psf:ScoredProperty name=\"psk:DuplexMode\">\n"
    "        <psf:Value xsi:type=\"xsd:QName\">psk:Manual</psf:Value>\n"
    "      </psf:ScoredProperty>\n"
    "    </psf:Option>\n"
    "  </psf:Feature>\n"
    "  <?vendor-hint keep this?>\n"
    "  <psf:ParameterInit name=\"psk:JobCopiesAllDocuments\">\n"
    "    <psf:Value xsi:type=\"xsd:integer\">2</psf:Value>\n"
    "  </psf:ParameterInit>\n"
    "</psf:PrintTicket>\n";

const std::vector<Document> &Documents() {
  static const std::vector<Document> docs = {
      {"Ticket", kTicket},
      {"NestedRedeclaredNamespaces",
       "<a xmlns='urn:d1' xmlns:p='urn:p1'><p:b xmlns:p='urn:p2' p:x='1' y='2'>"
       "<c xmlns='urn:d2'><p:d/></c><e/></p:b><p:f p:z='3'/></a>"},
      {"DefaultNamespaceUndeclared", "<a xmlns='urn:x'><b xmlns=''><c/></b></a>"},
      {"EntitiesAndCharacterReferences",
       "<r a='&lt;&amp;&gt;&quot;&apos;&#x41;&#66;'>1 &lt; 2 &amp;&amp; &#x3b1;&#946; "
       "&#x1F600;&#128512; &quot;q&quot; &apos;s&apos;</r>"},
      {"CommentsAndInstructions",
       "<?xml version='1.0'?><?before root?><!--c1--><r><!-- c2 --><?pi data with  spaces ?>"
       "x<!---->y<?empty?><?gt a>b?></r>"},
      {"XmlNamespaceAttribute", "<r xml:lang='en'><s xml:space='preserve'> </s></r>"},
      {"QuotesInValues", "<r a='\"x\"' b=\"'y'\" c='&gt;'>t</r>"},
      {"WhitespaceAndLineEnds", "<r>\r\n  a\r b\n\n</r >"},
      {"NonAsciiText", "<r v='\xC3\xA9t\xC3\xA9'>\xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80</r>"},
      {"EmptyElementsAndSpaces", "<r><a/><b /><c></c><d\n/></r>"},
      {"LongText", "<r>" + std::string(50000, 'x') + "<s/>" + std::string(20000, 'y') + "</r>"},
      {"ManyAttributes",
       [] {
         std::string s = "<r";
         for (int i = 0; i < 40; ++i) s += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
         return s + "/>";
       }()},
  };
  return docs;
}

struct Encoded {
  const char *name;
  std::string (*encode)(const std::string &);
};

// A UTF-16 document declares itself so.
std::string AsUtf16(const std::string &s, bool bom) {
  std::string text = s;
  size_t at = text.find("encoding=\"UTF-8\"");
  if (at != std::string::npos) text.replace(at, 16, "encoding=\"UTF-16\"");
  return rixtest::Utf16Bytes(text, bom);
}

const Encoded kEncodings[] = {
    {"Utf8", [](const std::string &s) { return s; }},
    {"Utf8Bom", [](const std::string &s) { return "\xEF\xBB\xBF" + s; }},
    {"Utf16", [](const std::string &s) { return AsUtf16(s, false); }},
    {"Utf16Bom", [](const std::string &s) { return AsUtf16(s, true); }},
};

TEST(XmlReaderVsLibxml2, SameEventsInEveryEncoding) {
  for (const Document &doc : Documents()) {
    for (const Encoded &enc : kEncodings) {
      std::string bytes = enc.encode(doc.utf8);
      // libxml2 tells UTF-16 without a mark only from "<?" (the reader from
      // "<" and any character).
      if (std::string(enc.name) == "Utf16" && doc.utf8.rfind("<?", 0) != 0) continue;
      xmltest::Libxml2Events expected = xmltest::ParseWithLibxml2(bytes);
      ASSERT_FALSE(expected.failed) << doc.name << " " << enc.name;
      xmltest::RecordingConsumer ours;
      auto out = xmltest::Parse(bytes, ours);
      EXPECT_EQ(out.result, 1u) << doc.name << " " << enc.name << ": " << out.failure;
      EXPECT_EQ(ours.events, expected.events) << doc.name << " " << enc.name;
    }
  }
}

TEST(XmlReaderVsLibxml2, SampleTickets) {
  for (const char *file :
       {"samples/ticket.xml", "samples/tickets/duplex-finishing.xml",
        "samples/tickets/private-pin.xml", "samples/tickets/raster-docnames.xml",
        "samples/tickets/grayscale-utf16.xml"}) {
    std::string bytes = ReadFile(file);
    ASSERT_FALSE(bytes.empty()) << file;
    xmltest::Libxml2Events expected = xmltest::ParseWithLibxml2(bytes);
    ASSERT_FALSE(expected.failed) << file;
    xmltest::RecordingConsumer ours;
    auto out = xmltest::Parse(bytes, ours);
    EXPECT_EQ(out.result, 1u) << file << ": " << out.failure;
    EXPECT_EQ(ours.events, expected.events) << file;
  }
}

// Documents that are not well-formed: libxml2 refuses each, and so does the
// reader.
TEST(XmlReaderVsLibxml2, BothRefuseMalformedDocuments) {
  const std::string bad[] = {
      "<r>",
      "<r><a></r></a>",
      "<r a='1' a='2'/>",
      "<r a=1/>",
      "<r a='<'/>",
      "<r>&unknown;</r>",
      "<r>&#0;</r>",
      "<r>&#xD800;</r>",
      "<r>&#65</r>",
      "<p:r/>",
      "<r p:a='1'/>",
      "<r><!-- a -- b --></r>",
      "<r><!-- open</r>",
      "text<r/>",
      "<r a='1'b='2'/>",
      "< r/>",
      "<r></r a='1'>",
      "<r><?xml version='1.0'?></r>",
      " <?xml version='1.0'?><r/>",
      "<?xml version='1.0' encoding='utf-8'?><r>\x01</r>",
      std::string("\0<\0r\0/\0>", 8),
      "<r xmlns:a='urn:x' xmlns:b='urn:x' a:c='1' b:c='2'/>",
  };
  for (const std::string &doc : bad) {
    xmltest::Libxml2Events expected = xmltest::ParseWithLibxml2(doc);
    EXPECT_TRUE(expected.failed) << "libxml2 accepted: " << doc;
    xmltest::RecordingConsumer ours;
    auto out = xmltest::Parse(doc, ours);
    EXPECT_NE(out.result, 1u) << "reader accepted: " << doc;
    EXPECT_THAT(out.failure, testing::StartsWith("TicketData")) << doc;
  }
}

}  // namespace
