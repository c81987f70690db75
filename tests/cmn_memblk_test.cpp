// Managed blocks under a memory manager: the urgency order of reclaim,
// pinned and store-less blocks never unloaded, every kind of block read
// back equal to what was written after any number of unload/load cycles (a
// randomised sequence of writes, in-place edits and pins against a plain
// in-memory model), stream blocks edited through the block and stream
// blocks without backing store emptied by an unload, the backing files
// (owner-only, removed with their owner, positions past 4 GiB, a failing
// write reported with nothing lost), and every allocation failing in turn.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <unistd.h>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cmn/cmn_error.h"
#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_memblk_kinds.h"
#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"
#include "winapi/file.h"
#include "winapi/winconfig.h"

using cmnMem::Blk::Abstract;

namespace {

std::vector<unsigned char> Pattern(uint32_t n, uint32_t seed) {
  std::vector<unsigned char> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(seed * 31 + i * 7 + (i >> 8));
  return v;
}

std::vector<unsigned char> Contents(Abstract &b) {
  std::vector<unsigned char> v;
  b.pin();
  v.assign(static_cast<unsigned char *>(b.data), static_cast<unsigned char *>(b.data) + b.size);
  b.unpin();
  return v;
}

// The temporary folder on this machine, and its "zq*.tmp" files.
std::string TempHostDir() {
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  return winconfig::HostPath(std::wstring(dir, n).c_str());
}

std::vector<std::string> TempFiles() {
  std::vector<std::string> names;
  std::string dir = TempHostDir();
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 6 && n.compare(0, 2, "zq") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
  }
  return names;
}

// A limit on the size of files this process writes: writes past it fail.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_);
  }

 private:
  struct rlimit saved_;
  void (*old_)(int);
};

// A block kind that keeps nothing, for the base class's rules.
class Plain : public Abstract {
 public:
  Plain(cmnMem::Blk::Mgr *mgr, uint32_t urgency, bool notify = true)
      : Abstract(0, urgency, false, false), mgr_(mgr), notify_(notify) {
    constructorNotify();
  }
  ~Plain() override {
    if (notify_) destructorNotify();
  }
  cmnMem::Blk::Mgr *owner() override { return mgr_; }

 private:
  cmnMem::Blk::Mgr *mgr_;
  bool notify_;
};

const uint32_t kArena = 1u << 24;

// ---------------------------------------------------------------------------

TEST(CmnMemBlk, ReclaimTakesLowestUrgencyFirstNewestFirst) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> bytes = Pattern(64, 1);
  // Urgencies after construction: 0x200 | low byte.
  struct Made {
    uint32_t urgency;
  } made[] = {{0x210}, {0x200}, {0x200}, {0x205}, {0x200}};
  std::vector<std::unique_ptr<cmnMem::Blk::SwapGrouped>> blocks;
  for (const Made &s : made)
    blocks.emplace_back(new cmnMem::Blk::SwapGrouped(&mgr.blockMgr, bytes.data(), 64, true,
                                                     s.urgency));
  // Reclaiming 100 bytes when the lowest blocks are 64 bytes unloads two:
  // the newest two of urgency 0x200.
  EXPECT_EQ(0, cmnMem::Blk::Mgr::ResourceReclaimCb(0x2FF, 1, 100, &mgr.blockMgr));
  std::vector<bool> loaded;
  for (auto &b : blocks) loaded.push_back(b->data != nullptr);
  EXPECT_EQ((std::vector<bool>{true, true, false, true, false}), loaded);
  // Then the last of 0x200, then 0x205, then 0x210; the cap stops at 0x204.
  EXPECT_EQ(0, cmnMem::Blk::Mgr::ResourceReclaimCb(0x204, 1, 1000, &mgr.blockMgr));
  EXPECT_EQ(nullptr, blocks[1]->data);
  EXPECT_NE(nullptr, blocks[3]->data);
  EXPECT_EQ(0, cmnMem::Blk::Mgr::ResourceReclaimCb(-1, 4, 60, &mgr.blockMgr));
  EXPECT_EQ(nullptr, blocks[3]->data);
  EXPECT_NE(nullptr, blocks[0]->data);
  // Pools other than 1, 4 and 5 are not served.
  EXPECT_EQ(0, cmnMem::Blk::Mgr::ResourceReclaimCb(0x2FF, 2, 100, &mgr.blockMgr));
  EXPECT_NE(nullptr, blocks[0]->data);
  for (auto &b : blocks) EXPECT_EQ(bytes, Contents(*b));
}

