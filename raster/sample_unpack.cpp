// Sample unpacking, packing and splitting (the plain routines; the SSE2 form
// of the 4 x 1-bit unpacker is in sample_unpack_wide.cpp).
#include "raster/sample_unpack.h"

#include <cpuid.h>

#include <cstring>

#include "host/host_services.h"
#include "winapi/lasterror.h"
#include "winapi/seh.h"

namespace {

// ---------------------------------------------------------------------------
// Expansion tables, built once.

const uint8_t kExpand3[8] = {0, 36, 73, 109, 146, 182, 219, 255};

struct Tables {
  uint8_t bits1[256][8];  // a byte of 1-bit samples as 8 bytes of 0 or 0xFF
  uint8_t bits2[256][4];  // a byte of 2-bit samples as 4 bytes of v x 85
  uint8_t bits4[256][2];  // a byte of 4-bit samples as 2 bytes of v x 17
  uint8_t double1[256][2];  // each bit doubled, as two bytes
  Tables() {
    for (int b = 0; b < 256; ++b) {
      for (int k = 0; k < 8; ++k) bits1[b][k] = ((b >> (7 - k)) & 1) ? 0xFF : 0;
      for (int k = 0; k < 4; ++k) bits2[b][k] = static_cast<uint8_t>(((b >> (6 - 2 * k)) & 3) * 85);
      for (int k = 0; k < 2; ++k) bits4[b][k] = static_cast<uint8_t>(((b >> (4 - 4 * k)) & 15) * 17);
      uint32_t d = 0;
      for (int k = 0; k < 8; ++k)
        if ((b >> k) & 1) d |= 3u << (2 * k);
      double1[b][0] = static_cast<uint8_t>(d >> 8);
      double1[b][1] = static_cast<uint8_t>(d);
    }
  }
};

const Tables &T() {
  static const Tables tables;
  return tables;
}

bool Refused(const char *function, uint32_t count) {
  HostLog(RIX_LOG_ERROR, function, "Missing row buffer; count: %u", count);
  return true;
}

// Expands the first n samples of a plane of `bits`-bit samples into bytes,
// reading only the bytes that hold them.
void ExpandPlane(int bits, const uint8_t *src, uint32_t n, uint8_t *out) {
  const Tables &t = T();
  uint32_t j = 0;
  switch (bits) {
    case 1:
      for (; j + 8 <= n; j += 8) std::memcpy(out + j, t.bits1[*src++], 8);
      if (j < n) std::memcpy(out + j, t.bits1[*src], n - j);
      break;
    case 2:
      for (; j + 4 <= n; j += 4) std::memcpy(out + j, t.bits2[*src++], 4);
      if (j < n) std::memcpy(out + j, t.bits2[*src], n - j);
      break;
    case 4:
      for (; j + 2 <= n; j += 2) std::memcpy(out + j, t.bits4[*src++], 2);
      if (j < n) out[j] = t.bits4[*src][0];
      break;
    case 3: {
      for (; j + 8 <= n; j += 8, src += 3) {
        uint32_t v = (uint32_t{src[0]} << 16) | (uint32_t{src[1]} << 8) | src[2];
        for (int k = 0; k < 8; ++k) out[j + k] = kExpand3[(v >> (21 - 3 * k)) & 7];
      }
      if (j < n) {
        uint32_t rest = n - j;
        uint32_t bytes = (3 * rest + 7) / 8;  // only the bytes that hold the last samples
        uint32_t v = 0;
        for (uint32_t b = 0; b < 3; ++b) v = (v << 8) | (b < bytes ? src[b] : 0);
        for (uint32_t k = 0; k < rest; ++k) out[j + k] = kExpand3[(v >> (21 - 3 * k)) & 7];
      }
      break;
    }
    default:
      break;
  }
}

// Runs over count pixels in chunks of 64 (a whole number of bytes at every
// depth): expands each plane of the chunk, then lets emit place the bytes.
constexpr uint32_t kChunk = 64;

template <size_t NP, typename Emit>
void UnpackPlanes(uint32_t count, const int (&bits)[NP], const uint8_t *const (&planes)[NP],
                  Emit emit) {
  uint8_t tmp[NP][kChunk];
  for (uint32_t done = 0; done < count; done += kChunk) {
    uint32_t n = count - done < kChunk ? count - done : kChunk;
    for (size_t i = 0; i < NP; ++i)
      ExpandPlane(bits[i], planes[i] + static_cast<size_t>(done / 8) * bits[i], n, tmp[i]);
    emit(done, n, tmp);
    if (count - done <= kChunk) break;  // done + kChunk could wrap at the top of u32
  }
}

template <size_t NP>
bool AnyNull(uint8_t *dst, const uint8_t *const (&planes)[NP]) {
  if (dst == nullptr) return true;
  for (const uint8_t *p : planes)
    if (p == nullptr) return true;
  return false;
}

// Planes 0..NP-1 into bytes 0..NP-1 of 4-byte pixels, byte 3 = 0 for three
// planes.
template <size_t NP>
void UnpackChunky(const char *function, uint8_t *dst, uint32_t count, const int (&bits)[NP],
                  const uint8_t *const (&planes)[NP]) {
  if (count == 0) return;
  if (AnyNull(dst, planes)) {
    Refused(function, count);
    return;
  }
  UnpackPlanes(count, bits, planes, [dst](uint32_t done, uint32_t n, uint8_t (&tmp)[NP][kChunk]) {
    uint8_t *out = dst + static_cast<size_t>(done) * 4;
    // One 32-bit store a pixel, byte i from plane i (byte 3 = 0 for three
    // planes), in memory order whatever the machine's byte order.
    for (uint32_t j = 0; j < n; ++j, out += 4) {
      uint8_t px[4] = {tmp[0][j], tmp[1][j], tmp[2][j], NP == 4 ? tmp[NP - 1][j] : uint8_t{0}};
      std::memcpy(out, px, 4);
    }
  });
}

void UnpackSingle(const char *function, uint8_t *dst, uint32_t count, int bits,
                  const uint8_t *p0) {
  if (count == 0) return;
  if (dst == nullptr || p0 == nullptr) {
    Refused(function, count);
    return;
  }
  for (uint32_t done = 0; done < count; done += kChunk) {
    uint32_t n = count - done < kChunk ? count - done : kChunk;
    ExpandPlane(bits, p0 + static_cast<size_t>(done / 8) * bits, n, dst + done);
    if (count - done <= kChunk) break;
  }
}

void UnpackK(const char *function, uint8_t *dst, uint32_t count, int bits, const uint8_t *p0) {
  if (count == 0) return;
  const uint8_t *const planes[1] = {p0};
  if (AnyNull(dst, planes)) {
    Refused(function, count);
    return;
  }
  const int depth[1] = {bits};
  UnpackPlanes(count, depth, planes, [dst](uint32_t done, uint32_t n, uint8_t (&tmp)[1][kChunk]) {
    uint8_t *out = dst + static_cast<size_t>(done) * 4;
    for (uint32_t j = 0; j < n; ++j, out += 4) {
      out[0] = out[1] = out[2] = 0;
      out[3] = tmp[0][j];
    }
  });
}

// ---------------------------------------------------------------------------
// Packed rows: a bit string, most significant bit first, written from a bit
// position on; the bits before the first and after the last written bit keep
// their values.
class BitWriter {
 public:
  BitWriter(uint8_t *row, uint64_t bitPosition)
      : out_(row + bitPosition / 8), bits_(static_cast<uint32_t>(bitPosition % 8)) {
    acc_ = bits_ ? (*out_ >> (8 - bits_)) : 0;
  }
  // Appends the top n (<= 32) bits of value.
  void Put(uint32_t value, uint32_t n) {
    if (n == 0) return;
    acc_ = (acc_ << n) | (n == 32 ? value : value >> (32 - n));
    bits_ += n;
    while (bits_ >= 8) {
      bits_ -= 8;
      *out_++ = static_cast<uint8_t>(acc_ >> bits_);
    }
    acc_ &= (uint64_t{1} << bits_) - 1;
  }
  // Merges a last partial byte under its mask.
  void Finish() {
    if (bits_ == 0) return;
    uint8_t keep = static_cast<uint8_t>(0xFF >> bits_);
    *out_ = static_cast<uint8_t>((acc_ << (8 - bits_)) | (*out_ & keep));
    bits_ = 0;
  }

