// Image band writer: the band's PCL XL is read back with the test PCL XL
// reader, every image is decoded (delta row by the test decoder, JPEG by the
// JPEG library) and compared with the band.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "core/band_image.h"
#include "core/rix_api.h"
#include "support/deltarow_decoder.h"
#include "support/image_capture.h"
#include "support/pclxl_reader.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"

#include <cstdlib>
#include <fstream>

namespace {

using rixtest::ImageTestState;
using rixtest::PclXlOperator;
using rixtest::PclXlStream;

// --- JPEG decoding through the library ---------------------------------------
struct JpegError {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
void JpegErrorExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<JpegError *>(cinfo->err)->jump, 1); }

struct JpegImage {
  bool ok = false;
  uint32_t width = 0, height = 0;
  int components = 0;
  std::vector<uint8_t> pixels;
};

void DecodeJpegInto(const std::vector<uint8_t> *data, JpegImage *out) {
  static jpeg_decompress_struct cinfo;
  static JpegError err;
  std::memset(&cinfo, 0, sizeof cinfo);
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, const_cast<uint8_t *>(data->data()), (unsigned long)data->size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  out->width = cinfo.output_width;
  out->height = cinfo.output_height;
  out->components = cinfo.output_components;
  out->pixels.resize(size_t(out->width) * out->height * out->components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row =
        out->pixels.data() + size_t(cinfo.output_scanline) * out->width * out->components;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  out->ok = true;
}

// --- the band ------------------------------------------------------------------
struct Band {
  RixImage image{};
  std::vector<uint8_t> data;
  std::vector<uint8_t> mask;
  uint32_t channels = 3;

  Band(uint32_t format, uint32_t width, uint32_t rows, uint32_t stride, uint32_t seed = 1) {
    channels = format == 4 ? 3 : 1;
    image.format = format;
    image.x = 120;
    image.top = 480;
    image.width = int32_t(width);
    image.rows = int32_t(rows);
    image.planeCount = 2;
    image.jpegQuality = 85;
    image.data.bitsPerPixel = uint8_t(channels * 8);
    image.data.width = int32_t(width);
    image.data.rows = int32_t(rows);
    image.data.stride = int32_t(stride);
    data.assign(size_t(stride) * rows, 0);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = 0; x < width * channels; ++x) {
        // Smooth content with a few sharp features, so both coders have work.
        double v = 128 + 90 * std::sin(x / 17.0) * std::cos(y / 11.0);
        if ((x / channels + y) % 37 == 0) v = double(rng() & 0xFF);
        data[size_t(y) * stride + x] = uint8_t(v);
      }
    image.data.pixels = data.data();
    SetMask(width, rows, (width + 31) / 32 * 4);
  }
  void SetMask(uint32_t width, uint32_t rows, uint32_t stride) {
    mask.assign(size_t(stride) * rows, 0);
    image.tag.bitsPerPixel = 1;
    image.tag.width = int32_t(width);
    image.tag.rows = int32_t(rows);
    image.tag.stride = int32_t(stride);
    image.tag.pixels = mask.data();
  }
  void SetMaskBit(uint32_t x, uint32_t y) {
    mask[size_t(y) * image.tag.stride + x / 8] |= uint8_t(0x80 >> (x % 8));
  }
  // The band's pixel rows without padding.
  std::vector<uint8_t> Packed() const {
    std::vector<uint8_t> out;
    const uint32_t n = uint32_t(image.width) * channels;
    for (int32_t y = 0; y < image.rows; ++y)
      out.insert(out.end(), data.begin() + size_t(y) * image.data.stride,
                 data.begin() + size_t(y) * image.data.stride + n);
    return out;
  }
};

// What one band's output holds.
struct Images {
  PclXlStream stream;
  std::vector<const PclXlOperator *> begins;   // BeginImage operators
  std::vector<std::vector<const PclXlOperator *>> reads;  // ReadImage per image
};

Images Parse(const std::vector<uint8_t> &bytes) {
  Images r;
  r.stream = rixtest::ParsePclXl(bytes);
  for (const auto &op : r.stream.ops) {
    if (op.op == 0xB0) {
      r.begins.push_back(&op);
      r.reads.emplace_back();
    } else if (op.op == 0xB1 && !r.reads.empty()) {
      r.reads.back().push_back(&op);
    }
  }
  return r;
}

