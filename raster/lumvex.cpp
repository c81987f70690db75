// Lumvex block coder: the entry, the buffer owner and the strip driver.
#include "raster/lumvex.h"

#include <emmintrin.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "raster/lumvex_block.h"

static_assert(std::endian::native == std::endian::little,
              "pixel values are loaded as little-endian 4-byte words");

namespace {

constexpr int32_t kPendingSize = 4096;
// Room kept free in the pending buffer for the largest block (257 bytes).
constexpr int32_t kPendingKeep = 264;
constexpr int32_t kHeaderSize = 16;
constexpr int32_t kTileSize = 32;
constexpr uint32_t kMaxDimension = 0xFFFF;

// The working state is one record for the process, so streams are coded one
// at a time.
std::mutex g_lumvexLock;

// Loads the 4 bytes at p as a pixel value (byte k = p[k]).
inline uint32_t LoadValue(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The bytes of 8 pixels of the run's colour (pix bytes a pixel, all of them
// components).
struct RunPattern {
  uint32_t colour = 0;
  bool valid = false;
  alignas(16) uint8_t bytes[32];
  __m128i head, tail;  // bytes 0-15 and 8-23: a row of 8 pixels of 3 bytes
  __m128i phase1, phase2;  // bytes 1-16 and 2-17: bytes 16-31 and 32-47 of a row of 16
  void Set(uint32_t c, uint32_t pix) {
    colour = c;
    valid = true;
    for (uint32_t i = 0, k = 0; i < 32; ++i, k = k + 1 == pix ? 0 : k + 1) {
      bytes[i] = static_cast<uint8_t>(c >> (8 * k));
    }
    head = _mm_load_si128(reinterpret_cast<const __m128i *>(bytes));
    tail = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 8));
    phase1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 1));
    phase2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + 2));
  }
};

// True when every pixel of the block (h rows of cols pixels from row0)
// has the pattern's colour in every component: the block would be coded
// as a flat block that extends the open run, whatever the budget.
bool ContinuesRun(const uint8_t *row0, uint32_t rowBytes, uint32_t pix, int32_t cols,
                  int32_t h, const RunPattern &pattern) {
  const uint32_t n = static_cast<uint32_t>(cols) * pix;
  if (n == 24) {  // 8 pixels of 3 bytes: 16 + 8 bytes a row
    const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i *>(pattern.bytes));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(pattern.bytes + 16));
    for (int32_t r = 0; r < h; ++r) {
      const uint8_t *p = row0 + static_cast<size_t>(r) * rowBytes;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      const __m128i y = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + 16));
      const __m128i eq = _mm_and_si128(_mm_cmpeq_epi8(x, a),
                                       _mm_unpacklo_epi64(_mm_cmpeq_epi8(y, b), _mm_set1_epi8(-1)));
      if (_mm_movemask_epi8(eq) != 0xFFFF) return false;
    }
    return true;
  }
  for (int32_t r = 0; r < h; ++r) {
    if (std::memcmp(row0 + static_cast<size_t>(r) * rowBytes, pattern.bytes, n) != 0) {
      return false;
    }
  }
  return true;
}

