// Buffered streams over a link, for reading ahead or gathering writes, and the
// peeking variant.
#include "cmn/cmn_stream_buffered.h"

#include <cstring>

cmnStreamBuffered::cmnStreamBuffered(cmnStream *link_, uint32_t access_, uint32_t bufferBytes)
    : cmnStreamLinked(link_, access_), cmnBuffer<unsigned char>(bufferBytes) {
  cursor = base;
  count = 0;
  position = link != nullptr ? link->tell() : 0;
}

cmnStreamBuffered::~cmnStreamBuffered() {
  if (link != nullptr && _writeMode()) _drain();
  // cmnStreamLinked releases the link, cmnBuffer frees the buffer.
}

void cmnStreamBuffered::_copyLinkError() { setError(link->getError(), link->isError()); }

bool cmnStreamBuffered::_canRead() {
  if (isError()) return false;
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if ((access & AccessRead) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  return true;
}

bool cmnStreamBuffered::_canWrite() {
  if (isError()) return false;
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if ((access & AccessWrite) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  return true;
}

bool cmnStreamBuffered::fill() {
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (cursor != base) compact();
  uint32_t got = 0;
  if (!link->read(base + count, capacity - count, got)) {
    _copyLinkError();
    return false;
  }
  count += got;
  return true;
}

bool cmnStreamBuffered::flushBuffer() {
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (!_writeMode() || count == 0) return true;
  uint32_t written = 0;
  if (!link->write(cursor, count, written)) {
    _copyLinkError();
    return false;
  }
  if (written > count) written = count;
  cursor += written;
  count -= written;
  compact();
  return true;
}

bool cmnStreamBuffered::_drain() {
  while (count != 0) {
    uint32_t before = count;
    if (!flushBuffer()) return false;
    if (count == before) {
      // The link takes no more bytes: report it rather than lose them.
      setError(cmnErrIOError, false);
      return false;
    }
  }
  return true;
}

bool cmnStreamBuffered::flush() {
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (!_drain()) return false;
  return link->flush();
}

bool cmnStreamBuffered::close() {
  if (link == nullptr) return true;
  bool result = true;
  if (_writeMode()) result = _drain();
  link->release();
  link = nullptr;
  return result;
}

bool cmnStreamBuffered::peek(void *buffer, uint32_t size, uint32_t &out, bool acceptPartial) {
  if (!_canRead()) return false;
  if (count < size && !(acceptPartial && count > 0)) {
    if (!fill()) {
      out = 0;
      return false;
    }
  }
  out = size < count ? size : count;
  if (out != 0) memcpy(buffer, cursor, out);
  return true;
}

bool cmnStreamBuffered::_readThrough(void *buffer, uint32_t size, uint32_t &taken) {
  unsigned char *dest = static_cast<unsigned char *>(buffer);
  taken = size < count ? size : count;
  if (taken != 0) memcpy(dest, cursor, taken);
  consume(taken);
  while (taken < size) {
    if (!fill()) return false;
    if (count == 0) break;
    uint32_t n = size - taken < count ? size - taken : count;
    memcpy(dest + taken, cursor, n);
    consume(n);
    taken += n;
  }
  return true;
}

bool cmnStreamBuffered::read(void *buffer, uint32_t size, uint32_t &out) {
  if (!_canRead()) return false;
  uint32_t taken = 0;
  bool ok = _readThrough(buffer, size, taken);
  // Bytes taken from the buffer are the caller's, also when a refill failed.
  out = taken;
  position += taken;
  return ok;
}

bool cmnStreamBuffered::write(const void *buffer, uint32_t size, uint32_t &out) {
  if (!_canWrite()) return false;
  const unsigned char *src = static_cast<const unsigned char *>(buffer);
  uint32_t room = freeRoom();
  uint32_t taken = size < room ? size : room;
  if (taken != 0) memcpy(cursor + count, src, taken);
  count += taken;
  bool ok = true;
  while (taken < size) {
    if (!flushBuffer()) {
      ok = false;
      break;
    }
    room = freeRoom();
    if (room == 0) break;
    uint32_t n = size - taken < room ? size - taken : room;
    memcpy(cursor + count, src + taken, n);
    count += n;
    taken += n;
  }
  out = taken;
  position += taken;
  return ok;
}

uint64_t cmnStreamBuffered::_seek(int64_t offset, uint32_t origin, uint64_t logical,
                                  bool peeking) {
  if (isError()) return SeekFailed;
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return SeekFailed;
  }
  // Unwritten bytes go to the link first, so that no written byte is lost
  // or overtaken by the move.
  if (_writeMode() && !_drain()) return SeekFailed;
  uint64_t result;
  if (origin == SeekCurrent || origin == SeekBegin) {
    int64_t target;
    if (origin == SeekCurrent) {
      int64_t here = static_cast<int64_t>(logical);
      target = offset > 0 && here > INT64_MAX - offset ? INT64_MAX : here + offset;
      if (target <= 0) target = 0;
    } else {
      target = offset;
    }
    if (target >= 0) {
      uint64_t t = static_cast<uint64_t>(target);
      uint32_t behind = static_cast<uint32_t>(cursor - base);
      if (t >= logical && t - logical <= count) {
        consume(static_cast<uint32_t>(t - logical));
        if (!peeking) position = t;
        return t;
      }
      if (t < logical && (peeking ? logical - t < behind : logical - t <= behind)) {
        uint32_t d = static_cast<uint32_t>(logical - t);
        cursor -= d;
        count += d;
        if (!peeking) position = t;
        return t;
      }
    }
    result = link->seek(target, SeekBegin);
  } else {
    result = link->seek(offset, origin);
  }
  if (result == SeekFailed) {
    if (peeking) _copyLinkError();
    return SeekFailed;
  }
  cursor = base;
  count = 0;
  position = result;
  return result;
}

uint64_t cmnStreamBuffered::seek(int64_t offset, uint32_t origin) {
  return _seek(offset, origin, tell(), false);
}

uint64_t cmnStreamBuffered::getSize() {
  uint64_t size = seek(0, SeekEnd);
  if (size == SeekFailed) {
    throw cmnException(getError(), "cmnStreamBuffered::getSize",
                       "Failed to seek to the end of the compressed stream (and find the stream "
                       "size in the process)");
  }
  return size;
}

// ---------------------------------------------------------------------------
// Peeking variant

cmnStreamBufferedP::cmnStreamBufferedP(cmnStream *link_, uint32_t access_, uint32_t bufferBytes)
    : cmnStreamBuffered(link_, access_, bufferBytes) {}

cmnStreamBufferedP::~cmnStreamBufferedP() {
  if (link != nullptr) _advanceLink();
}

void cmnStreamBufferedP::_advanceLink() {
  uint32_t consumed = static_cast<uint32_t>(cursor - base);
  if (consumed != 0) link->seek(consumed, SeekCurrent);
  position += consumed;
  cursor = base;
  count = 0;
}

uint64_t cmnStreamBufferedP::tell() { return position + static_cast<uint64_t>(cursor - base); }

bool cmnStreamBufferedP::close() {
  if (link != nullptr) _advanceLink();
  return cmnStreamBuffered::close();
}

bool cmnStreamBufferedP::_refill(bool acceptPartial) {
  if (link == nullptr) {
    setError(cmnErrStreamClosed, false);
    return false;
  }
  if (cursor != base) {
    uint32_t consumed = static_cast<uint32_t>(cursor - base);
    // The position moves only with the link: after a failed move the
    // buffer still holds the consumed bytes, and tell must not count them
    // twice.
    if (link->seek(consumed, SeekCurrent) == SeekFailed) {
      _copyLinkError();
      return false;
    }
    position += consumed;
  }
  cursor = base;
  count = 0;
  uint32_t got = 0;
  if (!link->peek(base, capacity, got, acceptPartial)) {
    _copyLinkError();
    return false;
  }
  count = got;
  return true;
}

bool cmnStreamBufferedP::fill() { return _refill(true); }

bool cmnStreamBufferedP::peek(void *buffer, uint32_t size, uint32_t &out, bool acceptPartial) {
  if (!_canRead()) return false;
  if (acceptPartial) {
    if (count == 0 && !fill()) {
      out = 0;
      return false;
    }
  } else if (!(count >= size && count != 0)) {
    if (!_refill(false)) {
      out = 0;
      return false;
    }
  }
  out = size < count ? size : count;
  if (out != 0) memcpy(buffer, cursor, out);
  return true;
}

bool cmnStreamBufferedP::read(void *buffer, uint32_t size, uint32_t &out) {
  if (!_canRead()) return false;
  uint32_t taken = 0;
  bool ok = _readThrough(buffer, size, taken);
  out = taken;  // fill keeps position
  return ok;
}

uint64_t cmnStreamBufferedP::seek(int64_t offset, uint32_t origin) {
  return _seek(offset, origin, tell(), true);
}
