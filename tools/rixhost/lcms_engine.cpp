// The test host's colour engine over LittleCMS 2.
#include "tools/rixhost/lcms_engine.h"

#include <lcms2.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/rix_api.h"
#include "raster/cmm.h"

namespace rixhost {
namespace {

std::atomic<uint32_t> gLiveContexts{0};
std::atomic<uint32_t> gLiveWorlds{0};

// Offsets and bits of the records the module hands over.
constexpr size_t kColorFlagsOffset = 0x12;  // u16 flags word of a colour value
constexpr uint16_t kColorFlagBgr = 2;       // an RGB colour stored as B, G, R
constexpr uint16_t kPlane16Bit = 0x40;      // three 16-bit channels
constexpr uint16_t kPlaneBgr = 0x80;        // channel order B, G, R
constexpr uint32_t kDefaultIntent = 0xFFFFFFFFu;
constexpr uint32_t kContextMagic = 0x4C434D53;  // "LCMS"
constexpr uint32_t kWorldMagic = 0x4C574C44;    // "LWLD"

struct Context {
  uint32_t magic = kContextMagic;
};

// A world: one input and one output space, transforms made per pixel-format
// pair on first use.
struct World {
  uint32_t magic = kWorldMagic;
  cmsHPROFILE input = nullptr;   // source profile, or the device link
  cmsHPROFILE output = nullptr;  // null for a device link
  cmsUInt32Number intent = INTENT_PERCEPTUAL;
  cmsColorSpaceSignature inSpace{};
  cmsColorSpaceSignature outSpace{};
  struct Entry {
    cmsUInt32Number inFormat;
    cmsUInt32Number outFormat;
    cmsHTRANSFORM transform;
  };
  static constexpr int kMaxTransforms = 8;
  Entry transforms[kMaxTransforms] = {};
  int transformCount = 0;

