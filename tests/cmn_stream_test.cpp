// The stream interface, copy, memory, linked and buffered streams, and one
// table of read/seek/peek cases run over every readable stream class.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_stream.h"
#include "cmn/cmn_stream_buffered.h"
#include "cmn/cmn_stream_callback.h"
#include "cmn/cmn_stream_linked.h"
#include "cmn/cmn_stream_mem.h"
#include "cmn/cmn_stream_memgrow.h"
#include "cmn/cmn_stream_readahead.h"
#include "cmn/cmn_stream_resource.h"
#include "cmn/cmn_transcode.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"
#include "winapi/file.h"
#include "winapi/resource.h"
#include "winapi/winconfig.h"

namespace {

// A scripted stream: yields its bytes in pieces of at most `piece`, takes
// at most `take` bytes per write, and can be told to fail or throw.
class ScriptStream : public cmnStream {
 public:
  explicit ScriptStream(std::string data = "", uint32_t piece = 0xFFFFFFFF)
      : cmnStream(AccessRead | AccessWrite), data_(std::move(data)), piece_(piece) {}
  ~ScriptStream() override {
    if (destroyed) *destroyed = true;
  }
  bool peek(void *, uint32_t, uint32_t &count, bool) override {
    count = 0;
    return true;
  }
  bool read(void *buffer, uint32_t size, uint32_t &count) override {
    ++reads;
    if (throwOnRead == 1) throw cmnException(cmnErrImageDecodeFailed, "ScriptStream::read", "t");
    if (throwOnRead == 2) throw std::runtime_error("boom");
    if (failRead) {
      setError(cmnErrIOError, true);
      return false;
    }
    uint32_t n = std::min<uint64_t>({size, piece_, data_.size() - at_});
    memcpy(buffer, data_.data() + at_, n);
    at_ += n;
    count = n;
    position += n;
    return true;
  }
  bool write(const void *buffer, uint32_t size, uint32_t &count) override {
    uint32_t n = std::min(size, take);
    written.append(static_cast<const char *>(buffer), n);
    count = n;
    position += n;
    return true;
  }
  uint64_t seek(int64_t, uint32_t) override { return SeekFailed; }

  std::string written;
  uint32_t take = 0xFFFFFFFF;
  bool failRead = false;
  int throwOnRead = 0;
  int reads = 0;
  bool *destroyed = nullptr;