TEST(CmnMemBlk, PinnedAndStorelessBlocksAreNeverUnloaded) {
  cmnMemMgr noSwap(kArena, 0, 0, 0, false);
  std::vector<unsigned char> bytes = Pattern(100, 2);
  cmnMem::Blk::SwapSingle kept(&noSwap.blockMgr, bytes.data(), 100, true, 0);
  EXPECT_NE(0u, kept.flags & Abstract::FlagNoBacking);
  EXPECT_TRUE(kept.isPinned());
  kept.unpin();
  EXPECT_TRUE(kept.isPinned());
  cmnMem::Blk::Mgr::ResourceReclaimCb(0x2FF, 1, 1u << 30, &noSwap.blockMgr);
  EXPECT_EQ(bytes, Contents(kept));

  cmnMem::Blk::Basic basic(&noSwap.blockMgr, 0);
  basic.allocate(10);
  EXPECT_TRUE(basic.isPinned());  // a basic block keeps nothing elsewhere
  cmnMem::Blk::Mgr::ResourceReclaimCb(0x2FF, 1, 1u << 30, &noSwap.blockMgr);
  EXPECT_NE(nullptr, basic.data);

  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  cmnMem::Blk::SwapGrouped pinned(&mgr.blockMgr, bytes.data(), 100, true, 0);
  pinned.pin();
  mgr.reclaimAll();
  EXPECT_NE(nullptr, pinned.data);
  pinned.unpin();
  mgr.reclaimAll();
  EXPECT_EQ(nullptr, pinned.data);
  EXPECT_EQ(bytes, Contents(pinned));
}

TEST(CmnMemBlk, PinWithoutDataIsAppliedWhenDataArrives) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  Plain b(&mgr.blockMgr, 0x10);
  EXPECT_EQ(0x210u, b.urgency());
  EXPECT_FALSE(b.pin());
  EXPECT_NE(0u, b.flags & Abstract::FlagPinRequested);
  EXPECT_EQ(&b, mgr.blockMgr.freeList);
  b.allocate(32);
  EXPECT_TRUE(b.isPinned());
  EXPECT_EQ(0u, b.flags & Abstract::FlagPinRequested);
  EXPECT_EQ(&b, mgr.blockMgr.pinned);
  EXPECT_EQ(40u, mgr.pools[1].used);
  EXPECT_EQ(32u, mgr.blockMgr.rangeBytes[2]);
  mgr.blockMgr.checkList(mgr.blockMgr.pinned, &b, true);
  EXPECT_THROW(b.allocate(64), cmnException);  // no resizing through allocate
  b.unpin();
  EXPECT_EQ(&b, mgr.blockMgr.lists[0x210]);
  EXPECT_THROW(mgr.blockMgr.checkList(mgr.blockMgr.pinned, &b, true), cmnException);
  b.setUrgency(0x105);
  EXPECT_EQ(&b, mgr.blockMgr.lists[0x105]);
  EXPECT_EQ(32u, mgr.blockMgr.rangeBytes[1]);
  EXPECT_EQ(0x105u, mgr.blockMgr.lowest);
  b.unload();
  EXPECT_EQ(0u, mgr.pools[1].used);
  EXPECT_EQ(0u, mgr.blockMgr.rangeBytes[1]);
}

TEST(CmnMemBlk, CopiesAreRangeChecked) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> bytes = Pattern(16, 3);
  cmnMem::Blk::SwapSingle b(&mgr.blockMgr, bytes.data(), 16, true, 0);
  unsigned char out[32];
  struct Case {
    uint32_t count;
    uint64_t offset;
    bool ok;
  } cases[] = {{16, 0, true}, {0, 16, true}, {1, 16, false}, {17, 0, false},
               {2, 0xFFFFFFFFFFFFFFFFull, false}, {8, 0x100000000ull, false}};
  for (const Case &c : cases) {
    if (c.ok) {
      EXPECT_NO_THROW(b.read(out, c.count, c.offset));
      EXPECT_NO_THROW(b.write(out, c.count, c.offset));
    } else {
      EXPECT_THROW(b.read(out, c.count, c.offset), cmnException);
      EXPECT_THROW(b.write(out, c.count, c.offset), cmnException);
    }
    EXPECT_FALSE(b.isPinned());  // the unpin always runs
  }
}

TEST(CmnMemBlk, BaseChecksLogMisuse) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  mgr.blockMgr.dump2();
  EXPECT_EQ(3u, log.lines().size());
  EXPECT_EQ(1, log.count(3, "PINNED BLOCKS"));
  EXPECT_EQ(1, log.count(3, "ALLOCATED BLOCKS"));
  EXPECT_EQ(1, log.count(3, "FREE BLOCKS"));
  {
    Plain b(&mgr.blockMgr, 0);
    b.constructorNotify();
    EXPECT_EQ(1, log.count(2, "Too many calls to constructorNotify()"));
  }
  {
    Plain *b = new Plain(&mgr.blockMgr, 0, false);
    mgr.blockMgr.unlink(b);  // what destructorNotify would have done
    delete b;
    EXPECT_EQ(1, log.count(1, "Subclass failed to call destructorNotify()!"));
  }
  EXPECT_EQ(nullptr, mgr.blockMgr.freeList);
}

TEST(CmnMemBlk, GroupedBlocksShareOneFileInOrder) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> a = Pattern(100, 4), b = Pattern(50, 5);
  cmnMem::Blk::SwapGrouped first(&mgr.blockMgr, a.data(), 100, true, 0);
  cmnMem::Blk::SwapGrouped second(&mgr.blockMgr, b.data(), 50, true, 0);
  first.unload();
  second.unload();
  EXPECT_EQ(0u, first.backingOffset);
  EXPECT_EQ(100u, second.backingOffset);
  ASSERT_NE(nullptr, mgr.blockMgr.current);
  EXPECT_EQ(150u, mgr.blockMgr.current->end);
  EXPECT_EQ(2u, mgr.blockMgr.current->users);
  EXPECT_EQ(0u, first.flags & Abstract::FlagOwnerIsMgr);
  EXPECT_EQ(&mgr.blockMgr, first.owner());
  EXPECT_EQ(a, Contents(first));
  EXPECT_EQ(b, Contents(second));
}

