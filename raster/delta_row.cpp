// Delta-row coder (PCL XL compression method 3) and its self-contained
// encoder/decoder pair.
#include "raster/coder_frontends.h"
#include "raster/delta_row.h"

#include <emmintrin.h>

#include <cstring>

#include "host/host_services.h"
#include "pal/pal.h"
#include "winapi/lasterror.h"

namespace {

constexpr DWORD kImageDecodeFailed = 0x2000000B;

// The most bytes one coded row of n bytes can take, length field included.
uint64_t WorstCaseRow(uint32_t n) { return uint64_t(n) + (uint64_t(n) + 7) / 8 + 2; }

// Command byte, offset extension, then the replacement bytes.
uint8_t *PutCommand(uint8_t *out, uint32_t count, uint32_t offset, const uint8_t *bytes) {
  if (offset < 31) {
    *out++ = uint8_t(((count - 1) << 5) | offset);
  } else {
    *out++ = uint8_t(((count - 1) << 5) | 31);
    uint32_t rest = offset - 31;
    while (rest >= 255) {
      *out++ = 255;
      rest -= 255;
    }
    *out++ = uint8_t(rest);
  }
  std::memcpy(out, bytes, count);
  return out + count;
}

// The first byte at or after i where row and seed differ, or n; 16 bytes
// are compared at a time.
inline uint32_t NextChange(const uint8_t *row, const uint8_t *seed, uint32_t i, uint32_t n) {
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(seed + i));
    const uint32_t changed = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) & 0xFFFF;
    if (changed != 0) return i + uint32_t(__builtin_ctz(changed));
  }
  while (i < n && row[i] == seed[i]) ++i;
  return i;
}

// The changed bytes from s on (byte s is changed), at most 8: one command.
inline uint32_t ChangedRun(const uint8_t *row, const uint8_t *seed, uint32_t s, uint32_t n) {
  const uint32_t most = n - s < 8 ? n - s : 8;
  if (s + 16 <= n) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(seed + s));
    // Bit 8 stops the count at 8 bytes.
    const uint32_t same = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) | 0x100;
    return uint32_t(__builtin_ctz(same));
  }
  uint32_t count = 1;
  while (count < most && row[s + count] != seed[s + count]) ++count;
  return count;
}

// Codes one row of n bytes against seed at the cursor: two bytes of row
// length, then the commands. False when the row's commands do not fit the
// length field (the cursor then stays where it was).
bool DRCompressRow(DRCompressionState *ds, const uint8_t *row, const uint8_t *seed, uint32_t n) {
  uint8_t *lengthField = ds->outputCursor;
  ds->outputCursor += 2;
  uint8_t *commandsStart = ds->outputCursor;

  // Each command replaces the changed bytes from the next change on, up to
  // 8 of them; its offset counts the unchanged bytes since the end of the
  // previous replacement.
  uint32_t lastEnd = 0;
  uint8_t *out = ds->outputCursor;
  uint8_t *const end = ds->outputStart + ds->outputSize;
  for (uint32_t i = 0;;) {
    const uint32_t start = NextChange(row, seed, i, n);
    if (start >= n) break;
    const uint32_t count = ChangedRun(row, seed, start, n);
    const uint32_t offset = start - lastEnd;
    if (offset < 31 && start + 8 <= n && out + 9 <= end) {
      // The common command of a busy row: its byte and the replacement
      // bytes, copied as 8 (the bytes past the count are overwritten by
      // the next command or lie past the coded data).
      *out = uint8_t(((count - 1) << 5) | offset);
      std::memcpy(out + 1, row + start, 8);
      out += 1 + count;
    } else {
      out = PutCommand(out, count, offset, row + start);
    }
    lastEnd = start + count;
    i = lastEnd;
  }
  if (lastEnd != 0) ds->inputPosition = row + lastEnd;
  ds->outputCursor = out;

  uint32_t length = uint32_t(ds->outputCursor - commandsStart);
  if (length > DR_MAX_ROW_COMMAND_BYTES) {
    HostLog(RIX_LOG_ERROR, "DRCompressRow",
            "Row commands exceed the row length field; sz: %u, max sz: %u", length,
            (uint32_t)DR_MAX_ROW_COMMAND_BYTES);
    ds->outputCursor = lengthField;
    return false;
  }
  lengthField[0] = uint8_t(length & 0xFF);
  lengthField[1] = uint8_t(length >> 8);
  return true;
}

