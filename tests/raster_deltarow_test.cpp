// Delta-row coder (PCL XL compression method 3): the coder's rows are decoded
// by the independent decoder of tests/support and compared byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "raster/coder_frontends.h"
#include "raster/delta_row.h"
#include "support/deltarow_decoder.h"
#include "support/deltarow_plain.h"
#include "support/image_capture.h"
#include "winapi/lasterror.h"

namespace {

using rixtest::DecodeDeltaRowBlock;
using rixtest::ImageTestState;

// Codes a whole image call by call; returns each call's rows and bytes.
struct CodedImage {
  std::vector<uint32_t> callRows;
  std::vector<std::vector<uint8_t>> blocks;
};

CodedImage CodeImage(ImageTestState &ts, std::vector<uint8_t> &image, uint32_t n,
                     uint32_t rows, uint32_t rowsPerCall = 65535,
                     uint32_t byteLimit = 0x0FFFFFFF) {
  CodedImage coded;
  RixRowBlock req{image.data(), n, rows, n, 0, rowsPerCall, byteLimit};
  for (;;) {
    size_t before = ts.Flushed().size();
    uint32_t start = req.rowsDone;
    uint32_t bytes = ts.DeltaCompress(&req);
    if (bytes == 0) break;
    EXPECT_EQ(DRFlush(ts.get()), 1);
    const auto &out = ts.Flushed();
    EXPECT_EQ(out.size() - before, bytes);
    coded.blocks.emplace_back(out.begin() + before, out.end());
    coded.callRows.push_back(req.rowsDone - start);
  }
  return coded;
}

std::vector<uint8_t> DecodeImage(const CodedImage &coded, uint32_t n) {
  std::vector<uint8_t> seed, out;
  for (size_t i = 0; i < coded.blocks.size(); ++i) {
    std::string error;
    EXPECT_TRUE(DecodeDeltaRowBlock(coded.blocks[i].data(), coded.blocks[i].size(), n,
                                    coded.callRows[i], seed, out, &error))
        << "block " << i << ": " << error;
  }
  return out;
}

// One-row images against the zero seed: the exact coded bytes.
struct RowCase {
  const char *name;
  std::vector<uint8_t> row;
  std::vector<uint8_t> coded;
};

std::vector<uint8_t> RowWithByteAt(size_t n, size_t at, uint8_t value) {
  std::vector<uint8_t> r(n, 0);
  r[at] = value;
  return r;
}

TEST(DeltaRowCoder, CodesKnownRowsExactly) {
  std::vector<uint8_t> tenDiffer(10, 0x11);
  std::vector<uint8_t> tenCoded = {12, 0, 0xE0};
  tenCoded.insert(tenCoded.end(), 8, 0x11);
  tenCoded.push_back(0x20);
  tenCoded.insert(tenCoded.end(), 2, 0x11);
  const RowCase cases[] = {
      {"zero row", std::vector<uint8_t>(16, 0), {0, 0}},
      {"one byte at 2", {0, 0, 5, 0}, {2, 0, 0x02, 0x05}},
      {"ten bytes", tenDiffer, tenCoded},
      {"offset 30", RowWithByteAt(64, 30, 7), {2, 0, 30, 7}},
      {"offset 31", RowWithByteAt(64, 31, 7), {3, 0, 31, 0, 7}},
      {"offset 40", RowWithByteAt(64, 40, 7), {3, 0, 31, 9, 7}},
      {"offset 285", RowWithByteAt(300, 285, 7), {3, 0, 31, 254, 7}},
      {"offset 286", RowWithByteAt(300, 286, 7), {4, 0, 31, 255, 0, 7}},
      {"offset 541", RowWithByteAt(600, 541, 7), {5, 0, 31, 255, 255, 0, 7}},
      {"two bytes at 40", {[] {
         auto r = RowWithByteAt(64, 40, 1);
         r[41] = 2;
         return r;
       }()},
       {4, 0, (1 << 5) | 31, 9, 1, 2}},
  };
  for (const auto &c : cases) {
    ImageTestState ts;
    std::vector<uint8_t> image = c.row;
    CodedImage coded = CodeImage(ts, image, uint32_t(image.size()), 1);
    ASSERT_EQ(coded.blocks.size(), 1u) << c.name;
    EXPECT_EQ(coded.blocks[0], c.coded) << c.name;
    EXPECT_EQ(DecodeImage(coded, uint32_t(image.size())), c.row) << c.name;
  }
}

// Images whose rows exercise offsets and counts around every extension
// boundary, rows equal to their seed, and random rows.
TEST(DeltaRowCoder, RoundTripsPatternImages) {
  std::mt19937 rng(1234);
  const uint32_t widths[] = {1, 7, 8, 9, 31, 32, 33, 286, 287, 600, 1000, 5100};
  for (uint32_t n : widths) {
    const uint32_t rows = 24;
    std::vector<uint8_t> image(size_t(n) * rows);
    for (uint32_t r = 0; r < rows; ++r) {
      uint8_t *row = image.data() + size_t(r) * n;
      if (r > 0) std::memcpy(row, row - n, n);
      switch (r % 6) {
        case 0:  // random row
          for (uint32_t i = 0; i < n; ++i) row[i] = uint8_t(rng());
          break;
        case 1:  // same as the row above
          break;
        case 2: {  // runs of 1..17 bytes separated by gaps at the boundaries
          const uint32_t gaps[] = {0, 1, 30, 31, 32, 285, 286, 287, 540, 541};
          uint32_t at = 0, k = 0;
          while (at < n) {
            at += gaps[k % 10];
            uint32_t len = 1 + k % 17;
            for (uint32_t i = 0; i < len && at < n; ++i, ++at) row[at] ^= uint8_t(0x5A + i);
            ++k;
          }
          break;
        }
        case 3:  // every other byte differs
          for (uint32_t i = 0; i < n; i += 2) row[i] = uint8_t(~row[i]);
          break;
        case 4:  // only the last byte changes
          row[n - 1] = uint8_t(row[n - 1] + 1);
          break;
        case 5:  // all zeros
          std::memset(row, 0, n);
          break;
      }
    }
    ImageTestState ts;
    std::vector<uint8_t> copy = image;
    CodedImage coded = CodeImage(ts, copy, n, rows);
    ASSERT_EQ(coded.blocks.size(), 1u) << "n " << n;
    EXPECT_EQ(coded.callRows[0], rows);
    EXPECT_EQ(DecodeImage(coded, n), image) << "n " << n;
    EXPECT_EQ(copy, image) << "the coder must not touch its input";
  }
}

// 100 rows whose every byte differs from the row above code to the worst case
// each; a byte limit of 40 worst-case rows splits them 40, 40, 20, and the
// first row of each later call is coded against the row above it.
TEST(DeltaRowCoder, SplitsWorstCaseRowsAcrossCalls) {
  const uint32_t n = 64, rows = 100;
  const uint32_t worst = n + (n + 7) / 8 + 2;
  std::vector<uint8_t> image(size_t(n) * rows);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t i = 0; i < n; ++i) image[size_t(r) * n + i] = uint8_t(r + 1 + (i & 1) * 128);
  ImageTestState ts;
  CodedImage coded = CodeImage(ts, image, n, rows, 65535, 40 * worst);
  ASSERT_EQ(coded.callRows, (std::vector<uint32_t>{40, 40, 20}));
  for (size_t b = 0; b < coded.blocks.size(); ++b)
    EXPECT_EQ(coded.blocks[b].size(), size_t(coded.callRows[b]) * worst);
  EXPECT_EQ(DecodeImage(coded, n), image);
  // Rows per call cut the image as well.
  ImageTestState ts2;
  CodedImage byRows = CodeImage(ts2, image, n, rows, 64);
  EXPECT_EQ(byRows.callRows, (std::vector<uint32_t>{64, 36}));
  EXPECT_EQ(DecodeImage(byRows, n), image);
}