// A block asked to take or copy bytes from nowhere refuses: no crash on the
// first read, nothing accounted, no block left behind in the lists.
TEST(CmnMemBlk, NoBytesToTakeIsRefused) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  for (bool copy : {true, false}) {
    EXPECT_THROW(cmnMem::Blk::SwapSingle(&mgr.blockMgr, nullptr, 100, copy, 0), std::exception)
        << copy;
    EXPECT_THROW(cmnMem::Blk::SwapGrouped(&mgr.blockMgr, nullptr, 100, copy, 0), std::exception)
        << copy;
  }
  Plain p(&mgr.blockMgr, 0);
  try {
    p.adopt(nullptr, 100);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrInvalidParameters, e.code);
  }
  unsigned char out[10];
  EXPECT_THROW(p.read(out, 10, 0), cmnException);
  EXPECT_EQ(0u, mgr.arenaUsed);
  EXPECT_EQ(0u, mgr.blockMgr.rangeBytes[2]);
  EXPECT_EQ(&p, mgr.blockMgr.freeList);
  EXPECT_EQ(nullptr, p.next);
}

TEST(CmnMemBlk, RetiredFileGoesWithItsLastUser) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  size_t before = TempFiles().size();
  std::vector<unsigned char> a = Pattern(10, 6);
  auto x = std::make_unique<cmnMem::Blk::SwapGrouped>(&mgr.blockMgr, a.data(), 10, true, 0);
  auto y = std::make_unique<cmnMem::Blk::SwapGrouped>(&mgr.blockMgr, a.data(), 10, true, 0);
  x->unload();
  y->unload();
  EXPECT_EQ(before + 1, TempFiles().size());
  cmnMem::Blk::FileMgr *fm = mgr.blockMgr.current;
  mgr.blockMgr.retire();
  EXPECT_EQ(nullptr, mgr.blockMgr.current);
  ASSERT_EQ(1u, mgr.blockMgr.retiredMgrs.size());
  EXPECT_EQ(fm, mgr.blockMgr.retiredMgrs[0]);
  x.reset();
  EXPECT_EQ(1u, mgr.blockMgr.retiredMgrs.size());
  EXPECT_EQ(a, Contents(*y));  // still readable from the retired file
  y.reset();
  EXPECT_TRUE(mgr.blockMgr.retiredMgrs.empty());
  EXPECT_EQ(before, TempFiles().size());
}

TEST(CmnMemBlk, MultiUserRegistration) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  struct U : cmnMem::Blk::BlockUser {
    int told = 0;
    void blockUnloading(cmnMem::Blk::MultiUser *) override { ++told; }
  } u1, u2;
  cmnMem::Blk::MultiUser m(&mgr.blockMgr, 0, 0, false);
  m.userRegister(&u1, 42);
  EXPECT_EQ(42u, m.userData());
  try {
    m.userRegister(&u2, 1);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrUnsupportedOperation, e.code);
  }
  try {
    m.userUnregister(&u2);
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrItemNotFound, e.code);
  }
  m.allocate(8);
  m.ensureLoaded();
  m.unload();
  EXPECT_EQ(1, u1.told);
  m.userUnregister(&u1);
  EXPECT_THROW(m.userUnregister(&u1), cmnException);
}

TEST(CmnMemBlk, StreamGrowsSeeksAndSurvivesUnloads) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  cmnMem::Blk::Stream *s = new cmnMem::Blk::Stream(&mgr.blockMgr, 0);
  EXPECT_STREQ(L"memBlkFile", s->name());
  uint32_t n = 0;
  ASSERT_TRUE(s->write("0123456789", 10, n));
  EXPECT_EQ(8202u, s->size);
  std::vector<unsigned char> big = Pattern(9000, 7);
  ASSERT_TRUE(s->write(big.data(), 9000, n));
  EXPECT_EQ(8202u + 8192 + 9000, s->size);
  EXPECT_EQ(9010u, s->getSize());

  struct SeekCase {
    int64_t offset;
    uint32_t origin;
    uint64_t expect;
  } seeks[] = {{30, 0, 30}, {20000, 0, 9010}, {-5, 1, 9005}, {-20000, 1, 0},
               {-10, 2, 9000}, {INT64_MAX, 1, 9010}, {INT64_MIN, 2, 0}};
  for (const SeekCase &c : seeks) EXPECT_EQ(c.expect, s->seek(c.offset, c.origin));

  // Unloaded: a read loads it back; a write lands after the old bytes.
  for (int cycle = 0; cycle < 3; ++cycle) {
    s->unload();
    EXPECT_EQ(nullptr, s->data);
    cmnStream *backing = s->getStream();
    EXPECT_NE(static_cast<cmnStream *>(s), backing);
    EXPECT_EQ(9010u + cycle, backing->getSize());
    backing->release();
    s->seek(0, 2);
    ASSERT_TRUE(s->write("!", 1, n));
  }
  EXPECT_EQ(9013u, s->getSize());
  std::vector<unsigned char> all(9013);
  s->seek(0, 0);
  s->unload();
  ASSERT_TRUE(s->read(all.data(), 9013, n));
  EXPECT_EQ(9013u, n);
  EXPECT_EQ(0, memcmp(all.data(), "0123456789", 10));
  EXPECT_EQ(0, memcmp(all.data() + 10, big.data(), 9000));
  EXPECT_EQ(0, memcmp(all.data() + 9010, "!!!", 3));
  ASSERT_TRUE(s->read(all.data(), 10, n));
  EXPECT_EQ(0u, n);
  s->release();
}

