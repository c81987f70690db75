// The plain bilinear scaler, kept as the reference of the module's faster one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rixtest {

void PlainScaleImageBilinear(const uint8_t *source, uint32_t sourceStride, uint32_t sourceWidth,
                             uint32_t sourceHeight, uint8_t *destination,
                             uint32_t destinationStride, uint32_t destinationWidth,
                             uint32_t destinationHeight, uint32_t bitsPerPixel, uint32_t planar);

}  // namespace rixtest
