// The memory manager: allocate, touch and free through the entry points
// with and without an active manager (the plain heap path is the peer), and
// reclaim throughput: managed blocks changed and unloaded to their backing
// files, in bytes per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cmn/cmn_memblk_kinds.h"
#include "cmn/cmn_memmgr.h"

namespace {

void AllocTouchFree(benchmark::State &state) {
  size_t size = size_t(state.range(0));
  std::vector<void *> blocks(64);
  for (auto _ : state) {
    for (void *&b : blocks) {
      b = cmnMemMgr::Allocate(size);
      memset(b, 0x5A, size);
    }
    for (void *b : blocks) cmnMemMgr::Free(b);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(blocks.size()));
}

void BM_AllocTouchFree_Plain(benchmark::State &state) { AllocTouchFree(state); }
BENCHMARK(BM_AllocTouchFree_Plain)->Arg(64)->Arg(4096);

void BM_AllocTouchFree_Managed(benchmark::State &state) {
  cmnMemMgr mgr(1u << 28, 0, 0, 0, true);
  AllocTouchFree(state);
}
BENCHMARK(BM_AllocTouchFree_Managed)->Arg(64)->Arg(4096);

// Blocks of the given size, each changed and then unloaded in every
// round; the bytes written to the backing files are what is counted.
template <class Kind>
void Reclaim(benchmark::State &state) {
  const uint32_t size = uint32_t(state.range(0));
  const int count = 32;
  cmnMemMgr mgr(1u << 28, 0, 0, 0, true);
  std::vector<unsigned char> bytes(size, 0x33);
  std::vector<std::unique_ptr<Kind>> blocks;
  for (int i = 0; i < count; ++i)
    blocks.emplace_back(new Kind(&mgr.blockMgr, bytes.data(), size, true, 0));
  unsigned char mark = 0;
  for (auto _ : state) {
    ++mark;
    for (auto &b : blocks) b->write(&mark, 1, 0);  // loads and changes it
    mgr.reclaimAll();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * count * int64_t(size));
}

void BM_Reclaim_Grouped(benchmark::State &state) { Reclaim<cmnMem::Blk::SwapGrouped>(state); }
// Changed bytes go back to their place in the shared file; the rounds stay
// bounded all the same.
BENCHMARK(BM_Reclaim_Grouped)->Arg(64 << 10)->Iterations(200);

void BM_Reclaim_Single(benchmark::State &state) { Reclaim<cmnMem::Blk::SwapSingle>(state); }
BENCHMARK(BM_Reclaim_Single)->Arg(64 << 10);

}  // namespace

BENCHMARK_MAIN();
