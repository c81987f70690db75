// Image mode on a US-letter page at 600 dots per inch (5,100 x 6,600 RGB
// pixels): the image band writer with JPEG and with delta-row coding, and the
// JPEG library coding the same pixels directly. Bytes processed are the
// page's pixel bytes; bytes_per_page is the output of one page.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "core/band_image.h"
#include "core/rix_api.h"
#include "raster/scale.h"
#include "support/image_capture.h"
#include "support/deltarow_plain.h"
#include "support/scale_plain.h"
#include "raster/coder_frontends.h"
#include "raster/delta_row.h"

namespace {

constexpr uint32_t kWidth = 5100, kHeight = 6600, kStride = kWidth * 3;

// A page that looks like office output: white margins, text-like marks,
// a few flat colour boxes and one photograph-like gradient area.
const std::vector<uint8_t> &Page() {
  static std::vector<uint8_t> page = [] {
    std::vector<uint8_t> p(size_t(kStride) * kHeight, 0xFF);
    for (uint32_t y = 300; y < kHeight - 300; ++y) {
      uint8_t *row = p.data() + size_t(y) * kStride;
      for (uint32_t x = 300; x < kWidth - 300; ++x) {
        uint8_t *px = row + x * 3;
        if (y > 3600 && y < 5400 && x > 600 && x < 4500) {  // photo area
          px[0] = uint8_t(128 + 100 * std::sin(x / 90.0) * std::cos(y / 70.0));
          px[1] = uint8_t(128 + 90 * std::sin((x + y) / 150.0));
          px[2] = uint8_t(128 + 80 * std::cos(x / 45.0 - y / 60.0));
        } else if (y > 1200 && y < 1800 && x > 2600 && x < 4600) {  // colour box
          px[0] = 0x20, px[1] = 0x60, px[2] = 0xC0;
        } else if (y < 3400 && y % 50 < 30 && ((x * 7) % 29) < 9 && (x / 400) % 5 != 4 &&
                   (y % 50 > 4 || x % 3 == 0)) {  // text lines
          px[0] = px[1] = px[2] = 0x10;
        }
      }
    }
    return p;
  }();
  return page;
}

void RunBandWriter(benchmark::State &st, uint32_t imageType, uint32_t bandRows) {
  const std::vector<uint8_t> &page = Page();
  std::vector<uint8_t> work(page);
  std::vector<uint8_t> mask(size_t((kWidth + 31) / 32 * 4) * bandRows, 0);
  size_t bytes = 0;
  for (auto _ : st) {
    rixtest::ImageTestState ts;
    ts.get()->xResolution = 600;
    ts.get()->yResolution = 600;
    size_t out = 0;
    for (uint32_t top = 0; top < kHeight; top += bandRows) {
      const uint32_t rows = top + bandRows <= kHeight ? bandRows : kHeight - top;
      RixImage band{};
      band.format = 4;
      band.top = int32_t(top);
      band.width = int32_t(kWidth);
      band.rows = int32_t(rows);
      band.planeCount = 2;
      band.imageType = imageType;
      band.jpegQuality = 85;
      band.data.bitsPerPixel = 24;
      band.data.width = int32_t(kWidth);
      band.data.rows = int32_t(rows);
      band.data.stride = int32_t(kStride);
      band.data.pixels = work.data() + size_t(top) * kStride;
      band.tag.bitsPerPixel = 1;
      band.tag.width = int32_t(kWidth);
      band.tag.rows = int32_t(rows);
      band.tag.stride = int32_t((kWidth + 31) / 32 * 4);
      band.tag.pixels = mask.data();
      if (BandImageMode(ts.get(), &band) != 0) st.SkipWithError("band refused");
      out += ts.capture.output.size();
      ts.capture.output.clear();
    }
    bytes = out;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(page.size()));
  st.counters["bytes_per_page"] = double(bytes);
}

void BM_BandWriterJpeg(benchmark::State &st) {
  RunBandWriter(st, RIX_IMAGE_TYPE_JPEG_A, uint32_t(st.range(0)));
}
void BM_BandWriterDeltaRow(benchmark::State &st) { RunBandWriter(st, 0, uint32_t(st.range(0))); }

// The JPEG library directly, band by band, on the pixels the band writer
// codes (reduced the same way for 64-row bands), at the same quality.
void BM_LibraryJpeg(benchmark::State &st) {
  const uint32_t bandRows = uint32_t(st.range(0));
  const std::vector<uint8_t> &page = Page();
  size_t bytes = 0;
  std::vector<uint8_t> reduced;
  for (auto _ : st) {
    size_t out = 0;
    for (uint32_t top = 0; top < kHeight; top += bandRows) {
      const uint32_t rows = top + bandRows <= kHeight ? bandRows : kHeight - top;
      uint32_t w, h;
      ImageBandSourceSize(kWidth, rows, 600, &w, &h);
      const uint8_t *pixels = page.data() + size_t(top) * kStride;
      uint32_t stride = kStride;
      if (h != rows) {
        reduced.resize(size_t(w) * 3 * h);
        ScaleImageBilinear(pixels, kStride, kWidth, rows, reduced.data(), w * 3, w, h, 24, 0);
        pixels = reduced.data();
        stride = w * 3;
      }
      jpeg_compress_struct cinfo;
      jpeg_error_mgr err;
      cinfo.err = jpeg_std_error(&err);
      jpeg_create_compress(&cinfo);
      unsigned char *mem = nullptr;
      unsigned long memSize = 0;
      jpeg_mem_dest(&cinfo, &mem, &memSize);
      cinfo.image_width = w;
      cinfo.image_height = h;
      cinfo.input_components = 3;
      cinfo.in_color_space = JCS_RGB;
      jpeg_set_defaults(&cinfo);
      jpeg_set_quality(&cinfo, 85, TRUE);
      jpeg_start_compress(&cinfo, TRUE);
      while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t *>(pixels) + size_t(cinfo.next_scanline) * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
      }
      jpeg_finish_compress(&cinfo);
      jpeg_destroy_compress(&cinfo);
      out += memSize;
      free(mem);
    }
    bytes = out;
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(page.size()));
  st.counters["bytes_per_page"] = double(bytes);
}