TEST(DeltaRowCoder, ZeroRowsAndNextImage) {
  ImageTestState ts;
  std::vector<uint8_t> none(8, 0);
  RixRowBlock empty{none.data(), 8, 0, 8, 0, 65535, 0x0FFFFFFF};
  EXPECT_EQ(ts.DeltaCompress(&empty), 0u);
  // The state codes the next image from a zero seed again.
  std::vector<uint8_t> a = {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 3, 4, 5, 6, 7, 9};
  CodedImage first = CodeImage(ts, a, 8, 2);
  EXPECT_EQ(DecodeImage(first, 8), a);
  std::vector<uint8_t> b = {1, 2, 3, 4, 5, 6, 7, 8};
  CodedImage second = CodeImage(ts, b, 8, 1);
  ASSERT_EQ(second.blocks.size(), 1u);
  EXPECT_EQ(second.blocks[0].size(), 2u + 1 + 8) << "coded against zeros, not the last image";
  EXPECT_EQ(DecodeImage(second, 8), b);
}

TEST(DeltaRowCoder, RefusesRowsBeyondTheLengthField) {
  // 60,000 differing bytes need 67,500 command bytes: more than a u16.
  const uint32_t n = 60000;
  std::vector<uint8_t> image(n, 0xAB);
  ImageTestState ts;
  RixRowBlock req{image.data(), n, 1, n, 0, 65535, 0x0FFFFFFF};
  EXPECT_EQ(ts.DeltaCompress(&req), 0u);
  EXPECT_EQ(req.rowsDone, 0u);
  EXPECT_TRUE(ts.capture.Logged("DRCompressRow"));
  EXPECT_EQ(DRFlush(ts.get()), 1);
  EXPECT_TRUE(ts.Flushed().empty()) << "no part of the row may reach the output";
  // A row of the same length that changes little codes fine.
  std::vector<uint8_t> sparse(n, 0);
  sparse[59999] = 1;
  CodedImage coded = CodeImage(ts, sparse, n, 1);
  EXPECT_EQ(DecodeImage(coded, n), sparse);
}

