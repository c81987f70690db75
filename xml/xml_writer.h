// The output half of the XML library: writes a document through a
// transcoding stream in UTF-8 or UTF-16, declares namespaces with the
// prefixes of an xmlNamespaceTbl, escapes text and attribute values, and
// optionally indents with tabs.
//
// With indenting, each start and end tag of an element that holds elements
// sits on its own line, one tab per level (at most 16); an element that
// holds only character data is written on one line; an empty element is
// its start tag closed by " />". Failures are logged under the operation's
// name and give false.
#pragma once
#include <cstdint>
#include <vector>

#include "cmn/cmn_string.h"
#include "cmn/cmn_transcode.h"
#include "xml/xml_attributes.h"
#include "xml/xml_consumer.h"
#include "xml/xml_namespace.h"

class xmlWriter {
 public:
  static constexpr uint32_t FlagIndent = 0x1;
  static constexpr uint32_t FlagStartOpen = 0x2;
  static constexpr uint32_t FlagHasData = 0x4;
  static constexpr uint32_t MaxIndent = 16;

  // encoding: cmnEncodingUTF8 (1) or cmnEncodingUTF16LE (2); anything else
  // throws cmnException(87). The byte-order mark, when asked for, is written
  // first; its failure throws with the stream's error code.
  xmlWriter(cmnStream *stream, uint32_t encoding, xmlNamespaceTbl *table, bool indent,
            bool byteOrderMark);
  ~xmlWriter();
  xmlWriter(const xmlWriter &) = delete;
  xmlWriter &operator=(const xmlWriter &) = delete;

  bool addDeclaration();
  // A text holding "--" cannot be a comment and is refused. A text, value
  // or comment holding a character XML does not allow is refused; so is a
  // surrogate half that is not part of a pair. A text whose last unit is a
  // high half keeps it for the next elementData call, which must begin with
  // its low half; any other call refuses it.
  bool addComment(const wchar_t *text);
  // declarations: namespaces to declare on the element unless an outer
  // element already did; either list may be null.
  bool beginElement(const wchar_t *localName, xmlNamespace *ns,
                    const xmlNamespaceList *declarations, const xmlAttributes *attributes);
  bool elementData(const wchar_t *text, uint32_t length);
  bool endElement(const wchar_t *localName, xmlNamespace *ns);
  bool flush();
  // Closes and lets go of the stream.
  bool end();

 protected:
  bool completeStart(bool empty, bool lineEnd);
  bool indent(uint32_t depth);
  // attribute: a value in quotes, where a tab and a line feed need
  // references too.
  void escape(const wchar_t *text, uint32_t length, cmnStringW &out, bool attribute = false);

 private:
  // Writes the format string; false with the stream's error in err.
  bool _put(int &err);
  int _streamError() const;
  // True (logged, the half dropped) when a high half still waits for its
  // low half: the call that finds it cannot complete the pair.
  bool _refuseWaitingHalf(const char *function);
  uint32_t _scopes() const { return m_scopeCount; }

  uint32_t m_flags;
  cmnTranscode *m_stream;
  xmlNamespaceMap m_map;
  cmnStringW m_format;
  xmlNamespace *m_defaultNamespace;
  uint32_t m_scopeCount;                // the map's scopes, the initial one included
  wchar_t m_waitingHigh;                // a high half that ended the last text, or 0
  std::vector<unsigned char> m_packed;  // the format string as UTF-16LE bytes
};
