// Affine drawing kernels and their drivers.
#include "raster/affine_draw.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace {

template <typename T>
T Load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void Store(uint8_t *p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// Integer part and fraction of a 16.16 position, clamped into the source
// block: the index lies in 0..size - 1, and a position left of (or above)
// the block uses fraction 0.
struct Coord {
  int32_t index;   // clamped
  int32_t index1;  // the next neighbour, the edge pixel at the far edge
  uint32_t frac;   // 16-bit fraction
};

Coord Place(int64_t pos, int32_t origin, uint32_t size) {
  Coord c;
  int64_t whole = (pos >> 16) - origin;
  c.frac = pos < 0 ? 0u : uint32_t(pos & 0xFFFF);
  const int64_t last = int64_t(size) - 1;
  if (whole < 0) {
    whole = 0;
    c.frac = 0;
  }
  if (whole > last) {
    whole = last;
    c.frac = 0;
  }
  c.index = int32_t(whole);
  c.index1 = int32_t(whole + 1 <= last ? whole + 1 : last);
  return c;
}

int32_t Clamp(int64_t v, uint32_t size) {
  if (v < 0) return 0;
  if (v > int64_t(size) - 1) return int32_t(size) - 1;
  return int32_t(v);
}

// Calls pixel(x, y, position x, position y) for every pixel of every span.
template <typename F>
void WalkSpans(const AffineKernelArgs &k, F &&pixel) {
  const AffineSpans *s = k.spans;
  if (s == nullptr || s->pairs == nullptr || k.srcWidth == 0 || k.srcHeight == 0) return;
  uint32_t index = s->first;
  for (uint32_t y = 0; y < k.dstRows; ++y) {
    if (index >= s->pairCount) break;
    uint32_t x0 = s->pairs[2 * index];
    uint32_t x1 = s->pairs[2 * index + 1];
    if (x0 < k.dstWidth) {
      if (x1 > k.dstWidth) x1 = k.dstWidth;
      int64_t px = int64_t(k.startX) + int64_t(y) * k.rowStepX + int64_t(x0) * k.pixelStepX;
      int64_t py = int64_t(k.startY) + int64_t(y) * k.rowStepY + int64_t(x0) * k.pixelStepY;
      for (uint32_t x = x0; x < x1; ++x) {
        pixel(x, y, px, py);
        px += k.pixelStepX;
        py += k.pixelStepY;
      }
    }
    if (y + 1 < k.dstRows) {
      if (s->next == nullptr) break;
      index = s->next[y];
    }
  }
}

template <typename T>
const uint8_t *SampleAt(const AffineKernelArgs &k, int32_t x, int32_t y, uint32_t c) {
  return k.src + size_t(y) * k.srcStride + (size_t(x) * k.channels + c) * sizeof(T);
}

template <typename T>
bool HasData(const AffineKernelArgs &k, int32_t x, int32_t y) {
  const T v = Load<T>(k.mask + size_t(y) * k.maskStride + size_t(x) * sizeof(T));
  if constexpr (std::is_floating_point_v<T>)
    return std::fabs(v) >= FLT_EPSILON;
  else
    return v != 0;
}

// Which of a sample's four neighbours carry data: all of them unless the
// kernel is masked. False when none does (nothing is drawn there).
struct Neighbours {
  bool h00 = true, h01 = true, h10 = true, h11 = true;
  int present() const { return h00 + h01 + h10 + h11; }
};

template <typename T>
bool FindNeighbours(const AffineKernelArgs &k, const Coord &cx, const Coord &cy, bool masked,
                    Neighbours &n) {
  if (!masked) return true;
  n.h00 = HasData<T>(k, cx.index, cy.index);
  n.h01 = HasData<T>(k, cx.index1, cy.index);
  n.h10 = HasData<T>(k, cx.index, cy.index1);
  n.h11 = HasData<T>(k, cx.index1, cy.index1);
  return n.present() != 0;
}

template <typename T>
uint8_t *DestAt(const AffineKernelArgs &k, uint32_t x, uint32_t y, uint32_t c) {
  return k.dst + size_t(y) * k.dstStride + size_t(x) * k.bytesPerPixel + c * sizeof(T);
}

// Integer bilinear interpolation with `bits`-bit fractions.
template <typename T, int bits>
T LerpInt(int64_t a, int64_t b, uint32_t f) {
  constexpr int64_t one = int64_t(1) << bits;
  return T(((a * (one - f) + b * f + (one / 2 - 1)) >> bits));
}

template <typename T, int bits>
void BilinearInt(const AffineKernelArgs &k, bool masked) {
  constexpr int shift = 16 - bits;
  constexpr uint32_t fracMask = (1u << bits) - 1;
  WalkSpans(k, [&](uint32_t x, uint32_t y, int64_t px, int64_t py) {
    Coord cx = Place(px, k.srcOriginX, k.srcWidth);
    Coord cy = Place(py, k.srcOriginY, k.srcHeight);
    const uint32_t fx = (cx.frac >> shift) & fracMask;
    const uint32_t fy = (cy.frac >> shift) & fracMask;
    Neighbours n;
    if (!FindNeighbours<T>(k, cx, cy, masked, n)) return;
    const bool h00 = n.h00, h01 = n.h01, h10 = n.h10, h11 = n.h11;
    const int present = n.present();
    for (uint32_t c = 0; c < k.channels; ++c) {
      const int64_t p00 = Load<T>(SampleAt<T>(k, cx.index, cy.index, c));
      const int64_t p01 = Load<T>(SampleAt<T>(k, cx.index1, cy.index, c));
      const int64_t p10 = Load<T>(SampleAt<T>(k, cx.index, cy.index1, c));
      const int64_t p11 = Load<T>(SampleAt<T>(k, cx.index1, cy.index1, c));
      T v;
      if (present == 4) {
        v = LerpInt<T, bits>(LerpInt<T, bits>(p00, p01, fx), LerpInt<T, bits>(p10, p11, fx), fy);
      } else if (present == 1) {
        v = T(h00 ? p00 : h01 ? p01 : h10 ? p10 : p11);
      } else if (present == 2 && h00 && h01) {
        v = LerpInt<T, bits>(p00, p01, fx);
      } else if (present == 2 && h10 && h11) {
        v = LerpInt<T, bits>(p10, p11, fx);
      } else if (present == 2 && h00 && h10) {
        v = LerpInt<T, bits>(p00, p10, fy);
      } else if (present == 2 && h01 && h11) {
        v = LerpInt<T, bits>(p01, p11, fy);
      } else {
        // Diagonal pairs and three neighbours: the bilinear weights of the
        // present neighbours, renormalised.
        constexpr int64_t one = int64_t(1) << bits;
        const int64_t w00 = h00 ? (one - fx) * (one - fy) : 0;
        const int64_t w01 = h01 ? int64_t(fx) * (one - fy) : 0;
        const int64_t w10 = h10 ? (one - fx) * int64_t(fy) : 0;
        const int64_t w11 = h11 ? int64_t(fx) * fy : 0;
        const int64_t w = w00 + w01 + w10 + w11;
        const int64_t sum = w00 * p00 + w01 * p01 + w10 * p10 + w11 * p11;
        if (w == 0)
          v = T((h00 * p00 + h01 * p01 + h10 * p10 + h11 * p11) / present);
        else
          v = T((sum >= 0 ? sum + w / 2 : sum - w / 2) / w);
      }
      Store<T>(DestAt<T>(k, x, y, c), v);
    }
  });
}

void BilinearFloat(const AffineKernelArgs &k, bool masked) {
  WalkSpans(k, [&](uint32_t x, uint32_t y, int64_t px, int64_t py) {
    Coord cx = Place(px, k.srcOriginX, k.srcWidth);
    Coord cy = Place(py, k.srcOriginY, k.srcHeight);
    const float fx = float(cx.frac) / 65536.0f;
    const float fy = float(cy.frac) / 65536.0f;
    Neighbours n;
    if (!FindNeighbours<float>(k, cx, cy, masked, n)) return;
    const bool h00 = n.h00, h01 = n.h01, h10 = n.h10, h11 = n.h11;
    const int present = n.present();
    for (uint32_t c = 0; c < k.channels; ++c) {
      const float p00 = Load<float>(SampleAt<float>(k, cx.index, cy.index, c));
      const float p01 = Load<float>(SampleAt<float>(k, cx.index1, cy.index, c));
      const float p10 = Load<float>(SampleAt<float>(k, cx.index, cy.index1, c));
      const float p11 = Load<float>(SampleAt<float>(k, cx.index1, cy.index1, c));
      float v;
      if (present == 4) {
        v = p00 + (p01 - p00) * fx + (p10 - p00) * fy + (p00 + p11 - p01 - p10) * fx * fy;
      } else if (present == 1) {
        v = h00 ? p00 : h01 ? p01 : h10 ? p10 : p11;
      } else if (present == 2 && h00 && h01) {
        v = p00 + (p01 - p00) * fx;
      } else if (present == 2 && h10 && h11) {
        v = p10 + (p11 - p10) * fx;
      } else if (present == 2 && h00 && h10) {
        v = p00 + (p10 - p00) * fy;
      } else if (present == 2 && h01 && h11) {
        v = p01 + (p11 - p01) * fy;
      } else {
        const float w00 = h00 ? (1 - fx) * (1 - fy) : 0;
        const float w01 = h01 ? fx * (1 - fy) : 0;
        const float w10 = h10 ? (1 - fx) * fy : 0;
        const float w11 = h11 ? fx * fy : 0;
        const float w = w00 + w01 + w10 + w11;
        if (w <= 0)
          v = (h00 * p00 + h01 * p01 + h10 * p10 + h11 * p11) / float(present);
        else
          v = (w00 * p00 + w01 * p01 + w10 * p10 + w11 * p11) / w;
      }
      Store<float>(DestAt<float>(k, x, y, c), v);
    }
  });
}

enum class CubicMask { kNone, kPresence, kWeighted };

template <typename T>
T FromFloat(float v) {
  if constexpr (std::is_floating_point_v<T>) {
    return v;
  } else {
    constexpr float lo = float(std::numeric_limits<T>::min());
    constexpr float hi = float(std::numeric_limits<T>::max());
    if (!(v >= lo)) return std::numeric_limits<T>::min();
    if (v >= hi) return std::numeric_limits<T>::max();
    return T(v);  // truncation
  }
}

template <typename T>
void Bicubic(const AffineKernelArgs &k, CubicMask mode) {
  WalkSpans(k, [&](uint32_t x, uint32_t y, int64_t px, int64_t py) {
    Coord cx = Place(px, k.srcOriginX, k.srcWidth);
    Coord cy = Place(py, k.srcOriginY, k.srcHeight);
    float wx[4], wy[4];
    BSplineWeights(wx, wy, float(cx.frac) / 65536.0f, float(cy.frac) / 65536.0f);
    int32_t xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
      xs[i] = Clamp(int64_t(cx.index) + i - 1, k.srcWidth);
      ys[i] = Clamp(int64_t(cy.index) + i - 1, k.srcHeight);
    }
    float w[4][4];
    float total = 0;
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i) {
        float weight = wx[i] * wy[j];
        if (mode == CubicMask::kPresence && !HasData<T>(k, xs[i], ys[j])) weight = 0;
        if (mode == CubicMask::kWeighted)
          weight *= float(k.mask[size_t(ys[j]) * k.maskStride + size_t(xs[i]) * sizeof(T)]);
        w[j][i] = weight;
        total += weight;
      }
    if (mode != CubicMask::kNone && total <= 0) return;
    for (uint32_t c = 0; c < k.channels; ++c) {
      float sum = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
          if (w[j][i] != 0) sum += w[j][i] * float(Load<T>(SampleAt<T>(k, xs[i], ys[j], c)));
      if (mode != CubicMask::kNone) sum /= total;
      Store<T>(DestAt<T>(k, x, y, c), FromFloat<T>(sum));
    }
  });
}

