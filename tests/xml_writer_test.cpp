// The XML writer: exact output with and without indenting, and the output
// read back by the project's own reader (libxml2 reads the same documents
// in xml_libxml2_writer.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmn/cmn_stream_mem.h"
#include "support/cmn_log_capture.h"
#include "winapi/utf16.h"
#include "xml_test_util.h"
#include "xml_writer_sample.h"

namespace {

using xmltest::WriterSetup;

// The events without whitespace-only character data, which indenting and
// the line end after each comment add between elements.
std::vector<std::string> WithoutSpacing(const std::vector<std::string> &events) {
  std::vector<std::string> out;
  for (const std::string &e : events) {
    if (e.rfind("text ", 0) == 0 && e.find_first_not_of(" \t\n", 5) == std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

const char kIndented[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<!-- made by the writer -->\n"
    "<a:root xmlns:a=\"urn:example:a\" xmlns:b=\"urn:example:b\" "
    "xmlns:ns0000=\"urn:example:generated\">\n"
    "\t<a:child b:kind=\"x\" ns0000:gen=\"1\" xml:lang=\"en\" "
    "special=\"a&amp;b&lt;c&gt;d&quot;e&apos;f &amp; &lt;&gt;\">"
    "a&amp;b&lt;c&gt;d&quot;e&apos;f &amp; &lt;&gt;</a:child>\n"
    "\t<!-- inside -->\n"
    "\t<b:empty />\n"
    "\t<none>\n"
    "\t\t<ns0000:leaf>42</ns0000:leaf>\n"
    "\t</none>\n"
    "</a:root>\n";

TEST(XmlWriter, IndentedLayout) {
  WriterSetup w;
  xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), true, false);
  ASSERT_TRUE(xmltest::WriteSample(w, writer));
  EXPECT_EQ(kIndented, w.bytes());
}

TEST(XmlWriter, ReadBackByTheReader) {
  for (bool indent : {false, true}) {
    WriterSetup w;
    xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), indent, false);
    ASSERT_TRUE(xmltest::WriteSample(w, writer));
    xmltest::RecordingConsumer consumer;
    xmltest::ParseOutcome out = xmltest::Parse(w.bytes(), consumer);
    EXPECT_EQ(1u, out.result) << out.failure;
    EXPECT_EQ(xmltest::SampleEvents(), WithoutSpacing(consumer.events)) << indent;
  }
}

TEST(XmlWriter, Utf16WithByteOrderMark) {
  WriterSetup w;
  xmlWriter writer(w.stream, cmnEncodingUTF16LE, w.table.get(), false, true);
  ASSERT_TRUE(xmltest::WriteSample(w, writer));
  std::string bytes = w.bytes();
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(std::string("\xFF\xFE", 2), bytes.substr(0, 2));
  std::wstring units = winapi::Utf16UnpackString(bytes.data() + 2, bytes.size() - 2);
  EXPECT_EQ(0u, units.find(L"<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"));
  xmltest::RecordingConsumer consumer;
  xmltest::ParseOutcome out = xmltest::Parse(bytes, consumer);
  EXPECT_EQ(1u, out.result) << out.failure;
  EXPECT_EQ(xmltest::SampleEvents(), WithoutSpacing(consumer.events));
}

TEST(XmlWriter, NestingDepthsAndEmptyElements) {
  WriterSetup w;
  xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), true, false);
  const int kDepth = 21;
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(writer.beginElement(L"e", nullptr, nullptr, nullptr));
  for (int i = 0; i < kDepth; ++i) ASSERT_TRUE(writer.endElement(L"e", nullptr));
  // A namespace declared on a sibling is declared again: its scope ended.
  xmlNamespaceList declare = {w.a};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(writer.beginElement(L"s", w.a, &declare, nullptr));
    ASSERT_TRUE(writer.endElement(L"s", w.a));
  }
  ASSERT_TRUE(writer.end());
  std::string out = w.bytes();
  // The innermost (depth 20) is indented by 16 tabs, closed as empty.
  EXPECT_NE(std::string::npos, out.find("\n" + std::string(16, '\t') + "<e />\n"));
  EXPECT_EQ(std::string::npos, out.find(std::string(17, '\t')));
  EXPECT_EQ(0u, out.find("<e>\n\t<e>\n\t\t<e>\n"));
  EXPECT_NE(std::string::npos, out.find("</e>\n<a:s xmlns:a=\"urn:example:a\" />\n"
                                        "<a:s xmlns:a=\"urn:example:a\" />\n"));
}

