// PCL XL item writers: every item is formed on the stack and appended to the
// output buffer in one ZemBufferWrite, which keeps the buffer's rule for items
// that do not fit (fill to 4,096 bytes, send, start again with the rest).
#include "core/pclxl_writer.h"

#include "core/output.h"

namespace {

inline void PutU16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutU32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline bool Put(RixState *state, const uint8_t *bytes, uint32_t n) {
  return ZemBufferWrite(state, bytes, n);
}

} // namespace

bool PclXlWriteBytes(RixState *state, const uint8_t *bytes, uint32_t n) {
  return Put(state, bytes, n);
}

bool PclXlWriteOperator(RixState *state, uint8_t op) {
  return Put(state, &op, 1);
}

bool PclXlWriteUByteAttr(RixState *state, uint8_t attr, uint8_t value) {
  const uint8_t item[4] = {kPclXlUByte, value, kPclXlAttrUByte, attr};
  return Put(state, item, sizeof item);
}

bool PclXlWriteUInt16Attr(RixState *state, uint8_t attr, uint16_t value) {
  uint8_t item[5] = {kPclXlUInt16, 0, 0, kPclXlAttrUByte, attr};
  PutU16(item + 1, value);
  return Put(state, item, sizeof item);
}

bool PclXlWriteUInt32Attr(RixState *state, uint8_t attr, uint32_t value) {
  uint8_t item[7] = {kPclXlUInt32, 0, 0, 0, 0, kPclXlAttrUByte, attr};
  PutU32(item + 1, value);
  return Put(state, item, sizeof item);
}

bool PclXlWriteUInt16XYAttr(RixState *state, uint8_t attr, uint16_t x,
                            uint16_t y) {
  uint8_t item[7] = {kPclXlUInt16XY, 0, 0, 0, 0, kPclXlAttrUByte, attr};
  PutU16(item + 1, x);
  PutU16(item + 3, y);
  return Put(state, item, sizeof item);
}

uint32_t PclXlEncodeXY(uint8_t *out, uint8_t attr, int32_t x, int32_t y) {
  if (x >= 0 && x <= 255 && y >= 0 && y <= 255) {
    out[0] = kPclXlUByteXY;
    out[1] = static_cast<uint8_t>(x);
    out[2] = static_cast<uint8_t>(y);
    out[3] = kPclXlAttrUByte;
    out[4] = attr;
    return 5;
  }
  out[0] = (x < 0 || y < 0) ? kPclXlSInt16XY : kPclXlUInt16XY;
  PutU16(out + 1, static_cast<uint16_t>(static_cast<uint32_t>(x)));
  PutU16(out + 3, static_cast<uint16_t>(static_cast<uint32_t>(y)));
  out[5] = kPclXlAttrUByte;
  out[6] = attr;
  return 7;
}

bool PclXlXYFits(int32_t x, int32_t y) {
  if (x >= 0 && y >= 0) return x <= 0xFFFF && y <= 0xFFFF;
  return x >= INT16_MIN && x <= INT16_MAX && y >= INT16_MIN && y <= INT16_MAX;
}

bool PclXlWriteXY(RixState *state, uint8_t attr, int32_t x, int32_t y) {
  uint8_t item[7];
  const uint32_t n = PclXlEncodeXY(item, attr, x, y);
  return Put(state, item, n);
}

bool PclXlWriteDataLength(RixState *state, uint32_t n) {
  uint8_t item[5] = {kPclXlDataLength, 0, 0, 0, 0};
  PutU32(item + 1, n);
  return Put(state, item, sizeof item);
}

bool PclXlWriteDataLengthByte(RixState *state, uint8_t n) {
  const uint8_t item[2] = {kPclXlDataLengthByte, n};
  return Put(state, item, sizeof item);
}

void PclXlWriteBandPreamble(PclXlWriter &w, PclXlPoint origin, const PclXlPoint *pageOrigin) {
  w.xy(kPclXlAttrPoint, origin.x, origin.y);
  w.op(kPclXlOpSetCursor);
  if (pageOrigin != nullptr) {
    w.xy(kPclXlAttrPageOrigin, pageOrigin->x, pageOrigin->y);
    w.op(kPclXlOpSetPageOrigin);
  }
  w.ubyte(kPclXlAttrNullPen, 0);
  w.op(kPclXlOpSetPenSource);
  w.ubyte(kPclXlAttrNullBrush, 0);
  w.op(kPclXlOpSetBrushSource);
  w.ubyte(kPclXlAttrTxMode, 0);
  w.op(kPclXlOpSetPaintTxMode);
  w.ubyte(kPclXlAttrTxMode, 0);
  w.op(kPclXlOpSetSourceTxMode);
}
