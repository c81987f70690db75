// Reads a bounded region of its link (limit bytes from where the link
// stands) through a window, and keeps a requested number of bytes ready
// after every read or seek, for parsers that look ahead. The link only
// moves forward; a seek back is served from the window and fails with 87
// when it reaches before the window's start. Seek origin 2 counts backwards
// from the limit: seek(10, 2) with a limit of 100 goes to 90.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream_linked.h"

class cmnStreamReadAhead : public cmnStreamLinked {
 public:
  // Throws cmnException when the link cannot be read or the window cannot
  // be had. lookAhead serves the plain read and seek.
  cmnStreamReadAhead(cmnStream *link, uint32_t windowSize, uint32_t limit, uint32_t lookAhead);
  ~cmnStreamReadAhead() override;

  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t tell() override;

  bool read(void *buffer, uint32_t size, uint32_t &count, uint32_t lookAhead);
  uint64_t seek(int64_t offset, uint32_t origin, uint32_t lookAhead);
  // True when at least need unread bytes are in the window afterwards.
  bool ensure(uint32_t need);

  uint32_t getConsumed() const { return consumed; }
  uint32_t getUnread() const { return _unread(); }

 private:
  uint32_t _windowSize() const { return static_cast<uint32_t>(windowEnd - windowBegin); }
  uint32_t _unread() const { return windowPos < _windowSize() ? _windowSize() - windowPos : 0; }
  uint32_t _logical() const { return consumed - (_windowSize() - windowPos); }
  // Moves the link forward; false (error copied) when it cannot.
  bool _skipLink(uint32_t distance, const char *function);
  void _passWindow();

  unsigned char *windowBegin;
  unsigned char *windowEnd;
  uint32_t windowPos;
  uint32_t windowCapacity;  // the buffer's size; the window may end sooner
  uint32_t limit;
  uint32_t consumed;
  uint32_t defaultLookAhead;
};
