// The push XML reader.
//
// The reader keeps the unread text in one growing UTF-16 buffer and scans
// one token at a time (a tag, a run of character data, a comment); a token
// is always whole in the buffer before it is handled, so names, values and
// texts are cut and expanded in place and handed to the consumer without
// copies. Lines are counted as the text is taken from the buffer; every
// message names the line at which its token starts.
#include "xml/xml_reader.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <new>
#include <unordered_set>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "cmn/cmn_stream.h"
#include "cmn/cmn_transcode.h"
#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/clear_secret.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"
#include "xml/xml_entities.h"

namespace {

const char *const kParse = "xmlReader::parse";
const char *const kParseElement = "xmlReader::parseElement";
const char *const kBufferFill = "xmlReader::_bufferFill";
const char *const kExpandRefs = "xmlReader::_expandRefs";
const char *const kParseName = "xmlReader::_parseName";

// Formats a message of the library into text; a format that fails leaves
// an empty text.
void FormatV(char *text, size_t size, const char *format, va_list args) {
  if (CmnVsnprintf(text, size, format, args) < 0) text[0] = 0;
}

// No test for CR is needed: _bufferFill passes its text through normalizeLineEnds, so a CR has
// become LF before lines are counted. U+0085 and U+2028 stay in the text as they are, but each
// still counts as one line.
bool IsLineEnd(wchar_t c) { return c == L'\n' || c == 0x85 || c == 0x2028; }

// Applied to the number in a character reference. The surrogate range is refused, so "&#xD800;"
// cannot put half a pair into the text, and so is zero, which would cut a zero-terminated value
// short.
bool IsXmlCodePoint(uint32_t cp) {
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  if (cp >= 0xD800 && cp <= 0xDFFF) return false;
  if (cp == 0xFFFE || cp == 0xFFFF) return false;
  return cp <= 0x10FFFF;
}

// The -1 for any other character is what ends the digit run in decodeReference.
int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// A zero-terminated copy, for a message, of the text from a reference on
// to the end of its text (bounded: the message is cut anyway).
void SequenceText(wchar_t *out, size_t size, const wchar_t *from, const wchar_t *end) {
  // size must be at least 1, since the terminator is written even when nothing is copied. The n +
  // 1 test keeps that last place free: with size 256 at most 255 units are copied.
  size_t n = 0;
  while (from + n < end && n + 1 < size && from[n] != 0) {
    out[n] = from[n];
    ++n;
  }
  out[n] = 0;
}

void FormatText(char *text, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(text, size, format, args);
  va_end(args);
}

// The last report of the XML library on this thread, for callers whose
// reader could not even be built.
thread_local char t_lastReport[cmnException::MessageSize];

}  // namespace

const char *xmlReader::LastReport() { return t_lastReport; }

void xmlReader::ClearLastReport() { t_lastReport[0] = 0; }

// ---------------------------------------------------------------------------
// Construction

xmlReader::xmlReader(const wchar_t *sourceName, cmnStream *source, xmlNamespaceTbl *table,
                     uint32_t flags, uint32_t encoding, uint32_t initialChars)
    : m_flags(flags & CallerFlags),
      m_sourceName(nullptr),
      m_state(StateBetween),
      m_stream(nullptr),
      m_scopes(table),
      m_buffer(initialChars) {
  // Must come before anything that can report: Report reads m_inParse and the failure fields, and
  // every message prints m_sourceName. _init sets them all.
  _init(sourceName);
  try {
    if (encoding == EncodingDetect) {
      uint32_t detected = cmnEncodingUnknown;
      if (source == nullptr || !cmnTranscode::sniffEncoding(source, detected)) {
        // ModeThrow makes this call raise, so the assignment after the block is reached with a
        // detected encoding only. m_inParse is still false here, so the text is kept for
        // LastReport and not in the reader's own failure fields.
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeThrow, "xmlReader::xmlReader",
               "%ls: File encoding detection failed", m_sourceName);
      }
      encoding = detected;
    }
    if (encoding == EncodingUTF16) {
      m_stream = new cmnTranscodeUTF16(source, 1, 4096);
    } else {
      m_stream = new cmnTranscodeUTF8(source, 1, 4096);
      // Tells _bufferFill to read in small pieces and to compare the bytes consumed with the units
      // produced. A UTF-16 source goes without both.
      m_utf8 = true;
    }
  } catch (...) {
    // An exception leaving the constructor means the destructor does not run, so the raw name copy
    // has to be freed here. m_stream needs nothing: when its new throws, the pointer was not
    // assigned.
    free(m_sourceName);
    m_sourceName = nullptr;
    throw;
  }
}

// Builds a reader with no stream: parse returns ResultFailed at once and reset returns false,
// while expandRefs and normalizeLineEnds, which work on the caller's text, need none.
xmlReader::xmlReader(const wchar_t *sourceName, xmlNamespaceTbl *table)
    : m_flags(0),
      m_sourceName(nullptr),
      m_state(StateBetween),
      m_stream(nullptr),
      m_scopes(table),
      m_buffer(0) {
  _init(sourceName);
}

void xmlReader::_init(const wchar_t *sourceName) {
  m_quote = 0;
  m_line = 1;
  m_tokenLength = 0;
  m_name.flags = 0;
  m_name.name = nullptr;
  m_name.ns = nullptr;
  m_attributes = nullptr;
  m_tokens = 0;
  m_commentTotal = 0;
  m_hasOddByte = false;
  m_oddByte = 0;
  m_inParse = false;
  m_inDataRun = false;
  m_utf8 = false;
  m_failure[0] = 0;
  m_failureKind[0] = 0;
  m_failureLine = 0;
  // A null name becomes an empty one, so the "%ls" at the head of the messages always gets a
  // string.
  m_sourceName = xmlDupString(sourceName != nullptr ? sourceName : L"");
  if (m_sourceName == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "xmlReader::xmlReader",
                       "Failed to duplicate source name");
  }
}

xmlReader::~xmlReader() {
  // The stream is null for a reader built without a source. The wipe comes before release because
  // the reader must not touch the stream's buffer once it has given up its hold on it.
  if (m_stream != nullptr) {
    // The stream's buffer holds the document's bytes as they were read.
    winapi::ClearSecret(m_stream->base, m_stream->capacity);
    m_stream->release();
  }
  winapi::ClearSecret(m_staging, sizeof m_staging);
  winapi::ClearSecret(m_failure, sizeof m_failure);
  // The remaining steps free what the reader owns through raw pointers; the scopes are popped
  // until scopePop reports that none is left.
  _freeParseLists();
  while (m_scopes.scopePop()) {
  }
  free(m_sourceName);
}