 private:
  std::string data_;
  uint32_t piece_;
  size_t at_ = 0;
};

TEST(CmnStream, BaseDefaults) {
  ScriptStream s;
  try {
    s.getSize();
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(50u, e.code);
    EXPECT_STREQ("cmnStream::getSize: Not supported", e.what());
  }
  EXPECT_EQ(50u, s.getError());
  EXPECT_FALSE(s.isError());
  uint64_t size = 7;
  EXPECT_FALSE(s.getSizeNoThrow(size));
  EXPECT_EQ(7u, size);

  s.abort();
  EXPECT_EQ(0x20000001u, s.getError());
  EXPECT_TRUE(s.isError());
  s.setError(5, false);  // never clears the flag
  EXPECT_TRUE(s.isError());
  s.clearError();
  EXPECT_EQ(0u, s.getError());
  EXPECT_FALSE(s.isError());
  EXPECT_TRUE(s.activate());
  EXPECT_TRUE(s.deactivate());
  EXPECT_TRUE(s.flush());
  EXPECT_TRUE(s.close());
  EXPECT_FALSE(s.query(1));
  EXPECT_FALSE(s.isEOF());
  EXPECT_TRUE(s.isValid());
}

TEST(CmnStream, LastReleaseDestroys) {
  bool destroyed = false;
  ScriptStream *s = new ScriptStream;
  s->destroyed = &destroyed;
  EXPECT_TRUE(s->addRef());
  s->release();
  EXPECT_FALSE(destroyed);
  s->release();
  EXPECT_TRUE(destroyed);
}

TEST(CmnStreamCopy, ToTheEndAndByCount) {
  ScriptStream empty;
  ScriptStream dest;
  EXPECT_TRUE(dest.copy(&empty, 0, 16));
  EXPECT_EQ("", dest.written);

  std::string text(1000, 'x');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  ScriptStream src(text, 7);
  ScriptStream all;
  EXPECT_TRUE(all.copy(&src, 0, 64));
  EXPECT_EQ(text, all.written);

  ScriptStream src2(text, 7);
  ScriptStream part;
  EXPECT_TRUE(part.copy(&src2, 300, 64));
  EXPECT_EQ(text.substr(0, 300), part.written);
}

TEST(CmnStreamCopy, ShortWritesLoseNoBytes) {
  std::string text = "The quick brown fox jumps over the lazy dog";
  for (uint64_t count : {uint64_t(0), uint64_t(text.size())}) {
    ScriptStream src(text);
    ScriptStream dest;
    dest.take = 3;
    EXPECT_TRUE(dest.copy(&src, count, 16));
    EXPECT_EQ(text, dest.written) << count;
  }
  // A destination that takes nothing fails instead of reporting success.
  ScriptStream src(text);
  ScriptStream full;
  full.take = 0;
  rixtest::LogCapture log;
  EXPECT_FALSE(full.copy(&src, 0, 16));
  EXPECT_EQ(0x20000002u, full.getError());
  EXPECT_EQ(1, log.count("cmnStream::copy: Failed to write buffer to dest stream; err: 536870914"));
  // A memory stream too small for the data.
  char block[10];
  cmnStreamMem small(block, sizeof block, cmnStream::AccessWrite, false);
  ScriptStream src2(text);
  EXPECT_FALSE(small.copy(&src2, text.size(), 8));
  EXPECT_EQ(0, memcmp(block, text.data(), 10));
}

TEST(CmnStreamCopy, Failures) {
  rixtest::LogCapture log;
  ScriptStream four("abcd");
  ScriptStream dest;
  EXPECT_FALSE(dest.copy(&four, 10, 4));
  EXPECT_EQ("abcd", dest.written);
  EXPECT_EQ(1, log.count(1, "cmnStream::copy: Unexpected end reading source stream"));

  ScriptStream src("abc");
  ScriptStream broken;
  broken.abort();
  EXPECT_FALSE(broken.copy(&src, 0, 4));
  EXPECT_EQ(0, src.reads);
  EXPECT_EQ(1, log.count("Destination stream is in error state; err: 536870913"));

  ScriptStream bad("abc");
  bad.setError(cmnErrIOError, true);
  ScriptStream d2;
  EXPECT_FALSE(d2.copy(&bad, 0, 4));
  EXPECT_EQ(cmnErrIOError, d2.getError());

  ScriptStream failing("abc");
  failing.failRead = true;
  ScriptStream d3;
  EXPECT_FALSE(d3.copy(&failing, 0, 4));
  EXPECT_EQ(cmnErrIOError, d3.getError());
  EXPECT_EQ(1, log.count("Failed to read from source stream; sz: 4, err: 536870914"));

  ScriptStream thrower("abc");
  thrower.throwOnRead = 1;
  ScriptStream d4;
  EXPECT_FALSE(d4.copy(&thrower, 0, 4));
  EXPECT_EQ(cmnErrImageDecodeFailed, d4.getError());
  EXPECT_EQ(1, log.count("Exception - Image Decode Failed"));

  ScriptStream foreign("abc");
  foreign.throwOnRead = 2;
  ScriptStream d5;
  EXPECT_FALSE(d5.copy(&foreign, 0, 4));
  EXPECT_EQ(cmnErrIOError, d5.getError());  // the known code, not the empty store's 0
  EXPECT_EQ(1, log.count("Exception - I/O Error"));

  // No buffer: out of memory.
  ScriptStream plenty("abc");
  ScriptStream d6;
  PalSetAllocFailAt(PalGetAllocCount());
  EXPECT_FALSE(d6.copy(&plenty, 0, 4));
  PalSetAllocFailAt(0);
  EXPECT_EQ(cmnErrOutOfMemory, d6.getError());
  EXPECT_EQ(0, plenty.reads);

  ScriptStream src7("abc");
  ScriptStream d7;
  EXPECT_FALSE(d7.copy(&src7, 0, 0));
  EXPECT_EQ(cmnErrInvalidParameters, d7.getError());
}

// ---------------------------------------------------------------------------

TEST(CmnStreamMem, ReadWriteSeek) {
  char block[11] = "0123456789";
  cmnStreamMem s(block, 10, cmnStream::AccessRead | cmnStream::AccessWrite, false);
  EXPECT_EQ(cmnStream::FlagSeekable | cmnStream::FlagSkip, s.getFlags());
  char buf[16] = {};
  uint32_t n = 0;
  EXPECT_EQ(8u, s.seek(8, 0));
  EXPECT_TRUE(s.read(buf, 4, n));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(0, memcmp(buf, "89", 2));
  EXPECT_TRUE(s.read(buf, 4, n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(10u, s.seek(10, 0));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(11, 0));
  EXPECT_EQ(87u, s.getError());
  EXPECT_FALSE(s.isError());
  EXPECT_EQ(0u, s.seek(0, 0));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(-1, 1));
  EXPECT_EQ(7u, s.seek(-3, 2));
  EXPECT_EQ(7u, s.seek(7, 9));  // any other origin is the start
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(INT64_MIN, 1));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(INT64_MAX, 2));
  EXPECT_EQ(8u, s.seek(8, 0));
  EXPECT_TRUE(s.write("abcde", 5, n));
  EXPECT_EQ(2u, n);
  EXPECT_STREQ("01234567ab", block);
  EXPECT_TRUE(s.write("x", 1, n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(10u, s.getSize());
  EXPECT_EQ(3u, s.seek(3, 0));
  EXPECT_TRUE(s.peek(buf, 2, n, false));
  EXPECT_EQ(3u, s.tell());

  cmnStreamMem ro(block, 10, cmnStream::AccessRead, false);
  EXPECT_FALSE(ro.write("q", 1, n));
  EXPECT_EQ(5u, ro.getError());
  EXPECT_EQ(0u, ro.tell());
  cmnStreamMem wo(block, 10, cmnStream::AccessWrite, false);
  EXPECT_FALSE(wo.read(buf, 1, n));
  EXPECT_EQ(5u, wo.getError());
  wo.abort();
  EXPECT_EQ(cmnStream::SeekFailed, wo.seek(0, 0));
}

TEST(CmnStreamMem, OwnedBlockIsFreed) {
  void *block = malloc(32);
  cmnStreamMem *s = new cmnStreamMem(block, 32, cmnStream::AccessRead, true);
  EXPECT_TRUE((s->getFlags() & cmnStream::FlagOwnsBlock) != 0);
  s->release();  // leak checkers see the block go
}

// A source whose size is unknown (getSize throws), yielding small pieces.
TEST(CmnStreamMem, CopiesWholeSources) {
  std::string text(100000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 7 + i / 251);
  ScriptStream unknown(text, 1000);
  cmnStreamMem copy(&unknown);
  ASSERT_EQ(text.size(), copy.getSize());
  EXPECT_EQ(0, memcmp(copy.getData(), text.data(), text.size()));
  EXPECT_EQ(cmnStream::FlagOwnsBlock, copy.getFlags());
  EXPECT_EQ(cmnStream::AccessRead, copy.getAccessMode());

  // A source of known size, from its current position.
  cmnStreamMem known(text.data(), 5000, cmnStream::AccessRead, false);
  known.seek(1000, 0);
  cmnStreamMem tail(&known);
  ASSERT_EQ(4000u, tail.getSize());
  EXPECT_EQ(0, memcmp(tail.getData(), text.data() + 1000, 4000));

  // Over a buffered stream, whose size query moves it to its end.
  cmnStreamMem base(text.data(), 3000, cmnStream::AccessRead, false);
  cmnStreamBuffered buffered(&base, cmnStream::AccessRead, 64);
  char skip[10];
  uint32_t n;
  buffered.read(skip, 10, n);
  cmnStreamMem fromBuffered(&buffered);
  ASSERT_EQ(2990u, fromBuffered.getSize());
  EXPECT_EQ(0, memcmp(fromBuffered.getData(), text.data() + 10, 2990));
}

TEST(CmnStreamMem, CopyFailureCarriesTheKnownCode) {
  ScriptStream failing("abc");
  failing.failRead = true;
  try {
    cmnStreamMem copy(&failing);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrIOError, e.code);
    EXPECT_STREQ("cmnStreamMem::cmnStreamMem: ctor failed", e.what());
  }
  ScriptStream thrower("abc");
  thrower.throwOnRead = 1;
  try {
    cmnStreamMem copy(&thrower);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrImageDecodeFailed, e.code);
  }
}

