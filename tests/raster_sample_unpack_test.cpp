// Sample unpacking, packing and splitting against bit-by-bit references
// written here from the sample layout (most significant bit first, 3-bit
// samples running on across bytes). Every plane lives in a buffer of exactly
// the bytes its samples need, so a read past it shows under the sanitizer.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "raster/sample_unpack.h"
#include "raster_cmm_fake_engine.h"

namespace {

// Bit i of a most-significant-bit-first bit string.
int Bit(const uint8_t *bytes, uint64_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }
void SetBit(uint8_t *bytes, uint64_t i, int v) {
  uint8_t m = static_cast<uint8_t>(0x80 >> (i % 8));
  bytes[i / 8] = static_cast<uint8_t>(v ? bytes[i / 8] | m : bytes[i / 8] & ~m);
}

int Sample(const uint8_t *plane, uint32_t j, int bits) {
  int v = 0;
  for (int b = 0; b < bits; ++b) v = (v << 1) | Bit(plane, uint64_t{j} * bits + b);
  return v;
}

uint8_t Expanded(int v, int bits) {
  static const uint8_t three[8] = {0, 36, 73, 109, 146, 182, 219, 255};
  switch (bits) {
    case 1: return v ? 0xFF : 0;
    case 2: return static_cast<uint8_t>(v * 85);
    case 3: return three[v];
    default: return static_cast<uint8_t>(v * 17);
  }
}

std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(rng());
  return v;
}

using Planes = std::vector<std::vector<uint8_t>>;

Planes RandomPlanes(std::mt19937 &rng, uint32_t count, const std::vector<int> &bits) {
  Planes planes;
  for (int b : bits) planes.push_back(RandomBytes(rng, (uint64_t{count} * b + 7) / 8));
  return planes;
}

const uint8_t *P(const Planes &p, size_t i) { return p[i].empty() ? nullptr : p[i].data(); }

// ---------------------------------------------------------------------------
// Unpackers.

struct Unpacker {
  const char *name;
  std::vector<int> bits;
  uint32_t outBytes;
  std::function<void(uint8_t *, uint32_t, const Planes &)> run;
  // The reference output of pixel j.
  std::function<void(const Planes &, uint32_t j, uint8_t *out)> reference;
};

// Plane i expanded into byte i; a missing fourth plane gives 0.
void Chunky(const Planes &p, uint32_t j, const std::vector<int> &bits, uint8_t *out) {
  for (size_t i = 0; i < 4; ++i)
    out[i] = i < bits.size() ? Expanded(Sample(p[i].data(), j, bits[i]), bits[i]) : 0;
}

std::vector<Unpacker> Unpackers() {
  std::vector<Unpacker> u;
  auto three = [&](const char *name, int b, auto fn) {
    std::vector<int> bits{b, b, b};
    u.push_back({name, bits, 4,
                 [fn](uint8_t *d, uint32_t n, const Planes &p) { fn(d, n, P(p, 0), P(p, 1), P(p, 2)); },
                 [bits](const Planes &p, uint32_t j, uint8_t *o) { Chunky(p, j, bits, o); }});
  };
  auto four = [&](const char *name, std::vector<int> bits, auto fn) {
    u.push_back({name, bits, 4,
                 [fn](uint8_t *d, uint32_t n, const Planes &p) {
                   fn(d, n, P(p, 0), P(p, 1), P(p, 2), P(p, 3));
                 },
                 [bits](const Planes &p, uint32_t j, uint8_t *o) { Chunky(p, j, bits, o); }});
  };
  auto one = [&](const char *name, int b, bool k, auto fn) {
    u.push_back({name, {b}, k ? 4u : 1u,
                 [fn](uint8_t *d, uint32_t n, const Planes &p) { fn(d, n, P(p, 0)); },
                 [b, k](const Planes &p, uint32_t j, uint8_t *o) {
                   uint8_t v = Expanded(Sample(p[0].data(), j, b), b);
                   if (k) {
                     o[0] = o[1] = o[2] = 0;
                     o[3] = v;
                   } else {
                     o[0] = v;
                   }
                 }});
  };
  three("3x1", 1, RixUnpack3x1);
  three("3x2", 2, RixUnpack3x2);
  three("3x3", 3, RixUnpack3x3);
  three("3x4", 4, RixUnpack3x4);
  four("4x1", {1, 1, 1, 1}, RixUnpack4x1);
  four("4x1Wide", {1, 1, 1, 1}, RixUnpack4x1Wide);
  four("2211", {2, 2, 1, 1}, RixUnpack2211);
  four("2221", {2, 2, 2, 1}, RixUnpack2221);
  four("4x2", {2, 2, 2, 2}, RixUnpack4x2);
  four("4x3", {3, 3, 3, 3}, RixUnpack4x3);
  four("4422", {4, 4, 2, 2}, RixUnpack4422);
  four("4x4", {4, 4, 4, 4}, RixUnpack4x4);
  u.push_back({"6Planes", {1, 1, 1, 1, 1, 1}, 4,
               [](uint8_t *d, uint32_t n, const Planes &p) {
                 RixUnpack6Planes(d, n, P(p, 0), P(p, 1), P(p, 2), P(p, 3), P(p, 4), P(p, 5));
               },
               [](const Planes &p, uint32_t j, uint8_t *o) {
                 auto s = [&](int i) { return Sample(p[i].data(), j, 1); };
                 o[0] = static_cast<uint8_t>((2 * s(1) + s(4)) * 85);
                 o[1] = static_cast<uint8_t>((2 * s(2) + s(5)) * 85);
                 o[2] = s(3) ? 0xFF : 0;
                 o[3] = s(0) ? 0xFF : 0;
               }});
  one("1", 1, false, RixUnpack1);
  one("2", 2, false, RixUnpack2);
  one("3", 3, false, RixUnpack3);
  one("4", 4, false, RixUnpack4);
  one("K1", 1, true, RixUnpackK1);
  one("K2", 2, true, RixUnpackK2);
  one("K3", 3, true, RixUnpackK3);
  one("K4", 4, true, RixUnpackK4);
  return u;
}