  ~World() {
    for (int i = 0; i < transformCount; ++i) cmsDeleteTransform(transforms[i].transform);
    if (input != nullptr) cmsCloseProfile(input);
    if (output != nullptr) cmsCloseProfile(output);
  }
};

void LcmsLog(cmsContext, cmsUInt32Number code, const char *text) {
  std::fprintf(stderr, "rixhost: LittleCMS error %u: %s\n", static_cast<unsigned>(code), text);
}

void *WordToPointer(uint32_t w) { return reinterpret_cast<void *>(static_cast<uintptr_t>(w)); }

Context *ContextFrom(uint32_t handle) {
  auto *c = static_cast<Context *>(WordToPointer(handle));
  return c != nullptr && c->magic == kContextMagic ? c : nullptr;
}

World *WorldFrom(uint32_t handle) {
  auto *w = static_cast<World *>(WordToPointer(handle));
  return w != nullptr && w->magic == kWorldMagic ? w : nullptr;
}

cmsHPROFILE MakeGreyProfile() {
  // Grey under the sRGB white point with the sRGB tone curve.
  cmsCIExyY d65 = {0.3127, 0.3290, 1.0};
  const cmsFloat64Number srgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  cmsToneCurve *curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  if (curve == nullptr) return nullptr;
  cmsHPROFILE profile = cmsCreateGrayProfile(&d65, curve);
  cmsFreeToneCurve(curve);
  return profile;
}

cmsHPROFILE BuiltinProfile(const char *name) {
  if (name == nullptr) return nullptr;
  if (strcasecmp(name, RIX_CMM_RESOURCE_SRGB) == 0) return cmsCreate_sRGBProfile();
  if (strcasecmp(name, RIX_CMM_RESOURCE_SGRAY) == 0) return MakeGreyProfile();
  return nullptr;
}

// Opens the profile a descriptor names; *err says why when null.
cmsHPROFILE OpenProfile(const RixCmmProfileDesc *desc, uint32_t *err) {
  *err = kLcmsOk;
  if (desc == nullptr) {
    *err = kLcmsBadArgument;
    return nullptr;
  }
  cmsHPROFILE profile = nullptr;
  switch (desc->kind) {
    case RIX_CMM_DESC_MEMORY:
    case RIX_CMM_DESC_BLOCK:
      if (desc->w1 == 0 || desc->w2 == 0) {
        *err = kLcmsBadArgument;
        return nullptr;
      }
      profile = cmsOpenProfileFromMem(WordToPointer(desc->w1), desc->w2);
      if (profile == nullptr) *err = kLcmsBadProfile;
      return profile;
    case RIX_CMM_DESC_RESOURCE:
      profile = BuiltinProfile(static_cast<const char *>(WordToPointer(desc->w4)));
      if (profile == nullptr) *err = kLcmsNotSupported;
      return profile;
    default:
      *err = kLcmsNotSupported;
      return nullptr;
  }
}

// Pixel formats: 0 when the space is not one the engine converts.
cmsUInt32Number Format(cmsColorSpaceSignature space, bool wide, bool bgr) {
  cmsUInt32Number bytes = wide ? 2 : 1;
  switch (space) {
    case cmsSigRgbData:
      return COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3) | BYTES_SH(bytes) | DOSWAP_SH(bgr ? 1 : 0);
    case cmsSigGrayData:
      return COLORSPACE_SH(PT_GRAY) | CHANNELS_SH(1) | BYTES_SH(bytes);
    case cmsSigCmykData:
      return COLORSPACE_SH(PT_CMYK) | CHANNELS_SH(4) | BYTES_SH(bytes);
    default:
      return 0;
  }
}

cmsHTRANSFORM Transform(World *world, cmsUInt32Number inFormat, cmsUInt32Number outFormat) {
  for (int i = 0; i < world->transformCount; ++i) {
    if (world->transforms[i].inFormat == inFormat && world->transforms[i].outFormat == outFormat)
      return world->transforms[i].transform;
  }
  cmsHTRANSFORM t =
      cmsCreateTransform(world->input, inFormat, world->output, outFormat, world->intent, 0);
  if (t == nullptr) return nullptr;
  if (world->transformCount == World::kMaxTransforms) {
    // Rarely more than two formats per world: drop the oldest.
    cmsDeleteTransform(world->transforms[0].transform);
    std::memmove(&world->transforms[0], &world->transforms[1],
                 sizeof(World::Entry) * (World::kMaxTransforms - 1));
    --world->transformCount;
  }
  world->transforms[world->transformCount++] = {inFormat, outFormat, t};
  return t;
}

// Registers a finished world; the first transform is made now so that a
// world the engine cannot convert fails at creation.
uint32_t FinishWorld(World *world, uint32_t *worldOut) {
  cmsUInt32Number inFormat = Format(world->inSpace, false, false);
  cmsUInt32Number outFormat = Format(world->outSpace, false, false);
  if (inFormat == 0 || outFormat == 0) {
    delete world;
    return kLcmsNotSupported;
  }
  if (Transform(world, inFormat, outFormat) == nullptr) {
    delete world;
    return kLcmsFailed;
  }
  ++gLiveWorlds;
  *worldOut = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(world));
  return kLcmsOk;
}

// A plane whose bits per pixel (when given) match the format and whose
// stride holds a row of width pixels.
bool PlaneFits(const RixImagePlane &plane, cmsUInt32Number format, int32_t width, int32_t rows) {
  uint32_t pixelBytes = T_CHANNELS(format) * T_BYTES(format);
  if (plane.bitsPerPixel != 0 && plane.bitsPerPixel != pixelBytes * 8) return false;
  if (rows > 1 && (plane.stride < 0 || static_cast<uint64_t>(plane.stride) <
                                            static_cast<uint64_t>(width) * pixelBytes))
    return false;
  return true;
}

uint16_t ColorFlags(const void *color) {
  uint16_t flags;
  std::memcpy(&flags, static_cast<const uint8_t *>(color) + kColorFlagsOffset, sizeof(flags));
  return flags;
}

// --- The slots -----------------------------------------------------------------

// LittleCMS keeps one error handler for the process: it is set before main,
// not by the first engine context of whichever job comes first.
[[maybe_unused]] const bool kLogHandlerSet = (cmsSetLogErrorHandler(LcmsLog), true);

uint32_t WINAPI EngineInitialize() {
  auto *context = new (std::nothrow) Context;
  if (context == nullptr) return 0;
  ++gLiveContexts;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context));
}

uint32_t WINAPI EngineTerminate(uint32_t handle) {
  Context *context = ContextFrom(handle);
  if (context == nullptr) return kLcmsBadArgument;
  context->magic = 0;
  delete context;
  --gLiveContexts;
  return kLcmsOk;
}

