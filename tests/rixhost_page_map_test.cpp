// The test host's mapped page: the same page as the one read, and the same
// refusals of files that are not binary PPM/PGM pages or are cut short.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tools/rixhost/rixhost.h"

namespace {

std::string Write(const std::string &name, const std::string &bytes) {
  const std::string path = std::string(RIX_BINARY_DIR) + "/" + name;
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return path;
}

TEST(RixhostPageMap, MappedPageIsTheReadPage) {
  struct Case {
    const char *name;
    std::string header;
    uint32_t width, height, channels;
  };
  const Case cases[] = {
      {"map_rgb.ppm", "P6\n# a comment\n37 5\n255\n", 37, 5, 3},
      {"map_grey.pgm", "P5 4093 3 255\n", 4093, 3, 1},
      {"map_one.ppm", "P6\n1 1\n255\n", 1, 1, 3},
  };
  for (const Case &c : cases) {
    std::string body(size_t(c.width) * c.height * c.channels, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 131 + i / 7);
    // Trailing bytes after the pixels are allowed by both.
    const std::string path = Write(c.name, c.header + body + "tail");
    rixhost::Page read, mapped;
    std::string error;
    ASSERT_TRUE(rixhost::ReadPnm(path, &read, &error)) << error;
    ASSERT_TRUE(rixhost::MapPnm(path, &mapped, &error)) << error;
    EXPECT_EQ(mapped.width, c.width);
    EXPECT_EQ(mapped.height, c.height);
    EXPECT_EQ(mapped.channels, c.channels);
    ASSERT_EQ(mapped.Size(), read.pixels.size());
    EXPECT_TRUE(std::equal(read.pixels.begin(), read.pixels.end(), mapped.Data())) << c.name;
    // A copy keeps the mapping after the original is gone.
    rixhost::Page copy = mapped;
    mapped = rixhost::Page();
    EXPECT_TRUE(std::equal(read.pixels.begin(), read.pixels.end(), copy.Data())) << c.name;
    std::remove(path.c_str());
  }
}

TEST(RixhostPageMap, BadFilesAreRefusedAsByTheReader) {
  const std::pair<const char *, std::string> cases[] = {
      {"map_short.ppm", "P6\n4 4\n255\n" + std::string(47, 'x')},
      {"map_p3.ppm", "P3\n1 1\n255\n0 0 0\n"},
      {"map_16bit.pgm", "P5\n1 1\n65535\nxx"},
      {"map_zero.ppm", "P6\n0 4\n255\n"},
      {"map_empty.ppm", ""},
  };
  for (const auto &c : cases) {
    const std::string path = Write(c.first, c.second);
    rixhost::Page read, mapped;
    std::string readError, mapError;
    EXPECT_FALSE(rixhost::ReadPnm(path, &read, &readError)) << c.first;
    EXPECT_FALSE(rixhost::MapPnm(path, &mapped, &mapError)) << c.first;
    EXPECT_EQ(mapError, readError) << c.first;
    EXPECT_EQ(mapped.Data(), nullptr) << c.first;
    std::remove(path.c_str());
  }
  rixhost::Page page;
  std::string error;
  EXPECT_FALSE(rixhost::MapPnm(std::string(RIX_BINARY_DIR) + "/no-such-page.ppm", &page, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
}

}  // namespace