TEST(SampleUnpack, EveryUnpackerMatchesTheBitReference) {
  std::mt19937 rng(114);
  for (const Unpacker &u : Unpackers())
    for (uint32_t count : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 65u, 70u, 200u}) {
      SCOPED_TRACE(std::string(u.name) + " count " + std::to_string(count));
      Planes planes = RandomPlanes(rng, count, u.bits);
      std::vector<uint8_t> got(count * u.outBytes + 4, 0x5A);
      u.run(got.data(), count, planes);
      std::vector<uint8_t> want(got.size(), 0x5A);
      for (uint32_t j = 0; j < count; ++j) u.reference(planes, j, want.data() + j * u.outBytes);
      ASSERT_EQ(got, want);
    }
}

TEST(SampleUnpack, WideAndPlainAgreeOnEveryWidth) {
  std::mt19937 rng(4);
  for (uint32_t count = 0; count <= 70; ++count)
    for (uint32_t shift : {0u, 1u, 3u}) {  // unaligned destinations too
      Planes p = RandomPlanes(rng, count, {1, 1, 1, 1});
      std::vector<uint8_t> plain(count * 4 + 8, 0x33), wide(count * 4 + 8, 0x33);
      RixUnpack4x1(plain.data() + shift, count, P(p, 0), P(p, 1), P(p, 2), P(p, 3));
      RixUnpack4x1Wide(wide.data() + shift, count, P(p, 0), P(p, 1), P(p, 2), P(p, 3));
      ASSERT_EQ(plain, wide) << "count " << count;
    }
}

TEST(SampleUnpack, WorkedSamples) {
  const uint8_t three[3] = {0x05, 0x39, 0x77};
  uint8_t out[8];
  RixUnpack3(out, 8, three);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 8),
            (std::vector<uint8_t>{0, 36, 73, 109, 146, 182, 219, 255}));
  // Ten 1-bit pixels read two bytes; the last two come from the top bits of
  // the second.
  std::vector<uint8_t> two = {0xFF, 0x80};
  uint8_t ten[11];
  std::memset(ten, 0x5A, sizeof(ten));
  RixUnpack1(ten, 10, two.data());
  EXPECT_EQ(ten[8], 0xFF);
  EXPECT_EQ(ten[9], 0x00);
  EXPECT_EQ(ten[10], 0x5A);
}

// ---------------------------------------------------------------------------
// Packers and bit copies: only the pixels' bits change.

struct Packer {
  const char *name;
  uint32_t planes;
  uint32_t field;  // bits a pixel
  std::vector<int> placement;  // bit below the pixel's top bit of each plane
  std::function<void(uint8_t *row, uint32_t offset, uint32_t count, const Planes &)> run;
};

