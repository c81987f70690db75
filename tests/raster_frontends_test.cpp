// Raster coder front-ends: strip stepping, work-buffer sizing and recovery,
// padded planes, and coder failures that must reach the caller.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "raster/lumvex.h"
#include "raster/row_coder.h"
#include "support/raster_host_capture.h"
#include "support/seedrow_decoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FrontEnds : testing::Test {
  rixtest::HostCapture host;
  RixCoderWork work{};
  ~FrontEnds() override { PalFree(work.buffer); }
  Bytes Coded(int32_t n) const {
    return Bytes(work.buffer, work.buffer + n);
  }
};

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (i % 7 < 3) ? 0 : static_cast<uint8_t>(rng() & 0xF0);
  return b;
}

TEST_F(FrontEnds, NothingLeftToCodeTouchesNothing) {
  Bytes plane(64);
  RixRowBlock req{plane.data(), 16, 4, 16, 4, 64, 0xFFFFFFFF};
  EXPECT_EQ(0, QZDRCompress(&work, &req, 8));
  EXPECT_EQ(0, QZLumvexCompress(&work, &req));
  EXPECT_EQ(nullptr, work.buffer);
  EXPECT_EQ(0u, work.size);
  EXPECT_EQ(4u, req.rowsDone);
}

// 150 rows at 64 a call: 64, 64, 22; each call's stream decodes to its rows.
TEST_F(FrontEnds, StepsThroughTheBandInStrips) {
  const uint32_t width = 100, rows = 150;
  const Bytes plane = Pattern(width * rows, 3);
  RixRowBlock req{const_cast<uint8_t *>(plane.data()), width, rows, width, 0, 64,
                  0xFFFFFFFF};
  const uint32_t expectDone[] = {64, 128, 150};
  for (uint32_t call = 0; call < 3; ++call) {
    const uint32_t before = req.rowsDone;
    const int32_t n = QZDRCompress(&work, &req, 8);
    ASSERT_GT(n, 0);
    EXPECT_EQ(expectDone[call], req.rowsDone);
    const auto dec = rixtest::DecodeSeedRow(Coded(n), width, req.rowsDone - before);
    ASSERT_TRUE(dec.ok) << dec.error;
    EXPECT_EQ(Bytes(plane.begin() + before * width, plane.begin() + req.rowsDone * width),
              dec.rows);
  }
  EXPECT_EQ(0, QZDRCompress(&work, &req, 8));

  // The block coder steps the same way; each stream's header gives its rows.
  const Bytes rgb = Pattern(width * 3 * rows, 4);
  RixRowBlock creq{const_cast<uint8_t *>(rgb.data()), width, rows, width * 3, 0, 64,
                   0xFFFFFFFF};
  for (uint32_t call = 0; call < 3; ++call) {
    const int32_t n = QZLumvexCompress(&work, &creq);
    ASSERT_GE(n, 16);
    EXPECT_EQ(expectDone[call], creq.rowsDone);
    const uint32_t h = work.buffer[12] << 8 | work.buffer[13];
    EXPECT_EQ(call < 2 ? 64u : 22u, h);
    EXPECT_EQ(width, static_cast<uint32_t>(work.buffer[10] << 8 | work.buffer[11]));
  }
  EXPECT_TRUE(host.lines.empty()) << host.All();
}

TEST_F(FrontEnds, WorkBufferGrowsAndNeverShrinks) {
  Bytes plane(4096 * 64, 0);
  RixRowBlock req{plane.data(), 1024, 64, 4096, 0, 64, 0xFFFFFFFF};
  ASSERT_GT(QZLumvexCompress(&work, &req), 0);
  EXPECT_EQ(262144u, work.size);
  req.rowsDone = 0;
  ASSERT_GT(QZDRCompress(&work, &req, 8), 0);
  EXPECT_EQ(393216u, work.size);
  const uint8_t *kept = work.buffer;
  RixRowBlock tag{plane.data(), 4096, 64, 1024, 0, 64, 0xFFFFFFFF};
  ASSERT_GT(QZDRCompress(&work, &tag, 2), 0);
  EXPECT_EQ(393216u, work.size);
  EXPECT_EQ(kept, work.buffer);
}

// Small bands: the stream's header alone is larger than the input, and
// one-byte rows can code to two bytes; both are sized for.
TEST_F(FrontEnds, TinyBandsAreSizedForTheirWorstCase) {
  const Bytes px = {0x10, 0x20, 0x30};
  RixRowBlock one{const_cast<uint8_t *>(px.data()), 1, 1, 3, 0, 64, 0xFFFFFFFF};
  const int32_t n = QZLumvexCompress(&work, &one);
  ASSERT_GE(n, 16);
  EXPECT_LE(static_cast<uint32_t>(n), work.size);
  EXPECT_EQ(1u, one.rowsDone);

  const Bytes col = {1, 2, 3, 4, 5, 6, 7, 8};
  RixRowBlock grey{const_cast<uint8_t *>(col.data()), 1, 8, 1, 0, 64, 0xFFFFFFFF};
  const int32_t m = QZDRCompress(&work, &grey, 8);
  ASSERT_EQ(16, m);
  const auto dec = rixtest::DecodeSeedRow(Coded(m), 1, 8);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(col, dec.rows);
}

