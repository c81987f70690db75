// Test-only reader of little-endian binary PCL XL streams, written from the
// PCL XL format: data values (scalars, xy pairs, boxes, arrays), attribute
// tags, operators and embedded data (dataLength / dataLengthByte items, and
// the raw payload of a vendor-unique block whose VUDataLength says its size).
//
// The reader checks the format's order: every value is followed by its
// attribute id, every attribute belongs to the operator that follows it, no
// attribute or value is left without an operator, embedded data follows an
// operator and its declared length is present in full. For raster-data
// vendor blocks it also checks that the payload's own byte count (u32 at
// offset 2) agrees with VUDataLength (count + 6).
//
//   auto s = rixtest::ReadPclXlJob(bytes);      // PJL + header line + stream
//   ASSERT_TRUE(s.ok) << s.error;
//   for (const auto &op : s.ops)
//     if (op.op == 0x46 && op.Int(0x91) == 0x717A4001) use(op.data);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

struct PclXlAttribute {
  uint8_t id = 0;        // attribute id (0xF8 form; 0xF9 ids keep the low byte
  uint16_t id16 = 0;     // here and the full value in id16)
  uint8_t type = 0;      // data-type tag: 0xC0.., 0xD0.., 0xE0.., 0xC8.. arrays
  std::vector<double> values;  // 1 scalar, 2 xy, 4 box, or the array's items
  size_t offset = 0;     // stream offset of the value's type tag
};

struct PclXlOperator {
  uint8_t op = 0;
  size_t offset = 0;     // stream offset of the operator byte
  std::vector<PclXlAttribute> attrs;  // in stream order
  bool hasData = false;
  uint8_t dataTag = 0;   // 0xFA, 0xFB, or 0 for a vendor block's raw payload
  std::vector<uint8_t> data;

  const PclXlAttribute *Find(uint8_t id) const;
  bool Has(uint8_t id) const { return Find(id) != nullptr; }
  // Value i of an attribute as an integer; -1 when absent (tests compare).
  int64_t Int(uint8_t id, size_t i = 0) const;
  uint8_t Type(uint8_t id) const;
};

struct PclXlStream {
  bool ok = false;
  std::string error;                 // first violation found, with its offset
  std::string header;                // the stream-header line, if read
  std::vector<PclXlOperator> ops;
  size_t end = 0;                    // offset just past the last item read

  std::vector<const PclXlOperator *> All(uint8_t op) const;
  // Vendor-unique operators whose VUExtension is `code`.
  std::vector<const PclXlOperator *> Vendor(uint32_t code) const;
};

// Parses a binary stream (no header line). Stops at the end or at a UEL
// ("\x1B%-12345X").
PclXlStream ParsePclXl(const uint8_t *data, size_t size);
inline PclXlStream ParsePclXl(const std::vector<uint8_t> &bytes) {
  return ParsePclXl(bytes.data(), bytes.size());
}

// A whole job: skips PJL up to the stream-header line (one that begins with
// ") " after "@PJL ENTER LANGUAGE"), checks the little-endian binding, and
// parses the stream behind it.
PclXlStream ReadPclXlJob(const std::vector<uint8_t> &job);

// Vendor-unique block codes and attribute ids, for readability in tests.
enum : uint32_t {
  kVuPageBegin = 0x717A4000u,
  kVuRasterData = 0x717A4001u,
  kVuPageEnd = 0x717A4002u,
};

} // namespace rixtest
