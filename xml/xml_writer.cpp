// The XML writer: elements, attributes and text in UTF-8 or UTF-16.
#include "xml/xml_writer.h"

#include <cwchar>
#include <exception>
#include <new>

#include "cmn/cmn_errorlog.h"
#include "pal/pal.h"
#include "winapi/utf16.h"
#include "xml/xml_entities.h"

namespace {

const char kCtor[] = "xmlWriter::xmlWriter";
const char kDeclaration[] = "xmlWriter::addDeclaration";
const char kComment[] = "xmlWriter::addComment";
const char kBegin[] = "xmlWriter::beginElement";
const char kData[] = "xmlWriter::elementData";
const char kEnd[] = "xmlWriter::endElement";
const char kFlush[] = "xmlWriter::flush";
const char kFinish[] = "xmlWriter::end";
const char kComplete[] = "xmlWriter::completeStart";
const char kIndent[] = "xmlWriter::indent";
const uint32_t kStreamBuffer = 4096;
const uint32_t kFormatRoom = 4096;
const uint32_t kPrefixRoom = 16;

cmnTranscode *MakeStream(cmnStream *stream, uint32_t encoding) {
  if (encoding == cmnEncodingUTF8) return new cmnTranscodeUTF8(stream, cmnStream::AccessWrite,
                                                               kStreamBuffer);
  if (encoding == cmnEncodingUTF16LE) {
    return new cmnTranscodeUTF16(stream, cmnStream::AccessWrite, kStreamBuffer);
  }
  throw cmnException(cmnErrInvalidParameters, kCtor, "Invalid encoding; uCode: %u", encoding);
}

// The other exceptions of an operation that catches: logged, and the
// thread's last error says out of memory.
void ForeignException(const char *function, const char *text, const std::exception &e) {
  if (text != nullptr) {
    PalLog(PAL_LOG_ERROR, function, "%s", text);
  } else {
    PalLog(PAL_LOG_ERROR, function, "Exception - %s", e.what());
  }
  CmnSetLastError(cmnErrOutOfMemory);
}

}  // namespace

xmlWriter::xmlWriter(cmnStream *stream, uint32_t encoding, xmlNamespaceTbl *table, bool indent_,
                     bool byteOrderMark)
    : m_flags(indent_ ? FlagIndent : 0),
      m_stream(MakeStream(stream, encoding)),
      m_map(table),
      m_format(kFormatRoom),
      m_defaultNamespace(nullptr),
      m_scopeCount(1),
      m_waitingHigh(0) {
  if (byteOrderMark) {
    m_format.append(L"\xFEFF", 1);
    int err = 0;
    if (!_put(err)) {
      m_stream->release();
      m_stream = nullptr;
      throw cmnException(static_cast<cmnError_t>(err), kCtor,
                         "Failed to write byte order mark for encoding; code: %u", encoding);
    }
  }
}

xmlWriter::~xmlWriter() {
  if (m_stream != nullptr) end();
}

int xmlWriter::_streamError() const {
  return m_stream != nullptr ? static_cast<int>(m_stream->getError())
                             : static_cast<int>(cmnErrStreamClosed);
}

bool xmlWriter::_put(int &err) {
  err = 0;
  if (m_stream == nullptr) {
    err = cmnErrStreamClosed;
    return false;
  }
  uint32_t bytes = m_format.byteLength();
  try {
    m_packed.resize(bytes);
  } catch (const std::exception &) {
    err = cmnErrOutOfMemory;
    return false;
  }
  winapi::Utf16Pack(m_format.c_str(), m_format.length(), m_packed.data());
  uint32_t count = 0;
  if (!m_stream->write(m_packed.data(), bytes, count) || count != bytes) {
    err = _streamError();
    if (err == 0) err = cmnErrIOError;
    return false;
  }
  return true;
}