// How many of the next `limit` blocks of 8 x 8 pixels of 3 bytes from row0
// (rows `stride` apart, blocks 24 bytes apart) continue the run. Blocks go
// two at a time, a row of both being three loads of 16 bytes, then one at a
// time, a row being bytes 0-15 and 8-23; the differences are gathered over
// all rows before one test (a block breaks a run rarely, so an early way
// out would cost more than it saves).
uint32_t RunBlocks(const uint8_t *row0, uint32_t stride, uint32_t limit,
                   const RunPattern &pattern) {
  uint32_t k = 0;
  {
    const __m128i p0 = pattern.head, p1 = pattern.phase1, p2 = pattern.phase2;
    for (; k + 2 <= limit; k += 2, row0 += 48) {
      const uint8_t *p = row0;
      __m128i diff = _mm_setzero_si128();
      for (int r = 0; r < 8; ++r, p += stride) {
        const __m128i *q = reinterpret_cast<const __m128i *>(p);
        const __m128i x = _mm_xor_si128(_mm_loadu_si128(q), p0);
        const __m128i y = _mm_xor_si128(_mm_loadu_si128(q + 1), p1);
        const __m128i z = _mm_xor_si128(_mm_loadu_si128(q + 2), p2);
        diff = _mm_or_si128(diff, _mm_or_si128(_mm_or_si128(x, y), z));
      }
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xFFFF) break;
    }
  }
  const __m128i head = pattern.head, tail = pattern.tail;
  for (; k < limit; ++k, row0 += 24) {
    const uint8_t *p = row0;
    __m128i diff = _mm_setzero_si128();
    for (int r = 0; r < 8; ++r, p += stride) {
      const __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), head);
      const __m128i y =
          _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)), tail);
      diff = _mm_or_si128(diff, _mm_or_si128(x, y));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(diff, _mm_setzero_si128())) != 0xFFFF) break;
  }
  return k;
}

// Copies `rows` rows of rowBytes bytes, `stride` apart in src, packed to dst.
void CopyRows(uint8_t *dst, const uint8_t *src, uint32_t rowBytes, uint32_t stride,
              int32_t rows) {
  if (stride == rowBytes) {
    std::memcpy(dst, src, static_cast<size_t>(rows) * rowBytes);
    return;
  }
  for (int32_t i = 0; i < rows; ++i) {
    std::memcpy(dst + static_cast<size_t>(i) * rowBytes, src + static_cast<size_t>(i) * stride,
                rowBytes);
  }
}

// Row length of an assembled edge block: 8 pixels of 3 bytes and the byte
// read after the last.
constexpr uint32_t kEdgeStride = 32;

// The coder reads a pixel as 4 bytes, so the last pixel of a row brings the
// byte the packed strip holds after the row: the first byte of the next row,
// or below the strip's last row `tail`. The block that holds that pixel
// (avail <= 8 pixels from byte `left`, block rows y .. y + h - 1 of a strip
// of `rows` rows) is copied with that byte, kEdgeStride bytes a row.
void AssembleEdgeBlock(uint8_t *edge, const uint8_t *strip, uint32_t stride, uint32_t left,
                       int32_t y, int32_t h, int32_t rows, int32_t avail, uint8_t tail) {
  const size_t n = static_cast<size_t>(avail) * 3;
  for (int32_t k = 0; k < h; ++k) {
    const int32_t row = y + k;
    uint8_t *dst = edge + static_cast<size_t>(k) * kEdgeStride;
    std::memcpy(dst, strip + static_cast<size_t>(row) * stride + left, n);
    dst[n] = row + 1 < rows ? strip[static_cast<size_t>(row + 1) * stride] : tail;
  }
}

// The strip buffer as copying every strip into it would leave it. Strips of
// 3-byte pixels are read in place; of the buffer the coder then needs only
// the byte after a strip's last row, and when the call ends the buffer gets
// the rows the copies would have left, so that a later call of the same
// object reads what it always read.
class StripHistory {
 public:
  StripHistory(uint8_t *buffer, uint32_t rowBytes, uint32_t stride, int32_t stripHeight)
      : buffer_(buffer), rowBytes_(rowBytes), stride_(stride), stripHeight_(stripHeight) {}
  ~StripHistory() { Settle(); }
  StripHistory(const StripHistory &) = delete;
  StripHistory &operator=(const StripHistory &) = delete;

  // The byte after the last row of a strip of `rows` rows, had it been
  // copied in: a row of the strip before it, which was full, or else the
  // buffer's own byte (its spare bytes, or what an earlier call left).
  uint8_t ByteAfter(int32_t rows) const {
    if (last_ != nullptr && rows < stripHeight_) {
      return last_[static_cast<size_t>(rows) * stride_];
    }
    return buffer_[static_cast<size_t>(rows) * rowBytes_];
  }

  // The next strip, read in place.
  void Add(const uint8_t *strip, int32_t rows) {
    previous_ = last_;
    last_ = strip;
    lastRows_ = rows;
  }

