// A read-ahead window over a bounded region of its link, for parsers that look
// ahead.
#include "cmn/cmn_stream_readahead.h"

#include <cstring>

#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"

cmnStreamReadAhead::cmnStreamReadAhead(cmnStream *link_, uint32_t windowSize, uint32_t limit_,
                                       uint32_t lookAhead)
    : cmnStreamLinked(link_, AccessRead),
      windowBegin(nullptr),
      windowEnd(nullptr),
      windowPos(0),
      windowCapacity(windowSize),
      limit(limit_),
      consumed(0),
      defaultLookAhead(lookAhead) {
  if (windowSize != 0) {
    windowBegin = static_cast<unsigned char *>(cmnMemMgr::Allocate(windowSize));
    if (windowBegin == nullptr) {
      throw cmnException(cmnErrOutOfMemory, "cmnStreamReadAhead::cmnStreamReadAhead",
                         "Failed to allocate window; sz: %u", windowSize);
    }
  }
  // An empty window: everything in it counts as read.
  windowEnd = windowBegin + windowSize;
  windowPos = windowSize;
}

cmnStreamReadAhead::~cmnStreamReadAhead() { cmnMemMgr::Free(windowBegin); }

uint64_t cmnStreamReadAhead::tell() { return _logical(); }

bool cmnStreamReadAhead::_skipLink(uint32_t distance, const char *function) {
  if (distance == 0) return true;
  if (link == nullptr || link->seek(distance, SeekCurrent) == SeekFailed) {
    // Counting bytes that were never skipped would hand out the wrong bytes
    // for every later position.
    setError(link != nullptr && link->getError() != 0 ? link->getError() : cmnErrIOError, false);
    PalLog(PAL_LOG_ERROR, function, "Failed to move linked stream; dist: %u, err: %u", distance,
           error);
    return false;
  }
  consumed += distance;
  return true;
}

// The link went past the window's bytes: they no longer lie right before
// the link's position, so the window is emptied (and nothing behind it can
// be gone back to) until the next refill.
void cmnStreamReadAhead::_passWindow() {
  windowEnd = windowBegin;
  windowPos = 0;
}

bool cmnStreamReadAhead::ensure(uint32_t need) {
  uint32_t unread = _unread();
  if (consumed >= limit) return need <= unread;
  if (unread != 0 && unread >= need) return true;
  if (unread != 0) {
    memmove(windowBegin, windowBegin + windowPos, unread);
  } else if (windowPos > _windowSize()) {
    if (!_skipLink(windowPos - _windowSize(), "cmnStreamReadAhead::ensure")) return false;
  }
  windowPos = 0;
  uint32_t room = windowCapacity - unread;
  uint32_t left = limit - consumed;
  uint32_t toRead = left < room ? left : room;
  uint32_t total = 0;
  uint32_t last = 0;
  bool ok = true;
  while (total < toRead && link != nullptr) {
    last = 0;
    ok = link->read(windowBegin + unread + total, toRead - total, last);
    if (!ok || last == 0) break;
    total += last;
  }
  if (!ok || total < toRead) {
    PalLog(PAL_LOG_ERROR, "cmnStream::read", "Fail: brs: %d; requested: %d; totalRd: %d; actual: %d;",
           ok ? 1 : 0, static_cast<int>(toRead), static_cast<int>(total), static_cast<int>(last));
  }
  // The window ends where the data that arrived ends: bytes asked for but
  // never read are not data, whatever an earlier fill left there.
  windowEnd = windowBegin + unread + total;
  consumed += total;
  return need <= _unread();
}

bool cmnStreamReadAhead::peek(void *buffer, uint32_t size, uint32_t &count, bool) {
  count = 0;
  if (isError()) return false;
  ensure(size);
  uint32_t unread = _unread();
  count = size < unread ? size : unread;
  if (count != 0) memcpy(buffer, windowBegin + windowPos, count);
  return true;
}

bool cmnStreamReadAhead::read(void *buffer, uint32_t size, uint32_t &count) {
  return read(buffer, size, count, defaultLookAhead);
}

bool cmnStreamReadAhead::read(void *buffer, uint32_t size, uint32_t &count, uint32_t lookAhead) {
  count = 0;
  if (isError()) return false;
  uint32_t unread = _unread();
  unsigned char *out = static_cast<unsigned char *>(buffer);
  if (size <= unread) {
    if (size != 0) memcpy(out, windowBegin + windowPos, size);
    windowPos += size;
    count = size;
  } else {
    if (unread != 0) memcpy(out, windowBegin + windowPos, unread);
    count = unread;
    // The rest straight from the link, never past the limit.
    uint32_t left = limit - consumed;
    uint32_t want = size - unread < left ? size - unread : left;
    windowPos = _windowSize();
    while (want > 0 && link != nullptr) {
      uint32_t got = 0;
      if (!link->read(out + count, want, got)) {
        setError(link->getError() != 0 ? link->getError() : cmnErrIOError, false);
        return false;
      }
      if (got == 0) break;
      if (got > want) got = want;
      _passWindow();
      consumed += got;
      count += got;
      want -= got;
    }
  }
  if (consumed < limit) ensure(lookAhead);
  position = _logical();
  return true;
}

bool cmnStreamReadAhead::write(const void *, uint32_t, uint32_t &count) {
  count = 0;
  setError(cmnErrAccessDenied, false);
  return false;
}

uint64_t cmnStreamReadAhead::seek(int64_t offset, uint32_t origin) {
  return seek(offset, origin, defaultLookAhead);
}

uint64_t cmnStreamReadAhead::seek(int64_t offset, uint32_t origin, uint32_t lookAhead) {
  if (isError()) return SeekFailed;
  // Offsets beyond any 32-bit region are out of reach; the bound keeps the
  // arithmetic below far from overflowing.
  const int64_t kReach = int64_t(1) << 40;
  if (offset < -kReach || offset > kReach) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  int64_t here = _logical();
  int64_t distance = 0;
  if (origin == SeekCurrent) {
    distance = offset;
  } else if (origin == SeekBegin) {
    distance = offset - here;
  } else if (origin == SeekEnd) {
    distance = (int64_t(limit) - offset) - here;
  }
  int64_t target = here + distance;
  // The region runs from 0 to the limit; behind the window there is nothing
  // left to go back to.
  if (target < 0 || target > int64_t(limit) ||
      distance < -int64_t(windowPos)) {
    setError(cmnErrInvalidParameters, false);
    PalLog(PAL_LOG_ERROR, "cmnStreamReadAhead::seek",
           "Seek target out of reach; ofs: %I64d, org: %u", offset, origin);
    return SeekFailed;
  }
  uint32_t unread = _unread();
  if (distance <= int64_t(unread)) {
    windowPos = static_cast<uint32_t>(int64_t(windowPos) + distance);
  } else {
    if (!_skipLink(static_cast<uint32_t>(distance - unread), "cmnStreamReadAhead::seek")) {
      return SeekFailed;
    }
    _passWindow();
  }
  ensure(lookAhead);
  position = _logical();
  return position;
}
