// Documents made by the XML writer for its tests: the writer on a growable
// memory stream, over a namespace table with two prefixed namespaces and
// one without a table prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmn/cmn_stream_memgrow.h"
#include "xml/xml_writer.h"

namespace xmltest {

const xmlNamespaceEntry kWriterNamespaces[] = {
    {L"a", L"urn:example:a", 3},
    {L"b", L"urn:example:b", 4},
};

struct WriterSetup {
  std::unique_ptr<xmlNamespaceTbl> table{new xmlNamespaceTbl(2, kWriterNamespaces)};
  cmnStreamMemGrow *stream = new cmnStreamMemGrow;
  xmlNamespace *a = table->getById(3);
  xmlNamespace *b = table->getById(4);
  xmlNamespace *xml = table->getById(0);
  xmlNamespace *plain = table->add(L"urn:example:generated");  // "ns0000"

  ~WriterSetup() { stream->release(); }
  std::string bytes() const {
    return std::string(reinterpret_cast<const char *>(stream->getData()),
                       static_cast<size_t>(stream->getSize()));
  }
};

// Every special character, in text and in an attribute value.
inline const wchar_t *SpecialText() { return L"a&b<c>d\"e'f & <>"; }

// A root in namespace a that declares a, b and the generated namespace; a
// child that declares a again (no second declaration), with an attribute in
// b, one in the generated namespace, one in xml and one with every special
// character; text with every special character; an empty element; a
// comment; an element of no namespace.
inline bool WriteSample(WriterSetup &w, xmlWriter &writer) {
  xmlNamespaceList declare = {w.a, w.b, w.plain};
  xmlNamespaceList again = {w.a};
  xmlAttributes attributes(4);
  attributes.add(L"kind", w.b, L"x");
  attributes.add(L"gen", w.plain, L"1");
  attributes.add(L"lang", w.xml, L"en");
  attributes.add(L"special", nullptr, SpecialText());
  const wchar_t *text = SpecialText();
  bool ok = writer.addDeclaration();
  ok = ok && writer.addComment(L"made by the writer");
  ok = ok && writer.beginElement(L"root", w.a, &declare, nullptr);
  ok = ok && writer.beginElement(L"child", w.a, &again, &attributes);
  ok = ok && writer.elementData(text, static_cast<uint32_t>(wcslen(text)));
  ok = ok && writer.endElement(L"child", w.a);
  ok = ok && writer.addComment(L"inside");
  ok = ok && writer.beginElement(L"empty", w.b, nullptr, nullptr);
  ok = ok && writer.endElement(L"empty", w.b);
  ok = ok && writer.beginElement(L"none", nullptr, nullptr, nullptr);
  ok = ok && writer.beginElement(L"leaf", w.plain, nullptr, nullptr);
  ok = ok && writer.elementData(L"42", 2);
  ok = ok && writer.endElement(L"leaf", w.plain);
  ok = ok && writer.endElement(L"none", nullptr);
  ok = ok && writer.endElement(L"root", w.a);
  ok = ok && writer.end();
  return ok;
}

// The events a parser reports for the sample written without indenting
// (the reader tests' event lines).
inline std::vector<std::string> SampleEvents() {
  return {
      "comment  made by the writer ",
      "begin {urn:example:a}root xmlns=urn:example:a xmlns=urn:example:b "
      "xmlns=urn:example:generated",
      "begin {urn:example:a}child {urn:example:b}kind=\"x\" {urn:example:generated}gen=\"1\" "
      "{http://www.w3.org/XML/1998/namespace}lang=\"en\" special=\"a&b<c>d\"e'f & <>\"",
      "text a&b<c>d\"e'f & <>",
      "end {urn:example:a}child",
      "comment  inside ",
      "begin {urn:example:b}empty",
      "end {urn:example:b}empty",
      "begin none",
      "begin {urn:example:generated}leaf",
      "text 42",
      "end {urn:example:generated}leaf",
      "end none",
      "end {urn:example:a}root",
  };
}

// Tab, line feed and carriage return in an attribute value, and a carriage
// return, a tab and a line feed in text: a reader turns the literal ones
// into spaces (attributes) and line feeds (a carriage return), so they must
// arrive as character references.
inline const wchar_t *WhitespaceValue() { return L"a\tb\nc\rd  e"; }
inline const wchar_t *WhitespaceText() { return L"x\ry\tz\n\r\nw"; }

inline bool WriteWhitespace(WriterSetup &, xmlWriter &writer) {
  xmlAttributes attributes(1);
  attributes.add(L"v", nullptr, WhitespaceValue());
  const wchar_t *text = WhitespaceText();
  bool ok = writer.beginElement(L"r", nullptr, nullptr, &attributes);
  ok = ok && writer.elementData(text, static_cast<uint32_t>(wcslen(text)));
  ok = ok && writer.endElement(L"r", nullptr);
  ok = ok && writer.end();
  return ok;
}

inline std::vector<std::string> WhitespaceEvents() {
  return {"begin r v=\"a\tb\nc\rd  e\"", "text x\ry\tz\n\r\nw", "end r"};
}

}  // namespace xmltest
