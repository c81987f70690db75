// Plain forms of the block coder's analysis routines, kept as the
// references that the module's faster forms are compared with.
#pragma once

#include <cstdint>

#include "raster/lumvex_block.h"

namespace lumvextest {

void PlainRegionStats(const uint32_t block[64], uint8_t minPixels[9][4], uint8_t maxPixels[9][4],
                      int32_t ranges[9], int32_t rangeComponents[9]);
int32_t PlainMaskedPalette(const uint32_t *pixels, int32_t count, int32_t limit, int32_t level,
                           uint32_t *colours, uint8_t *indices);
int32_t PlainRangePalette(const uint32_t *pixels, int32_t count, int32_t limit, int32_t level,
                          uint32_t *maxima, uint32_t *minima, uint8_t *indices);
void PlainSplitTwo(const uint32_t pixels[16], uint8_t selectors[16], int32_t count,
                   int32_t rangeComponent, const uint32_t *low, const uint32_t *high,
                   uint32_t sums[2][4], uint32_t counts[2]);
void PlainPrepTwoColour(const uint32_t block[64], int32_t layout, const int32_t rangeComponents[9],
                        const uint8_t minPixels[9][4], const uint8_t maxPixels[9][4],
                        uint8_t selectors[64], uint32_t pairs[8]);
int32_t PlainCodeMode128(int32_t layout, double budget, uint8_t selectors[64], uint8_t *out,
                         bool *runOpen, uint32_t pairs[8], bool fourBit, bool nearCheck);
void PlainQuadMeans(const uint32_t block[64], uint32_t colours[4]);
void PlainCellMeans(const uint32_t block[64], uint32_t cells[16]);
void PlainRemapIndices(uint8_t indices[64], int32_t n, const uint8_t map[8]);
void PlainFillBlock(uint32_t *block, const uint8_t *row0, uint32_t rowBytes, uint32_t pix,
                    int32_t avail, int32_t h);

// The block writers and the mode choice as they were before their faster
// forms. PlainEncodeBlock runs the same walk through the plain writers (and
// the plain forms of the analysis where there are some).
uint8_t PlainQuant(uint32_t v);
int32_t PlainCodePalette(int32_t n, const uint32_t *colours, uint8_t *indices, double budget,
                         uint8_t *out, bool *runOpen);
int32_t PlainCodeRaw4Bit(const uint32_t block[64], int32_t mode, uint8_t *out, bool *runOpen);
int32_t PlainCodeQuadColors(const uint32_t colours[4], double budget, uint8_t *out,
                            bool *runOpen, bool fourBit);
int32_t PlainCodeMode64(const uint32_t cells[16], double budget, uint8_t *out, bool *runOpen,
                        bool fourBit);
bool PlainSetupBlock(int32_t components, const LumvexBlockParams *params, double budget);
int32_t PlainRawOrFourBit(const LumvexBlockParams *params, double budget);
int32_t PlainSelectMode(const uint32_t block[64], double budget, uint8_t *out, bool *runOpen,
                        uint8_t mode, bool fourBitPairs, bool nearCheck, bool fourBitQuad,
                        bool fourBitCells);
int32_t PlainEncodeBlock(const uint32_t block[64], const LumvexBlockParams *params,
                         double budget, uint8_t *out, bool *runOpen, int32_t components);

int32_t PlainEdgeStrength(const uint32_t block[64], int32_t width, int32_t height);
uint32_t PlainMiddleColour(const uint32_t block[64], const uint8_t minPixels[9][4],
                           const uint8_t maxPixels[9][4]);

}  // namespace lumvextest
