// Row routines that move pixel samples between planar and chunky layouts and
// between bit depths: unpackers of packed 1-, 2-, 3- and 4-bit samples into
// bytes, packers of 1-bit planes into chunky pixels of a big-endian bit row,
// bit-run copies, splitters of chunky pixels into planes and a 1-to-2-bit
// expander, with the routine table that reaches thirty of them.
//
// Packed samples lie most significant bit first; 3-bit samples run on
// across byte boundaries (8 samples in 3 bytes). Every routine reads only the
// bytes that hold its count of samples and writes only its count of pixels:
// a packer keeps every destination bit outside the pixels it writes.
#pragma once

#include <cstdint>

// Unpackers: count pixels from one plane pointer per plane into bytes.
void RixUnpack3x1(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2);
void RixUnpack3x2(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2);
void RixUnpack3x3(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2);
void RixUnpack3x4(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2);
void RixUnpack4x1(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3);
// The same bytes as RixUnpack4x1, 8 pixels at a time in SSE2 registers.
void RixUnpack4x1Wide(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                      const uint8_t *p2, const uint8_t *p3);
void RixUnpack2211(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3);
void RixUnpack2221(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3);
void RixUnpack4x2(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3);
void RixUnpack4x3(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3);
void RixUnpack4422(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                   const uint8_t *p2, const uint8_t *p3);
void RixUnpack4x4(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                  const uint8_t *p2, const uint8_t *p3);
void RixUnpack6Planes(uint8_t *dst, uint32_t count, const uint8_t *p0, const uint8_t *p1,
                      const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                      const uint8_t *p5);
void RixUnpack1(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpack2(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpack3(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpack4(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpackK1(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpackK2(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpackK3(uint8_t *dst, uint32_t count, const uint8_t *p0);
void RixUnpackK4(uint8_t *dst, uint32_t count, const uint8_t *p0);

// Packers: count pixels from 1-bit planes (read from their first pixel) into
// the destination row from pixel offset on. The row's words are big-endian,
// so the row is one bit string, most significant bit first.
void RixPack3To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2);
void RixPack4To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3);
void RixPack1To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0);
void RixPack2To2(uint16_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1);
void RixPack6To8(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                 const uint8_t *p5);
void RixPack8To8(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1, const uint8_t *p2, const uint8_t *p3, const uint8_t *p4,
                 const uint8_t *p5, const uint8_t *p6, const uint8_t *p7);
void RixPack2To4(uint32_t *dst, uint32_t offset, uint32_t count, const uint8_t *p0,
                 const uint8_t *p1);
// Bit-run copies: count pixels of 1, 2 or 4 bits from the start of the
// source row to the destination row at pixel offset.
void RixCopyBits1(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src);
void RixCopyBits2(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src);
void RixCopyBits4(uint32_t *dst, uint32_t offset, uint32_t count, const uint32_t *src);

// Splitters and the expander.
void RixSplit3(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2);
void RixSplit3Inv(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2);
void RixSplit3Chroma(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1,
                     uint8_t *p2);
// 2-bit pixels into a plane of their high bits and one of their low bits;
// the bits after the last pixel of each plane's last byte are 0.
void RixSplit2Bit(const uint8_t *src, uint32_t count, uint8_t *high, uint8_t *low);
void RixSplit4(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2,
               uint8_t *p3);
void RixSplit4Inv(const uint8_t *src, uint32_t count, uint8_t *p0, uint8_t *p1, uint8_t *p2,
                  uint8_t *p3);
void RixExpand1To2(const uint8_t *src, uint32_t count, uint8_t *dst);

// The routine table: its slots hold routines of different signatures, each
// to be cast back to its own type before a call.
typedef void (*RixSampleRoutine)();
enum : uint32_t { RIX_UNPACK_TABLE_SLOTS = 30, RIX_UNPACK_SLOT_4X1 = 4 };
void RixUnpackTableInit(RixSampleRoutine table[RIX_UNPACK_TABLE_SLOTS]);

// Processor feature bits.
enum : uint32_t {
  RIX_CPU_MMX = 1u << 0,
  RIX_CPU_SSE = 1u << 1,
  RIX_CPU_SSE2 = 1u << 2,
  RIX_CPU_EXT22 = 1u << 4,  // extended bit 22 (MMX extensions)
  RIX_CPU_EXT0 = 1u << 5,
  RIX_CPU_EXT1 = 1u << 6,
};
// Runs the processor identification instruction and probes SSE (below);
// the bits RixCpuFeaturesFrom makes of what they answered.
uint32_t RixCpuFeatures();
// The standard feature bits less SSE (bit 25) and SSE2 (bit 26) when they
// announce either and `instruction`, run under a structured-exception
// guard, raises an illegal-instruction exception: the processor has the
// set but the system does not keep its registers. RixCpuFeatures runs
// RixCpuSseProbeInstruction; a test gives one that faults. Both bits go too
// when the guard cannot be set up: nothing then shows the set works.
uint32_t RixCpuProbeSse(uint32_t standardEdx, void (*instruction)());
// One SSE instruction (xorps), the one RixCpuFeatures probes.
void RixCpuSseProbeInstruction();
// The feature bits for what the identification instruction answered; 0
// unless the vendor is "GenuineIntel" or "AuthenticAMD". hasExtended says
// whether the extended leaf was available.
uint32_t RixCpuFeaturesFrom(const char vendor[12], uint32_t standardEdx, bool hasExtended,
                            uint32_t extendedEdx);