// ---------------------------------------------------------------------------

class PlainLinked : public cmnStreamLinked {
 public:
  using cmnStreamLinked::cmnStreamLinked;
  bool peek(void *, uint32_t, uint32_t &, bool) override { return false; }
  bool read(void *, uint32_t, uint32_t &) override { return false; }
  bool write(const void *, uint32_t, uint32_t &) override { return false; }
  uint64_t seek(int64_t, uint32_t) override { return SeekFailed; }
};

TEST(CmnStreamLinked, AccessModesFlagsAndErrors) {
  char block[4];
  cmnStreamMem writeOnly(block, 4, cmnStream::AccessWrite, false);
  try {
    PlainLinked bad(&writeOnly, cmnStream::AccessRead);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(5u, e.code);
    EXPECT_STREQ("cmnStreamLinked::_setLink: Incompatible access modes; lam: 2, acm: 1",
                 e.what());
  }
  cmnStreamMem mem(block, 4, cmnStream::AccessRead | cmnStream::AccessWrite, false);
  mem.seek(2, 0);
  {
    PlainLinked linked(&mem, cmnStream::AccessRead);
    EXPECT_EQ(mem.getFlags() & 0xFFF, linked.getFlags());
    EXPECT_EQ(0u, linked.tell());
    EXPECT_EQ(&mem, linked.getLink());
    mem.seek(9, 0);  // fails with 87
    EXPECT_EQ(87u, linked.getError());
    EXPECT_FALSE(linked.isError());
    mem.abort();
    EXPECT_TRUE(linked.isError());
    linked.setError(cmnErrGeneral, false);
    EXPECT_EQ(31u, linked.getError());
    linked.setLink(nullptr);
    EXPECT_EQ(nullptr, linked.getLink());
    EXPECT_FALSE(linked.isEOF());
  }
}

