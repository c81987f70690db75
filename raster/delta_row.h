// Delta-row coder: PCL XL compression method 3. Every row of an image is
// coded against the row above it (the first row against zeros) as a list of
// replacement strings.
//
// Coded row: a u16 little-endian count of the command bytes that follow, then
// commands. A command replaces 1 to 8 consecutive bytes:
//   command byte ((count - 1) << 5) | offset, where offset is the number of
//   unchanged bytes since the end of the previous replacement (or the row
//   start); offsets of 31 or more put 31 in the low bits and follow the byte
//   with (offset - 31) / 255 bytes of 255 and one byte (offset - 31) % 255;
//   then the count replacement bytes.
#pragma once

#include <cstdint>

struct RixCoderWork;
struct RixRowBlock;

// The coder's state between calls; one per module state.
struct DRCompressionState {
  uint8_t *outputStart;          // the caller's work buffer, set at every call
  uint32_t outputSize;           // its bytes, set with it
  uint8_t *outputCursor;         // where the next coded byte goes
  const uint8_t *inputPosition;  // the byte of the current row being read
  uint32_t bytesPerRow;          // n
  uint32_t worstCaseRow;         // n + (n + 7) / 8 + 2
  uint8_t *seedRow;              // at least n zero bytes: the first row's seed
  uint32_t seedRowSize;
};

// The most command bytes one row may take (its length field holds 16 bits).
enum : uint32_t { DR_MAX_ROW_COMMAND_BYTES = 0xFFFF };

// A zeroed state, null when memory is short.
DRCompressionState *DRCreateState(void);
// Frees the seed row and the state (null allowed).
void DRDestroyState(DRCompressionState *state);

// Starts an image of n bytes per row in the state's output buffer. 1/0.
int32_t DRBeginCompression(DRCompressionState *state, uint32_t bytesPerRow);
// Codes further rows of the request into the work buffer (grown, as the
// front-ends grow theirs, to the whole request or the request's byte limit)
// and advances its rows-done count; the number of coded bytes in the buffer
// from its start to the state's cursor, 0 when nothing was coded (or on any
// failure, which is logged). The caller sends the bytes on and sets the
// cursor back to the start (DRFlush).
uint32_t DRDeltaCompress(DRCompressionState *state, RixCoderWork *work, RixRowBlock *request);
// Writes one command whose count replacement bytes are the count bytes before
// the state's input position; endOffset is offset + count. Bytes written.
uint32_t DRWriteCommand(DRCompressionState *state, uint32_t count, uint32_t endOffset);

// ---------------------------------------------------------------------------
// A self-contained encoder and decoder of the same row commands (without the
// row length).

// The most bytes CmnEncodeDeltaRow can write for a row of n bytes.
uint32_t CmnDeltaRowWorstCase(uint32_t n);
// Writes one command at *cursor and advances it.
void CmnDeltaRowWriteCommand(uint8_t **cursor, uint32_t count, uint32_t offset,
                             const uint8_t *bytes);
// Codes row (n bytes) against seed (zeros when null) into output, which holds
// at least CmnDeltaRowWorstCase(n) bytes. Bytes written.
uint32_t CmnEncodeDeltaRow(const uint8_t *seed, const uint8_t *row, uint8_t *output,
                           uint32_t n);
// Decodes one row's commands (length bytes at source) over seed into
// destination, leaving out the row's first skip bytes and writing at most
// width bytes (destination and seed hold width bytes; destination may be the
// seed). produced (optional) receives the bytes placed. strict refuses a
// command whose replacement bytes run past the source. False on bad input,
// with last error 0x2000000B for a malformed row.
bool CmnDecodeDeltaRow(uint32_t skip, uint32_t width, const uint8_t *source, uint32_t length,
                       const uint8_t *seed, uint8_t *destination, uint32_t *produced,
                       bool strict);