 private:
  uint8_t *out_;
  uint32_t bits_;
  uint64_t acc_;
};

// The bit positions of a run must fit the row's 32-bit bit arithmetic.
bool RunFits(const char *function, uint32_t offset, uint32_t count, uint32_t bitsPerPixel) {
  uint64_t end = (uint64_t{offset} + count) * bitsPerPixel;
  if (end > 0xFFFFFFFFull) {
    HostLog(RIX_LOG_ERROR, function, "Pixel run too long; offset: %u, count: %u", offset, count);
    return false;
  }
  return true;
}

// Spreads the 8 bits of a plane byte so that bit 7 lands in the top bit of
// the first of eight fields of `field` bits (field 2, 4 or 8), the fields
// packed in a 64-bit value's top 8 x field bits.
uint64_t Spread(uint8_t b, uint32_t field) {
  uint64_t v = 0;
  for (int k = 0; k < 8; ++k)
    if ((b >> (7 - k)) & 1) v |= uint64_t{1} << (63 - field * k);
  return v;
}

struct SpreadTables {
  uint64_t by2[256], by4[256], by8[256];
  SpreadTables() {
    for (int b = 0; b < 256; ++b) {
      by2[b] = Spread(static_cast<uint8_t>(b), 2);
      by4[b] = Spread(static_cast<uint8_t>(b), 4);
      by8[b] = Spread(static_cast<uint8_t>(b), 8);
    }
  }
};

const SpreadTables &S() {
  static const SpreadTables tables;
  return tables;
}

// Packs count pixels of NP 1-bit planes into pixels of `field` bits: plane k
// goes to bit shift[k] below a field's top bit.
template <size_t NP>
void PackPlanes(const char *function, void *dstRow, uint32_t offset, uint32_t count,
                uint32_t field, const uint32_t (&shift)[NP], const uint8_t *const (&planes)[NP]) {
  if (count == 0) return;
  for (const uint8_t *p : planes)
    if (p == nullptr) {
      Refused(function, count);
      return;
    }
  if (dstRow == nullptr) {
    Refused(function, count);
    return;
  }
  if (!RunFits(function, offset, count, field)) return;
  const SpreadTables &s = S();
  const uint64_t *table = field == 2 ? s.by2 : field == 4 ? s.by4 : s.by8;
  BitWriter w(static_cast<uint8_t *>(dstRow), uint64_t{offset} * field);
  const uint32_t groups = count / 8, rest = count % 8;
  for (uint32_t g = 0; g <= groups; ++g) {
    uint32_t pixels = g < groups ? 8 : rest;
    if (pixels == 0) break;
    uint64_t v = 0;
    for (size_t k = 0; k < NP; ++k) v |= table[planes[k][g]] >> shift[k];
    uint32_t n = pixels * field;  // up to 64 bits
    w.Put(static_cast<uint32_t>(v >> 32), n < 32 ? n : 32);
    if (n > 32) w.Put(static_cast<uint32_t>(v), n - 32);
  }
  w.Finish();
}

void CopyBits(const char *function, uint32_t *dst, uint32_t offset, uint32_t count,
              const uint32_t *src, uint32_t bitsPerPixel) {
  if (count == 0) return;
  if (dst == nullptr || src == nullptr) {
    Refused(function, count);
    return;
  }
  if (!RunFits(function, offset, count, bitsPerPixel)) return;
  const uint8_t *in = reinterpret_cast<const uint8_t *>(src);
  BitWriter w(reinterpret_cast<uint8_t *>(dst), uint64_t{offset} * bitsPerPixel);
  uint32_t bits = count * bitsPerPixel;
  for (; bits >= 8; bits -= 8) w.Put(uint32_t{*in++} << 24, 8);
  if (bits) w.Put(uint32_t{*in} << 24, bits);
  w.Finish();
}

template <size_t NP, typename Op>
void Split(const char *function, const uint8_t *src, uint32_t count, uint8_t *const (&planes)[NP],
           Op op) {
  if (count == 0) return;
  bool missing = src == nullptr;
  for (uint8_t *p : planes) missing = missing || p == nullptr;
  if (missing) {
    Refused(function, count);
    return;
  }
  for (uint32_t j = 0; j < count; ++j, src += NP)
    for (size_t i = 0; i < NP; ++i) planes[i][j] = op(i, src[i]);
}

}  // namespace