TEST(CmnStreamLinked, HoldsOneReferenceOnItsLink) {
  bool destroyed = false;
  ScriptStream *link = new ScriptStream("abc");
  link->destroyed = &destroyed;
  PlainLinked *linked = new PlainLinked(link, cmnStream::AccessRead);
  link->release();  // the creator lets go
  EXPECT_FALSE(destroyed);
  linked->release();
  EXPECT_TRUE(destroyed);
}

TEST(CmnStreamLinked, RelinkingTheSameLinkKeepsIt) {
  bool destroyed = false;
  ScriptStream *link = new ScriptStream("abc");
  link->destroyed = &destroyed;
  PlainLinked linked(link, cmnStream::AccessRead);
  link->release();  // the linked stream holds the only reference
  linked.setLink(linked.getLink());
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(link, linked.getLink());
  linked.setLink(nullptr);
  EXPECT_TRUE(destroyed);

  // A refused link leaves the stream unlinked, holding no reference on it.
  struct ReadOnly : cmnStreamMem {
    bool *gone;
    explicit ReadOnly(bool *g) : cmnStreamMem(nullptr, 0, AccessRead, false), gone(g) {}
    ~ReadOnly() override { *gone = true; }
  };
  bool refusedGone = false;
  ReadOnly *refused = new ReadOnly(&refusedGone);
  PlainLinked writer(nullptr, cmnStream::AccessWrite);
  EXPECT_THROW(writer.setLink(refused), cmnException);
  EXPECT_EQ(nullptr, writer.getLink());
  refused->release();
  EXPECT_TRUE(refusedGone);
}

// ---------------------------------------------------------------------------

TEST(CmnStreamBuffered, ReadPeekSeekSize) {
  char text[] = "0123456789";
  cmnStreamMem mem(text, 10, cmnStream::AccessRead, false);
  cmnStreamBuffered s(&mem, cmnStream::AccessRead, 4);
  char buf[16] = {};
  uint32_t n = 0;
  EXPECT_TRUE(s.peek(buf, 6, n, false));
  EXPECT_EQ(4u, n);  // one fill, never more than the capacity
  EXPECT_TRUE(s.read(buf, 2, n));
  EXPECT_TRUE(s.peek(buf, 6, n, true));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(0, memcmp(buf, "23", 2));
  EXPECT_EQ(4u, mem.tell());  // the partial peek read nothing more

  EXPECT_EQ(0u, s.seek(0, 0));
  EXPECT_TRUE(s.read(buf, 10, n));
  EXPECT_EQ(10u, n);
  EXPECT_EQ(0, memcmp(buf, text, 10));
  EXPECT_EQ(10u, s.tell());
  EXPECT_TRUE(s.read(buf, 10, n));
  EXPECT_EQ(0u, n);

  EXPECT_EQ(3u, s.seek(3, 0));
  EXPECT_EQ(0u, s.seek(-100, 1));
  EXPECT_EQ(10u, s.getSize());
  EXPECT_EQ(10u, s.tell());
}

