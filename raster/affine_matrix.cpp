// Affine matrix operations and the matrix stack.
#include "raster/affine_matrix.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cwchar>

#include "pal/pal.h"

bool FloatNearlyEqual(float a, float b) { return std::fabs(a - b) < FLT_EPSILON; }

float SqrtF(float x) { return std::sqrt(x); }

AffineMatrix AffineMatrix::Identity() {
  AffineMatrix r;
  r.m[0] = FLT_MAX;
  for (int i = 1; i < 6; ++i) r.m[i] = 0.0f;
  return r;
}

void AffineMatrix::Set(float m0, float m1, float m2, float m3, float m4, float m5) {
  if (FloatNearlyEqual(m0, 1.0f) && FloatNearlyEqual(m1, 0.0f) && FloatNearlyEqual(m2, 0.0f) &&
      FloatNearlyEqual(m3, 1.0f) && FloatNearlyEqual(m4, 0.0f) && FloatNearlyEqual(m5, 0.0f)) {
    *this = Identity();
    return;
  }
  m[0] = m0;
  m[1] = m1;
  m[2] = m2;
  m[3] = m3;
  m[4] = m4;
  m[5] = m5;
}

bool AffineMatrix::IsIdentity() const { return m[0] == FLT_MAX; }

void AffineMatrix::Concatenate(const AffineMatrix &other) {
  if (IsIdentity()) {
    *this = other;
    return;
  }
  if (other.IsIdentity()) return;
  const float *t = m;
  const float *o = other.m;
  const float r0 = t[0] * o[0] + t[1] * o[2];
  const float r1 = t[0] * o[1] + t[1] * o[3];
  const float r2 = t[2] * o[0] + t[3] * o[2];
  const float r3 = t[2] * o[1] + t[3] * o[3];
  const float r4 = t[4] * o[0] + t[5] * o[2] + o[4];
  const float r5 = t[4] * o[1] + t[5] * o[3] + o[5];
  Set(r0, r1, r2, r3, r4, r5);
}

void AffineMatrix::Invert(AffineMatrix *result) const {
  if (IsIdentity()) {
    *result = Identity();
    return;
  }
  const float det = m[0] * m[3] - m[1] * m[2];
  const float r = 1.0f / det;
  result->m[0] = m[3] * r;
  result->m[1] = -m[1] * r;
  result->m[2] = -m[2] * r;
  result->m[3] = m[0] * r;
  result->m[4] = (m[2] * m[5] - m[3] * m[4]) * r;
  result->m[5] = (m[1] * m[4] - m[0] * m[5]) * r;
}

void AffineMatrix::Decompose(float *scaleX, float *scaleY, float *shear, float *fourth,
                             float *angle) const {
  if (IsIdentity()) {
    *scaleX = 1.0f;
    *scaleY = 1.0f;
    *shear = 0.0f;
    *fourth = 0.0f;
    *angle = 0.0f;
    return;
  }
  const float det = m[3] * m[0] - m[1] * m[2];
  const float s = det >= 0 ? 1.0f : -1.0f;
  const float r = SqrtF(m[1] * m[1] + m[0] * m[0]);
  if (FloatNearlyEqual(m[0], m[3]) && FloatNearlyEqual(m[2], -m[1]))
    *scaleY = r;
  else
    *scaleY = det / (s * r);

  const double a = std::copysign(std::acos(double(m[0] / (s * r))), double(m[1] / (s * r)));
  const double v = -a / (2 * M_PI) * 360.0;
  auto near = [v](double target) { return std::fabs(v - target) < 0.5; };
  float result;
  if (near(0))
    result = 0;
  else if (near(90))
    result = 270;
  else if (near(180) || near(-180))
    result = 180;
  else if (near(270) || near(-90))
    result = 90;
  else if (near(-270))
    result = 270;
  else
    result = float(-v);
  *angle = result;

  float sh = (m[3] * m[1] + m[2] * m[0]) * s / det;
  if (sh > -0.00018f && sh < 0.00018f) sh = 0.0f;
  *shear = sh;
  *fourth = 0.0f;
  *scaleX = s * r;
}

