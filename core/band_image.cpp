// Image band writer: graphics state, the optional mask image, then the colour
// image, JPEG-coded when the band allows it and the encoder succeeds,
// otherwise delta-row coded.
#include "core/band_image.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>

#include "core/band_writers.h"
#include "core/output.h"
#include "core/pclxl_writer.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "raster/delta_row.h"
#include "raster/jpeg_band_encoder.h"
#include "raster/scale.h"

namespace {

constexpr uint32_t kRowsPerCall = 65535;
constexpr uint32_t kByteLimit = 0x0FFFFFFF;
constexpr uint32_t kFormatColour = 4;
constexpr uint32_t kFormatGrey = 5;
constexpr uint16_t kJpegDensity = 600;

// Collects the results of a band's writes: one failed write fails the band.
struct Writer {
  RixState *state;
  bool ok = true;

  void op(uint8_t code) { ok &= PclXlWriteOperator(state, code); }
  void ubyte(uint8_t attr, uint8_t value) { ok &= PclXlWriteUByteAttr(state, attr, value); }
  void u16(uint8_t attr, uint16_t value) { ok &= PclXlWriteUInt16Attr(state, attr, value); }
  void u16xy(uint8_t attr, uint16_t x, uint16_t y) {
    ok &= PclXlWriteUInt16XYAttr(state, attr, x, y);
  }
  void xy(uint8_t attr, int32_t x, int32_t y) { ok &= PclXlWriteXY(state, attr, x, y); }
  void length(uint32_t n) {
    if (n <= 255)
      ok &= PclXlWriteDataLengthByte(state, uint8_t(n));
    else
      ok &= PclXlWriteDataLength(state, n);
  }
};

// The 1-bit mask plane as far as it can be read safely.
struct MaskPlane {
  uint8_t *pixels = nullptr;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t stride = 0;
  bool usable() const { return pixels != nullptr; }
};

MaskPlane GetMask(const RixImage *band) {
  MaskPlane m;
  const RixImagePlane &t = band->tag;
  if (t.pixels == nullptr || t.width <= 0 || t.rows <= 0 || t.stride <= 0) return m;
  if (uint32_t(t.stride) < (uint32_t(t.width) + 7) / 8) return m;
  m.pixels = t.pixels;
  m.width = uint32_t(t.width);
  m.rows = uint32_t(t.rows);
  m.stride = uint32_t(t.stride);
  return m;
}

// A set bit among the first `width` bits of any row.
bool MaskHasInk(const MaskPlane &m) {
  const uint32_t fullBytes = m.width / 8;
  const uint32_t restBits = m.width % 8;
  const uint8_t lastMask = uint8_t(0xFF << (8 - restBits));
  for (uint32_t y = 0; y < m.rows; ++y) {
    const uint8_t *row = m.pixels + size_t(y) * m.stride;
    for (uint32_t i = 0; i < fullBytes; ++i)
      if (row[i]) return true;
    if (restBits && (row[fullBytes] & lastMask)) return true;
  }
  return false;
}

// Clears, in every mask row, the bits of the row's last partly used 32-bit
// word that lie beyond the width, so the printer sees no stray ink; never
// beyond the row's stride.
void ClearMaskTail(const MaskPlane &m) {
  if (m.width % 32 == 0) return;
  const uint64_t wordEndBit = (uint64_t(m.width) + 31) / 32 * 32;
  const uint64_t strideBits = uint64_t(m.stride) * 8;
  const uint64_t endBit = wordEndBit < strideBits ? wordEndBit : strideBits;
  for (uint32_t y = 0; y < m.rows; ++y) {
    uint8_t *row = m.pixels + size_t(y) * m.stride;
    uint64_t bit = m.width;
    if (bit % 8) {
      row[bit / 8] &= uint8_t(0xFF << (8 - bit % 8));
      bit = (bit + 7) / 8 * 8;
    }
    for (; bit < endBit; bit += 8) row[bit / 8] = 0;
  }
}

// Every pixel whose mask bit is set becomes white, within the band, the data
// plane's stride and the mask plane.
void BurnMask(const RixImage *band, const MaskPlane &m, uint32_t pixelBytes) {
  uint32_t rows = uint32_t(band->rows);
  uint32_t width = uint32_t(band->width);
  if (rows > m.rows) rows = m.rows;
  if (width > m.width) width = m.width;
  if (band->data.rows > 0 && rows > uint32_t(band->data.rows)) rows = uint32_t(band->data.rows);
  const uint32_t stride = uint32_t(band->data.stride);
  if (width > stride / pixelBytes) width = stride / pixelBytes;
  for (uint32_t y = 0; y < rows; ++y) {
    const uint8_t *maskRow = m.pixels + size_t(y) * m.stride;
    uint8_t *row = band->data.pixels + size_t(y) * stride;
    for (uint32_t x = 0; x < width; ++x)
      if (maskRow[x / 8] & (0x80 >> (x % 8))) std::memset(row + size_t(x) * pixelBytes, 0xFF,
                                                          pixelBytes);
  }
}

// Delta-row blocks for the request; false when the image could not be coded
// whole.
bool WriteDeltaRowBlocks(Writer &w, RixRowBlock *request) {
  for (;;) {
    const uint32_t startLine = request->rowsDone;
    const uint32_t n = DRDeltaCompress(w.state->deltaRowState, &w.state->deltaRowWork, request);
    if (n == 0) break;
    w.u16(kPclXlAttrStartLine, uint16_t(startLine));
    w.u16(kPclXlAttrBlockHeight, uint16_t(request->rowsDone - startLine));
    w.ubyte(kPclXlAttrCompressMode, 3);
    w.op(kPclXlOpReadImage);
    w.length(n);
    w.ok &= DRFlush(w.state) != 0;
  }
  return request->rowsDone >= request->rows;
}

// Rows without compression (PCL XL method 0): each row's pixel bytes padded
// with zeros to a multiple of four, in blocks that stay below the byte limit.
void WriteRawBlocks(Writer &w, const uint8_t *pixels, uint32_t rowStep, uint32_t rowBytes,
                    uint32_t rows) {
  static const uint8_t kZeros[3] = {0, 0, 0};
  const uint32_t padded = (rowBytes + 3) & ~3u;
  uint32_t perBlock = kByteLimit / padded;
  if (perBlock > kRowsPerCall) perBlock = kRowsPerCall;
  if (perBlock == 0) perBlock = 1;
  for (uint32_t start = 0; start < rows && w.ok; start += perBlock) {
    const uint32_t height = rows - start < perBlock ? rows - start : perBlock;
    w.u16(kPclXlAttrStartLine, uint16_t(start));
    w.u16(kPclXlAttrBlockHeight, uint16_t(height));
    w.ubyte(kPclXlAttrCompressMode, 0);
    w.op(kPclXlOpReadImage);
    w.length(padded * height);
    for (uint32_t y = start; y < start + height && w.ok; ++y) {
      w.ok &= ZemBufferWrite(w.state, pixels + size_t(y) * rowStep, rowBytes);
      if (padded != rowBytes) w.ok &= ZemBufferWrite(w.state, kZeros, padded - rowBytes);
    }
  }
}

int32_t WriteBand(RixState *state, RixImage *band) {
  if (band->width <= 0 || band->rows <= 0 || band->width > 0xFFFF || band->rows > 0xFFFF ||
      band->data.pixels == nullptr || band->data.stride <= 0) {
    HostLog(RIX_LOG_ERROR, "BandImageMode", "Invalid band; width: %i, rows: %i, stride: %i",
            band->width, band->rows, band->data.stride);
    return -1;
  }
  const uint32_t width = uint32_t(band->width);
  const uint32_t rows = uint32_t(band->rows);
  const uint32_t stride = uint32_t(band->data.stride);
  const uint32_t bitsPerPixel = band->data.bitsPerPixel;
  const uint32_t pixelBytes = band->format == kFormatColour ? 3 : 1;
  const uint32_t sampleBytes = bitsPerPixel / 8;
  if (sampleBytes == 0 || uint64_t(width) * sampleBytes > stride ||
      uint64_t(width) * pixelBytes > stride ||
      (band->data.rows > 0 && uint32_t(band->data.rows) < rows)) {
    HostLog(RIX_LOG_ERROR, "BandImageMode",
            "Data plane does not hold the band; bpp: %u, width: %u, stride: %u", bitsPerPixel,
            width, stride);
    return -1;
  }

  // 1. The band may use JPEG by its image type.
  const bool jpegType =
      band->imageType == RIX_IMAGE_TYPE_JPEG_A || band->imageType == RIX_IMAGE_TYPE_JPEG_B;

  // 3. Mask decision. The burn-in changes the pixels the colour image is
  // made of, so it comes before the reduced copy is taken from them.
  const MaskPlane mask = GetMask(band);
  const bool burn = (band->data.flags & RIX_PLANE_FLAG_BURN_MASK) != 0;
  const bool maskImage = !burn && mask.usable() && mask.width <= 0xFFFF &&
                         mask.rows <= 0xFFFF && MaskHasInk(mask);
  if (burn && mask.usable()) BurnMask(band, mask, pixelBytes);

  // 6. The size the colour image is sent at; the resampled copy is made
  // before anything is written so a lack of memory leaves no partial band.
  uint32_t sourceWidth, sourceRows;
  ImageBandSourceSize(width, rows, state->xResolution, &sourceWidth, &sourceRows);
  uint8_t *resampled = nullptr;
  uint8_t *imagePixels = band->data.pixels;
  uint32_t imageRowBytes = stride;
  if (sourceRows != rows) {
    imageRowBytes = sourceWidth * sampleBytes;  // at most 32,767 x 31 bytes
    const uint64_t size = uint64_t(imageRowBytes) * sourceRows;
    if (size <= SIZE_MAX) resampled = static_cast<uint8_t *>(PalMalloc(size_t(size)));
    if (resampled == nullptr) {
      HostLog(RIX_LOG_ERROR, "BandImageMode", "Unable to allocate scaled image; sz: %u",
              uint32_t(size > UINT32_MAX ? UINT32_MAX : size));
      return -3;
    }
    ScaleImageBilinear(band->data.pixels, stride, width, rows, resampled, imageRowBytes,
                       sourceWidth, sourceRows, bitsPerPixel, 0);
    imagePixels = resampled;
  }

  // A delta-row row holds at most 65,535 command bytes; an image whose rows
  // may need more goes out uncompressed, decided before it is announced so
  // that an announced image always gets its rows.
  const bool deltaRowFits = CmnDeltaRowWorstCase(imageRowBytes) <= DR_MAX_ROW_COMMAND_BYTES;

  Writer w{state};
  JpegBandEncoder encoder;
  bool imageWhole = true;

  // 2. Graphics state.
  w.xy(kPclXlAttrPoint, band->x, band->top);
  w.op(kPclXlOpSetCursor);
  w.ubyte(kPclXlAttrNullPen, 0);
  w.op(kPclXlOpSetPenSource);
  w.ubyte(kPclXlAttrNullBrush, 0);
  w.op(kPclXlOpSetBrushSource);
  w.ubyte(kPclXlAttrTxMode, 0);
  w.op(kPclXlOpSetPaintTxMode);
  w.ubyte(kPclXlAttrTxMode, 0);
  w.op(kPclXlOpSetSourceTxMode);

  if (maskImage) {
    // 4. Mask image.
    ClearMaskTail(mask);
    w.ubyte(kPclXlAttrColorSpace, 1);
    w.op(kPclXlOpSetColorSpace);
    w.ubyte(kPclXlAttrROP3, 0x88);
    w.op(kPclXlOpSetROP);
    w.ubyte(kPclXlAttrColorMapping, 0);
    w.ubyte(kPclXlAttrColorDepth, 0);
    w.u16(kPclXlAttrSourceWidth, uint16_t(mask.width));
    w.u16(kPclXlAttrSourceHeight, uint16_t(mask.rows));
    w.u16xy(kPclXlAttrDestinationSize, uint16_t(width), uint16_t(rows));
    w.op(kPclXlOpBeginImage);
    RixRowBlock maskRequest{mask.pixels, mask.width, mask.rows, mask.stride, 0, kRowsPerCall,
                            kByteLimit};
    imageWhole &= WriteDeltaRowBlocks(w, &maskRequest);
    w.op(kPclXlOpEndImage);
    if (band->format != kFormatGrey) {
      w.ubyte(kPclXlAttrColorSpace, 2);
      w.op(kPclXlOpSetColorSpace);
    }
    w.ubyte(kPclXlAttrROP3, 0xEE);
    w.op(kPclXlOpSetROP);
  } else {
    // 5. No mask image.
    w.ubyte(kPclXlAttrColorSpace, band->format == kFormatColour ? 2 : 1);
    w.op(kPclXlOpSetColorSpace);
    w.ubyte(kPclXlAttrROP3, 0xCC);
    w.op(kPclXlOpSetROP);
  }

  // 7. Colour image header.
  w.ubyte(kPclXlAttrColorMapping, 0);
  w.ubyte(kPclXlAttrColorDepth, 2);
  w.u16(kPclXlAttrSourceWidth, uint16_t(sourceWidth));
  w.u16(kPclXlAttrSourceHeight, uint16_t(sourceRows));
  w.u16xy(kPclXlAttrDestinationSize, uint16_t(width), uint16_t(rows));
  w.op(kPclXlOpBeginImage);

  // 8. JPEG when allowed and it succeeds: the stream is coded before its
  // block is announced, so a length is never written without its data.
  bool jpegDone = false;
  const uint64_t deltaWorst = uint64_t(rows) * (uint64_t(stride) + (stride + 7) / 8 + 2);
  if (state->teqOption == 0 && jpegType && deltaWorst < kByteLimit) {
    uint8_t *jpeg = nullptr;
    uint32_t jpegSize = 0;
    if (encoder.compress(imagePixels, sourceWidth, sourceRows, imageRowBytes, kJpegDensity,
                         kJpegDensity, bitsPerPixel, &jpeg, &jpegSize,
                         int(band->jpegQuality))) {
      if (jpeg == nullptr) {
        HostLog(RIX_LOG_ERROR, "JPEGFlush", "No JPEG Row Compression State Allocated");
      } else {
        w.u16(kPclXlAttrStartLine, 0);
        w.u16(kPclXlAttrBlockHeight, uint16_t(sourceRows));
        w.ubyte(kPclXlAttrCompressMode, 2);
        w.op(kPclXlOpReadImage);
        w.length(jpegSize);
        if (!ZemBufferWrite(state, jpeg, jpegSize)) {
          HostLog(RIX_LOG_ERROR, "JPEGFlush", "Unable to write JPEG buffer to ZEM buffer");
          w.ok = false;
        }
        delete[] jpeg;
        jpegDone = true;
      }
    }
  }
  if (!jpegDone && !deltaRowFits) {
    WriteRawBlocks(w, imagePixels, imageRowBytes, sourceWidth * sampleBytes, sourceRows);
  } else if (!jpegDone) {
    RixRowBlock request{imagePixels, sourceWidth, sourceRows, imageRowBytes, 0, kRowsPerCall,
                        kByteLimit};
    imageWhole &= WriteDeltaRowBlocks(w, &request);
  }

  // 9. EndImage, 10. the output buffer to the job.
  w.op(kPclXlOpEndImage);
  PalFree(resampled);
  const bool flushed = ZemBufferFlush(state);
  if (!flushed || !w.ok) return -6;
  if (!imageWhole) {
    HostLog(RIX_LOG_ERROR, "BandImageMode", "Image could not be coded whole; top: %i",
            band->top);
    if (state->deltaRowWork.buffer == nullptr) return -3;
    return -1;
  }
  return 0;
}

}  // namespace