bool MaskUsable(const AffineKernelArgs &k) { return k.mask != nullptr; }

}  // namespace

void BSplineWeights(float wx[4], float wy[4], float fx, float fy) {
  auto fill = [](float w[4], float t) {
    const float t2 = t * t, t3 = t2 * t;
    const float u = 1 - t;
    w[0] = u * u * u / 6.0f;
    w[1] = (3 * t3 - 6 * t2 + 4) / 6.0f;
    w[2] = (-3 * t3 + 3 * t2 + 3 * t + 1) / 6.0f;
    w[3] = t3 / 6.0f;
  };
  fill(wx, fx);
  fill(wy, fy);
}

void AffineBilinearU8(const AffineKernelArgs &k) { BilinearInt<uint8_t, 15>(k, false); }
void AffineBilinearU8Masked(const AffineKernelArgs &k) {
  if (MaskUsable(k)) BilinearInt<uint8_t, 15>(k, true);
}
void AffineBilinearU16(const AffineKernelArgs &k) { BilinearInt<uint16_t, 12>(k, false); }
void AffineBilinearU16Masked(const AffineKernelArgs &k) {
  if (MaskUsable(k)) BilinearInt<uint16_t, 12>(k, true);
}
void AffineBilinearS16(const AffineKernelArgs &k) { BilinearInt<int16_t, 12>(k, false); }
void AffineBilinearS16Masked(const AffineKernelArgs &k) {
  if (MaskUsable(k)) BilinearInt<int16_t, 12>(k, true);
}
void AffineBilinearF32(const AffineKernelArgs &k) { BilinearFloat(k, false); }
void AffineBilinearF32Masked(const AffineKernelArgs &k) {
  if (MaskUsable(k)) BilinearFloat(k, true);
}
void AffineBicubicU8(const AffineKernelArgs &k) { Bicubic<uint8_t>(k, CubicMask::kNone); }
void AffineBicubicU8Masked(const AffineKernelArgs &k) {
  if (MaskUsable(k)) Bicubic<uint8_t>(k, CubicMask::kPresence);
}
void AffineBicubicU8MaskWeighted(const AffineKernelArgs &k) {
  if (MaskUsable(k)) Bicubic<uint8_t>(k, CubicMask::kWeighted);
}
void AffineBicubicU16(const AffineKernelArgs &k) { Bicubic<uint16_t>(k, CubicMask::kNone); }
void AffineBicubicS16(const AffineKernelArgs &k) { Bicubic<int16_t>(k, CubicMask::kNone); }
void AffineBicubicF32(const AffineKernelArgs &k) { Bicubic<float>(k, CubicMask::kNone); }