void AffineMatrix::ScaleRange(float *smallest, float *largest) const {
  if (IsIdentity()) {
    *smallest = *largest = 1.0f;
    return;
  }
  const float det = m[0] * m[3] - m[1] * m[2];
  if (det == 0.0f) {
    *smallest = *largest = 0.0f;
    return;
  }
  auto order = [&](float a, float b) {
    a = std::fabs(a);
    b = std::fabs(b);
    *smallest = a < b ? a : b;
    *largest = a < b ? b : a;
  };
  if (m[1] == 0.0f && m[2] == 0.0f) return order(m[0], m[3]);
  if (m[0] == 0.0f && m[3] == 0.0f) return order(m[1], m[2]);
  const double m0 = m[0], m1 = m[1], m2 = m[2], m3 = m[3];
  const double p = std::sqrt(((m1 - m2) * (m1 - m2) + (m0 + m3) * (m0 + m3)) / 4);
  const double q = std::sqrt(((m2 + m1) * (m2 + m1) + (m0 - m3) * (m0 - m3)) / 4);
  *largest = float(p + q);
  *smallest = float(std::fabs(p - q));
}

bool AffineMatrix::IsRightAngle() const {
  if (IsIdentity()) return true;
  float sx, sy, shear, fourth, angle;
  Decompose(&sx, &sy, &shear, &fourth, &angle);
  return FloatNearlyEqual(shear, 0.0f) && FloatNearlyEqual(fourth, 0.0f) &&
         (angle == 0 || angle == 90 || angle == 180 || angle == 270);
}

bool AffineMatrix::IsUniformRightAngle() const {
  if (IsIdentity()) return true;
  if (!IsRightAngle()) return false;
  float sx, sy, shear, fourth, angle;
  Decompose(&sx, &sy, &shear, &fourth, &angle);
  return FloatNearlyEqual(std::fabs(sx), std::fabs(sy));
}

bool AffineMatrix::Parse(const wchar_t *text) {
  if (text == nullptr) return false;
  float v[6] = {};
  const wchar_t *at = text;
  for (int i = 0; i < 6; ++i) {
    if (*at == L'\0') break;  // the text has ended: the rest stays 0
    wchar_t *end = nullptr;
    errno = 0;
    const double d = std::wcstod(at, &end);
    if (errno == ERANGE) return false;
    v[i] = float(d);
    at = end;
    // One separator character, never the terminator.
    if (*at != L'\0') ++at;
  }
  Set(v[0], v[1], v[2], v[3], v[4], v[5]);
  return true;
}

// ---------------------------------------------------------------------------

AffineMatrixStack::AffineMatrixStack() : entries_(nullptr), count_(0), capacity_(0) {
  base_.matrix = AffineMatrix::Identity();
  base_.tag = 0;
  entries_ = static_cast<AffineMatrixEntry *>(PalMalloc(16 * sizeof(AffineMatrixEntry)));
  if (entries_) {
    capacity_ = 16;
    entries_[0] = base_;
  }
  count_ = 1;  // without the array the base entry stands in as the only one
}

AffineMatrixStack::~AffineMatrixStack() { PalFree(entries_); }

const AffineMatrixEntry &AffineMatrixStack::Top() const {
  return entries_ ? entries_[count_ - 1] : base_;
}

const AffineMatrixEntry *AffineMatrixStack::Push(const AffineMatrix &matrix, uint32_t tag) {
  if (entries_ == nullptr) return nullptr;
  if (count_ == capacity_) {
    const uint32_t grown = capacity_ + capacity_ / 2;
    auto *bigger = static_cast<AffineMatrixEntry *>(
        PalRealloc(entries_, size_t(grown) * sizeof(AffineMatrixEntry)));
    if (bigger == nullptr) return nullptr;
    entries_ = bigger;
    capacity_ = grown;
  }
  AffineMatrix combined = matrix;
  combined.Concatenate(entries_[count_ - 1].matrix);
  entries_[count_].matrix = combined;
  entries_[count_].tag = tag;
  return &entries_[count_++];
}

const AffineMatrixEntry *AffineMatrixStack::PushString(const wchar_t *text, uint32_t tag) {
  AffineMatrix parsed;
  if (!parsed.Parse(text)) return nullptr;
  return Push(parsed, tag);
}
