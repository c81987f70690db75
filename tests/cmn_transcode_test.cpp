// Transcoding streams: UTF-8 and UTF-16 round trips against iconv over all
// planes and the boundary code points, read and written through memory
// streams with many buffer, read and write sizes; encoding detection; the
// handling of malformed UTF-8.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmn/cmn_stream_mem.h"
#include "cmn/cmn_transcode.h"
#include "support/cmn_log_capture.h"

#include "support/iconv_reference.h"

namespace {

// iconv's answer for a conversion, as bytes.
std::string Iconv(const char *to, const char *from, const std::string &in) {
  std::string out;
  EXPECT_TRUE(rixtest::Iconv(to, from, in, out)) << from << " -> " << to;
  return out;
}

// Code points of every plane: the boundaries of each UTF-8 length and of
// the surrogate range, every plane's first and last two, and a spread of
// others.
std::string SampleUtf32() {
  std::vector<uint32_t> cps = {0x1,    0x41,   0x7F,    0x80,    0x7FF,   0x800,  0xD7FF,
                               0xE000, 0xFFFD, 0xFFFE,  0xFFFF,  0x10000, 0x1F600, 0x10FFFF,
                               0x3C,   0x22,   0x20AC,  0xFEFF};
  for (uint32_t plane = 0; plane <= 16; ++plane) {
    uint32_t base = plane << 16;
    for (uint32_t cp : {base, base + 1, base + 0xFFFE, base + 0xFFFF}) {
      if (cp != 0) cps.push_back(cp);
    }
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    uint32_t cp = rng() % 0x110000;
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) continue;
    cps.push_back(cp);
  }
  std::string bytes;
  for (uint32_t cp : cps) {
    for (int k = 0; k < 4; ++k) bytes += static_cast<char>((cp >> (8 * k)) & 0xFF);
  }
  return bytes;
}

// Everything a read-mode transcoder yields, read in pieces of readSize.
std::string ReadAll(cmnStream &s, uint32_t readSize) {
  std::string out;
  std::vector<char> buf(readSize);
  for (int guard = 0; guard < 10000000; ++guard) {
    uint32_t n = 0;
    EXPECT_TRUE(s.read(buf.data(), readSize, n)) << s.getError();
    if (n == 0) break;
    out.append(buf.data(), n);
  }
  return out;
}

TEST(CmnTranscodeUTF8, ReadsAllPlanesLikeIconv) {
  const std::string utf32 = SampleUtf32();
  const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32);
  const std::string utf16 = Iconv("UTF-16LE", "UTF-32LE", utf32);
  for (uint32_t bufferSize : {4u, 5u, 7u, 16u, 33u, 4096u}) {
    for (uint32_t readSize : {2u, 3u, 4u, 6u, 7u, 10u, 64u, 1023u, 8192u}) {
      cmnStreamMem mem(const_cast<char *>(utf8.data()), uint32_t(utf8.size()),
                       cmnStream::AccessRead, false);
      cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, bufferSize);
      std::string got = ReadAll(t, readSize);
      ASSERT_EQ(utf16.size(), got.size()) << bufferSize << "/" << readSize;
      EXPECT_TRUE(utf16 == got) << bufferSize << "/" << readSize;
      EXPECT_EQ(utf8.size(), t.tell());
    }
  }
}

TEST(CmnTranscodeUTF8, WritesAllPlanesLikeIconv) {
  const std::string utf32 = SampleUtf32();
  const std::string utf8 = Iconv("UTF-8", "UTF-32LE", utf32);
  const std::string utf16 = Iconv("UTF-16LE", "UTF-32LE", utf32);
  for (uint32_t bufferSize : {4u, 5u, 9u, 64u, 4096u}) {
    for (uint32_t writeSize : {2u, 4u, 6u, 10u, 100u, 4096u}) {
      std::vector<char> block(utf8.size() + 16, '\0');
      cmnStreamMem mem(block.data(), uint32_t(block.size()), cmnStream::AccessWrite, false);
      {
        cmnTranscodeUTF8 t(&mem, cmnStream::AccessWrite, bufferSize);
        size_t at = 0;
        while (at < utf16.size()) {
          uint32_t n = uint32_t(std::min<size_t>(writeSize, utf16.size() - at));
          uint32_t took = 0;
          ASSERT_TRUE(t.write(utf16.data() + at, n, took));
          // A chunk ending in a high surrogate keeps it for the next write.
          ASSERT_TRUE(took == n || took == n - 2) << took << " of " << n;
          if (took == 0) {
            // Only a lone high surrogate at the end of a 2-byte chunk; send
            // it with its pair.
            ASSERT_TRUE(t.write(utf16.data() + at, 4, took));
            ASSERT_EQ(4u, took);
          }
          at += took;
        }
        ASSERT_TRUE(t.flush());
        EXPECT_EQ(utf8.size(), t.tell());
      }
      ASSERT_EQ(utf8.size(), mem.tell()) << bufferSize << "/" << writeSize;
      EXPECT_TRUE(memcmp(block.data(), utf8.data(), utf8.size()) == 0)
          << bufferSize << "/" << writeSize;
    }
  }
}

