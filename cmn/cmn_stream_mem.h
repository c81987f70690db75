// A block of memory presented as a stream. Positions run from 0 to the
// block's size; a memory stream never grows. With FlagOwnsBlock the stream
// gives the block back with the runtime's free when it is destroyed, so an
// owned block must come from the runtime heap (malloc, PalMalloc).
#pragma once
#include <cstdint>

#include "cmn/cmn_stream.h"

class cmnStreamMem : public cmnStream {
 public:
  // No copy is made; seekable (FlagSeekable | FlagSkip), plus FlagOwnsBlock
  // when owns is true.
  cmnStreamMem(void *data, uint32_t size, uint32_t access, bool owns);
  // A read-only stream owning a copy of everything the source yields from
  // its current position to its end. Throws cmnException when reading
  // fails.
  explicit cmnStreamMem(cmnStream *source);
  ~cmnStreamMem() override;

  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t getSize() override;

  unsigned char *getData() const { return data; }

 protected:
  unsigned char *data;
  uint32_t size;
};