TEST(CmnStreamBuffered, WritesReachTheLinkWhenTheBufferFills) {
  char block[32] = {};
  cmnStreamMem mem(block, sizeof block, cmnStream::AccessWrite, false);
  {
    cmnStreamBuffered s(&mem, cmnStream::AccessWrite, 4);
    uint32_t n = 0;
    EXPECT_TRUE(s.write("abc", 3, n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0u, mem.tell());
    EXPECT_TRUE(s.flush());
    EXPECT_EQ(3u, mem.tell());
    EXPECT_TRUE(s.write("defghijkl", 9, n));
    EXPECT_EQ(9u, n);
    EXPECT_EQ(11u, mem.tell());  // 8 passed on, 1 kept
    EXPECT_EQ(12u, s.tell());
  }
  EXPECT_EQ(12u, mem.tell());  // destruction writes the rest
  EXPECT_STREQ("abcdefghijkl", block);

  cmnStreamMem mem2(block, sizeof block, cmnStream::AccessWrite, false);
  cmnStreamBuffered s2(&mem2, cmnStream::AccessWrite, 8);
  uint32_t n = 0;
  s2.write("xy", 2, n);
  // A seek first hands the unwritten bytes to the link.
  EXPECT_EQ(5u, s2.seek(5, 0));
  s2.write("z", 1, n);
  EXPECT_TRUE(s2.close());
  EXPECT_EQ(0, memcmp(block, "xycdezgh", 8));
  char r;
  EXPECT_FALSE(s2.write("q", 1, n));
  EXPECT_EQ(0x20000004u, s2.getError());
  EXPECT_FALSE(s2.isError());
  EXPECT_FALSE(s2.read(&r, 1, n));
  EXPECT_EQ(cmnStream::SeekFailed, s2.seek(0, 0));
}

TEST(CmnStreamBuffered, UnwrittenBytesAreNotDroppedOnClose) {
  char block[4];
  cmnStreamMem mem(block, sizeof block, cmnStream::AccessWrite, false);
  cmnStreamBuffered s(&mem, cmnStream::AccessWrite, 16);
  uint32_t n = 0;
  EXPECT_TRUE(s.write("abcdefgh", 8, n));
  EXPECT_FALSE(s.close());  // the link took 4 of 8
  EXPECT_EQ(0x20000002u, s.getError());
}

TEST(CmnStreamBuffered, ModeAndLinkFailuresShowThrough) {
  char text[] = "0123456789";
  cmnStreamMem mem(text, 10, cmnStream::AccessRead, false);
  cmnStreamBuffered s(&mem, cmnStream::AccessRead, 4);
  uint32_t n;
  EXPECT_FALSE(s.write("x", 1, n));
  EXPECT_EQ(5u, s.getError());
  s.clearError();
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(20, 0));
  EXPECT_EQ(87u, s.getError());  // the link's error
  mem.abort();
  char b[4];
  EXPECT_FALSE(s.read(b, 4, n));
  EXPECT_TRUE(s.isError());
}

TEST(CmnStreamBufferedP, LinkStandsAfterTheLastConsumedByte) {
  char text[] = "0123456789";
  cmnStreamMem mem(text, 10, cmnStream::AccessRead, false);
  {
    cmnStreamBufferedP p(&mem, cmnStream::AccessRead, 8);
    char buf[8] = {};
    uint32_t n = 0;
    EXPECT_TRUE(p.read(buf, 3, n));
    EXPECT_EQ(3u, n);
    EXPECT_EQ(3u, p.tell());
    EXPECT_EQ(0u, mem.tell());  // only peeked so far
    EXPECT_TRUE(p.peek(buf, 4, n, false));
    EXPECT_EQ(0, memcmp(buf, "3456", 4));
    EXPECT_TRUE(p.read(buf, 6, n));
    EXPECT_EQ(0, memcmp(buf, "345678", 6));
    EXPECT_EQ(9u, p.tell());
    EXPECT_EQ(6u, p.seek(6, 0));
    EXPECT_TRUE(p.read(buf, 1, n));
    EXPECT_EQ('6', buf[0]);
    EXPECT_TRUE(p.close());
  }
  EXPECT_EQ(7u, mem.tell());
}