// Decodes the delta-row blocks of one image into rows of rowBytes bytes.
std::vector<uint8_t> DecodeDeltaRowImage(const std::vector<const PclXlOperator *> &reads,
                                         size_t rowBytes, uint32_t rows) {
  std::vector<uint8_t> seed, out;
  uint32_t line = 0;
  for (const auto *op : reads) {
    EXPECT_EQ(op->Int(0x65), 3) << "CompressMode";
    EXPECT_EQ(op->Int(0x6D), line) << "StartLine";
    const uint32_t height = uint32_t(op->Int(0x63));
    std::string error;
    EXPECT_TRUE(rixtest::DecodeDeltaRowBlock(op->data.data(), op->data.size(), rowBytes, height,
                                             seed, out, &error))
        << error;
    line += height;
  }
  EXPECT_EQ(line, rows);
  return out;
}

// Every image that is begun gets its rows: ReadImage blocks that follow one
// another from line 0 to the image's SourceHeight, then EndImage.
void ExpectWholeImages(const PclXlStream &s) {
  const PclXlOperator *begin = nullptr;
  int64_t lines = 0, reads = 0;
  for (const auto &op : s.ops) {
    if (op.op == 0xB0) {
      EXPECT_EQ(begin, nullptr) << "BeginImage inside an image at " << op.offset;
      begin = &op;
      lines = reads = 0;
    } else if (op.op == 0xB1) {
      ASSERT_NE(begin, nullptr) << "ReadImage outside an image at " << op.offset;
      EXPECT_EQ(op.Int(0x6D), lines) << "StartLine at " << op.offset;
      lines += op.Int(0x63);
      ++reads;
    } else if (op.op == 0xB2) {
      ASSERT_NE(begin, nullptr) << "EndImage outside an image at " << op.offset;
      EXPECT_GT(reads, 0) << "image without rows at " << begin->offset;
      EXPECT_EQ(lines, begin->Int(0x6B)) << "image at " << begin->offset;
      begin = nullptr;
    }
  }
  EXPECT_EQ(begin, nullptr) << "image left open";
}

double Psnr(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// An independent bilinear reduction (the scaler's public formula).
std::vector<uint8_t> ReferenceReduce(const Band &band, uint32_t w, uint32_t h) {
  const uint32_t W = uint32_t(band.image.width), H = uint32_t(band.image.rows);
  const uint32_t p = band.channels, stride = uint32_t(band.image.data.stride);
  std::vector<uint8_t> out(size_t(w) * h * p);
  const double xr = double(W - 1) / w, yr = double(H - 1) / h;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const double sx = x * xr, sy = y * yr;
      const uint32_t ix = uint32_t(sx), iy = uint32_t(sy);
      const double fx = sx - ix, fy = sy - iy;
      for (uint32_t c = 0; c < p; ++c) {
        auto at = [&](uint32_t xx, uint32_t yy) {
          return double(band.data[size_t(yy) * stride + size_t(xx) * p + c]);
        };
        const double v = (at(ix, iy) * (1 - fx) + at(ix + 1, iy) * fx) * (1 - fy) +
                         at(ix, iy + 1) * fy * (1 - fx) + at(ix + 1, iy + 1) * fx * fy;
        out[(size_t(y) * w + x) * p + c] = uint8_t(v);
      }
    }
  return out;
}

// The operators between the graphics state and the colour image.
std::vector<std::pair<uint8_t, int64_t>> StateOps(const PclXlStream &s) {
  std::vector<std::pair<uint8_t, int64_t>> out;
  for (const auto &op : s.ops) {
    if (op.op == 0x6A) out.push_back({op.op, op.Int(0x03)});
    if (op.op == 0x7B) out.push_back({op.op, op.Int(0x2C)});
  }
  return out;
}

class BandImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state().xResolution = 600;
    state().yResolution = 600;
  }
  RixState &state() { return *ts.get(); }
  Images Run(Band &band, int32_t expected = 0) {
    const size_t before = ts.capture.output.size();
    EXPECT_EQ(BandImageMode(ts.get(), &band.image), expected);
    std::vector<uint8_t> out(ts.Flushed().begin() + before, ts.Flushed().end());
    Images images = Parse(out);
    EXPECT_TRUE(images.stream.ok) << images.stream.error;
    return images;
  }
  // Runs the band with the k-th allocation from now failing, from a fresh
  // delta-row buffer so that it is allocated too; the bytes the band sent.
  std::vector<uint8_t> RunFailingAt(Band &band, uint32_t k, int32_t *result) {
    PalFree(state().deltaRowWork.buffer);
    state().deltaRowWork.buffer = nullptr;
    state().deltaRowWork.size = 0;
    const size_t before = ts.Flushed().size();
    PalSetAllocFailAt(PalGetAllocCount() + k);
    *result = BandImageMode(ts.get(), &band.image);
    PalSetAllocFailAt(0);
    return std::vector<uint8_t>(ts.Flushed().begin() + before, ts.Flushed().end());
  }
  ImageTestState ts;
};

TEST_F(BandImageTest, GraphicsStateAndDeltaRowImageWithoutMask) {
  Band band(4, 64, 32, 192);
  Images im = Run(band);
  const auto &ops = im.stream.ops;
  ASSERT_GE(ops.size(), 8u);
  EXPECT_EQ(ops[0].op, 0x6B);
  EXPECT_EQ(ops[0].Int(0x4C, 0), 120);
  EXPECT_EQ(ops[0].Int(0x4C, 1), 480);
  EXPECT_EQ(ops[1].op, 0x79);
  EXPECT_EQ(ops[1].Int(0x05), 0);
  EXPECT_EQ(ops[2].op, 0x63);
  EXPECT_EQ(ops[2].Int(0x04), 0);
  EXPECT_EQ(ops[3].op, 0x78);
  EXPECT_EQ(ops[3].Int(0x2D), 0);
  EXPECT_EQ(ops[4].op, 0x7C);
  EXPECT_EQ(StateOps(im.stream), (std::vector<std::pair<uint8_t, int64_t>>{{0x6A, 2}, {0x7B, 0xCC}}));
  ASSERT_EQ(im.begins.size(), 1u);
  const PclXlOperator *begin = im.begins[0];
  EXPECT_EQ(begin->Int(0x64), 0);
  EXPECT_EQ(begin->Int(0x62), 2);
  EXPECT_EQ(begin->Int(0x6C), 64);
  EXPECT_EQ(begin->Int(0x6B), 32);
  EXPECT_EQ(begin->Int(0x67, 0), 64);
  EXPECT_EQ(begin->Int(0x67, 1), 32);
  ASSERT_EQ(im.reads[0].size(), 1u) << "one call codes the whole image";
  EXPECT_EQ(im.reads[0][0]->Int(0x63), 32);
  EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 192, 32), band.data);
  EXPECT_EQ(ops.back().op, 0xB2);
}

// An all-zero mask sends no mask image: the colour space follows the band's
// format (2 colour, 1 grey) and the ROP is 0xCC.
TEST_F(BandImageTest, EmptyMaskColourSpaceFollowsTheFormat) {
  const struct {
    uint32_t format, stride;
    int64_t colourSpace;
  } cases[] = {{4, 48, 2}, {5, 16, 1}};
  for (const auto &c : cases) {
    Band band(c.format, 16, 4, c.stride);
    Images im = Run(band);
    EXPECT_EQ(im.begins.size(), 1u) << c.format;
    EXPECT_EQ(StateOps(im.stream),
              (std::vector<std::pair<uint8_t, int64_t>>{{0x6A, c.colourSpace}, {0x7B, 0xCC}}))
        << c.format;
  }
}

