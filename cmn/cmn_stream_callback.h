// A stream whose reads, writes and seeks are functions of its owner. The
// seek rules say which seeks the source can take itself:
//   FlagSeekable (0x1)  every seek goes to the seek function;
//   FlagSkip (0x8)      seeks up to the seek limit go to it, farther forward
//                       seeks reach the limit and read their way on;
//   FlagWindow (0x10)   seeks within the back window behind the limit go to
//                       it.
// A seek the rules refuse fails with 0x20000003 and moves nothing.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream.h"

class cmnStreamCallback : public cmnStream {
 public:
  typedef bool (*ReadFn)(void *context, void *buffer, uint32_t size, uint32_t &count);
  typedef bool (*WriteFn)(void *context, const void *buffer, uint32_t size, uint32_t &count);
  // The new position, all ones on failure.
  typedef uint64_t (*SeekFn)(void *context, int64_t offset, uint32_t origin);

  // Greatest piece read while a seek reads its way past the limit.
  static constexpr uint32_t SkipPiece = 1024;

  // flags: any of FlagSeekable, FlagSkip and FlagWindow.
  cmnStreamCallback(void *context, ReadFn readFn, WriteFn writeFn, SeekFn seekFn,
                    uint32_t access, uint32_t flags, uint64_t seekLimit);

  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;

  // Seeks within window behind the limit go to the seek function; the other
  // two rules end.
  void setBackWindow(uint64_t window);
  // The owner moves the limit as its source's reach grows.
  void setSeekLimit(uint64_t limit) { seekLimit = limit; }
  uint64_t getSeekLimit() const { return seekLimit; }

 private:
  bool _refused(const char *why);
  uint64_t _callSeek(int64_t offset, uint32_t origin);
  uint64_t _skipTo(uint64_t target);

  void *context;
  ReadFn readFn;
  WriteFn writeFn;
  SeekFn seekFn;
  uint64_t backWindow;
  uint64_t seekLimit;
};