 private:
  // The last strip over the rows of the one before it that it did not reach.
  void Settle() {
    if (last_ == nullptr) return;
    if (previous_ != nullptr && lastRows_ < stripHeight_) {
      const size_t skip = static_cast<size_t>(lastRows_);
      CopyRows(buffer_ + skip * rowBytes_, previous_ + skip * stride_, rowBytes_, stride_,
               stripHeight_ - lastRows_);
    }
    CopyRows(buffer_, last_, rowBytes_, stride_, lastRows_);
  }

  uint8_t *const buffer_;
  const uint32_t rowBytes_, stride_;
  const int32_t stripHeight_;
  const uint8_t *last_ = nullptr;
  const uint8_t *previous_ = nullptr;
  int32_t lastRows_ = 0;
};

// LumvexFillBlock for a whole block of 3-byte pixels: fixed offsets.
inline void FillWhole3(uint32_t *block, const uint8_t *row0, uint32_t rowBytes) {
  for (int32_t r = 0; r < 8; ++r, row0 += rowBytes) {
    uint32_t *left = block + 4 * r;
    uint32_t *right = block + 32 + 4 * r;
    left[0] = LoadValue(row0);
    left[1] = LoadValue(row0 + 3);
    left[2] = LoadValue(row0 + 6);
    left[3] = LoadValue(row0 + 9);
    right[0] = LoadValue(row0 + 12);
    right[1] = LoadValue(row0 + 15);
    right[2] = LoadValue(row0 + 18);
    right[3] = LoadValue(row0 + 21);
  }
}

// Four values from 8 bytes at p and 8 bytes at p + 6: in each 64-bit half
// the low value is its first 4 bytes, the high one its bytes 3-6, which the
// half shifted up by a byte holds in its high 4.
inline __m128i FourValues(const uint8_t *p) {
  const __m128i x = _mm_castpd_si128(_mm_loadh_pd(
      _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(p))),
      reinterpret_cast<const double *>(p + 6)));
  const __m128i up = _mm_slli_epi64(x, 8);
  const __m128 mixed = _mm_shuffle_ps(_mm_castsi128_ps(x), _mm_castsi128_ps(up), _MM_SHUFFLE(3, 1, 2, 0));
  return _mm_shuffle_epi32(_mm_castps_si128(mixed), _MM_SHUFFLE(3, 1, 2, 0));
}

// FillWhole3 for a block that is not a row's last, as most of a page is
// (inline: the driver calls it for every such block): its rows reach 2
// bytes past the 4 bytes of their last value (the next pixel's), which the
// vector loads read.
inline void FillWhole3Inner(uint32_t *block, const uint8_t *row0, uint32_t rowBytes) {
  for (int32_t r = 0; r < 8; ++r, row0 += rowBytes) {
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 4 * r), FourValues(row0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(block + 32 + 4 * r), FourValues(row0 + 12));
  }
}

// ---------------------------------------------------------------------------
// The driver's pieces: the stream's shape and header, the tile index, the
// stream writer with its pending bytes and budget, and the block coder that
// walks a strip's tiles, block rows and blocks.

// How a stream cuts its image: strips of 8 rows and the whole width in strip
// mode, else strips of 32 rows cut into tiles of 32 x 32 pixels.
struct StreamShape {
  StreamShape(int32_t width, int32_t components, bool strips)
      : stripMode(strips),
        width(static_cast<uint32_t>(width)),
        pix(static_cast<uint32_t>(components)),
        rowBytes(this->width * pix),
        tileWidth(strips ? (this->width + 7) / 8 * 8 : kTileSize),
        stripHeight(strips ? 8 : kTileSize) {}
  const bool stripMode;
  const uint32_t width, pix, rowBytes, tileWidth;
  const int32_t stripHeight;
};

