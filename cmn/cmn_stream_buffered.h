// Buffered streams over a link: in read mode a fixed buffer is filled ahead
// and serves reads and peeks; in write mode writes are gathered and passed
// on when the buffer is full, on flush and on close. A stream is used
// either for reading (access 1) or for writing (access 2).
//
// cmnStreamBufferedP is the peeking variant: it reads its link only by
// peeking, so the link never moves past the last byte the caller consumed.
#pragma once
#include <cstdint>

#include "cmn/cmn_buffer.h"
#include "cmn/cmn_stream_linked.h"

class cmnStreamBuffered : public cmnStreamLinked, public cmnBuffer<unsigned char> {
 public:
  // May throw the access-mode exception of the link, or code 8 for the
  // buffer.
  cmnStreamBuffered(cmnStream *link, uint32_t access, uint32_t bufferBytes);
  ~cmnStreamBuffered() override;

  virtual bool fill();
  virtual bool flushBuffer();

  bool flush() override;
  bool close() override;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t getSize() override;

 protected:
  bool _writeMode() const { return (access & AccessWrite) != 0; }
  // The common checks of peek and read (write: of write); false with the
  // error set when the operation cannot go on.
  bool _canRead();
  bool _canWrite();
  // Copies up to size bytes out of the buffer, refilling it (fill) as it
  // empties; taken receives the bytes copied, also when a refill failed.
  bool _readThrough(void *buffer, uint32_t size, uint32_t &taken);
  // Passes every byte in hand to the link; false when the link fails or
  // stops taking bytes (nothing written is dropped silently).
  bool _drain();
  void _copyLinkError();
  // The seek of a read-mode buffer; `logical` is the caller's position.
  uint64_t _seek(int64_t offset, uint32_t origin, uint64_t logical, bool strictBack);
};

class cmnStreamBufferedP : public cmnStreamBuffered {
 public:
  cmnStreamBufferedP(cmnStream *link, uint32_t access, uint32_t bufferBytes);
  ~cmnStreamBufferedP() override;

  bool fill() override;
  bool close() override;
  uint64_t tell() override;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;

 private:
  bool _refill(bool acceptPartial);
  void _advanceLink();
};
