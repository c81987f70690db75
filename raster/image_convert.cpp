// Image colour-format conversion and the plane utilities around it.
#include "raster/image_convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/host_services.h"
#include "host/rix_image.h"
#include "winapi/winapi.h"

namespace {

constexpr uint32_t kWeightR = 74, kWeightG = 155, kWeightB = 27;  // add up to 256

inline uint8_t Grey(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((kWeightR * r + kWeightG * g + kWeightB * b) >> 8);
}

// The record holds two planes (data, object tags); a larger count is read
// as two.
uint32_t PlaneCount(uint32_t count) { return count < 2 ? count : 2; }

const RixImagePlane *PlaneOf(const RixImage *image, uint32_t i) {
  return i == 0 ? &image->data : &image->tag;
}
RixImagePlane *PlaneOf(RixImage *image, uint32_t i) { return i == 0 ? &image->data : &image->tag; }

int32_t Or(int32_t planeValue, int32_t imageValue) { return planeValue ? planeValue : imageValue; }

// A plane's rows lie inside their stride and its whole extent fits 32 bits.
bool PlaneFits(const char *function, const RixImagePlane &plane, int32_t width, int32_t rows,
               uint64_t rowBytes) {
  const uint64_t stride = plane.stride < 0 ? 0 : static_cast<uint64_t>(plane.stride);
  if (plane.stride < 0 || rowBytes > stride ||
      static_cast<uint64_t>(rows) * stride > 0xFFFFFFFFull) {
    HostLog(RIX_LOG_ERROR, function,
            "Image rows do not fit their stride; width: %d, rows: %d, stride: %d", width, rows,
            plane.stride);
    return false;
  }
  return true;
}

// The rows a converter walks: the part that lies inside both images.
struct Walk {
  const uint8_t *src;
  uint8_t *dst;
  int32_t srcStride, dstStride;
  int32_t width, rows;
};

bool Prepare(const char *function, const RixImage *source, uint32_t inBytes,
             const RixImage *destination, uint32_t outBytes, Walk *w) {
  if (source == nullptr || destination == nullptr || source->data.pixels == nullptr ||
      destination->data.pixels == nullptr) {
    HostLog(RIX_LOG_ERROR, function, "Missing image");
    return false;
  }
  const RixImagePlane &s = source->data, &d = destination->data;
  const int32_t sw = Or(s.width, source->width), sr = Or(s.rows, source->rows);
  const int32_t dw = Or(d.width, destination->width), dr = Or(d.rows, destination->rows);
  if (sw < 0 || sr < 0 || dw < 0 || dr < 0) {
    HostLog(RIX_LOG_ERROR, function, "Negative image size; width: %d, rows: %d", sw < 0 ? sw : dw,
            sr < 0 ? sr : dr);
    return false;
  }
  w->width = sw < dw ? sw : dw;
  w->rows = sr < dr ? sr : dr;
  if (w->width <= 0 || w->rows <= 0) return false;  // nothing inside both
  if (!PlaneFits(function, s, sw, sr, static_cast<uint64_t>(w->width) * inBytes) ||
      !PlaneFits(function, d, dw, dr, static_cast<uint64_t>(w->width) * outBytes))
    return false;
  w->src = s.pixels;
  w->dst = d.pixels;
  w->srcStride = s.stride;
  w->dstStride = d.stride;
  return true;
}

bool DepthRefused(const char *function, uint32_t bitsPerPixel) {
  HostLog(RIX_LOG_ERROR, function, "Unsupported pixel depth; bpp: %u", bitsPerPixel);
  return true;
}

// Runs px(in, out) over every pixel of the walk.
template <typename Pixel>
void Convert(const char *function, const RixImage *source, uint32_t inBytes,
             RixImage *destination, uint32_t outBytes, Pixel px) {
  Walk w;
  if (!Prepare(function, source, inBytes, destination, outBytes, &w)) return;
  for (int32_t r = 0; r < w.rows; ++r) {
    const uint8_t *in = w.src + static_cast<size_t>(r) * w.srcStride;
    uint8_t *out = w.dst + static_cast<size_t>(r) * w.dstStride;
    for (int32_t x = 0; x < w.width; ++x, in += inBytes, out += outBytes) px(in, out);
  }
}

void CopyRowsOf(const char *function, const RixImage *source, RixImage *destination,
                uint32_t rowBytesPerPixel) {
  Walk w;
  if (!Prepare(function, source, rowBytesPerPixel, destination, rowBytesPerPixel, &w)) return;
  const size_t bytes = static_cast<size_t>(w.width) * rowBytesPerPixel;
  for (int32_t r = 0; r < w.rows; ++r)
    std::memmove(w.dst + static_cast<size_t>(r) * w.dstStride,
                 w.src + static_cast<size_t>(r) * w.srcStride, bytes);
}

inline void Store16(uint8_t *out, uint32_t v8) {
  uint16_t v = static_cast<uint16_t>(v8 * 257);
  std::memcpy(out, &v, 2);
}

// Colour bytes a pixel: 3 when the condition holds, else 4.
inline uint32_t ColourBytes(bool three) { return three ? 3 : 4; }

// A grey form: one byte for an 8-bit destination, else a 16-bit v x 257.
template <typename GreyOf>
void GreyForm(const char *function, const RixImage *source, RixImage *destination,
              uint32_t inBytes, GreyOf grey) {
  if (destination != nullptr && destination->data.bitsPerPixel != 8) {
    Convert(function, source, inBytes, destination, 2,
            [&](const uint8_t *in, uint8_t *out) { Store16(out, grey(in)); });
  } else {
    Convert(function, source, inBytes, destination, 1,
            [&](const uint8_t *in, uint8_t *out) { *out = grey(in); });
  }
}

void Cmyk(uint8_t r, uint8_t g, uint8_t b, uint8_t *out) {
  uint8_t c = static_cast<uint8_t>(~r), m = static_cast<uint8_t>(~g), y = static_cast<uint8_t>(~b);
  uint8_t k = c < m ? c : m;
  if (y < k) k = y;
  out[0] = static_cast<uint8_t>(c - k);
  out[1] = static_cast<uint8_t>(m - k);
  out[2] = static_cast<uint8_t>(y - k);
  out[3] = k;
}

void GreyInk(uint8_t k, uint8_t a, uint8_t b, uint8_t *out) {
  if (uint32_t{k} <= uint32_t{a} + b) {
    out[0] = static_cast<uint8_t>(~Grey(k, a, b));
    out[1] = 0;
  } else {
    out[0] = 0;
    out[1] = k;
  }
}

inline uint8_t ToneGrey(const uint16_t *t, uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((uint32_t{t[r]} + t[256 + g] + t[512 + b]) >> 8);
}

bool ToneMissing(const char *function, const uint16_t *tone) {
  if (tone != nullptr) return false;
  HostLog(RIX_LOG_ERROR, function, "Missing tone table");
  return true;
}

bool IsSourceFormat1(const RixImage *source) { return source != nullptr && source->format == 1; }
bool Is24Bit(const RixImage *source) {
  return source != nullptr && source->data.bitsPerPixel == 24;
}

}  // namespace