void AffineNearest(const AffineKernelArgs &k, uint32_t bitsPerPixel) {
  if (bitsPerPixel == 0) return;
  if (k.dstWidth > 32767 || k.dstRows > 32767) return;
  const bool packed = bitsPerPixel < 8;
  if (packed && bitsPerPixel != 1 && bitsPerPixel != 2 && bitsPerPixel != 4) return;
  if (!packed && bitsPerPixel % 8 != 0) return;
  const uint32_t bytes = bitsPerPixel / 8;
  // Row reuse: when a row samples the same source row at the same positions
  // as the row before it, the previous destination row's span is copied.
  bool havePrev = false;
  uint32_t prevY = 0, prevX0 = 0, prevX1 = 0;
  int32_t prevSrcY = -1;
  int64_t prevPx = 0;
  const bool columnsFixed = k.rowStepX == 0 && k.pixelStepY == 0;
  const AffineSpans *s = k.spans;
  if (s == nullptr || s->pairs == nullptr || k.srcWidth == 0 || k.srcHeight == 0) return;
  uint32_t index = s->first;
  for (uint32_t y = 0; y < k.dstRows; ++y) {
    if (index >= s->pairCount) break;
    uint32_t x0 = s->pairs[2 * index];
    uint32_t x1 = s->pairs[2 * index + 1];
    if (x0 < k.dstWidth) {
      if (x1 > k.dstWidth) x1 = k.dstWidth;
      int64_t px = int64_t(k.startX) + int64_t(y) * k.rowStepX + int64_t(x0) * k.pixelStepX;
      int64_t py = int64_t(k.startY) + int64_t(y) * k.rowStepY + int64_t(x0) * k.pixelStepY;
      const int32_t srcY = Place(py, k.srcOriginY, k.srcHeight).index;
      if (!packed && columnsFixed && havePrev && srcY == prevSrcY && x0 == prevX0 &&
          x1 == prevX1 && px == prevPx) {
        std::memcpy(k.dst + size_t(y) * k.dstStride + size_t(x0) * bytes,
                    k.dst + size_t(prevY) * k.dstStride + size_t(x0) * bytes,
                    size_t(x1 - x0) * bytes);
      } else {
        for (uint32_t x = x0; x < x1; ++x) {
          const int32_t sx = Place(px, k.srcOriginX, k.srcWidth).index;
          const int32_t sy = Place(py, k.srcOriginY, k.srcHeight).index;
          const uint8_t *srow = k.src + size_t(sy) * k.srcStride;
          uint8_t *drow = k.dst + size_t(y) * k.dstStride;
          if (packed) {
            const uint32_t perByte = 8 / bitsPerPixel;
            const uint32_t valueMask = (1u << bitsPerPixel) - 1;
            const uint32_t sshift = (perByte - 1 - uint32_t(sx) % perByte) * bitsPerPixel;
            const uint32_t v = (srow[uint32_t(sx) / perByte] >> sshift) & valueMask;
            const uint32_t dshift = (perByte - 1 - x % perByte) * bitsPerPixel;
            uint8_t &d = drow[x / perByte];
            d = uint8_t((d & ~(valueMask << dshift)) | (v << dshift));
          } else {
            std::memcpy(drow + size_t(x) * bytes, srow + size_t(sx) * bytes, bytes);
          }
          px += k.pixelStepX;
          py += k.pixelStepY;
        }
      }
      havePrev = true;
      prevY = y;
      prevX0 = x0;
      prevX1 = x1;
      prevSrcY = srcY;
      prevPx = int64_t(k.startX) + int64_t(y + 1) * k.rowStepX + int64_t(x0) * k.pixelStepX;
    } else {
      havePrev = false;
    }
    if (y + 1 < k.dstRows) {
      if (s->next == nullptr) break;
      index = s->next[y];
    }
  }
}