// Runs at the end of each parse that got past its first checks, and again in the destructor, so it
// must stand being called twice: the attribute pointer is nulled and release is relied on to leave
// m_name empty. The raw attributes point into the parse buffer, and the next parse makes a new
// attribute list.
void xmlReader::_freeParseLists() {
  delete m_attributes;
  m_attributes = nullptr;
  m_name.release();
  m_declarations.clear();
  m_declarations.shrink_to_fit();
  m_raw.clear();
  m_raw.shrink_to_fit();
}

// Takes the reader back to the first character of its stream, also out of StateFailed. The flags
// the caller chose stay, and so does the buffer's allocation; only its contents are dropped.
// Returns false without a stream or when the seek fails.
bool xmlReader::reset() {
  m_flags &= ~(FlagRootStarted | FlagLastWasCR);
  m_state = StateBetween;
  while (m_scopes.scopeDepth() > 1) m_scopes.scopePop();
  m_buffer.cursor = m_buffer.base;
  m_buffer.count = 0;
  m_line = 1;
  m_tokenLength = 0;
  m_quote = 0;
  m_open.clear();
  // Back at zero, parse skips the byte order mark again and _handleInstruction accepts an XML
  // declaration again.
  m_tokens = 0;
  m_hasOddByte = false;
  m_failure[0] = 0;
  m_failureKind[0] = 0;
  m_failureLine = 0;
  if (m_stream == nullptr) return false;
  return m_stream->seek(0, 0) != UINT64_MAX;
}

// ---------------------------------------------------------------------------
// Reports

void xmlReader::_keepFailure(const char *text) {
  // The first text of a parse wins. Failures are reported from the inside out, so that is the most
  // exact one: for a bad reference in an attribute, expandRefs reports the sequence first, and the
  // messages of parseElement and its callers that follow reach the log but do not replace it.
  if (m_inParse && m_failure[0] == 0 && text != nullptr) {
    strncpy(m_failure, text, sizeof m_failure - 1);
    m_failure[sizeof m_failure - 1] = 0;
  }
}

// The kind is taken from the message's format, never from its arguments:
// the format's words up to its first argument, ';' or quote.
void xmlReader::_keepFailureKind(const char *format) {
  // Like the text, the first kind of a parse is kept. Example: "%ls[%u]: Duplicate attribute; nm:
  // %ls" loses its nine leading characters, the copy stops at ';', and the kind is "Duplicate
  // attribute". "%ls[%u]: Exception - %s" stops at " - " and gives "Exception".
  if (!m_inParse || m_failureKind[0] != 0 || format == nullptr) return;
  if (strncmp(format, "%ls[%u]: ", 9) == 0)
    format += 9;
  else if (strncmp(format, "%ls: ", 5) == 0)
    format += 5;
  size_t n = 0;
  while (format[n] != 0 && n + 1 < sizeof m_failureKind && !strchr("%;'", format[n]) &&
         strncmp(format + n, " - ", 3) != 0)
    ++n;
  while (n > 0 && (format[n - 1] == ' ' || format[n - 1] == '.')) --n;
  memcpy(m_failureKind, format, n);
  m_failureKind[n] = 0;
  // A format that opens with an argument leaves no words, so a fixed one stands in; m_failureKind
  // must have room for these eight bytes.
  if (n == 0) strcpy(m_failureKind, "Failure");
  // The line of the buffer's cursor, which is where the current token starts. The message itself
  // may name a later line when it was made with _lineAt.
  m_failureLine = m_line;
}

void xmlReader::Report(xmlReader *reader, uint32_t code, uint32_t mode, const char *function,
                       const char *format, ...) {
  char text[cmnException::MessageSize];
  va_list args;
  va_start(args, format);
  FormatV(text, sizeof text, format, args);
  va_end(args);
  // Both records are taken before the text goes to the error log, since Add may raise in ModeThrow
  // and nothing after it would run. reader may be null, for a caller that has none; then only the
  // thread's last report is set.
  if (reader != nullptr) {
    reader->_keepFailureKind(format);
    reader->_keepFailure(text);
  }
  memcpy(t_lastReport, text, sizeof text);
  // The finished text is passed as an argument of "%s", not as the format, because it can hold '%'
  // characters taken from the document.
  cmnErrorLog::Add(2, code, mode, function, "%s", text);
}

// For a failure that needs no entry in the error log: the text goes to PalLog alone. It counts as
// the parse's failure if none was kept before, but LastReport does not show it.
void xmlReader::_logError(const char *function, const char *format, ...) {
  char text[cmnException::MessageSize];
  va_list args;
  va_start(args, format);
  FormatV(text, sizeof text, format, args);
  va_end(args);
  _keepFailureKind(format);
  _keepFailure(text);
  PalLog(PAL_LOG_ERROR, function, "%s", text);
}

// ---------------------------------------------------------------------------
// Character classes

bool xmlReader::isNameStart(wchar_t c) {
  // ASCII letters, '_' and ':' only, so a name that starts with any other letter is refused. The
  // colon is included because _parseName finds the prefix while it walks over name characters.
  return c == L':' || (c >= L'A' && c <= L'Z') || c == L'_' || (c >= L'a' && c <= L'z');
}

bool xmlReader::isNameChar(wchar_t c) {
  // Zero is not a name character, so loops over zero-terminated text stop at its end without a
  // length. The same holds for isSpace.
  return isNameStart(c) || c == L'-' || c == L'.' || (c >= L'0' && c <= L'9');
}

bool xmlReader::isSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x85 || c == 0x2028;
}

// ---------------------------------------------------------------------------
// The buffer

uint32_t xmlReader::compactBuffer() { return m_buffer.compact(); }

// Counts in text whose line ends are already normalised; a CR LF pair that was still two
// characters would give one line all the same, as CR is not counted.
uint32_t xmlReader::_countLines(const wchar_t *text, uint32_t length) const {
  uint32_t lines = 0;
  for (uint32_t i = 0; i < length; ++i) lines += IsLineEnd(text[i]) ? 1 : 0;
  return lines;
}

uint32_t xmlReader::_lineAt(uint32_t offset) const {
  if (offset > m_buffer.count) offset = m_buffer.count;
  return m_line + _countLines(m_buffer.cursor, offset);
}

// The lines must be counted before the cursor moves. A call that takes nothing leaves m_tokens
// alone, so that m_tokens still being zero means no markup or text has been taken yet.
void xmlReader::consume(uint32_t count) {
  if (count > m_buffer.count) count = m_buffer.count;
  m_line += _countLines(m_buffer.cursor, count);
  m_buffer.consume(count);
  if (count != 0) ++m_tokens;
}

