// The colour entries of the API table: single colours, whole images and the
// host's colour profiles, over the colour-management layer.
#include <cstring>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/cmm.h"
#include "raster/grey_fast.h"

namespace {

// A colour value: its components first, one byte each, and a flags word at
// byte 0x12.
constexpr size_t kColorFlagsOffset = 0x12;
constexpr uint16_t kColorFlagEngine = 1;  // the whole word: send through the colour layer
constexpr uint16_t kColorFlagBgr = 2;     // an RGB colour stored as B, G, R

// The colour calls always ask for the engine's default intent.
constexpr uint32_t kDefaultIntent = 0xFFFFFFFFu;

uint16_t ColorFlags(const void *color) {
  uint16_t flags;
  std::memcpy(&flags, static_cast<const uint8_t *>(color) + kColorFlagsOffset, sizeof(flags));
  return flags;
}

bool IsGreyId(uint32_t id) { return id == RIX_COLOR_ID_GREY || id == RIX_COLOR_ID_GREY_INK; }

}  // namespace

int32_t WINAPI RixColorConvertEx(RixState *state, uint32_t sourceId, const void *source,
                                 uint32_t destinationId, void *destination, uint32_t /*reserved*/) {
  int32_t result = RIX_OK;
  if (source != nullptr && destination != nullptr && sourceId == RIX_COLOR_ID_RGB &&
      IsGreyId(destinationId) && ColorFlags(source) != kColorFlagEngine &&
      ColorFlags(destination) != kColorFlagEngine) {
    const uint8_t *c = static_cast<const uint8_t *>(source);
    const bool bgr = (ColorFlags(source) & kColorFlagBgr) != 0;
    uint32_t w0 = bgr ? RIX_GREY_WEIGHT_B : RIX_GREY_WEIGHT_R;
    uint32_t w2 = bgr ? RIX_GREY_WEIGHT_R : RIX_GREY_WEIGHT_B;
    static_cast<uint8_t *>(destination)[0] =
        static_cast<uint8_t>((w0 * c[0] + RIX_GREY_WEIGHT_G * c[1] + w2 * c[2]) / 256);
  } else {
    RixCmmWorld *world = state == nullptr
                             ? nullptr
                             : RixCmmWorldGet(&state->cmm, sourceId, destinationId, kDefaultIntent, 0);
    if (world == nullptr) {
      HostLog(RIX_LOG_ERROR, "RixColorConvertEx",
              "Failed to find color world for source and dest; sid: %u, did: %u", sourceId,
              destinationId);
      result = RIX_E_CMM;
    } else if (source == nullptr || destination == nullptr ||
               !RixCmmConvertColor(&state->cmm, world, source, destination)) {
      // A missing colour is never handed to the engine.
      HostLog(RIX_LOG_ERROR, "RixColorConvertEx", "Failed to convert color; sid: %u, did: %u",
              sourceId, destinationId);
      result = RIX_E_CMM;
    }
  }
  // Grey as ink: complemented in raster mode whatever happened above.
  if (destinationId == RIX_COLOR_ID_GREY_INK && state != nullptr && state->rasterMode != 0 &&
      destination != nullptr) {
    uint8_t *d = static_cast<uint8_t *>(destination);
    d[0] = static_cast<uint8_t>(~d[0]);
  }
  return result;
}

int32_t WINAPI RixColorConvertImageEx(RixState *state, const RixImage *source,
                                      RixImage *destination, uint32_t /*reserved*/) {
  if (state == nullptr || source == nullptr || destination == nullptr) return RIX_OK;
  if (source->format == RIX_COLOR_ID_RGB && IsGreyId(destination->format)) {
    RixConvertRgbToGray(source, destination);
    return RIX_OK;
  }
  int32_t result = RIX_OK;
  RixCmmWorld *world =
      RixCmmWorldGet(&state->cmm, source->format, destination->format, kDefaultIntent, 0);
  if (world == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixColorConvertImageEx",
            "Failed to find color world for source and dest; sid: %u, did: %u", source->format,
            destination->format);
    result = RIX_E_CMM;
  } else if (!RixCmmConvertImage(&state->cmm, world, source, destination)) {
    HostLog(RIX_LOG_ERROR, "RixColorConvertImageEx", "Failed to convert image data; sid: %u, did: %u",
            source->format, destination->format);
    result = RIX_E_CMM;
  }
  if (destination->format == RIX_COLOR_ID_GREY_INK && state->rasterMode != 0 &&
      destination->data.pixels != nullptr && destination->width > 0) {
    for (int32_t r = 0; r < destination->rows; ++r) {
      uint8_t *row = destination->data.pixels + static_cast<intptr_t>(r) * destination->data.stride;
      for (int32_t x = 0; x < destination->width; ++x) row[x] = static_cast<uint8_t>(~row[x]);
    }
  }
  return result;
}

int32_t WINAPI RixColorProfileAdd(RixState *state, uint32_t id, uint32_t size, const void *bytes) {
  if (state == nullptr || bytes == nullptr || size == 0) {
    // Nothing that could be a profile.
    HostLog(RIX_LOG_ERROR, "RixColorProfileAdd", "Failed to add profile to Cmm; ID: %u", id);
    return RIX_E_CMM;
  }
  void *copy = PalMalloc(size);
  if (copy == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixColorProfileAdd",
            "Failed to allocate memory for profile object; ID: %u, sz: %u", id, size);
    return RIX_E_NO_MEMORY;
  }
  std::memcpy(copy, bytes, size);
  RixCmmProfileDesc desc{};
  desc.kind = RIX_CMM_DESC_MEMORY;
  desc.w1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
  desc.w2 = size;
  if (!RixCmmProfileAdd(&state->cmm, id, &desc)) {
    PalFree(copy);
    HostLog(RIX_LOG_ERROR, "RixColorProfileAdd", "Failed to add profile to Cmm; ID: %u", id);
    return RIX_E_CMM;
  }
  return RIX_OK;
}

int32_t WINAPI RixColorProfileRemove(RixState *state, uint32_t id) {
  if (state == nullptr || !RixCmmProfileRemove(&state->cmm, id)) {
    HostLog(RIX_LOG_ERROR, "RixColorProfileRemove", "Failed to remove profile from Cmm; ID: %u", id);
    return RIX_E_CMM;
  }
  return RIX_OK;
}
