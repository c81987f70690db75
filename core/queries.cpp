// Capability and format queries.
#include <cstring>
#include <initializer_list>

#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"

namespace {

// Sixteen 2-bit pixels, every one holding the tag 0, 1, 2 or 3.
const uint32_t kTagFill[4] = {0x00000000u, 0x55555555u, 0xAAAAAAAAu, 0xFFFFFFFFu};

void SetFeed(RixState *state, const RixBandFormatQuery *in, RixBandFormat *out) {
  uint8_t code = 0;
  if (state->rasterMode) {
    code = in->feedOrientation;
  } else if (state->manualDuplex && state->hostDuplexSetting == 1) {
    code = in->feedOrientation;
    if (code == 0) {
      code = 1;
      HostLog(RIX_LOG_WARNING, "RixJobBeginEx",
              "Manual Duplex requested with a configuration that doesn't specify printer feed "
              "orientation; defaulting to short edge feed");
    }
  }
  state->shortEdgeFeed = code == 1 ? 1 : 0;
  state->longEdgeFeed = code == 2 ? 1 : 0;
  out->feedOrientation = code;
  state->xResolution = in->xResolution;
  state->yResolution = in->yResolution;
}

void FillBandFormat(RixState *state, const RixBandFormatQuery *in, RixBandFormat *out) {
  const bool raster = state->rasterMode != 0;
  SetFeed(state, in, out);
  out->zero01 = 0;
  out->value02 = in->value04;
  out->format = (state->bandFormat4 ? 4u : 6u) + (raster ? 0x100u : 0u);
  out->xResolution = in->xResolution;
  out->yResolution = in->yResolution;

  RixBandFormatPlane &data = out->plane[0];
  data.v00 = 4;
  data.v04 = raster ? 0 : 2;
  data.v08 = 24;
  data.v0C = 2;
  data.v14 = (!raster && state->hostDuplexSetting != 2) ? 2 : 1;
  data.v18 = 24;

  RixBandFormatPlane &tags = out->plane[1];
  tags.v00 = 5;
  tags.v04 = raster ? 0 : 8;
  tags.v08 = 8;
  tags.v0C = 2;
  tags.v14 = state->hostDuplexSetting == 2 ? 1 : 2;
  tags.v18 = 8;

  for (RixBandFormatPlane *plane : {&data, &tags}) {
    if (raster) {
      const uint32_t modes[5] = {1, 2, 2, 0, 0};
      std::memcpy(plane->modes, modes, sizeof(modes));
    } else {
      plane->modes[1] = 1;
      reinterpret_cast<uint8_t *>(&plane->modes[2])[0] = 1;
    }
  }
}

uint32_t CapabilityFlags(const RixState *state) {
  uint32_t flags;
  if (state->rasterMode) {
    flags = 0x118148;
    if (state->skipBlankBefore) flags += 0x1000;
    if (state->skipBlankAfter) flags += 0x2000;
  } else {
    flags = 0x100069;
  }
  if (state->saddleStitch) flags += 0x400000;
  if (state->manualDuplex) flags += 0x200;
  return flags;
}

void TagPlane(const RixState *state, RixFormatDesc *desc, RixFlags flags) {
  RixImagePlane &tag = desc->plane[1];
  if (!state->rasterMode) {
    tag.flags = 8;
    return;
  }
  tag.bitsPerPixel = 2;
  tag.flags = 0x202;
  tag.mark = 1;
  tag.width = 16;
  tag.rows = 1;
  tag.stride = 4;
  const uint32_t f = flags.second;
  const bool version1 = state->tagPlaneVersion == 1;
  int pattern;
  if ((f & 8) || (f & 3) == 3)
    pattern = (!version1 && !(f & 0x1000) && !(f & 0x2000)) ? 2 : 3;
  else if (f & 1)
    pattern = version1 ? ((f & 0x40000) ? 1 : 0) : 0;
  else
    pattern = version1 ? 2 : 1;
  tag.pixels = reinterpret_cast<uint8_t *>(const_cast<uint32_t *>(&kTagFill[pattern]));
}

}  // namespace