// ---------------------------------------------------------------------------
// The dispatcher.

void RixColorConvertImage(const RixImage *source, RixImage *destination, uint32_t formatId,
                          uint32_t keep) {
  switch (formatId) {
    case 1: case 2: case 7:
      RixImgCvtGreyRgb(source, destination);
      return;
    case 32: case 34: case 35: case 36: case 37: case 256:
      RixImgCvtGreyRgbInv(source, destination);
      return;
    case 64: case 66: case 67: case 68: case 69: case 70: case 71: case 75: case 78:
      RixImgCvtGreyCmyk(source, destination);
      return;
    case 512: case 513: case 514: case 4096: case 8192: case 12288: case 16384: case 20480:
    case 24576: case 28672: case 32768:
      if (keep)
        RixImgCvtGreyCopy(source, destination);
      else
        RixImgCvtGreyInv(source, destination);
      return;
    default:
      HostLog(RIX_LOG_ERROR, "RixColorConvertImage", "Unrecognized color format ID; uID: 0x%X",
              destination != nullptr ? destination->format : formatId);
      return;
  }
}

// ---------------------------------------------------------------------------
// Grey sources.

void RixImgCvtGreyRgb(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyRgb", source, 1, destination, 3,
          [](const uint8_t *in, uint8_t *out) { out[0] = out[1] = out[2] = *in; });
}
void RixImgCvtGreyRgbInv(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyRgbInv", source, 1, destination, 3, [](const uint8_t *in, uint8_t *out) {
    out[0] = out[1] = out[2] = static_cast<uint8_t>(~*in);
  });
}
void RixImgCvtGreyCmyk(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyCmyk", source, 1, destination, 4, [](const uint8_t *in, uint8_t *out) {
    out[0] = out[1] = out[2] = 0;
    out[3] = static_cast<uint8_t>(~*in);
  });
}
void RixImgCvtGreyCopy(const RixImage *source, RixImage *destination) {
  CopyRowsOf("RixImgCvtGreyCopy", source, destination, 1);
}
void RixImgCvtGreyInv(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyInv", source, 1, destination, 1,
          [](const uint8_t *in, uint8_t *out) { *out = static_cast<uint8_t>(~*in); });
}

