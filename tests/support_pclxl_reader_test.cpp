// The test-only PCL XL reader: it must read what the format allows and refuse
// what breaks the format's order or lengths, or the other tests prove nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/pclxl_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using rixtest::ParsePclXl;

TEST(PclXlReader, ReadsValuesAttributesOperatorsAndData) {
  const Bytes s = {
      0xC0, 0x06, 0xF8, 0x03, 0x6A,                    // ColorSpace 6, SetColorSpace
      0xD0, 0x0A, 0x14, 0xF8, 0x4C, 0x6B,              // Point (10, 20), SetCursor
      0xD3, 0xFF, 0xFF, 0x00, 0x00, 0xF8, 0x4C, 0x6B,  // Point (-1, 0)
      0xC1, 0x2C, 0x01, 0xF8, 0x6C,                    // SourceWidth 300
      0xC2, 0x01, 0x40, 0x7A, 0x71, 0xF8, 0x91,        // VUExtension
      0xC8, 0xC0, 0x03, 1, 2, 3, 0xF8, 0x21,           // ubyte array of 3
      0xE1, 1, 0, 2, 0, 3, 0, 4, 0, 0xF8, 0x22,        // uint16 box
      0xC5, 0x00, 0x00, 0xC0, 0x3F, 0xF8, 0x23,        // real32 1.5
      0xB1,                                            // ReadImage
      0xFB, 0x03, 0xAA, 0xBB, 0xCC,                    // dataLengthByte 3
      0x20, 0x0A,                                      // whitespace
      0xB2,                                            // EndImage
      0xFA, 0x02, 0x00, 0x00, 0x00, 0x11, 0x22,        // dataLength 2
  };
  auto r = ParsePclXl(s);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(5u, r.ops.size());
  EXPECT_EQ(0x6A, r.ops[0].op);
  EXPECT_EQ(6, r.ops[0].Int(0x03));
  EXPECT_EQ(0xC0, r.ops[0].Type(0x03));
  EXPECT_EQ(10, r.ops[1].Int(0x4C, 0));
  EXPECT_EQ(20, r.ops[1].Int(0x4C, 1));
  EXPECT_EQ(0xD0, r.ops[1].Type(0x4C));
  EXPECT_EQ(-1, r.ops[2].Int(0x4C, 0));
  EXPECT_EQ(0, r.ops[2].Int(0x4C, 1));
  const auto &img = r.ops[3];
  EXPECT_EQ(0xB1, img.op);
  EXPECT_EQ(300, img.Int(0x6C));
  EXPECT_EQ(0x717A4001, img.Int(0x91));
  ASSERT_NE(nullptr, img.Find(0x21));
  EXPECT_EQ(3u, img.Find(0x21)->values.size());
  EXPECT_EQ(4, img.Int(0x22, 3));
  EXPECT_DOUBLE_EQ(1.5, img.Find(0x23)->values[0]);
  EXPECT_EQ(Bytes({0xAA, 0xBB, 0xCC}), img.data);
  EXPECT_EQ(0xFB, img.dataTag);
  EXPECT_EQ(Bytes({0x11, 0x22}), r.ops[4].data);
  EXPECT_EQ(s.size(), r.end);
}

TEST(PclXlReader, ReadsVendorPayloads) {
  Bytes s = {0xC2, 0x01, 0x40, 0x7A, 0x71, 0xF8, 0x91,  // raster data
             0xC2, 0x09, 0x00, 0x00, 0x00, 0xF8, 0x92,  // VUDataLength 9
             0x46, 0x31, 0x90, 0x03, 0x00, 0x00, 0x00, 0x98, 0x01, 0x90,
             0xC2, 0x02, 0x40, 0x7A, 0x71, 0xF8, 0x91, 0x46};
  auto r = ParsePclXl(s);
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_EQ(1u, r.Vendor(rixtest::kVuRasterData).size());
  EXPECT_EQ(9u, r.Vendor(rixtest::kVuRasterData)[0]->data.size());
  EXPECT_EQ(1u, r.Vendor(rixtest::kVuPageEnd).size());
  EXPECT_EQ(2u, r.All(0x46).size());
  // The payload's count must agree with VUDataLength.
  s[17] = 0x04;
  EXPECT_FALSE(ParsePclXl(s).ok);
}

TEST(PclXlReader, RefusesBrokenStreams) {
  const struct {
    const char *name;
    Bytes s;
  } cases[] = {
      {"value without attribute id", {0xC0, 0x01, 0x6A}},
      {"two values, one id", {0xC0, 0x01, 0xC0, 0x02, 0xF8, 0x03, 0x6A}},
      {"attribute id without value", {0xF8, 0x03, 0x6A}},
      {"attributes left at the end", {0xC0, 0x01, 0xF8, 0x03}},
      {"value left at the end", {0x6A, 0xC0, 0x01}},
      {"same attribute twice", {0xC0, 1, 0xF8, 3, 0xC0, 2, 0xF8, 3, 0x6A}},
      {"value cut short", {0xC2, 0x01, 0x02}},
      {"data without operator", {0xFB, 0x01, 0x00}},
      {"data after an attribute", {0x6A, 0xC0, 1, 0xF8, 3, 0xFB, 1, 0}},
      {"data shorter than its length", {0xB1, 0xFA, 0x10, 0, 0, 0, 1, 2}},
      {"vendor payload shorter than VUDataLength",
       {0xC2, 0x10, 0, 0, 0, 0xF8, 0x92, 0x46, 1, 2}},
      {"unknown byte", {0xC0, 0x01, 0xF8, 0x03, 0x6A, 0xFF}},
      {"bad type tag", {0xC7, 0x01, 0xF8, 0x03, 0x6A}},
  };
  for (const auto &c : cases) {
    auto r = ParsePclXl(c.s);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
  }
}

TEST(PclXlReader, ReadsAJobBehindPjl) {
  const std::string head =
      "\x1B%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PCLXL\r\n"
      ") HP-PCL XL;2;0;Comment\n";
  Bytes job(head.begin(), head.end());
  const Bytes ops = {0xC0, 0x00, 0xF8, 0x05, 0x79};
  job.insert(job.end(), ops.begin(), ops.end());
  const std::string tail = "\x1B%-12345X@PJL EOJ\r\n\x1B%-12345X";
  job.insert(job.end(), tail.begin(), tail.end());
  auto r = rixtest::ReadPclXlJob(job);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(") HP-PCL XL;2;0;Comment", r.header);
  ASSERT_EQ(1u, r.ops.size());
  EXPECT_EQ(0x79, r.ops[0].op);
  EXPECT_EQ(head.size() + 4, r.ops[0].offset);

  Bytes big = job;
  big[head.find(')')] = '(';
  EXPECT_FALSE(rixtest::ReadPclXlJob(big).ok);
  EXPECT_FALSE(rixtest::ReadPclXlJob(Bytes(ops)).ok);
}

} // namespace