int32_t WINAPI RixQuery(RixState *state, uint32_t id, uint32_t, const void *input, uint32_t *size,
                        void *output) {
  if (id < 1 || id > 21 || id == 3 || id == 12 || id == 16 || id == 19 || id == 20)
    return RIX_E_QUERY_ID;
  if (!state || !output || (!size && id != 5 && id != 15)) return RIX_E_BUFFER_SMALL;
  auto *out = static_cast<uint32_t *>(output);
  const auto *in = static_cast<const uint32_t *>(input);
  const uint32_t H = state->bandAlignH, V = state->bandAlignV;
  switch (id) {
    case 1:
      *size = 4;
      out[0] = CapabilityFlags(state);
      break;
    case 2:
    case 17:
      *size = 4;
      out[0] = 0;
      break;
    case 4:
      *size = 4;
      out[0] = state->rasterMode ? 0x75A2 : 0x74A2;
      break;
    case 5:
    case 15:
      if (!input) return RIX_E_BUFFER_SMALL;
      FillBandFormat(state, static_cast<const RixBandFormatQuery *>(input),
                     static_cast<RixBandFormat *>(output));
      break;
    case 6:
      *size = 8;
      out[0] = out[1] = 0;
      break;
    case 7:
      *size = 4;
      out[0] = 300;
      break;
    case 8:
      *size = 16;
      out[0] = H;
      out[1] = V;
      out[2] = H;
      out[3] = V;
      break;
    case 9: {
      if (!input) return RIX_E_BUFFER_SMALL;
      *size = 4;
      const int32_t a = static_cast<int32_t>(in[0]), b = static_cast<int32_t>(in[1]);
      out[0] = static_cast<uint32_t>((a < b ? a : b) / 2);
      break;
    }
    case 10:
    case 21:
      *size = 4;
      out[0] = 2;
      break;
    case 11:
      *size = 8;
      out[0] = 1;
      out[1] = V;
      break;
    case 13: {
      *size = 16;
      const uint32_t left = out[0], top = out[1], right = out[2], bottom = out[3];
      out[2] = left + ((right - left - 1 + H) & (0u - H));
      out[3] = top + ((bottom - top - 1 + V) & (0u - V));
      state->pageTop = top;
      state->pageBottom = out[3];
      break;
    }
    case 14: {
      if (!input) return RIX_E_BUFFER_SMALL;
      const uint64_t needed = static_cast<uint64_t>(in[0]) * 56 + 8;
      const uint32_t given = *size;
      *size = needed > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(needed);
      if (needed > given) return RIX_E_BUFFER_SMALL;
      std::memmove(output, input, static_cast<size_t>(needed));
      break;
    }
    case 18:
      *size = 8;
      if (state->yResolution >= 1) {
        out[0] = static_cast<uint32_t>((static_cast<uint64_t>(state->yResolution) * 20 + 36) / 72);
      } else {
        out[0] = 0xFFFFFFFFu;
      }
      out[1] = 0xFFFFFFFFu;
      break;
  }
  return RIX_OK;
}

int32_t WINAPI RixGetBandFormat(RixState *state, uint32_t format, RixSize size, RixFormatDesc *out,
                                RixFlags flags) {
  if (!state || !out) return RIX_E_BUFFER_SMALL;
  std::memset(out, 0, sizeof(*out));
  out->format = format;
  out->planeCount = 2;
  RixImagePlane &data = out->plane[0];
  data.bitsPerPixel = format == RIX_FORMAT_COLOR ? 24 : 8;
  data.flags = 0x201;
  data.mark = 1;
  data.width = static_cast<int32_t>(size.width);
  data.rows = static_cast<int32_t>(size.rows);
  TagPlane(state, out, flags);
  return RIX_OK;
}

int32_t WINAPI RixGetImageFormat(RixState *state, const RixImage *source, RixFormatDesc *out,
                                 RixFlags flags) {
  if (!state || !source || !out) return RIX_E_BUFFER_SMALL;
  std::memset(out, 0, sizeof(*out));
  out->format = source->format;
  out->x = source->x;
  out->top = source->top;
  out->plane[0] = source->data;
  out->planeCount = 2;
  out->plane[0].flags |= 2;
  out->plane[0].mark = 1;
  TagPlane(state, out, flags);
  return RIX_OK;
}
