// Lumvex block level: the block layout, the shared working state, the block
// writers, the block analysis and the mode choice.
//
// A block is 64 pixel values of 4 bytes, byte k = component k of the pixel
// (the bytes past the component count are whatever follows the pixel in the
// strip buffer and take part in no comparison). Order: the left half
// (columns 0-3) row by row, then the right half (columns 4-7) the same way,
// so pixel (r, c) is value 32 * (c / 4) + 4 * r + (c % 4), and the quadrants
// Q0 (top left), Q1 (bottom left), Q2 (top right), Q3 (bottom right) are
// values 0-15, 16-31, 32-47, 48-63.
#pragma once

#include <cstdint>

// Mode flags, also the bits of the allowed-modes mask.
enum : uint8_t {
  kLumvexExact = 1,     // exact palette, up to 8 colours
  kLumvexRaw = 2,       // raw pixels
  kLumvexFourBit = 4,   // 4-bit pixels
  kLumvexFlat = 8,      // one colour
  kLumvexCoarse = 16,   // palette of colours grouped by their top 4 bits
  kLumvexQuad = 32,     // one mean colour for each quadrant
  kLumvexCells = 64,    // one mean colour for each 2 x 2 cell
  kLumvexTwoColour = 128,  // colour pairs and one selector bit a pixel
};

// Block parameter record (six byte fields).
struct LumvexBlockParams {
  uint8_t allowedModes;
  uint8_t colourLimit;
  uint8_t alternative;
  uint8_t noNearCheck;
  uint8_t fixed;
  uint8_t forced;
};

// The coder's working state. One record for the process: one stream is
// coded at a time (the driver holds a lock for the whole call).
struct LumvexCoderState {
  // Set for every block.
  int32_t componentClass;  // 0: 3 components, 1: 4, 2: 1
  uint8_t mask12;          // 0xFF when components 1 and 2 are present
  uint8_t mask3;           // 0xFF when component 3 is present

  // Colour cache and the run colour.
  uint32_t cache[4];
  uint32_t runColour;

  // Palette limits and the raw or 4-bit choice.
  int32_t coarseLimit;  // L16
  int32_t exactLimit;   // L1
  int32_t rawOrFourBit;  // X: 0, 2 or 4

  // Exact palette (up to 9 colours) and coarse palette (up to 8).
  int32_t exactCount;
  uint32_t exactColours[9];
  uint8_t exactIndices[64];
  int32_t coarseCount;
  uint32_t coarseColours[8];
  uint8_t coarseIndices[64];

  // Region statistics: pixel numbers of the extremes of each byte in each
  // region, the ranges and the range components; the edge strength.
  uint8_t minPixel[9][4];
  uint8_t maxPixel[9][4];
  int32_t ranges[9];
  int32_t rangeComponents[9];
  int32_t edge;
  uint32_t middle;

  // Layout estimate and layout (0, 4, 6 or 8).
  int32_t layoutEstimate;
  int32_t layout;

  // Summary colours.
  uint32_t quad[4];    // Q0, Q2, Q1, Q3
  uint32_t cells[16];  // raster order

  // Two-colour blocks: selectors and the pairs A0, B0, ... A3, B3.
  uint8_t selectors[64];
  uint32_t pairs[8];
};

// The process-wide working state.
extern LumvexCoderState g_lumvexState;

// Value of byte k of a pixel value.
inline uint32_t LumvexByte(uint32_t v, int k) { return (v >> (8 * k)) & 0xFF; }
// The mask of the present components for the current class (inline: the
// palette and analysis loops ask for it for every pixel and entry).
inline uint32_t LumvexPresentMask() {
  switch (g_lumvexState.componentClass) {
    case 1: return 0xFFFFFFFFu;
    case 2: return 0x000000FFu;
    default: return 0x00FFFFFFu;
  }
}
// The component count of the current class.
inline int32_t LumvexComponents() {
  switch (g_lumvexState.componentClass) {
    case 1: return 4;
    case 2: return 1;
    default: return 3;
  }
}

// Fills the block buffer for the block whose left edge is `avail` columns
// from the right end of the image and which has h rows: `row0` points at
// the block's top-left pixel, its rows lie `rowBytes` apart and `pix` is
// the bytes a pixel. Every value is the 4 bytes at its pixel; columns and
// rows past the image repeat the last one. Of a row it reads the 4 bytes
// at each pixel it takes and, for 3-byte pixels with more than 8 columns
// available, the first 2 bytes of the ninth pixel.
void LumvexFillBlock(uint32_t *block, const uint8_t *row0, uint32_t rowBytes,
                     uint32_t pix, int32_t avail, int32_t h);

// ---- block modes ----------------------------------------------------------
uint8_t LumvexQuant(uint32_t v);  // Q(v) by the current class's table
const uint8_t *LumvexQuantTable();  // Q of every byte value, current class
void LumvexCacheInit();
void LumvexCacheReset();
// A flat block of the open run's colour: raises the run's count byte (the
// byte before out), or starts a new one at 0 when it reaches 255. Bytes
// written (0 or 1). Inline: most blocks of a page do nothing else.
inline int32_t LumvexExtendRun(uint8_t *out) {
  out[-1] = static_cast<uint8_t>(out[-1] + 1);
  if (out[-1] == 255) {
    out[0] = 0;
    return 1;
  }
  return 0;
}
int32_t LumvexCodePalette(int32_t n, const uint32_t *colours, uint8_t *indices,
                          double budget, uint8_t *out, bool *runOpen);