// ---------------------------------------------------------------------------
// Colour sources.

void RixImgCvtRgbDepth(const RixImage *source, RixImage *destination) {
  const char *fn = "RixImgCvtRgbDepth";
  if (source != nullptr && destination != nullptr && source->format == destination->format) {
    CopyRowsOf(fn, source, destination, source->data.bitsPerPixel / 8u);
    return;
  }
  if (destination != nullptr && destination->data.bitsPerPixel == 32) {
    Convert(fn, source, 3, destination, 4, [](const uint8_t *in, uint8_t *out) {
      std::memcpy(out, in, 3);
      out[3] = 0xFF;
    });
  } else {
    Convert(fn, source, 3, destination, 3,
            [](const uint8_t *in, uint8_t *out) { std::memcpy(out, in, 3); });
  }
}

void RixImgCvtBgrRgb(const RixImage *source, RixImage *destination) {
  const char *fn = "RixImgCvtBgrRgb";
  if (source == nullptr || destination == nullptr) {
    HostLog(RIX_LOG_ERROR, fn, "Missing image");
    return;
  }
  // A pixel narrower than the three colour bytes would be read from its
  // neighbour.
  const uint32_t inBytes = source->data.bitsPerPixel / 8u;
  if (inBytes < 3 && DepthRefused(fn, source->data.bitsPerPixel)) return;
  switch (destination->data.bitsPerPixel) {
    case 24:
      Convert(fn, source, inBytes, destination, 3, [](const uint8_t *in, uint8_t *out) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      });
      return;
    case 32:
      Convert(fn, source, inBytes, destination, 4, [](const uint8_t *in, uint8_t *out) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0xFF;
      });
      return;
    case 48:
      Convert(fn, source, inBytes, destination, 6, [](const uint8_t *in, uint8_t *out) {
        Store16(out, in[2]);
        Store16(out + 2, in[1]);
        Store16(out + 4, in[0]);
      });
      return;
    default:
      DepthRefused(fn, destination->data.bitsPerPixel);
      return;
  }
}