void WriteHeader(uint8_t *header, const StreamShape &shape, int32_t height) {
  std::memset(header, 0xFF, 8);
  header[8] = shape.stripMode ? 0 : static_cast<uint8_t>(kTileSize / 8);
  header[9] = shape.stripMode ? 1 : 0;
  header[10] = static_cast<uint8_t>(shape.width >> 8);
  header[11] = static_cast<uint8_t>(shape.width);
  header[12] = static_cast<uint8_t>(static_cast<uint32_t>(height) >> 8);
  header[13] = static_cast<uint8_t>(height);
  header[14] = 0;
  header[15] = static_cast<uint8_t>(shape.pix);
}

// The bytes each block is granted: the caller's quality, or for 0.0 the
// default of the component count.
double BlockQuality(double quality, int32_t components) {
  if (quality != 0.0) return quality;
  if (components == 3) return 16.0;
  if (components == 4) return 21.0;
  if (components == 1) return 6.0;
  return quality;
}

// Keeps the strip and block buffers of an earlier call when they are large
// enough; false when one cannot be had.
bool KeepBuffers(uint8_t *&strip, uint32_t &stripSize, uint32_t *&block, uint32_t stripNeed) {
  if (strip == nullptr || stripSize < stripNeed) {
    std::free(strip);
    strip = static_cast<uint8_t *>(std::calloc(stripNeed, 1));
    stripSize = strip != nullptr ? stripNeed : 0;
  }
  if (block == nullptr) {
    block = static_cast<uint32_t *>(std::calloc(64, sizeof(uint32_t)));
  }
  return strip != nullptr && block != nullptr;
}

// The tile index of tile mode: 6 bytes a tile, its start in the stream (32
// bits) and its length (16 bits), little-endian. Gathered while the tiles
// are coded, copied behind the header at the end, freed on every way out.
class TileIndex {
 public:
  TileIndex() = default;
  ~TileIndex() { std::free(entries_); }
  TileIndex(const TileIndex &) = delete;
  TileIndex &operator=(const TileIndex &) = delete;

  bool Allocate(uint32_t tiles) {
    entries_ = static_cast<uint8_t *>(std::calloc(tiles, 6));
    return entries_ != nullptr;
  }
  void Open(uint32_t start) {
    start_ = start;
    uint8_t *entry = entries_ + 6 * count_;
    entry[0] = static_cast<uint8_t>(start);
    entry[1] = static_cast<uint8_t>(start >> 8);
    entry[2] = static_cast<uint8_t>(start >> 16);
    entry[3] = static_cast<uint8_t>(start >> 24);
  }
  void Close(uint32_t end) {
    const uint32_t length = end - start_;
    uint8_t *entry = entries_ + 6 * count_;
    entry[4] = static_cast<uint8_t>(length);
    entry[5] = static_cast<uint8_t>(length >> 8);
    ++count_;
  }
  void CopyTo(uint8_t *at) const {
    if (count_ != 0) std::memcpy(at, entries_, 6 * static_cast<size_t>(count_));
  }

 private:
  uint8_t *entries_ = nullptr;
  uint32_t count_ = 0;
  uint32_t start_ = 0;
};

// The bytes of the blocks coded since they last went on, kept pending
// because an open run's count byte may still rise, and whether a run is
// open. The block writers are given both by address, so they stand apart
// from the writer's counts below (which the compiler can then keep in
// registers across those calls).
struct PendingBlocks {
  bool runOpen = false;
  uint8_t bytes[kPendingSize];
};

// The stream as it is written: what is in the output, the pending bytes,
// and the running budget that the block coder keeps across blocks.
class StreamWriter {
 public:
  StreamWriter(PendingBlocks &pending, uint8_t *out, uint32_t capacity, uint32_t total)
      : pending_(pending), out_(out), capacity_(capacity), total_(total) {}
  StreamWriter(const StreamWriter &) = delete;
  StreamWriter &operator=(const StreamWriter &) = delete;

  // Where the next block's bytes go.
  uint8_t *Next() { return pending_.bytes + fill_; }
  bool RunOpen() const { return pending_.runOpen; }
  bool *RunOpenFlag() { return &pending_.runOpen; }
  void CloseRun() { pending_.runOpen = false; }
  // The stream length, pending bytes included.
  uint32_t Position() const { return total_ + static_cast<uint32_t>(fill_); }
  uint32_t Total() const { return total_; }

