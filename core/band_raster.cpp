// Raster band writer: every band of a raster-mode job leaves as vendor-unique
// PCL XL blocks. The first band of a page brings a short graphics state and
// the page-begin block; every strip of a band brings one raster-data block
// per plane (a colour band's data plane through the Lumvex block coder and
// its object-tag plane through the seed-row coder, any other band's data
// plane through the seed-row coder); the last band of a page brings the
// page-end block.
#include <cstring>
#include <exception>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "core/band_dump.h"
#include "core/band_writers.h"
#include "core/output.h"
#include "core/pclxl_writer.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "winapi/lasterror.h"

namespace {

const char kFn[] = "BandRasterMode";

// Payload header bytes: plane and coder.
const uint8_t kHeaderColourData[2] = {0x41, 0x90};
const uint8_t kHeaderColourTag[2] = {0x30, 0xB0};
const uint8_t kHeaderOtherData[2] = {0x31, 0x90};

enum : uint8_t { kPlaneData = 5, kPlaneTag = 6 };

// The back side of a duplexed sheet comes out of the printer upside down on
// these paths, so its strips are turned before coding.
bool NeedsStripReversal(const RixState *state) {
  if (!state->reverseScanLines || !state->backSide) {
    return false;
  }
  return (state->shortEdgeFeed && state->duplexLongEdge) ||
         (state->longEdgeFeed && !state->duplexLongEdge);
}

void SwapRows(uint8_t *a, uint8_t *b, uint8_t *scratch, size_t n) {
  std::memcpy(scratch, a, n);
  std::memcpy(a, b, n);
  std::memcpy(b, scratch, n);
}

// Turns every strip of V rows (the last one what is left) upside down in
// place, data plane and tag plane alike.
void ReverseStrips(RixState *state, RixImage *band, uint8_t *&scratch) {
  const uint32_t v = state->bandAlignV;
  if (v < 2) {
    return;
  }
  RixImagePlane &data = band->data;
  RixImagePlane &tag = band->tag;
  const size_t dataStride = data.pixels ? static_cast<size_t>(data.stride) : 0;
  const size_t tagStride =
      (band->format == RIX_FORMAT_COLOR && tag.pixels) ? static_cast<size_t>(tag.stride) : 0;
  const size_t size = dataStride > tagStride ? dataStride : tagStride;
  if (size == 0) {
    return;
  }
  scratch = static_cast<uint8_t *>(PalMalloc(size));
  if (scratch == nullptr) {
    throw cmnException(CmnGetLastError(), kFn,
                       "Failed to allocate buffer for raster scanline; sz: %u, err: %d",
                       static_cast<uint32_t>(size), static_cast<int>(GetLastError()));
  }
  // The rows the coders will read; no row outside the band is touched.
  const uint32_t rows = static_cast<uint32_t>(data.rows < band->rows ? data.rows : band->rows);
  for (uint32_t start = 0; start < rows; start += v) {
    const uint32_t h = rows - start < v ? rows - start : v;
    for (uint32_t i = 0; i < h / 2; ++i) {
      const size_t top = start + i, bottom = start + h - 1 - i;
      if (dataStride) {
        SwapRows(data.pixels + top * dataStride, data.pixels + bottom * dataStride, scratch,
                 dataStride);
      }
      if (tagStride) {
        SwapRows(tag.pixels + top * tagStride, tag.pixels + bottom * tagStride, scratch,
                 tagStride);
      }
    }
  }
  PalFree(scratch);
  scratch = nullptr;
}

bool WritePageBegin(RixState *state, const RixImage *band) {
  const bool colour = band->format == RIX_FORMAT_COLOR;
  const uint32_t lines = state->pageBottom - state->pageTop;
  const uint32_t v = state->bandAlignV;
  const PclXlPoint pageOrigin{static_cast<int32_t>(state->pageOriginX),
                              static_cast<int32_t>(state->pageOriginY)};
  PclXlWriter w(state);
  PclXlWriteBandPreamble(w, {band->x, band->top}, &pageOrigin);
  w.ubyte(kPclXlAttrColorSpace, colour ? 6 : 7);
  w.op(kPclXlOpSetColorSpace);
  w.ubyte(kPclXlAttrROP3, 0xCC);
  w.op(kPclXlOpSetROP);
  w.u32(kPclXlAttrVUExtension, kPclXlVuPageBegin);
  w.u32(kPclXlAttrVUDataLength, 0);
  w.u16(kPclXlAttrSourceWidth, static_cast<uint16_t>(band->width));
  w.u16(kPclXlAttrSourceHeight, static_cast<uint16_t>(lines));
  w.u16(kPclXlAttrVUAttr1, static_cast<uint16_t>(lines / v));
  w.u16(kPclXlAttrVUAttr2, static_cast<uint16_t>(v));
  w.u32(kPclXlAttrVUAttr3, state->rasterVersion);
  w.ubyte(kPclXlAttrVUAttr5, band->format == RIX_FORMAT_GREY ? 0 : 4);
  w.ubyte(kPclXlAttrVUAttr6, 0);
  w.op(kPclXlOpVendorUnique);
  return w.ok();
}

bool WriteRasterBlock(RixState *state, uint32_t startLine, uint32_t height, uint8_t plane,
                      const uint8_t header[2], uint32_t coded) {
  PclXlWriter w(state);
  w.u32(kPclXlAttrVUExtension, kPclXlVuRasterData);
  w.u32(kPclXlAttrVUDataLength, coded + 6);
  w.u16(kPclXlAttrStartLine, static_cast<uint16_t>(startLine));
  w.u16(kPclXlAttrBlockHeight, static_cast<uint16_t>(height));
  w.u32(kPclXlAttrVUAttr3, state->rasterVersion);
  w.ubyte(kPclXlAttrVUAttr4, plane);
  w.op(kPclXlOpVendorUnique);
  const uint8_t head[6] = {header[0], header[1], static_cast<uint8_t>(coded),
                           static_cast<uint8_t>(coded >> 8), static_cast<uint8_t>(coded >> 16),
                           static_cast<uint8_t>(coded >> 24)};
  w.bytes(head, sizeof head);
  w.bytes(state->coderWork.buffer, coded);
  return w.ok();
}

bool WritePageEnd(RixState *state) {
  PclXlWriter w(state);
  w.u32(kPclXlAttrVUExtension, kPclXlVuPageEnd);
  w.u32(kPclXlAttrVUAttr3, state->rasterVersion);
  w.op(kPclXlOpVendorUnique);
  return w.ok();
}

// The stream's 16-bit fields (widths, line numbers, strip geometry) must hold
// the band's values; a band that does not fit is refused rather than sent
// with truncated numbers. Planes must hold the rows the coders will read.
bool CheckBand(const RixState *state, const RixImage *band) {
  const uint32_t v = state->bandAlignV;
  const bool colour = band->format == RIX_FORMAT_COLOR;
  const int64_t offset = static_cast<int64_t>(band->top) - state->pageTop;
  if (v == 0 || v > 0xFFFF) {
    HostLog(RIX_LOG_ERROR, kFn, "Invalid strip height; uHeight: %u", v);
    return false;
  }
  if (band->width <= 0 || band->width > 0xFFFF || band->rows < 0) {
    HostLog(RIX_LOG_ERROR, kFn, "Band size out of range; iWidth: %d, iRows: %d", band->width,
            band->rows);
    return false;
  }
  // A band lies within its page: one that starts at or past the page bottom
  // or runs over it would leave the page without its end block.
  const int64_t pageLines = static_cast<int64_t>(state->pageBottom) - state->pageTop;
  if (pageLines <= 0 || pageLines > 0xFFFF || offset < 0 || offset >= pageLines ||
      offset + band->rows > pageLines) {
    HostLog(RIX_LOG_ERROR, kFn,
            "Band lies outside the page; iTop: %d, iRows: %d, uPageTop: %u, uPageBottom: %u",
            band->top, band->rows, state->pageTop, state->pageBottom);
    return false;
  }
  const int64_t dataRow = colour ? static_cast<int64_t>(band->width) * 3 : band->width;
  if (band->data.stride < dataRow || band->data.rows < 0) {
    HostLog(RIX_LOG_ERROR, kFn, "Data plane stride too small; iStride: %d", band->data.stride);
    return false;
  }
  if (colour && (band->tag.stride < (static_cast<int64_t>(band->width) * 2) / 8)) {
    HostLog(RIX_LOG_ERROR, kFn, "Tag plane stride too small; iStride: %d", band->tag.stride);
    return false;
  }
  return true;
}

enum class StripResult { Done, CoderFailed, WriteFailed };

// Codes the band's strips, checking every write.
StripResult WriteStrips(RixState *state, RixImage *band) {
  const uint32_t v = state->bandAlignV;
  const uint32_t rows = static_cast<uint32_t>(band->rows);
  const uint32_t width = static_cast<uint32_t>(band->width);
  const uint32_t offset = static_cast<uint32_t>(band->top) - state->pageTop;
  RixRowBlock data{band->data.pixels, width, rows, static_cast<uint32_t>(band->data.stride),
                   0, v, 0xFFFFFFFF};
  RixRowBlock tag{band->tag.pixels, width, rows, static_cast<uint32_t>(band->tag.stride),
                  0, v, 0xFFFFFFFF};
  const bool colour = band->format == RIX_FORMAT_COLOR;

  while (data.rowsDone < rows) {
    const uint32_t start = offset + data.rowsDone;
    if (colour) {
      uint32_t before = data.rowsDone;
      const int32_t n = QZLumvexCompress(&state->coderWork, &data);
      if (n < 0) {
        return StripResult::CoderFailed;
      }
      if (data.rowsDone == before) {
        break;
      }
      if (!WriteRasterBlock(state, start, data.rowsDone - before, kPlaneData, kHeaderColourData,
                            static_cast<uint32_t>(n)))
        return StripResult::WriteFailed;
      before = tag.rowsDone;
      const int32_t m = QZDRCompress(&state->coderWork, &tag, 2);
      if (m < 0) {
        return StripResult::CoderFailed;
      }
      if (tag.rowsDone == before) {
        break;
      }
      if (!WriteRasterBlock(state, offset + before, tag.rowsDone - before, kPlaneTag,
                            kHeaderColourTag, static_cast<uint32_t>(m)))
        return StripResult::WriteFailed;
      if (tag.rowsDone != data.rowsDone) {
        HostLog(RIX_LOG_ERROR, "RixBand",
                "Object Tag Plane and Raster Data Rows Compressed are unequal");
        break;
      }
    } else {
      const uint32_t before = data.rowsDone;
      const int32_t n = QZDRCompress(&state->coderWork, &data, 8);
      if (n < 0) {
        return StripResult::CoderFailed;
      }
      if (data.rowsDone == before) {
        break;
      }
      if (!WriteRasterBlock(state, start, data.rowsDone - before, kPlaneData, kHeaderOtherData,
                            static_cast<uint32_t>(n)))
        return StripResult::WriteFailed;
    }
  }
  return StripResult::Done;
}

int32_t WriteFailed(RixState *state) {
  HostLog(RIX_LOG_ERROR, kFn, "Unable to write raster band");
  state->fillCount = 0;
  return RIX_E_WRITE;
}

} // namespace