// A stream block read back from its backing copy and then changed through
// the block (a block write, or a pin and an edit) keeps the change over the
// next unload.
TEST(CmnMemBlk, StreamEditsThroughTheBlockSurviveTheNextUnload) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  const struct {
    const char *what;
    void (*edit)(cmnMem::Blk::Stream *s, unsigned char x);
  } edits[] = {
      {"write", [](cmnMem::Blk::Stream *s, unsigned char x) { s->Abstract::write(&x, 1, 3); }},
      {"pin", [](cmnMem::Blk::Stream *s, unsigned char x) {
         bool was = s->pin();
         static_cast<unsigned char *>(s->data)[3] = x;
         if (!was) s->unpin();
       }},
  };
  for (const auto &e : edits) {
    SCOPED_TRACE(e.what);
    cmnMem::Blk::Stream *s = new cmnMem::Blk::Stream(&mgr.blockMgr, 0);
    uint32_t n = 0;
    ASSERT_TRUE(s->write("0123456789", 10, n));
    for (unsigned char x : {'a', 'b', 'c'}) {
      s->unload();  // saved; the edit loads it back
      e.edit(s, x);
      s->unload();
      char got[10];
      s->seek(0, 0);
      ASSERT_TRUE(s->read(got, 10, n));
      ASSERT_EQ(10u, n);
      EXPECT_EQ(std::string("012") + char(x) + "456789", std::string(got, 10));
    }
    s->release();
  }
}

// Under a manager that does not swap, a stream block's bytes go with an
// unload or a resize to 0: the stream is empty afterwards, a peek finds
// nothing and a write starts a new block (nothing is read or written
// outside the bytes there are; the sanitizer build checks that).
TEST(CmnMemBlk, StreamWithoutBackingIsEmptyAfterItsBytesGo) {
  cmnMemMgr mgr(kArena, 0, 0, 0, false);
  for (bool resize : {false, true}) {
    SCOPED_TRACE(resize);
    cmnMem::Blk::Stream *s = new cmnMem::Blk::Stream(&mgr.blockMgr, 0);
    std::vector<unsigned char> big = Pattern(20000, 5);
    uint32_t n = 0;
    ASSERT_TRUE(s->write(big.data(), 20000, n));
    EXPECT_EQ(0u, s->seek(0, 0));
    if (resize) {
      s->resize(0);
    } else {
      s->unload();
    }
    EXPECT_EQ(nullptr, s->data);
    unsigned char got[16];
    n = 99;
    EXPECT_TRUE(s->peek(got, 16, n, true));
    EXPECT_EQ(0u, n);
    EXPECT_EQ(0u, s->getSize());
    EXPECT_EQ(0u, s->tell());
    EXPECT_EQ(0u, s->seek(100, 0));
    s->seek(19000, 0);
    ASSERT_TRUE(s->write("fresh", 5, n));
    EXPECT_EQ(5u, s->getSize());
    EXPECT_EQ(5u + cmnMem::Blk::Stream::Growth, s->size);
    s->seek(0, 0);
    ASSERT_TRUE(s->read(got, 16, n));
    EXPECT_EQ(std::string("fresh"), std::string(reinterpret_cast<char *>(got), n));
    s->release();
  }
}

TEST(CmnMemBlk, EditsAfterTheFirstUnloadAreKept) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> v = Pattern(64, 8);
  cmnMem::Blk::SwapSingle single(&mgr.blockMgr, v.data(), 64, true, 0);
  cmnMem::Blk::SwapGrouped grouped(&mgr.blockMgr, v.data(), 64, true, 0);
  cmnMem::Blk::LstStrm list(&mgr.blockMgr, 0);
  cmnMem::Blk::LstStrmElem *e0 = cmnMem::Blk::LstStrmElem::create(&list);
  cmnMem::Blk::LstStrmElem *e1 = cmnMem::Blk::LstStrmElem::create(&list);
  e0->append(v.data(), 10);
  e1->append(v.data() + 10, 10);
  std::vector<unsigned char> m0(v.begin(), v.begin() + 10), m1(v.begin() + 10, v.begin() + 20);
  Abstract *blocks[] = {&single, &grouped};
  for (int cycle = 0; cycle < 4; ++cycle) {
    for (Abstract *b : blocks) {
      b->unload();
      unsigned char x = static_cast<unsigned char>(cycle + 100);
      b->write(&x, 1, cycle);  // loads it, then changes it
      v[cycle] = x;
      b->unload();
      EXPECT_EQ(v, Contents(*b));
    }
    // The first element grows after the second was saved.
    e1->unload();
    e0->unload();
    e0->append(v.data(), 5);
    m0.insert(m0.end(), v.begin(), v.begin() + 5);
    e0->unload();
    EXPECT_EQ(m0, Contents(*e0));
    EXPECT_EQ(m1, Contents(*e1));
    EXPECT_EQ(m0.size(), e0->elementBytes());
  }
  // A resize of an unloaded block keeps its bytes.
  single.unload();
  single.resize(80);
  std::vector<unsigned char> grown(80);
  single.readHead(grown.data(), 80);
  EXPECT_EQ(0, memcmp(grown.data(), v.data(), 64));
}