// Works in place, since w cannot overtake r, and returns the new length. The flag outlives the
// call, so a pair split between two reads still gives one line end: "a\r" becomes "a\n", and the
// "\n" that opens the next piece is dropped. "\r\r\n" gives two line ends.
uint32_t xmlReader::normalizeLineEnds(wchar_t *text, uint32_t length) {
  uint32_t w = 0;
  for (uint32_t r = 0; r < length; ++r) {
    wchar_t c = text[r];
    if (c == L'\r') {
      text[w++] = L'\n';
      m_flags |= FlagLastWasCR;
    } else if (c == L'\n' && (m_flags & FlagLastWasCR) != 0) {
      m_flags &= ~FlagLastWasCR;  // the LF of a CR LF pair
    } else {
      text[w++] = c;
      m_flags &= ~FlagLastWasCR;
    }
  }
  return w;
}

// Makes at least wanted characters available from the cursor on. Compacting and growing may move
// the text, so callers hold offsets from the cursor across this call and fetch pointers again
// afterwards.
uint32_t xmlReader::_bufferFill(uint32_t wanted) {
  if (m_buffer.count >= wanted) return ResultDone;
  m_buffer.compact();
  if (m_buffer.capacity < wanted) {
    // Grows by at least 16384 characters at a time. With capacity 16384 and 16385 wanted, 1 is
    // missing and the buffer goes to 32768. The sum is taken in 64 bits so that it cannot wrap
    // before it is compared with MaxTokenChars, the limit on how long one token may become.
    uint32_t missing = wanted - m_buffer.capacity;
    uint32_t amount = missing > 16384 ? missing : 16384;
    uint64_t newCapacity = uint64_t(m_buffer.capacity) + amount;
    if (newCapacity > MaxTokenChars || !m_buffer.grow(amount)) {
      Report(this, cmnErrOutOfMemory, cmnErrorLog::ModeLog, kBufferFill,
             "%ls[%u]: Failed to increase maximum parse buffer size; sz: %u", m_sourceName,
             m_line, m_buffer.capacity + 16384);
      return ResultFailed;
    }
  }
  // One read may not be enough: it can deliver a single byte, or just the LF of a pair whose CR
  // came before, which adds no character. Here count is below wanted and wanted is within the
  // capacity, so there is room for at least one unit.
  while (m_buffer.count < wanted) {
    wchar_t *room = m_buffer.base + m_buffer.count;
    uint32_t roomChars = m_buffer.capacity - m_buffer.count;
    uint32_t bytes = roomChars * 2;
    // UTF-8 is read in small pieces so that a byte sequence the decoder had
    // to skip is reported near its line.
    uint32_t piece = m_utf8 ? 128 : sizeof m_staging;
    if (bytes > piece) bytes = piece;
    uint32_t offset = 0;
    // A read may end in the middle of a unit. The byte left over goes in front of the next read,
    // which asks for one byte less, so the total stays within bytes and the unpacked units within
    // the room.
    if (m_hasOddByte) {
      m_staging[0] = m_oddByte;
      offset = 1;
    }
    uint32_t got = 0;
    const uint64_t before = m_stream->tell();
    if (!m_stream->read(m_staging + offset, bytes - offset, got)) {
      uint32_t err = m_stream->getError();
      Report(this, err != 0 ? err : cmnErrIOError, cmnErrorLog::ModeLog, kBufferFill,
             "%ls[%u]: Read from source stream failed; err: %u", m_sourceName, m_line, err);
      return ResultFailed;
    }
    if (got == 0) {
      // A successful read of nothing is the end of the data.
      return ResultIncomplete;
    }
    uint32_t total = got + offset;
    uint32_t units = total / 2;
    m_hasOddByte = (total & 1) != 0;
    if (m_hasOddByte) m_oddByte = m_staging[total - 1];
    winapi::Utf16Unpack(m_staging, units, room);
    // Has to be checked before normalizeLineEnds, which drops characters: a CR LF pair is two
    // bytes in the source but one character afterwards, and the sums would no longer agree.
    if (m_utf8 && !_decodedWhole(room, units, m_stream->tell() - before)) {
      Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kBufferFill,
             "%ls[%u]: Invalid byte sequence for the document's encoding (utf-8)", m_sourceName,
             _lineAt(m_buffer.count));
      return ResultFailed;
    }
    // Only now do the new units belong to the buffered text. Until this line _lineAt could not
    // count them, so the message above names the line at which this piece begins.
    m_buffer.count += normalizeLineEnds(room, units);
  }
  return ResultDone;
}

// Whether the UTF-8 bytes a read consumed are exactly those of the units it
// produced: the decoder skips (with a warning) every byte it refuses, and a
// skipped byte is text that would be lost. A high surrogate stands for the
// four bytes of its pair (the low half may come with the next read).
bool xmlReader::_decodedWhole(const wchar_t *units, uint32_t count, uint64_t consumed) const {
  // Example: "A", U+00E9 and U+20AC need 1 + 2 + 3 = 6 bytes. If the read consumed 7, one byte was
  // passed over and the document is refused.
  uint64_t expected = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t u = static_cast<uint32_t>(units[i]);
    if (u < 0x80) {
      expected += 1;
    } else if (u < 0x800) {
      expected += 2;
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      expected += 4;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // Already counted with its high half, possibly in an earlier read.
      expected += 0;
    } else {
      expected += 3;
    }
  }
  return expected == consumed;
}

// offset is the character's distance from the cursor and serves only to find the line for the
// message.
bool xmlReader::_checkChar(wchar_t c, uint32_t offset) {
  if (xmlIsChar(c)) return true;
  Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
         "%ls[%u]: Invalid character in document; chr: 0x%04X", m_sourceName, _lineAt(offset),
         static_cast<unsigned>(c));
  return false;
}

// Skips white space between tokens, taking it from the buffer as it goes.
uint32_t xmlReader::_skipSpace() {
  for (;;) {
    // Returns ResultDone with a character that is not white space at the cursor, or the result of
    // _bufferFill when the text runs out first.
    if (m_buffer.count == 0) {
      uint32_t r = _bufferFill(1);
      if (r != ResultDone) return r;
    }
    uint32_t n = 0;
    while (n < m_buffer.count && isSpace(m_buffer.cursor[n])) ++n;
    // Does by hand what consume does, except for raising m_tokens: white space is not a token, and
    // counting it would change what the checks for the start of the document see.
    m_line += _countLines(m_buffer.cursor, n);
    m_buffer.consume(n);
    if (m_buffer.count != 0) return ResultDone;
  }
}

// ---------------------------------------------------------------------------
// References

int32_t xmlReader::scanQuoted(const wchar_t *text, uint32_t length, bool &sawAmpersand) {
  // Returns the number of characters between the quotes, or -1 when the text does not open with a
  // quote or the same quote does not follow: "'ab'" gives 2 and an empty pair 0. The other kind of
  // quote is ordinary text inside. sawAmpersand lets the caller pass over expandRefs for values
  // without references.
  sawAmpersand = false;
  if (length == 0 || (text[0] != L'"' && text[0] != L'\'')) return -1;
  wchar_t quote = text[0];
  for (uint32_t i = 1; i < length; ++i) {
    if (text[i] == quote) return static_cast<int32_t>(i - 1);
    if (text[i] == L'&') sawAmpersand = true;
  }
  return -1;
}