TEST_F(BandImageTest, MaskImageThenColourOrGreyImage) {
  struct Case {
    uint32_t format, width, rows, stride;
    std::vector<std::pair<uint8_t, int64_t>> stateOps;
  } cases[] = {
      {4, 70, 12, 212, {{0x6A, 1}, {0x7B, 0x88}, {0x6A, 2}, {0x7B, 0xEE}}},
      {5, 100, 9, 100, {{0x6A, 1}, {0x7B, 0x88}, {0x7B, 0xEE}}},
  };
  for (const auto &c : cases) {
    Band band(c.format, c.width, c.rows, c.stride, c.width);
    for (uint32_t y = 0; y < c.rows; ++y)
      for (uint32_t x = y; x < c.width; x += 7) band.SetMaskBit(x, y);
    // Bits beyond the width in the row's last word: cleared before sending.
    for (uint32_t y = 0; y < c.rows; ++y)
      for (uint32_t x = c.width; x < (c.width + 31) / 32 * 32; ++x) band.SetMaskBit(x, y);
    const uint32_t maskStride = uint32_t(band.image.tag.stride);
    Images im = Run(band);
    EXPECT_EQ(StateOps(im.stream), c.stateOps) << "format " << c.format;
    ASSERT_EQ(im.begins.size(), 2u);
    const PclXlOperator *maskBegin = im.begins[0];
    EXPECT_EQ(maskBegin->Int(0x62), 0) << "1-bit mask";
    EXPECT_EQ(maskBegin->Int(0x6C), c.width);
    EXPECT_EQ(maskBegin->Int(0x6B), c.rows);
    EXPECT_EQ(maskBegin->Int(0x67, 0), c.width);
    std::vector<uint8_t> mask = DecodeDeltaRowImage(im.reads[0], maskStride, c.rows);
    // Expected mask: the set pixels within the width, nothing beyond.
    std::vector<uint8_t> expected(size_t(maskStride) * c.rows, 0);
    for (uint32_t y = 0; y < c.rows; ++y)
      for (uint32_t x = y; x < c.width; x += 7)
        expected[size_t(y) * maskStride + x / 8] |= uint8_t(0x80 >> (x % 8));
    EXPECT_EQ(mask, expected);
    EXPECT_EQ(band.mask, expected) << "the host's mask plane has its tail cleared";
    EXPECT_EQ(DecodeDeltaRowImage(im.reads[1], c.stride, c.rows), band.data);
  }
}

// A mask row is its pixels, not its stride: a 100-pixel mask whose rows lie
// 60,000 bytes apart (with bytes beyond its rows' words that are not the
// mask's) is sent whole, as 16-byte rows, and reads back as the host's mask.
TEST_F(BandImageTest, WideStrideMaskIsSentAsItsPixels) {
  for (const uint32_t format : {4u, 5u}) {
    const uint32_t width = 100, rows = 5, stride = 60000;
    Band band(format, width, rows, width * (format == 4 ? 3 : 1), 3);
    band.SetMask(width, rows, stride);
    for (uint32_t y = 0; y < rows; ++y) {
      std::fill(band.mask.begin() + y * stride + 16, band.mask.begin() + (y + 1) * stride, 0xA5);
      for (uint32_t x = y; x < width; x += 3) band.SetMaskBit(x, y);
    }
    Images im = Run(band);
    ExpectWholeImages(im.stream);
    ASSERT_EQ(im.begins.size(), 2u) << format;
    EXPECT_EQ(im.begins[0]->Int(0x6C), width);
    EXPECT_EQ(im.begins[0]->Int(0x6B), rows);
    std::vector<uint8_t> expected(16 * rows, 0);
    for (uint32_t y = 0; y < rows; ++y)
      for (uint32_t x = y; x < width; x += 3) expected[y * 16 + x / 8] |= uint8_t(0x80 >> (x % 8));
    EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 16, rows), expected) << format;
    EXPECT_EQ(DecodeDeltaRowImage(im.reads[1], size_t(band.image.data.stride), rows), band.data);
  }
}

TEST_F(BandImageTest, MaskBitsBeyondTheWidthDoNotCount) {
  Band band(4, 40, 4, 120);
  band.SetMask(40, 4, 8);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 40; x < 64; ++x) band.SetMaskBit(x, y);
  Images im = Run(band);
  EXPECT_EQ(im.begins.size(), 1u);
  EXPECT_EQ(StateOps(im.stream), (std::vector<std::pair<uint8_t, int64_t>>{{0x6A, 2}, {0x7B, 0xCC}}));
}

TEST_F(BandImageTest, BurnsTheMaskIntoThePixels) {
  Band band(4, 16, 2, 48);
  band.image.data.flags = RIX_PLANE_FLAG_BURN_MASK;
  band.mask[0] = 0xA0;  // pixels 0 and 2 of row 0
  std::vector<uint8_t> expected = band.data;
  for (uint32_t x : {0u, 2u}) std::memset(&expected[x * 3], 0xFF, 3);
  Images im = Run(band);
  EXPECT_EQ(im.begins.size(), 1u) << "no mask image";
  EXPECT_EQ(StateOps(im.stream), (std::vector<std::pair<uint8_t, int64_t>>{{0x6A, 2}, {0x7B, 0xCC}}));
  EXPECT_EQ(band.data, expected);
  EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 48, 2), expected);
}