// ---------------------------------------------------------------------------
// Unpackers.

void RixUnpack3x1(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2) {
  UnpackChunky("RixUnpack3x1", dst, count, {1, 1, 1}, {p0, p1, p2});
}
void RixUnpack3x2(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2) {
  UnpackChunky("RixUnpack3x2", dst, count, {2, 2, 2}, {p0, p1, p2});
}
void RixUnpack3x3(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2) {
  UnpackChunky("RixUnpack3x3", dst, count, {3, 3, 3}, {p0, p1, p2});
}
void RixUnpack3x4(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2) {
  UnpackChunky("RixUnpack3x4", dst, count, {4, 4, 4}, {p0, p1, p2});
}
void RixUnpack4x1(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack4x1", dst, count, {1, 1, 1, 1}, {p0, p1, p2, p3});
}
void RixUnpack2211(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack2211", dst, count, {2, 2, 1, 1}, {p0, p1, p2, p3});
}
void RixUnpack2221(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack2221", dst, count, {2, 2, 2, 1}, {p0, p1, p2, p3});
}
void RixUnpack4x2(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack4x2", dst, count, {2, 2, 2, 2}, {p0, p1, p2, p3});
}
void RixUnpack4x3(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack4x3", dst, count, {3, 3, 3, 3}, {p0, p1, p2, p3});
}
void RixUnpack4422(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack4422", dst, count, {4, 4, 2, 2}, {p0, p1, p2, p3});
}
void RixUnpack4x4(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3) {
  UnpackChunky("RixUnpack4x4", dst, count, {4, 4, 4, 4}, {p0, p1, p2, p3});
}

