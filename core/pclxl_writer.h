// PCL XL item writers shared by the raster and image band writers.
//
// The stream is little-endian binary PCL XL. Items are written in place, in
// the format's attribute-before-operator order: an attribute is its data-type
// tag, the value (little-endian), the attribute tag 0xF8 and the attribute id;
// an operator is one byte after all of its attributes; image data follows its
// operator as a length item and the bytes. Everything goes through the state's
// output buffer (ZemBufferWrite), so the writers return its result.
#pragma once

#include <cstdint>

struct RixState;

// Data-type tags.
enum PclXlType : uint8_t {
  kPclXlUByte = 0xC0,
  kPclXlUInt16 = 0xC1,
  kPclXlUInt32 = 0xC2,
  kPclXlUByteXY = 0xD0,
  kPclXlUInt16XY = 0xD1,
  kPclXlSInt16XY = 0xD3,
  kPclXlAttrUByte = 0xF8,
  kPclXlDataLength = 0xFA,
  kPclXlDataLengthByte = 0xFB,
};

// Attribute ids.
enum PclXlAttr : uint8_t {
  kPclXlAttrColorSpace = 0x03,
  kPclXlAttrNullBrush = 0x04,
  kPclXlAttrNullPen = 0x05,
  kPclXlAttrPageOrigin = 0x2A,
  kPclXlAttrROP3 = 0x2C,
  kPclXlAttrTxMode = 0x2D,
  kPclXlAttrPoint = 0x4C,
  kPclXlAttrColorDepth = 0x62,
  kPclXlAttrBlockHeight = 0x63,
  kPclXlAttrColorMapping = 0x64,
  kPclXlAttrCompressMode = 0x65,
  kPclXlAttrDestinationSize = 0x67,
  kPclXlAttrSourceHeight = 0x6B,
  kPclXlAttrSourceWidth = 0x6C,
  kPclXlAttrStartLine = 0x6D,
  kPclXlAttrVUExtension = 0x91,
  kPclXlAttrVUDataLength = 0x92,
  kPclXlAttrVUAttr1 = 0x93,
  kPclXlAttrVUAttr2 = 0x94,
  kPclXlAttrVUAttr3 = 0x95,
  kPclXlAttrVUAttr4 = 0x96,
  kPclXlAttrVUAttr5 = 0x97,
  kPclXlAttrVUAttr6 = 0x98,
};

// Operators.
enum PclXlOp : uint8_t {
  kPclXlOpVendorUnique = 0x46,
  kPclXlOpSetBrushSource = 0x63,
  kPclXlOpSetColorSpace = 0x6A,
  kPclXlOpSetCursor = 0x6B,
  kPclXlOpSetPageOrigin = 0x75,
  kPclXlOpSetPaintTxMode = 0x78,
  kPclXlOpSetPenSource = 0x79,
  kPclXlOpSetROP = 0x7B,
  kPclXlOpSetSourceTxMode = 0x7C,
  kPclXlOpBeginImage = 0xB0,
  kPclXlOpReadImage = 0xB1,
  kPclXlOpEndImage = 0xB2,
};

// Vendor-unique block codes (the VUExtension value).
enum : uint32_t {
  kPclXlVuPageBegin = 0x717A4000u,
  kPclXlVuRasterData = 0x717A4001u,
  kPclXlVuPageEnd = 0x717A4002u,
};

// Raw bytes (image data, a coder's output) appended to the output.
bool PclXlWriteBytes(RixState *state, const uint8_t *bytes, uint32_t n);

// One operator byte.
bool PclXlWriteOperator(RixState *state, uint8_t op);

// Scalar attributes: tag, value, 0xF8, id.
bool PclXlWriteUByteAttr(RixState *state, uint8_t attr, uint8_t value);
bool PclXlWriteUInt16Attr(RixState *state, uint8_t attr, uint16_t value);
bool PclXlWriteUInt32Attr(RixState *state, uint8_t attr, uint32_t value);

// A uint16_xy attribute whatever the values (DestinationSize and the like).
bool PclXlWriteUInt16XYAttr(RixState *state, uint8_t attr, uint16_t x,
                            uint16_t y);

// An xy attribute in the smallest form that holds both values: ubyte_xy when
// both lie in 0..255, uint16_xy when both are non-negative, sint16_xy when
// either is negative (the low 16 bits of each value are written).
bool PclXlWriteXY(RixState *state, uint8_t attr, int32_t x, int32_t y);

// Length items ahead of embedded data: 0xFA and a uint32, or 0xFB and a byte.
bool PclXlWriteDataLength(RixState *state, uint32_t n);
bool PclXlWriteDataLengthByte(RixState *state, uint8_t n);

// Whether an xy attribute carries both values exactly: the 16-bit forms keep
// only the low 16 bits, so a pair fits when both lie in 0..65535 or both in
// -32768..32767.
bool PclXlXYFits(int32_t x, int32_t y);

// The encodings themselves, for callers that gather items first. Each writes
// into out (at least 7 bytes) and returns the item's length.
uint32_t PclXlEncodeXY(uint8_t *out, uint8_t attr, int32_t x, int32_t y);

// A run of items for one state that remembers whether every write succeeded,
// so a band writer checks once after a run instead of after every item.
class PclXlWriter {
 public:
  explicit PclXlWriter(RixState *state) : state_(state) {}

  RixState *state() const { return state_; }
  bool ok() const { return ok_; }
  // Records a failure of a write made outside these items.
  void fail() { ok_ = false; }
  void check(bool written) { ok_ &= written; }

  void op(uint8_t code) { check(PclXlWriteOperator(state_, code)); }
  void ubyte(uint8_t attr, uint8_t value) { check(PclXlWriteUByteAttr(state_, attr, value)); }
  void u16(uint8_t attr, uint16_t value) { check(PclXlWriteUInt16Attr(state_, attr, value)); }
  void u32(uint8_t attr, uint32_t value) { check(PclXlWriteUInt32Attr(state_, attr, value)); }
  void u16xy(uint8_t attr, uint16_t x, uint16_t y) {
    check(PclXlWriteUInt16XYAttr(state_, attr, x, y));
  }
  void xy(uint8_t attr, int32_t x, int32_t y) { check(PclXlWriteXY(state_, attr, x, y)); }
  void bytes(const uint8_t *data, uint32_t n) { check(PclXlWriteBytes(state_, data, n)); }
  // The length ahead of embedded data in its shorter form: one byte up to
  // 255, else four.
  void length(uint32_t n) {
    check(n <= 255 ? PclXlWriteDataLengthByte(state_, static_cast<uint8_t>(n))
                   : PclXlWriteDataLength(state_, n));
  }

 private:
  RixState *state_;
  bool ok_ = true;
};

struct PclXlPoint {
  int32_t x, y;
};

// The graphics state every band starts with: the cursor at the band's
// origin (Point, SetCursor), in raster mode the page origin (PageOrigin,
// SetPageOrigin), then no pen, no brush and opaque paint and source
// transfer (NullPen, NullBrush, TxMode 0 for SetPaintTxMode and
// SetSourceTxMode).
void PclXlWriteBandPreamble(PclXlWriter &w, PclXlPoint origin, const PclXlPoint *pageOrigin);