// A grouped block changed and unloaded again and again writes its bytes
// back where they were while they fit, so the shared file does not grow with
// every cycle; a block grown past its place moves to the end.
TEST(CmnMemBlk, GroupedRewritesStayInTheirPlace) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> a = Pattern(1000, 3), b = Pattern(100, 4);
  cmnMem::Blk::SwapGrouped first(&mgr.blockMgr, a.data(), 1000, true, 0);
  cmnMem::Blk::SwapGrouped second(&mgr.blockMgr, b.data(), 100, true, 0);
  first.unload();
  second.unload();
  for (int cycle = 0; cycle < 20; ++cycle) {
    unsigned char x = static_cast<unsigned char>(cycle);
    first.write(&x, 1, cycle);
    a[cycle] = x;
    first.unload();
  }
  EXPECT_EQ(0u, first.backingOffset);
  EXPECT_EQ(1100u, mgr.blockMgr.current->end);
  EXPECT_EQ(2u, mgr.blockMgr.current->users);
  EXPECT_EQ(a, Contents(first));
  EXPECT_EQ(b, Contents(second));

  // Smaller: same place. Larger than the place: appended, neighbour intact.
  first.resize(500);
  first.unload();
  EXPECT_EQ(0u, first.backingOffset);
  a.resize(500);
  EXPECT_EQ(a, Contents(first));
  first.resize(1200);
  first.write(a.data(), 500, 700);
  first.unload();
  EXPECT_EQ(1100u, first.backingOffset);
  EXPECT_EQ(2300u, mgr.blockMgr.current->end);
  std::vector<unsigned char> got(1200);
  first.read(got.data(), 1200, 0);
  EXPECT_EQ(0, memcmp(got.data(), a.data(), 500));
  EXPECT_EQ(0, memcmp(got.data() + 700, a.data(), 500));
  EXPECT_EQ(b, Contents(second));
  EXPECT_EQ(2u, mgr.blockMgr.current->users);
}

TEST(CmnMemBlk, FileBlockLoadsTheNamedFile) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  std::wstring name = std::wstring(dir, n) + L"memblk_file.bin";
  std::vector<unsigned char> v = Pattern(3000, 9);
  {
    cmnMem::Blk::SwapSingle src(&mgr.blockMgr, v.data(), 3000, true, 0);
    src.saveToFile(name.c_str());
  }
  cmnMem::Blk::File f(&mgr.blockMgr, name.c_str(), 0);
  EXPECT_EQ(v, Contents(f));
  f.unload();
  EXPECT_EQ(v, Contents(f));
  DeleteFileW(name.c_str());

  cmnMem::Blk::File missing(&mgr.blockMgr, L"c:\\no\\such\\memblk.bin", 0);
  try {
    missing.pin();
    FAIL();
  } catch (const cmnException &e) {
    EXPECT_EQ(cmnErrItemNotFound, e.code);
    EXPECT_NE(nullptr, strstr(e.what(), "could not open c:\\no\\such\\memblk.bin; error: "));
  }
  EXPECT_EQ(nullptr, missing.data);
}

// How many of this process's open files have the name.
int OpenFilesNamed(const char *name) {
  int n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (dirent *e = readdir(d)) {
      char target[512];
      std::string link = std::string("/proc/self/fd/") + e->d_name;
      ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
      if (len > 0 && std::string(target, len).find(name) != std::string::npos) ++n;
    }
    closedir(d);
  }
  return n;
}

// A save whose block cannot be loaded closes the file it opened; one whose
// write fails says so.
TEST(CmnMemBlk, SaveToFileClosesItsFileAndReportsFailures) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  std::wstring name = std::wstring(dir, n) + L"memblk_save.bin";

  cmnMem::Blk::File missing(&mgr.blockMgr, L"c:\\no\\such\\memblk.bin", 0);
  EXPECT_THROW(missing.saveToFile(name.c_str()), cmnException);
  EXPECT_EQ(0, OpenFilesNamed("memblk_save.bin"));
  EXPECT_EQ(nullptr, missing.data);

  std::vector<unsigned char> v = Pattern(3000, 4);
  cmnMem::Blk::SwapSingle src(&mgr.blockMgr, v.data(), 3000, true, 0);
  {
    FileSizeLimit limit(100);
    src.saveToFile(name.c_str());
  }
  EXPECT_EQ(1, log.count(1, "Failed to write 3000 bytes to "));
  EXPECT_FALSE(src.isPinned());
  EXPECT_EQ(v, Contents(src));
  DeleteFileW(name.c_str());
}

// ---------------------------------------------------------------------------
// Reclaim under pressure against a plain model.