// Rows further apart than their pixels: the padding is never coded.
TEST_F(FrontEnds, PaddedPlanesCodeOnlyTheirPixels) {
  const uint32_t width = 37, rows = 20, packed = width * 3, stride = packed + 13;
  const Bytes tight = Pattern(packed * rows, 9);
  Bytes padded(stride * rows, 0xC3);
  for (uint32_t r = 0; r < rows; ++r)
    std::copy_n(tight.begin() + r * packed, packed, padded.begin() + r * stride);

  RixRowBlock a{const_cast<uint8_t *>(tight.data()), width, rows, packed, 0, 8, 0xFFFFFFFF};
  RixRowBlock b{padded.data(), width, rows, stride, 0, 8, 0xFFFFFFFF};
  while (a.rowsDone < rows) {
    const int32_t na = QZLumvexCompress(&work, &a);
    ASSERT_GT(na, 0);
    const Bytes sa = Coded(na);
    const int32_t nb = QZLumvexCompress(&work, &b);
    ASSERT_GT(nb, 0);
    EXPECT_EQ(sa, Coded(nb)) << "strip at row " << a.rowsDone;
  }
  EXPECT_EQ(Bytes(padded.begin() + packed, padded.begin() + stride),
            Bytes(stride - packed, 0xC3));  // the host's plane is left as it was

  // Seed-row coder at 2 bits per pixel over a padded tag plane.
  const uint32_t tw = 50, tn = tw / 4, ts = 16;
  Bytes tagPlane(ts * rows, 0x77);
  Bytes tagTight;
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0; i < tn; ++i) {
      tagPlane[r * ts + i] = static_cast<uint8_t>((r + i) % 3 ? 0 : 0x55);
      tagTight.push_back(tagPlane[r * ts + i]);
    }
  RixRowBlock t{tagPlane.data(), tw, rows, ts, 0, 64, 0xFFFFFFFF};
  const int32_t n = QZDRCompress(&work, &t, 2);
  ASSERT_GT(n, 0);
  const auto dec = rixtest::DecodeSeedRow(Coded(n), tn, rows);
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(tagTight, dec.rows);
}

TEST_F(FrontEnds, CoderFailuresReachTheCallerAndLeaveTheRequest) {
  Bytes plane(64 * 3 * 8);
  RixRowBlock req{plane.data(), 64, 8, 64, 0, 8, 0xFFFFFFFF};
  EXPECT_EQ(-2, QZDRCompress(&work, &req, 4));
  EXPECT_EQ(0u, req.rowsDone);
  EXPECT_EQ(1, host.Count("QZDRCompress", "Unable to compress image; err: -2"));

  RixRowBlock noPixels{nullptr, 64, 8, 64, 0, 8, 0xFFFFFFFF};
  EXPECT_LT(QZDRCompress(&work, &noPixels, 8), 0);
  EXPECT_LT(QZLumvexCompress(&work, &noPixels), 0);

  // A stride shorter than the packed row is refused, not read past.
  host.lines.clear();
  RixRowBlock shortStride{plane.data(), 64, 8, 100, 0, 8, 0xFFFFFFFF};
  EXPECT_EQ(-2, QZLumvexCompress(&work, &shortStride));
  EXPECT_EQ(0u, shortStride.rowsDone);
  EXPECT_EQ(1, host.Count("QZLumvexCompress", "Unable to compress image' err: -2"));
  RixRowBlock tagShort{plane.data(), 64, 8, 15, 0, 8, 0xFFFFFFFF};
  EXPECT_EQ(-2, QZDRCompress(&work, &tagShort, 2));

  // A width the block stream cannot describe.
  Bytes wide(65536 * 3);
  RixRowBlock tooWide{wide.data(), 65536, 1, 65536 * 3, 0, 8, 0xFFFFFFFF};
  EXPECT_EQ(-2, QZLumvexCompress(&work, &tooWide));
  EXPECT_EQ(0u, tooWide.rowsDone);
}

// A work buffer that cannot be allocated fails that call only.
TEST_F(FrontEnds, FailedAllocationDoesNotPoisonTheState) {
  Bytes plane(256 * 16, 1);
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which ? "Lumvex" : "seed-row");
    PalFree(work.buffer);
    work.buffer = nullptr;
    work.size = 0;
    RixRowBlock req{plane.data(), which ? 80u : 256u, 16, 256, 0, 16, 0xFFFFFFFF};
    PalSetAllocFailAt(PalGetAllocCount());
    const int32_t rc = which ? QZLumvexCompress(&work, &req)
                             : QZDRCompress(&work, &req, 8);
    PalSetAllocFailAt(0);
    EXPECT_EQ(-3, rc);
    EXPECT_EQ(0u, req.rowsDone);
    EXPECT_EQ(nullptr, work.buffer);
    EXPECT_EQ(0u, work.size);
    const int32_t again = which ? QZLumvexCompress(&work, &req)
                                : QZDRCompress(&work, &req, 8);
    EXPECT_GT(again, 0);
    EXPECT_EQ(16u, req.rowsDone);
  }
}

} // namespace