void ImageBandSourceSize(uint32_t width, uint32_t rows, uint32_t xResolution,
                         uint32_t *sourceWidth, uint32_t *sourceRows) {
  *sourceWidth = width;
  *sourceRows = rows;
  if (xResolution == 0) return;
  const float pixels = float(uint64_t(rows) * width);
  const float page = float(uint64_t(xResolution) * xResolution);
  if (pixels / page < 0.9f) return;
  uint32_t w = width, h = rows;
  if (xResolution == 1200) {
    w = width / 4;
    h = rows / 4;
  } else if (xResolution == 600) {
    w = width / 2;
    h = rows / 2;
  }
  // A band too thin to be reduced is sent at its own size.
  if (w == 0 || h == 0) return;
  *sourceWidth = w;
  *sourceRows = h;
}

int32_t BandImageMode(RixState *state, RixImage *band) {
  if (state == nullptr || band == nullptr) return -1;
  try {
    return WriteBand(state, band);
  } catch (const std::bad_alloc &) {
    HostLog(RIX_LOG_ERROR, "BandImageMode", "Exception - %s", "out of memory");
    return -3;
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, "BandImageMode", "Exception - %s", e.what());
    return -6;
  } catch (...) {
    HostLog(RIX_LOG_ERROR, "BandImageMode", "Exception - %s", "unknown");
    return -6;
  }
}