bool xmlWriter::addDeclaration() {
  try {
    m_format.clear();
    m_format.format(L"<?xml %ls=\"1.0\" %ls=\"%ls\"?>\n", L"version", L"encoding",
                    m_stream != nullptr ? m_stream->getEncodingName() : L"");
    int err = 0;
    if (!_put(err)) {
      PalLog(PAL_LOG_ERROR, kDeclaration,
             "Failed to write declaration string to stream; sz: %u, err: %d",
             m_format.byteLength(), err);
      return false;
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    ForeignException(kDeclaration, nullptr, e);
    return false;
  }
}

bool xmlWriter::completeStart(bool empty, bool lineEnd) {
  m_flags &= ~FlagStartOpen;
  m_format.clear();
  m_format.append(empty ? L" />\n" : L">\n", (empty ? 3 : 1) + (lineEnd ? 1 : 0));
  int err = 0;
  if (!_put(err)) {
    PalLog(PAL_LOG_ERROR, kComplete, "Could not write close for element; err: %d", err);
    return false;
  }
  return true;
}

bool xmlWriter::indent(uint32_t depth) {
  uint32_t n = depth < MaxIndent ? depth : MaxIndent;
  if (n == 0) return true;
  try {
    m_format.clear();
    for (uint32_t i = 0; i < n; ++i) m_format.append(L"\t", 1);
    int err = 0;
    if (!_put(err)) {
      throw cmnException(static_cast<cmnError_t>(err), kIndent,
                         "Failed to write indent data; sz: %u, err: %d", m_format.byteLength(),
                         err);
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &) {
    PalLog(PAL_LOG_ERROR, kIndent, "Failed to format indent; cnt: %u", n);
    CmnSetLastError(cmnErrOutOfMemory);
    return false;
  }
}

namespace {

// A reader turns a literal carriage return into a line feed, and a tab,
// line feed or carriage return in an attribute value into a space: those
// go out as character references so that they come back as written.
const wchar_t *WhitespaceReference(wchar_t c, bool attribute) {
  if (c == L'\r') return L"#13;";
  if (!attribute) return nullptr;
  if (c == L'\t') return L"#9;";
  if (c == L'\n') return L"#10;";
  return nullptr;
}

bool IsHighHalf(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowHalf(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Index of the first character XML does not allow, or -1. A surrogate half
// stands for a character only as part of a pair: a text may begin with the
// low half of a high half carried over (afterHigh), and end with a high
// half that is carried over (highMayWait).
int64_t FirstForbidden(const wchar_t *text, size_t length, bool afterHigh, bool highMayWait) {
  for (size_t i = 0; text != nullptr && i < length; ++i) {
    const wchar_t c = text[i];
    if (IsHighHalf(c)) {
      if (i + 1 < length ? IsLowHalf(text[i + 1]) : highMayWait) {
        ++i;
        continue;
      }
      return static_cast<int64_t>(i);
    }
    if (IsLowHalf(c) ? !(i == 0 && afterHigh) : !xmlIsChar(c)) return static_cast<int64_t>(i);
  }
  return -1;
}

// Such a character has no form in a document at all, not even as a
// reference: the piece holding it is refused.
bool Forbidden(const char *function, const wchar_t *text, size_t length, bool afterHigh = false,
               bool highMayWait = false) {
  int64_t at = FirstForbidden(text, length, afterHigh, highMayWait);
  if (at < 0) return false;
  PalLog(PAL_LOG_ERROR, function, "Character not allowed in XML; code: %#x, at: %u",
         static_cast<unsigned>(text[at]), static_cast<unsigned>(at));
  return true;
}

}  // namespace

bool xmlWriter::_refuseWaitingHalf(const char *function) {
  if (m_waitingHigh == 0) return false;
  PalLog(PAL_LOG_ERROR, function, "Character not allowed in XML; code: %#x, at: end of element data",
         static_cast<unsigned>(m_waitingHigh));
  m_waitingHigh = 0;
  return true;
}

void xmlWriter::escape(const wchar_t *text, uint32_t length, cmnStringW &out, bool attribute) {
  if (text == nullptr) return;
  uint32_t run = 0;
  for (uint32_t i = 0; i < length; ++i) {
    const wchar_t *name = nullptr;
    uint32_t size = 0;
    for (const xmlEntity &e : xmlEntities) {
      if (e.value == text[i]) {
        name = e.name;
        size = e.size;
        break;
      }
    }
    if (name == nullptr) {
      name = WhitespaceReference(text[i], attribute);
      if (name == nullptr) continue;
      size = static_cast<uint32_t>(wcslen(name));
    }
    out.append(text + run, i - run);
    out.append(L"&", 1);
    out.append(name, size);
    run = i + 1;
  }
  out.append(text + run, length - run);
}

bool xmlWriter::addComment(const wchar_t *text) {
  if (_refuseWaitingHalf(kComment)) return false;
  try {
    if (text == nullptr) text = L"";
    // "--" ends a comment early: the document would no longer be XML.
    if (wcsstr(text, L"--") != nullptr) {
      PalLog(PAL_LOG_ERROR, kComment, "Comment text holds \"--\"; txt: %ls", text);
      return false;
    }
    if (Forbidden(kComment, text, wcslen(text))) return false;
    if ((m_flags & FlagStartOpen) != 0 && !completeStart(false, (m_flags & FlagIndent) != 0)) {
      PalLog(PAL_LOG_ERROR, kComment, "Could not close dangling element start");
      return false;
    }
    if ((m_flags & FlagIndent) != 0 && !indent(_scopes() - 1)) {
      PalLog(PAL_LOG_ERROR, kComment, "Could not indent for comment");
      return false;
    }
    try {
      m_format.clear();
      m_format.format(L"<!-- %ls -->\n", text);
    } catch (const cmnException &) {
      throw;
    } catch (const std::exception &e) {
      ForeignException(kComment, "Failed to format comment string", e);
      return false;
    }
    int err = 0;
    if (!_put(err)) {
      PalLog(PAL_LOG_ERROR, kComment, "Failed to write comment to stream; sz: %u, err: %d",
             m_format.byteLength(), err);
      return false;
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    ForeignException(kComment, nullptr, e);
    return false;
  }
}

bool xmlWriter::beginElement(const wchar_t *localName, xmlNamespace *ns,
                             const xmlNamespaceList *declarations,
                             const xmlAttributes *attributes) {
  const wchar_t *nameText = localName != nullptr ? localName : L"";
  if (_refuseWaitingHalf(kBegin)) return false;
  if (*nameText == 0) {
    // "<" without a name is no start tag.
    PalLog(PAL_LOG_ERROR, kBegin, "Element name missing");
    return false;
  }
  uint32_t attributeCount = attributes != nullptr ? attributes->getCount() : 0;
  for (uint32_t i = 0; i < attributeCount; ++i) {
    const wchar_t *value = (*attributes)[i].value;
    if (value != nullptr && Forbidden(kBegin, value, wcslen(value))) return false;
  }
  try {
    bool indenting = (m_flags & FlagIndent) != 0;
    if ((m_flags & FlagStartOpen) != 0 && !completeStart(false, indenting)) {
      PalLog(PAL_LOG_ERROR, kBegin, "Could not close dangling start");
      return false;
    }
    if (!m_map.scopePush()) {
      PalLog(PAL_LOG_ERROR, kBegin, "Failed to push down name scope; nm: %ls, depth: %d",
             nameText, static_cast<int>(_scopes() - 1));
      return false;
    }
    ++m_scopeCount;
    if (indenting && !indent(_scopes() - 2)) {
      PalLog(PAL_LOG_ERROR, kBegin, "Could not indent to element start; nm: %ls", nameText);
      return false;
    }
    size_t count = declarations != nullptr ? declarations->size() : 0;
    std::vector<bool> marked;
    try {
      marked.assign(count, false);
    } catch (const std::exception &) {
      throw cmnException(cmnErrOutOfMemory, kBegin, "Failed to allocate name bitmask");
    }
    for (size_t i = 0; i < count; ++i) {
      xmlNamespace *d = (*declarations)[i];
      if (d == nullptr || m_map.current(d) != nullptr) continue;
      marked[i] = true;
      wchar_t buffer[kPrefixRoom];
      const wchar_t *prefix = nullptr;
      if (d != m_defaultNamespace && m_map.table() != nullptr) {
        prefix = m_map.table()->getPrefix(d, buffer, kPrefixRoom);
      }
      if (!m_map.addMap(prefix, d)) {
        cmnError_t code = CmnGetLastError();
        throw cmnException(code != 0 ? code : cmnErrOutOfMemory, kBegin,
                           "Failed to create mapping for namespace; pfx: %ls, uri: %ls",
                           prefix != nullptr ? prefix : L"",
                           d->getUri() != nullptr ? d->getUri() : L"");
      }
    }
    m_format.clear();
    m_flags |= FlagStartOpen;
    xmlName_t name{0, nameText, ns};
    m_format.append(L"<", 1);
    m_map.appendName(m_format, name);
    for (size_t i = 0; i < count; ++i) {
      if (!marked[i]) continue;
      m_format.append(L" ", 1);
      m_map.appendDeclaration(m_format, (*declarations)[i]);
    }
    int err = 0;
    if (!_put(err)) {
      PalLog(PAL_LOG_ERROR, kBegin, "Failed to write element opening to stream; nm: %ls, err: %d",
             nameText, err);
      return false;
    }
    for (uint32_t i = 0; i < attributeCount; ++i) {
      const xmlAttribute_t &a = (*attributes)[i];
      m_format.clear();
      m_format.append(L" ", 1);
      m_map.appendName(m_format, a.name);
      m_format.append(L"=\"", 2);
      if (a.value != nullptr) {
        escape(a.value, static_cast<uint32_t>(wcslen(a.value)), m_format, true);
      }
      m_format.append(L"\"", 1);
      if (!_put(err)) {
        PalLog(PAL_LOG_ERROR, kBegin, "Failed to write element attribute to stream; err: %d",
               err);
        return false;
      }
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    ForeignException(kBegin, nullptr, e);
    return false;
  }
}

bool xmlWriter::elementData(const wchar_t *text, uint32_t length) {
  if (text == nullptr) length = 0;
  // A pair split over two calls is written whole with the second, so that
  // the stream never sees half a character.
  const wchar_t high = m_waitingHigh;
  if (high != 0 && length != 0 && !IsLowHalf(text[0]) && _refuseWaitingHalf(kData)) return false;
  m_waitingHigh = 0;
  if (Forbidden(kData, text, length, high != 0, true)) return false;
  uint32_t whole = length;
  wchar_t carried = length == 0 ? high : 0;
  if (length != 0 && IsHighHalf(text[length - 1])) carried = text[--whole];
  try {
    if ((m_flags & FlagStartOpen) != 0 && !completeStart(false, false)) {
      throw cmnException(cmnErrIOError, kData, "Could not close dangling element start");
    }
    m_format.clear();
    if (high != 0 && length != 0) m_format.append(&high, 1);
    escape(text, whole, m_format);
    int err = 0;
    if (!_put(err)) {
      throw cmnException(static_cast<cmnError_t>(err), kData, "Could not write element data; sz: %u",
                         m_format.byteLength());
    }
    m_flags |= FlagHasData;
    m_waitingHigh = carried;
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    ForeignException(kData, nullptr, e);
    return false;
  }
}

bool xmlWriter::endElement(const wchar_t *localName, xmlNamespace *ns) {
  const wchar_t *nameText = localName != nullptr ? localName : L"";
  // Text that lost a waiting high half gets no end tag either.
  bool ok = !_refuseWaitingHalf(kEnd);
  try {
    bool indenting = (m_flags & FlagIndent) != 0;
    if (!ok) {
      // Refused above.
    } else if ((m_flags & FlagStartOpen) != 0) {
      if (!completeStart(true, indenting)) {
        throw cmnException(cmnErrIOError, kEnd, "Could not write immediate close for element; nm: %ls",
                           nameText);
      }
    } else {
      if ((m_flags & FlagHasData) == 0 && indenting && !indent(_scopes() - 2)) {
        throw cmnException(cmnErrIOError, kEnd, "Could not indent to ending statement; nm: %ls",
                           nameText);
      }
      m_flags &= ~FlagHasData;
      m_format.clear();
      xmlName_t name{0, nameText, ns};
      m_format.append(L"</", 2);
      m_map.appendName(m_format, name);
      m_format.append(L">\n", indenting ? 2 : 1);
      int err = 0;
      if (!_put(err)) {
        throw cmnException(static_cast<cmnError_t>(err), kEnd,
                           "Failed to write formatted data; sz: %d, err: %d",
                           static_cast<int>(m_format.byteLength()), err);
      }
    }
  } catch (const std::exception &e) {
    CmnSetLastError(CmnSetErrorFromException(kEnd, e));
    ok = false;
  }
  // The scope goes whatever happened, so the next element's depth is right.
  if (m_scopeCount > 1 && m_map.scopePop()) --m_scopeCount;
  return ok;
}

bool xmlWriter::flush() {
  if (_refuseWaitingHalf(kFlush)) return false;
  if ((m_flags & FlagStartOpen) != 0 && !completeStart(false, (m_flags & FlagIndent) != 0)) {
    PalLog(PAL_LOG_ERROR, kFlush, "Could not complete dangling start");
    return false;
  }
  if (m_stream == nullptr || !m_stream->flush()) {
    PalLog(PAL_LOG_ERROR, kFlush, "Flush of output stream failed; err: %d", _streamError());
    return false;
  }
  return true;
}

bool xmlWriter::end() {
  if (m_stream == nullptr) return true;
  const bool lone = _refuseWaitingHalf(kFinish);
  bool ok = m_stream->close() && !lone;
  if (!ok) {
    PalLog(PAL_LOG_ERROR, kFinish, "Failed to close transcoding stream; err: %u",
           static_cast<uint32_t>(m_stream->getError()));
  }
  m_stream->release();
  m_stream = nullptr;
  return ok;
}
