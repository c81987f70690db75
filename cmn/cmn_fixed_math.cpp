// Integer trigonometry in tenths of a degree and small integer helpers.
#include "cmn/cmn_fixed_math.h"

#include <cstdlib>

namespace {

// round(sin(k degrees) x 10,000), k = 0 to 90.
const int16_t kSine[91] = {
    0,    175,  349,  523,  698,  872,  1045, 1219, 1392, 1564, 1736, 1908, 2079, 2250,
    2419, 2588, 2756, 2924, 3090, 3256, 3420, 3584, 3746, 3907, 4067, 4226, 4384, 4540,
    4695, 4848, 5000, 5150, 5299, 5446, 5592, 5736, 5878, 6018, 6157, 6293, 6428, 6561,
    6691, 6820, 6947, 7071, 7193, 7314, 7431, 7547, 7660, 7771, 7880, 7986, 8090, 8192,
    8290, 8387, 8480, 8572, 8660, 8746, 8829, 8910, 8988, 9063, 9135, 9205, 9272, 9336,
    9397, 9455, 9511, 9563, 9613, 9659, 9703, 9744, 9781, 9816, 9848, 9877, 9903, 9925,
    9945, 9962, 9976, 9986, 9994, 9998, 10000,
};

// round(tan(k degrees) x 10,000), k = 0 to 45.
const int16_t kTangent[46] = {
    0,    175,  349,  524,  699,  875,  1051, 1228, 1405, 1584, 1763, 1944,
    2126, 2309, 2493, 2679, 2867, 3057, 3249, 3443, 3640, 3839, 4040, 4245,
    4452, 4663, 4877, 5095, 5317, 5543, 5774, 6009, 6249, 6494, 6745, 7002,
    7265, 7536, 7813, 8098, 8391, 8693, 9004, 9325, 9657, 10000,
};

const int32_t kFullTurn = 3600;

// Any angle as 0-3599: the table is only indexed inside one turn.
int32_t Normalise(int32_t angle) {
  angle %= kFullTurn;
  return angle < 0 ? angle + kFullTurn : angle;
}

int32_t Sine(int32_t angle) {
  angle = Normalise(angle);
  int32_t half = angle < 1800 ? 0 : 1800;
  int32_t a = angle - half;
  int32_t b = a < 900 ? a : 1800 - a;
  int32_t q = b / 10;
  int32_t r = b % 10;
  int32_t s = kSine[q];
  if (r != 0) s += (kSine[q + 1] - kSine[q]) * r / 10;
  return half == 0 ? s : -s;
}

int32_t Cosine(int32_t angle) {
  int32_t c = angle + 900;
  if (c > kFullTurn) c -= kFullTurn;
  return Sine(c);
}

}  // namespace

int16_t CmnSin(int16_t angle) { return static_cast<int16_t>(Sine(angle)); }

int16_t CmnCos(int16_t angle) { return static_cast<int16_t>(Cosine(angle)); }

int16_t CmnAtan2(int16_t x, int16_t y) {
  // Magnitudes in 32 bits: |-32768| has no 16-bit form, and the scaled
  // ratio below needs more than 16 bits anyway.
  int32_t A = std::abs(int32_t(x));
  int32_t B = std::abs(int32_t(y));
  if (A == 0 && B == 0) return 0;
  int32_t lo = A < B ? A : B;
  int32_t hi = A < B ? B : A;
  int32_t t = static_cast<int32_t>(int64_t(lo) * 10000 / hi);
  int32_t angle = 0;
  for (int k = 0; angle < 450; ++k) {
    if (t <= kTangent[k + 1]) {
      if (t > kTangent[k]) {
        int32_t span = kTangent[k + 1] - kTangent[k];
        if (t == kTangent[k + 1]) {
          angle += 10;
        } else {
          // Linear interpolation in tenths, rounded to the nearest.
          angle += ((span + 1) / 2 + (t - kTangent[k]) * 10) / span;
        }
      }
      break;
    }
    angle += 10;
  }
  if (B > A) angle = 900 - angle;
  if (x < 0) angle = 1800 - angle;
  if (y < 0) angle = 3600 - angle;
  return static_cast<int16_t>(angle);
}

namespace {
// A scaled product to the nearest whole unit, halves away from 0: the
// division truncates toward 0, so the half goes the product's own way.
int32_t RoundScaled(int32_t product) {
  return (product < 0 ? product - 5000 : product + 5000) / 10000;
}
}  // namespace

CmnPoint CmnPolarToXY(int16_t radius, int16_t angle) {
  int32_t c = Cosine(angle);
  int32_t s = Sine(angle);
  CmnPoint p;
  p.x = static_cast<int16_t>(RoundScaled(c * radius));
  p.y = static_cast<int16_t>(RoundScaled(s * radius));
  return p;
}

void CmnRotatePoint(const CmnPoint *in, CmnPoint *out, int16_t angle) {
  if (in == nullptr || out == nullptr) return;
  int64_t c = Cosine(angle);
  int64_t s = Sine(angle);
  int64_t x = in->x;
  int64_t y = in->y;
  // The products pass 32 bits for coordinates beyond about 214,000.
  out->x = static_cast<int32_t>((x * c - y * s) / 10000);
  out->y = static_cast<int32_t>((y * c + x * s) / 10000);
}

uint32_t CmnSwap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

uint16_t CmnSwap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

int16_t CmnRoundDecimal(uint32_t value) {
  uint32_t f = value & 0xFFFF;
  while (f >= 10) f /= 10;
  int32_t whole = static_cast<int16_t>(value >> 16);
  return static_cast<int16_t>(whole + (f >= 5 ? 1 : 0));
}

int16_t CmnAbs16(int16_t value) {
  if (value == INT16_MIN) return INT16_MAX;
  return static_cast<int16_t>(value < 0 ? -value : value);
}
