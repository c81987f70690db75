// Test-only decoder of the seed-row command stream, written from the stream's
// description: each row of n bytes is a run of commands against the previous
// row (the seed row, initially n seed bytes). Strict: any command that leaves
// its row or the input is an error.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

struct SeedRowResult {
  bool ok = false;
  std::string error;             // why decoding stopped, when !ok
  std::vector<uint8_t> rows;     // complete rows, one after another
  size_t consumed = 0;           // stream bytes read
};

// Decodes `size` bytes into rows of n bytes. expectedRows > 0 requires exactly
// that many rows and the whole input used.
SeedRowResult DecodeSeedRow(const uint8_t *data, size_t size, size_t n,
                            size_t expectedRows = 0, uint8_t seedByte = 0,
                            size_t pixelSize = 1);

inline SeedRowResult DecodeSeedRow(const std::vector<uint8_t> &stream, size_t n,
                                   size_t expectedRows = 0) {
  return DecodeSeedRow(stream.data(), stream.size(), n, expectedRows);
}

} // namespace rixtest