void RixImgCvtBgrCmy(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtBgrCmy", source, ColourBytes(IsSourceFormat1(source)), destination, 3,
          [](const uint8_t *in, uint8_t *out) {
            out[0] = static_cast<uint8_t>(~in[2]);
            out[1] = static_cast<uint8_t>(~in[1]);
            out[2] = static_cast<uint8_t>(~in[0]);
          });
}
void RixImgCvtRgbCmy(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtRgbCmy", source, ColourBytes(IsSourceFormat1(source)), destination, 3,
          [](const uint8_t *in, uint8_t *out) {
            out[0] = static_cast<uint8_t>(~in[0]);
            out[1] = static_cast<uint8_t>(~in[1]);
            out[2] = static_cast<uint8_t>(~in[2]);
          });
}
void RixImgCvtBgrCmyk(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtBgrCmyk", source, ColourBytes(IsSourceFormat1(source)), destination, 4,
          [](const uint8_t *in, uint8_t *out) { Cmyk(in[2], in[1], in[0], out); });
}
void RixImgCvtRgbCmyk(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtRgbCmyk", source, ColourBytes(Is24Bit(source)), destination, 4,
          [](const uint8_t *in, uint8_t *out) { Cmyk(in[0], in[1], in[2], out); });
}
uint32_t RixImgCvtPixelCmyk(uint8_t r, uint8_t g, uint8_t b) {
  uint8_t bytes[4];
  Cmyk(r, g, b, bytes);
  uint32_t v;
  std::memcpy(&v, bytes, 4);
  return v;
}
void RixImgCvtCmyCmyk(const RixImage *source, RixImage *destination) {
  // C, M, Y are the complements of the R, G, B that Cmyk takes.
  Convert("RixImgCvtCmyCmyk", source, 3, destination, 4, [](const uint8_t *in, uint8_t *out) {
    Cmyk(static_cast<uint8_t>(~in[0]), static_cast<uint8_t>(~in[1]),
         static_cast<uint8_t>(~in[2]), out);
  });
}
void RixImgCvtFourthByte(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtFourthByte", source, 4, destination, 1,
          [](const uint8_t *in, uint8_t *out) { *out = in[3]; });
}

void RixImgCvtBgrGrey(const RixImage *source, RixImage *destination) {
  GreyForm("RixImgCvtBgrGrey", source, destination, ColourBytes(IsSourceFormat1(source)),
           [](const uint8_t *in) { return Grey(in[2], in[1], in[0]); });
}
void RixImgCvtBgrGreyInv(const RixImage *source, RixImage *destination) {
  GreyForm("RixImgCvtBgrGreyInv", source, destination, ColourBytes(IsSourceFormat1(source)),
           [](const uint8_t *in) { return static_cast<uint8_t>(255 - Grey(in[2], in[1], in[0])); });
}
void RixImgCvtRgbGrey(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtRgbGrey", source, ColourBytes(Is24Bit(source)), destination, 1,
          [](const uint8_t *in, uint8_t *out) { *out = Grey(in[0], in[1], in[2]); });
}
void RixImgCvtRgbGreyInv(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtRgbGreyInv", source, ColourBytes(Is24Bit(source)), destination, 1,
          [](const uint8_t *in, uint8_t *out) {
            *out = static_cast<uint8_t>(255 - Grey(in[0], in[1], in[2]));
          });
}

void RixImgCvtBgrGreyTone(const RixImage *source, RixImage *destination, const uint16_t *tone) {
  const char *fn = "RixImgCvtBgrGreyTone";
  if (ToneMissing(fn, tone)) return;
  GreyForm(fn, source, destination, ColourBytes(IsSourceFormat1(source)),
           [tone](const uint8_t *in) { return ToneGrey(tone, in[2], in[1], in[0]); });
}
void RixImgCvtRgbGreyTone(const RixImage *source, RixImage *destination, const uint16_t *tone) {
  const char *fn = "RixImgCvtRgbGreyTone";
  if (ToneMissing(fn, tone)) return;
  GreyForm(fn, source, destination, ColourBytes(IsSourceFormat1(source)),
           [tone](const uint8_t *in) { return ToneGrey(tone, in[0], in[1], in[2]); });
}
void RixImgCvtBgrGreyInvTone(const RixImage *source, RixImage *destination,
                             const uint16_t *tone) {
  const char *fn = "RixImgCvtBgrGreyInvTone";
  if (ToneMissing(fn, tone)) return;
  GreyForm(fn, source, destination, ColourBytes(IsSourceFormat1(source)),
           [tone](const uint8_t *in) {
             return static_cast<uint8_t>(255 - ToneGrey(tone, in[2], in[1], in[0]));
           });
}
void RixImgCvtRgbGreyInvTone(const RixImage *source, RixImage *destination,
                             const uint16_t *tone) {
  const char *fn = "RixImgCvtRgbGreyInvTone";
  if (ToneMissing(fn, tone)) return;
  GreyForm(fn, source, destination, ColourBytes(IsSourceFormat1(source)),
           [tone](const uint8_t *in) {
             return static_cast<uint8_t>(255 - ToneGrey(tone, in[0], in[1], in[2]));
           });
}

