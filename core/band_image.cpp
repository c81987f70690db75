// Image band writer: graphics state, the optional mask image, then the colour
// image, JPEG-coded when the band allows it and the encoder succeeds,
// otherwise delta-row coded (uncompressed when a row could outgrow a
// delta-row row). Each image's data is made ready before the image is
// begun, so no image is begun without its rows.
#include "core/band_image.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/api_guard.h"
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

const char kFn[] = "BandImageMode";
constexpr uint32_t kRowsPerCall = 65535;
constexpr uint32_t kByteLimit = 0x0FFFFFFF;
constexpr uint16_t kJpegDensity = 600;

// A block from the platform's heap, returned on every way out.
struct PalBlock {
  uint8_t *bytes = nullptr;
  PalBlock() = default;
  PalBlock(const PalBlock &) = delete;
  PalBlock &operator=(const PalBlock &) = delete;
  ~PalBlock() { PalFree(bytes); }
};

// The 1-bit mask plane as far as it can be read safely.
struct MaskPlane {
  uint8_t *pixels = nullptr;
  uint32_t width = 0;
  uint32_t rows = 0;
  uint32_t stride = 0;
  bool usable() const { return pixels != nullptr; }
  // A mask row is its pixels in whole 32-bit words (the words whose unused
  // bits are cleared), never more than the stride: what lies beyond is not
  // the mask's.
  uint32_t rowBytes() const {
    const uint32_t words = (width + 31) / 32 * 4;
    return words < stride ? words : stride;
  }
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

// The rows of one image as they go into the stream: `rows` rows lying `step`
// bytes apart, of which the first `pixelBytes` bytes are the row's pixels
// and the rest zeros. Delta row codes whole steps; uncompressed rows carry
// the pixel bytes padded to four.
struct ImageRows {
  uint8_t *pixels;
  uint32_t step;
  uint32_t pixelBytes;
  uint32_t rows;
};

// An image's data made ready before the image is announced, so an image
// that is begun always gets its rows: JPEG coded whole, or the first
// delta-row block already in the coder's buffer, or rows that go
// uncompressed because a delta-row row (its length field holds 16 bits)
// might not hold them.
struct ImageData {
  enum Kind { kNone, kJpeg, kDeltaRow, kUncompressed } kind = kNone;
  ImageRows rows{};
  RixRowBlock request{};
  uint32_t coded = 0;  // delta row: bytes of the first block
  std::unique_ptr<uint8_t[]> jpeg;
  uint32_t jpegSize = 0;
};

// Makes the rows ready for delta-row or uncompressed coding; false when the
// delta-row coder could code nothing (it logs the cause).
bool PrepareRows(RixState *state, const ImageRows &rows, uint32_t width, ImageData *data) {
  data->rows = rows;
  if (CmnDeltaRowWorstCase(rows.step) > DR_MAX_ROW_COMMAND_BYTES) {
    data->kind = ImageData::kUncompressed;
    return true;
  }
  data->request = RixRowBlock{rows.pixels, width, rows.rows, rows.step, 0, kRowsPerCall,
                              kByteLimit};
  data->coded = DRDeltaCompress(state->deltaRowState, &state->deltaRowWork, &data->request);
  if (data->coded == 0) return false;
  data->kind = ImageData::kDeltaRow;
  return true;
}

// JPEG coding of the colour image; false when the encoder gave up or handed
// back no data.
bool PrepareJpeg(JpegBandEncoder &encoder, const RixImage *band, const ImageRows &rows,
                 uint32_t width, ImageData *data) {
  uint8_t *jpeg = nullptr;
  uint32_t jpegSize = 0;
  if (!encoder.compress(rows.pixels, width, rows.rows, rows.step, kJpegDensity, kJpegDensity,
                        band->data.bitsPerPixel, &jpeg, &jpegSize, int(band->jpegQuality)))
    return false;
  if (jpeg == nullptr) {
    HostLog(RIX_LOG_ERROR, "JPEGFlush", "No JPEG Row Compression State Allocated");
    return false;
  }
  data->kind = ImageData::kJpeg;
  data->rows = rows;
  data->jpeg.reset(jpeg);
  data->jpegSize = jpegSize;
  return true;
}

// Delta-row blocks from the one already coded on; false when the image
// could not be coded whole.
bool WriteDeltaRowBlocks(PclXlWriter &w, ImageData &data) {
  RixRowBlock &request = data.request;
  RixState *state = w.state();
  uint32_t startLine = 0;
  for (uint32_t n = data.coded; n != 0;
       n = DRDeltaCompress(state->deltaRowState, &state->deltaRowWork, &request)) {
    w.u16(kPclXlAttrStartLine, uint16_t(startLine));
    w.u16(kPclXlAttrBlockHeight, uint16_t(request.rowsDone - startLine));
    w.ubyte(kPclXlAttrCompressMode, 3);
    w.op(kPclXlOpReadImage);
    w.length(n);
    w.check(DRFlush(state) != 0);
    startLine = request.rowsDone;
  }
  return request.rowsDone >= request.rows;
}

// Rows without compression (PCL XL method 0): each row's pixel bytes padded
// with zeros to a multiple of four, in blocks that stay below the byte limit.
void WriteUncompressedBlocks(PclXlWriter &w, const ImageRows &rows) {
  static const uint8_t kZeros[3] = {0, 0, 0};
  const uint32_t padded = (rows.pixelBytes + 3) & ~3u;
  uint32_t perBlock = kByteLimit / padded;
  if (perBlock > kRowsPerCall) perBlock = kRowsPerCall;
  if (perBlock == 0) perBlock = 1;
  for (uint32_t start = 0; start < rows.rows && w.ok(); start += perBlock) {
    const uint32_t height = rows.rows - start < perBlock ? rows.rows - start : perBlock;
    w.u16(kPclXlAttrStartLine, uint16_t(start));
    w.u16(kPclXlAttrBlockHeight, uint16_t(height));
    w.ubyte(kPclXlAttrCompressMode, 0);
    w.op(kPclXlOpReadImage);
    w.length(padded * height);
    for (uint32_t y = start; y < start + height && w.ok(); ++y) {
      w.bytes(rows.pixels + size_t(y) * rows.step, rows.pixelBytes);
      if (padded != rows.pixelBytes) w.bytes(kZeros, padded - rows.pixelBytes);
    }
  }
}

// The image's blocks; false when the image could not be coded whole.
bool WriteImageData(PclXlWriter &w, ImageData &data) {
  switch (data.kind) {
    case ImageData::kJpeg:
      w.u16(kPclXlAttrStartLine, 0);
      w.u16(kPclXlAttrBlockHeight, uint16_t(data.rows.rows));
      w.ubyte(kPclXlAttrCompressMode, 2);
      w.op(kPclXlOpReadImage);
      w.length(data.jpegSize);
      if (!ZemBufferWrite(w.state(), data.jpeg.get(), data.jpegSize)) {
        HostLog(RIX_LOG_ERROR, "JPEGFlush", "Unable to write JPEG buffer to ZEM buffer");
        w.fail();
      }
      return true;
    case ImageData::kDeltaRow:
      return WriteDeltaRowBlocks(w, data);
    case ImageData::kUncompressed:
      WriteUncompressedBlocks(w, data.rows);
      return true;
    case ImageData::kNone:
      break;
  }
  return false;
}

// The mask's rows as the stream carries them. A mask whose stride is wider
// than its rows is gathered into rows that follow one another, since the
// delta-row coder reads whole steps.
bool MaskRows(const MaskPlane &m, PalBlock *copy, ImageRows *rows) {
  const uint32_t rowBytes = m.rowBytes();
  *rows = ImageRows{m.pixels, m.stride, (m.width + 7) / 8, m.rows};
  if (rowBytes == m.stride) return true;
  const uint64_t size = uint64_t(rowBytes) * m.rows;  // at most 8,192 x 65,535 bytes
  copy->bytes = static_cast<uint8_t *>(PalMalloc(size_t(size)));
  if (copy->bytes == nullptr) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to allocate mask rows; sz: %u", uint32_t(size));
    return false;
  }
  for (uint32_t y = 0; y < m.rows; ++y)
    std::memcpy(copy->bytes + size_t(y) * rowBytes, m.pixels + size_t(y) * m.stride, rowBytes);
  *rows = ImageRows{copy->bytes, rowBytes, (m.width + 7) / 8, m.rows};
  return true;
}

