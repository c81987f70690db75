// Base64 encoding and decoding of byte buffers into caller-sized output.
#include "cmn/cmn_base64.h"

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const unsigned char kAbsent = 255;

// A failure leaves a reported size of 0.
int Fail(uint32_t *size) {
  if (size != nullptr) *size = 0;
  return 0;
}
}  // namespace

unsigned char CmnBase64CharValue(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return kAbsent;
}

int CmnBase64Encode(const unsigned char *input, uint32_t length, char *output, uint32_t *size) {
  if (size == nullptr || input == nullptr || output == nullptr) return Fail(size);
  // 64-bit: a length near 4 GiB must not wrap the needed room to a small
  // number.
  uint64_t needed = (uint64_t(length) + 2) / 3 * 4;
  if (length == 0 || *size < needed) return Fail(size);
  char *out = output;
  uint32_t i = 0;
  for (; length - i >= 3; i += 3) {
    uint32_t v = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  uint32_t rest = length - i;
  if (rest != 0) {
    uint32_t v = uint32_t(input[i]) << 16;
    if (rest == 2) v |= uint32_t(input[i + 1]) << 8;
    *out++ = kAlphabet[(v >> 18) & 63];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *out++ = '=';
  }
  *size = static_cast<uint32_t>(out - output);
  return 1;
}

int CmnBase64Decode(const char *input, uint32_t length, unsigned char *output, uint32_t *size) {
  if (size == nullptr || input == nullptr || output == nullptr) return Fail(size);
  if (length == 0 || length % 4 != 0 || *size < length / 4 * 3) return Fail(size);
  unsigned char *out = output;
  for (uint32_t i = 0; i < length; i += 4) {
    unsigned i0 = CmnBase64CharValue(input[i]);
    unsigned i1 = CmnBase64CharValue(input[i + 1]);
    unsigned i2 = CmnBase64CharValue(input[i + 2]);
    unsigned i3 = CmnBase64CharValue(input[i + 3]);
    *out++ = static_cast<unsigned char>((i0 << 2) + (i1 >> 4));
    if (i2 == kAbsent) continue;
    *out++ = static_cast<unsigned char>((i1 << 4) + (i2 >> 2));
    if (i3 == kAbsent) continue;
    *out++ = static_cast<unsigned char>((i2 << 6) + i3);
  }
  *size = static_cast<uint32_t>(out - output);
  return 1;
}