TEST(DeltaRowCoder, ReportsMissingStateAndBuffers) {
  ImageTestState ts;
  std::vector<uint8_t> row(8, 1);
  EXPECT_EQ(ts.DeltaCompress(nullptr), 0u);
  EXPECT_TRUE(ts.capture.Logged("1 DRDeltaCompress: No Compression State information"));

  DRCompressionState *saved = ts.get()->deltaRowState;
  ts.get()->deltaRowState = nullptr;
  RixRowBlock req{row.data(), 8, 1, 8, 0, 65535, 0x0FFFFFFF};
  EXPECT_EQ(ts.DeltaCompress(&req), 0u);
  EXPECT_TRUE(ts.capture.Logged("1 DRDeltaCompress: No Delta Row Compression State Allocated"));
  EXPECT_EQ(DRFlush(ts.get()), 0);
  EXPECT_TRUE(ts.capture.Logged("1 DRFlush: No Delta Row Compression State Allocated"));
  ts.get()->deltaRowState = saved;

  // A byte limit below one worst-case row (on a state without a buffer yet).
  {
    ImageTestState fresh;
    RixRowBlock tight{row.data(), 8, 1, 8, 0, 65535, 5};
    EXPECT_EQ(fresh.DeltaCompress(&tight), 0u);
    EXPECT_TRUE(
        fresh.capture.Logged("DRBeginCompression: Unable to compress data; size too big; sz: 11"));
    EXPECT_TRUE(fresh.capture.Logged("DRDeltaCompress: Error beginning compression"));
  }

  // A failed buffer allocation.
  PalFree(ts.get()->deltaRowWork.buffer);
  ts.get()->deltaRowWork.buffer = nullptr;
  ts.get()->deltaRowWork.size = 0;
  PalSetAllocFailAt(PalGetAllocCount());
  RixRowBlock again{row.data(), 8, 1, 8, 0, 65535, 0x0FFFFFFF};
  EXPECT_EQ(ts.DeltaCompress(&again), 0u);
  PalSetAllocFailAt(0);
  EXPECT_TRUE(ts.capture.Logged("Unable to allocate space for buffer; request: 11"));
  EXPECT_TRUE(ts.capture.Logged("No Delta Row Compression Buffer Allocated"));
}