std::vector<Packer> Packers() {
  auto u32 = [](uint8_t *row) { return reinterpret_cast<uint32_t *>(row); };
  return {
      {"3To4", 3, 4, {0, 1, 2},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) { RixPack3To4(u32(r), o, n, P(p, 0), P(p, 1), P(p, 2)); }},
      {"4To4", 4, 4, {0, 1, 2, 3},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixPack4To4(u32(r), o, n, P(p, 0), P(p, 1), P(p, 2), P(p, 3));
       }},
      {"1To4", 1, 4, {3},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) { RixPack1To4(u32(r), o, n, P(p, 0)); }},
      {"2To2", 2, 2, {0, 1},
       [](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixPack2To2(reinterpret_cast<uint16_t *>(r), o, n, P(p, 0), P(p, 1));
       }},
      {"6To8", 6, 8, {0, 1, 2, 4, 5, 6},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixPack6To8(u32(r), o, n, P(p, 0), P(p, 1), P(p, 2), P(p, 3), P(p, 4), P(p, 5));
       }},
      {"8To8", 8, 8, {0, 1, 2, 3, 4, 5, 6, 7},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixPack8To8(u32(r), o, n, P(p, 0), P(p, 1), P(p, 2), P(p, 3), P(p, 4), P(p, 5), P(p, 6), P(p, 7));
       }},
      {"2To4", 2, 4, {1, 3},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) { RixPack2To4(u32(r), o, n, P(p, 0), P(p, 1)); }},
      // Bit copies: one "plane" holding the source row of count x field bits.
      {"CopyBits1", 0, 1, {},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixCopyBits1(u32(r), o, n, reinterpret_cast<const uint32_t *>(P(p, 0)));
       }},
      {"CopyBits2", 0, 2, {},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixCopyBits2(u32(r), o, n, reinterpret_cast<const uint32_t *>(P(p, 0)));
       }},
      {"CopyBits4", 0, 4, {},
       [=](uint8_t *r, uint32_t o, uint32_t n, const Planes &p) {
         RixCopyBits4(u32(r), o, n, reinterpret_cast<const uint32_t *>(P(p, 0)));
       }},
  };
}

TEST(SamplePack, EveryPackerChangesExactlyItsPixels) {
  std::mt19937 rng(20);
  for (const Packer &k : Packers())
    for (uint32_t offset : {0u, 1u, 3u, 7u, 8u, 13u, 32u, 37u})
      for (uint32_t count : {1u, 2u, 7u, 8u, 9u, 31u, 33u, 70u}) {
        SCOPED_TRACE(std::string(k.name) + " offset " + std::to_string(offset) + " count " +
                     std::to_string(count));
        Planes planes;
        if (k.planes == 0)
          planes.push_back(RandomBytes(rng, (uint64_t{count} * k.field + 7) / 8));
        else
          planes = RandomPlanes(rng, count, std::vector<int>(k.planes, 1));
        // Whole 32-bit words covering the run, and one more.
        const size_t bytes = ((uint64_t{offset} + count) * k.field + 31) / 32 * 4 + 4;
        std::vector<uint8_t> row = RandomBytes(rng, bytes), want = row;
        k.run(row.data(), offset, count, planes);
        for (uint32_t j = 0; j < count; ++j)
          for (uint32_t b = 0; b < k.field; ++b) {
            int v = 0;
            if (k.planes == 0) {
              v = Bit(planes[0].data(), uint64_t{j} * k.field + b);
            } else {
              for (size_t i = 0; i < k.placement.size(); ++i)
                if (static_cast<uint32_t>(k.placement[i]) == b) v = Bit(planes[i].data(), j);
            }
            SetBit(want.data(), uint64_t{offset + j} * k.field + b, v);
          }
        ASSERT_EQ(row, want);
      }
}

TEST(SamplePack, WorkedPixels) {
  // Pixel offset 3, 2 pixels: bits 9 to 6 of the first 16-bit word change.
  uint8_t row[4] = {0x00, 0x00, 0x00, 0x00};
  const uint8_t hi = 0xC0, lo = 0xC0;  // both pixels 11
  RixPack2To2(reinterpret_cast<uint16_t *>(row), 3, 2, &hi, &lo);
  EXPECT_EQ((row[0] << 8) | row[1], 0x03C0);
  EXPECT_EQ(row[2] | row[3], 0);
  const uint8_t one = 0x80;
  uint32_t word = 0;
  RixPack6To8(&word, 0, 1, &one, &one, &one, &one, &one, &one);
  EXPECT_EQ(reinterpret_cast<uint8_t *>(&word)[0], 0xEE);
  EXPECT_EQ(word & 0xFFFFFF00u, 0u);
}

// ---------------------------------------------------------------------------
// Splitters and the expander.

