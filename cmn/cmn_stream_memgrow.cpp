// A memory stream whose block grows as data is written or a seek goes past it.
#include "cmn/cmn_stream_memgrow.h"

#include <cstring>

cmnStreamMemGrow::cmnStreamMemGrow(uint32_t initialCapacity, uint32_t access_)
    : cmnStream(access_), block(initialCapacity) {
  flags = FlagSeekable | FlagSkip;
  if (block.capacity != 0) memset(block.base, 0, block.capacity);
}

bool cmnStreamMemGrow::_reserve(uint64_t end) {
  if (end <= block.capacity) return true;
  if (end > UINT32_MAX) return false;
  uint64_t shortfall = end - block.capacity;
  uint64_t amount = shortfall > MinGrowth ? shortfall : MinGrowth;
  if (amount > UINT32_MAX - block.capacity) amount = UINT32_MAX - block.capacity;
  uint32_t old = block.capacity;
  if (!block.grow(static_cast<uint32_t>(amount))) return false;
  // New room is cleared: a seek past the data leaves no stale heap bytes to
  // read back later.
  memset(block.base + old, 0, block.capacity - old);
  return true;
}

bool cmnStreamMemGrow::peek(void *buffer, uint32_t size, uint32_t &count, bool) {
  if (isError()) return false;
  uint64_t left = position < block.count ? block.count - position : 0;
  count = size < left ? size : static_cast<uint32_t>(left);
  if (count != 0) memcpy(buffer, block.base + position, count);
  return true;
}

bool cmnStreamMemGrow::read(void *buffer, uint32_t size, uint32_t &count) {
  if (!peek(buffer, size, count, false)) return false;
  position += count;
  return true;
}

bool cmnStreamMemGrow::write(const void *buffer, uint32_t size, uint32_t &count) {
  if (isError()) return false;
  uint64_t end = position + size;
  if (!_reserve(end)) {
    setError(cmnErrOutOfMemory, false);
    return false;
  }
  if (size != 0) memcpy(block.base + position, buffer, size);
  count = size;
  position = end;
  if (end > block.count) block.count = static_cast<uint32_t>(end);
  return true;
}

uint64_t cmnStreamMemGrow::seek(int64_t offset, uint32_t origin) {
  if (isError()) return SeekFailed;
  int64_t base = 0;
  if (origin == SeekCurrent) {
    base = static_cast<int64_t>(position);
  } else if (origin == SeekEnd) {
    base = block.count;
  }
  // Both bases lie far below the 64-bit limits; only the offset is wild.
  if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  uint64_t target = static_cast<uint64_t>(base + offset);
  if (target > block.count && !_reserve(target)) {
    setError(cmnErrOutOfMemory, false);
    return SeekFailed;
  }
  position = target;
  return position;
}

uint64_t cmnStreamMemGrow::getSize() { return block.count; }