int32_t LumvexCodeRaw4Bit(const uint32_t block[64], int32_t mode, uint8_t *out,
                          bool *runOpen);
int32_t LumvexCodeQuadColors(const uint32_t colours[4], double budget,
                             uint8_t *out, bool *runOpen, bool fourBit);
int32_t LumvexCodeMode64(const uint32_t cells[16], double budget, uint8_t *out,
                         bool *runOpen, bool fourBit);
void LumvexQuadMeans(const uint32_t block[64], uint32_t colours[4]);
void LumvexCellMeans(const uint32_t block[64], uint32_t cells[16]);
// indices[i] = map[indices[i]], an index outside the n entries read as 0.
void LumvexRemapIndices(uint8_t indices[64], int32_t n, const uint8_t map[8]);

// ---- block analysis -------------------------------------------------------
void LumvexRegionStats(const uint32_t block[64], uint8_t minPixels[9][4],
                       uint8_t maxPixels[9][4], int32_t ranges[9],
                       int32_t rangeComponents[9]);
int32_t LumvexEdgeStrength(const uint32_t block[64], int32_t width,
                           int32_t height);
uint32_t LumvexMiddleColour(const uint32_t block[64],
                            const uint8_t minPixels[9][4],
                            const uint8_t maxPixels[9][4]);
int32_t LumvexMaskedPalette(const uint32_t *pixels, int32_t count,
                            int32_t limit, int32_t level, uint32_t *colours,
                            uint8_t *indices);
int32_t LumvexMaskedPaletteBlock(const uint32_t block[64], int32_t limit,
                                 uint32_t *colours, uint8_t indices[64],
                                 int32_t level);
int32_t LumvexRangePalette(const uint32_t *pixels, int32_t count,
                           int32_t limit, int32_t level, uint32_t *maxima,
                           uint32_t *minima, uint8_t *indices);
int32_t LumvexRangePaletteBlock(const uint32_t block[64], int32_t limit,
                                uint32_t *colours, uint8_t indices[64],
                                int32_t level);
int32_t LumvexTolerancePalette(const uint32_t *pixels, int32_t count,
                               int32_t limit, uint32_t *maxima,
                               uint32_t *minima, uint8_t *indices);
int32_t LumvexTolerancePaletteBlock(const uint32_t block[64], int32_t limit,
                                    uint32_t *colours, uint8_t indices[64]);
int32_t LumvexMergeMasked(uint32_t *coloursA, int32_t countA, int32_t unused,
                          const uint32_t *coloursB, int32_t countB,
                          uint8_t *indexRun, int32_t runLength, int32_t limit,
                          int32_t level);
int32_t LumvexMergeRange(uint32_t *maximaA, uint32_t *minimaA, int32_t countA,
                         int32_t unused, const uint32_t *maximaB,
                         const uint32_t *minimaB, int32_t countB,
                         uint8_t *indexRun, int32_t runLength, int32_t limit,
                         int32_t level);
int32_t LumvexMergeTolerance(uint32_t *maximaA, uint32_t *minimaA,
                             int32_t countA, int32_t unused,
                             const uint32_t *maximaB, const uint32_t *minimaB,
                             int32_t countB, uint8_t *indexRun,
                             int32_t runLength, int32_t limit);

// ---- two-colour blocks ----------------------------------------------------
void LumvexSplitTwo(const uint32_t pixels[16], uint8_t selectors[16],
                    int32_t count, int32_t rangeComponent, const uint32_t *low,
                    const uint32_t *high, uint32_t sums[2][4],
                    uint32_t counts[2]);
void LumvexPrepTwoColour(const uint32_t block[64], int32_t layout,
                         const int32_t rangeComponents[9],
                         const uint8_t minPixels[9][4],
                         const uint8_t maxPixels[9][4], uint8_t selectors[64],
                         uint32_t pairs[8]);
int32_t LumvexCodeMode128(int32_t layout, double budget, uint8_t selectors[64],
                          uint8_t *out, bool *runOpen, uint32_t pairs[8],
                          bool fourBit, bool nearCheck);

// ---- mode choice and rate control -----------------------------------------
bool LumvexSetupBlock(int32_t components, const LumvexBlockParams *params,
                      double budget);
int32_t LumvexRawOrFourBit(const LumvexBlockParams *params, double budget);
int32_t LumvexSelectMode(const uint32_t block[64], double budget, uint8_t *out,
                         bool *runOpen, uint8_t mode, bool fourBitPairs,
                         bool nearCheck, bool fourBitQuad, bool fourBitCells);
int32_t LumvexEncodeBlock(const uint32_t block[64],
                          const LumvexBlockParams *params, double budget,
                          uint8_t *out, bool *runOpen, int32_t components);