TEST(SampleSplit, SplittersAndExpander) {
  std::mt19937 rng(9);
  for (uint32_t count : {1u, 5u, 8u, 13u, 70u}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> three = RandomBytes(rng, count * 3), four = RandomBytes(rng, count * 4);
    std::vector<uint8_t> a(count), b(count), c(count), d(count);
    RixSplit3(three.data(), count, a.data(), b.data(), c.data());
    for (uint32_t j = 0; j < count; ++j)
      ASSERT_TRUE(a[j] == three[3 * j] && b[j] == three[3 * j + 1] && c[j] == three[3 * j + 2]);
    RixSplit3Inv(three.data(), count, a.data(), b.data(), c.data());
    for (uint32_t j = 0; j < count; ++j)
      ASSERT_TRUE(a[j] == 255 - three[3 * j] && c[j] == 255 - three[3 * j + 2]);
    RixSplit3Chroma(three.data(), count, a.data(), b.data(), c.data());
    for (uint32_t j = 0; j < count; ++j)
      ASSERT_TRUE(a[j] == three[3 * j] && b[j] == static_cast<uint8_t>(three[3 * j + 1] + 128) &&
                  c[j] == static_cast<uint8_t>(three[3 * j + 2] - 128));
    RixSplit4(four.data(), count, a.data(), b.data(), c.data(), d.data());
    for (uint32_t j = 0; j < count; ++j) ASSERT_TRUE(a[j] == four[4 * j] && d[j] == four[4 * j + 3]);
    RixSplit4Inv(four.data(), count, a.data(), b.data(), c.data(), d.data());
    for (uint32_t j = 0; j < count; ++j)
      ASSERT_TRUE(b[j] == 255 - four[4 * j + 1] && c[j] == 255 - four[4 * j + 2]);

    // 2-bit pixels into high and low planes.
    std::vector<uint8_t> twoBit = RandomBytes(rng, (count * 2 + 7) / 8);
    std::vector<uint8_t> high((count + 7) / 8), low((count + 7) / 8);
    RixSplit2Bit(twoBit.data(), count, high.data(), low.data());
    for (uint32_t j = 0; j < (count + 7) / 8 * 8; ++j) {
      int v = j < count ? Sample(twoBit.data(), j, 2) : 0;
      ASSERT_EQ(Bit(high.data(), j), v >> 1) << j;
      ASSERT_EQ(Bit(low.data(), j), v & 1) << j;
    }
    // 1-bit into 2-bit pixels: two bytes for every source byte.
    std::vector<uint8_t> ones = RandomBytes(rng, (count + 7) / 8);
    std::vector<uint8_t> doubled(2 * ones.size());
    RixExpand1To2(ones.data(), count, doubled.data());
    for (uint32_t j = 0; j < ones.size() * 8; ++j)
      ASSERT_EQ(Sample(doubled.data(), j, 2), Bit(ones.data(), j) ? 3 : 0) << j;
  }
  const uint8_t pixel[3] = {0x10, 0x80, 0xF0};
  uint8_t y, u, v;
  RixSplit3Chroma(pixel, 1, &y, &u, &v);
  EXPECT_EQ(y, 0x10);
  EXPECT_EQ(u, 0x00);
  EXPECT_EQ(v, 0x70);
}

// ---------------------------------------------------------------------------
// The table, the feature test and refusals.

TEST(SampleTable, SlotsHoldTheirRoutines) {
  RixSampleRoutine table[RIX_UNPACK_TABLE_SLOTS] = {};
  RixUnpackTableInit(table);
  auto is = [&](int slot, auto fn) { return table[slot] == reinterpret_cast<RixSampleRoutine>(fn); };
  EXPECT_TRUE(is(0, RixUnpack3x1) && is(3, RixUnpack3x4) && is(5, RixUnpack2211) &&
              is(10, RixUnpack4x4) && is(11, RixUnpack6Planes) && is(12, RixUnpack1) &&
              is(15, RixUnpack4) && is(16, RixUnpackK1) && is(19, RixUnpackK4) &&
              is(20, RixPack3To4) && is(23, RixPack2To2) && is(24, RixCopyBits1) &&
              is(25, RixCopyBits4) && is(26, RixCopyBits2) && is(27, RixPack6To8) &&
              is(28, RixPack8To8) && is(29, RixPack2To4));
  const bool wide = (RixCpuFeatures() & (RIX_CPU_SSE | RIX_CPU_EXT22)) != 0;
  EXPECT_TRUE(is(RIX_UNPACK_SLOT_4X1, wide ? RixUnpack4x1Wide : RixUnpack4x1));
  // Called through its slot, slot 4 gives the plain routine's bytes.
  auto slot4 = reinterpret_cast<decltype(&RixUnpack4x1)>(table[RIX_UNPACK_SLOT_4X1]);
  const uint8_t planes[4][2] = {{0xA5, 0x80}, {0x0F, 0x00}, {0xFF, 0xC0}, {0x12, 0x40}};
  uint8_t a[40], b[40];
  slot4(a, 10, planes[0], planes[1], planes[2], planes[3]);
  RixUnpack4x1(b, 10, planes[0], planes[1], planes[2], planes[3]);
  EXPECT_EQ(0, std::memcmp(a, b, 40));
}