// The result of a band whose image could not be coded whole: -3 when the
// coder's buffer could not be had, else -1.
int32_t NotCodedWhole(const RixState *state, const RixImage *band) {
  HostLog(RIX_LOG_ERROR, kFn, "Image could not be coded whole; top: %i", band->top);
  return state->deltaRowWork.buffer == nullptr ? RIX_E_NO_MEMORY : RIX_E_BAND;
}

// One image over the whole band, its data ready: depth is the
// ColorDepth code (0 one bit, 2 eight bits); false when the data could not
// be sent whole.
bool WriteImage(PclXlWriter &w, const RixImage *band, uint8_t depth, uint32_t sourceWidth,
                uint32_t sourceRows, ImageData &data) {
  w.ubyte(kPclXlAttrColorMapping, 0);
  w.ubyte(kPclXlAttrColorDepth, depth);
  w.u16(kPclXlAttrSourceWidth, uint16_t(sourceWidth));
  w.u16(kPclXlAttrSourceHeight, uint16_t(sourceRows));
  w.u16xy(kPclXlAttrDestinationSize, uint16_t(band->width), uint16_t(band->rows));
  w.op(kPclXlOpBeginImage);
  const bool whole = WriteImageData(w, data);
  w.op(kPclXlOpEndImage);
  return whole;
}

