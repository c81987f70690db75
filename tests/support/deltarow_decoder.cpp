// Test-only decoder of PCL XL delta-row data (compression method 3).
#include "support/deltarow_decoder.h"

#include <cstring>

namespace rixtest {

namespace {
bool Fail(std::string *error, const std::string &text) {
  if (error) *error = text;
  return false;
}
}  // namespace

bool ApplyDeltaRowCommands(const uint8_t *commands, size_t length, std::vector<uint8_t> &row,
                           std::string *error) {
  size_t at = 0;   // next command byte
  size_t pos = 0;  // byte of the row after the previous replacement
  while (at < length) {
    const uint8_t command = commands[at++];
    const size_t count = size_t(command >> 5) + 1;
    size_t offset = command & 0x1F;
    if (offset == 31) {
      for (;;) {
        if (at >= length) return Fail(error, "offset extension cut short");
        const uint8_t more = commands[at++];
        offset += more;
        if (more != 255) break;
      }
    }
    if (length - at < count) return Fail(error, "replacement bytes cut short");
    if (pos + offset + count > row.size())
      return Fail(error, "replacement leaves the row at byte " + std::to_string(pos + offset));
    std::memcpy(row.data() + pos + offset, commands + at, count);
    at += count;
    pos += offset + count;
  }
  return true;
}

bool DecodeDeltaRowBlock(const uint8_t *data, size_t size, size_t rowBytes, uint32_t rows,
                         std::vector<uint8_t> &seed, std::vector<uint8_t> &out,
                         std::string *error) {
  if (seed.empty()) seed.assign(rowBytes, 0);
  if (seed.size() != rowBytes) return Fail(error, "seed row of the wrong length");
  size_t at = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    if (size - at < 2) return Fail(error, "row " + std::to_string(r) + ": length cut short");
    const size_t length = size_t(data[at]) | (size_t(data[at + 1]) << 8);
    at += 2;
    if (size - at < length)
      return Fail(error, "row " + std::to_string(r) + ": commands cut short");
    std::string why;
    if (!ApplyDeltaRowCommands(data + at, length, seed, &why))
      return Fail(error, "row " + std::to_string(r) + ": " + why);
    at += length;
    out.insert(out.end(), seed.begin(), seed.end());
  }
  if (at != size) return Fail(error, std::to_string(size - at) + " bytes left after the rows");
  return true;
}

}  // namespace rixtest