// True when the buffer cannot take another worst-case row.
bool DRIsBuffFull(DRCompressionState *ds) {
  uint32_t used = uint32_t(ds->outputCursor - ds->outputStart);
  uint32_t max = ds->outputSize;
  if (used > max) {
    HostLog(RIX_LOG_ERROR, "DRIsBuffFull",
            "Current buffer is greater than max size; sz: %i, max sz: %i", used, max);
    return true;
  }
  return max - used < ds->worstCaseRow;
}

}  // namespace

DRCompressionState *DRCreateState(void) {
  return static_cast<DRCompressionState *>(PalCalloc(sizeof(DRCompressionState)));
}

void DRDestroyState(DRCompressionState *state) {
  if (state == nullptr) return;
  PalFree(state->seedRow);
  PalFree(state);
}

int32_t DRBeginCompression(DRCompressionState *ds, uint32_t bytesPerRow) {
  if (ds == nullptr || ds->outputStart == nullptr) {
    HostLog(RIX_LOG_ERROR, "DRBeginCompression", "No Delta Row Compression State Allocated");
    return 0;
  }
  ds->outputCursor = ds->outputStart;
  uint64_t worst = WorstCaseRow(bytesPerRow);
  if (worst > ds->outputSize) {
    HostLog(RIX_LOG_ERROR, "DRBeginCompression",
            "Unable to compress data; size too big; sz: %i", (uint32_t)worst);
    ds->bytesPerRow = 0;
    ds->worstCaseRow = 0;
    return 0;
  }
  ds->bytesPerRow = bytesPerRow;
  ds->worstCaseRow = uint32_t(worst);
  if (ds->seedRow == nullptr || ds->seedRowSize < bytesPerRow) {
    PalFree(ds->seedRow);
    ds->seedRow = static_cast<uint8_t *>(PalCalloc(bytesPerRow ? bytesPerRow : 1));
    ds->seedRowSize = ds->seedRow ? bytesPerRow : 0;
    if (ds->seedRow == nullptr) {
      ds->bytesPerRow = 0;
      return 0;
    }
  }
  return 1;
}

uint32_t DRWriteCommand(DRCompressionState *ds, uint32_t count, uint32_t endOffset) {
  if (ds == nullptr || ds->outputStart == nullptr) {
    HostLog(RIX_LOG_ERROR, "DRBeginCompression", "No Delta Row Compression State Allocated");
    return 0;
  }
  uint8_t *before = ds->outputCursor;
  ds->outputCursor = PutCommand(before, count, endOffset - count, ds->inputPosition - count);
  return uint32_t(ds->outputCursor - before);
}

uint32_t DRDeltaCompress(DRCompressionState *ds, RixCoderWork *work, RixRowBlock *request) {
  if (request == nullptr || work == nullptr ||
      (request->data == nullptr && request->rowsDone < request->rows)) {
    HostLog(RIX_LOG_ERROR, "DRDeltaCompress", "No Compression State information");
    return 0;
  }
  const uint32_t n = request->bytesPerRow;
  const uint32_t rows = request->rows;
  if (request->rowsDone >= rows) return 0;  // nothing (left) to code

  // Buffer: enough for the whole request, at most the byte limit.
  uint64_t want = uint64_t(rows) * WorstCaseRow(n);
  uint32_t size = want < request->byteLimit ? uint32_t(want) : request->byteLimit;
  bool replaced = false;
  if (work->buffer == nullptr || work->size < size) {
    PalFree(work->buffer);
    work->buffer = static_cast<uint8_t *>(PalMalloc(size ? size : 1));
    work->size = work->buffer ? size : 0;
    replaced = true;
    if (work->buffer == nullptr)
      HostLog(RIX_LOG_ERROR, "DRDeltaCompress", "Unable to allocate space for buffer; request: %i",
              size);
  }

  if (ds == nullptr) {
    HostLog(RIX_LOG_ERROR, "DRDeltaCompress", "No Delta Row Compression State Allocated");
    return 0;
  }
  ds->outputStart = work->buffer;
  ds->outputSize = work->size;
  if (ds->outputStart == nullptr) {
    HostLog(RIX_LOG_ERROR, "DRDeltaCompress", "No Delta Row Compression Buffer Allocated");
    return 0;
  }
  // A cursor left in a buffer that has since been replaced starts over.
  if (replaced || ds->outputCursor < ds->outputStart ||
      ds->outputCursor > ds->outputStart + ds->outputSize)
    ds->outputCursor = ds->outputStart;

  // A new image, or a continued one whose row length this state has not begun.
  if (request->rowsDone == 0 || ds->bytesPerRow != n || ds->worstCaseRow == 0 ||
      ds->seedRowSize < n) {
    if (!DRBeginCompression(ds, n)) {
      HostLog(RIX_LOG_ERROR, "DRDeltaCompress", "Error beginning compression");
      return 0;
    }
  }

  uint32_t codedThisCall = 0;
  while (request->rowsDone < rows && codedThisCall < request->rowsPerCall) {
    if (DRIsBuffFull(ds)) break;
    const uint8_t *row = request->data + size_t(request->rowsDone) * n;
    const uint8_t *seed = request->rowsDone == 0 ? ds->seedRow : row - n;
    if (!DRCompressRow(ds, row, seed, n)) {
      // Nothing of a call that cannot code its rows may reach the output.
      ds->outputCursor = ds->outputStart;
      return 0;
    }
    ++request->rowsDone;
    ++codedThisCall;
  }
  return uint32_t(ds->outputCursor - ds->outputStart);
}