TEST(XmlWriter, WhitespaceThatAReaderWouldChangeIsWrittenAsReferences) {
  WriterSetup w;
  xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), false, false);
  ASSERT_TRUE(xmltest::WriteWhitespace(w, writer));
  EXPECT_EQ("<r v=\"a&#9;b&#10;c&#13;d  e\">x&#13;y\tz\n&#13;\nw</r>", w.bytes());
  xmltest::RecordingConsumer consumer;
  xmltest::ParseOutcome out = xmltest::Parse(w.bytes(), consumer);
  EXPECT_EQ(1u, out.result) << out.failure;
  EXPECT_EQ(xmltest::WhitespaceEvents(), consumer.events);
}

// A character XML does not allow cannot be written in any form: the piece
// holding it is refused and nothing of it reaches the stream.
TEST(XmlWriter, CharactersXmlDoesNotAllowAreRefused) {
  const wchar_t *bad[] = {L"a\x01" L"b", L"\x1F",          L"x\x0B",
                          L"\xFFFE",      L"ok\xFFFF",      L"\xD800x",
                          L"a\xDC00" L"b", L"\xDBFF\xDBFF" L"c"};
  for (const wchar_t *text : bad) {
    SCOPED_TRACE(::testing::PrintToString(std::wstring(text)));
    WriterSetup w;
    rixtest::LogCapture log;
    {
      xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), false, false);
      EXPECT_FALSE(writer.addComment(text));
      xmlAttributes attributes(1);
      attributes.add(L"v", nullptr, text);
      EXPECT_FALSE(writer.beginElement(L"r", nullptr, nullptr, &attributes));
      ASSERT_TRUE(writer.beginElement(L"r", nullptr, nullptr, nullptr));
      EXPECT_FALSE(writer.elementData(text, uint32_t(wcslen(text))));
      ASSERT_TRUE(writer.endElement(L"r", nullptr));
    }
    EXPECT_EQ("<r />", w.bytes());  // the refused text left the tag empty
    EXPECT_EQ(1, log.count("xmlWriter::addComment: Character not allowed in XML"));
    EXPECT_EQ(1, log.count("xmlWriter::beginElement: Character not allowed in XML"));
    EXPECT_EQ(1, log.count("xmlWriter::elementData: Character not allowed in XML"));
  }
}

