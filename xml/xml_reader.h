// The push XML reader: reads one document from a byte stream, decoded as
// UTF-8 or UTF-16 through a transcoding stream, and pushes it token by token
// into an xmlConsumer. It knows no DTD, no CDATA sections and no entities
// beyond the five predefined ones, accepts names of ASCII characters only,
// and stops when the root element closes.
//
// parse returns 1 when the root element closed, 0 on failure, 3 when the
// input ended first, or the value with which a consumer event stopped the
// parse. No exception leaves it. Every failure is reported with the source
// name and the line ("%ls[%u]: ..."); the first report of a parse is kept
// and can be read back with getFailureText.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmn/cmn_buffer.h"
#include "xml/xml_cleared.h"
#include "xml/xml_attributes.h"
#include "xml/xml_consumer.h"
#include "xml/xml_namespace.h"

class cmnStream;
class cmnTranscode;

class xmlReader {
 public:
  enum : uint32_t {
    FlagRootStarted = 0x1,
    FlagDropData = 0x2,
    FlagDropComments = 0x4,
    FlagDropInstructions = 0x8,
    FlagLastWasCR = 0x1000,
    CallerFlags = FlagDropData | FlagDropComments | FlagDropInstructions,
  };
  enum : uint32_t { EncodingDetect = 0, EncodingUTF8 = 1, EncodingUTF16 = 2 };
  enum : uint32_t {
    StateBetween = 0,
    StateFinished = 1,
    StateFailed = 2,
    StateTag = 3,
    StateData = 4,
    StateComment = 5,
  };
  enum : uint32_t { ResultFailed = 0, ResultDone = 1, ResultIncomplete = 3 };

  // Deepest element nesting a document may have.
  static constexpr uint32_t MaxDepth = 256;
  // Largest single token (tag, comment or text run) in characters.
  static constexpr uint32_t MaxTokenChars = 16u << 20;

  // Encoding 0 detects the stream's encoding ("%ls: File encoding detection
  // failed" is raised when it cannot); 2 reads UTF-16LE, any other value
  // UTF-8. The table must outlive the reader.
  xmlReader(const wchar_t *sourceName, cmnStream *source, xmlNamespaceTbl *table, uint32_t flags,
            uint32_t encoding, uint32_t initialChars);
  // A reader without stream whose namespace scopes can be used; not meant
  // for parse.
  xmlReader(const wchar_t *sourceName, xmlNamespaceTbl *table);
  ~xmlReader();
  xmlReader(const xmlReader &) = delete;
  xmlReader &operator=(const xmlReader &) = delete;

  uint32_t parse(xmlConsumer *consumer, void *context);
  bool reset();

  const wchar_t *getSourceName() const { return m_sourceName; }
  uint32_t getLine() const { return m_line; }
  uint32_t getState() const { return m_state; }
  uint32_t getFlags() const { return m_flags; }
  xmlNamespaceHash &getNamespaces() { return m_scopes; }
  // The first failure reported during the last parse ("" when none).
  const char *getFailureText() const { return m_failure; }
  // What kind of failure that was, without any text of the document (the
  // fixed words of its message), and the line the reader was on; "" and 0
  // when none.
  const char *getFailureKind() const { return m_failureKind; }
  uint32_t getFailureLine() const { return m_failureLine; }

  // The name classes: ':', 'A'-'Z', '_', 'a'-'z' start a name; '-', '.' and
  // '0'-'9' may follow.
  static bool isNameStart(wchar_t c);
  static bool isNameChar(wchar_t c);
  static bool isSpace(wchar_t c);
  // The units (1 or 2) of the reference that starts at amp, its '&', and
  // one past its ';' in *past, as the parse expands it; 0 for a reference
  // the parse refuses.
  static uint32_t decodeReference(const wchar_t *amp, const wchar_t *end, wchar_t (&units)[2],
                                  const wchar_t **past);

  // A report of the XML library on behalf of a reader (which may be null):
  // formatted, kept as the reader's failure text when it is the parse's
  // first, and handed to the error log in the given mode.
  // The text of the last such report on this thread.
  static const char *LastReport();
  static void ClearLastReport();
  static void Report(xmlReader *reader, uint32_t code, uint32_t mode, const char *function,
                     const char *format, ...);