// The mask image, then the colour space and the ROP that paint the
// colour image through it; false when the mask could not be coded whole.
bool WriteMaskImage(PclXlWriter &w, const RixImage *band, const MaskPlane &mask,
                    ImageData &maskData) {
  w.ubyte(kPclXlAttrColorSpace, 1);
  w.op(kPclXlOpSetColorSpace);
  w.ubyte(kPclXlAttrROP3, 0x88);
  w.op(kPclXlOpSetROP);
  const bool whole = WriteImage(w, band, 0, mask.width, mask.rows, maskData);
  if (band->format != RIX_FORMAT_GREY) {
    w.ubyte(kPclXlAttrColorSpace, 2);
    w.op(kPclXlOpSetColorSpace);
  }
  w.ubyte(kPclXlAttrROP3, 0xEE);
  w.op(kPclXlOpSetROP);
  return whole;
}

// Without a mask image: the band's colour space and a plain copy.
void WriteOpaqueState(PclXlWriter &w, const RixImage *band) {
  w.ubyte(kPclXlAttrColorSpace, band->format == RIX_FORMAT_COLOR ? 2 : 1);
  w.op(kPclXlOpSetColorSpace);
  w.ubyte(kPclXlAttrROP3, 0xCC);
  w.op(kPclXlOpSetROP);
}

// The colour image, JPEG-coded when allowed and the encoder
// succeeds, otherwise delta-row coded (or uncompressed); its data is ready
// before the image is begun. False when it could not be sent whole (then it
// is not begun at all when its first rows could not be coded).
bool WriteColourImage(PclXlWriter &w, const RixImage *band, const ImageRows &rows,
                      uint32_t sourceWidth, bool jpegAllowed) {
  JpegBandEncoder encoder;
  ImageData data;
  const bool ready = (jpegAllowed && PrepareJpeg(encoder, band, rows, sourceWidth, &data)) ||
                     PrepareRows(w.state(), rows, sourceWidth, &data);
  if (!ready) return false;
  return WriteImage(w, band, 2, sourceWidth, rows.rows, data);
}

