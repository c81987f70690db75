// Band entry: clears each data-plane row's padding and hands the band to the
// writer of the job's mode.
#include <cstdint>
#include <cstring>

#include "core/api_guard.h"
#include "core/band_writers.h"
#include "core/call_order.h"
#include "core/pclxl_writer.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"

namespace {

// The bytes between the end of each row's pixels and the row stride hold
// nothing but zeros.
void ClearRowPadding(RixImage *band) {
  RixImagePlane &plane = band->data;
  if (!plane.pixels || band->width <= 0 || band->rows <= 0 || plane.stride <= 0) return;
  const int64_t rowBytes = static_cast<int64_t>(plane.bitsPerPixel / 8) * band->width;
  const int64_t pad = static_cast<int64_t>(plane.stride) - rowBytes;
  if (pad <= 0) return;
  for (int32_t row = 0; row < band->rows; ++row)
    std::memset(plane.pixels + static_cast<int64_t>(row) * plane.stride + rowBytes, 0,
                static_cast<size_t>(pad));
}

// The formats and depths the band writers code: 24-bit colour and 8-bit grey
// with 8-bit channels.
bool DepthFits(const RixImage *band) {
  if (band->data.flags & RIX_PLANE_16BIT) return false;
  if (band->format == RIX_FORMAT_COLOR) return band->data.bitsPerPixel == 24;
  if (band->format == RIX_FORMAT_GREY) return band->data.bitsPerPixel == 8;
  return false;
}

// A plane that holds `rows` rows of at least `rowBytes` bytes each.
bool PlaneHolds(const RixImagePlane &plane, int32_t rows, int64_t rowBytes) {
  return plane.pixels != nullptr && plane.rows >= rows && plane.stride > 0 &&
         plane.stride >= rowBytes;
}

// Whether the rows of a plane can lie in memory at all: no object of a
// 32-bit process spans more than PTRDIFF_MAX bytes or runs past the end of
// the address space. The writers and the band dump read up to the larger of
// the plane's and the band's row counts.
bool PlaneAddressable(const RixImagePlane &plane, int32_t bandRows) {
  if (plane.pixels == nullptr) return true;
  const int32_t rows = plane.rows > bandRows ? plane.rows : bandRows;
  if (rows <= 0 || plane.stride <= 0) return true;
  const uint64_t span = static_cast<uint64_t>(rows) * static_cast<uint64_t>(plane.stride);
  return span <= static_cast<uint64_t>(PTRDIFF_MAX) &&
         reinterpret_cast<uintptr_t>(plane.pixels) <= UINTPTR_MAX - span;
}

bool PlanesAddressable(const RixImage *band, const RixImage *view) {
  if (PlaneAddressable(view->data, band->rows) && PlaneAddressable(view->tag, band->rows))
    return true;
  HostLog(RIX_LOG_ERROR, "RixBand",
          "Plane larger than the address space; rows: %d, stride: %d, tag rows: %d, "
          "tag stride: %d",
          band->data.rows, band->data.stride, view->tag.rows, view->tag.stride);
  return false;
}

// The band's origin goes out as one xy pair (SetCursor) whose values must
// read back as they are, not cut to 16 bits.
bool OriginFits(const RixImage *band) {
  if (PclXlXYFits(band->x, band->top)) return true;
  HostLog(RIX_LOG_ERROR, "RixBand", "Band origin out of range; x: %d, top: %d", band->x,
          band->top);
  return false;
}

// In image mode the object-tag plane is a mask of one bit per pixel; a plane
// of another depth cannot be read as one. A depth of 0 is none given (the
// band format hands the host plane 1 so), and the mask is read as it always
// was.
bool MaskDepthFits(const RixState *state, const RixImage *view) {
  if (state->rasterMode || view->tag.pixels == nullptr || view->tag.bitsPerPixel <= 1)
    return true;
  HostLog(RIX_LOG_ERROR, "RixBand", "Unsupported mask plane; bpp: %u",
          static_cast<uint32_t>(view->tag.bitsPerPixel));
  return false;
}

// The band record comes from the host and is checked before any of its rows
// is touched: the writers read exactly what the record promises, so a record
// that promises less than the band needs is refused. The object-tag plane
// exists only when the plane count says so; `view` is the record the writers
// see, with an absent tag plane cleared.
bool CheckBandRecord(const RixState *state, const RixImage *band, RixImage *view) {
  *view = *band;
  if (!DepthFits(band)) {
    HostLog(RIX_LOG_ERROR, "RixBand", "Unsupported band format; format: %u, bpp: %u, flags: 0x%04X",
            band->format, static_cast<uint32_t>(band->data.bitsPerPixel),
            static_cast<uint32_t>(band->data.flags));
    return false;
  }
  if (band->planeCount == 0 || band->width <= 0 || band->rows < 0) {
    HostLog(RIX_LOG_ERROR, "RixBand", "Invalid band; planes: %u, width: %d, rows: %d",
            band->planeCount, band->width, band->rows);
    return false;
  }
  const int64_t pixelBytes = band->data.bitsPerPixel / 8;
  if (!PlaneHolds(band->data, band->rows, pixelBytes * band->width)) {
    HostLog(RIX_LOG_ERROR, "RixBand",
            "Data plane does not hold the band; rows: %d, stride: %d, band rows: %d",
            band->data.rows, band->data.stride, band->rows);
    return false;
  }
  if (band->planeCount < 2) view->tag = RixImagePlane{};
  if (!PlanesAddressable(band, view) || !OriginFits(band) || !MaskDepthFits(state, view))
    return false;
  // A colour raster band is always sent with its object-tag plane.
  if (state->rasterMode && band->format == RIX_FORMAT_COLOR &&
      !PlaneHolds(view->tag, band->rows, (static_cast<int64_t>(band->width) * 2 + 7) / 8)) {
    HostLog(RIX_LOG_ERROR, "RixBand",
            "Tag plane does not hold the band; planes: %u, rows: %d, stride: %d, band rows: %d",
            band->planeCount, view->tag.rows, view->tag.stride, band->rows);
    return false;
  }
  return true;
}

}  // namespace

int32_t WINAPI RixBand(RixState *state, RixImage *band) {
  if (!state || !band) {
    HostLog(RIX_LOG_ERROR, "RixBand", "Null state or band");
    return RIX_E_BAND;
  }
  HostLog(RIX_LOG_TRACE, "RixBand", "format=0x%04X", band->format);
  if (!RixLevelOpen(state, RIX_LEVEL_SIDE, "RixBand")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixBand", RIX_E_BAND, [&]() -> int32_t {
    RixImage view;
    if (!CheckBandRecord(state, band, &view)) return RIX_E_BAND;
    ClearRowPadding(band);
    return state->rasterMode ? BandRasterMode(state, &view) : BandImageMode(state, &view);
  });
}
