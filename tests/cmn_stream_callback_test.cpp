// Callback, read-ahead and growable memory streams: the seek rules, the
// look-ahead promise and growth. Their plain read/seek/peek behaviour is in
// the shared table of cmn_stream_test.cpp.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cmn/cmn_stream_callback.h"
#include "cmn/cmn_stream_mem.h"
#include "cmn/cmn_stream_memgrow.h"
#include "cmn/cmn_stream_readahead.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"

namespace {

// A source that records every call the callback stream makes.
struct Recorder {
  std::string data;
  uint64_t at = 0;
  std::vector<std::string> calls;
  bool seekFails = false;

  static bool Read(void *c, void *buffer, uint32_t size, uint32_t &count) {
    Recorder *r = static_cast<Recorder *>(c);
    r->calls.push_back("read " + std::to_string(size));
    uint64_t left = r->at < r->data.size() ? r->data.size() - r->at : 0;
    count = size < left ? size : static_cast<uint32_t>(left);
    memcpy(buffer, r->data.data() + r->at, count);
    r->at += count;
    return true;
  }
  static bool FailRead(void *, void *, uint32_t, uint32_t &) { return false; }
  static uint64_t Seek(void *c, int64_t offset, uint32_t origin) {
    Recorder *r = static_cast<Recorder *>(c);
    r->calls.push_back("seek " + std::to_string(offset) + " " + std::to_string(origin));
    if (r->seekFails) return cmnStream::SeekFailed;
    int64_t base = origin == 1 ? int64_t(r->at) : origin == 2 ? int64_t(r->data.size()) : 0;
    r->at = uint64_t(base + offset);
    return r->at;
  }
};

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 31 + i / 256);
  return s;
}

cmnStreamCallback MakeCallback(Recorder &r, uint32_t flags, uint64_t limit) {
  return cmnStreamCallback(&r, &Recorder::Read, nullptr, &Recorder::Seek, cmnStream::AccessRead,
                           flags, limit);
}

TEST(CmnStreamCallback, EverySeekPassesWithFlagSeekable) {
  Recorder r;
  r.data = Bytes(100);
  cmnStreamCallback s = MakeCallback(r, cmnStream::FlagSeekable, 0);
  EXPECT_EQ(40u, s.seek(40, 0));
  EXPECT_EQ(30u, s.seek(-10, 1));
  EXPECT_EQ(95u, s.seek(-5, 2));
  EXPECT_EQ((std::vector<std::string>{"seek 40 0", "seek -10 1", "seek -5 2"}), r.calls);
  EXPECT_EQ(95u, s.tell());
  // A failing source leaves the position.
  r.seekFails = true;
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(3, 0));
  EXPECT_EQ(95u, s.tell());
}

TEST(CmnStreamCallback, SkipReadsItsWayPastTheLimit) {
  Recorder r;
  r.data = Bytes(6000);
  cmnStreamCallback s = MakeCallback(r, cmnStream::FlagSkip, 100);
  EXPECT_EQ(60u, s.seek(60, 0));
  EXPECT_EQ(150u, s.seek(150, 0));
  EXPECT_EQ((std::vector<std::string>{"seek 60 0", "seek 100 0", "read 50"}), r.calls);
  r.calls.clear();
  EXPECT_EQ(5000u, s.seek(4850, 1));
  std::vector<std::string> expected = {"seek 100 0"};
  for (int i = 0; i < 4; ++i) expected.push_back("read 1024");
  expected.push_back("read 804");
  EXPECT_EQ(expected, r.calls);
  // The bytes after the skip are the source's own.
  char b[4];
  uint32_t n = 0;
  ASSERT_TRUE(s.read(b, 4, n));
  EXPECT_EQ(r.data.substr(5000, 4), std::string(b, 4));

  // A source that ends first stops the seek instead of looping.
  r.calls.clear();
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(9000, 0));
  EXPECT_EQ(0x20000002u, s.getError());
  // A source that cannot reach the limit: nothing is read from the wrong
  // place.
  r.calls.clear();
  r.seekFails = true;
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(200, 0));
  EXPECT_EQ((std::vector<std::string>{"seek 100 0"}), r.calls);
}

