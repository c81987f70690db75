// Band entry: clears each data-plane row's padding and hands the band to the
// writer of the job's mode.
#include <cstring>

#include "core/api_guard.h"
#include "core/band_writers.h"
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

}  // namespace

int32_t WINAPI RixBand(RixState *state, RixImage *band) {
  if (!state || !band) {
    HostLog(RIX_LOG_ERROR, "RixBand", "Null state or band");
    return RIX_E_BAND;
  }
  HostLog(RIX_LOG_TRACE, "RixBand", "format=0x%04X", band->format);
  return RixApiGuard("RixBand", RIX_E_BAND, [&]() -> int32_t {
    ClearRowPadding(band);
    return state->rasterMode ? BandRasterMode(state, band) : BandImageMode(state, band);
  });
}