void RixImgCvtGreyInk0(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyInk0", source, ColourBytes(Is24Bit(source)), destination, 2,
          [](const uint8_t *in, uint8_t *out) { GreyInk(in[0], in[1], in[2], out); });
}
void RixImgCvtGreyInk1(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyInk1", source, ColourBytes(Is24Bit(source)), destination, 2,
          [](const uint8_t *in, uint8_t *out) { GreyInk(in[1], in[0], in[2], out); });
}
void RixImgCvtGreyInk2(const RixImage *source, RixImage *destination) {
  Convert("RixImgCvtGreyInk2", source, ColourBytes(Is24Bit(source)), destination, 2,
          [](const uint8_t *in, uint8_t *out) { GreyInk(in[2], in[1], in[0], out); });
}
uint16_t RixImgCvtPixelGreyInk(uint8_t k, uint8_t a, uint8_t b) {
  uint8_t bytes[2];
  GreyInk(k, a, b, bytes);
  uint16_t v;
  std::memcpy(&v, bytes, 2);
  return v;
}

// ---------------------------------------------------------------------------
// Tone tables.

void RixToneTables(uint16_t table[RIX_TONE_TABLE_ENTRIES], int16_t contrast, int16_t brightness) {
  if (table == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixToneTables", "Missing tone table");
    return;
  }
  const double u = 2.0 * (brightness + 50) * 0.01 - 1.0;
  const double g = u / (1.001 - std::fabs(u));
  const double gamma = g >= 0 ? 1.0 / (g + 1.0) : 1.0 - g;
  const double v = 2.0 * (contrast + 50) * 0.01 - 1.0;
  const double k = v / (1.001 - std::fabs(v));
  auto put = [table](int i, uint32_t curve) {
    table[i] = static_cast<uint16_t>(curve * kWeightR);
    table[256 + i] = static_cast<uint16_t>(curve * kWeightG);
    table[512 + i] = static_cast<uint16_t>(curve * kWeightB);
  };
  put(0, 0);
  put(255, 255);
  for (int i = 1; i <= 254; ++i) {
    const double x = std::pow(i / 255.0, gamma);
    const double s = 2.0 * x - 1.0;
    const double y = k > 0 ? (k + 1.0) * s / (k * std::fabs(s) + 1.0)
                           : s / (std::fabs(k) * (1.0 - std::fabs(s)) + 1.0);
    // y lies in [-1, 1] for every contrast, so the curve stays in 0..255.
    put(i, static_cast<uint32_t>(y * 127.5 + 128.0));
  }
}

// ---------------------------------------------------------------------------
// The debug output folder.

void RixOutputDir(char *buffer, uint32_t size) {
  static const char kDefault[] = "c:\\temp\\";
  if (buffer == nullptr || size < 2) {
    HostLog(RIX_LOG_ERROR, "RixOutputDir", "Output folder buffer too small; size: %u", size);
    return;
  }
  buffer[0] = '\0';
  bool found = false;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Verdanel Imaging", 0, KEY_QUERY_VALUE, &key) ==
      ERROR_SUCCESS) {
    // At most size - 2 characters and the terminator; the separator is
    // appended only where it fits.
    DWORD type = 0, bytes = size - 1;
    LSTATUS rc = RegQueryValueExA(key, "OutputDir", nullptr, &type,
                                  reinterpret_cast<LPBYTE>(buffer), &bytes);
    if (rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
      buffer[bytes < size - 1 ? bytes : size - 1] = '\0';
      found = buffer[0] != '\0';
    } else if (rc == ERROR_MORE_DATA) {
      HostLog(RIX_LOG_WARNING, "RixOutputDir", "Output folder too long; size: %u", size);
    }
    RegCloseKey(key);
  }
  if (!found) {
    std::strncpy(buffer, kDefault, size - 1);
    buffer[size - 1] = '\0';
  }
  size_t n = std::strlen(buffer);
  if (n > 0 && buffer[n - 1] != '\\' && buffer[n - 1] != '/' && n + 1 < size) {
    buffer[n] = '\\';
    buffer[n + 1] = '\0';
  }
}