TEST(CmnStreamCallback, BackWindowAndRefusals) {
  Recorder r;
  r.data = Bytes(200);
  cmnStreamCallback s = MakeCallback(r, cmnStream::FlagSeekable | cmnStream::FlagSkip, 100);
  s.setBackWindow(20);
  EXPECT_EQ(cmnStream::FlagWindow, s.getFlags());
  rixtest::LogCapture log;
  const struct {
    int64_t offset;
    uint32_t origin;
    uint64_t result;  // all ones: refused
  } cases[] = {
      {85, 0, 85}, {100, 0, 100}, {80, 0, 80}, {79, 0, cmnStream::SeekFailed},
      {101, 0, cmnStream::SeekFailed}, {5, 1, cmnStream::SeekFailed},  // forward from 80
      {-10, 1, cmnStream::SeekFailed},                                 // 70: outside
      {0, 2, cmnStream::SeekFailed},
  };
  for (const auto &c : cases) {
    uint64_t before = s.tell();
    EXPECT_EQ(c.result, s.seek(c.offset, c.origin)) << c.offset << " " << c.origin;
    if (c.result == cmnStream::SeekFailed) {
      // A refused seek says so and moves nothing.
      EXPECT_EQ(before, s.tell());
      EXPECT_EQ(0x20000003u, s.getError());
    }
  }
  EXPECT_EQ(90u, s.seek(90, 0));
  EXPECT_EQ(85u, s.seek(-5, 1));
  EXPECT_TRUE(log.contains("cmnStreamCallback::seek: Seek refused"));
}

TEST(CmnStreamCallback, WithoutSeekFunctionOrWithBadOrigins) {
  Recorder r;
  cmnStreamCallback s(&r, &Recorder::Read, nullptr, nullptr, cmnStream::AccessRead,
                      cmnStream::FlagSeekable, 0);
  for (uint32_t origin : {0u, 1u, 2u}) {
    EXPECT_EQ(cmnStream::SeekFailed, s.seek(0, origin));
    EXPECT_EQ(0x20000003u, s.getError());
  }
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(0, 3));
  EXPECT_EQ(87u, s.getError());
  Recorder r2;
  cmnStreamCallback s2 = MakeCallback(r2, cmnStream::FlagSkip, 100);
  EXPECT_EQ(cmnStream::SeekFailed, s2.seek(-1, 1));
  EXPECT_EQ(87u, s2.getError());
  EXPECT_TRUE(r2.calls.empty());
}

TEST(CmnStreamCallback, ReadsWritesAndTheirFailures) {
  Recorder r;
  r.data = "abcdef";
  char b[8];
  uint32_t n = 0;
  cmnStreamCallback s = MakeCallback(r, 0, 0);
  ASSERT_TRUE(s.read(b, 4, n));
  EXPECT_EQ("abcd", std::string(b, n));
  EXPECT_EQ(4u, s.tell());
  EXPECT_FALSE(s.write("x", 1, n));  // no write access
  EXPECT_EQ(5u, s.getError());
  EXPECT_FALSE(s.isError());

  cmnStreamCallback failing(&r, &Recorder::FailRead, nullptr, nullptr, cmnStream::AccessRead, 0,
                            0);
  EXPECT_FALSE(failing.read(b, 4, n));
  EXPECT_EQ(0x20000002u, failing.getError());
  EXPECT_TRUE(failing.isError());
  EXPECT_FALSE(failing.read(b, 4, n));  // stays in error

  std::string sink;
  auto write = [](void *c, const void *buffer, uint32_t size, uint32_t &count) {
    static_cast<std::string *>(c)->append(static_cast<const char *>(buffer), size);
    count = size;
    return true;
  };
  cmnStreamCallback w(&sink, nullptr, write, nullptr, cmnStream::AccessWrite, 0, 0);
  ASSERT_TRUE(w.write("hello", 5, n));
  EXPECT_EQ("hello", sink);
  EXPECT_EQ(5u, w.tell());
  EXPECT_FALSE(w.read(b, 1, n));
  EXPECT_EQ(5u, w.getError());
}

// ---------------------------------------------------------------------------

// A link that hands out at most `piece` bytes a read and gives nothing on
// the reads listed in `dry` (counted from 1), as a pipe may.
class PieceStream : public cmnStreamMem {
 public:
  PieceStream(const std::string &data, uint32_t piece)
      : cmnStreamMem(const_cast<char *>(data.data()), static_cast<uint32_t>(data.size()),
                     AccessRead, false),
        piece_(piece) {}
  bool read(void *buffer, uint32_t size, uint32_t &count) override {
    ++reads;
    for (int d : dry) {
      if (d == reads) {
        count = 0;
        return true;
      }
    }
    return cmnStreamMem::read(buffer, size < piece_ ? size : piece_, count);
  }
  uint64_t seek(int64_t offset, uint32_t origin) override {
    if (noSeek) {
      setError(cmnErrSeekNotSupported, false);
      return SeekFailed;
    }
    return cmnStreamMem::seek(offset, origin);
  }
  std::vector<int> dry;
  int reads = 0;
  bool noSeek = false;

 private:
  uint32_t piece_;
};