// ---------------------------------------------------------------------------

uint32_t CmnDeltaRowWorstCase(uint32_t n) { return n + (n + 7) / 8; }

void CmnDeltaRowWriteCommand(uint8_t **cursor, uint32_t count, uint32_t offset,
                             const uint8_t *bytes) {
  *cursor = PutCommand(*cursor, count, offset, bytes);
}

uint32_t CmnEncodeDeltaRow(const uint8_t *seed, const uint8_t *row, uint8_t *output,
                           uint32_t n) {
  uint8_t *out = output;
  uint32_t lastEnd = 0;
  uint32_t i = 0;
  while (i < n) {
    uint8_t s = seed ? seed[i] : 0;
    if (row[i] == s) {
      ++i;
      continue;
    }
    uint32_t start = i;
    uint32_t count = 0;
    while (i < n && count < 8 && row[i] != (seed ? seed[i] : 0)) {
      ++i;
      ++count;
    }
    CmnDeltaRowWriteCommand(&out, count, start - lastEnd, row + start);
    lastEnd = i;
  }
  return uint32_t(out - output);
}

bool CmnDecodeDeltaRow(uint32_t skip, uint32_t width, const uint8_t *source, uint32_t length,
                       const uint8_t *seed, uint8_t *destination, uint32_t *produced,
                       bool strict) {
  if (source == nullptr || destination == nullptr || seed == nullptr) {
    PalLog(PAL_LOG_ERROR, "CmnDecodeDeltaRow", "Missing source, dest, or seed row");
    return false;
  }
  if (destination != seed) std::memmove(destination, seed, width);
  if (length == 0) {
    if (produced) *produced = 0;
    return true;
  }

  bool ok = true;
  const uint8_t *in = source;
  const uint8_t *end = source + length;
  uint8_t *out = destination;
  uint8_t *const outEnd = destination + width;
  uint32_t s = skip;
  while (in < end && out < outEnd) {
    uint8_t command = *in++;
    uint32_t count = (command >> 5) + 1;
    uint32_t offset = command & 31;
    if (offset == 31) {
      uint8_t more;
      do {
        if (in >= end) {
          PalLog(PAL_LOG_ERROR, "CmnDecodeDeltaRow",
                 "Unable to get command offset value, not enough data");
          SetLastError(kImageDecodeFailed);
          ok = false;
          break;
        }
        more = *in++;
        // A run of extension bytes cannot push the offset past any real
        // row; saturate instead of wrapping.
        if (offset < 0x7FFFFFFF) offset += more;
      } while (more == 255);
      if (!ok) break;
    }
    uint32_t left = uint32_t(end - in);
    if (count > left) {
      if (strict) {
        PalLog(PAL_LOG_ERROR, "CmnDecodeDeltaRow",
               "Replacement byte count is greater than size of data left");
        SetLastError(kImageDecodeFailed);
        ok = false;
        break;
      }
      PalLog(PAL_LOG_WARNING, "CmnDecodeDeltaRow",
             "Replacement byte count is greater than size of data left, playing nice");
      count = left;
    }
    const uint8_t *bytes = in;
    in += count;
    uint32_t room = uint32_t(outEnd - out);
    if (s < offset) {
      uint32_t move = offset - s;
      if (move >= room) {  // the replacement starts beyond the destination
        out = outEnd;
        break;
      }
      out += move;
      room -= move;
      s = 0;
      uint32_t copy = count < room ? count : room;
      std::memcpy(out, bytes, copy);
      out += copy;
    } else if (s - offset < count) {
      uint32_t passed = s - offset;
      s = 0;
      uint32_t rest = count - passed;
      uint32_t copy = rest < room ? rest : room;
      std::memcpy(out, bytes + passed, copy);
      out += copy;
    } else {
      s -= offset + count;
    }
  }
  if (produced) *produced = uint32_t(out - destination);
  return ok;
}
