// The two band writers that RixBand dispatches to.
#pragma once

#include <cstdint>

struct RixState;
struct RixImage;

// Raster mode: vendor-unique raster blocks. 0, -1, -3 or -6.
int32_t BandRasterMode(RixState *state, RixImage *band);
// Image mode: standard PCL XL images. 0, -1, -3 or -6.
int32_t BandImageMode(RixState *state, RixImage *band);
