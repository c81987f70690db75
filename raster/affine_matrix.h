// Two-dimensional affine matrices and a stack of accumulated matrices.
//
// A point (x, y) maps to (m0 x + m2 y + m4, m1 x + m3 y + m5). The identity
// is marked by m0 = FLT_MAX (the other five values are then 0 and ignored).
#pragma once

#include <cstdint>

// |a - b| < FLT_EPSILON.
bool FloatNearlyEqual(float a, float b);
// Single-precision square root.
float SqrtF(float x);

struct AffineMatrix {
  float m[6];

  // The identity mark.
  static AffineMatrix Identity();
  // Stores the six values, or the identity mark when they are the identity.
  void Set(float m0, float m1, float m2, float m3, float m4, float m5);
  bool IsIdentity() const;
  // This becomes this followed by other.
  void Concatenate(const AffineMatrix &other);
  // The inverse (a determinant of 0 gives infinities).
  void Invert(AffineMatrix *result) const;
  // Scale, shear and rotation (degrees: 0, 90, 180, 270 for right angles).
  void Decompose(float *scaleX, float *scaleY, float *shear, float *fourth, float *angle) const;
  // The smallest and largest scale of the linear part.
  void ScaleRange(float *smallest, float *largest) const;
  bool IsRightAngle() const;
  bool IsUniformRightAngle() const;
  // Six numbers separated by one character each (white space before a number
  // is skipped). False when a number is out of range; reading stops at the
  // end of the text and places without a number are 0.
  bool Parse(const wchar_t *text);
};

struct AffineMatrixEntry {
  AffineMatrix matrix;
  uint32_t tag;
};

// Accumulated matrices; a new stack holds the identity with tag 0.
class AffineMatrixStack {
 public:
  AffineMatrixStack();
  ~AffineMatrixStack();
  AffineMatrixStack(const AffineMatrixStack &) = delete;
  AffineMatrixStack &operator=(const AffineMatrixStack &) = delete;

  // Appends {matrix followed by the top, tag}; the new top, or null when
  // memory is short (the stack is then unchanged).
  const AffineMatrixEntry *Push(const AffineMatrix &matrix, uint32_t tag);
  // The same for a matrix given as text (see AffineMatrix::Parse); null when
  // the text does not parse.
  const AffineMatrixEntry *PushString(const wchar_t *text, uint32_t tag);
  const AffineMatrixEntry &Top() const;
  uint32_t Size() const { return count_; }
  uint32_t Capacity() const { return capacity_; }

 private:
  AffineMatrixEntry *entries_;
  uint32_t count_;
  uint32_t capacity_;
  AffineMatrixEntry base_;  // the identity entry when the array could not be made
};
