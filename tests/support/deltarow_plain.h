// The module's delta-row row writer as it was before its vector form (a
// byte scan that passes unchanged stretches 8 bytes at a time), kept as a
// reference for the benchmarks and tests.
#pragma once

#include <cstdint>

namespace rixtest {

// Codes `rows` rows of n bytes (the first against zeros, each later one
// against the row above) into out: per row a u16 little-endian length and
// the commands. out holds rows x (n + (n + 7) / 8 + 2) bytes. Bytes written.
uint32_t PlainDeltaRowRows(const uint8_t *data, uint32_t n, uint32_t rows, uint8_t *out);

}  // namespace rixtest