TEST(DeltaRowCoder, FlushReportsAFailedWrite) {
  ImageTestState ts;
  const uint32_t n = 8000;  // larger than the output buffer: written at once
  std::vector<uint8_t> image(n, 0x33);
  RixRowBlock req{image.data(), n, 1, n, 0, 65535, 0x0FFFFFFF};
  ASSERT_GT(ts.DeltaCompress(&req), 0u);
  ts.capture.failWrites = 1;
  EXPECT_EQ(DRFlush(ts.get()), 0);
  EXPECT_TRUE(ts.capture.Logged("1 DRFlush: Unable to write DeltaRow buffer to ZEM buffer"));
  ts.capture.failWrites = 0;
  EXPECT_EQ(DRFlush(ts.get()), 1) << "the cursor went back to the start";
}

// The standalone encoder and decoder.
TEST(DeltaRowStandalone, EncodesAndDecodesRandomRows) {
  std::mt19937 rng(99);
  for (uint32_t n : {1u, 8u, 31u, 300u, 777u}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<uint8_t> seed(n), row(n);
      for (auto &b : seed) b = uint8_t(rng() % 4);
      for (uint32_t i = 0; i < n; ++i) row[i] = (rng() % 3) ? seed[i] : uint8_t(rng() % 4);
      std::vector<uint8_t> out(CmnDeltaRowWorstCase(n) + 16, 0xEE);
      uint32_t bytes = CmnEncodeDeltaRow(trial % 2 ? seed.data() : nullptr, row.data(),
                                         out.data(), n);
      ASSERT_LE(bytes, CmnDeltaRowWorstCase(n));
      EXPECT_EQ(out[bytes], 0xEE);
      const std::vector<uint8_t> base = trial % 2 ? seed : std::vector<uint8_t>(n, 0);
      // Independent decoder.
      std::vector<uint8_t> decoded = base;
      std::string error;
      ASSERT_TRUE(rixtest::ApplyDeltaRowCommands(out.data(), bytes, decoded, &error)) << error;
      EXPECT_EQ(decoded, row);
      // The module's own decoder, in place and into a separate row.
      std::vector<uint8_t> dest(n, 0x77);
      uint32_t produced = 0;
      EXPECT_TRUE(CmnDecodeDeltaRow(0, n, out.data(), bytes, base.data(), dest.data(),
                                    &produced, true));
      EXPECT_EQ(dest, row);
    }
  }
}