// Whatever the bytes, the text read does not depend on how the buffer and
// the reads cut them.
TEST(CmnTranscodeUTF8, ArbitraryBytesReadTheSameWhateverTheCuts) {
  std::mt19937 rng(777);
  const unsigned char pool[] = {0x00, 0x22, 0x3C, 0x41, 0x7F, 0x80, 0x8F, 0x9F, 0xA0, 0xBF,
                                0xC0, 0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 400; ++round) {
    std::string in(rng() % 64, '\0');
    for (char &c : in) c = char(pool[rng() % sizeof pool]);
    std::string reference;
    {
      cmnStreamMem mem(in.data(), uint32_t(in.size()), cmnStream::AccessRead, false);
      cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 4096);
      reference = ReadAll(t, 8192);
      EXPECT_EQ(in.size(), t.tell());
    }
    ASSERT_EQ(0u, reference.size() % 2);
    for (int cut = 0; cut < 4; ++cut) {
      uint32_t bufferSize = 4 + rng() % 9;
      uint32_t readSize = 2 + rng() % 9;
      cmnStreamMem mem(in.data(), uint32_t(in.size()), cmnStream::AccessRead, false);
      cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, bufferSize);
      EXPECT_TRUE(ReadAll(t, readSize) == reference)
          << testing::PrintToString(in) << " " << bufferSize << "/" << readSize;
      EXPECT_EQ(in.size(), t.tell());
    }
    // What comes out is well-formed UTF-16: iconv takes it back to UTF-8.
    if (!reference.empty()) {
      std::string utf8 = Iconv("UTF-8", "UTF-16LE", reference);
      EXPECT_TRUE(Iconv("UTF-16LE", "UTF-8", utf8) == reference);
    }
  }
}

TEST(CmnTranscodeUTF16, PassesBytesThroughAndSkipsTheMark) {
  const std::string utf16 = "\xFF\xFE" + Iconv("UTF-16LE", "UTF-32LE", SampleUtf32());
  for (uint32_t bufferSize : {2u, 3u, 4096u}) {
    cmnStreamMem mem(const_cast<char *>(utf16.data()), uint32_t(utf16.size()),
                     cmnStream::AccessRead, false);
    cmnTranscodeUTF16 t(&mem, cmnStream::AccessRead, bufferSize);
    ASSERT_TRUE(t.skipBOM());
    EXPECT_EQ(2u, t.tell());
    EXPECT_TRUE(ReadAll(t, 6) == utf16.substr(2));
    EXPECT_STREQ(L"utf-16", t.getEncodingName());
  }
}

TEST(CmnTranscodeUTF8, SmallCases) {
  struct Case {
    std::string in;
    std::vector<uint16_t> units;
    uint64_t tell;
  } cases[] = {
      {"\x41\xE2\x82\xAC", {0x0041, 0x20AC}, 4},
      {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}, 4},
      {"\x80", {}, 1},  // a lone continuation byte is skipped
      {"\xEF\xBB\xBF<a/>", {0xFEFF, '<', 'a', '/', '>'}, 7},
      // A byte that is not a continuation byte never continues a sequence.
      {"\xE2<x", {'<', 'x'}, 3},
      {"a\xC3\"b", {'a', '"', 'b'}, 4},
      {"\xF0\x9F\x98<", {'<'}, 4},
      // Overlong forms, encoded surrogates and values beyond U+10FFFF.
      {"\xC0\xBC", {}, 2},
      {"\xE0\x80\xBC!", {'!'}, 4},
      {"\xED\xA0\x80", {}, 3},
      {"\xF4\x90\x80\x80", {}, 4},
      {"\xF8\x88\x80\x80\x80", {}, 5},
      // A sequence cut off by the end of the data is not text.
      {"ok\xE2\x82", {'o', 'k'}, 4},
  };
  for (const Case &c : cases) {
    for (uint32_t bufferSize : {4u, 4096u}) {
      cmnStreamMem mem(const_cast<char *>(c.in.data()), uint32_t(c.in.size()),
                       cmnStream::AccessRead, false);
      cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, bufferSize);
      std::string got = ReadAll(t, 64);
      std::vector<uint16_t> units;
      for (size_t i = 0; i + 1 < got.size(); i += 2) {
        units.push_back(uint8_t(got[i]) | (uint8_t(got[i + 1]) << 8));
      }
      EXPECT_EQ(c.units, units) << testing::PrintToString(c.in);
      EXPECT_EQ(c.tell, t.tell()) << testing::PrintToString(c.in);
    }
  }
}

