// A stream whose reads, writes and seeks are its owner's functions, with the
// seek rules of its flags.
#include "cmn/cmn_stream_callback.h"

#include "pal/pal.h"

namespace {
const char kSeek[] = "cmnStreamCallback::seek";

// The target of an origin-0 or origin-1 seek; false when it is below 0 or
// does not fit.
bool Target(int64_t offset, uint32_t origin, uint64_t here, int64_t &target) {
  if (origin == cmnStream::SeekBegin) {
    target = offset;
    return true;
  }
  if (origin != cmnStream::SeekCurrent) return false;
  if (offset > 0 && here > uint64_t(INT64_MAX - offset)) return false;
  target = static_cast<int64_t>(here) + offset;
  return true;
}
}  // namespace

cmnStreamCallback::cmnStreamCallback(void *context_, ReadFn readFn_, WriteFn writeFn_,
                                     SeekFn seekFn_, uint32_t access_, uint32_t flags_,
                                     uint64_t seekLimit_)
    : cmnStream(access_),
      context(context_),
      readFn(readFn_),
      writeFn(writeFn_),
      seekFn(seekFn_),
      backWindow(0),
      seekLimit(seekLimit_) {
  flags = flags_ & (FlagSeekable | FlagSkip | FlagWindow);
}

void cmnStreamCallback::setBackWindow(uint64_t window) {
  backWindow = window;
  flags = (flags & ~(FlagSeekable | FlagSkip)) | FlagWindow;
}

bool cmnStreamCallback::peek(void *, uint32_t, uint32_t &count, bool) {
  // The source has no way to hand out bytes without taking them.
  count = 0;
  setError(cmnErrUnsupportedOperation, false);
  return false;
}

bool cmnStreamCallback::read(void *buffer, uint32_t size, uint32_t &count) {
  if (isError()) return false;
  if ((access & AccessRead) == 0 || readFn == nullptr) {
    setError(cmnErrAccessDenied, false);
    PalLog(PAL_LOG_ERROR, "cmnStreamCallback::read", "Stream not readable; err: %u", error);
    return false;
  }
  count = 0;
  if (!readFn(context, buffer, size, count)) {
    setError(cmnErrIOError, true);
    return false;
  }
  if (count > size) count = size;  // a source cannot hand out more than asked
  position += count;
  return true;
}

bool cmnStreamCallback::write(const void *buffer, uint32_t size, uint32_t &count) {
  if (isError()) return false;
  if ((access & AccessWrite) == 0 || writeFn == nullptr) {
    setError(cmnErrAccessDenied, false);
    PalLog(PAL_LOG_ERROR, "cmnStreamCallback::write", "Stream not writable; err: %u", error);
    return false;
  }
  count = 0;
  if (!writeFn(context, buffer, size, count)) {
    setError(cmnErrIOError, true);
    return false;
  }
  if (count > size) count = size;
  position += count;
  return true;
}

bool cmnStreamCallback::_refused(const char *why) {
  setError(cmnErrSeekNotSupported, false);
  PalLog(PAL_LOG_ERROR, kSeek, "Seek refused; %s", why);
  return false;
}

uint64_t cmnStreamCallback::_callSeek(int64_t offset, uint32_t origin) {
  uint64_t result = seekFn(context, offset, origin);
  if (result == SeekFailed) {
    setError(cmnErrSeekNotSupported, false);
    return SeekFailed;
  }
  position = result;
  return result;
}

// Reaches the limit through the source, then reads and drops the rest of
// the way.
uint64_t cmnStreamCallback::_skipTo(uint64_t target) {
  if (_callSeek(static_cast<int64_t>(seekLimit), SeekBegin) == SeekFailed) return SeekFailed;
  unsigned char scratch[SkipPiece];
  uint64_t left = target - position;
  while (left > 0) {
    uint32_t want = left < SkipPiece ? static_cast<uint32_t>(left) : SkipPiece;
    uint32_t got = 0;
    if (!read(scratch, want, got)) return SeekFailed;
    if (got == 0) {
      // The source ended short of the target: the seek cannot be done.
      setError(cmnErrIOError, false);
      PalLog(PAL_LOG_ERROR, kSeek, "Source ended before the seek target; pos: %I64u, tgt: %I64u",
             position, target);
      return SeekFailed;
    }
    left -= got;
  }
  return position;
}

uint64_t cmnStreamCallback::seek(int64_t offset, uint32_t origin) {
  if (origin > SeekEnd) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  if (seekFn == nullptr) {
    setError(cmnErrSeekNotSupported, false);
    return SeekFailed;
  }
  if ((flags & FlagSeekable) != 0) return _callSeek(offset, origin);

  int64_t target = 0;
  bool known = Target(offset, origin, position, target);
  if (known && target < 0) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  uint64_t limit = seekLimit;
  if ((flags & FlagSkip) != 0 && known && target >= 0 && uint64_t(target) <= limit) {
    return _callSeek(offset, origin);
  }
  if ((flags & FlagWindow) != 0 && known && target >= 0 && uint64_t(target) <= limit &&
      limit - uint64_t(target) <= backWindow && (origin == SeekBegin || offset <= 0)) {
    return _callSeek(offset, origin);
  }
  if ((flags & FlagSkip) != 0 && known && target >= 0 && uint64_t(target) > limit) {
    return _skipTo(static_cast<uint64_t>(target));
  }
  _refused("the source cannot reach the target");
  return SeekFailed;
}