TEST(DeltaRowStandalone, DecoderSkipsAndBoundsItsDestination) {
  // One command replacing bytes 2..5 of the row.
  const uint8_t command[] = {(3 << 5) | 2, 0xA2, 0xA3, 0xA4, 0xA5};
  std::vector<uint8_t> seed(4, 0);
  std::vector<uint8_t> dest(8, 0xCC);  // 4 bytes of room and a guard behind
  uint32_t produced = 99;
  EXPECT_TRUE(CmnDecodeDeltaRow(3, 4, command, sizeof command, seed.data(), dest.data(),
                                &produced, true));
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(std::vector<uint8_t>(dest.begin(), dest.begin() + 4),
            (std::vector<uint8_t>{0xA3, 0xA4, 0xA5, 0}));
  EXPECT_EQ(dest[4], 0xCC);

  // Offsets far beyond the destination never write past it.
  const uint8_t far[] = {31, 255, 255, 255, 10, 0x11, 0x00, 0x22};
  std::vector<uint8_t> guard(16, 0xCC), seed8(8, 0);
  EXPECT_TRUE(CmnDecodeDeltaRow(0, 8, far, sizeof far, seed8.data(), guard.data(), &produced,
                                true));
  EXPECT_EQ(produced, 8u);
  for (size_t i = 8; i < guard.size(); ++i) EXPECT_EQ(guard[i], 0xCC);
  // A replacement that starts inside and runs past the end is cut at the end.
  const uint8_t tail[] = {(7 << 5) | 6, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> room(12, 0xCC);
  EXPECT_TRUE(CmnDecodeDeltaRow(0, 8, tail, sizeof tail, seed8.data(), room.data(), &produced,
                                true));
  EXPECT_EQ(room[6], 1);
  EXPECT_EQ(room[7], 2);
  EXPECT_EQ(room[8], 0xCC);
}

TEST(DeltaRowStandalone, DecoderReportsMalformedRows) {
  std::vector<uint8_t> seed(16, 0), dest(16);
  uint32_t produced = 0;
  const uint8_t cutOffset[] = {31, 255};
  SetLastError(0);
  EXPECT_FALSE(CmnDecodeDeltaRow(0, 16, cutOffset, sizeof cutOffset, seed.data(), dest.data(),
                                 &produced, false));
  EXPECT_EQ(GetLastError(), 0x2000000Bu);

  const uint8_t cutBytes[] = {(3 << 5) | 0, 1, 2};
  SetLastError(0);
  EXPECT_FALSE(CmnDecodeDeltaRow(0, 16, cutBytes, sizeof cutBytes, seed.data(), dest.data(),
                                 &produced, true));
  EXPECT_EQ(GetLastError(), 0x2000000Bu);
  // Not strict: the bytes that are there are placed.
  EXPECT_TRUE(CmnDecodeDeltaRow(0, 16, cutBytes, sizeof cutBytes, seed.data(), dest.data(),
                                &produced, false));
  EXPECT_EQ(dest[0], 1);
  EXPECT_EQ(dest[1], 2);
  EXPECT_EQ(produced, 2u);

  EXPECT_FALSE(CmnDecodeDeltaRow(0, 16, nullptr, 0, seed.data(), dest.data(), &produced, true));
  const uint8_t none[] = {0};
  EXPECT_TRUE(CmnDecodeDeltaRow(0, 16, none, 0, seed.data(), dest.data(), &produced, true));
  EXPECT_EQ(produced, 0u);
}

}  // namespace

// The module's row writer (16 bytes compared at a time) against the
// self-contained encoder, which scans byte by byte: the same commands for
// rows of every length around the vector width and every density of
// changes, from none to all.
TEST(DeltaRowWriter, RowsMatchTheByteScanEncoder) {
  std::mt19937 rng(5);
  for (uint32_t n : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 300u, 4099u}) {
    for (uint32_t density : {0u, 1u, 5u, 30u, 70u, 100u}) {
      std::vector<uint8_t> rows(size_t(n) * 6);
      for (size_t i = 0; i < rows.size(); ++i) {
        rows[i] = i < n || rng() % 100 >= density ? uint8_t(i < n ? rng() : rows[i - n])
                                                  : uint8_t(rng());
      }
      rixtest::ImageTestState ts;
      RixRowBlock request{rows.data(), n, 6, n, 0, 6, 0xFFFFFFFF};
      const uint32_t coded = ts.DeltaCompress(&request);
      ASSERT_EQ(request.rowsDone, 6u);
      std::vector<uint8_t> expected, commands(CmnDeltaRowWorstCase(n));
      for (uint32_t y = 0; y < 6; ++y) {
        const uint8_t *seed = y == 0 ? nullptr : &rows[size_t(y - 1) * n];
        const uint32_t k = CmnEncodeDeltaRow(seed, &rows[size_t(y) * n], commands.data(), n);
        expected.push_back(uint8_t(k));
        expected.push_back(uint8_t(k >> 8));
        expected.insert(expected.end(), commands.begin(), commands.begin() + k);
      }
      ASSERT_EQ(std::vector<uint8_t>(ts.get()->deltaRowWork.buffer, ts.get()->deltaRowWork.buffer + coded),
                expected)
          << "n " << n << " density " << density;
      // And the writer's own earlier form.
      std::vector<uint8_t> plain(6 * (n + (n + 7) / 8 + 2));
      plain.resize(rixtest::PlainDeltaRowRows(rows.data(), n, 6, plain.data()));
      ASSERT_EQ(plain, expected) << "n " << n << " density " << density;
    }
  }
}