// The reduction alone: the page in 64-row bands, each sent at half size,
// by the module's scaler and by the plain form it replaced.
template <typename Scale>
void RunReduction(benchmark::State &st, Scale scale) {
  const std::vector<uint8_t> &page = Page();
  uint32_t w, h;
  ImageBandSourceSize(kWidth, 64, 600, &w, &h);
  std::vector<uint8_t> reduced(size_t(w) * 3 * h);
  for (auto _ : st) {
    for (uint32_t top = 0; top + 64 <= kHeight; top += 64) {
      scale(page.data() + size_t(top) * kStride, kStride, kWidth, 64, reduced.data(), w * 3, w, h,
            24, 0);
      benchmark::DoNotOptimize(reduced.data());
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(page.size()));
}
void BM_Reduction(benchmark::State &st) { RunReduction(st, ScaleImageBilinear); }
void BM_ReductionPlain(benchmark::State &st) {
  RunReduction(st, rixtest::PlainScaleImageBilinear);
}
BENCHMARK(BM_Reduction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReductionPlain)->Unit(benchmark::kMillisecond);

// The delta-row row writer alone on a photographic page at full size
// (smooth colour fields with grain: nearly every byte changes from row to
// row), in 32-row calls, and the plain form it replaced.
const std::vector<uint8_t> &PhotoPage() {
  static std::vector<uint8_t> page = [] {
    std::vector<uint8_t> p(size_t(kStride) * kHeight);
    uint32_t seed = 2;
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) {
        uint8_t *px = &p[size_t(y) * kStride + x * 3];
        const double fx = x / 700.0, fy = y / 900.0;
        seed = seed * 1103515245u + 12345u;
        const uint32_t grain = seed >> 16;
        px[0] = uint8_t(128 + 100 * std::sin(fx + fy) + grain % 9);
        px[1] = uint8_t(128 + 90 * std::cos(fx * 1.3 - fy) + grain / 9 % 9);
        px[2] = uint8_t(128 + 80 * std::sin(fx * 0.7 + fy * 1.7) + grain / 81 % 9);
      }
    return p;
  }();
  return page;
}

void BM_DeltaRowPhoto(benchmark::State &st) {
  const std::vector<uint8_t> &page = PhotoPage();
  std::vector<uint8_t> work(page);
  rixtest::ImageTestState ts;
  size_t bytes = 0;
  for (auto _ : st) {
    bytes = 0;
    for (uint32_t top = 0; top < kHeight; top += 32) {
      const uint32_t rows = std::min(32u, kHeight - top);
      RixRowBlock request{work.data() + size_t(top) * kStride, kWidth, rows, kStride, 0, rows,
                          0xFFFFFFFF};
      bytes += ts.DeltaCompress(&request);
      ts.get()->deltaRowState->outputCursor = ts.get()->deltaRowState->outputStart;
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(page.size()));
  st.counters["bytes_per_page"] = double(bytes);
}

void BM_DeltaRowPhotoPlain(benchmark::State &st) {
  const std::vector<uint8_t> &page = PhotoPage();
  std::vector<uint8_t> out(32 * (kStride + (kStride + 7) / 8 + 2));
  size_t bytes = 0;
  for (auto _ : st) {
    bytes = 0;
    for (uint32_t top = 0; top < kHeight; top += 32) {
      const uint32_t rows = std::min(32u, kHeight - top);
      bytes += rixtest::PlainDeltaRowRows(page.data() + size_t(top) * kStride, kStride, rows,
                                          out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(page.size()));
  st.counters["bytes_per_page"] = double(bytes);
}
BENCHMARK(BM_DeltaRowPhoto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaRowPhotoPlain)->Unit(benchmark::kMillisecond);

// 32-row bands are sent at full size; 64-row bands reach the reduction
// threshold at 600 dpi and are sent at half size.
BENCHMARK(BM_BandWriterJpeg)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BandWriterDeltaRow)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryJpeg)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
