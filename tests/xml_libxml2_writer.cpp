// The XML writer's output read by libxml2's SAX2 parser: the same events
// as the project's own reader reports, with and without indenting, in
// UTF-8 and UTF-16.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_libxml2_sax.h"
#include "xml_test_util.h"
#include "xml_writer_sample.h"

namespace {

TEST(XmlWriterLibxml2, ReadsWhatTheWriterWrote) {
  for (uint32_t encoding : {cmnEncodingUTF8, cmnEncodingUTF16LE}) {
    for (bool indent : {false, true}) {
      SCOPED_TRACE(std::to_string(encoding) + (indent ? " indented" : ""));
      xmltest::WriterSetup w;
      xmlWriter writer(w.stream, encoding, w.table.get(), indent, encoding == cmnEncodingUTF16LE);
      ASSERT_TRUE(xmltest::WriteSample(w, writer));
      xmltest::Libxml2Events reference = xmltest::ParseWithLibxml2(w.bytes());
      EXPECT_FALSE(reference.failed);
      xmltest::RecordingConsumer consumer;
      xmltest::ParseOutcome out = xmltest::Parse(w.bytes(), consumer);
      EXPECT_EQ(1u, out.result) << out.failure;
      EXPECT_EQ(reference.events, consumer.events);
      // Every special character came through in text and attribute alike.
      bool sawText = false, sawAttribute = false;
      for (const std::string &e : reference.events) {
        if (e == "text a&b<c>d\"e'f & <>") sawText = true;
        if (e.find("special=\"a&b<c>d\"e'f & <>\"") != std::string::npos) sawAttribute = true;
      }
      EXPECT_TRUE(sawText);
      EXPECT_TRUE(sawAttribute);
    }
  }
}

TEST(XmlWriterLibxml2, WhitespaceComesBackAsWritten) {
  for (uint32_t encoding : {cmnEncodingUTF8, cmnEncodingUTF16LE}) {
    SCOPED_TRACE(encoding);
    xmltest::WriterSetup w;
    xmlWriter writer(w.stream, encoding, w.table.get(), false, encoding == cmnEncodingUTF16LE);
    ASSERT_TRUE(xmltest::WriteWhitespace(w, writer));
    xmltest::Libxml2Events reference = xmltest::ParseWithLibxml2(w.bytes());
    EXPECT_FALSE(reference.failed);
    EXPECT_EQ(xmltest::WhitespaceEvents(), reference.events);
  }
}

}  // namespace
