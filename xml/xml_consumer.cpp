// Default behaviour of the consumer and node interfaces.
#include "xml/xml_consumer.h"

#include <cwchar>
#include <cwctype>
#include <string>

#include "cmn/cmn_errorlog.h"
#include "xml/xml_reader.h"

xmlConsumer::~xmlConsumer() {}

uint32_t xmlConsumer::comment(const wchar_t *, uint32_t, void *) { return 1; }

uint32_t xmlConsumer::elementData(const wchar_t *, uint32_t, void *) { return 1; }

uint32_t xmlConsumer::endElement(const xmlName_t &, void *) { return 1; }

void xmlConsumer::setReader(xmlReader *reader) { m_reader = reader; }

namespace {

bool EqualNoCase(const wchar_t *a, uint32_t n, const wchar_t *b) {
  for (uint32_t i = 0; i < n; ++i, ++b) {
    if (*b == 0 || towlower(a[i]) != towlower(*b)) return false;
  }
  return *b == 0;
}

bool IsSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x85 || c == 0x2028;
}

}  // namespace

uint32_t xmlConsumer::instruction(const wchar_t *target, const wchar_t *data, uint32_t length,
                                  void *) {
  static const char *const kName = "xmlConsumer::instruction";
  if (target == nullptr || wcscasecmp(target, L"xml") != 0 || length == 0 || data == nullptr ||
      *data == 0) {
    return 1;
  }
  const wchar_t *source = m_reader != nullptr ? m_reader->getSourceName() : L"";
  uint32_t line = m_reader != nullptr ? m_reader->getLine() : 0;
  const wchar_t *p = data;
  const wchar_t *end = data + length;
  while (p < end && IsSpace(*p)) ++p;
  while (p < end) {
    // Pseudo-attribute name, by the reader's name rules.
    if (!xmlReader::isNameStart(*p)) {
      xmlReader::Report(m_reader, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                        "%ls[%u]: Failed to parse attribute name", source, line);
      return 0;
    }
    const wchar_t *name = p;
    while (p < end && xmlReader::isNameChar(*p)) ++p;
    uint32_t nameLength = static_cast<uint32_t>(p - name);
    while (p < end && IsSpace(*p)) ++p;
    if (p >= end || *p != L'=') {
      xmlReader::Report(m_reader, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                        "%ls[%u]: Missing assignment following attribute name", source, line);
      return 0;
    }
    ++p;
    while (p < end && IsSpace(*p)) ++p;
    if (p >= end || (*p != L'"' && *p != L'\'')) {
      xmlReader::Report(m_reader, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                        "%ls[%u]: Missing quote following attribute name assignment", source,
                        line);
      return 0;
    }
    wchar_t quote = *p++;
    const wchar_t *value = p;
    while (p < end && *p != quote) ++p;
    if (p >= end) {
      // A value that runs to the end of the declaration never closed.
      xmlReader::Report(m_reader, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                        "%ls[%u]: Missing quote following attribute name assignment", source,
                        line);
      return 0;
    }
    uint32_t valueLength = static_cast<uint32_t>(p - value);
    ++p;
    if (EqualNoCase(name, nameLength, L"encoding")) {
      if (EqualNoCase(value, valueLength, L"utf-8") || EqualNoCase(value, valueLength, L"utf-16")) {
        return 1;
      }
      // The value is not terminated in the data: hand the formatter a copy.
      std::wstring text(value, valueLength);
      xmlReader::Report(m_reader, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                        "%ls[%u]: Unrecognized encoding; enc: %ls", source, line, text.c_str());
      return 0;
    }
    while (p < end && IsSpace(*p)) ++p;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// xmlNode defaults.

xmlNode::~xmlNode() {}
bool xmlNode::nodeOp2(uint32_t, uint32_t, uint32_t) { return true; }
void xmlNode::nodeOp3(uint32_t) {}
void xmlNode::nodeOp4(uint32_t) {}
bool xmlNode::nodeOp5(uint32_t) { return false; }
uint32_t xmlNode::nodeOp6() { return 0; }
xmlNode *xmlNode::dup() { return nullptr; }
uint32_t xmlNode::nodeOp8() { return 0; }
uint32_t xmlNode::nodeOp9() { return 0; }
uint32_t xmlNode::nodeOp10() { return 0; }
uint32_t xmlNode::nodeOp11() { return 0; }
uint32_t xmlNode::nodeOp12() { return 0; }
void xmlNode::nodeOp13(uint32_t) {}
void xmlNode::nodeOp14(uint32_t) {}
void xmlNode::nodeOp15(uint32_t) {}
void xmlNode::nodeOp16(uint32_t) {}
void xmlNode::nodeOp17(uint32_t) {}
void xmlNode::nodeOp18(uint32_t, uint32_t) {}
bool xmlNode::nodeOp19(uint32_t, uint32_t) { return false; }
bool xmlNode::nodeOp20(uint32_t, uint32_t) { return true; }
bool xmlNode::nodeOp21(uint32_t, uint32_t) { return true; }