// A band large enough to be sent reduced: the reduced image is made from the
// pixels with the mask already burnt in.
TEST_F(BandImageTest, BurnsTheMaskBeforeReducing) {
  Band band(4, 640, 600, 1920);
  band.image.data.flags = RIX_PLANE_FLAG_BURN_MASK;
  // The left half of every row is masked.
  for (uint32_t y = 0; y < 600; ++y)
    for (uint32_t x = 0; x < 320; ++x) band.SetMaskBit(x, y);
  Images im = Run(band);
  ASSERT_EQ(im.begins.size(), 1u) << "no mask image";
  EXPECT_EQ(im.begins[0]->Int(0x6C), 320);
  EXPECT_EQ(im.begins[0]->Int(0x6B), 300);
  for (uint32_t y = 0; y < 600; ++y)
    for (uint32_t x = 0; x < 320 * 3; ++x) ASSERT_EQ(band.data[size_t(y) * 1920 + x], 0xFF);
  EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 320 * 3, 300), ReferenceReduce(band, 320, 300));
}

// The length ahead of image data: one byte for up to 255 bytes, else four.
// A one-row grey image of 223 set bytes, a zero and k set bytes codes to
// 2 + 223 + 28 + (1 + k) bytes.
TEST_F(BandImageTest, DataLengthFormsAtTheirBoundary) {
  struct Case {
    uint32_t k, size;
    std::vector<uint8_t> head;  // ReadImage and the length item
  } cases[] = {
      {1, 255, {0xB1, 0xFB, 0xFF}},
      {2, 256, {0xB1, 0xFA, 0x00, 0x01, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    const uint32_t width = 224 + c.k;
    Band band(5, width, 1, width);
    std::fill(band.data.begin(), band.data.end(), 0x5A);
    band.data[223] = 0;
    const size_t before = ts.capture.output.size();
    Images im = Run(band);
    ASSERT_EQ(im.reads.size(), 1u);
    ASSERT_EQ(im.reads[0].size(), 1u);
    EXPECT_EQ(im.reads[0][0]->data.size(), c.size);
    const std::vector<uint8_t> out(ts.Flushed().begin() + before, ts.Flushed().end());
    const size_t at = im.reads[0][0]->offset;
    ASSERT_LE(at + c.head.size(), out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + at, out.begin() + at + c.head.size()), c.head)
        << c.size;
  }
}

TEST_F(BandImageTest, JpegBandsUnlessTeqIsOn) {
  for (uint32_t format : {4u, 5u}) {
    const uint32_t channels = format == 4 ? 3 : 1;
    Band band(format, 128, 64, 128 * channels + 4);
    band.image.imageType = RIX_IMAGE_TYPE_JPEG_A;
    Images im = Run(band);
    ASSERT_EQ(im.reads.back().size(), 1u);
    const PclXlOperator *read = im.reads.back()[0];
    EXPECT_EQ(read->Int(0x65), 2) << "CompressMode JPEG";
    EXPECT_EQ(read->Int(0x6D), 0);
    EXPECT_EQ(read->Int(0x63), 64);
    EXPECT_EQ(read->dataTag, read->data.size() > 255 ? 0xFA : 0xFB);
    JpegImage decoded;
    DecodeJpegInto(&read->data, &decoded);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(decoded.width, 128u);
    EXPECT_EQ(decoded.height, 64u);
    EXPECT_EQ(decoded.components, int(channels));
    EXPECT_GT(Psnr(decoded.pixels, band.Packed()), 25.0);

    state().teqOption = 1;
    Images teq = Run(band);
    EXPECT_EQ(teq.reads.back()[0]->Int(0x65), 3) << "TEQ forbids JPEG";
    state().teqOption = 0;
    band.image.imageType = RIX_IMAGE_TYPE_JPEG_B;
    EXPECT_EQ(Run(band).reads.back()[0]->Int(0x65), 2);
  }
}

TEST_F(BandImageTest, LargeBandsAreSentReduced) {
  // 640 x 600 at 600 dpi: r = 1.07, sent at 320 x 300.
  Band band(4, 640, 600, 1920);
  Images im = Run(band);
  ASSERT_EQ(im.begins.size(), 1u);
  EXPECT_EQ(im.begins[0]->Int(0x6C), 320);
  EXPECT_EQ(im.begins[0]->Int(0x6B), 300);
  EXPECT_EQ(im.begins[0]->Int(0x67, 0), 640);
  EXPECT_EQ(im.begins[0]->Int(0x67, 1), 600);
  const std::vector<uint8_t> reference = ReferenceReduce(band, 320, 300);
  EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 320 * 3, 300), reference);

  band.image.imageType = RIX_IMAGE_TYPE_JPEG_A;
  Images jpeg = Run(band);
  JpegImage decoded;
  DecodeJpegInto(&jpeg.reads[0][0]->data, &decoded);
  ASSERT_TRUE(decoded.ok);
  EXPECT_EQ(decoded.width, 320u);
  EXPECT_EQ(decoded.height, 300u);
  EXPECT_GT(Psnr(decoded.pixels, reference), 30.0);
}