// Random reads and seeks against the source itself: every byte handed out
// is the source's byte at that position, the look-ahead is kept while the
// limit allows, and the link is never taken past the limit.
TEST(CmnStreamReadAhead, KeepsTheLookAheadAndHandsOutTheRightBytes) {
  std::string data = Bytes(1000);
  std::mt19937 rng(7);
  for (uint32_t piece : {3u, 1000u}) {
    PieceStream link(data, piece);
    link.addRef();  // lives on the stack
    const uint32_t kLimit = 700, kWindow = 16;
    cmnStreamReadAhead s(&link, kWindow, kLimit, 4);
    uint64_t at = 0;
    for (int i = 0; i < 2000; ++i) {
      SCOPED_TRACE(std::to_string(piece) + " op " + std::to_string(i));
      uint32_t look = rng() % (kWindow + 1);
      if (rng() % 3 == 0) {
        int64_t target = int64_t(at) + int64_t(rng() % 40) - 8;
        uint64_t r = s.seek(target, 0, look);
        if (r != cmnStream::SeekFailed) {
          ASSERT_EQ(uint64_t(target), r);
          at = r;
        } else {
          ASSERT_EQ(at, s.tell());
          s.clearError();
        }
      } else {
        char b[64];
        uint32_t want = rng() % 40, n = 0;
        ASSERT_TRUE(s.read(b, want, n, look));
        uint32_t expected = std::min<uint64_t>(want, kLimit - at);
        ASSERT_EQ(expected, n);
        ASSERT_EQ(data.substr(at, n), std::string(b, n));
        at += n;
      }
      ASSERT_EQ(at, s.tell());
      ASSERT_LE(s.getConsumed(), kLimit);
      ASSERT_LE(link.tell(), kLimit);
      if (s.getConsumed() < kLimit) {
        ASSERT_GE(s.getUnread(), look);
      }
    }
  }
}

TEST(CmnStreamReadAhead, ShortLinkReadsLeaveNoStaleBytes) {
  std::string data = Bytes(300);
  PieceStream link(data, 5);
  link.addRef();
  link.dry = {4, 9, 10};  // refills that come back empty
  cmnStreamReadAhead s(&link, 32, 300, 16);
  rixtest::LogCapture log;
  std::string got;
  for (int i = 0; i < 400 && got.size() < data.size(); ++i) {
    char b[7];
    uint32_t n = 0;
    ASSERT_TRUE(s.read(b, 7, n));
    got.append(b, n);
    ASSERT_EQ(data.substr(0, got.size()), got);
    ASSERT_EQ(got.size(), s.tell());
  }
  EXPECT_EQ(data, got);
  EXPECT_TRUE(log.contains("cmnStream::read: Fail: brs: 1; requested: "));

  // A source shorter than the limit ends where its data ends.
  std::string few = Bytes(50);
  PieceStream shortLink(few, 50);
  shortLink.addRef();
  cmnStreamReadAhead t(&shortLink, 16, 100, 8);
  std::string all;
  char b[200];
  uint32_t n = 0;
  do {
    ASSERT_TRUE(t.read(b, 13, n));
    all.append(b, n);
  } while (n != 0);
  EXPECT_EQ(few, all);
}

TEST(CmnStreamReadAhead, SeeksFromTheLimitAndOutOfReach) {
  std::string data = Bytes(200);
  PieceStream link(data, 200);
  link.addRef();
  cmnStreamReadAhead s(&link, 16, 100, 8);
  EXPECT_EQ(90u, s.seek(10, 2));
  char b[32];
  uint32_t n = 0;
  ASSERT_TRUE(s.read(b, 32, n));
  EXPECT_EQ(data.substr(90, 10), std::string(b, n));  // the limit ends the region
  EXPECT_EQ(100u, s.getConsumed());
  // Behind the window there is nothing to go back to.
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(0, 0));
  EXPECT_EQ(87u, s.getError());
  EXPECT_EQ(100u, s.tell());
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(1, 1));  // past the limit
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(-1, 2));
  EXPECT_EQ(100u, s.tell());
  EXPECT_FALSE(s.write("x", 1, n));

  // A link that cannot move forward: the seek fails rather than counting
  // bytes it never skipped.
  PieceStream fixed(data, 200);
  fixed.addRef();
  fixed.noSeek = true;
  cmnStreamReadAhead u(&fixed, 8, 200, 4);
  EXPECT_EQ(cmnStream::SeekFailed, u.seek(50, 0));
  EXPECT_EQ(0x20000003u, u.getError());
  EXPECT_EQ(0u, u.tell());
  ASSERT_TRUE(u.read(b, 3, n));
  EXPECT_EQ(data.substr(0, 3), std::string(b, n));
}