uint32_t xmlReader::_refLine(const wchar_t *at) const {
  // Inside a run of character data the reference's own line; inside a tag
  // the tag's line.
  if (m_inDataRun && at >= m_buffer.cursor && at < m_buffer.cursor + m_buffer.count) {
    return _lineAt(static_cast<uint32_t>(at - m_buffer.cursor));
  }
  return m_line;
}

uint32_t xmlReader::decodeReference(const wchar_t *amp, const wchar_t *end, wchar_t (&units)[2],
                                   const wchar_t **past) {
  // Expects amp to point at an '&' before end. Returns the number of units, 1 or 2, or 0 for a
  // sequence it does not accept, in which case past is left as it was. "&#65;" gives one unit,
  // 'A'; "&#x1F600;" gives the pair D83D DE00.
  const uint32_t left = static_cast<uint32_t>(end - amp - 1);
  if (left > 0 && amp[1] == L'#') {
    // "&#x" hexadecimal or "&#" decimal digits, then ';'.
    const wchar_t *p = amp + 2;
    bool hex = p < end && *p == L'x';
    if (hex) ++p;
    // 64 bits hold the largest step, 0x110000 * 16 + 15, so the value cannot wrap back into the
    // valid range before it is capped.
    uint64_t cp = 0;
    const wchar_t *digits = p;
    while (p < end) {
      int v = hex ? HexValue(*p) : (*p >= L'0' && *p <= L'9' ? *p - L'0' : -1);
      if (v < 0) break;
      cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range however long
      ++p;
    }
    // Refuses a reference without digits, without its ';', or for a number that is no XML
    // character.
    if (p == digits || p >= end || *p != L';' || !IsXmlCodePoint(static_cast<uint32_t>(cp))) return 0;
    *past = p + 1;
    return CmnCodePointToUTF16(static_cast<uint32_t>(cp), units);
  }
  for (const xmlEntity &e : xmlEntities) {
    // The length is tested first so that the comparison does not read past end. A match skips the
    // '&' and e.size characters after it.
    if (left >= e.size && wmemcmp(amp + 1, e.name, e.size) == 0) {
      units[0] = e.value;
      *past = amp + 1 + e.size;
      return 1;
    }
  }
  return 0;
}

// Writes the result over the text. That works because a reference is longer than what it stands
// for: two units take at least eight characters, as in "&#65536;", so w stays at or behind r. On
// failure length is unchanged, but the text before the bad reference may already have been
// rewritten.
bool xmlReader::expandRefs(wchar_t *text, uint32_t &length) {
  const wchar_t *end = text + length;
  wchar_t *w = text;
  const wchar_t *r = text;
  while (r < end) {
    if (*r != L'&') {
      *w++ = *r++;
      continue;
    }
    wchar_t units[2];
    const wchar_t *past = nullptr;
    const uint32_t n = decodeReference(r, end, units, &past);
    if (n == 0) {
      wchar_t seq[256];
      SequenceText(seq, 256, r, end);
      const bool numeric = end - r > 1 && r[1] == L'#';
      Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kExpandRefs,
             numeric ? "%ls[%u]: Unrecognized literal code sequence; seq: '%ls'"
                     : "%ls[%u]: Unrecognized entity reference sequence; seq: '%ls'",
             m_sourceName, _refLine(r), seq);
      return false;
    }
    for (uint32_t i = 0; i < n; ++i) *w++ = units[i];
    // Goes on behind the reference, so what was written is not looked at again: "&#38;lt;" becomes
    // the text "&lt;" and stays so.
    r = past;
  }
  length = static_cast<uint32_t>(w - text);
  return true;
}

// ---------------------------------------------------------------------------
// Names

bool xmlReader::_parseName(wchar_t *text, wchar_t *&localName, wchar_t *&end) {
  // Cuts the name in place and leaves the character at end alone, because the caller still has to
  // look at it. "p:item x" becomes "p", zero, "item x", with localName at "item" and end at the
  // space. Without a colon localName equals text, and that equality is how parseElement and
  // resolve recognise a name with no prefix.
  if (!isNameStart(*text)) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseName,
           "%ls[%u]: Invalid starting character for XML name; '%lc'", m_sourceName, m_line,
           static_cast<wint_t>(*text));
    return false;
  }
  localName = text;
  wchar_t *p = text + 1;
  for (; isNameChar(*p); ++p) {
    if (*p == L':') {
      *p = 0;
      localName = p + 1;
    }
  }
  end = p;
  return true;
}

// Unlike _parseName it leaves colons in place, so a target stays one string. end is where the
// caller checks for a separator and then writes the terminator.
bool xmlReader::_parseTarget(wchar_t *text, wchar_t *&end) {
  if (!isNameStart(*text)) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, "xmlReader::_parseTarget",
           "%ls[%u]: Invalid starting character for XML processing target; '%lc'", m_sourceName,
           m_line, static_cast<wint_t>(*text));
    return false;
  }
  wchar_t *p = text + 1;
  while (isNameChar(*p)) ++p;
  end = p;
  return true;
}

// ---------------------------------------------------------------------------
// The prolog

bool xmlReader::validateProlog() {
  // Looks past leading white space without taking it.
  uint32_t n = 0;
  for (;;) {
    while (n < m_buffer.count && isSpace(m_buffer.cursor[n])) ++n;
    if (n < m_buffer.count) break;
    if (_bufferFill(n + 1) != ResultDone) return true;  // only white space: nothing to check
  }
  if (n == 0) return true;
  // Six characters are needed to tell the declaration from a longer target: "<?xml " is refused
  // after white space, "<?xml-stylesheet" is not. If fewer remain, the text is left for the
  // scanner to judge.
  if (_bufferFill(n + 6) != ResultDone) return true;
  const wchar_t *p = m_buffer.cursor + n;
  if (wmemcmp(p, L"<?xml", 5) == 0 && (p[5] == L' ' || p[5] == L'\t' || p[5] == L'\r' ||
                                       p[5] == L'\n')) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, "xmlReader::validateProlog",
           "%ls: Invalid prolog; whitespace before prolog.", m_sourceName);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Parse

