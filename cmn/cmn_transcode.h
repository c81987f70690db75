// Transcoding streams: buffered streams on a raw byte stream that hand
// their caller UTF-16LE text. cmnTranscodeUTF8 converts UTF-8 from its link
// into UTF-16 when read and UTF-16 into UTF-8 when written;
// cmnTranscodeUTF16 passes UTF-16LE bytes through. The caller's sizes and
// counts are bytes of UTF-16LE text (two per code unit); the buffer and the
// position count bytes on the link's side, so tell() reports the offset in
// the source.
//
// Decoding UTF-8 from outside is strict about structure: a byte that is not
// a continuation byte never continues a sequence, and overlong forms,
// encoded surrogates and values above U+10FFFF are refused. Every refused
// byte is skipped with a warning, so the next byte is read on its own.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream_buffered.h"

// Encoding codes of sniffEncoding (and of the XML reader's encoding
// argument).
enum : uint32_t {
  cmnEncodingUnknown = 0,  // not recognised: read as UTF-8
  cmnEncodingUTF8 = 1,
  cmnEncodingUTF16LE = 2,
};

class cmnTranscode : public cmnStreamBuffered {
 public:
  using cmnStreamBuffered::cmnStreamBuffered;

  virtual const wchar_t *getEncodingName() = 0;
  // Skips a byte-order mark at the current read position.
  virtual bool skipBOM() = 0;

  // Decides from the first bytes of a stream (peeked; the position does not
  // move) which encoding it holds.
  static bool sniffEncoding(cmnStream *stream, uint32_t &encoding);

 protected:
  // The checks common to the overrides: error, closed, access bit.
  bool _check(uint32_t accessBit);
};

class cmnTranscodeUTF16 : public cmnTranscode {
 public:
  using cmnTranscode::cmnTranscode;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  const wchar_t *getEncodingName() override;
  bool skipBOM() override;
};

class cmnTranscodeUTF8 : public cmnTranscode {
 public:
  using cmnTranscode::cmnTranscode;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  const wchar_t *getEncodingName() override;
  bool skipBOM() override;
  // Moves as the buffered stream does; a kept low surrogate is dropped.
  uint64_t seek(int64_t offset, uint32_t origin) override;

 private:
  // A read with room for one unit only, at a character beyond the Basic
  // Multilingual Plane, hands out its high surrogate and keeps the low one
  // for the next read; its four bytes are consumed then.
  uint32_t m_pendingLow = 0;  // 0: none
};

// On entry the counts give the input available and the output room (in
// bytes); on return the input bytes consumed and the output bytes
// produced. Output units are little-endian UTF-16, two bytes each. A
// sequence cut off by the end of the input is left unconsumed.
void TranscodeUTF8toUTF16(uint32_t &inBytes, const void *in, uint32_t &outBytes, void *outUnits);
// A high surrogate followed by a low one is one character; any other
// surrogate unit becomes U+FFFD. A high surrogate at the end of the input is
// left unconsumed.
void TranscodeUTF16toUTF8(uint32_t &inBytes, const void *inUnits, uint32_t &outBytes, void *out);

// The code point as UTF-16: 1 or 2 units, 0 above U+10FFFF.
uint32_t CmnCodePointToUTF16(uint32_t codePoint, wchar_t *out);