TEST(CmnMemBlk, RandomisedReclaimMatchesAPlainModel) {
  const uint32_t kPoolLimit = 24 * 1024;
  cmnMemMgr mgr(kArena, 0, kPoolLimit, 0, true);
  cmnMem::Blk::LstStrm list(&mgr.blockMgr, 0x40);
  std::mt19937 rng(12345);
  struct Entry {
    Abstract *block;
    cmnMem::Blk::Stream *stream;  // the stream kind, read through its stream part
    std::vector<unsigned char> model;
    bool pinned;
  };
  std::vector<Entry> entries;
  auto randomBytes = [&](uint32_t n) {
    std::vector<unsigned char> v(n);
    for (auto &c : v) c = static_cast<unsigned char>(rng());
    return v;
  };
  for (int i = 0; i < 60; ++i) {
    uint32_t n = 200 + rng() % 2000;
    std::vector<unsigned char> v = randomBytes(n);
    uint32_t urgency = rng() % 0x100;
    Entry e{nullptr, nullptr, v, false};
    switch (i % 4) {
      case 0: e.block = new cmnMem::Blk::SwapSingle(&mgr.blockMgr, v.data(), n, true, urgency); break;
      case 1: e.block = new cmnMem::Blk::SwapGrouped(&mgr.blockMgr, v.data(), n, true, urgency); break;
      case 2: {
        cmnMem::Blk::LstStrmElem *el = cmnMem::Blk::LstStrmElem::create(&list);
        el->append(v.data(), n);
        e.block = el;
        break;
      }
      default: {
        e.stream = new cmnMem::Blk::Stream(&mgr.blockMgr, urgency);
        uint32_t w = 0;
        ASSERT_TRUE(e.stream->write(v.data(), n, w));
        e.block = e.stream;
        break;
      }
    }
    entries.push_back(std::move(e));
  }
  auto check = [&](Entry &e) {
    if (e.stream != nullptr) {
      std::vector<unsigned char> got(e.model.size() + 1);
      uint32_t n = 0;
      e.stream->seek(0, 0);
      ASSERT_TRUE(e.stream->read(got.data(), static_cast<uint32_t>(got.size()), n));
      got.resize(n);
      ASSERT_EQ(e.model, got);
    } else {
      std::vector<unsigned char> got(e.model.size());
      ASSERT_EQ(e.model.size(), e.block->size != 0 || !e.block->isLoaded() ? e.model.size() : 0);
      e.block->read(got.data(), static_cast<uint32_t>(got.size()), 0);
      ASSERT_EQ(e.model, got);
    }
  };
  for (int step = 0; step < 3000; ++step) {
    Entry &e = entries[rng() % entries.size()];
    switch (rng() % 6) {
      case 0:  // overwrite a range
        if (!e.model.empty()) {
          uint32_t off = rng() % e.model.size();
          uint32_t n = 1 + rng() % (e.model.size() - off);
          std::vector<unsigned char> v = randomBytes(n);
          if (e.stream != nullptr && rng() % 2 == 0) {
            uint32_t w = 0;
            e.stream->seek(off, 0);
            ASSERT_TRUE(e.stream->write(v.data(), n, w));
          } else {
            e.block->write(v.data(), n, off);  // a stream too, through its block
          }
          std::copy(v.begin(), v.end(), e.model.begin() + off);
        }
        break;
      case 1:  // edit in place while pinned
        if (!e.model.empty()) {
          bool was = e.block->pin();
          uint32_t off = rng() % e.model.size();
          unsigned char x = static_cast<unsigned char>(rng());
          static_cast<unsigned char *>(e.block->data)[off] = x;
          e.model[off] = x;
          if (!was) e.block->unpin();
        }
        break;
      case 2:  // pin for a while, or let go
        if (e.pinned) {
          e.block->unpin();
          e.pinned = false;
        } else if (rng() % 4 == 0) {
          e.block->pin();
          e.pinned = true;
        }
        break;
      case 3:
        e.block->setUrgency(rng() % 0x300);
        break;
      case 4:
        check(e);
        break;
      default:  // grow a list element
        if (dynamic_cast<cmnMem::Blk::LstStrmElem *>(e.block) != nullptr && e.model.size() < 4000) {
          std::vector<unsigned char> v = randomBytes(1 + rng() % 300);
          e.block->append(v.data(), static_cast<uint32_t>(v.size()));
          e.model.insert(e.model.end(), v.begin(), v.end());
        }
        break;
    }
    // Pressure: the pool stays near its limit, so the blocks cycle.
    if (mgr.pools[1].used + 4096 > kPoolLimit) mgr.reclaim(4096, 1, 0, 0x4FF);
    for (Entry &p : entries)
      if (p.pinned) {
        ASSERT_NE(nullptr, p.block->data) << "a pinned block was unloaded";
      }
    // The counters follow the bytes held: each range counts its blocks'
    // sizes, pool 1 their heap blocks.
    uint64_t ranges[4] = {0, 0, 0, 0}, heap = 0;
    for (Entry &p : entries)
      if (p.block->data != nullptr) {
        ranges[std::min<uint32_t>(p.block->urgency() >> 8, 3)] += p.block->size;
        heap += p.block->size + cmnMemMgr::HeaderSize;
      }
    for (int r = 0; r < 3; ++r) ASSERT_EQ(ranges[r], mgr.blockMgr.rangeBytes[r]) << step;
    ASSERT_EQ(heap, mgr.pools[1].used) << step;
  }
  EXPECT_GT(mgr.ownStats.reclaims, 10u);
  for (Entry &e : entries) {
    if (e.pinned) e.block->unpin();
    check(e);
  }
  for (Entry &e : entries) {
    if (e.stream != nullptr) {
      e.stream->release();
    } else if (dynamic_cast<cmnMem::Blk::LstStrmElem *>(e.block) == nullptr) {
      delete e.block;
    }
  }
}

