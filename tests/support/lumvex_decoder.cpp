// Lumvex block-stream decoder for tests (see lumvex_decoder.h).
#include "support/lumvex_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace lumvextest {
namespace {

// Lowest value of each level of the two quantisation tables.
constexpr int kLow3[16] = {0,   21,  41,  61,  81,  100, 118, 136,
                           153, 169, 185, 200, 214, 227, 239, 249};
// The entries rise strictly from 0, so level l covers the values from its entry up to one below
// the next. Level 3 here is 29 to 41, and level 15 runs from 235 to 255.
constexpr int kLow4[16] = {0,   7,   17,  29,  42,  56,  71,  87,
                           103, 120, 138, 156, 175, 195, 215, 235};

// Thrown by Fail from any depth of the decoding and turned into a false return by LumvexDecode, so
// the decoding methods need no error results of their own.
struct Failure {
  std::string message;
};

// Being noreturn, it lets callers leave a variable unset on the failing path, as run does with
// strip and decodeBlock does with n, and lets a case end without a break.
[[noreturn]] void Fail(const std::string &m) { throw Failure{m}; }

// One decoded sample: a value and the interval the stream implies.
struct Sample {
  // Samples built below keep lo <= v <= hi. The zero defaults stand for components that the stream
  // does not have.
  uint8_t v = 0, lo = 0, hi = 0;
};
Sample Exact(uint8_t v) { return Sample{v, v, v}; }

using Colour = std::array<Sample, 4>;
using Block = std::array<Colour, 64>;

// A bounds-checked cursor over the caller's bytes, which it does not own. Stream bytes are
// consumed through it, so pos() also serves for block offsets, the tile checks and the final
// length check.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() {
    if (pos_ >= size_) Fail("stream ends inside a block at byte " + std::to_string(pos_));
    return data_[pos_++];
  }
  const uint8_t *take(size_t n) {
    // Compares with the bytes left instead of adding n to pos_, which could wrap. pos_ never
    // exceeds size_, so the subtraction cannot underflow.
    if (size_ - pos_ < n) Fail("stream ends inside a block at byte " + std::to_string(pos_));
    const uint8_t *p = data_ + pos_;
    pos_ += n;
    return p;
  }
  size_t pos() const { return pos_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads 4-bit levels packed two to a byte, high nibble first.
class NibbleReader {
 public:
  // Takes a byte from the reader only when a high nibble is due. Constructing one without calling
  // next() consumes nothing, and a new one starts at a fresh byte.
  explicit NibbleReader(Reader &r) : r_(r) {}
  int next() {
    if (!haveLow_) {
      cur_ = r_.byte();
      haveLow_ = true;
      return cur_ >> 4;
    }
    haveLow_ = false;
    return cur_ & 0x0F;
  }

 private:
  Reader &r_;
  uint8_t cur_ = 0;
  bool haveLow_ = false;
};

// Any count other than 4 uses the three-component table, so single-component streams share it.
int LevelLow(int components, int level) {
  return components == 4 ? kLow4[level] : kLow3[level];
}

// Searches downward from 15 and stops at level 0 at the latest, because both tables start at 0.
// With 3 components, 100 gives level 5 and 99 gives level 4.
int LevelOf(int components, int v) {
  int l = 15;
  while (LevelLow(components, l) > v) --l;
  return l;
}

// The value is the middle of the level's interval, rounded down. Level 5 of the three-component
// table spans 100 to 117, so the value is 108.
Sample LevelSample(int components, int level) {
  int lo, hi;
  LumvexLevelRange(components, level, &lo, &hi);
  return Sample{static_cast<uint8_t>((lo + hi) / 2), static_cast<uint8_t>(lo),
                static_cast<uint8_t>(hi)};
}

// A level of a value whose low 4 bits were cleared: the values v whose
// v & 0xF0 has that level.
Sample CoarseLevelSample(int components, int level) {
  // Tries all 256 values and keeps the first and last match. Clearing the low bits and LevelOf
  // both preserve order, so the matches are contiguous. With 3 components, level 1 matches only
  // the upper nibble 0x20, which gives 32 to 47 and the value 39.
  int lo = -1, hi = -1;
  for (int v = 0; v < 256; ++v) {
    if (LevelOf(components, v & 0xF0) == level) {
      if (lo < 0) lo = v;
      hi = v;
    }
  }
  // Some levels contain no multiple of 16. In the three-component table, level 13 spans 227 to
  // 238, between 224 and 240, so a stream that names it here is malformed.
  if (lo < 0) {
    Fail("level " + std::to_string(level) +
         " holds no value with its low 4 bits clear");
  }
  return Sample{static_cast<uint8_t>((lo + hi) / 2), static_cast<uint8_t>(lo),
                static_cast<uint8_t>(hi)};
}

// Reads c exact bytes. Components from c upward stay zero and are not copied to the image by
// place.
Colour ReadFullColour(Reader &r, int c) {
  Colour col{};
  for (int k = 0; k < c; ++k) col[k] = Exact(r.byte());
  return col;
}

// Block order: pixel (row, column) is value 32 * (column / 4) + 4 * row +
// column % 4.
int At(int row, int col) { return 32 * (col / 4) + 4 * row + (col % 4); }

// Four recently written colours that a palette block can name by a mask bit instead of sending
// their bytes. The contents must follow the encoder's step by step, or later hits give wrong
// colours.
struct Cache {
  std::array<std::array<uint8_t, 4>, 4> slot;
  void reset() {
    // The starting colours differ in pairs only in the fourth byte. With 3 components, slots 0 and
    // 1 therefore hold the same colour, and so do slots 2 and 3.
    slot = {{{0xFF, 0xFF, 0xFF, 0xFF},
             {0xFF, 0xFF, 0xFF, 0x00},
             {0x00, 0x00, 0x00, 0x00},
             {0x00, 0x00, 0x00, 0xFF}}};
  }
};

// Decodes one stream. run() checks the header, walks the blocks in stream order and writes into
// *out_, while the cache and the pending run carry state from block to block.
class Decoder {
 public:
  Decoder(const uint8_t *data, size_t size, Decoded *out,
          const DecodeOptions &opt)
      : r_(data, size), size_(size), out_(out), opt_(opt) {}

  void run() {
    const uint8_t *h = r_.take(16);
    for (int i = 0; i < 8; ++i) {
      if (h[i] != 0xFF) Fail("header bytes 0-7 are not all 0xFF");
    }
    bool strip;
    if (h[8] == 0 && h[9] == 1) {
      strip = true;
    } else if (h[8] == 4 && h[9] == 0) {
      strip = false;
    } else {
      Fail("header mode bytes are neither strip (00 01) nor tile (04 00)");
    }
    if (h[14] != 0) Fail("header byte 14 is not 0");
    c_ = h[15];
    if (c_ != 1 && c_ != 3 && c_ != 4) Fail("component count must be 1, 3 or 4");
    // Width and height are big-endian, so bytes 01 2C mean 300.
    const uint32_t w = static_cast<uint32_t>(h[10]) << 8 | h[11];
    const uint32_t ht = static_cast<uint32_t>(h[12]) << 8 | h[13];
    if (w == 0 || ht == 0) Fail("empty image");
    out_->width = w;
    out_->height = ht;
    out_->components = c_;
    out_->stripMode = strip;
    // Widening the first factor makes the whole product size_t, so large images do not wrap at 32
    // bits.
    const size_t samples = static_cast<size_t>(w) * ht * c_;
    out_->value.assign(samples, 0);
    out_->lo.assign(samples, 0);
    out_->hi.assign(samples, 0);
    // Lets a caller reuse a Decoded object, since blocks are only appended while decoding.
    out_->blocks.clear();
    cache_.reset();

    if (strip) {
      // Strip mode goes left to right and top to bottom in steps of 8. A block at the right or
      // bottom edge is decoded whole and cropped by place.
      for (uint32_t y = 0; y < ht; y += 8) {
        for (uint32_t x = 0; x < w; x += 8) decodeBlockAt(x, y);
      }
    } else {
      // Rounds up so that partial tiles count: a width of 100 gives 131 / 32 = 4 tiles across.
      const uint32_t across = (w + 31) / 32, down = (ht + 31) / 32;
      // The index holds 6 bytes a tile and stands directly after the header, before the first
      // tile's blocks.
      const uint8_t *index = r_.take(6ull * across * down);
      for (uint32_t ty = 0; ty < down; ++ty) {
        for (uint32_t tx = 0; tx < across; ++tx) {
          const uint8_t *e = index + 6 * (ty * across + tx);
          // Index fields are little-endian, unlike the header's sizes.
          const uint32_t off = e[0] | e[1] << 8 | e[2] << 16 |
                               static_cast<uint32_t>(e[3]) << 24;
          const uint32_t len = e[4] | e[5] << 8;
          // Offsets count from the start of the stream, header and index included. With two tiles
          // the first must say 16 + 12 = 28. The check also forces the tiles to follow each other
          // without gaps.
          if (off != r_.pos()) Fail("tile offset does not match its first byte");
          // Checked before the tile's first block, since decodeBlockAt would otherwise spend the
          // leftover run on it.
          if (runLeft_ != 0) Fail("a run passes a tile boundary");
          // Each tile starts from the initial cache, so its colours do not depend on the tiles
          // before it.
          cache_.reset();
          for (uint32_t y = ty * 32; y < std::min(ht, ty * 32 + 32); y += 8) {
            for (uint32_t x = tx * 32; x < std::min(w, tx * 32 + 32); x += 8) {
              decodeBlockAt(x, y);
            }
          }
          // The index has only 16 bits for the length, so the comparison is modulo 65536.
          if (((r_.pos() - off) & 0xFFFF) != len) Fail("tile length does not match");
        }
      }
    }
    // Covers strip mode and the last tile, which have no following tile start to notice a leftover
    // run.
    if (runLeft_ != 0) Fail("a run passes the last block");
    out_->consumed = r_.pos();
    if (r_.pos() != size_) {
      Fail("stream holds " + std::to_string(size_ - r_.pos()) +
           " bytes after its last block");
    }
  }

 private:
  // Gets the block's values either from the pending run or from the stream, then stores them
  // cropped. The stream position before and after gives the block's size, which is 0 for a
  // continued run.
  void decodeBlockAt(uint32_t x, uint32_t y) {
    BlockInfo info;
    info.x = x;
    info.y = y;
    info.offset = r_.pos();
    Block blk{};
    if (runLeft_ > 0) {
      --runLeft_;
      info.kind = BlockKind::kRunContinued;
      info.colours = 1;
      for (auto &p : blk) p = runColour_;
    } else {
      decodeBlock(blk, info);
    }
    info.size = r_.pos() - info.offset;
    place(blk, x, y);
    if (opt_.keepInfo) {
      if (opt_.keepBlocks) {
        // 64 pixels of 4 bytes each, whatever the component count. Absent components are stored as
        // 0.
        info.value.resize(256);
        info.lo.resize(256);
        info.hi.resize(256);
        for (int i = 0; i < 64; ++i) {
          for (int k = 0; k < 4; ++k) {
            info.value[4 * i + k] = blk[i][k].v;
            info.lo[4 * i + k] = blk[i][k].lo;
            info.hi[4 * i + k] = blk[i][k].hi;
          }
        }
      }
      out_->blocks.push_back(std::move(info));
    }
  }

  // Copies only pixels inside the image and only c_ components, so the padding of edge blocks is
  // dropped here.
  void place(const Block &blk, uint32_t x, uint32_t y) {
    const uint32_t w = out_->width;
    for (int row = 0; row < 8 && y + row < out_->height; ++row) {
      for (int col = 0; col < 8 && x + col < w; ++col) {
        const Colour &p = blk[At(row, col)];
        // Sample index of the pixel in the packed image. For width 10, 3 components, a block at x
        // = 8, y = 0, row 1 and column 1 give (10 + 8 + 1) * 3 = 57.
        const size_t base = ((static_cast<size_t>(y) + row) * w + x + col) * c_;
        for (int k = 0; k < c_; ++k) {
          out_->value[base + k] = p[k].v;
          out_->lo[base + k] = p[k].lo;
          out_->hi[base + k] = p[k].hi;
        }
      }
    }
  }

  // The order of the tests matters: bit 7 marks the selector-led form, whose other bits are
  // selectors and no code. After that the low 3 bits separate two-colour blocks, small palettes
  // and the codes ending in 7.
  void decodeBlock(Block &blk, BlockInfo &info) {
    const uint8_t b = r_.byte();
    if (b >= 0x80) {
      // The first byte already holds selectors 0 to 7, so it is handed on.
      twoColourLed(b, blk, info);
    } else if ((b & 7) == 0) {
      twoColourCoded(b, blk, info);
    } else if ((b & 7) != 7) {
      // The low 3 bits are the colour count and bits 3 to 6 the cache hit mask. 0x0A means 2
      // colours, the first of them from slot 0.
      paletteFull(b & 7, (b >> 3) & 0x0F, blk, info);
    } else if (b == 0x07) {
      // Counts 7 and 8 need a second byte because 7 is taken by the prefix and 8 does not fit in 3
      // bits. In that byte, 0 stands for 8.
      const uint8_t c = r_.byte();
      if (c & 0x80) Fail("palette code after the 0x07 prefix has bit 7 set");
      int n;
      if ((c & 7) == 7) {
        n = 7;
      } else if ((c & 7) == 0) {
        n = 8;
      } else {
        Fail("palette code after the 0x07 prefix names neither 7 nor 8 colours");
      }
      paletteFull(n, (c >> 3) & 0x0F, blk, info);
    } else if (b <= 0x47) {
      // The low 3 bits are all set here, so b >> 3 is the colour count: 0x0F gives 1 and 0x47
      // gives 8.
      paletteFourBit(b >> 3, blk, info);
    } else {
      switch (b) {
        case 0x4F:
          Fail("code byte 0x4F is not used");
        case 0x57: pixelsFourBit(blk, info); break;
        case 0x5F: summary(4, true, blk, info); break;
        case 0x67: summary(4, false, blk, info); break;
        case 0x6F: summary(16, true, blk, info); break;
        case 0x77: summary(16, false, blk, info); break;
        case 0x7F: raw(blk, info); break;
        default:
          Fail("unknown code byte");
      }
    }
  }

  // The 64 palette indices of an n-entry palette (n >= 2), checked.
  std::array<uint8_t, 64> readIndices(int n) {
    std::array<uint8_t, 64> idx{};
    switch (n) {
      case 2: {
        const uint8_t *p = r_.take(8);
        // One bit a pixel, the first pixel in the highest bit.
        for (int i = 0; i < 64; ++i) idx[i] = (p[i / 8] >> (7 - i % 8)) & 1;
        break;
      }
      case 3: {
        // Twelve bytes carry five base-3 digits each, 60 pixels in all, and the thirteenth carries
        // the last four.
        const uint8_t *p = r_.take(13);
        for (int j = 0; j < 12; ++j) {
          int v = p[j];
          if (v >= 243) Fail("base-3 index byte above 242");
          // The last digit is the lowest, so digits come out backwards. Byte 100 = 81 + 18 + 1
          // gives the indices 1, 0, 2, 0, 1.
          for (int d = 4; d >= 0; --d) {
            idx[5 * j + d] = static_cast<uint8_t>(v % 3);
            v /= 3;
          }
        }
        int v = p[12];
        // The four digits have the weights 81, 27, 9 and 3, so a valid byte is a multiple of 3 and
        // below 243.
        if (v % 3 != 0 || v / 3 >= 81) Fail("last base-3 index byte malformed");
        v /= 3;
        for (int d = 3; d >= 0; --d) {
          idx[60 + d] = static_cast<uint8_t>(v % 3);
          v /= 3;
        }
        break;
      }
      case 4: {
        const uint8_t *p = r_.take(16);
        for (int i = 0; i < 64; ++i) idx[i] = (p[i / 4] >> (6 - 2 * (i % 4))) & 3;
        break;
      }
      case 5:
      case 6: {
        // Three base-6 digits a byte cover 63 pixels in 21 bytes, and the last byte holds pixel 63
        // alone. Palettes of 5 use the same packing as those of 6.
        const uint8_t *p = r_.take(22);
        for (int j = 0; j < 21; ++j) {
          int v = p[j];
          if (v >= 216) Fail("base-6 index byte above 215");
          idx[3 * j] = static_cast<uint8_t>(v / 36);
          idx[3 * j + 1] = static_cast<uint8_t>(v / 6 % 6);
          idx[3 * j + 2] = static_cast<uint8_t>(v % 6);
        }
        // Pixel 63 has the weight 36, so only 0, 36, 72, 108, 144 and 180 are valid.
        if (p[21] % 36 != 0 || p[21] / 36 >= 6) Fail("last base-6 index byte malformed");
        idx[63] = static_cast<uint8_t>(p[21] / 36);
        break;
      }
      default: {  // 7, 8
        const uint8_t *p = r_.take(24);
        for (int g = 0; g < 8; ++g) {
          // Three bytes, high byte first, hold eight 3-bit indices with the first pixel on top.
          const uint32_t v = static_cast<uint32_t>(p[3 * g]) << 16 |
                             p[3 * g + 1] << 8 | p[3 * g + 2];
          for (int j = 0; j < 8; ++j) idx[8 * g + j] = (v >> (21 - 3 * j)) & 7;
        }
        break;
      }
    }
    // Needed for palettes of 5 and 7, whose packing can also express the index 5 or 7.
    for (uint8_t i : idx) {
      if (i >= n) Fail("palette index beyond the palette");
    }
    return idx;
  }

  // The stream order is indices, then the colours not found in the cache, then a run count if the
  // block is a single cached colour. The cache is updated last.
  void paletteFull(int n, int mask, Block &blk, BlockInfo &info) {
    info.kind = BlockKind::kPaletteFull;
    info.colours = n;
    const int h = __builtin_popcount(static_cast<unsigned>(mask));
    if (h > n) Fail("cache hit mask names more slots than the palette has colours");
    std::array<uint8_t, 64> idx{};
    if (n >= 2) idx = readIndices(n);
    std::vector<Colour> pal;
    // Hit colours take the first palette positions in slot order and cost no bytes. The written
    // colours follow them.
    for (int k = 0; k < 4; ++k) {
      if (!(mask & (1 << k))) continue;
      Colour col{};
      for (int j = 0; j < c_; ++j) col[j] = Exact(cache_.slot[k][j]);
      pal.push_back(col);
    }
    for (int i = h; i < n; ++i) pal.push_back(ReadFullColour(r_, c_));
    for (int i = 0; i < 64; ++i) blk[i] = pal[idx[i]];

    // Only a flat block whose colour came from the cache carries a count.
    if (n == 1 && h == 1) {
      // Run count: bytes add up while they are 255.
      uint32_t total = 0;
      uint8_t v = r_.byte();
      // A zero is allowed only after a 255. Rejecting it here also keeps total - 1 below from
      // wrapping.
      if (v == 0) Fail("first run count byte is 0");
      total += v;
      // A byte of 255 means another follows: 255, 3 makes 258 blocks, and exactly 255 blocks are
      // sent as 255, 0.
      while (v == 255) {
        v = r_.byte();
        total += v;
      }
      // The count includes this block, so 258 leaves 257 to come.
      runLeft_ = total - 1;
      runColour_ = pal[0];
    }
    // Cache update: the written colours go into the slots not hit.
    int placed = 0, next = h;
    // With mask 0b0010 and 3 colours, the two written colours go into slots 0 and 2, while slot 3
    // keeps its old colour. Written colours beyond the free slots are not remembered.
    for (int k = 0; k < 4 && next < n && h + placed < 4; ++k) {
      if (mask & (1 << k)) continue;
      for (int j = 0; j < c_; ++j) cache_.slot[k][j] = pal[next][j].v;
      ++next;
      ++placed;
    }
  }

  // Uses neither the cache nor runs: the colours are levels, and the cache is left as it was.
  void paletteFourBit(int n, Block &blk, BlockInfo &info) {
    info.kind = BlockKind::kPaletteFourBit;
    info.colours = n;
    info.fourBit = true;
    std::array<uint8_t, 64> idx{};
    if (n >= 2) idx = readIndices(n);
    NibbleReader nib(r_);
    std::vector<Colour> pal(n);
    for (int i = 0; i < n; ++i) {
      for (int k = 0; k < c_; ++k) pal[i][k] = LevelSample(c_, nib.next());
    }
    // An odd number of levels leaves half a byte, which is skipped without a check. Three colours
    // of 3 components make 9 levels in 5 bytes.
    if ((n * c_) % 2 == 1) nib.next();  // pad nibble
    for (int i = 0; i < 64; ++i) blk[i] = pal[idx[i]];
  }

  void raw(Block &blk, BlockInfo &info) {
    info.kind = BlockKind::kRaw;
    for (int i = 0; i < 64; ++i) blk[i] = ReadFullColour(r_, c_);
  }

  void pixelsFourBit(Block &blk, BlockInfo &info) {
    info.kind = BlockKind::kFourBitPixels;
    info.fourBit = true;
    NibbleReader nib(r_);
    for (int i = 0; i < 64; ++i) {
      for (int k = 0; k < c_; ++k) blk[i][k] = LevelSample(c_, nib.next());
    }
  }

  // Quadrant colours (count 4: Q0, Q2, Q1, Q3) or 2 x 2 cells (count 16).
  void summary(int count, bool fourBit, Block &blk, BlockInfo &info) {
    info.kind = count == 4 ? (fourBit ? BlockKind::kQuadFourBit : BlockKind::kQuadFull)
                           : (fourBit ? BlockKind::kCellsFourBit : BlockKind::kCellsFull);
    info.colours = count;
    info.fourBit = fourBit;
    std::vector<Colour> cols(count);
    // One nibble reader spans all colours. 4 or 16 colours give an even number of levels, so no
    // pad nibble arises. For full colours it stays unused and takes no byte.
    NibbleReader nib(r_);
    for (int i = 0; i < count; ++i) {
      if (fourBit) {
        for (int k = 0; k < c_; ++k) cols[i][k] = CoarseLevelSample(c_, nib.next());
      } else {
        cols[i] = ReadFullColour(r_, c_);
      }
    }
    for (int row = 0; row < 8; ++row) {
      for (int col = 0; col < 8; ++col) {
        int which;
        if (count == 4) {
          which = (row / 4) * 2 + col / 4;  // top left, top right, bottom left, bottom right
        } else {
          // Cells are numbered row by row, four to a row: pixel row 5, column 2 belongs to cell 2
          // * 4 + 1 = 9.
          which = (row / 2) * 4 + col / 2;
        }
        blk[At(row, col)] = cols[which];
      }
    }
  }

  Colour readPairColour(NibbleReader &nib, bool fourBit) {
    Colour col{};
    for (int k = 0; k < c_; ++k) {
      if (fourBit) {
        col[k] = LevelSample(c_, nib.next());
      } else {
        col[k] = Exact(r_.byte());
      }
    }
    return col;
  }

  // Pairs for a layout code: 1, 2, 2 or 4; quadrant q belongs to pair
  // kPairOf[code][q].
  static constexpr int kPairs[4] = {1, 2, 2, 4};
  // Quadrants are numbered in block order: top left, bottom left, top right, bottom right. Code 1
  // therefore pairs the left and right halves and code 2 the top and bottom halves.
  static constexpr int kPairOf[4][4] = {
      {0, 0, 0, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {0, 1, 2, 3}};

  // Fills pairs with colour A at 2 * p and B at 2 * p + 1. The levels array keeps the numbers for
  // the near check: the full byte, or the 4-bit level times 16.
  void readPairs(int code, bool fourBit, std::array<Colour, 8> &pairs,
                 std::array<std::array<int, 4>, 8> &levels) {
    for (int p = 0; p < kPairs[code]; ++p) {
      // A pair has an even number of nibbles, so starting a new nibble reader for each pair loses
      // nothing.
      NibbleReader nib(r_);
      for (int ab = 0; ab < 2; ++ab) {
        Colour col{};
        for (int k = 0; k < c_; ++k) {
          if (fourBit) {
            const int l = nib.next();
            levels[2 * p + ab][k] = l << 4;
            col[k] = LevelSample(c_, l);
          } else {
            col[k] = Exact(r_.byte());
            levels[2 * p + ab][k] = col[k].v;
          }
        }
        pairs[2 * p + ab] = col;
      }
    }
  }

  void fillTwoColour(int code, const std::array<Colour, 8> &pairs,
                     const uint8_t sel[64], const bool known[64], Block &blk) {
    for (int i = 0; i < 64; ++i) {
      const int p = kPairOf[code][i / 16];
      const Colour &a = pairs[2 * p];
      const Colour &b = pairs[2 * p + 1];
      if (known[i]) {
        blk[i] = sel[i] ? b : a;
      } else {
        // For a pixel without a selector the value is A's and the interval spans both colours: 100
        // and 110 give the value 100 with the range 100 to 110.
        Colour col{};
        for (int k = 0; k < 4; ++k) {
          col[k].v = a[k].v;
          col[k].lo = std::min(a[k].lo, b[k].lo);
          col[k].hi = std::max(a[k].hi, b[k].hi);
        }
        blk[i] = col;
      }
    }
  }

  void twoColourCoded(uint8_t b, Block &blk, BlockInfo &info) {
    // Bit 6 selects 4-bit colours, bit 5 the near check, and bits 3 and 4 the layout: 0x68 means
    // both flags with layout 1.
    const bool fourBit = (b & 0x40) != 0;
    const bool nearCheck = (b & 0x20) != 0;
    const int code = (b >> 3) & 3;
    info.kind = BlockKind::kTwoColourCoded;
    info.layout = code;
    info.fourBit = fourBit;
    info.nearCheck = nearCheck;
    info.colours = kPairs[code];
    std::array<Colour, 8> pairs{};
    std::array<std::array<int, 4>, 8> levels{};
    // The colours must come first, because their distance decides how many selector bytes each
    // quadrant has.
    readPairs(code, fourBit, pairs, levels);
    bool thin[4] = {false, false, false, false};
    if (nearCheck) {
      for (int p = 0; p < kPairs[code]; ++p) {
        int m = 0;
        for (int k = 0; k < c_; ++k) {
          m = std::max(m, std::abs(levels[2 * p][k] - levels[2 * p + 1][k]));
        }
        // In 4-bit form neighbouring levels differ by 16 and count as near, while two levels apart
        // makes 32 and does not.
        if (m < 17) {
          for (int q = 0; q < 4; ++q) {
            if (kPairOf[code][q] == p) thin[q] = true;
          }
        }
      }
    }
    uint8_t sel[64] = {};
    bool known[64];
    std::fill(known, known + 64, true);
    static constexpr int kDiag[8] = {0, 3, 5, 6, 9, 10, 12, 15};
    for (int q = 0; q < 4; ++q) {
      if (thin[q]) {
        const uint8_t v = r_.byte();
        // A thin quadrant sends one byte for the 8 pixels on its two diagonals. The other 8 stay
        // unknown and become intervals in fillTwoColour.
        for (int i = 0; i < 16; ++i) known[16 * q + i] = false;
        for (int j = 0; j < 8; ++j) {
          sel[16 * q + kDiag[j]] = (v >> (7 - j)) & 1;
          known[16 * q + kDiag[j]] = true;
        }
      } else {
        const uint8_t *p = r_.take(2);
        for (int i = 0; i < 16; ++i) sel[16 * q + i] = (p[i / 8] >> (7 - i % 8)) & 1;
      }
    }
    fillTwoColour(code, pairs, sel, known, blk);
  }

  void twoColourLed(uint8_t first, Block &blk, BlockInfo &info) {
    uint8_t bytes[8];
    bytes[0] = first;
    // With the first byte this makes 64 selectors, one for each pixel in block order.
    const uint8_t *p = r_.take(7);
    std::memcpy(bytes + 1, p, 7);
    uint8_t sel[64];
    for (int i = 0; i < 64; ++i) sel[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    int code;
    bool fourBit;
    // Selector 0 is 1 because the first byte has bit 7 set. Selector 32 then tells quadrants from
    // halves, and for quadrants selector 48 tells full colours from 4-bit ones.
    if (sel[32]) {
      code = 3;  // quadrants: selectors 0, 16, 32 fixed at 1
      if (!sel[16]) Fail("selector-led quadrant block with selector 16 at 0");
      fourBit = sel[48] == 0;
    } else {
      code = 1;  // left and right halves, full colours
      fourBit = false;
    }
    info.kind = BlockKind::kTwoColourLed;
    info.layout = code;
    info.fourBit = fourBit;
    info.colours = kPairs[code];
    std::array<Colour, 8> pairs{};
    std::array<std::array<int, 4>, 8> levels{};
    readPairs(code, fourBit, pairs, levels);
    bool known[64];
    std::fill(known, known + 64, true);
    fillTwoColour(code, pairs, sel, known, blk);
  }

  Reader r_;
  size_t size_;
  Decoded *out_;
  DecodeOptions opt_;
  int c_ = 3;
  Cache cache_;
  // Blocks of the current run still to be produced without reading the stream. runColour_ holds
  // their colour while this is above 0.
  uint32_t runLeft_ = 0;
  Colour runColour_{};
};

}  // namespace

// The level must lie in 0 to 15. The last level has no next entry, so its upper end is fixed at
// 255.
void LumvexLevelRange(int components, int level, int *lo, int *hi) {
  *lo = LevelLow(components, level);
  *hi = level == 15 ? 255 : LevelLow(components, level + 1) - 1;
}

// Only format failures become false, other exceptions pass through. After a failure *out may hold
// the header fields and the blocks decoded so far.
bool LumvexDecode(const uint8_t *data, size_t size, Decoded *out,
                  std::string *error, const DecodeOptions &options) {
  try {
    Decoder d(data, size, out, options);
    d.run();
    return true;
  } catch (const Failure &f) {
    if (error != nullptr) *error = f.message;
    return false;
  }
}

namespace {
// Small deterministic generator (xorshift32).
struct Rng {
  // The state must not be 0, since shifts and xors would keep it there.
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
};
uint8_t Clamp(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

const char *PageKindName(PageKind kind) {
  switch (kind) {
    case PageKind::kText: return "text";
    case PageKind::kPhoto: return "photo";
    default: return "noise";
  }
}

std::vector<uint8_t> LumvexTestPage(PageKind kind, uint32_t width,
                                    uint32_t height, uint32_t seed) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 3);
  // The page depends on the exact sequence of draws that follows, so adding or removing one draw
  // changes the rest of the page.
  Rng rng{seed * 2654435761u + 12345u};
  if (kind == PageKind::kNoise) {
    for (auto &b : px) b = static_cast<uint8_t>(rng.next() >> 24);
    return px;
  }
  if (kind == PageKind::kText) {
    std::fill(px.begin(), px.end(), 0xFF);
    // Lines of "glyphs": boxes of strokes with gaps, a few in colour.
    const uint32_t lineHeight = 48, glyphH = 28, glyphW = 18;
    // The first line starts at row 40 and a glyph is 28 high, so pages of 68 rows or fewer stay
    // white. Likewise, widths up to 138 get no glyphs.
    for (uint32_t top = 40; top + glyphH < height; top += lineHeight) {
      const bool colourLine = (top / lineHeight) % 7 == 3;
      for (uint32_t left = 60; left + glyphW + 60 < width; left += glyphW + 4) {
        const uint32_t r = rng.next();
        if (r % 9 == 0) {  // word gap
          // Together with the loop's own step of 22 this moves on by 32 pixels.
          left += 10;
          continue;
        }
        const uint8_t ink[3] = {static_cast<uint8_t>(colourLine ? 200 : 20),
                                static_cast<uint8_t>(colourLine ? 30 : 20),
                                static_cast<uint8_t>(colourLine ? 40 : 24)};
        for (uint32_t y = 0; y < glyphH; ++y) {
          for (uint32_t x = 0; x < glyphW; ++x) {
            // Strokes: a vertical, a horizontal and a diagonal chosen by r.
            const bool v = (r & 1) && x >= 2 && x < 5;
            const bool h = (r & 2) && (y >= glyphH / 2 && y < glyphH / 2 + 3);
            const bool d = (r & 4) && (x * glyphH / glyphW >= y && x * glyphH / glyphW < y + 4);
            const bool o = (r & 8) && (y < 3 || y >= glyphH - 3) && x >= 2;
            if (!(v || h || d || o)) continue;
            uint8_t *p = &px[((static_cast<size_t>(top) + y) * width + left + x) * 3];
            // Anti-aliased edges: grey at stroke borders.
            const int edge = (x == 2 || y == 0) ? 100 : 0;
            // Coloured ink of 200 on an edge gives 300, which Clamp holds at 255 instead of
            // letting it wrap.
            for (int k = 0; k < 3; ++k) p[k] = Clamp(ink[k] + edge);
          }
        }
      }
    }
    return px;
  }
  // Photographic: smooth fields, soft circles, grain.
  struct Blob {
    int cx, cy, r;
    uint8_t c[3];
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 12; ++i) {
    Blob b;
    // Width and height must not be 0 for a photo page, as both are used as divisors.
    b.cx = static_cast<int>(rng.next() % width);
    b.cy = static_cast<int>(rng.next() % height);
    b.r = static_cast<int>(width / 16 + rng.next() % (width / 6 + 1));
    for (int k = 0; k < 3; ++k) b.c[k] = static_cast<uint8_t>(rng.next() >> 24);
    blobs.push_back(b);
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      int c[3];
      c[0] = 128 + static_cast<int>(90.0 * (x % 997) / 997.0) - 45;
      c[1] = 60 + static_cast<int>(140.0 * (y % 1499) / 1499.0);
      c[2] = 200 - static_cast<int>(100.0 * ((x + y) % 1201) / 1201.0);
      // Blobs are blended in their order of creation, so a later one covers an earlier one where
      // they overlap.
      for (const Blob &b : blobs) {
        const int dx = static_cast<int>(x) - b.cx, dy = static_cast<int>(y) - b.cy;
        const int d2 = dx * dx + dy * dy;
        if (d2 < b.r * b.r) {
          // Soft edge over the outer 8 pixels.
          const int d = b.r - static_cast<int>(__builtin_sqrt(static_cast<double>(d2)));
          // The weight grows from the rim inward up to 8: at 4 pixels depth, blob and background
          // count half each.
          const int a = d >= 8 ? 8 : d;
          for (int k = 0; k < 3; ++k) c[k] = (c[k] * (8 - a) + b.c[k] * a) / 8;
        }
      }
      // One draw a pixel, from -4 to 4, is added to all three components, so the grain changes
      // brightness rather than hue.
      const int grain = static_cast<int>(rng.next() % 9) - 4;
      uint8_t *p = &px[(static_cast<size_t>(y) * width + x) * 3];
      for (int k = 0; k < 3; ++k) p[k] = Clamp(c[k] + grain);
    }
  }
  return px;
}

}  // namespace lumvextest
