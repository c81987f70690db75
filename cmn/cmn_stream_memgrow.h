// A memory stream whose block grows when data is written or a seek goes
// past its capacity (by the shortfall, at least 4,096 bytes). Positions run
// from 0 upward; the length of the data is the stream's size. Bytes between
// the old end of the data and a position a seek placed beyond it read as 0.
#pragma once
#include <cstdint>

#include "cmn/cmn_buffer.h"
#include "cmn/cmn_stream.h"

class cmnStreamMemGrow : public cmnStream {
 public:
  static constexpr uint32_t MinGrowth = 4096;

  // An empty stream with a block of initialCapacity bytes (none for 0).
  // Throws cmnException(8) when that block cannot be had.
  explicit cmnStreamMemGrow(uint32_t initialCapacity = 0,
                            uint32_t access = AccessRead | AccessWrite);

  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t getSize() override;

  uint32_t getCapacity() const { return block.capacity; }
  const unsigned char *getData() const { return block.base; }

 private:
  // Room for end bytes; false (nothing changed) when the block cannot grow.
  bool _reserve(uint64_t end);

  cmnBuffer<unsigned char> block;
};