  // Charges the budget for a coded block's n bytes; beyond the pending
  // limit the bytes before it go on (an open run's count byte stays
  // pending: later blocks may still raise it).
  bool Charge(int32_t n) {
    fill_ += n;
    budget = budget - n;
    if (fill_ > kPendingSize - kPendingKeep) {
      if (!pending_.runOpen) {
        if (!Append(fill_)) return false;
        fill_ = 0;
      } else {
        if (!Append(fill_ - n)) return false;
        std::memmove(pending_.bytes, pending_.bytes + fill_ - n, static_cast<size_t>(n));
        fill_ = n;
      }
    }
    return true;
  }
  // Sends the pending bytes on at the end.
  bool Finish() { return Append(fill_); }

  double budget = 0.0;

 private:
  // Appends `count` pending bytes to the stream, unless they would pass the
  // end of the output.
  bool Append(int32_t count) {
    if (static_cast<uint64_t>(total_) + static_cast<uint32_t>(count) > capacity_) return false;
    std::memcpy(out_ + total_, pending_.bytes, static_cast<size_t>(count));
    total_ += static_cast<uint32_t>(count);
    return true;
  }

  PendingBlocks &pending_;
  uint8_t *const out_;
  const uint32_t capacity_;
  uint32_t total_;
  int32_t fill_ = 0;
};

// An assembled edge block: the block fill reads it by address, so it stands
// apart from the coder's own state.
struct EdgeBlock {
  alignas(16) uint8_t bytes[8 * kEdgeStride];
};

// Codes the blocks of one call's strips into its stream. Each block either
// only raises the open run's count (most of a page: blocks of the colour of
// the run before them) or is filled from the strip and coded by the block
// modes. Its work areas (the pending bytes, the edge block, the run's
// pattern) are the caller's locals: apart from the coder's own counts and
// positions, which then stay in registers through the block loop.
class BlockCoder {
 public:
  BlockCoder(PendingBlocks &pending, EdgeBlock &edge, RunPattern &pattern, uint8_t *out,
             uint32_t capacity, uint32_t total, uint32_t *block, const StreamShape &shape,
             int32_t components, double quality)
      : stream_(pending, out, capacity, total),
        edge_(edge),
        pattern_(pattern),
        block_(block),
        width_(shape.width),
        pix_(shape.pix),
        tileWidth_(shape.tileWidth),
        components_(components),
        quality_(quality),
        inPlace_(shape.pix == 3) {}
  BlockCoder(const BlockCoder &) = delete;
  BlockCoder &operator=(const BlockCoder &) = delete;

  // 3-byte pixels are read where they stand; only the block that holds a
  // strip row's last pixel is assembled apart (CodeBlock). Other pixel
  // sizes read the strip buffer's packed copy.
  bool InPlace() const { return inPlace_; }

  // The strip to code next: `rows` rows `stride` apart from base; tail is
  // the byte after its last row (read in place only).
  void SetStrip(const uint8_t *base, uint32_t stride, int32_t rows, uint8_t tail) {
    base_ = base;
    stride_ = stride;
    rows_ = rows;
    tail_ = tail;
  }

  // The strip, tile by tile in tile mode (index given: each tile starts
  // with a fresh colour cache and no open run, and is entered in the
  // index), else as one tile of the whole width.
  bool CodeStrip(TileIndex *index) {
    for (uint32_t x0 = 0; x0 < width_; x0 += tileWidth_) {
      if (index != nullptr) {
        LumvexCacheReset();
        stream_.CloseRun();
        index->Open(stream_.Position());
      }
      const uint32_t tw = tileWidth_ < width_ - x0 ? tileWidth_ : width_ - x0;
      for (int32_t y = 0; y < rows_; y += 8) {
        if (!CodeBlockRow(x0, tw, y, rows_ - y < 8 ? rows_ - y : 8)) return false;
      }
      if (index != nullptr) index->Close(stream_.Position());
    }
    return true;
  }