TEST(SampleTable, FeatureBits) {
  const uint32_t all = (1u << 23) | (1u << 25) | (1u << 26);
  const uint32_t ext = (1u << 22) | 3u;
  EXPECT_EQ(RixCpuFeaturesFrom("CyrixInstead", all, true, ext), 0u);
  EXPECT_EQ(RixCpuFeaturesFrom("GenuineIntel", all, true, ext), 0x77u);
  EXPECT_EQ(RixCpuFeaturesFrom("AuthenticAMD", 1u << 25, false, ext), RIX_CPU_SSE);
  EXPECT_EQ(RixCpuFeaturesFrom("AuthenticAMD", 0, true, 1u << 1), RIX_CPU_EXT1);
}

// An instruction that raises an illegal-instruction fault, in place of the
// probe's SSE instruction.
void Ud2() { __asm__ volatile("ud2"); }
int gProbeRuns = 0;
void CountedProbe() { ++gProbeRuns; }

TEST(SampleTable, SseProbe) {
  const uint32_t mmx = 1u << 23, sse = 1u << 25, sse2 = 1u << 26, other = 0x0000F0F1u;
  // This build requires SSE2 and the system keeps its registers, so the
  // probe passes here and both bits survive (when the vendor is one of the
  // two the feature test knows).
  const uint32_t here = RixCpuFeatures();
  if (here != 0) {
    EXPECT_EQ(here & (RIX_CPU_SSE | RIX_CPU_SSE2), RIX_CPU_SSE | RIX_CPU_SSE2);
  }
  EXPECT_EQ(RixCpuProbeSse(mmx | sse | sse2 | other, RixCpuSseProbeInstruction),
            mmx | sse | sse2 | other);

  // A probe that faults takes both bits and only them; the process's
  // SIGILL disposition is what it was.
  struct sigaction before = {}, after = {};
  ASSERT_EQ(sigaction(SIGILL, nullptr, &before), 0);
  for (uint32_t announced : {sse | sse2, sse, sse2}) {
    EXPECT_EQ(RixCpuProbeSse(mmx | announced | other, Ud2), mmx | other) << announced;
  }
  ASSERT_EQ(sigaction(SIGILL, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  EXPECT_EQ(after.sa_flags, before.sa_flags);
  // Nothing announced: nothing is probed.
  gProbeRuns = 0;
  EXPECT_EQ(RixCpuProbeSse(mmx | other, CountedProbe), mmx | other);
  EXPECT_EQ(gProbeRuns, 0);
  EXPECT_EQ(RixCpuProbeSse(sse, CountedProbe), sse);
  EXPECT_EQ(gProbeRuns, 1);
}

TEST(SampleRefusals, MissingBuffersAndRunsBeyondThirtyTwoBits) {
  cmmtest::FakeEngine fake;
  uint8_t byte = 0xFF, out[4] = {1, 2, 3, 4};
  RixUnpack4x1(out, 1, &byte, nullptr, &byte, &byte);
  RixUnpack4x1Wide(out, 8, &byte, &byte, nullptr, &byte);
  RixUnpack1(nullptr, 3, &byte);
  EXPECT_EQ(out[0], 1);
  EXPECT_TRUE(fake.rec.Logged(1, "RixUnpack4x1", "Missing row buffer; count: 1"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixUnpack4x1Wide", "Missing row buffer; count: 8"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixUnpack1", "Missing row buffer; count: 3"));
  uint32_t word = 0x12345678;
  RixPack4To4(&word, 0xF0000000u, 0x10000000u, &byte, &byte, &byte, &byte);
  RixCopyBits4(&word, 0, 0x40000000u, &word);
  EXPECT_EQ(word, 0x12345678u);
  EXPECT_TRUE(fake.rec.Logged(1, "RixPack4To4",
                              "Pixel run too long; offset: 4026531840, count: 268435456"));
  EXPECT_TRUE(fake.rec.Logged(1, "RixCopyBits4", "Pixel run too long; offset: 0, count: 1073741824"));
  fake.rec.logs.clear();
  RixUnpack4x1(out, 0, nullptr, nullptr, nullptr, nullptr);  // nothing to do is no fault
  EXPECT_TRUE(fake.rec.logs.empty());
}

}  // namespace
