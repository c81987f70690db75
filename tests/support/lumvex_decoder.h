// Test-side decoder of the Lumvex block stream, written from the stream's
// description: 16-byte header, then 8 x 8 blocks strip by strip, every block
// led by its code byte (or by selector bits), the colour cache and the runs
// of flat blocks.
//
// Where the stream does not carry a value exactly, the decoder reports the
// range it implies: every decoded sample has a value and an interval
// [lo, hi]. Exact samples have lo = value = hi. A 4-bit level gives the
// level's interval of the quantisation table; a level of a value with its
// low 4 bits cleared gives the values whose upper nibble falls into the
// level; the selectors a thin two-colour quadrant does not carry give the
// interval between the pair's two colours.
//
// Every field whose values are restricted (code bytes, the fixed selectors
// of the selector-led form, base-3 and base-6 index digits, palette indices,
// hit masks, count bytes, levels that no value can have) is checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumvextest {

enum class BlockKind {
  kPaletteFull,      // code byte b & 7 = 1..6, or the 0x07 prefix
  kPaletteFourBit,   // 0x0F ... 0x47
  kRunContinued,     // a flat block that only extends a run: no bytes
  kRaw,              // 0x7F
  kFourBitPixels,    // 0x57
  kQuadFull,         // 0x67
  kQuadFourBit,      // 0x5F
  kCellsFull,        // 0x77
  kCellsFourBit,     // 0x6F
  kTwoColourCoded,   // code byte with b & 7 = 0, b < 0x80
  kTwoColourLed,     // selector-led, first byte >= 0x80
};

struct BlockInfo {
  uint32_t x = 0, y = 0;     // top-left pixel of the block in the image
  size_t offset = 0;         // first byte in the stream
  size_t size = 0;           // bytes (0 for a continued run)
  BlockKind kind = BlockKind::kRaw;
  int colours = 0;           // palette entries or colour pairs
  int layout = -1;           // two-colour layout code 0..3
  bool fourBit = false;
  bool nearCheck = false;
  // The 64 decoded values in block order (including edge padding), 4
  // bytes each: value, lo, hi per component. Filled with keepBlocks only.
  std::vector<uint8_t> value, lo, hi;
};

struct Decoded {
  uint32_t width = 0, height = 0;
  int components = 0;
  bool stripMode = true;
  size_t consumed = 0;  // bytes of the stream read, header included
  // width x height x components samples, row by row.
  std::vector<uint8_t> value, lo, hi;
  std::vector<BlockInfo> blocks;
};

struct DecodeOptions {
  bool keepBlocks = false;   // keep each block's 64 values in BlockInfo
  bool keepInfo = true;      // record BlockInfo at all
};

// Decodes a strip-mode stream of exactly `size` bytes. Returns false with a
// message in *error when the stream is malformed, short, or longer than its
// blocks.
bool LumvexDecode(const uint8_t *data, size_t size, Decoded *out,
                  std::string *error, const DecodeOptions &options = {});

// Test pages (3 components a pixel, rows packed), made deterministically
// from a seed: text-like (mostly white with dark strokes and a little
// colour), photographic (smooth colour fields, soft edges, mild grain) and
// noise (uniform random bytes).
enum class PageKind { kText, kPhoto, kNoise };
std::vector<uint8_t> LumvexTestPage(PageKind kind, uint32_t width,
                                    uint32_t height, uint32_t seed = 1);
const char *PageKindName(PageKind kind);

// Interval of a 4-bit level in the quantisation table for `components`
// (the 4-component table for 4, the 3-component table otherwise).
void LumvexLevelRange(int components, int level, int *lo, int *hi);

}  // namespace lumvextest