TEST(CmnStreamReadAhead, LongReadsGoStraightToTheLinkWithinTheLimit) {
  std::string data = Bytes(1000);
  PieceStream link(data, 1000);
  link.addRef();
  cmnStreamReadAhead s(&link, 8, 100, 4);
  std::vector<char> b(300);
  uint32_t n = 0;
  ASSERT_TRUE(s.read(b.data(), 300, n));
  EXPECT_EQ(100u, n);
  EXPECT_EQ(data.substr(0, 100), std::string(b.data(), n));
  EXPECT_EQ(100u, link.tell());
}

// The window holds what lies right before the link's position only while
// nothing went past it. A long read or a forward seek that ends at the
// limit takes no refill, so a step back from there must not reach the
// bytes the window held before: it gets the right bytes or fails.
TEST(CmnStreamReadAhead, ASeekBackAfterReachingTheLimitPastTheWindow) {
  std::string data = Bytes(200);
  struct Case {
    const char *name;
    bool longRead;  // else a forward seek to the limit
  };
  for (const Case &c : {Case{"long read", true}, Case{"seek", false}}) {
    SCOPED_TRACE(c.name);
    PieceStream link(data, 200);
    link.addRef();
    cmnStreamReadAhead s(&link, 16, 40, 0);
    char b[64];
    uint32_t n = 0;
    ASSERT_TRUE(s.read(b, 4, n));  // the window now holds 4..20
    if (c.longRead) {
      ASSERT_TRUE(s.read(b, 36, n));
      ASSERT_EQ(36u, n);
      EXPECT_EQ(data.substr(4, 36), std::string(b, n));
    } else {
      ASSERT_EQ(40u, s.seek(40, 0));
    }
    ASSERT_EQ(40u, s.tell());
    uint64_t back = s.seek(-4, 1);
    if (back == cmnStream::SeekFailed) {
      EXPECT_EQ(87u, s.getError());
      EXPECT_EQ(40u, s.tell());
    } else {
      ASSERT_EQ(36u, back);
      ASSERT_TRUE(s.read(b, 4, n));
      EXPECT_EQ(data.substr(36, n), std::string(b, n));
    }
  }
}

// ---------------------------------------------------------------------------

TEST(CmnStreamMemGrow, GrowsOnWriteAndSeek) {
  cmnStreamMemGrow s;
  EXPECT_EQ(0u, s.getCapacity());
  uint32_t n = 0;
  ASSERT_TRUE(s.write("0123456789", 10, n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ(4096u, s.getCapacity());
  EXPECT_EQ(10u, s.getSize());
  EXPECT_EQ(5000u, s.seek(5000, 0));
  EXPECT_GE(s.getCapacity(), 5000u);
  EXPECT_EQ(10u, s.getSize());
  char b[16];
  ASSERT_TRUE(s.read(b, 16, n));
  EXPECT_EQ(0u, n);
  ASSERT_TRUE(s.write("ab", 2, n));
  EXPECT_EQ(5002u, s.getSize());
  // The gap reads as zeros.
  EXPECT_EQ(4998u, s.seek(4998, 0));
  ASSERT_TRUE(s.read(b, 16, n));
  EXPECT_EQ(std::string("\0\0ab", 4), std::string(b, n));
  EXPECT_EQ(0u, s.seek(0, 0));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(-1, 1));
  EXPECT_EQ(87u, s.getError());
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(INT64_MAX, 1));
  EXPECT_EQ(5002u, s.seek(0, 2));
  // One large write grows by what it needs.
  std::string big = Bytes(20000);
  ASSERT_TRUE(s.write(big.data(), 20000, n));
  EXPECT_EQ(25002u, s.getCapacity());
  EXPECT_EQ(0u, memcmp(s.getData() + 5002, big.data(), 20000));
}

TEST(CmnStreamMemGrow, AFailedGrowthKeepsTheData) {
  cmnStreamMemGrow s(16);
  uint32_t n = 0;
  ASSERT_TRUE(s.write("abc", 3, n));
  std::string more = Bytes(100);
  PalSetAllocFailAt(PalGetAllocCount());
  EXPECT_FALSE(s.write(more.data(), 100, n));
  PalSetAllocFailAt(0);
  EXPECT_EQ(8u, s.getError());
  EXPECT_EQ(3u, s.getSize());
  EXPECT_EQ(0, memcmp(s.getData(), "abc", 3));
  PalSetAllocFailAt(PalGetAllocCount());
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(1000, 0));
  PalSetAllocFailAt(0);
  EXPECT_EQ(3u, s.tell());
  // Past 4 GiB nothing can grow.
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(int64_t(1) << 33, 0));
  EXPECT_EQ(8u, s.getError());
  s.abort();
  EXPECT_FALSE(s.write("x", 1, n));
  EXPECT_FALSE(s.read(&n, 1, n));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(0, 0));
}

}  // namespace