// A memory stream whose seeks can be made to fail.
class SeekFailMem : public cmnStreamMem {
 public:
  using cmnStreamMem::cmnStreamMem;
  uint64_t seek(int64_t offset, uint32_t origin) override {
    if (failSeek) {
      setError(cmnErrSeekNotSupported, false);
      return SeekFailed;
    }
    return cmnStreamMem::seek(offset, origin);
  }
  bool failSeek = false;
};

TEST(CmnStreamBufferedP, AFailedLinkMoveKeepsThePosition) {
  char text[] = "0123456789";
  SeekFailMem mem(text, 10, cmnStream::AccessRead, false);
  cmnStreamBufferedP p(&mem, cmnStream::AccessRead, 4);
  char buf[8] = {};
  uint32_t n = 0;
  ASSERT_TRUE(p.read(buf, 2, n));
  mem.failSeek = true;
  // The two bytes in hand are the caller's; the refill cannot move the link.
  EXPECT_FALSE(p.read(buf, 4, n));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(cmnErrSeekNotSupported, p.getError());
  EXPECT_EQ(4u, p.tell());
  mem.failSeek = false;
  p.clearError();
  ASSERT_TRUE(p.read(buf, 4, n));
  EXPECT_EQ(0, memcmp(buf, "4567", 4));
  EXPECT_EQ(8u, p.tell());
}

// ---------------------------------------------------------------------------
// One table of cases over every readable stream class.

const char kTen[] = "0123456789";

struct Factory {
  const char *name;
  std::function<cmnStream *()> make;  // over the ten bytes above
  bool peeks = true;          // false: peek fails with 50 and moves nothing
  bool sized = true;          // false: getSize throws
  bool endFromLimit = false;  // seek origin 2 counts backwards from the end
};

std::wstring TempName(const wchar_t *leaf) {
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir, n) + leaf;
}

