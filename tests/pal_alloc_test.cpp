// Counted allocation, the fail-at hook, the global operators, aligned
// blocks and the thread-local slot table.
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pal/pal.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/tls.h"

namespace {

class FailAtGuard {
 public:
  ~FailAtGuard() { PalSetAllocFailAt(0); }
};

uint32_t StoredDistance(void *block) {
  uint32_t distance;
  memcpy(&distance, static_cast<char *>(block) - 4, 4);
  return distance;
}

TEST(PalAlloc, EveryCountedRequestTakesTheNextNumber) {
  uint32_t before = PalGetAllocCount();
  void *a = PalMalloc(10);
  void *b = PalCalloc(10);
  void *c = PalRealloc(a, 20);
  void *d = PalAlignedMalloc(8, 3);
  EXPECT_EQ(PalGetAllocCount(), before + 4);
  PalFree(c);
  PalFree(b);
  PalAlignedFree(d);
  PalFree(nullptr);
  EXPECT_EQ(PalGetAllocCount(), before + 4);  // releases are not counted
}

TEST(PalAlloc, FailAtMakesExactlyThatRequestFail) {
  FailAtGuard guard;
  using Request = void *(*)();
  Request requests[] = {
      [] { return PalMalloc(16); },
      [] { return PalCalloc(16); },
      [] { return PalAlignedMalloc(16, 4); },
      [] { return PalAlignedCalloc(16, 4); },
  };
  for (Request request : requests) {
    EXPECT_EQ(PalSetAllocFailAt(PalGetAllocCount()), PalGetAllocCount());
    SetLastError(0);
    EXPECT_EQ(request(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    void *next = request();  // the one after it succeeds
    ASSERT_NE(next, nullptr);
    // Aligned and plain blocks go back through their own release.
    if (request == requests[2] || request == requests[3])
      PalAlignedFree(next);
    else
      PalFree(next);
  }
}

TEST(PalAlloc, FailedReallocKeepsTheOldBlock) {
  FailAtGuard guard;
  char *block = static_cast<char *>(PalMalloc(8));
  ASSERT_NE(block, nullptr);
  memcpy(block, "1234567", 8);
  PalSetAllocFailAt(PalGetAllocCount());
  EXPECT_EQ(PalRealloc(block, 4096), nullptr);
  EXPECT_STREQ(block, "1234567");
  // A size of 0 keeps a valid block instead of freeing behind the caller.
  void *kept = PalRealloc(block, 0);
  ASSERT_NE(kept, nullptr);
  PalFree(kept);
}

// The free observer sees each block the module gives back with its bytes,
// the old block of a reallocation included, but not the system's own.
TEST(PalAlloc, FreeObserverSeesReleasedBlocks) {
  static std::vector<std::string> seen;
  seen.clear();
  seen.reserve(8);
  PalSetFreeObserver([](const void *block, size_t size) {
    seen.emplace_back(static_cast<const char *>(block), strnlen(static_cast<const char *>(block), size));
  });
  char *plain = static_cast<char *>(PalMalloc(16));
  strcpy(plain, "plain");
  char *moved = static_cast<char *>(PalMalloc(16));
  strcpy(moved, "moved");
  moved = static_cast<char *>(PalRealloc(moved, 64));
  char *aligned = static_cast<char *>(PalAlignedMalloc(32, 6));
  PalFree(plain);
  PalFree(moved);
  PalSystemHeapEnter();
  char *system = static_cast<char *>(PalMalloc(16));
  strcpy(system, "system");
  PalFree(system);
  PalSystemHeapLeave();
  PalAlignedFree(aligned);
  PalSetFreeObserver(nullptr);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "moved") << "the block the reallocation left";
  EXPECT_EQ(seen[1], "plain");
  EXPECT_EQ(seen[2], "moved");
}

// While observed, a block of the module starts zeroed over all of its
// usable size, whatever an earlier owner left in the memory: the observer
// sees only what was written in the block's own life.
TEST(PalAlloc, ObservedBlocksStartZeroed) {
  auto zeroed = [](const void *block, size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(block);
    return std::all_of(p, p + size, [](unsigned char c) { return c == 0; });
  };
  PalSetFreeObserver([](const void *, size_t) {});
  for (size_t size : {24u, 200u, 5000u}) {
    SCOPED_TRACE(size);
    void *earlier = malloc(size);
    memset(earlier, 'x', size);
    free(earlier);  // the next block of this size most likely takes its memory
    void *block = PalMalloc(size);
    EXPECT_TRUE(zeroed(block, malloc_usable_size(block)));
    PalFree(block);
    earlier = malloc(size);
    memset(earlier, 'x', size);
    free(earlier);
    char *moved = static_cast<char *>(PalMalloc(1));
    *moved = 'm';
    moved = static_cast<char *>(PalRealloc(moved, size));
    EXPECT_EQ(moved[0], 'm');
    EXPECT_TRUE(zeroed(moved + 1, malloc_usable_size(moved) - 1));
    PalFree(moved);
  }
  PalSetFreeObserver(nullptr);
}

TEST(PalAlloc, StandInAllocationsAreNotCounted) {
  uint32_t before = PalGetAllocCount();
  HANDLE file = CreateFileW(L"C:\\counted.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(PalGetAllocCount(), before);
}

TEST(PalAlloc, OperatorNewThrowsBadAllocation) {
  FailAtGuard guard;
  // The operators are called by name: a new-expression whose block is
  // never used may be optimised away.
  PalSetAllocFailAt(PalGetAllocCount());
  try {
    void *never = ::operator new(16);
    ::operator delete(never);
    ADD_FAILURE() << "operator new returned";
  } catch (const std::bad_alloc &e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  PalSetAllocFailAt(PalGetAllocCount());
  bool thrown = false;
  try {
    ::operator delete[](::operator new[](32));
  } catch (const std::bad_alloc &) {
    thrown = true;
  }
  EXPECT_TRUE(thrown);
  PalSetAllocFailAt(PalGetAllocCount());
  void *none = ::operator new(8, std::nothrow);
  EXPECT_EQ(none, nullptr);
  PalSetAllocFailAt(PalGetAllocCount());
  void *noneArray = ::operator new[](8, std::nothrow);
  EXPECT_EQ(noneArray, nullptr);
  void *fine = ::operator new(8, std::nothrow);  // the next one succeeds
  EXPECT_NE(fine, nullptr);
  ::operator delete(fine);
}

TEST(PalAlloc, OverAlignedTypesGetAlignedBlocks) {
  struct alignas(64) Wide {
    char bytes[64];
  };
  Wide *one = new Wide;
  Wide *many = new Wide[3];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(one) % 64, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(many) % 64, 0u);
  delete one;
  delete[] many;
}

TEST(PalAlloc, AlignedBlocks) {
  void *unaligned = PalAlignedMalloc(3, 0);
  ASSERT_NE(unaligned, nullptr);
  EXPECT_EQ(StoredDistance(unaligned), 5u);  // raw + 5
  PalAlignedFree(unaligned);
  for (uint32_t k : {1u, 4u, 12u, 36u}) {
    size_t alignment = size_t(1) << (k % 32);
    char *block = static_cast<char *>(PalAlignedMalloc(100, k));
    ASSERT_NE(block, nullptr) << k;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << k;
    uint32_t distance = StoredDistance(block);
    EXPECT_GE(distance, 5u);
    EXPECT_LE(distance, alignment + 4);
    memset(block, 0xAB, 100);  // the whole size is ours
    PalAlignedFree(block);
  }
  unsigned char *zeroed = static_cast<unsigned char *>(PalAlignedCalloc(1000, 5));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  PalAlignedFree(zeroed);
  PalAlignedFree(nullptr);
}

TEST(PalAlloc, CountingIsExactAcrossThreads) {
  const int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  uint32_t before = PalGetAllocCount();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) PalFree(PalMalloc(8));
    });
  for (auto &thread : threads) thread.join();
  uint32_t made = PalGetAllocCount() - before;
  // The threads' own start-up may allocate a little too.
  EXPECT_GE(made, uint32_t(kThreads * kEach));
  EXPECT_LT(made, uint32_t(kThreads * kEach + 64));
}