// A busy band whose rows a delta-row row length cannot hold (60,000 bytes
// at 2,400 dpi) goes out with its rows uncompressed, padded to four bytes,
// in a whole image; rows whose worst case fits stay delta-row coded.
TEST_F(BandImageTest, RowsTooLongForDeltaRowGoUncompressed) {
  struct Case {
    uint32_t format, width, stride;
    int64_t mode;
  };
  state().xResolution = 2400;
  for (const Case c : {Case{5, 60000, 60000, 0}, Case{4, 20000, 60002, 0}, Case{5, 58253, 58253, 3},
                       Case{4, 19417, 58252, 3}}) {
    Band band(c.format, c.width, 3, c.stride, 5);
    std::mt19937 rng(9);
    for (auto &b : band.data) b = uint8_t(rng());
    for (auto &b : band.mask) b = 0;
    const std::vector<uint8_t> expected = band.Packed();
    Images im = Run(band);
    ASSERT_EQ(im.begins.size(), 1u) << c.width;
    ASSERT_FALSE(im.reads[0].empty()) << c.width;
    EXPECT_EQ(im.stream.ops.back().op, 0xB2) << "EndImage closes the image";
    if (c.mode == 3) {
      EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], size_t(c.stride), 3).size(), size_t(c.stride) * 3);
      continue;
    }
    const size_t rowBytes = size_t(c.width) * band.channels, padded = (rowBytes + 3) / 4 * 4;
    std::vector<uint8_t> decoded;
    uint32_t line = 0;
    for (const auto *op : im.reads[0]) {
      EXPECT_EQ(op->Int(0x65), 0) << "CompressMode";
      EXPECT_EQ(op->Int(0x6D), line);
      const uint32_t h = uint32_t(op->Int(0x63));
      ASSERT_EQ(op->data.size(), padded * h);
      for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *row = op->data.data() + y * padded;
        decoded.insert(decoded.end(), row, row + rowBytes);
        for (size_t i = rowBytes; i < padded; ++i) EXPECT_EQ(row[i], 0);
      }
      line += h;
    }
    EXPECT_EQ(line, 3u);
    EXPECT_EQ(decoded, expected) << c.width;
  }
}

TEST(BandImageSize, ReductionDecision) {
  struct Case {
    uint32_t width, rows, dpi, w, h;
  } cases[] = {
      {2000, 2000, 1200, 500, 500}, {600, 600, 1200, 600, 600},   {2000, 2000, 300, 2000, 2000},
      {640, 600, 600, 320, 300},    {600, 500, 600, 600, 500},    {5100, 60, 600, 5100, 60},
      {5100, 64, 600, 2550, 32},
      {4, 100000, 600, 2, 50000},   {1, 400000, 600, 1, 400000},  {700, 600, 0, 700, 600},
  };
  for (const auto &c : cases) {
    uint32_t w, h;
    ImageBandSourceSize(c.width, c.rows, c.dpi, &w, &h);
    EXPECT_EQ(w, c.w) << c.width << "x" << c.rows << "@" << c.dpi;
    EXPECT_EQ(h, c.h) << c.width << "x" << c.rows << "@" << c.dpi;
  }
}