  // Separately usable pieces of the parse, with the rules the parse uses.
  // Buffer: moves the unread characters to the start (returns the free
  // room), takes count characters (counting their line ends).
  uint32_t compactBuffer();
  void consume(uint32_t count);
  // Turns CR and CR LF into LF in a span; returns the new length.
  uint32_t normalizeLineEnds(wchar_t *text, uint32_t length);
  // From an opening quote to the next occurrence of the same character:
  // the length up to (not including) the closing quote, or -1 when it does
  // not close; sawAmpersand tells whether an '&' occurred.
  static int32_t scanQuoted(const wchar_t *text, uint32_t length, bool &sawAmpersand);
  // Replaces the predefined entities and character references in place.
  bool expandRefs(wchar_t *text, uint32_t &length);
  // The prolog check: false (reported) when white space precedes an XML
  // declaration.
  bool validateProlog();

 private:
  struct RawAttribute {
    const wchar_t *prefix;  // == local when the name has no prefix
    const wchar_t *local;
    const wchar_t *value;
  };

  void _init(const wchar_t *sourceName);
  uint32_t _bufferFill(uint32_t wanted);
  uint32_t _countLines(const wchar_t *text, uint32_t length) const;
  uint32_t _lineAt(uint32_t offset) const;
  uint32_t _refLine(const wchar_t *at) const;
  bool _checkChar(wchar_t c, uint32_t offset);
  bool _decodedWhole(const wchar_t *units, uint32_t count, uint64_t consumed) const;
  uint32_t _skipSpace();
  uint32_t _step(xmlConsumer *consumer, void *context);
  uint32_t _scanTag();
  uint32_t _scanData(xmlConsumer *consumer, void *context);
  uint32_t _scanComment(xmlConsumer *consumer, void *context);
  uint32_t _handleTag(xmlConsumer *consumer, void *context);
  uint32_t _handleEndTag(wchar_t *text, xmlConsumer *consumer, void *context);
  uint32_t _handleInstruction(wchar_t *text, uint32_t length, xmlConsumer *consumer,
                              void *context);
  uint32_t _handleStartTag(wchar_t *text, bool empty, xmlConsumer *consumer, void *context);
  bool parseElement(wchar_t *text, bool closing);
  bool _parseName(wchar_t *text, wchar_t *&localName, wchar_t *&end);
  bool _parseTarget(wchar_t *text, wchar_t *&end);
  bool _checkDuplicates();
  void _logError(const char *function, const char *format, ...);
  void _keepFailure(const char *text);
  void _keepFailureKind(const char *format);
  void _freeParseLists();

  uint32_t m_flags;
  wchar_t *m_sourceName;  // owned copy
  uint32_t m_state;
  cmnTranscode *m_stream;  // owned (one reference)
  xmlNamespaceHash m_scopes;
  // Cursor = next unread character, count = unread characters. Like the
  // stream's buffer and the staging below, it holds the document's text and
  // is cleared before it is freed.
  xmlClearedBuffer m_buffer;
  wchar_t m_quote;
  uint32_t m_line;
  uint32_t m_tokenLength;

  // Per parse: the tag in hand.
  xmlName_t m_name;
  xmlNamespaceList m_declarations;
  xmlAttributes *m_attributes;
  std::vector<RawAttribute> m_raw;

  // Qualified names of the open elements, for matching their end tags.
  std::vector<std::wstring> m_open;
  std::wstring m_qname;
  uint32_t m_tokens;        // tokens handled so far (an XML declaration must be the first)
  uint32_t m_commentTotal;  // characters of a comment dropped while it is scanned
  bool m_hasOddByte;        // a UTF-16 byte waiting for its partner
  uint8_t m_oddByte;
  bool m_utf8;  // the stream decodes UTF-8
  bool m_inParse;
  bool m_inDataRun;  // expanding a run of character data (in the buffer at the cursor)
  char m_failure[512];
  char m_failureKind[96];
  uint32_t m_failureLine;
  uint8_t m_staging[4096];
};