void RixUnpack6Planes(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                      const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                      const uint8_t *p5) {
  if (count == 0) return;
  const uint8_t *const planes[6] = {p0, p1, p2, p3, p4, p5};
  if (AnyNull(dst, planes)) {
    Refused("RixUnpack6Planes", count);
    return;
  }
  const int bits[6] = {1, 1, 1, 1, 1, 1};
  UnpackPlanes(count, bits, planes, [dst](uint32_t done, uint32_t n, uint8_t (&t)[6][kChunk]) {
    uint8_t *out = dst + static_cast<size_t>(done) * 4;
    for (uint32_t j = 0; j < n; ++j, out += 4) {
      // Two 1-bit planes make one 2-bit value, the first plane its high bit.
      out[0] = static_cast<uint8_t>((((t[1][j] & 2) | (t[4][j] & 1))) * 85);
      out[1] = static_cast<uint8_t>((((t[2][j] & 2) | (t[5][j] & 1))) * 85);
      out[2] = t[3][j];
      out[3] = t[0][j];
    }
  });
}

void RixUnpack1(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackSingle("RixUnpack1", dst, count, 1, p0);
}
void RixUnpack2(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackSingle("RixUnpack2", dst, count, 2, p0);
}
void RixUnpack3(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackSingle("RixUnpack3", dst, count, 3, p0);
}
void RixUnpack4(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackSingle("RixUnpack4", dst, count, 4, p0);
}
void RixUnpackK1(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackK("RixUnpackK1", dst, count, 1, p0);
}
void RixUnpackK2(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackK("RixUnpackK2", dst, count, 2, p0);
}
void RixUnpackK3(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackK("RixUnpackK3", dst, count, 3, p0);
}
void RixUnpackK4(uint8_t *dst, uint32_t count, const uint8_t *p0) {
  UnpackK("RixUnpackK4", dst, count, 4, p0);
}

// ---------------------------------------------------------------------------
// Packers and bit copies.

void RixPack3To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2) {
  PackPlanes("RixPack3To4", dst, offset, count, 4, {0, 1, 2}, {p0, p1, p2});
}
void RixPack4To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3) {
  PackPlanes("RixPack4To4", dst, offset, count, 4, {0, 1, 2, 3}, {p0, p1, p2, p3});
}
void RixPack1To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0) {
  PackPlanes("RixPack1To4", dst, offset, count, 4, {3}, {p0});
}
void RixPack2To2(uint16_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1) {
  PackPlanes("RixPack2To2", dst, offset, count, 2, {0, 1}, {p0, p1});
}
void RixPack6To8(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                 const uint8_t *p5) {
  PackPlanes("RixPack6To8", dst, offset, count, 8, {0, 1, 2, 4, 5, 6}, {p0, p1, p2, p3, p4, p5});
}
void RixPack8To8(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                 const uint8_t *p5, const uint8_t *p6, const uint8_t *p7) {
  PackPlanes("RixPack8To8", dst, offset, count, 8, {0, 1, 2, 3, 4, 5, 6, 7},
             {p0, p1, p2, p3, p4, p5, p6, p7});
}
void RixPack2To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1) {
  PackPlanes("RixPack2To4", dst, offset, count, 4, {1, 3}, {p0, p1});
}