uint32_t xmlReader::parse(xmlConsumer *consumer, void *context) {
  // A finished reader answers ResultDone again without any event; a failed one stays failed until
  // reset.
  if (m_state == StateFinished) return ResultDone;
  if (m_state == StateFailed || m_stream == nullptr || consumer == nullptr) return ResultFailed;
  // Opens the failure fields for recording, and they are emptied for this parse. It is switched
  // off again before returning, so reports made outside parse do not touch them.
  m_inParse = true;
  m_failure[0] = 0;
  m_failureKind[0] = 0;
  m_failureLine = 0;
  uint32_t result = ResultFailed;
  try {
    consumer->setReader(this);
    if (m_attributes == nullptr) m_attributes = new xmlAttributes(32);
    result = ResultDone;
    // The mark can be skipped only at the very start of the stream, before _bufferFill has taken
    // anything from it; a parse that continues after a token does not come here.
    if (m_tokens == 0 && (m_flags & FlagRootStarted) == 0 && !m_stream->skipBOM()) {
      Report(this, cmnErrGeneral, cmnErrorLog::ModeLog, kParse,
             "%ls: Error skipping byteorder mark.", m_sourceName);
      result = ResultFailed;
    }
    if (result == ResultDone && (m_flags & FlagRootStarted) == 0 &&
        _bufferFill(6) == ResultDone && !validateProlog()) {
      Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
             "%ls: Invalid xml prolog", m_sourceName);
      result = ResultFailed;
    }
    while (result == ResultDone && m_state != StateFinished) result = _step(consumer, context);
  } catch (const cmnException &e) {
    m_inDataRun = false;
    _keepFailureKind("Exception");
    _keepFailure(e.what());
    result = ResultFailed;
  } catch (const std::exception &e) {
    char text[cmnException::MessageSize];
    FormatText(text, sizeof text, "%ls[%u]: Exception - %s", m_sourceName, m_line, e.what());
    _keepFailureKind("Exception");
    _keepFailure(text);
    PalLog(PAL_LOG_ERROR, kParse, "%s", text);
    result = ResultFailed;
  } catch (...) {
    _keepFailureKind("Unknown exception");
    _keepFailure("Unknown exception");
    result = ResultFailed;
  }
  if (result == ResultIncomplete) {
    try {
      _logError(kParse, "%ls[%u]: Document ended before the root element closed", m_sourceName,
                m_line);
    } catch (...) {
    }
  }
  // Only failure is final. After another result, such as a stop asked for by the consumer,
  // m_state, m_tokenLength and m_quote stay, and a later call goes on from there.
  if (result == ResultFailed) m_state = StateFailed;
  _freeParseLists();
  m_inParse = false;
  return result;
}

// Does one piece of work: either finds out what the next token is and sets the state for it, or
// scans and handles that token and returns to StateBetween. Any result other than ResultDone ends
// the loop in parse.
uint32_t xmlReader::_step(xmlConsumer *consumer, void *context) {
  switch (m_state) {
    case StateTag: {
      uint32_t r = _scanTag();
      return r == ResultDone ? _handleTag(consumer, context) : r;
    }
    case StateData:
      return _scanData(consumer, context);
    case StateComment:
      return _scanComment(consumer, context);
    default:
      break;
  }
  // Between tokens.
  if ((m_flags & FlagRootStarted) != 0 && m_scopes.scopeDepth() <= 1) {
    m_state = StateFinished;
    return ResultDone;
  }
  uint32_t r;
  // White space is skipped before the root, and inside it when the consumer wants no data.
  // Otherwise it is character data and must reach _scanData.
  if ((m_flags & (FlagDropData | FlagRootStarted)) != FlagRootStarted) {
    r = _skipSpace();
    if (r != ResultDone) return r;
  }
  // Four characters are enough to tell a comment's "<!--" from the other markup. Inside the root
  // this asks for nothing extra, as the shortest end tag, such as "</a>", has four.
  r = _bufferFill(4);
  if (r != ResultDone) {
    // Fewer than four characters left: outside the root only white space may
    // remain, inside it the end tag is missing.
    return r;
  }
  const wchar_t *p = m_buffer.cursor;
  if (p[0] == L'<') {
    m_quote = 0;
    // The token length starts behind the characters already known, so the scanners do not read
    // them again. For "<?" this also keeps the opening '?' out of the search for the end.
    if (p[1] == L'/' || p[1] == L'?') {
      m_state = StateTag;
      m_tokenLength = 2;
    } else if (p[1] == L'!') {
      if (p[2] != L'-' || p[3] != L'-') {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
               "%ls[%u]: Comment parse error; sig: '%lc%lc%lc%lc'", m_sourceName, m_line,
               static_cast<wint_t>(p[0]), static_cast<wint_t>(p[1]), static_cast<wint_t>(p[2]),
               static_cast<wint_t>(p[3]));
        return ResultFailed;
      }
      m_state = StateComment;
      m_tokenLength = 4;
      m_commentTotal = 0;
    } else {
      m_state = StateTag;
      m_tokenLength = 1;
    }
    return ResultDone;
  }
  if (!_checkChar(p[0], 0)) return ResultFailed;
  if ((m_flags & FlagRootStarted) == 0) {
    // Only markup and white space may stand outside the root element.
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Character data outside the root element", m_sourceName, m_line);
    return ResultFailed;
  }
  m_state = StateData;
  m_tokenLength = 0;
  return ResultDone;
}

// Extends the tag to the first '>' outside quotes; a processing
// instruction, whose data may hold '>' and quotes freely, to the first "?>".
uint32_t xmlReader::_scanTag() {
  // Progress is held in m_tokenLength and m_quote, not in locals, so after a refill the scan
  // continues at the next character, and a '>' inside quotes is recognised even when the quote was
  // opened before the refill.
  const bool instruction = m_buffer.cursor[1] == L'?';
  for (;;) {
    while (m_tokenLength < m_buffer.count) {
      wchar_t c = m_buffer.cursor[m_tokenLength];
      if (!_checkChar(c, m_tokenLength)) return ResultFailed;
      ++m_tokenLength;
      if (instruction) {
        if (c == L'>' && m_tokenLength >= 4 && m_buffer.cursor[m_tokenLength - 2] == L'?') {
          return ResultDone;
        }
      } else if (m_quote != 0) {
        if (c == m_quote) m_quote = 0;
      } else if (c == L'"' || c == L'\'') {
        m_quote = c;
      } else if (c == L'>') {
        return ResultDone;
      }
    }
    uint32_t r = _bufferFill(m_tokenLength + 1);
    if (r != ResultDone) return r;
  }
}