uint32_t WINAPI EngineOp1(uint32_t) { return kLcmsNotSupported; }
uint32_t WINAPI EngineOp2(uint32_t, uint32_t, uint32_t) { return kLcmsNotSupported; }
uint32_t WINAPI EngineOp4(uint32_t, uint32_t, uint32_t) { return kLcmsNotSupported; }
uint32_t WINAPI EngineOp6(uint32_t, uint32_t, uint32_t) { return kLcmsNotSupported; }
uint32_t WINAPI EngineOp8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return kLcmsNotSupported;
}

// (context, descriptor, u32* out): the profile's ICC colour-space signature.
uint32_t WINAPI EngineProfileQuery(uint32_t handle, uint32_t descriptor, uint32_t out) {
  if (ContextFrom(handle) == nullptr || out == 0) return kLcmsBadArgument;
  uint32_t err = kLcmsOk;
  cmsHPROFILE profile =
      OpenProfile(static_cast<const RixCmmProfileDesc *>(WordToPointer(descriptor)), &err);
  if (profile == nullptr) return err;
  *static_cast<uint32_t *>(WordToPointer(out)) = cmsGetColorSpace(profile);
  cmsCloseProfile(profile);
  return kLcmsOk;
}

uint32_t WINAPI EngineCreateWorld(uint32_t handle, const void *source, const void *destination,
                                  uint32_t intent, uint32_t /*flags*/, uint32_t *worldOut) {
  if (ContextFrom(handle) == nullptr || worldOut == nullptr) return kLcmsBadArgument;
  *worldOut = 0;
  if (intent != kDefaultIntent && intent > INTENT_ABSOLUTE_COLORIMETRIC) return kLcmsBadArgument;
  auto *world = new (std::nothrow) World;
  if (world == nullptr) return kLcmsNoMemory;
  uint32_t err = kLcmsOk;
  world->input = OpenProfile(static_cast<const RixCmmProfileDesc *>(source), &err);
  if (world->input != nullptr)
    world->output = OpenProfile(static_cast<const RixCmmProfileDesc *>(destination), &err);
  if (world->input == nullptr || world->output == nullptr) {
    delete world;
    return err;
  }
  world->intent = intent == kDefaultIntent ? cmsGetHeaderRenderingIntent(world->input) : intent;
  if (world->intent > INTENT_ABSOLUTE_COLORIMETRIC) world->intent = INTENT_PERCEPTUAL;
  world->inSpace = cmsGetColorSpace(world->input);
  world->outSpace = cmsGetColorSpace(world->output);
  return FinishWorld(world, worldOut);
}

uint32_t WINAPI EngineDeleteWorld(uint32_t handle) {
  World *world = WorldFrom(handle);
  if (world == nullptr) return kLcmsBadArgument;
  world->magic = 0;
  delete world;
  --gLiveWorlds;
  return kLcmsOk;
}

// A world from a device-link profile in memory.
uint32_t WINAPI EngineLoadWorld(uint32_t handle, const void *descriptor, uint32_t,
                                uint32_t *worldOut) {
  if (ContextFrom(handle) == nullptr || worldOut == nullptr) return kLcmsBadArgument;
  *worldOut = 0;
  const auto *desc = static_cast<const RixCmmProfileDesc *>(descriptor);
  if (desc == nullptr) return kLcmsBadArgument;
  if (desc->kind != RIX_CMM_DESC_MEMORY && desc->kind != RIX_CMM_DESC_BLOCK)
    return kLcmsNotSupported;
  auto *world = new (std::nothrow) World;
  if (world == nullptr) return kLcmsNoMemory;
  uint32_t err = kLcmsOk;
  world->input = OpenProfile(desc, &err);
  if (world->input == nullptr) {
    delete world;
    return err;
  }
  if (cmsGetDeviceClass(world->input) != cmsSigLinkClass) {
    delete world;
    return kLcmsBadProfile;
  }
  world->intent = cmsGetHeaderRenderingIntent(world->input);
  if (world->intent > INTENT_ABSOLUTE_COLORIMETRIC) world->intent = INTENT_PERCEPTUAL;
  world->inSpace = cmsGetColorSpace(world->input);
  world->outSpace = cmsGetPCS(world->input);  // a link's output space
  return FinishWorld(world, worldOut);
}