bool AffineSetupMapping(const AffineImage &source, const AffineTarget &target,
                        const AffineMatrix *matrix, AffineKernelArgs *k) {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  if (matrix != nullptr && !matrix->IsIdentity()) {
    AffineMatrix inv;
    matrix->Invert(&inv);
    a = inv.m[0];
    c = inv.m[1];
    b = inv.m[2];
    d = inv.m[3];
    tx = inv.m[4];
    ty = inv.m[5];
  }
  const double dcx = target.width / 2.0, dcy = target.height / 2.0;
  const double mcx = a * dcx + b * dcy + tx;
  const double mcy = c * dcx + d * dcy + ty;
  const double scx = source.width / 2.0, scy = source.height / 2.0;
  const double ox = target.originX + 0.5, oy = target.originY + 0.5;
  const double sx = a * ox + b * oy + (scx - mcx) - 0.5;
  const double sy = c * ox + d * oy + (scy - mcy) - 0.5;
  double values[6] = {sx, sy, a, c, b, d};
  int32_t fixed[6];
  for (int i = 0; i < 6; ++i) {
    const double v = std::floor(values[i] * 65536.0 + 0.5);
    if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return false;
    fixed[i] = int32_t(v);
  }
  k->startX = fixed[0];
  k->startY = fixed[1];
  k->pixelStepX = fixed[2];
  k->pixelStepY = fixed[3];
  k->rowStepX = fixed[4];
  k->rowStepY = fixed[5];
  return true;
}