  // The stream's end: the pending bytes go on; false when they do not fit.
  bool Finish() { return stream_.Finish(); }
  uint32_t Total() const { return stream_.Total(); }

 private:
  // The blocks of rows y .. y + h - 1 in the tile's tw columns from x0.
  bool CodeBlockRow(uint32_t x0, uint32_t tw, int32_t y, int32_t h) {
    const uint8_t *const row = base_ + static_cast<size_t>(y) * stride_;
    uint32_t x = 0;
    while (x < tw) {
      if (stream_.RunOpen()) {
        const RunScan run = ScanRun(row, x0 + x, tw - x, h);
        if (!ExtendRun(run.blocks)) return false;
        x += 8 * run.blocks;
        // Not known to break the run (there was then at least one block):
        // the block after them is tested afresh.
        if (!run.breaks) continue;
      }
      if (!CodeBlock(row, x0 + x, y, h)) return false;
      x += 8;
    }
    return true;
  }

  // How many blocks from the one at `column` of the block row at `row`
  // (left columns of the tile from it) continue the open run, and whether
  // the block after them was tested and breaks it. Whole blocks of 3-byte
  // pixels up to the one that holds the row's last pixel go in one scan (a
  // page is mostly runs of them); any other block is tested alone.
  struct RunScan {
    uint32_t blocks;
    bool breaks;
  };
  RunScan ScanRun(const uint8_t *row, uint32_t column, uint32_t left, int32_t h) {
    if (!pattern_.valid || pattern_.colour != g_lumvexState.runColour) {
      pattern_.Set(g_lumvexState.runColour, pix_);
    }
    const int32_t avail = static_cast<int32_t>(width_ - column);
    const uint8_t *row0 = row + column * pix_;
    if (inPlace_ && h == 8 && avail > 8) {
      const uint32_t blocksLeft = (left + 7) / 8;
      const uint32_t whole = static_cast<uint32_t>(avail - 1) / 8;
      const uint32_t limit = blocksLeft < whole ? blocksLeft : whole;
      const uint32_t k = RunBlocks(row0, stride_, limit, pattern_);
      return {k, k < limit};
    }
    const bool extends = ContinuesRun(row0, stride_, pix_, avail < 8 ? avail : 8, h, pattern_);
    return {extends ? 1u : 0u, !extends};
  }

  // `blocks` blocks of the run's colour: each only raises its count.
  bool ExtendRun(uint32_t blocks) {
    for (; blocks != 0; --blocks) {
      stream_.budget = stream_.budget + quality_;
      const int32_t n = LumvexExtendRun(stream_.Next());
      if (n != 0 && !stream_.Charge(n)) return false;
    }
    return true;
  }

  // The block at `column` of rows y .. y + h - 1 (from `row`), through the
  // block modes.
  bool CodeBlock(const uint8_t *row, uint32_t column, int32_t y, int32_t h) {
    FillBlock(row, column, y, h);
    stream_.budget = stream_.budget + quality_;
    const int32_t n = LumvexEncodeBlock(block_, &kBlockParams, stream_.budget, stream_.Next(),
                                        stream_.RunOpenFlag(), components_);
    return n >= 0 && stream_.Charge(n);
  }

  void FillBlock(const uint8_t *row, uint32_t column, int32_t y, int32_t h) {
    const int32_t avail = static_cast<int32_t>(width_ - column);
    if (inPlace_ && avail <= 8) {
      AssembleEdgeBlock(edge_.bytes, base_, stride_, column * pix_, y, h, rows_, avail, tail_);
      LumvexFillBlock(block_, edge_.bytes, kEdgeStride, pix_, avail, h);
    } else if (inPlace_ && h == 8) {
      FillWhole3Inner(block_, row + column * pix_, stride_);
    } else {
      LumvexFillBlock(block_, row + column * pix_, stride_, pix_, avail, h);
    }
  }

  static constexpr LumvexBlockParams kBlockParams = {0xFF, 8, 0, 0, 0, 0};