TEST(PalNotSupported, SetsNotSupported) {
  SetLastError(0);
  EXPECT_EQ(PalNotSupported(), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
}

class PalTls : public ::testing::Test {
 protected:
  void TearDown() override {
    for (DWORD &slot : slots_)
      if (slot != PAL_TLS_NONE) PalTlsFree(slot);
  }
  DWORD slots_[PAL_TLS_SLOTS + 1];
};

TEST_F(PalTls, SixteenSlotsThenNotEnoughMemory) {
  int taken = 0;
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  DWORD result = 0;
  for (DWORD &slot : slots_) {
    result = PalTlsAlloc(&slot);
    if (result != 0) break;
    ++taken;
  }
  EXPECT_EQ(taken, PAL_TLS_SLOTS);
  EXPECT_EQ(result, DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(slots_[PAL_TLS_SLOTS], PAL_TLS_NONE);
  // Slot numbers are the table's, lowest first.
  for (int i = 0; i < PAL_TLS_SLOTS; ++i) EXPECT_EQ(slots_[i], DWORD(i));
}

TEST_F(PalTls, SameVariableKeepsItsSlot) {
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  ASSERT_EQ(PalTlsAlloc(&slots_[0]), 0u);
  DWORD first = slots_[0];
  EXPECT_EQ(PalTlsAlloc(&slots_[0]), 0u);
  EXPECT_EQ(slots_[0], first);
  ASSERT_EQ(PalTlsAlloc(&slots_[1]), 0u);
  EXPECT_NE(slots_[1], first);
}

TEST_F(PalTls, BadSlotsGiveInvalidParameter) {
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  for (DWORD bad : {DWORD(16), PAL_TLS_NONE, DWORD(5)}) {  // 5: a free entry
    SetLastError(0);
    EXPECT_EQ(PalTlsGetValue(bad), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(PalTlsSetValue(bad, this), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(PalTlsFree(bad), DWORD(ERROR_INVALID_PARAMETER));
  }
}

TEST_F(PalTls, ValuesArePerThreadAndFreeResetsTheVariable) {
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  ASSERT_EQ(PalTlsAlloc(&slots_[0]), 0u);
  int mine = 1;
  EXPECT_EQ(PalTlsSetValue(slots_[0], &mine), 0u);
  void *seenElsewhere = &mine;
  std::thread other([&] { seenElsewhere = PalTlsGetValue(slots_[0]); });
  other.join();
  EXPECT_EQ(seenElsewhere, nullptr);
  EXPECT_EQ(PalTlsGetValue(slots_[0]), &mine);
  DWORD slot = slots_[0];
  EXPECT_EQ(PalTlsFree(slot), 0u);
  EXPECT_EQ(slots_[0], PAL_TLS_NONE);
  // A new owner of the slot does not see the old value.
  ASSERT_EQ(PalTlsAlloc(&slots_[1]), 0u);
  EXPECT_EQ(PalTlsGetValue(slots_[1]), nullptr);
}

TEST_F(PalTls, NoSystemIndexLeftGivesNotEnoughMemory) {
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  std::vector<DWORD> indices;
  for (;;) {
    DWORD index = TlsAlloc();
    if (index == TLS_OUT_OF_INDEXES) break;
    indices.push_back(index);
  }
  EXPECT_GE(indices.size(), size_t(TLS_MINIMUM_AVAILABLE));
  EXPECT_EQ(PalTlsAlloc(&slots_[0]), DWORD(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(slots_[0], PAL_TLS_NONE);
  for (DWORD index : indices) EXPECT_TRUE(TlsFree(index));
  EXPECT_EQ(PalTlsAlloc(&slots_[0]), 0u);  // the entry stayed free
}

TEST_F(PalTls, FreeAllReleasesEveryOwner) {
  for (DWORD &slot : slots_) slot = PAL_TLS_NONE;
  PalTlsInitialize();
  ASSERT_EQ(PalTlsAlloc(&slots_[0]), 0u);
  ASSERT_EQ(PalTlsAlloc(&slots_[1]), 0u);
  PalTlsFreeAll();
  EXPECT_EQ(slots_[0], PAL_TLS_NONE);
  EXPECT_EQ(slots_[1], PAL_TLS_NONE);
  EXPECT_EQ(PalTlsAlloc(&slots_[0]), 0u);  // unguarded again, still working
}

TEST(WinTls, WindowsContract) {
  DWORD index = TlsAlloc();
  ASSERT_NE(index, TLS_OUT_OF_INDEXES);
  SetLastError(77);
  EXPECT_EQ(TlsGetValue(index), nullptr);
  EXPECT_EQ(GetLastError(), 0u);  // cleared on success
  EXPECT_TRUE(TlsSetValue(index, &index));
  EXPECT_EQ(TlsGetValue(index), &index);
  EXPECT_TRUE(TlsFree(index));
  EXPECT_FALSE(TlsFree(index));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(TlsGetValue(5000), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

}  // namespace
