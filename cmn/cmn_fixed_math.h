// Integer trigonometry and small integer helpers of the common library.
//
// Angles are signed 16-bit values in tenths of a degree, 0 to 3599 for a
// full turn (3600 equals 0); sines, cosines and tangents are scaled by
// 10,000. The sine interpolates a table of whole degrees linearly.
#pragma once
#include <cstdint>

struct CmnPoint {
  int32_t x;
  int32_t y;
};

// An angle outside 0-3600 is first brought into a full turn.
int16_t CmnSin(int16_t angle);
int16_t CmnCos(int16_t angle);
// The angle of the vector (x, y), 0 to 3600; 0 for the null vector. A
// vector just below the positive x axis gives 3600.
int16_t CmnAtan2(int16_t x, int16_t y);
// {cos x r / 10,000, sin x r / 10,000}, each rounded to the nearest, halves
// away from 0.
CmnPoint CmnPolarToXY(int16_t radius, int16_t angle);
// Rotates by the angle; the products are taken in 64 bits, the results
// truncate toward 0 and are kept to 32 bits.
void CmnRotatePoint(const CmnPoint *in, CmnPoint *out, int16_t angle);
uint32_t CmnSwap32(uint32_t value);
uint16_t CmnSwap16(uint16_t value);
// value: high 16 bits a signed integer part, low 16 bits the decimal
// digits of its fraction; the integer part, plus 1 when the fraction's
// first digit is 5 or more.
int16_t CmnRoundDecimal(uint32_t value);
// |value|; -32768, whose absolute value has no 16-bit form, gives 32767.
int16_t CmnAbs16(int16_t value);