void RixOutputDirEx(uint32_t, char *buffer, uint32_t size) { RixOutputDir(buffer, size); }

// ---------------------------------------------------------------------------
// Plane utilities.

namespace {

bool BlitPlane(const char *function, const RixImagePlane &s, RixImagePlane &d, int32_t sw,
               int32_t sr, int32_t dw, int32_t dr, int32_t x, int32_t y) {
  if (s.pixels == nullptr || d.pixels == nullptr) {
    HostLog(RIX_LOG_ERROR, function, "Missing image");
    return false;
  }
  if (x < 0 || y < 0 || sw < 0 || sr < 0 || dw < 0 || dr < 0) {
    HostLog(RIX_LOG_ERROR, function, "Plane placed outside its destination; x: %d, y: %d", x, y);
    return false;
  }
  const int64_t rows = std::min<int64_t>(sr, int64_t{dr} - y);
  const int64_t srcRowBytes = int64_t{s.bitsPerPixel} * sw / 8;
  const int64_t dstRowBytes = int64_t{d.bitsPerPixel} * dw / 8;
  const int64_t bytes =
      std::min<int64_t>(srcRowBytes, dstRowBytes - (int64_t{d.bitsPerPixel} * x + 7) / 8);
  if (rows <= 0 || bytes <= 0) return true;  // nothing of the source lands inside
  if (!PlaneFits(function, s, sw, sr, static_cast<uint64_t>(srcRowBytes)) ||
      !PlaneFits(function, d, dw, dr, static_cast<uint64_t>(dstRowBytes)))
    return false;
  uint8_t *out = d.pixels + static_cast<size_t>(d.stride) * y + (int64_t{d.bitsPerPixel} * x) / 8;
  for (int64_t r = 0; r < rows; ++r)
    std::memmove(out + static_cast<size_t>(r) * d.stride, s.pixels + static_cast<size_t>(r) * s.stride,
                 static_cast<size_t>(bytes));
  return true;
}

}  // namespace

void RixImgPlanesBlit(const RixImage *source, RixImage *destination, const RixImgPoint *offset) {
  if (source == nullptr || destination == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixImgPlanesBlit", "Missing image");
    return;
  }
  const int32_t x = source->x + (offset ? offset->x : 0);
  const int32_t y = source->top + (offset ? offset->y : 0);
  const uint32_t n = std::min(PlaneCount(source->planeCount), PlaneCount(destination->planeCount));
  for (uint32_t i = 0; i < n; ++i) {
    const RixImagePlane &s = *PlaneOf(source, i);
    RixImagePlane &d = *PlaneOf(destination, i);
    if (BlitPlane("RixImgPlanesBlit", s, d, Or(s.width, source->width), Or(s.rows, source->rows),
                  Or(d.width, destination->width), Or(d.rows, destination->rows), x, y))
      d.mark = s.mark;
  }
}

void RixImgPlaneBlit(const RixImagePlane *source, RixImagePlane *destination,
                     RixImgSize sourceSize, RixImgSize destinationSize, RixImgPoint offset) {
  if (source == nullptr || destination == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixImgPlaneBlit", "Missing image");
    return;
  }
  BlitPlane("RixImgPlaneBlit", *source, *destination, Or(source->width, sourceSize.width),
            Or(source->rows, sourceSize.rows), Or(destination->width, destinationSize.width),
            Or(destination->rows, destinationSize.rows), offset.x, offset.y);
}