void RixCopyBits1(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src) {
  CopyBits("RixCopyBits1", dst, offset, count, src, 1);
}
void RixCopyBits2(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src) {
  CopyBits("RixCopyBits2", dst, offset, count, src, 2);
}
void RixCopyBits4(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src) {
  CopyBits("RixCopyBits4", dst, offset, count, src, 4);
}

// ---------------------------------------------------------------------------
// Splitters and the expander.

void RixSplit3(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2) {
  Split<3>("RixSplit3", src, count, {p0, p1, p2}, [](size_t, uint8_t v) { return v; });
}
void RixSplit3Inv(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2) {
  Split<3>("RixSplit3Inv", src, count, {p0, p1, p2},
           [](size_t, uint8_t v) { return static_cast<uint8_t>(~v); });
}
void RixSplit3Chroma(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1,
                     uint8_t *p2) {
  Split<3>("RixSplit3Chroma", src, count, {p0, p1, p2},
           [](size_t i, uint8_t v) { return static_cast<uint8_t>(i == 0 ? v : v - 128); });
}
void RixSplit4(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2,
               uint8_t *p3) {
  Split<4>("RixSplit4", src, count, {p0, p1, p2, p3}, [](size_t, uint8_t v) { return v; });
}
void RixSplit4Inv(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2,
                  uint8_t *p3) {
  Split<4>("RixSplit4Inv", src, count, {p0, p1, p2, p3},
           [](size_t, uint8_t v) { return static_cast<uint8_t>(~v); });
}

void RixSplit2Bit(const uint8_t *src, uint32_t count, uint8_t *high, uint8_t *low) {
  if (count == 0) return;
  if (src == nullptr || high == nullptr || low == nullptr) {
    Refused("RixSplit2Bit", count);
    return;
  }
  // Four pixels a source byte; eight pixels make one byte of each plane.
  for (uint32_t j = 0; j < count; j += 8) {
    uint32_t n = count - j < 8 ? count - j : 8;
    uint8_t h = 0, l = 0;
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t pixel = j + k;
      uint32_t v = (src[pixel / 4] >> (6 - 2 * (pixel % 4))) & 3;
      h |= static_cast<uint8_t>((v >> 1) << (7 - k));
      l |= static_cast<uint8_t>((v & 1) << (7 - k));
    }
    high[j / 8] = h;
    low[j / 8] = l;
    if (count - j <= 8) break;
  }
}

void RixExpand1To2(const uint8_t *src, uint32_t count, uint8_t *dst) {
  if (count == 0) return;
  if (src == nullptr || dst == nullptr) {
    Refused("RixExpand1To2", count);
    return;
  }
  const Tables &t = T();
  uint32_t bytes = static_cast<uint32_t>((uint64_t{count} + 7) / 8);
  for (uint32_t i = 0; i < bytes; ++i) std::memcpy(dst + 2 * static_cast<size_t>(i), t.double1[src[i]], 2);
}

// ---------------------------------------------------------------------------
// The routine table and the feature test.

uint32_t RixCpuFeaturesFrom(const char vendor[12], uint32_t standardEdx, bool hasExtended,
                            uint32_t extendedEdx) {
  if (std::memcmp(vendor, "GenuineIntel", 12) != 0 && std::memcmp(vendor, "AuthenticAMD", 12) != 0)
    return 0;
  uint32_t f = 0;
  if (standardEdx & (1u << 23)) f |= RIX_CPU_MMX;
  if (standardEdx & (1u << 25)) f |= RIX_CPU_SSE;
  if (standardEdx & (1u << 26)) f |= RIX_CPU_SSE2;
  if (hasExtended) {
    if (extendedEdx & (1u << 22)) f |= RIX_CPU_EXT22;
    if (extendedEdx & (1u << 0)) f |= RIX_CPU_EXT0;
    if (extendedEdx & (1u << 1)) f |= RIX_CPU_EXT1;
  }
  return f;
}

void RixCpuSseProbeInstruction() { __asm__ volatile("xorps %%xmm0, %%xmm0" ::: "xmm0"); }

