// Capability and format queries.
#include <cstring>

#include "core_test_host.h"

namespace {

using coretest::FakeHost;

// Queries go through the function table that Init fills in, as a host would call them. Each test
// has a fresh host, so changes to its state do not carry over.
class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(host.Init(), 0); }
  int32_t Query(uint32_t id, const void *in, uint32_t *size, void *out) {
    return host.api.RixQuery(host.state, id, 0, in, size, out);
  }
  FakeHost host;
};

TEST_F(QueryTest, IdsOutOfRangeWriteNothing) {
  for (uint32_t id : {0u, 3u, 12u, 16u, 19u, 20u, 22u, 0xFFFFFFFFu}) {
    uint32_t out[4] = {7, 7, 7, 7}, size = 99;
    EXPECT_EQ(Query(id, nullptr, &size, out), -2) << id;
    // An unknown id has to leave both the size and the output as they were, which the values 99
    // and 7 make visible.
    EXPECT_EQ(size, 99u) << id;
    EXPECT_EQ(out[0], 7u) << id;
  }
}

TEST_F(QueryTest, CapabilityFlags) {
  uint32_t out = 0, size = 0;
  ASSERT_EQ(Query(1, nullptr, &size, &out), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(out, 0x100069u);
  host.state->rasterMode = 1;
  ASSERT_EQ(Query(1, nullptr, &size, &out), 0);
  EXPECT_EQ(out, 0x11A148u) << "default options: skip after content only";
  // Together these two settings add 0x400200 to the flags and change nothing else.
  host.state->saddleStitch = 1;
  host.state->manualDuplex = 1;
  ASSERT_EQ(Query(1, nullptr, &size, &out), 0);
  EXPECT_EQ(out, 0x51A348u);
  // Moving the blank-page skip from after to before swaps 0x2000 for 0x1000; the rest returns to
  // the raster value.
  host.state->skipBlankBefore = 1;
  host.state->skipBlankAfter = 0;
  host.state->saddleStitch = 0;
  host.state->manualDuplex = 0;
  ASSERT_EQ(Query(1, nullptr, &size, &out), 0);
  EXPECT_EQ(out, 0x119148u);
}

TEST_F(QueryTest, FixedAnswers) {
  struct Case {
    uint32_t id, size;
    std::vector<uint32_t> words;
  };
  const Case cases[] = {{2, 4, {0}},  {17, 4, {0}},   {4, 4, {0x74A2}},   {6, 8, {0, 0}},
                        {7, 4, {300}}, {8, 16, {256, 64, 256, 64}}, {10, 4, {2}}, {21, 4, {2}},
                        {11, 8, {1, 64}}};
  for (const Case &c : cases) {
    // The size starts at 0 and the queries still succeed, so for these ids it is an output and not
    // a capacity.
    uint32_t out[4] = {9, 9, 9, 9}, size = 0;
    ASSERT_EQ(Query(c.id, nullptr, &size, out), 0) << c.id;
    EXPECT_EQ(size, c.size) << c.id;
    EXPECT_EQ(std::vector<uint32_t>(out, out + c.words.size()), c.words) << c.id;
  }
  // Raster mode adds 0x100 to the answer of query 4.
  host.state->rasterMode = 1;
  uint32_t out = 0, size = 0;
  ASSERT_EQ(Query(4, nullptr, &size, &out), 0);
  EXPECT_EQ(out, 0x75A2u);
}

TEST_F(QueryTest, HalfTheSmallerTruncatedTowardZero) {
  // The smaller value is -7, and half of it is -3.5. Division gives -3, whereas an arithmetic
  // shift would give -4.
  int32_t in[2] = {-7, 10}, out = 0;
  uint32_t size = 0;
  ASSERT_EQ(Query(9, in, &size, &out), 0);
  EXPECT_EQ(out, -3);
  in[0] = 41;
  in[1] = 50;
  ASSERT_EQ(Query(9, in, &size, &out), 0);
  EXPECT_EQ(out, 20);
}

TEST_F(QueryTest, PageRectangleWidensToAlignment) {
  // Widths grow to a multiple of 256 and heights to a multiple of 64: 4961 becomes 20 * 256 = 5120
  // and 7016 becomes 110 * 64 = 7040.
  int32_t rect[4] = {0, 0, 4961, 7016};
  uint32_t size = 0;
  ASSERT_EQ(Query(13, nullptr, &size, rect), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(rect[2], 5120);
  EXPECT_EQ(rect[3], 7040);
  EXPECT_EQ(host.state->pageTop, 0u);
  EXPECT_EQ(host.state->pageBottom, 7040u);
  // The extent is rounded, not the coordinate: 356 - 100 is already 256 and 74 - 10 is 64, so
  // neither edge moves.
  int32_t offset[4] = {100, 10, 356, 74};  // exactly one unit each way
  ASSERT_EQ(Query(13, nullptr, &size, offset), 0);
  EXPECT_EQ(offset[2], 356);
  EXPECT_EQ(offset[3], 74);
  EXPECT_EQ(host.state->pageTop, 10u);
}

TEST_F(QueryTest, CopyNeedsRoomForTheWholeRecord) {
  std::vector<uint32_t> in(30, 0);
  in[0] = 2;
  for (size_t i = 1; i < in.size(); ++i) in[i] = static_cast<uint32_t>(i * 3);
  std::vector<uint32_t> out(30, 0xEEEEEEEE);
  // The record takes 30 words, or 120 bytes. A capacity of 100 fails, and the size needed is
  // handed back for the next attempt.
  uint32_t size = 100;
  EXPECT_EQ(Query(14, in.data(), &size, out.data()), -5);
  EXPECT_EQ(size, 120u);
  EXPECT_EQ(out[0], 0xEEEEEEEEu) << "nothing is copied";
  size = 120;
  ASSERT_EQ(Query(14, in.data(), &size, out.data()), 0);
  EXPECT_EQ(std::vector<uint32_t>(out.begin(), out.begin() + 30), in);
  // A count whose size does not fit 32 bits is refused, not wrapped.
  in[0] = 0x7FFFFFFF;
  // Even the largest possible capacity must not let this count through. A wrapped size would look
  // small enough to fit.
  size = 0xFFFFFFFF;
  EXPECT_EQ(Query(14, in.data(), &size, out.data()), -5);
}

// The results follow yResolution / 3.6, rounded: 600 gives 166.67 and so 167. With no resolution
// set, the first word is all ones, as the second is throughout.
TEST_F(QueryTest, LineScreenFromResolution) {
  uint32_t out[2] = {}, size = 0;
  ASSERT_EQ(Query(18, nullptr, &size, out), 0);
  EXPECT_EQ(out[0], 0xFFFFFFFFu);
  EXPECT_EQ(out[1], 0xFFFFFFFFu);
  host.state->yResolution = 600;
  ASSERT_EQ(Query(18, nullptr, &size, out), 0);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(out[0], 167u);
  EXPECT_EQ(out[1], 0xFFFFFFFFu);
  host.state->yResolution = 18;  // 5.0 exactly
  ASSERT_EQ(Query(18, nullptr, &size, out), 0);
  EXPECT_EQ(out[0], 5u);
  host.state->yResolution = 9;  // 2.5: halves go up
  ASSERT_EQ(Query(18, nullptr, &size, out), 0);
  EXPECT_EQ(out[0], 3u);
}

TEST_F(QueryTest, BandFormatRecordLeavesUnnamedBytes) {
  RixBandFormatQuery in = {};
  in.value04 = 0xBEEF;
  in.xResolution = 600;
  in.yResolution = 1200;
  in.feedOrientation = 2;
  RixBandFormat out;
  // The fill pattern tells bytes the query writes from those it leaves alone, such as the word at
  // 0x20.
  std::memset(&out, 0x5A, sizeof(out));
  uint32_t size = 77;
  ASSERT_EQ(Query(5, &in, &size, &out), 0);
  EXPECT_EQ(size, 77u) << "queries 5 and 15 leave the size";
  const auto *b = reinterpret_cast<const uint8_t *>(&out);
  auto u32 = [&](size_t at) {
    uint32_t v;
    // Copying the bytes allows reads at offsets that are not a multiple of 4, such as 0x02.
    std::memcpy(&v, b + at, 4);
    return v;
  };
  // Image mode, host duplex setting 0 (no job begin yet).
  EXPECT_EQ(b[0x00], 0) << "image mode without manual duplex: feed code 0";
  EXPECT_EQ(b[0x01], 0);
  EXPECT_EQ(u32(0x02) & 0xFFFF, 0xBEEFu);
  EXPECT_EQ(u32(0x04), 6u);
  EXPECT_EQ(u32(0x08), 600u);
  EXPECT_EQ(u32(0x0C), 1200u);
  EXPECT_EQ(u32(0x10), 4u);
  EXPECT_EQ(u32(0x14), 2u);
  EXPECT_EQ(u32(0x18), 24u);
  EXPECT_EQ(u32(0x1C), 2u);
  EXPECT_EQ(u32(0x20), 0x5A5A5A5Au);
  EXPECT_EQ(u32(0x24), 2u);
  EXPECT_EQ(b[0x28], 24);
  EXPECT_EQ(b[0x29], 0x5A);
  EXPECT_EQ(u32(0x34), 0x5A5A5A5Au);
  EXPECT_EQ(u32(0x38), 1u);
  EXPECT_EQ(b[0x3C], 1);
  EXPECT_EQ(b[0x3D], 0x5A);
  EXPECT_EQ(u32(0xC0), 5u);
  EXPECT_EQ(u32(0xC4), 8u);
  EXPECT_EQ(u32(0xC8), 8u);
  EXPECT_EQ(u32(0xCC), 2u);
  EXPECT_EQ(u32(0xD4), 2u);
  EXPECT_EQ(b[0xD8], 8);
  EXPECT_EQ(u32(0xE8), 1u);
  EXPECT_EQ(b[0xEC], 1);
  EXPECT_EQ(b[0x16F], 0x5A);
  EXPECT_EQ(host.state->xResolution, 600u);
  EXPECT_EQ(host.state->yResolution, 1200u);
  EXPECT_EQ(host.state->longEdgeFeed + host.state->shortEdgeFeed, 0u);

  // Raster mode, band format 4, host duplex 2.
  host.state->rasterMode = 1;
  host.state->bandFormat4 = 1;
  host.state->hostDuplexSetting = 2;
  // Refill the record so that nothing from query 5 can pass for output of query 15.
  std::memset(&out, 0x5A, sizeof(out));
  ASSERT_EQ(Query(15, &in, &size, &out), 0);
  EXPECT_EQ(b[0x00], 2);
  EXPECT_EQ(host.state->longEdgeFeed, 1u);
  EXPECT_EQ(host.state->shortEdgeFeed, 0u);
  EXPECT_EQ(u32(0x04), 0x104u);
  EXPECT_EQ(u32(0x14), 0u);
  EXPECT_EQ(u32(0x24), 1u);
  EXPECT_EQ(u32(0xC4), 0u);
  EXPECT_EQ(u32(0xD4), 1u);
  // In raster mode the same five words appear at both offsets. In image mode the word at 0x34 was
  // left untouched.
  for (size_t base : {0x34u, 0xE4u}) {
    const uint32_t want[5] = {1, 2, 2, 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(u32(base + 4 * i), want[i]) << base << " " << i;
  }
}

TEST_F(QueryTest, ManualDuplexWithoutFeedDefaultsToShortEdge) {
  host.state->manualDuplex = 1;
  host.state->hostDuplexSetting = 1;
  RixBandFormatQuery in = {};
  RixBandFormat out = {};
  uint32_t size = 0;
  // Feed orientation 0 means none was given. With manual duplex it becomes 1, the short edge feed
  // flag is set and a warning is logged.
  ASSERT_EQ(Query(5, &in, &size, &out), 0);
  EXPECT_EQ(out.feedOrientation, 1);
  EXPECT_EQ(host.state->shortEdgeFeed, 1u);
  EXPECT_TRUE(host.Logged(2, "RixJobBeginEx",
                          "Manual Duplex requested with a configuration that doesn't specify "
                          "printer feed orientation; defaulting to short edge feed"));
  // The unknown code is passed on unchanged, and the short edge flag left by the previous query
  // has to be cleared.
  in.feedOrientation = 7;  // unknown code: neither feed
  host.state->rasterMode = 1;
  ASSERT_EQ(Query(5, &in, &size, &out), 0);
  EXPECT_EQ(out.feedOrientation, 7);
  EXPECT_EQ(host.state->shortEdgeFeed + host.state->longEdgeFeed, 0u);
}

// Reads the first four bytes of the tag plane. The plane has no pixels in image mode, so call this
// after a raster mode query.
uint32_t TagWord(const RixFormatDesc &d) { return *reinterpret_cast<const uint32_t *>(d.plane[1].pixels); }

TEST_F(QueryTest, BandFormatDescriptor) {
  RixFormatDesc d;
  std::memset(&d, 0x77, sizeof(d));
  ASSERT_EQ(host.api.RixGetBandFormat(host.state, 4, RixSize{5100, 64}, &d, RixFlags{0, 0}), 0);
  EXPECT_EQ(d.format, 4u);
  EXPECT_EQ(d.planeCount, 2u);
  EXPECT_EQ(d.plane[0].bitsPerPixel, 24);
  EXPECT_EQ(d.plane[0].flags, 0x201);
  EXPECT_EQ(d.plane[0].mark, 1u);
  EXPECT_EQ(d.plane[0].width, 5100);
  EXPECT_EQ(d.plane[0].rows, 64);
  EXPECT_EQ(d.plane[1].flags, 8) << "image mode: no tag plane";
  EXPECT_EQ(d.plane[1].pixels, nullptr);
  EXPECT_EQ(d.reserved50[0xBF], 0) << "every byte not named is 0";

  host.state->rasterMode = 1;
  ASSERT_EQ(host.api.RixGetBandFormat(host.state, 5, RixSize{100, 64}, &d, RixFlags{0, 0}), 0);
  EXPECT_EQ(d.plane[0].bitsPerPixel, 8);
  EXPECT_EQ(d.plane[1].bitsPerPixel, 2);
  EXPECT_EQ(d.plane[1].flags, 0x202);
  // 16 pixels of 2 bits make 32 bits, so the row is 4 bytes and a single word shows the whole
  // plane.
  EXPECT_EQ(d.plane[1].width, 16);
  EXPECT_EQ(d.plane[1].rows, 1);
  EXPECT_EQ(d.plane[1].stride, 4);
  EXPECT_EQ(TagWord(d), 0xAAAAAAAAu) << "tag 2 with version 1 and no flags";

  struct Case {
    uint32_t version, flags, word;
  };
  // Each word repeats one 2-bit tag 16 times: 0x55555555 is tag 1, 0xAAAAAAAA tag 2 and 0xFFFFFFFF
  // tag 3. The same flags can give different tags by version: flag 8 alone gives 3 in version 1,
  // but version 2 needs 0x1000 as well.
  const Case cases[] = {
      {1, 8, 0xFFFFFFFF},        {2, 8, 0xAAAAAAAA},      {2, 8 | 0x1000, 0xFFFFFFFF},
      {2, 3 | 0x2000, 0xFFFFFFFF}, {2, 3, 0xAAAAAAAA},    {1, 1, 0x00000000},
      {1, 1 | 0x40000, 0x55555555}, {2, 1 | 0x40000, 0},  {2, 0, 0x55555555},
      {1, 2, 0xAAAAAAAA}};
  for (const Case &c : cases) {
    host.state->tagPlaneVersion = c.version;
    ASSERT_EQ(host.api.RixGetBandFormat(host.state, 4, RixSize{8, 8}, &d, RixFlags{0, c.flags}), 0);
    EXPECT_EQ(TagWord(d), c.word) << "version " << c.version << " flags 0x" << std::hex << c.flags;
  }
}

TEST_F(QueryTest, ImageFormatDescriptorCopiesTheSourcePlane) {
  RixImage source = {};
  source.format = 3;
  source.x = 12;
  source.top = 34;
  source.data.bitsPerPixel = 8;
  // The descriptor keeps the source flags and adds 2, so 0x40 becomes 0x42.
  source.data.flags = 0x40;
  source.data.width = 99;
  source.data.rows = 7;
  source.data.stride = 100;
  uint8_t pixels[700];
  source.data.pixels = pixels;
  RixFormatDesc d;
  ASSERT_EQ(host.api.RixGetImageFormat(host.state, &source, &d, RixFlags{0, 0}), 0);
  EXPECT_EQ(d.format, 3u);
  EXPECT_EQ(d.x, 12);
  EXPECT_EQ(d.top, 34);
  EXPECT_EQ(d.planeCount, 2u);
  EXPECT_EQ(d.plane[0].flags, 0x42);
  EXPECT_EQ(d.plane[0].mark, 1u);
  EXPECT_EQ(d.plane[0].width, 99);
  EXPECT_EQ(d.plane[0].stride, 100);
  // The descriptor points at the source's own pixels instead of a copy, so they must stay alive as
  // long as it is used.
  EXPECT_EQ(d.plane[0].pixels, pixels);
  EXPECT_EQ(d.plane[1].flags, 8);
}

}  // namespace