int32_t WriteBand(RixState *state, RixImage *band) {
  if (band->width <= 0 || band->rows <= 0 || band->width > 0xFFFF || band->rows > 0xFFFF ||
      band->data.pixels == nullptr || band->data.stride <= 0) {
    HostLog(RIX_LOG_ERROR, kFn, "Invalid band; width: %i, rows: %i, stride: %i", band->width,
            band->rows, band->data.stride);
    return RIX_E_BAND;
  }
  const uint32_t width = uint32_t(band->width);
  const uint32_t rows = uint32_t(band->rows);
  const uint32_t stride = uint32_t(band->data.stride);
  const uint32_t bitsPerPixel = band->data.bitsPerPixel;
  const uint32_t pixelBytes = band->format == RIX_FORMAT_COLOR ? 3 : 1;
  const uint32_t sampleBytes = bitsPerPixel / 8;
  if (sampleBytes == 0 || uint64_t(width) * sampleBytes > stride ||
      uint64_t(width) * pixelBytes > stride ||
      (band->data.rows > 0 && uint32_t(band->data.rows) < rows)) {
    HostLog(RIX_LOG_ERROR, kFn,
            "Data plane does not hold the band; bpp: %u, width: %u, stride: %u", bitsPerPixel,
            width, stride);
    return RIX_E_BAND;
  }

  // The band may use JPEG by its image type.
  const bool jpegType =
      band->imageType == RIX_IMAGE_TYPE_JPEG_A || band->imageType == RIX_IMAGE_TYPE_JPEG_B;

  // Mask decision. The burn-in changes the pixels the colour image is
  // made of, so it comes before the reduced copy is taken from them.
  const MaskPlane mask = GetMask(band);
  const bool burn = (band->data.flags & RIX_PLANE_FLAG_BURN_MASK) != 0;
  const bool maskImage = !burn && mask.usable() && mask.width <= 0xFFFF &&
                         mask.rows <= 0xFFFF && MaskHasInk(mask);
  if (burn && mask.usable()) BurnMask(band, mask, pixelBytes);

  // The size the colour image is sent at; the resampled copy is made
  // before anything is written so a lack of memory leaves no partial band.
  uint32_t sourceWidth, sourceRows;
  ImageBandSourceSize(width, rows, state->xResolution, &sourceWidth, &sourceRows);
  PalBlock resampled;
  ImageRows colourRows{band->data.pixels, stride, sourceWidth * sampleBytes, sourceRows};
  if (sourceRows != rows) {
    const uint32_t rowBytes = sourceWidth * sampleBytes;  // at most 32,767 x 31 bytes
    const uint64_t size = uint64_t(rowBytes) * sourceRows;
    if (size <= SIZE_MAX) resampled.bytes = static_cast<uint8_t *>(PalMalloc(size_t(size)));
    if (resampled.bytes == nullptr) {
      HostLog(RIX_LOG_ERROR, kFn, "Unable to allocate scaled image; sz: %u",
              uint32_t(size > UINT32_MAX ? UINT32_MAX : size));
      return RIX_E_NO_MEMORY;
    }
    ScaleImageBilinear(band->data.pixels, stride, width, rows, resampled.bytes, rowBytes,
                       sourceWidth, sourceRows, bitsPerPixel, 0);
    colourRows = ImageRows{resampled.bytes, rowBytes, rowBytes, sourceRows};
  }

  // The mask image's data is made ready before anything of the band is
  // written: a mask that cannot be coded leaves no trace of the band.
  PalBlock maskCopy;
  ImageData maskData;
  if (maskImage) {
    ClearMaskTail(mask);
    ImageRows maskRows;
    if (!MaskRows(mask, &maskCopy, &maskRows)) return RIX_E_NO_MEMORY;
    if (!PrepareRows(state, maskRows, mask.width, &maskData)) return NotCodedWhole(state, band);
  }

  // Graphics state, then the mask image or the plain state.
  PclXlWriter w(state);
  PclXlWriteBandPreamble(w, {band->x, band->top}, nullptr);
  bool imageWhole = true;
  if (maskImage)
    imageWhole = WriteMaskImage(w, band, mask, maskData);
  else
    WriteOpaqueState(w, band);

  // JPEG is tried when TEQ is off, the image type allows it and the
  // band's delta-row worst case at its full size stays below the limit.
  const uint64_t deltaWorst = uint64_t(rows) * (uint64_t(stride) + (stride + 7) / 8 + 2);
  const bool jpegAllowed = state->teqOption == 0 && jpegType && deltaWorst < kByteLimit;
  imageWhole &= WriteColourImage(w, band, colourRows, sourceWidth, jpegAllowed);

  // The output buffer to the job.
  const bool flushed = ZemBufferFlush(state);
  if (!flushed || !w.ok()) return RIX_E_WRITE;
  if (!imageWhole) return NotCodedWhole(state, band);
  return RIX_OK;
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
  if (state == nullptr || band == nullptr) return RIX_E_BAND;
  // An exception here comes from the output path (the encrypted job's
  // spool file): a failed write, as the writer reports it.
  return RixApiGuard(kFn, RIX_E_WRITE, [&]() -> int32_t { return WriteBand(state, band); });
}