TEST(CmnTranscodeUTF8, SkippedBytesAreReported) {
  rixtest::LogCapture log;
  std::string in = "\x80x";
  cmnStreamMem mem(in.data(), 2, cmnStream::AccessRead, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 16);
  EXPECT_EQ(std::string("x\0", 2), ReadAll(t, 8));
  EXPECT_EQ(1, log.count(2, "TranscodeUTF8toUTF16: Unrecognized surrogate skipped for resync: "
                            "key: 0x80"));
}

TEST(CmnTranscodeUTF8, RoomForOneUnitAndTooSmallBuffers) {
  // Reads with room for one unit deliver a surrogate pair in two reads.
  std::string in = "a\xE2\x82\xAC\xF0\x9F\x98\x80z";
  cmnStreamMem mem(in.data(), uint32_t(in.size()), cmnStream::AccessRead, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 16);
  char buf[4];
  uint32_t n = 0;
  ASSERT_TRUE(t.read(buf, 2, n));
  EXPECT_EQ(0, memcmp(buf, "a\0", 2));
  ASSERT_TRUE(t.read(buf, 3, n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(0, memcmp(buf, "\xAC\x20", 2));
  ASSERT_TRUE(t.read(buf, 3, n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(0, memcmp(buf, "\x3D\xD8", 2));
  EXPECT_EQ(8u, t.tell());  // the whole character is consumed
  ASSERT_TRUE(t.peek(buf, 4, n, false));
  ASSERT_EQ(4u, n);
  EXPECT_EQ(0, memcmp(buf, "\x00\xDEz\0", 4));
  ASSERT_TRUE(t.read(buf, 2, n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ(0, memcmp(buf, "\x00\xDE", 2));
  ASSERT_TRUE(t.read(buf, 4, n));
  ASSERT_EQ(2u, n);
  EXPECT_EQ('z', buf[0]);

  // A buffer smaller than one sequence cannot make progress: 122, not EOF.
  std::string four = "\xF0\x9F\x98\x80";
  cmnStreamMem mem2(four.data(), 4, cmnStream::AccessRead, false);
  cmnTranscodeUTF8 tiny(&mem2, cmnStream::AccessRead, 3);
  EXPECT_FALSE(tiny.read(buf, 4, n));
  EXPECT_EQ(122u, tiny.getError());
}

TEST(CmnTranscodeUTF8, PeekDoesNotConsume) {
  std::string in = "\x41\xE2\x82\xAC";
  cmnStreamMem mem(in.data(), 4, cmnStream::AccessRead, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 64);
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(t.peek(buf, 8, n, false));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(0u, t.tell());
  ASSERT_TRUE(t.read(buf, 8, n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(0, memcmp(buf, "\x41\x00\xAC\x20", 4));
  EXPECT_STREQ(L"utf-8", t.getEncodingName());
}

TEST(CmnTranscodeUTF8, SkipsTheMark) {
  std::string in = "\xEF\xBB\xBFz";
  cmnStreamMem mem(in.data(), 4, cmnStream::AccessRead, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 64);
  ASSERT_TRUE(t.skipBOM());
  EXPECT_EQ(3u, t.tell());
  EXPECT_EQ(std::string("z\0", 2), ReadAll(t, 8));
}

TEST(CmnTranscodeUTF8, WritingEncodesAndRefusesLoneSurrogates) {
  // 20AC D83D DE00, then a lone low surrogate, then 'A'.
  const unsigned char units[] = {0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0xDC, 0x41, 0x00};
  char block[32] = {};
  cmnStreamMem mem(block, sizeof block, cmnStream::AccessWrite, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessWrite, 64);
  uint32_t n = 0;
  ASSERT_TRUE(t.write(units, sizeof units, n));
  EXPECT_EQ(sizeof units, n);
  EXPECT_EQ(0u, mem.tell());
  ASSERT_TRUE(t.flush());
  EXPECT_STREQ("\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD" "A", block);
}

TEST(CmnTranscode, ConvertersDirectly) {
  // A high surrogate followed by something else is not combined with it.
  const unsigned char units[] = {0x3D, 0xD8, 0x41, 0x00};
  unsigned char out[16];
  uint32_t in = 4, made = sizeof out;
  TranscodeUTF16toUTF8(in, units, made, out);
  EXPECT_EQ(4u, in);
  ASSERT_EQ(4u, made);
  EXPECT_EQ(0, memcmp(out, "\xEF\xBF\xBD" "A", 4));
  // A lone high surrogate at the end waits for its pair.
  in = 2;
  made = sizeof out;
  TranscodeUTF16toUTF8(in, units, made, out);
  EXPECT_EQ(0u, in);
  EXPECT_EQ(0u, made);
  // Room smaller than the character stops before it.
  const unsigned char euro[] = {0xAC, 0x20};
  in = 2;
  made = 2;
  TranscodeUTF16toUTF8(in, euro, made, out);
  EXPECT_EQ(0u, in);
  EXPECT_EQ(0u, made);
  // Decoding with room for one unit only stops before a surrogate pair.
  const unsigned char smile[] = {0xF0, 0x9F, 0x98, 0x80};
  in = 4;
  made = 2;
  TranscodeUTF8toUTF16(in, smile, made, out);
  EXPECT_EQ(0u, in);
  EXPECT_EQ(0u, made);

  wchar_t cu[2];
  EXPECT_EQ(2u, CmnCodePointToUTF16(0x1F600, cu));
  EXPECT_EQ(0xD83D, int(cu[0]));
  EXPECT_EQ(0xDE00, int(cu[1]));
  EXPECT_EQ(0u, CmnCodePointToUTF16(0x110000, cu));
  EXPECT_EQ(1u, CmnCodePointToUTF16(0xFFFF, cu));
  EXPECT_EQ(0xFFFF, int(cu[0]));
  EXPECT_EQ(2u, CmnCodePointToUTF16(0x10FFFF, cu));
  EXPECT_EQ(0xDBFF, int(cu[0]));
  EXPECT_EQ(0xDFFF, int(cu[1]));
}

TEST(CmnTranscode, SniffEncoding) {
  struct Case {
    std::string bytes;
    uint32_t code;
  } cases[] = {
      {"\xEF\xBB\xBF\x3C", cmnEncodingUTF8},
      {std::string("\xFF\xFE\x3C\x00", 4), cmnEncodingUTF16LE},
      {std::string("\x3C\x00\x3F\x00", 4), cmnEncodingUTF16LE},
      {"\x3C\x3F\x78", cmnEncodingUnknown},
      {std::string("\x00\x3C\x00", 3), cmnEncodingUnknown},
      {"\xFF\xFE", cmnEncodingUTF16LE},
      {"\x3C", cmnEncodingUnknown},
      {"\xEF\xBB\x00", cmnEncodingUnknown},
      {std::string("\x3C\x00", 2), cmnEncodingUnknown},  // two bytes: UTF-16 only with FF FE
  };
  for (const Case &c : cases) {
    cmnStreamMem mem(const_cast<char *>(c.bytes.data()), uint32_t(c.bytes.size()),
                     cmnStream::AccessRead, false);
    uint32_t code = 99;
    ASSERT_TRUE(cmnTranscode::sniffEncoding(&mem, code)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(c.code, code) << testing::PrintToString(c.bytes);
    EXPECT_EQ(0u, mem.tell());
  }
  rixtest::LogCapture log;
  cmnStreamMem empty(nullptr, 0, cmnStream::AccessRead, false);
  uint32_t code = 99;
  EXPECT_FALSE(cmnTranscode::sniffEncoding(&empty, code));
  EXPECT_EQ(99u, code);
  EXPECT_EQ(1, log.count(1, "cmnTranscode::sniffEncoding: Could not peek first three bytes of "
                            "stream; err: 0"));
}

TEST(CmnTranscode, ClosedAndWrongModeStreams) {
  std::string in = "abc";
  cmnStreamMem mem(in.data(), 3, cmnStream::AccessRead, false);
  cmnTranscodeUTF8 t(&mem, cmnStream::AccessRead, 16);
  uint32_t n;
  EXPECT_FALSE(t.write("a\0", 2, n));
  EXPECT_EQ(5u, t.getError());
  EXPECT_TRUE(t.close());
  char buf[4];
  EXPECT_FALSE(t.read(buf, 4, n));
  EXPECT_EQ(0x20000004u, t.getError());
  EXPECT_FALSE(t.skipBOM());
}

}  // namespace