namespace {

bool Prepare(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
             const AffineTarget &target, const AffineSpans &spans, const AffineMatrix *matrix,
             uint32_t bitsPerPixel, uint32_t channels, AffineKernelArgs *k) {
  if (source.pixels == nullptr || target.pixels == nullptr || source.width == 0 ||
      source.height == 0 || target.width == 0 || target.height == 0 || channels == 0)
    return false;
  std::memset(k, 0, sizeof *k);
  if (!AffineSetupMapping(source, target, matrix, k)) return false;
  k->src = source.pixels;
  k->srcStride = source.stride;
  k->dst = target.pixels;
  k->dstStride = target.stride;
  k->bytesPerPixel = bitsPerPixel / 8;
  k->spans = &spans;
  k->dstRows = target.height;
  k->dstWidth = target.width;
  k->srcWidth = source.width;
  k->srcHeight = source.height;
  k->srcOriginX = source.originX;
  k->srcOriginY = source.originY;
  k->channels = channels;
  k->mask = mask;
  k->maskStride = maskStride;
  return true;
}

}  // namespace

void AffineDrawNearest(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                       const AffineTarget &target, const AffineSpans &spans,
                       const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                       bool, bool, bool) {
  AffineKernelArgs k;
  if (!Prepare(source, mask, maskStride, target, spans, matrix, bitsPerPixel,
               channels ? channels : 1, &k))
    return;
  AffineNearest(k, bitsPerPixel);
}