uint32_t RixCpuProbeSse(uint32_t standardEdx, void (*instruction)()) {
  const uint32_t sseBits = (1u << 25) | (1u << 26);
  if ((standardEdx & sseBits) == 0) return standardEdx;
  DWORD exception = 0;
  auto run = [](void *context) { (*static_cast<void (**)()>(context))(); };
  if (instruction == nullptr || !SehGuardedCall(run, &instruction, &exception)) {
    HostLog(RIX_LOG_WARNING, "RixCpuFeatures", "SSE probe not run; error: %u",
            instruction == nullptr ? DWORD(ERROR_INVALID_PARAMETER) : GetLastError());
    return standardEdx & ~sseBits;
  }
  return exception == DWORD(EXCEPTION_ILLEGAL_INSTRUCTION) ? standardEdx & ~sseBits : standardEdx;
}

uint32_t RixCpuFeatures() {
  // __get_cpuid checks that the instruction exists before it runs it.
  unsigned a, b, c, d;
  if (!__get_cpuid(0, &a, &b, &c, &d)) return 0;
  char vendor[12];
  std::memcpy(vendor, &b, 4);
  std::memcpy(vendor + 4, &d, 4);
  std::memcpy(vendor + 8, &c, 4);
  unsigned standardEdx = 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) standardEdx = RixCpuProbeSse(d, RixCpuSseProbeInstruction);
  unsigned extendedEdx = 0;
  // clang declares the maximum as int, GCC as unsigned.
  bool hasExtended = unsigned(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u &&
                     __get_cpuid(0x80000001u, &a, &b, &c, &extendedEdx);
  return RixCpuFeaturesFrom(vendor, standardEdx, hasExtended, extendedEdx);
}

void RixUnpackTableInit(RixSampleRoutine table[RIX_UNPACK_TABLE_SLOTS]) {
  if (table == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixUnpackTableInit", "Missing routine table");
    return;
  }
  const bool wide = (RixCpuFeatures() & (RIX_CPU_SSE | RIX_CPU_EXT22)) != 0;
  const RixSampleRoutine slots[RIX_UNPACK_TABLE_SLOTS] = {
      reinterpret_cast<RixSampleRoutine>(RixUnpack3x1),
      reinterpret_cast<RixSampleRoutine>(RixUnpack3x2),
      reinterpret_cast<RixSampleRoutine>(RixUnpack3x3),
      reinterpret_cast<RixSampleRoutine>(RixUnpack3x4),
      wide ? reinterpret_cast<RixSampleRoutine>(RixUnpack4x1Wide)
           : reinterpret_cast<RixSampleRoutine>(RixUnpack4x1),
      reinterpret_cast<RixSampleRoutine>(RixUnpack2211),
      reinterpret_cast<RixSampleRoutine>(RixUnpack2221),
      reinterpret_cast<RixSampleRoutine>(RixUnpack4x2),
      reinterpret_cast<RixSampleRoutine>(RixUnpack4x3),
      reinterpret_cast<RixSampleRoutine>(RixUnpack4422),
      reinterpret_cast<RixSampleRoutine>(RixUnpack4x4),
      reinterpret_cast<RixSampleRoutine>(RixUnpack6Planes),
      reinterpret_cast<RixSampleRoutine>(RixUnpack1),
      reinterpret_cast<RixSampleRoutine>(RixUnpack2),
      reinterpret_cast<RixSampleRoutine>(RixUnpack3),
      reinterpret_cast<RixSampleRoutine>(RixUnpack4),
      reinterpret_cast<RixSampleRoutine>(RixUnpackK1),
      reinterpret_cast<RixSampleRoutine>(RixUnpackK2),
      reinterpret_cast<RixSampleRoutine>(RixUnpackK3),
      reinterpret_cast<RixSampleRoutine>(RixUnpackK4),
      reinterpret_cast<RixSampleRoutine>(RixPack3To4),
      reinterpret_cast<RixSampleRoutine>(RixPack4To4),
      reinterpret_cast<RixSampleRoutine>(RixPack1To4),
      reinterpret_cast<RixSampleRoutine>(RixPack2To2),
      reinterpret_cast<RixSampleRoutine>(RixCopyBits1),
      reinterpret_cast<RixSampleRoutine>(RixCopyBits4),
      reinterpret_cast<RixSampleRoutine>(RixCopyBits2),
      reinterpret_cast<RixSampleRoutine>(RixPack6To8),
      reinterpret_cast<RixSampleRoutine>(RixPack8To8),
      reinterpret_cast<RixSampleRoutine>(RixPack2To4),
  };
  std::memcpy(table, slots, sizeof(slots));
}