uint32_t xmlReader::_handleTag(xmlConsumer *consumer, void *context) {
  wchar_t *text = m_buffer.cursor;
  uint32_t length = m_tokenLength;
  // Counted before the handlers run, because they write into the text: in "<a\nb='1'>" the line
  // end after the name is replaced by a terminator. m_line itself moves only afterwards, so
  // messages made during handling name the line where the tag starts.
  uint32_t lines = _countLines(text, length);
  uint32_t r;
  if (text[1] == L'/') {
    text[length - 1] = 0;
    r = _handleEndTag(text, consumer, context);
  } else if (text[1] == L'?') {
    r = _handleInstruction(text, length, consumer, context);
  } else {
    // For "<a/>" the '/' at index 2 becomes the terminator, for "<a>" the '>' does; either way the
    // parser sees "a". Length 3 is the least for which the '/' is not the tag's first character
    // after '<'.
    bool empty = length >= 3 && text[length - 2] == L'/';
    text[length - (empty ? 2 : 1)] = 0;
    r = _handleStartTag(text, empty, consumer, context);
  }
  // Leaves the tag in the buffer and the line where it was, so that later messages still name it.
  // With every other result the tag is taken, and a parse that continues starts behind it.
  if (r == ResultFailed) return r;
  m_line += lines;
  m_buffer.consume(length);
  ++m_tokens;
  m_tokenLength = 0;
  m_state = StateBetween;
  return r;
}

uint32_t xmlReader::_handleEndTag(wchar_t *text, xmlConsumer *consumer, void *context) {
  // Sets m_qname and resolves m_name while the element's own scope is still open, so a prefix
  // declared on the start tag is known here too.
  if (!parseElement(text + 2, true)) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Failed to parse element close", m_sourceName, m_line);
    return ResultFailed;
  }
  if (!m_declarations.empty()) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Cannot introduce namespaces at element close", m_sourceName, m_line);
    return ResultFailed;
  }
  if (m_attributes->getCount() != 0) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Element close cannot contain attributes", m_sourceName, m_line);
    return ResultFailed;
  }
  // An end tag must close the element that is open.
  if (m_open.empty() || m_open.back() != m_qname) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Element close does not match element open; nm: %ls, open: %ls",
           m_sourceName, m_line, m_qname.c_str(),
           m_open.empty() ? L"<none>" : m_open.back().c_str());
    return ResultFailed;
  }
  // The scope is popped after the consumer has run, so it can still look up the prefixes that held
  // inside the element.
  uint32_t r = consumer->endElement(m_name, context);
  if (r == ResultFailed) {
    _logError(kParse, "%ls[%u]: Consumer failed on element end", m_sourceName, m_line);
    return ResultFailed;
  }
  m_open.pop_back();
  if (!m_scopes.scopePop()) {
    Report(this, CmnGetLastError(), cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Failed to pop element scope", m_sourceName, m_line);
    return ResultFailed;
  }
  return r;
}

uint32_t xmlReader::_handleInstruction(wchar_t *text, uint32_t length, xmlConsumer *consumer,
                                       void *context) {
  // Example: "<?pi a b?>" has length 10. The '?' at index 8 becomes the terminator, the space at 4
  // ends the target "pi", data starts at 5 and its length is 8 - 5 = 3.
  if (length < 4 || text[length - 2] != L'?') {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Malformed processing instruction", m_sourceName, m_line);
    return ResultFailed;
  }
  text[length - 2] = 0;
  wchar_t *target = text + 2;
  wchar_t *end = nullptr;
  bool ok = _parseTarget(target, end);
  if (ok && *end != 0 && !isSpace(*end)) ok = false;
  if (!ok) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, "xmlReader::parseInstruction",
           "%ls[%u]: Failed to parse element name", m_sourceName, m_line);
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Failed to parse processing instruction", m_sourceName, m_line);
    return ResultFailed;
  }
  wchar_t *data = end;
  if (*data != 0) {
    *data++ = 0;
    while (isSpace(*data)) ++data;
  }
  // The XML declaration may only open the document.
  if (wcscasecmp(target, L"xml") == 0 && m_tokens != 0) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: XML declaration allowed only at the start of the document", m_sourceName,
           m_line);
    return ResultFailed;
  }
  if ((m_flags & FlagDropInstructions) != 0) return ResultDone;
  uint32_t dataLength = static_cast<uint32_t>((text + length - 2) - data);
  uint32_t r = consumer->instruction(target, data, dataLength, context);
  if (r == ResultFailed) {
    _logError(kParse, "%ls[%u]: Consumer failed on instruction delivery", m_sourceName, m_line);
  }
  return r;
}

uint32_t xmlReader::_handleStartTag(wchar_t *text, bool empty, xmlConsumer *consumer,
                                    void *context) {
  // Tested before the scope is pushed, which bounds m_open and the scopes together.
  if (m_open.size() >= MaxDepth) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Elements nested too deeply; max: %u", m_sourceName, m_line, MaxDepth);
    return ResultFailed;
  }
  // The scope must exist before parseElement runs, because addMap puts the tag's declarations into
  // the innermost one; otherwise they would belong to the parent and outlast this element.
  if (!m_scopes.scopePush()) {
    Report(this, CmnGetLastError(), cmnErrorLog::ModeLog, kParse,
           "%ls[%u]: Failed to push element scope", m_sourceName, m_line);
    return ResultFailed;
  }
  if (!parseElement(text + 1, false)) {
    _logError(kParse, "%ls[%u]: Failed to parse element", m_sourceName, m_line);
    return ResultFailed;
  }
  uint32_t r = consumer->beginElement(m_name, m_declarations, *m_attributes, context);
  if (r == ResultFailed) {
    _logError(kParse, "%ls[%u]: Consumer failed on element begin delivery", m_sourceName,
              m_line);
    return ResultFailed;
  }
  if (empty) {
    // A begin result of 2 suppresses the end event of an empty element. In other cases endElement
    // follows at once, and a result from beginElement that stops the parse takes precedence over
    // the one from endElement.
    if (r != 2) {
      uint32_t e = consumer->endElement(m_name, context);
      if (e == ResultFailed) {
        _logError(kParse, "%ls[%u]: Consumer failed on element end delivery", m_sourceName,
                  m_line);
        return ResultFailed;
      }
      if (r == ResultDone) r = e;
    }
    // The suppressed end event's scope goes too, so that a resumed parse
    // stays balanced.
    if (!m_scopes.scopePop()) {
      Report(this, CmnGetLastError(), cmnErrorLog::ModeLog, kParse,
             "%ls[%u]: Failed to pop element scope", m_sourceName, m_line);
      return ResultFailed;
    }
  } else {
    // Kept for comparison with the end tag. An empty element has none and is not entered.
    m_open.push_back(m_qname);
  }
  // Set after the scopes are settled: for a document that is just "<a/>" the depth is back at 1
  // here, and the next _step finishes.
  m_flags |= FlagRootStarted;
  return r;
}

