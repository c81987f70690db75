// Test-only decoder of PCL XL delta-row data (compression method 3), written
// from the method's public rules:
//  - a row is a u16 little-endian byte count and that many command bytes;
//  - a command byte holds (count - 1) in its top three bits and an offset in
//    its low five; offset 31 is followed by bytes that are added to it, every
//    255 asking for one more; then count (1..8) replacement bytes follow;
//  - the offset counts the unchanged bytes since the end of the previous
//    replacement (from the row start for the first);
//  - every other byte of the row is the seed row's: zeros for an image's
//    first row, then the row decoded before.
// The decoder is strict: a command that leaves its row, runs past its data or
// is cut short is an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

// Applies one row's commands to `row` (which holds the seed on entry).
bool ApplyDeltaRowCommands(const uint8_t *commands, size_t length, std::vector<uint8_t> &row,
                           std::string *error);

// Decodes a block of `rows` coded rows of rowBytes bytes each. `seed` is the
// row above the block (resized to rowBytes zeros when empty) and is the last
// decoded row afterwards; the rows are appended to `out`. The block must be
// used up exactly.
bool DecodeDeltaRowBlock(const uint8_t *data, size_t size, size_t rowBytes, uint32_t rows,
                         std::vector<uint8_t> &seed, std::vector<uint8_t> &out,
                         std::string *error);

}  // namespace rixtest