// ---------------------------------------------------------------------------
// Backing files.

TEST(CmnMemBlk, BackingFilesAreOwnerOnlyAndGoWithTheManager) {
  std::vector<std::string> before = TempFiles();
  {
    cmnMemMgr mgr(kArena, 0, 0, 0, true);
    std::vector<unsigned char> v = Pattern(256, 10);
    cmnMem::Blk::SwapSingle a(&mgr.blockMgr, v.data(), 256, true, 0);
    cmnMem::Blk::SwapGrouped b(&mgr.blockMgr, v.data(), 256, true, 0);
    a.unload();
    b.unload();
    std::vector<std::string> during = TempFiles();
    EXPECT_EQ(before.size() + 2, during.size());
    for (const std::string &name : during) {
      struct stat st;
      ASSERT_EQ(0, stat(name.c_str(), &st));
      EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
  }
  EXPECT_EQ(before, TempFiles());
}

TEST(CmnMemBlk, SharedFilePastFourGiBIsSparseAndReadsBack) {
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> v = Pattern(4096, 11);
  cmnMem::Blk::SwapGrouped first(&mgr.blockMgr, v.data(), 16, true, 0);
  first.unload();
  ASSERT_NE(nullptr, mgr.blockMgr.current);
  // The next block straddles 4 GiB; the one after lands past it.
  const uint64_t kNear = (1ull << 32) - 100;
  mgr.blockMgr.current->end = kNear;
  cmnMem::Blk::SwapGrouped straddle(&mgr.blockMgr, v.data(), 4096, true, 0);
  cmnMem::Blk::SwapGrouped past(&mgr.blockMgr, v.data() + 1, 1000, true, 0);
  straddle.unload();
  past.unload();
  EXPECT_EQ(kNear, straddle.backingOffset);
  EXPECT_EQ(kNear + 4096, past.backingOffset);
  EXPECT_EQ(kNear + 5096, mgr.blockMgr.current->end);
  uint64_t size = 0;
  ASSERT_TRUE(mgr.blockMgr.current->stream->getSizeNoThrow(size));
  EXPECT_EQ(kNear + 5096, size);
  struct stat st;
  std::string host = winconfig::HostPath(mgr.blockMgr.current->stream->getName());
  ASSERT_EQ(0, stat(host.c_str(), &st));
  EXPECT_LT(uint64_t(st.st_blocks) * 512, 1ull << 20);  // sparse
  EXPECT_EQ(v, Contents(straddle));
  EXPECT_EQ(std::vector<unsigned char>(v.begin() + 1, v.begin() + 1001), Contents(past));
  EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.begin() + 16), Contents(first));

  // A list stream's file likewise.
  cmnMem::Blk::LstStrm list(&mgr.blockMgr, 0);
  cmnMem::Blk::LstStrmElem *el = cmnMem::Blk::LstStrmElem::create(&list);
  el->append(v.data(), 300);
  list.fileEnd = (5ull << 30);
  el->unload();
  EXPECT_EQ(std::vector<unsigned char>(v.begin(), v.begin() + 300), Contents(*el));
  EXPECT_EQ((5ull << 30) + 300, list.fileEnd);
}

TEST(CmnMemBlk, FailingWriteIsReportedAndNothingIsLost) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> v = Pattern(8192, 12);
  cmnMem::Blk::SwapSingle single(&mgr.blockMgr, v.data(), 8192, true, 0);
  cmnMem::Blk::SwapGrouped grouped(&mgr.blockMgr, v.data(), 8192, true, 0);
  cmnMem::Blk::LstStrm list(&mgr.blockMgr, 0);
  cmnMem::Blk::LstStrmElem *el = cmnMem::Blk::LstStrmElem::create(&list);
  el->append(v.data(), 8192);
  cmnMem::Blk::Stream *stream = new cmnMem::Blk::Stream(&mgr.blockMgr, 0);
  uint32_t w = 0;
  ASSERT_TRUE(stream->write(v.data(), 8192, w));
  Abstract *blocks[] = {&single, &grouped, el, stream};
  {
    FileSizeLimit limit(4096);
    for (Abstract *b : blocks) {
      try {
        b->unload();
        ADD_FAILURE() << "unload succeeded";
      } catch (const cmnException &e) {
        EXPECT_EQ(cmnErrIOError, e.code);
      }
      EXPECT_NE(nullptr, b->data);
      EXPECT_TRUE(b->isLoaded());
      EXPECT_FALSE(b->isPinned());
    }
    // Through reclaim: a must-succeed request fails, the blocks stay.
    try {
      mgr.reclaim(kArena, 1, 0, 0x4FF);
      ADD_FAILURE() << "reclaim succeeded";
    } catch (const cmnException &e) {
      EXPECT_EQ(cmnErrOutOfMemory, e.code);
      EXPECT_NE(nullptr, strstr(e.what(), "reclaim callback failed"));
    }
    EXPECT_FALSE(mgr.reclaim(kArena, 1, 0, 0x100));
  }
  EXPECT_GE(log.count(1, "Write to backstore failed"), 1);
  EXPECT_EQ(0u, mgr.reclaimDepth);
  if (mgr.blockMgr.current != nullptr) {
    EXPECT_EQ(0u, mgr.blockMgr.current->users);  // a failed save counts no user
  }
  for (Abstract *b : blocks) {
    b->unload();
    EXPECT_EQ(nullptr, b->data);
  }
  EXPECT_EQ(v, Contents(single));
  EXPECT_EQ(v, Contents(grouped));
  EXPECT_EQ(v, Contents(*el));
  std::vector<unsigned char> got(8192);
  stream->seek(0, 0);
  ASSERT_TRUE(stream->read(got.data(), 8192, w));
  EXPECT_EQ(v, got);
  stream->release();
}