bool xmlReader::_checkDuplicates() {
  // Looks at resolved names, which finds what a comparison of the written ones cannot: p:x and q:x
  // are the same attribute when both prefixes stand for one namespace.
  uint32_t n = m_attributes->getCount();
  if (n < 2) return true;
  auto report = [this](const wchar_t *name) {
    Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
           "%ls[%u]: Duplicate attribute; nm: %ls", m_sourceName, m_line, name);
    return false;
  };
  // Up to 16 attributes, at most 120 comparisons, the pairs are compared directly. Larger tags use
  // a hash set, so that the cost does not grow with the square of their number.
  if (n <= 16) {
    for (uint32_t i = 1; i < n; ++i) {
      for (uint32_t j = 0; j < i; ++j) {
        if ((*m_attributes)[i].name == (*m_attributes)[j].name) {
          return report((*m_attributes)[i].name.name);
        }
      }
    }
    return true;
  }
  struct Key {
    // Compared by address, which relies on the namespace table handing out the same object for the
    // same URI.
    const xmlNamespace *ns;
    std::wstring_view name;
    bool operator==(const Key &o) const { return ns == o.ns && name == o.name; }
  };
  struct KeyHash {
    size_t operator()(const Key &k) const {
      return std::hash<std::wstring_view>()(k.name) ^ reinterpret_cast<uintptr_t>(k.ns);
    }
  };
  std::unordered_set<Key, KeyHash> seen;
  for (uint32_t i = 0; i < n; ++i) {
    const xmlAttribute_t &a = (*m_attributes)[i];
    if (!seen.insert(Key{a.name.ns, a.name.name}).second) return report(a.name.name);
  }
  return true;
}

// Expects zero-terminated text without the angle brackets, and cuts names and values out of it in
// place. Declarations enter the scopes as they are met; names are resolved only after the whole
// tag has been read. The lists filled here belong to the current tag and are emptied by the next
// call.
bool xmlReader::parseElement(wchar_t *text, bool closing) {
  try {
    m_declarations.clear();
    m_attributes->clear();
    m_raw.clear();
    m_name.release();

    // The element name follows the '<' (or "</") at once.
    wchar_t *nameStart = text;
    wchar_t *local = nullptr;
    wchar_t *end = nullptr;
    if (!_parseName(text, local, end)) return false;
    if ((*end != 0 && !isSpace(*end)) || *local == 0) {
      Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
             "%ls[%u]: Failed to parse element name", m_sourceName, m_line);
      return false;
    }
    // The qualified name as written, before its colons are cut.
    m_qname.assign(nameStart, end);
    // _parseName turned the colons into zeros; they are put back in the copy alone, as the cut
    // text is still needed for resolving.
    for (wchar_t &c : m_qname) {
      if (c == 0) c = L':';
    }
    wchar_t *p = end;
    bool spaced = false;
    if (*p != 0) {
      *p++ = 0;
      spaced = true;
    }
    while (isSpace(*p)) {
      ++p;
      spaced = true;
    }

    std::vector<std::wstring_view> rawNames;
    // The tag's end, found once: each value is scanned up to it, so a tag of
    // many attributes costs time linear in its length.
    wchar_t *const tagEnd = p + wcslen(p);
    while (*p != 0) {
      if (closing) break;  // reported by the caller as an attribute in an end tag
      wchar_t *attrName = p;
      wchar_t *attrLocal = nullptr;
      wchar_t *attrEnd = nullptr;
      // spaced is false when a value's closing quote is followed directly by more text, so
      // a="1"b="2" is refused.
      if (!spaced || !_parseName(p, attrLocal, attrEnd)) {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Failed to parse attribute name", m_sourceName, m_line);
        return false;
      }
      p = attrEnd;
      while (isSpace(*p)) ++p;
      if (*p != L'=') {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Missing assignment following attribute name", m_sourceName, m_line);
        return false;
      }
      ++p;
      while (isSpace(*p)) ++p;
      if (*p != L'"' && *p != L'\'') {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Missing quote following attribute name assignment", m_sourceName,
               m_line);
        return false;
      }
      bool amp = false;
      // Measured before anything is written: the terminator for the name may overwrite the '=',
      // and the one for the value overwrites the closing quote.
      int32_t valueLength = scanQuoted(p, static_cast<uint32_t>(tagEnd - p), amp);
      if (valueLength < 0) {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Missing quote following attribute name assignment", m_sourceName,
               m_line);
        return false;
      }
      wchar_t *value = p + 1;
      *attrEnd = 0;
      p = value + valueLength;
      *p++ = 0;
      // Taken with the zeros that replaced colons inside the view, so the later comparison covers
      // prefix and local name together.
      rawNames.emplace_back(attrName, static_cast<size_t>(attrEnd - attrName));
      // Must come before the expansion: a '<' written as a reference is allowed in a value, a
      // plain one is not.
      if (wmemchr(value, L'<', static_cast<size_t>(valueLength)) != nullptr) {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Attribute value cannot contain '<'; nm: %ls", m_sourceName, m_line,
               attrLocal);
        return false;
      }
      if (amp) {
        uint32_t n = static_cast<uint32_t>(valueLength);
        if (!expandRefs(value, n)) {
          Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
                 "%ls[%u]: Failed to expand entity references in attribute value", m_sourceName,
                 m_line);
          return false;
        }
        // The expanded value is shorter than before, so it needs a terminator at its new end.
        value[n] = 0;
      }
      bool prefixed = attrLocal != attrName;
      // The colon is already a zero, so this one comparison matches both "xmlns" and "xmlns:p".
      if (wcscmp(attrName, L"xmlns") == 0) {
        // xmlns declares the default namespace, xmlns:p the prefix p.
        const wchar_t *prefix = prefixed ? attrLocal : nullptr;
        xmlNamespace *ns = m_scopes.addMap(prefix, value);
        if (ns == nullptr) {
          Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
                 "%ls[%u]: Failed to add new namespace to namespace tables; pfx: %ls",
                 m_sourceName, m_line, prefix != nullptr ? prefix : L"");
          return false;
        }
        m_declarations.push_back(ns);
      } else {
        // Set aside until the loop is done, because a prefix may be declared after its use in the
        // same tag, as in <a p:x="1" xmlns:p="u">.
        m_raw.push_back(RawAttribute{attrName, attrLocal, value});
      }
      spaced = false;
      while (isSpace(*p)) {
        ++p;
        spaced = true;
      }
    }
    if (closing && *p != 0) {
      // An end tag carries its name only; the caller reports the rest,
      // namespace declarations apart from other attributes (neither is
      // taken into the scopes).
      bool declaration = wcsncmp(p, L"xmlns", 5) == 0 &&
                         (p[5] == L':' || p[5] == L'=' || isSpace(p[5]));
      if (declaration) {
        // The entry only makes the list non-empty, which is what _handleEndTag tests to choose its
        // message.
        m_declarations.push_back(nullptr);
      } else {
        m_attributes->add(p, nullptr, L"");
      }
    }
    // The same attribute name twice in one tag.
    for (size_t i = 1; i < rawNames.size(); ++i) {
      // The pairwise comparison is limited to 64 names, at most 2016 pairs. In larger tags the
      // attributes that are not declarations are still compared by _checkDuplicates.
      for (size_t j = 0; j < i && rawNames.size() <= 64; ++j) {
        if (rawNames[i] == rawNames[j]) {
          Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
                 "%ls[%u]: Duplicate attribute; nm: %ls", m_sourceName, m_line,
                 rawNames[i].data());
          return false;
        }
      }
    }

    // An unprefixed element takes the default namespace. No copy is made, so m_name points into
    // the parse buffer and holds until the tag is consumed.
    if (!m_scopes.resolve(nameStart, local, m_name, true, false)) {
      Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
             "%ls[%u]: Failed to resolve namespace for element; nm: %ls", m_sourceName, m_line,
             m_qname.c_str());
      return false;
    }
    for (const RawAttribute &raw : m_raw) {
      xmlNamespace *ns = nullptr;
      // An attribute without a prefix has no namespace, whatever the default is, so it is added
      // with null and needs no lookup.
      if (raw.prefix != raw.local) {
        xmlName_t resolved{0, nullptr, nullptr};
        if (!m_scopes.resolve(raw.prefix, raw.local, resolved, false, false)) {
          Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
                 "%ls[%u]: Failed to resolve namespace for attribute; nm: %ls", m_sourceName,
                 m_line, raw.local);
          return false;
        }
        ns = resolved.ns;
      }
      // Success of add is judged by whether the list has grown.
      uint32_t before = m_attributes->getCount();
      m_attributes->add(raw.local, ns, raw.value);
      if (m_attributes->getCount() == before) {
        Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, kParseElement,
               "%ls[%u]: Failed to add attribute to attribute array", m_sourceName, m_line);
        return false;
      }
    }
    return _checkDuplicates();
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    try {
      Report(this, cmnErrGeneral, cmnErrorLog::ModeLog, kParseElement,
             "%ls[%u]: Exception - %s", m_sourceName, m_line, e.what());
    } catch (const cmnException &) {
    }
    return false;
  }
}