int32_t BandRasterMode(RixState *state, RixImage *band) {
  if (state == nullptr || band == nullptr) {
    return RIX_E_BAND;
  }
  uint8_t *scratch = nullptr;
  try {
    if (!CheckBand(state, band)) {
      return RIX_E_BAND;
    }
    if (NeedsStripReversal(state)) {
      ReverseStrips(state, band, scratch);
    }
    if (state->dumpBands) {
      BandWrite(state, band);
    }
    // Every write is checked: a failed write fails the band at once (the
    // job end reports it again), rather than sending a stream with a hole.
    if (static_cast<int64_t>(band->top) == state->pageTop && !WritePageBegin(state, band)) {
      return WriteFailed(state);
    }
    const StripResult strips = WriteStrips(state, band);
    if (strips == StripResult::WriteFailed) {
      return WriteFailed(state);
    }
    if (strips == StripResult::CoderFailed) {
      // A coder failure fails the band; the bytes already written go out so
      // the stream stays whole, but the host learns of the loss.
      ZemBufferFlush(state);
      return RIX_E_BAND;
    }
    if (static_cast<int64_t>(band->top) + band->rows == state->pageBottom &&
        !WritePageEnd(state)) {
      return WriteFailed(state);
    }
    return ZemBufferFlush(state) ? RIX_OK : RIX_E_WRITE;
  } catch (const cmnException &) {
    PalFree(scratch);
    return RIX_E_NO_MEMORY;
  } catch (const std::exception &e) {
    PalFree(scratch);
    HostLog(RIX_LOG_ERROR, kFn, "Exception - %s", e.what());
    return RIX_E_BAND;
  } catch (...) {
    PalFree(scratch);
    HostLog(RIX_LOG_ERROR, kFn, "Exception - %s", "unknown");
    return RIX_E_BAND;
  }
}
