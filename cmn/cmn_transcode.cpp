// Transcoding streams that hand their caller UTF-16LE text from UTF-8 or UTF-16
// bytes.
#include "cmn/cmn_transcode.h"

#include <cstring>

#include "pal/pal.h"

namespace {

inline void PutUnit(unsigned char *out, uint32_t at, uint32_t unit) {
  out[at] = static_cast<unsigned char>(unit & 0xFF);
  out[at + 1] = static_cast<unsigned char>((unit >> 8) & 0xFF);
}

inline uint32_t GetUnit(const unsigned char *in, uint32_t index) {
  return in[2 * index] | (static_cast<uint32_t>(in[2 * index + 1]) << 8);
}

void WarnSkipped(unsigned char byte) {
  PalLog(PAL_LOG_WARNING, "TranscodeUTF8toUTF16",
         "Unrecognized surrogate skipped for resync: key: 0x%02X", static_cast<unsigned>(byte));
}

// The length of the sequence a byte leads, or 0 for a byte that leads none
// (a continuation byte or 0xF8-0xFF).
inline uint32_t SequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

void TranscodeUTF8toUTF16(uint32_t &inBytes, const void *inPtr, uint32_t &outBytes,
                          void *outPtr) {
  static const uint32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  const unsigned char *in = static_cast<const unsigned char *>(inPtr);
  unsigned char *out = static_cast<unsigned char *>(outPtr);
  const uint32_t avail = inBytes;
  const uint32_t room = outBytes;
  uint32_t i = 0;
  uint32_t o = 0;
  while (i < avail && room - o >= 2) {
    unsigned char b0 = in[i];
    if (b0 < 0x80) {
      PutUnit(out, o, b0);
      o += 2;
      ++i;
      continue;
    }
    uint32_t need = SequenceLength(b0);
    if (need == 0) {
      WarnSkipped(b0);
      ++i;
      continue;
    }
    // A byte that is not a continuation byte ends the sequence early: the
    // lead byte is refused and that byte is read on its own.
    uint32_t have = avail - i;
    bool broken = false;
    for (uint32_t k = 1; k < need && k < have; ++k) {
      if ((in[i + k] & 0xC0) != 0x80) {
        broken = true;
        break;
      }
    }
    if (broken) {
      WarnSkipped(b0);
      ++i;
      continue;
    }
    if (have < need) break;  // cut off: wait for the rest
    uint32_t cp = b0 & (need == 2 ? 0x1F : need == 3 ? 0x0F : 0x07);
    for (uint32_t k = 1; k < need; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
    if (cp < kMinimum[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      // Overlong, beyond Unicode or an encoded surrogate: not UTF-8.
      WarnSkipped(b0);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      if (room - o < 4) break;
      uint32_t v = cp - 0x10000;
      PutUnit(out, o, 0xD800 | (v >> 10));
      PutUnit(out, o + 2, 0xDC00 | (v & 0x3FF));
      o += 4;
    } else {
      PutUnit(out, o, cp);
      o += 2;
    }
    i += need;
  }
  inBytes = i;
  outBytes = o;
}

void TranscodeUTF16toUTF8(uint32_t &inBytes, const void *inPtr, uint32_t &outBytes,
                          void *outPtr) {
  const unsigned char *in = static_cast<const unsigned char *>(inPtr);
  unsigned char *out = static_cast<unsigned char *>(outPtr);
  const uint32_t units = inBytes / 2;
  const uint32_t room = outBytes;
  uint32_t i = 0;
  uint32_t o = 0;
  while (i < units && o < room) {
    uint32_t u0 = GetUnit(in, i);
    uint32_t used = 1;
    uint32_t cp = u0;
    if (u0 >= 0xD800 && u0 <= 0xDFFF) {
      cp = 0xFFFD;
      if (u0 <= 0xDBFF) {
        if (i + 1 >= units) break;  // the second half is still to come
        uint32_t u1 = GetUnit(in, i + 1);
        if (u1 >= 0xDC00 && u1 <= 0xDFFF) {
          cp = (((u0 & 0x3FF) << 10) | (u1 & 0x3FF)) + 0x10000;
          used = 2;
        }
      }
    }
    uint32_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp >= 0x10000 ? 4 : 3;
    if (room - o < length) break;
    switch (length) {
      case 1:
        out[o] = static_cast<unsigned char>(cp);
        break;
      case 2:
        out[o] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        out[o + 1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
      case 3:
        out[o] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        out[o + 1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[o + 2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
      default:
        out[o] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        out[o + 1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        out[o + 2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        out[o + 3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        break;
    }
    o += length;
    i += used;
  }
  inBytes = i * 2;
  outBytes = o;
}

uint32_t CmnCodePointToUTF16(uint32_t codePoint, wchar_t *out) {
  if (codePoint > 0x10FFFF) return 0;
  if (codePoint < 0x10000) {
    out[0] = static_cast<wchar_t>(codePoint);
    return 1;
  }
  out[0] = static_cast<wchar_t>(0xD800 | ((codePoint - 0x10000) >> 10));
  out[1] = static_cast<wchar_t>(0xDC00 | (codePoint & 0x3FF));
  return 2;
}

// ---------------------------------------------------------------------------

bool cmnTranscode::sniffEncoding(cmnStream *stream, uint32_t &encoding) {
  unsigned char b[3] = {0, 0, 0};
  uint32_t n = 0;
  if (stream == nullptr || !stream->peek(b, 3, n, false) || n == 0) {
    PalLog(PAL_LOG_ERROR, "cmnTranscode::sniffEncoding",
           "Could not peek first three bytes of stream; err: %u",
           stream != nullptr ? stream->getError() : cmnErrInvalidParameters);
    return false;
  }
  if (n > 3) n = 3;
  if (n == 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    encoding = cmnEncodingUTF8;
  } else if (n == 3 && b[0] == 0xEF && b[1] == 0xBB) {
    encoding = cmnEncodingUnknown;
  } else if (n == 1) {
    encoding = cmnEncodingUnknown;
  } else if (b[0] == 0xFF && b[1] == 0xFE) {
    encoding = cmnEncodingUTF16LE;
  } else if (b[0] == 0x00) {
    encoding = cmnEncodingUnknown;
  } else if (b[1] == 0x00 && b[2] != 0x00) {
    encoding = cmnEncodingUTF16LE;
  } else {
    encoding = cmnEncodingUnknown;
  }
  return true;
}

bool cmnTranscode::_check(uint32_t accessBit) {
  if (isError()) return false;
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if ((access & accessBit) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// UTF-16: bytes pass through.

bool cmnTranscodeUTF16::peek(void *buffer, uint32_t size, uint32_t &out, bool) {
  if (!_check(AccessRead)) return false;
  if (count <= size && !fill()) {
    out = 0;
    return false;
  }
  out = size < count ? size : count;
  if (out != 0) memcpy(buffer, cursor, out);
  return true;
}

bool cmnTranscodeUTF16::read(void *buffer, uint32_t size, uint32_t &out) {
  if (!_check(AccessRead)) return false;
  return cmnStreamBuffered::read(buffer, size, out);
}

bool cmnTranscodeUTF16::write(const void *buffer, uint32_t size, uint32_t &out) {
  if (!_check(AccessWrite)) return false;
  return cmnStreamBuffered::write(buffer, size, out);
}

const wchar_t *cmnTranscodeUTF16::getEncodingName() { return L"utf-16"; }

bool cmnTranscodeUTF16::skipBOM() {
  if (!_check(AccessRead)) return false;
  if (count < 2 && !fill()) return false;
  if (count >= 2 && cursor[0] == 0xFF && cursor[1] == 0xFE) {
    consume(2);
    position += 2;
  }
  return true;
}

// ---------------------------------------------------------------------------
// UTF-8

bool cmnTranscodeUTF8::peek(void *buffer, uint32_t size, uint32_t &out, bool) {
  if (!_check(AccessRead)) return false;
  if (count <= size / 2 && !fill()) {
    out = 0;
    return false;
  }
  unsigned char *dest = static_cast<unsigned char *>(buffer);
  uint32_t produced = 0;
  if (m_pendingLow != 0 && size >= 2) {
    PutUnit(dest, 0, m_pendingLow);
    produced = 2;
  }
  uint32_t in = count;
  uint32_t made = size - produced;
  TranscodeUTF8toUTF16(in, cursor, made, dest + produced);
  out = produced + made;
  return true;
}

bool cmnTranscodeUTF8::read(void *buffer, uint32_t size, uint32_t &out) {
  if (!_check(AccessRead)) return false;
  unsigned char *dest = static_cast<unsigned char *>(buffer);
  uint32_t produced = 0;
  if (m_pendingLow != 0 && size >= 2) {
    PutUnit(dest, 0, m_pendingLow);
    m_pendingLow = 0;
    produced = 2;
  }
  for (;;) {
    if (count != 0 && size - produced >= 2) {
      uint32_t in = count;
      uint32_t made = size - produced;
      TranscodeUTF8toUTF16(in, cursor, made, dest + produced);
      consume(in);
      position += in;
      produced += made;
    }
    if (size - produced < 2) break;
    if (count != 0) {
      uint32_t need = SequenceLength(cursor[0]);
      if (need != 0 && need <= count) {
        // A whole character beyond the Basic Multilingual Plane is in hand
        // and only one unit fits: hand out its high half now.
        unsigned char pair[4];
        uint32_t in = need;
        uint32_t made = sizeof pair;
        TranscodeUTF8toUTF16(in, cursor, made, pair);
        if (made == 4) {
          dest[produced] = pair[0];
          dest[produced + 1] = pair[1];
          m_pendingLow = pair[2] | (uint32_t(pair[3]) << 8);
          consume(in);
          position += in;
          produced += 2;
        }
        break;
      }
      if (count == capacity) {
        // The buffer cannot hold one whole sequence.
        setError(cmnErrBufferTooSmall, false);
        out = produced;
        return false;
      }
    }
    uint32_t before = count;
    if (!fill()) {
      // The link's code stays the stream's error (the thread's store may
      // not hold one).
      out = produced;
      return false;
    }
    if (count == before) {
      // End of the data: a sequence cut off by it is not text.
      while (count != 0) {
        WarnSkipped(cursor[0]);
        consume(1);
        position += 1;
      }
      break;
    }
  }
  out = produced;
  return true;
}

bool cmnTranscodeUTF8::write(const void *buffer, uint32_t size, uint32_t &out) {
  if (!_check(AccessWrite)) return false;
  const unsigned char *src = static_cast<const unsigned char *>(buffer);
  uint32_t in = size;
  uint32_t made = freeRoom();
  TranscodeUTF16toUTF8(in, src, made, cursor + count);
  count += made;
  position += made;
  uint32_t taken = in;
  while (taken < size) {
    if (!flushBuffer()) {
      out = taken;
      return false;
    }
    uint32_t room = freeRoom();
    if (room == 0) break;
    in = size - taken;
    made = room;
    TranscodeUTF16toUTF8(in, src + taken, made, cursor + count);
    if (in == 0) break;
    count += made;
    position += made;
    taken += in;
  }
  out = taken;
  return true;
}

const wchar_t *cmnTranscodeUTF8::getEncodingName() { return L"utf-8"; }

uint64_t cmnTranscodeUTF8::seek(int64_t offset, uint32_t origin) {
  uint64_t result = cmnTranscode::seek(offset, origin);
  if (result != SeekFailed) m_pendingLow = 0;
  return result;
}

bool cmnTranscodeUTF8::skipBOM() {
  if (!_check(AccessRead)) return false;
  if (count < 3 && !fill()) return false;
  if (count >= 3 && cursor[0] == 0xEF && cursor[1] == 0xBB && cursor[2] == 0xBF) {
    consume(3);
    position += 3;
  }
  return true;
}
