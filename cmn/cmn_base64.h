// Base64 (RFC 4648 section 4 alphabet, "=" padding) of byte buffers: no line
// breaks and no terminator. Both directions take the output room in bytes
// and give back the bytes written; a failure reports size 0.
#pragma once
#include <cstdint>

// 1 success, 0 failure (null pointer, empty input, room below
// (length + 2) / 3 x 4).
int CmnBase64Encode(const unsigned char *input, uint32_t length, char *output, uint32_t *size);
// 1 success, 0 failure (null pointer, a length that is 0 or not a multiple
// of 4, room below length / 4 x 3). A character outside the alphabet is
// taken as padding: it ends its own group early.
int CmnBase64Decode(const char *input, uint32_t length, unsigned char *output, uint32_t *size);
// The character's index in the alphabet, 255 when it has none ("=" too).
unsigned char CmnBase64CharValue(char c);