cmnStream *MakeFile() {
  std::wstring name = TempName(L"cmn_stream_table.bin");
  {
    cmnFileStream w(name.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
    uint32_t n;
    w.write(kTen, 10, n);
  }
  return new cmnFileStream(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
}

template <class B>
cmnStream *MakeBuffered(uint32_t capacity) {
  cmnStream *mem = new cmnStreamMem(const_cast<char *>(kTen), 10, cmnStream::AccessRead, false);
  cmnStream *s = new B(mem, cmnStream::AccessRead, capacity);
  mem->release();
  return s;
}

cmnStream *MakeBufferedOverFile() {
  cmnStream *file = MakeFile();
  cmnStream *s = new cmnStreamBuffered(file, cmnStream::AccessRead, 3);
  file->release();
  return s;
}

cmnStream *MakeResource() {
  static const WinResourceEntry table[] = {
      {"TABLEDATA", "TEN", kTen, 10},
      {nullptr, nullptr, nullptr, 0},
  };
  winconfig::SetExtraResources(table);
  return new cmnStreamResource(L"", nullptr, L"TABLEDATA", L"TEN");
}

cmnStream *MakeMemGrow() {
  cmnStreamMemGrow *s = new cmnStreamMemGrow;
  uint32_t n;
  s->write(kTen, 10, n);
  s->seek(0, 0);
  return s;
}

// The owner's side of a callback stream: ten bytes and a position.
struct Source {
  uint64_t at = 0;
  static bool Read(void *context, void *buffer, uint32_t size, uint32_t &count) {
    Source *s = static_cast<Source *>(context);
    uint64_t left = s->at < 10 ? 10 - s->at : 0;
    count = size < left ? size : static_cast<uint32_t>(left);
    memcpy(buffer, kTen + s->at, count);
    s->at += count;
    return true;
  }
  static uint64_t Seek(void *context, int64_t offset, uint32_t origin) {
    Source *s = static_cast<Source *>(context);
    int64_t base = origin == 1 ? int64_t(s->at) : origin == 2 ? 10 : 0;
    if (base + offset < 0 || base + offset > 10) return cmnStream::SeekFailed;
    s->at = uint64_t(base + offset);
    return s->at;
  }
};

cmnStream *MakeCallback() {
  // The stream outlives no test, the source lives as long as the process.
  static Source source;
  source.at = 0;
  return new cmnStreamCallback(&source, &Source::Read, nullptr, &Source::Seek,
                               cmnStream::AccessRead, cmnStream::FlagSeekable, 0);
}

// A window that holds the whole region once primed: every seek back stays
// inside it.
cmnStream *MakeReadAhead() {
  cmnStream *mem = new cmnStreamMem(const_cast<char *>(kTen), 10, cmnStream::AccessRead, false);
  cmnStreamReadAhead *s = new cmnStreamReadAhead(mem, 64, 10, 2);
  mem->release();
  s->ensure(10);
  return s;
}

class StreamTable : public ::testing::TestWithParam<Factory> {};

TEST_P(StreamTable, ReadSeekPeekCases) {
  std::unique_ptr<cmnStream, void (*)(cmnStream *)> s(GetParam().make(),
                                                      [](cmnStream *p) { p->release(); });
  struct Step {
    char op;  // r read, p peek, s seek
    int64_t arg;
    uint32_t origin;
    const char *expect;  // bytes for r/p
    uint64_t where;      // tell() afterwards, or the seek's result
  } steps[] = {
      {'r', 4, 0, "0123", 4},   {'p', 3, 0, "456", 4},   {'s', -3, 2, nullptr, 7},
      {'r', 10, 0, "789", 10},  {'r', 5, 0, "", 10},     {'s', 2, 0, nullptr, 2},
      {'r', 1, 0, "2", 3},      {'s', -2, 1, nullptr, 1}, {'r', 2, 0, "12", 3},
      {'s', 0, 2, nullptr, 10}, {'p', 4, 0, "", 10},     {'s', 0, 0, nullptr, 0},
      {'p', 2, 0, "01", 0},     {'r', 10, 0, kTen, 10},  {'s', 5, 0, nullptr, 5},
      {'s', 3, 1, nullptr, 8},  {'r', 1, 0, "8", 9},
  };
  int i = 0;
  for (const Step &step : steps) {
    SCOPED_TRACE(std::string(GetParam().name) + " step " + std::to_string(i++));
    char buf[16] = {};
    uint32_t n = 99;
    if (step.op == 's') {
      int64_t arg = step.origin == 2 && GetParam().endFromLimit ? -step.arg : step.arg;
      EXPECT_EQ(step.where, s->seek(arg, step.origin));
    } else if (step.op == 'p' && !GetParam().peeks) {
      EXPECT_FALSE(s->peek(buf, uint32_t(step.arg), n, false));
      EXPECT_EQ(50u, s->getError());
    } else if (step.op == 'r') {
      ASSERT_TRUE(s->read(buf, uint32_t(step.arg), n));
      EXPECT_EQ(std::string(step.expect), std::string(buf, n));
    } else {
      ASSERT_TRUE(s->peek(buf, uint32_t(step.arg), n, false));
      EXPECT_EQ(std::string(step.expect), std::string(buf, n));
    }
    EXPECT_EQ(step.where, s->tell());
  }
  if (GetParam().sized) {
    EXPECT_EQ(10u, s->getSize());
  } else {
    EXPECT_THROW(s->getSize(), cmnException);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllReadable, StreamTable,
    ::testing::Values(
        Factory{"memory",
                [] {
                  return static_cast<cmnStream *>(new cmnStreamMem(
                      const_cast<char *>(kTen), 10, cmnStream::AccessRead, false));
                }},
        Factory{"buffered4", [] { return MakeBuffered<cmnStreamBuffered>(4); }},
        Factory{"buffered64", [] { return MakeBuffered<cmnStreamBuffered>(64); }},
        Factory{"peeking4", [] { return MakeBuffered<cmnStreamBufferedP>(4); }},
        Factory{"peeking64", [] { return MakeBuffered<cmnStreamBufferedP>(64); }},
        Factory{"utf16", [] { return MakeBuffered<cmnTranscodeUTF16>(5); }},
        Factory{"file", [] { return MakeFile(); }},
        Factory{"bufferedFile", [] { return MakeBufferedOverFile(); }},
        Factory{"resource", [] { return MakeResource(); }},
        Factory{"growable", [] { return MakeMemGrow(); }},
        Factory{"callback", [] { return MakeCallback(); }, false, false},
        Factory{"readAhead", [] { return MakeReadAhead(); }, true, false, true}),
    [](const ::testing::TestParamInfo<Factory> &info) { return std::string(info.param.name); });

}  // namespace