uint32_t WINAPI EngineConvertColors(uint32_t handle, const void *source, void *destination,
                                    uint32_t) {
  World *world = WorldFrom(handle);
  if (world == nullptr || source == nullptr || destination == nullptr) return kLcmsBadArgument;
  cmsUInt32Number inFormat =
      Format(world->inSpace, false, (ColorFlags(source) & kColorFlagBgr) != 0);
  cmsUInt32Number outFormat =
      Format(world->outSpace, false, (ColorFlags(destination) & kColorFlagBgr) != 0);
  if (inFormat == 0 || outFormat == 0) return kLcmsNotSupported;
  cmsHTRANSFORM t = Transform(world, inFormat, outFormat);
  if (t == nullptr) return kLcmsFailed;
  // The components lie in front of the flags word; convert through copies so
  // that the flags stay as they are.
  uint8_t in[4] = {};
  uint8_t out[4] = {};
  std::memcpy(in, source, T_CHANNELS(inFormat));
  cmsDoTransform(t, in, out, 1);
  std::memcpy(destination, out, T_CHANNELS(outFormat));
  return kLcmsOk;
}

uint32_t WINAPI EngineConvertImage(uint32_t handle, const RixImage *source, RixImage *destination,
                                   uint32_t) {
  World *world = WorldFrom(handle);
  if (world == nullptr || source == nullptr || destination == nullptr ||
      source->data.pixels == nullptr || destination->data.pixels == nullptr)
    return kLcmsBadArgument;
  cmsUInt32Number inFormat = Format(world->inSpace, (source->data.flags & kPlane16Bit) != 0,
                                    (source->data.flags & kPlaneBgr) != 0);
  cmsUInt32Number outFormat =
      Format(world->outSpace, (destination->data.flags & kPlane16Bit) != 0,
             (destination->data.flags & kPlaneBgr) != 0);
  if (inFormat == 0 || outFormat == 0) return kLcmsNotSupported;
  int32_t width = source->width < destination->width ? source->width : destination->width;
  int32_t rows = source->rows < destination->rows ? source->rows : destination->rows;
  if (width <= 0 || rows <= 0) return kLcmsOk;
  // The planes must hold what the formats say, row by row.
  if (!PlaneFits(source->data, inFormat, width, rows) ||
      !PlaneFits(destination->data, outFormat, width, rows))
    return kLcmsBadArgument;
  cmsHTRANSFORM t = Transform(world, inFormat, outFormat);
  if (t == nullptr) return kLcmsFailed;
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t *in = source->data.pixels + static_cast<intptr_t>(r) * source->data.stride;
    uint8_t *out = destination->data.pixels + static_cast<intptr_t>(r) * destination->data.stride;
    cmsDoTransform(t, in, out, static_cast<cmsUInt32Number>(width));
  }
  return kLcmsOk;
}

}  // namespace

void LcmsEngineInstall(RixHostServices *services) {
  if (services == nullptr) return;
  services->cmmInitialize = EngineInitialize;
  services->cmmTerminate = EngineTerminate;
  services->cmmOp1 = EngineOp1;
  services->cmmOp2 = EngineOp2;
  services->cmmProfileQuery = EngineProfileQuery;
  services->cmmOp4 = EngineOp4;
  services->cmmConvertColors = EngineConvertColors;
  services->cmmOp6 = EngineOp6;
  services->cmmConvertImage = EngineConvertImage;
  services->cmmOp8 = EngineOp8;
  services->cmmCreateWorld = EngineCreateWorld;
  services->cmmDeleteWorld = EngineDeleteWorld;
  services->cmmLoadWorld = EngineLoadWorld;
}

uint32_t LcmsEngineLiveContexts() { return gLiveContexts.load(); }
uint32_t LcmsEngineLiveWorlds() { return gLiveWorlds.load(); }

bool LcmsBuiltinProfileBytes(const char *name, std::vector<uint8_t> *bytes) {
  if (bytes == nullptr) return false;
  cmsHPROFILE profile = BuiltinProfile(name);
  if (profile == nullptr) return false;
  cmsUInt32Number size = 0;
  bool ok = cmsSaveProfileToMem(profile, nullptr, &size) && size != 0;
  if (ok) {
    bytes->assign(size, 0);
    ok = cmsSaveProfileToMem(profile, bytes->data(), &size);
  }
  cmsCloseProfile(profile);
  return ok;
}

}  // namespace rixhost