// Surrogate halves: a pair is one character, also when it comes split over
// two elementData calls (the high half waits for the next call); a half
// without its partner is refused in either encoding and nothing of it
// reaches the stream.
TEST(XmlWriter, SurrogatePairsAndLoneHalves) {
  struct Case {
    const char *name;
    std::vector<std::wstring> pieces;
    std::vector<bool> accepted;
    bool endAccepted;
    std::wstring written;  // the whole document
    std::string utf8;      // the same as UTF-8 bytes
  };
  const Case cases[] = {
      {"pair in one piece", {L"a\xD83D\xDCC4" L"b"}, {true}, true, L"<r>a\xD83D\xDCC4" L"b</r>",
       "<r>a\xF0\x9F\x93\x84" "b</r>"},
      {"pair split over two pieces", {L"a\xD83D", L"\xDCC4" L"b"}, {true, true}, true,
       L"<r>a\xD83D\xDCC4" L"b</r>", "<r>a\xF0\x9F\x93\x84" "b</r>"},
      {"empty piece between the halves", {L"\xD83D", L"", L"\xDCC4"}, {true, true, true}, true,
       L"<r>\xD83D\xDCC4</r>", "<r>\xF0\x9F\x93\x84</r>"},
      {"high half, then no low half", {L"a\xD83D", L"b"}, {true, false}, true, L"<r>a</r>",
       "<r>a</r>"},
      {"high half before the end tag", {L"a\xD83D"}, {true}, false, L"<r>a", "<r>a"},
      {"high half inside the text", {L"a\xD83D" L"b"}, {false}, true, L"<r />", "<r />"},
      {"low half alone", {L"\xDCC4" L"b"}, {false}, true, L"<r />", "<r />"},
      {"low half after a pair", {L"\xD83D\xDCC4\xDCC4"}, {false}, true, L"<r />", "<r />"},
  };
  for (const Case &c : cases) {
    for (uint32_t encoding : {cmnEncodingUTF8, cmnEncodingUTF16LE}) {
      SCOPED_TRACE(std::string(c.name) + (encoding == cmnEncodingUTF8 ? ", UTF-8" : ", UTF-16"));
      WriterSetup w;
      rixtest::LogCapture log;
      {
        xmlWriter writer(w.stream, encoding, w.table.get(), false, false);
        ASSERT_TRUE(writer.beginElement(L"r", nullptr, nullptr, nullptr));
        for (size_t i = 0; i < c.pieces.size(); ++i)
          EXPECT_EQ(writer.elementData(c.pieces[i].data(), uint32_t(c.pieces[i].size())),
                    c.accepted[i])
              << "piece " << i;
        EXPECT_EQ(writer.endElement(L"r", nullptr), c.endAccepted);
        EXPECT_TRUE(writer.end());
      }
      const std::string bytes = w.bytes();
      if (encoding == cmnEncodingUTF8)
        EXPECT_EQ(bytes, c.utf8);
      else
        EXPECT_EQ(winapi::Utf16UnpackString(bytes.data(), bytes.size()), c.written);
      const bool refused = c.accepted.back() == false || !c.endAccepted;
      EXPECT_EQ(log.count("Character not allowed in XML"), refused ? 1 : 0);
    }
  }
}

TEST(XmlWriter, RefusalsAndFailures) {
  WriterSetup w;
  try {
    xmlWriter bad(w.stream, 3, w.table.get(), false, false);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(87u, e.code);
    EXPECT_STREQ("xmlWriter::xmlWriter: Invalid encoding; uCode: 3", e.what());
  }
  rixtest::LogCapture log;
  {
    xmlWriter writer(w.stream, cmnEncodingUTF8, w.table.get(), false, false);
    // "--" would end the comment early.
    EXPECT_FALSE(writer.addComment(L"a -- b"));
    EXPECT_TRUE(log.contains("xmlWriter::addComment: Comment text holds \"--\""));
    EXPECT_FALSE(writer.beginElement(L"", nullptr, nullptr, nullptr));
    EXPECT_FALSE(writer.beginElement(nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, log.count("xmlWriter::beginElement: Element name missing"));
    EXPECT_TRUE(writer.beginElement(L"r", nullptr, nullptr, nullptr));
    EXPECT_TRUE(writer.flush());
    EXPECT_EQ("<r>", w.bytes());
    EXPECT_TRUE(writer.endElement(L"r", nullptr));
  }
  EXPECT_EQ("<r></r>", w.bytes());  // the destructor ends the document

  // A link that takes only 8 bytes: the failure shows where the buffer
  // passes its bytes on.
  char block[8];
  cmnStreamMem *small = new cmnStreamMem(block, sizeof block, cmnStream::AccessWrite, false);
  {
    xmlWriter writer(small, cmnEncodingUTF8, w.table.get(), false, false);
    small->release();
    EXPECT_TRUE(writer.beginElement(L"r", nullptr, nullptr, nullptr));
    std::wstring big(5000, L'x');
    EXPECT_FALSE(writer.elementData(big.data(), uint32_t(big.size())));
    EXPECT_TRUE(log.contains("xmlWriter::elementData: Could not write element data; sz: 10000"));
    EXPECT_FALSE(writer.end());
    EXPECT_TRUE(log.contains("xmlWriter::end: Failed to close transcoding stream"));
  }
}

}  // namespace