void AffineDrawBilinear(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                        const AffineTarget &target, const AffineSpans &spans,
                        const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                        bool isInteger, bool isSigned, bool isFloat) {
  AffineKernelArgs k;
  if (channels == 0 || bitsPerPixel % channels != 0) return;
  if (!Prepare(source, mask, maskStride, target, spans, matrix, bitsPerPixel, channels, &k))
    return;
  const uint32_t bits = bitsPerPixel / channels;
  const bool masked = mask != nullptr;
  if (isFloat && bits == 32)
    masked ? AffineBilinearF32Masked(k) : AffineBilinearF32(k);
  else if (isInteger && !isSigned && bits == 8)
    masked ? AffineBilinearU8Masked(k) : AffineBilinearU8(k);
  else if (isInteger && !isSigned && bits == 16)
    masked ? AffineBilinearU16Masked(k) : AffineBilinearU16(k);
  else if (isInteger && isSigned && bits == 16)
    masked ? AffineBilinearS16Masked(k) : AffineBilinearS16(k);
}

void AffineDrawBicubic(const AffineImage &source, const uint8_t *mask, uint32_t maskStride,
                       const AffineTarget &target, const AffineSpans &spans,
                       const AffineMatrix *matrix, uint32_t bitsPerPixel, uint32_t channels,
                       bool isInteger, bool isSigned, bool isFloat, bool maskWeighted) {
  AffineKernelArgs k;
  if (channels == 0 || bitsPerPixel % channels != 0) return;
  if (!Prepare(source, mask, maskStride, target, spans, matrix, bitsPerPixel, channels, &k))
    return;
  const uint32_t bits = bitsPerPixel / channels;
  const bool masked = mask != nullptr;
  if (isInteger && !isSigned && bits == 8) {
    if (!masked)
      AffineBicubicU8(k);
    else if (maskWeighted)
      AffineBicubicU8MaskWeighted(k);
    else
      AffineBicubicU8Masked(k);
  } else if (masked) {
    return;  // no masked cubic kernel for the other sample kinds
  } else if (isFloat && bits == 32) {
    AffineBicubicF32(k);
  } else if (isInteger && !isSigned && bits == 16) {
    AffineBicubicU16(k);
  } else if (isInteger && isSigned && bits == 16) {
    AffineBicubicS16(k);
  }
}