  StreamWriter stream_;
  EdgeBlock &edge_;
  RunPattern &pattern_;
  uint32_t *const block_;
  const uint32_t width_, pix_, tileWidth_;
  const int32_t components_;
  const double quality_;
  const bool inPlace_;
  const uint8_t *base_ = nullptr;
  uint32_t stride_ = 0;
  int32_t rows_ = 0;
  uint8_t tail_ = 0;
};

}  // namespace

void LumvexFillBlock(uint32_t *block, const uint8_t *row0, uint32_t rowBytes,
                     uint32_t pix, int32_t avail, int32_t h) {
  if (pix == 3 && avail >= 8 && h == 8) {
    if (avail > 8) {
      FillWhole3Inner(block, row0, rowBytes);
    } else {
      FillWhole3(block, row0, rowBytes);
    }
    return;
  }
  // Left half.
  const int32_t leftCols = avail < 4 ? avail : 4;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t *p = row0 + r * rowBytes;
    uint32_t *dst = block + 4 * r;
    int32_t c = 0;
    for (; c < leftCols; ++c) dst[c] = LoadValue(p + c * pix);
    for (; c < 4; ++c) dst[c] = dst[leftCols - 1];
  }
  for (int32_t r = h; r < 8; ++r) {
    std::memcpy(block + 4 * r, block + 4 * (h - 1), 16);
  }
  // Right half.
  if (avail <= 4) {
    std::memcpy(block + 32, block, 32 * 4);
    return;
  }
  const int32_t rightCols = avail - 4 < 4 ? avail - 4 : 4;
  for (int32_t r = 0; r < h; ++r) {
    const uint8_t *p = row0 + r * rowBytes + 4 * pix;
    uint32_t *dst = block + 32 + 4 * r;
    int32_t c = 0;
    for (; c < rightCols; ++c) dst[c] = LoadValue(p + c * pix);
    for (; c < 4; ++c) dst[c] = dst[rightCols - 1];
  }
  for (int32_t r = h; r < 8; ++r) {
    std::memcpy(block + 32 + 4 * r, block + 32 + 4 * (h - 1), 16);
  }
}

uint64_t LumvexCompressBound(uint32_t width, uint32_t height,
                             int32_t components) {
  const uint64_t blocks =
      (static_cast<uint64_t>(width) + 7) / 8 * ((static_cast<uint64_t>(height) + 7) / 8);
  const uint64_t tiles =
      (static_cast<uint64_t>(width) + 31) / 32 * ((static_cast<uint64_t>(height) + 31) / 32);
  // The largest block: raw pixels (1 + 64 x components bytes) or a flat
  // block that adds a count byte; both below 264 for up to 4 components.
  const uint64_t perBlock = components > 0 && components <= 4
                                ? 1 + 64 * static_cast<uint64_t>(components)
                                : 257;
  return kHeaderSize + 6 * tiles + blocks * perBlock;
}

Lumvex::Lumvex() : strip_(nullptr), block_(nullptr), stripSize_(0) {}

Lumvex::~Lumvex() {
  std::free(strip_);
  std::free(block_);
}

int32_t Lumvex::compress(const uint8_t *pixels, int32_t width, int32_t height,
                         uint8_t *out, int32_t components, LumvexParams params,
                         uint32_t capacity) {
  const uint32_t packed =
      width > 0 && components > 0 ? static_cast<uint32_t>(width) * static_cast<uint32_t>(components)
                                  : 0;
  return compressRows(pixels, packed, width, height, out, components, params, capacity);
}

int32_t Lumvex::compressRows(const uint8_t *pixels, uint32_t stride, int32_t width,
                             int32_t height, uint8_t *out, int32_t components,
                             LumvexParams params, uint32_t capacity) {
  try {
    std::lock_guard<std::mutex> lock(g_lumvexLock);
    return compressLocked(pixels, stride, width, height, out, components, params,
                          capacity);
  } catch (const std::bad_alloc &) {
    return -3;
  } catch (...) {
    return -1;
  }
}