// Character data up to the next '<'.
uint32_t xmlReader::_scanData(xmlConsumer *consumer, void *context) {
  bool drop = (m_flags & FlagDropData) != 0;
  for (;;) {
    while (m_tokenLength < m_buffer.count) {
      wchar_t c = m_buffer.cursor[m_tokenLength];
      if (c == L'<') goto complete;
      if (!_checkChar(c, m_tokenLength)) return ResultFailed;
      ++m_tokenLength;
    }
    if (drop) {
      // Dropped text leaves the buffer piece by piece, so a long run does not make it grow. Text
      // that is wanted has to stay until the next '<' is found.
      consume(m_tokenLength);
      m_tokenLength = 0;
    }
    uint32_t r = _bufferFill(m_tokenLength + 1);
    if (r != ResultDone) return r;
  }
complete:
  uint32_t length = m_tokenLength;
  uint32_t r = ResultDone;
  if (!drop && length != 0) {
    wchar_t *text = m_buffer.cursor;
    // Counted before expansion, which shortens the text and can add line ends: "&#10;" is a line
    // feed in the result but no new line of the document. For the same reason the original length,
    // not the expanded one, is consumed below.
    uint32_t lines = _countLines(text, length);
    uint32_t expanded = length;
    m_inDataRun = true;
    bool expandedOk = expandRefs(text, expanded);
    m_inDataRun = false;
    if (expandedOk) {
      // The text is passed with its length and no terminator is written behind it. It lies in the
      // parse buffer, so a consumer that wants to keep it has to copy it before returning.
      r = consumer->elementData(text, expanded, context);
      if (r == ResultFailed) {
        _logError(kParse, "%ls[%u]: Consumer failed on element data delivery; sz: %u",
                  m_sourceName, m_line, expanded);
        return ResultFailed;
      }
    }
    m_line += lines;
    m_buffer.consume(length);
    ++m_tokens;
  } else {
    consume(length);
  }
  m_tokenLength = 0;
  m_state = StateBetween;
  return r;
}

// A comment up to "-->"; "--" may not occur inside it.
uint32_t xmlReader::_scanComment(xmlConsumer *consumer, void *context) {
  bool drop = (m_flags & FlagDropComments) != 0;
  for (;;) {
    // A '-' is examined only when the two characters after it are in the buffer; any other
    // character can be passed as soon as it is there. A "-->" split between two reads is therefore
    // seen whole after the refill below.
    while (m_tokenLength + 2 < m_buffer.count || (m_tokenLength < m_buffer.count &&
                                                  m_buffer.cursor[m_tokenLength] != L'-')) {
      wchar_t c = m_buffer.cursor[m_tokenLength];
      if (c == L'-' && m_buffer.cursor[m_tokenLength + 1] == L'-') {
        wchar_t after = m_buffer.cursor[m_tokenLength + 2];
        if (after != L'>') {
          Report(this, cmnErrInvalidParameters, cmnErrorLog::ModeLog, "xmlReader::demarkComment",
                 "%ls[%u]: Missing brace following comment close signature; sig: %lc%lc%lc",
                 m_sourceName, _lineAt(m_tokenLength), static_cast<wint_t>(c),
                 static_cast<wint_t>(m_buffer.cursor[m_tokenLength + 1]),
                 static_cast<wint_t>(after));
          return ResultFailed;
        }
        // Takes in the whole "-->", so the token length now covers the comment with both its
        // delimiters.
        m_tokenLength += 3;
        goto complete;
      }
      if (!_checkChar(c, m_tokenLength)) return ResultFailed;
      ++m_tokenLength;
    }
    // As with dropped data, the part already checked is given up at once. A '-' that still waits
    // for its neighbours stays in the buffer.
    if (drop && m_tokenLength > 0) {
      m_commentTotal += m_tokenLength;
      consume(m_tokenLength);
      m_tokenLength = 0;
    }
    uint32_t r = _bufferFill(m_tokenLength + 3);
    if (r != ResultDone) return r;
  }
complete:
  uint32_t length = m_tokenLength;
  uint32_t r = ResultDone;
  if (!drop) {
    // Leaves out four characters of "<!--" and three of "-->": "<!-- hi -->" has length 11 and
    // delivers the 4 characters " hi ". This holds because nothing is consumed early when comments
    // are kept. The text is not zero-terminated.
    r = consumer->comment(m_buffer.cursor + 4, length - 7, context);
    if (r == ResultFailed) {
      _logError(kParse, "%ls[%u]: Consumer failed on comment delivery; sz: %u", m_sourceName,
                m_line, length);
      return ResultFailed;
    }
  }
  consume(length);
  m_tokenLength = 0;
  m_state = StateBetween;
  return r;
}