TEST_F(BandImageTest, ReportsBadBandsAndFailedWrites) {
  Band band(4, 16, 4, 48);
  band.image.width = 0;
  EXPECT_EQ(BandImageMode(ts.get(), &band.image), -1);
  band.image.width = 17;  // more than the stride holds
  EXPECT_EQ(BandImageMode(ts.get(), &band.image), -1);
  EXPECT_TRUE(ts.capture.Logged("BandImageMode"));
  EXPECT_TRUE(ts.Flushed().empty()) << "nothing is written for a refused band";
  band.image.width = 16;
  ts.capture.failWrites = 1;
  EXPECT_EQ(BandImageMode(ts.get(), &band.image), -6);
}

// Every allocation of a JPEG band failing in turn: the band is either sent
// whole (JPEG, or delta row when the encoder gave up) or refused with -3
// before anything is written.
TEST_F(BandImageTest, AllocationFailuresNeverCorruptTheBand) {
  Band band(4, 640, 600, 1920);  // reduced at 600 dpi: one more allocation
  band.image.imageType = RIX_IMAGE_TYPE_JPEG_A;
  const std::vector<uint8_t> reference = ReferenceReduce(band, 320, 300);
  int fellBack = 0, refused = 0;
  for (uint32_t k = 0; k < 40; ++k) {
    int32_t result;
    const std::vector<uint8_t> out = RunFailingAt(band, k, &result);
    if (result == -3) {
      ++refused;
      EXPECT_TRUE(out.empty()) << "k " << k;
      continue;
    }
    ASSERT_EQ(result, 0) << "k " << k;
    Images im = Parse(out);
    ASSERT_TRUE(im.stream.ok) << im.stream.error;
    ASSERT_EQ(im.reads.size(), 1u);
    if (im.reads[0][0]->Int(0x65) == 3) {
      ++fellBack;
      EXPECT_EQ(DecodeDeltaRowImage(im.reads[0], 320 * 3, 300), reference) << "k " << k;
    } else {
      JpegImage decoded;
      DecodeJpegInto(&im.reads[0][0]->data, &decoded);
      EXPECT_TRUE(decoded.ok) << "k " << k;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(fellBack, 0);
}

// Every allocation of a band with a mask image failing in turn: whatever
// is sent is whole (no image begun without its rows); a band whose mask
// cannot be coded sends nothing, and one whose colour image cannot be coded
// stops after the mask, both reported as failed.
TEST_F(BandImageTest, AllocationFailuresNeverLeaveAnImageWithoutRows) {
  Band band(5, 48, 6, 48);
  for (uint32_t y = 0; y < 6; ++y) band.SetMaskBit(y * 7, y);
  int refused = 0;
  for (uint32_t k = 0; k < 12; ++k) {
    int32_t result;
    const std::vector<uint8_t> out = RunFailingAt(band, k, &result);
    Images im = Parse(out);
    ASSERT_TRUE(im.stream.ok) << im.stream.error;
    ExpectWholeImages(im.stream);
    if (result == 0) {
      EXPECT_EQ(im.begins.size(), 2u) << "k " << k;
      continue;
    }
    ++refused;
    EXPECT_TRUE(result == -3 || result == -1) << "k " << k << " result " << result;
    EXPECT_LE(im.begins.size(), 1u) << "k " << k;
  }
  EXPECT_GT(refused, 0);
}

// --- whole jobs through the test host in image mode ------------------------------

struct ImageJob : testing::Test {
  static rixhost::ModuleApi api;
  static std::string registryFile;

  static rixhost::JobSettings Settings() {
    rixhost::JobSettings settings;
    settings.mode = rixhost::Mode::Image;
    settings.dpi = 600;
    return settings;
  }
  static void SetUpTestSuite() {
    registryFile = std::string(rixtest::BinaryDir()) + "/tests/core_band_image_test.reg";
    std::ofstream reg(registryFile, std::ios::binary | std::ios::trunc);
    reg << "REGEDIT4\n\n" << rixhost::RegistryOverlay(Settings());
    reg.close();
    setenv("RIX_REGISTRY", registryFile.c_str(), 1);
    std::string error;
    ASSERT_TRUE(rixhost::LoadModule(rixtest::ModulePath(), &api, &error)) << error;
  }
  static void TearDownTestSuite() {
    rixhost::UnloadModule(&api);
    std::remove(registryFile.c_str());
  }
};
rixhost::ModuleApi ImageJob::api;
std::string ImageJob::registryFile;

// Every band of the page comes back as one delta-row image at its place;
// bands large enough for the reduction come back at half size, equal to the
// independent reduction of the band.
TEST_F(ImageJob, PageImagesDecodeToTheHostsBands) {
  struct PageCase {
    uint32_t width, height, channels;
  } pages[] = {{850, 300, 3}, {5100, 150, 3}, {1000, 200, 1}};
  for (const auto &pc : pages) {
    // Office-like content: white, flat boxes, thin lines and a gradient.
    rixhost::Page page;
    page.width = pc.width;
    page.height = pc.height;
    page.channels = pc.channels;
    page.pixels.assign(size_t(pc.width) * pc.height * pc.channels, 0xFF);
    for (uint32_t y = 0; y < pc.height; ++y)
      for (uint32_t x = 0; x < pc.width; ++x)
        for (uint32_t c = 0; c < pc.channels; ++c) {
          uint8_t &v = page.pixels[(size_t(y) * pc.width + x) * pc.channels + c];
          if (y % 40 == 7) v = 0;
          else if (x > pc.width / 2 && y > pc.height / 3) v = uint8_t((x * 3 + y * (c + 1)) & 0xFF);
          else if (x % 97 < 20 && y % 50 < 30) v = uint8_t(40 * c + 30);
        }
    rixhost::JobReport report;
    std::string error;
    ASSERT_TRUE(rixhost::RunJob(api, Settings(), page, &report, &error)) << error;
    const rixhost::CallResult *failure = report.FirstFailure();
    ASSERT_EQ(nullptr, failure) << failure->call << " " << failure->result;
    EXPECT_EQ(report.bandsRefused, 0u);
    PclXlStream s = rixtest::ReadPclXlJob(report.output);
    ASSERT_TRUE(s.ok) << s.error;

    const uint32_t rowBytes = page.width * page.channels;
    const uint32_t stride = (rowBytes + 3) & ~3u;
    int32_t top = -1;
    uint32_t covered = 0, reducedBands = 0;
    const PclXlOperator *begin = nullptr;
    std::vector<const PclXlOperator *> reads;
    for (const auto &op : s.ops) {
      if (op.op == 0x6B && op.Has(0x4C)) top = int32_t(op.Int(0x4C, 1));
      if (op.op == 0xB0) {
        begin = &op;
        reads.clear();
      }
      if (op.op == 0xB1) reads.push_back(&op);
      if (op.op != 0xB2 || begin == nullptr) continue;
      ASSERT_EQ(uint32_t(top), covered) << "bands follow one another";
      const uint32_t rows = uint32_t(begin->Int(0x67, 1));
      const uint32_t sw = uint32_t(begin->Int(0x6C)), sh = uint32_t(begin->Int(0x6B));
      EXPECT_EQ(begin->Int(0x67, 0), page.width);
      // The band as the host sent it (padding cleared by the module).
      Band band(pc.channels == 3 ? 4 : 5, page.width, rows, stride);
      std::fill(band.data.begin(), band.data.end(), 0);
      // Rows below the page image (the host fills the page's last strip) are white.
      for (uint32_t r = 0; r < rows; ++r) {
        if (covered + r < page.height)
          std::memcpy(&band.data[size_t(r) * stride],
                      &page.pixels[(size_t(covered) + r) * rowBytes], rowBytes);
        else
          std::memset(&band.data[size_t(r) * stride], 0xFF, rowBytes);
      }
      if (sh == rows) {
        EXPECT_EQ(sw, page.width);
        EXPECT_EQ(DecodeDeltaRowImage(reads, stride, rows), band.data) << "band at " << top;
      } else {
        ++reducedBands;
        EXPECT_EQ(sw, page.width / 2);
        EXPECT_EQ(sh, rows / 2);
        EXPECT_EQ(DecodeDeltaRowImage(reads, size_t(sw) * pc.channels, sh),
                  ReferenceReduce(band, sw, sh))
            << "band at " << top;
      }
      covered += rows;
      begin = nullptr;
    }
    EXPECT_EQ(covered, (page.height + 63) / 64 * 64) << "the bands cover the page's whole strips";
    EXPECT_EQ(covered, report.pageLines);
    EXPECT_EQ(reducedBands > 0, pc.width == 5100) << pc.width;
  }
}

}  // namespace