int32_t Lumvex::compressLocked(const uint8_t *pixels, uint32_t stride,
                               int32_t width, int32_t height, uint8_t *out,
                               int32_t components, LumvexParams params,
                               uint32_t capacity) {
  // The header holds the geometry in 16-bit fields and the block code reads
  // at most 4 bytes a pixel: refuse what cannot be described.
  if (pixels == nullptr || out == nullptr || width <= 0 || height <= 0 ||
      static_cast<uint32_t>(width) > kMaxDimension ||
      static_cast<uint32_t>(height) > kMaxDimension || components <= 0 ||
      components > 4) {
    return -2;
  }
  const StreamShape shape(width, components, params.stripMode != 0);
  if (stride < shape.rowBytes) return -2;
  if (capacity < static_cast<uint32_t>(kHeaderSize)) return -1;
  WriteHeader(out, shape, height);
  uint32_t total = kHeaderSize;

  const uint32_t stripNeed = static_cast<uint32_t>(shape.stripHeight) * shape.rowBytes + 3;
  if (!KeepBuffers(strip_, stripSize_, block_, stripNeed)) return -3;
  TileIndex index;
  if (!shape.stripMode) {
    const uint32_t tiles = (shape.width + kTileSize - 1) / kTileSize *
                           ((static_cast<uint32_t>(height) + kTileSize - 1) / kTileSize);
    if (!index.Allocate(tiles)) return -3;
    if (static_cast<uint64_t>(total) + 6ull * tiles > capacity) return -1;
    total += 6 * tiles;
  }

  LumvexCacheInit();
  PendingBlocks pending;
  EdgeBlock edge;
  RunPattern pattern;
  BlockCoder coder(pending, edge, pattern, out, capacity, total, block_, shape, components,
                   BlockQuality(params.quality, components));
  StripHistory history(strip_, shape.rowBytes, stride, shape.stripHeight);
  const uint8_t *src = pixels;
  for (int32_t rowsLeft = height; rowsLeft > 0;) {
    const int32_t r = rowsLeft < shape.stripHeight ? rowsLeft : shape.stripHeight;
    if (coder.InPlace()) {
      coder.SetStrip(src, stride, r, history.ByteAfter(r));
      history.Add(src, r);
    } else {
      CopyRows(strip_, src, shape.rowBytes, stride, r);
      coder.SetStrip(strip_, shape.rowBytes, r, 0);
    }
    if (!coder.CodeStrip(shape.stripMode ? nullptr : &index)) return -1;
    src += static_cast<size_t>(r) * stride;
    rowsLeft -= r;
  }

  if (!coder.Finish()) return -1;
  index.CopyTo(out + kHeaderSize);
  return static_cast<int32_t>(coder.Total());
}

int32_t LumvexCompressRows(CoderImage *image, uint32_t stride, CoderBuffer *buffer,
                           int32_t components, LumvexParams *params) {
  if (image == nullptr || image->data == nullptr || image->width == 0 ||
      image->height == 0 || image->width > kMaxDimension ||
      image->height > kMaxDimension || components != 3 || buffer == nullptr ||
      buffer->data == nullptr || stride < image->width * 3 ||
      buffer->capacity < static_cast<uint64_t>(image->width) * image->height * 3) {
    return -2;
  }
  const LumvexParams record = params != nullptr ? *params
                                                : LumvexParams{1, 1, 16.0};
  Lumvex coder;
  const int32_t n =
      coder.compressRows(image->data, stride, static_cast<int32_t>(image->width),
                         static_cast<int32_t>(image->height), buffer->data, 3, record,
                         buffer->capacity);
  if (n > 0) {
    buffer->used = static_cast<uint32_t>(n);
    return 0;
  }
  buffer->used = 0;
  return n < 0 ? (n == -2 ? -1 : n) : -1;
}

int32_t LumvexCompress(CoderImage *image, CoderBuffer *buffer,
                       int32_t components, LumvexParams *params) {
  const uint32_t packed =
      image != nullptr && image->width <= kMaxDimension ? image->width * 3 : 0;
  return LumvexCompressRows(image, packed, buffer, components, params);
}