void RixImgCopyRows(const RixImage *source, RixImage *destination) {
  CopyRowsOf("RixImgCopyRows", source, destination,
             source != nullptr ? source->data.bitsPerPixel / 8u : 0);
}

void RixImgPlanesClearMarked(RixImage *image, const RixFormatDesc *format) {
  if (image == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixImgPlanesClearMarked", "Missing image");
    return;
  }
  for (uint32_t i = 0; i < PlaneCount(image->planeCount); ++i) {
    RixImagePlane &p = *PlaneOf(image, i);
    if (p.mark == 0) continue;
    const int32_t rows = Or(p.rows, image->rows);
    if (p.pixels == nullptr || rows < 0 ||
        !PlaneFits("RixImgPlanesClearMarked", p, Or(p.width, image->width), rows, 0))
      continue;
    const bool ones = format != nullptr && i < PlaneCount(format->planeCount) &&
                      (format->plane[i].flags & 0x01) != 0;
    std::memset(p.pixels, ones ? 0xFF : 0, static_cast<size_t>(p.stride) * rows);
    p.mark = 0;
  }
}

uint32_t RixImgPlanesAnyMarked(const RixImage *image) {
  if (image == nullptr) return 0;
  for (uint32_t i = 0; i < PlaneCount(image->planeCount); ++i)
    if (PlaneOf(image, i)->mark != 0) return 1;
  return 0;
}

uint32_t RixFormatHasSubBytePlane(const RixFormatDesc *format) {
  if (format == nullptr) return 0;
  for (uint32_t i = 0; i < PlaneCount(format->planeCount); ++i)
    if (format->plane[i].bitsPerPixel < 8) return 1;
  return 0;
}

// ---------------------------------------------------------------------------
// Flag translation.

uint8_t RixFlagsPack(uint32_t f) {
  auto has = [f](int bit) { return (f >> bit) & 1u; };
  uint32_t out = f & 0x0F;
  if (has(1) && has(15) && !has(0) && !has(3)) out |= 0x10;
  if (has(2) && !has(14)) {
    if (has(13))
      out |= 0x20;
    else if (has(12))
      out |= 0x10;
  }
  if (has(3) && !has(14)) {
    if (has(12)) out |= 0x10;
    if (has(13)) out |= 0x20;
  }
  if (has(16)) out |= 0x40;
  return static_cast<uint8_t>(out);
}

uint32_t RixFlagsUnpack(uint8_t packed) {
  uint32_t out = (packed & 0x0Fu) | 0x7000u;
  if ((packed & 0x1B) == 0x12) out |= 0x8000u;
  if (packed & 0x40) out |= 0x10000u;
  return out;
}

// ---------------------------------------------------------------------------
// Comma-separated fields.

void RixSplitFields(const char *text, char *buffer1, uint32_t size1, char *buffer2,
                    uint32_t size2, char *buffer3, uint32_t size3) {
  char *buffers[3] = {buffer1, buffer2, buffer3};
  const uint32_t sizes[3] = {size1, size2, size3};
  for (int i = 0; i < 3; ++i)
    if (buffers[i] != nullptr && sizes[i] > 0) buffers[i][0] = '\0';
  bool secondFilled = false;
  const char *p = text;
  for (int i = 0; p != nullptr && i < 3; ++i) {
    const char *end = std::strchr(p, ',');
    const size_t length = end ? static_cast<size_t>(end - p) : std::strlen(p);
    if (buffers[i] != nullptr && sizes[i] > 0) {
      const size_t n = length < sizes[i] - 1 ? length : sizes[i] - 1;
      std::memcpy(buffers[i], p, n);
      buffers[i][n] = '\0';
    }
    if (i == 1) secondFilled = length > 0;
    p = end ? end + 1 : nullptr;
  }
  if (secondFilled && buffer3 != nullptr && size3 > 0 && buffer3[0] == '\0') {
    const size_t n = size3 - 1 < 7 ? size3 - 1 : 7;
    std::memcpy(buffer3, "default", n);
    buffer3[n] = '\0';
  }
}
