// Test helpers for the XML reader: a consumer that records every event as a
// line of text, and a one-call parse of a byte string.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cmn/cmn_stream_mem.h"
#include "printticket/ticket_tables.h"
#include "winapi/utf16.h"
#include "xml/xml_consumer.h"
#include "xml/xml_reader.h"

namespace xmltest {

// "{uri}local", or "local" without namespace. The reader's xml namespace
// (whose URI is "xml") is written with the XML namespace's published URI so
// that it compares with other parsers.
inline std::string NameText(const xmlName_t &name) {
  std::string out;
  if (name.ns != nullptr) {
    std::wstring uri = name.ns->getUri() != nullptr ? name.ns->getUri() : L"";
    if (uri == L"xml") uri = L"http://www.w3.org/XML/1998/namespace";
    std::string u8;
    winapi::Utf16ToUtf8(uri, u8);
    if (!u8.empty()) out += "{" + u8 + "}";
  }
  std::string local;
  winapi::Utf16ToUtf8(name.name != nullptr ? name.name : L"", local);
  return out + local;
}

inline std::string Utf8(const wchar_t *text, size_t length) {
  std::string out;
  winapi::Utf16ToUtf8(std::wstring_view(text, length), out);
  return out;
}

// Records events; adjacent character data is merged so that sequences from
// parsers that split text differently compare equal.
class RecordingConsumer : public xmlConsumer {
 public:
  std::vector<std::string> events;
  bool keepComments = true;
  bool keepInstructions = true;
  uint32_t beginResult = 1;
  std::string beginResultFor;  // local name that gets beginResult; empty: every element

  uint32_t beginElement(const xmlName_t &name, const xmlNamespaceList &declarations,
                        xmlAttributes &attributes, void *) override {
    std::string e = "begin " + NameText(name);
    for (xmlNamespace *ns : declarations) {
      std::string u8;
      winapi::Utf16ToUtf8(ns->getUri() != nullptr ? ns->getUri() : L"", u8);
      e += " xmlns=" + u8;
    }
    for (uint32_t i = 0; i < attributes.getCount(); ++i) {
      const xmlAttribute_t &a = attributes[i];
      e += " " + NameText(a.name) + "=\"" + Utf8(a.value, wcslen(a.value)) + "\"";
    }
    events.push_back(e);
    std::string local = Utf8(name.name, wcslen(name.name));
    if (beginResultFor.empty() || beginResultFor == local) return beginResult;
    return 1;
  }
  uint32_t endElement(const xmlName_t &name, void *) override {
    events.push_back("end " + NameText(name));
    return 1;
  }
  uint32_t elementData(const wchar_t *text, uint32_t length, void *) override {
    std::string t = Utf8(text, length);
    if (!events.empty() && events.back().rfind("text ", 0) == 0) {
      events.back() += t;
    } else {
      events.push_back("text " + t);
    }
    return 1;
  }
  uint32_t comment(const wchar_t *text, uint32_t length, void *) override {
    if (keepComments) events.push_back("comment " + Utf8(text, length));
    return 1;
  }
  uint32_t instruction(const wchar_t *target, const wchar_t *data, uint32_t length,
                       void *context) override {
    uint32_t r = xmlConsumer::instruction(target, data, length, context);
    std::string t = Utf8(target, wcslen(target));
    if (keepInstructions && t != "xml") events.push_back("pi " + t + " " + Utf8(data, length));
    return r;
  }
};

struct ParseOutcome {
  uint32_t result = 0;
  std::string failure;  // the reader's first report
  bool constructed = false;
};

// Parses bytes with a fresh namespace table (the print ticket's entries
// when ticketTable is set).
inline ParseOutcome Parse(const std::string &bytes, xmlConsumer &consumer, uint32_t flags = 0,
                          uint32_t encoding = 0, bool ticketTable = false,
                          uint32_t initialChars = 8192) {
  ParseOutcome out;
  cmnStreamMem stream(const_cast<char *>(bytes.data()), static_cast<uint32_t>(bytes.size()), 1,
                      false);
  std::unique_ptr<xmlNamespaceTbl> table(
      ticketTable ? new xmlNamespaceTbl(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable)
                  : new xmlNamespaceTbl());
  try {
    xmlReader reader(L"TicketData", &stream, table.get(), flags, encoding, initialChars);
    out.constructed = true;
    out.result = reader.parse(&consumer, nullptr);
    out.failure = reader.getFailureText();
  } catch (const std::exception &) {
    out.failure = xmlReader::LastReport();
  }
  return out;
}

}  // namespace xmltest