// ---------------------------------------------------------------------------
// Every allocation failing in turn.

void ManagerLife() {
  cmnMemMgr mgr(64 * 1024, 0, 8 * 1024, 0, true);
  std::vector<unsigned char> v = Pattern(3000, 13);
  std::unique_ptr<cmnMem::Blk::SwapSingle> a(
      new cmnMem::Blk::SwapSingle(&mgr.blockMgr, v.data(), 3000, true, 0));
  std::unique_ptr<cmnMem::Blk::SwapGrouped> b(
      new cmnMem::Blk::SwapGrouped(&mgr.blockMgr, v.data(), 3000, true, 0));
  cmnMem::Blk::LstStrm list(&mgr.blockMgr, 0);
  cmnMem::Blk::LstStrmElem::create(&list)->append(v.data(), 2000);
  struct StreamRef {
    cmnMem::Blk::Stream *s;
    ~StreamRef() {
      if (s != nullptr) s->release();
    }
  } stream{new cmnMem::Blk::Stream(&mgr.blockMgr, 0)};
  uint32_t w = 0;
  stream.s->write(v.data(), 3000, w);
  void *plain = cmnMemMgr::Allocate(5000, 1, 0x4FF);  // over the pool: reclaims
  cmnMemMgr::Free(plain);
  std::vector<unsigned char> got(3000);
  a->read(got.data(), 3000, 0);
  b->write(v.data(), 100, 10);
  a->unload();
  b->unload();
  a->resize(4000);
  mgr.reclaimAll();
  b->readHead(got.data(), 3000);
}

TEST(CmnMemBlk, EveryAllocationFailingInTurn) {
  std::vector<std::string> before = TempFiles();
  ManagerLife();  // once through without failures
  for (uint32_t k = 0;; ++k) {
    uint32_t start = PalGetAllocCount();
    PalSetAllocFailAt(start + k);
    try {
      ManagerLife();
    } catch (const std::exception &) {
    }
    PalSetAllocFailAt(0);
    uint32_t used = PalGetAllocCount() - start;
    EXPECT_EQ(nullptr, cmnMemMgr::GetActiveMgr()) << k;
    EXPECT_EQ(before, TempFiles()) << k;
    if (used <= k) break;
  }
}

}  // namespace

namespace {

TEST(CmnMemBlk, DumpsListTheBlocks) {
  rixtest::LogCapture log;
  cmnMemMgr mgr(kArena, 0, 0, 0, true);
  std::vector<unsigned char> v = Pattern(32, 14);
  cmnMem::Blk::SwapSingle a(&mgr.blockMgr, v.data(), 32, true, 0x05);
  cmnMem::Blk::SwapSingle b(&mgr.blockMgr, v.data(), 16, true, 0x07);
  Plain empty(&mgr.blockMgr, 0);
  b.pin();
  mgr.blockMgr.dump2();
  EXPECT_EQ(6u, log.lines().size());
  EXPECT_EQ(1, log.count(3, "[207] 0x"));
  EXPECT_EQ(1, log.count(3, " 0x00000010 (16)"));
  EXPECT_EQ(1, log.count(3, " 0x00000020 (32)"));

  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  std::wstring name = std::wstring(dir, n) + L"memblk_dump.txt";
  mgr.blockMgr.dump(name.c_str());
  b.unpin();
  FILE *f = fopen(winconfig::HostPath(name.c_str()).c_str(), "rb");
  ASSERT_NE(nullptr, f);
  char text[1024] = {};
  size_t got = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  DeleteFileW(name.c_str());
  std::string t(text, got);
  EXPECT_EQ(0u, t.find("PINNED BLOCKS\r\nUrg: 519: Addr: 0x"));
  EXPECT_NE(std::string::npos, t.find("Sz:         16, Flgs: Loaded|Pinned\r\nALLOCATED BLOCKS\r\n"));
  EXPECT_NE(std::string::npos, t.find("Sz:         32, Flgs: Loaded\r\n"));
  EXPECT_EQ(t.size() - 2, t.rfind("\r\n"));
}

}  // namespace
