// The atomic-write stream: data collects in a temporary file and reaches its
// link only on a clean close.
#include "cmn/cmn_stream_atomic.h"

#include "pal/pal.h"

namespace {
const char kClose[] = "cmnStreamAtomicWrite::close";
const char kSeek[] = "cmnStreamAtomicWrite::seek";
const char kWrite[] = "cmnStreamAtomicWrite::write";
const uint32_t kChunk = 32768;
}  // namespace

cmnStreamAtomicWrite::cmnStreamAtomicWrite(cmnStream *link_)
    : cmnStreamLinked(link_, AccessWrite), temp(nullptr) {
  position = link != nullptr ? link->tell() : 0;
  temp = new cmnFileTempStream();
}

cmnStreamAtomicWrite::~cmnStreamAtomicWrite() {
  if (temp != nullptr) _commit();
}

bool cmnStreamAtomicWrite::_stepAllowed(Step) { return true; }

void cmnStreamAtomicWrite::_tempFailed(const char *function, const char *message) {
  setError(temp->getError(), temp->isError());
  PalLog(PAL_LOG_ERROR, function, message, error);
}

// After close there is no temporary file: nothing more is taken.
bool cmnStreamAtomicWrite::_closed() {
  if (link == nullptr) {
    setError(cmnErrInvalidParameters, false);
    return true;
  }
  if (temp == nullptr) {
    setError(cmnErrStreamClosed, false);
    return true;
  }
  return false;
}

bool cmnStreamAtomicWrite::peek(void *, uint32_t, uint32_t &count, bool) {
  count = 0;
  setError(cmnErrUnsupportedOperation, false);
  return false;
}

bool cmnStreamAtomicWrite::read(void *, uint32_t, uint32_t &count) {
  count = 0;
  setError(cmnErrUnsupportedOperation, false);
  return false;
}

bool cmnStreamAtomicWrite::write(const void *buffer, uint32_t size, uint32_t &count) {
  if (isError()) return false;
  if (_closed()) return false;
  if (!temp->write(buffer, size, count)) {
    setError(temp->getError(), temp->isError());
    PalLog(PAL_LOG_ERROR, kWrite, "Failed to write to temp stream; sz: %u, err: %u", size, error);
    return false;
  }
  position = link->tell() + temp->tell();
  return true;
}

uint64_t cmnStreamAtomicWrite::seek(int64_t offset, uint32_t origin) {
  if (_closed()) return SeekFailed;
  uint64_t base = link->tell();
  int64_t target;
  if (origin == SeekCurrent) {
    target = offset + static_cast<int64_t>(position);
  } else if (origin == SeekEnd) {
    uint64_t end = temp->seek(0, SeekEnd);
    if (end == SeekFailed) {
      _tempFailed(kSeek, "Failed to seek to end of temp stream; err: %u");
      return SeekFailed;
    }
    target = offset + static_cast<int64_t>(base + end);
  } else {
    target = offset;
  }
  if (target == -1) return SeekFailed;
  // Before the link's position there is nothing of this stream's to reach.
  if (target < static_cast<int64_t>(base)) {
    setError(cmnErrInvalidParameters, false);
    PalLog(PAL_LOG_ERROR, kSeek, "Failed to seek to position in temp stream; err: %u", error);
    return SeekFailed;
  }
  uint64_t at = temp->seek(target - static_cast<int64_t>(base), SeekBegin);
  if (at == SeekFailed) {
    _tempFailed(kSeek, "Failed to seek to position in temp stream; err: %u");
    return SeekFailed;
  }
  position = base + at;
  return position;
}

bool cmnStreamAtomicWrite::close() {
  if (temp == nullptr) return true;
  return _commit();
}

bool cmnStreamAtomicWrite::_commit() {
  bool ok = true;
  if (!isError() && link != nullptr) {
    if (!_stepAllowed(StepRewindTemp) || temp->seek(0, SeekBegin) != 0) {
      _tempFailed(kClose, "Failed to seek to the start of the temp stream; err: %u");
      ok = false;
    } else if (!_stepAllowed(StepCopyToLink) || !link->copy(temp, 0, kChunk) ||
               !link->flush()) {
      setError(temp->getError() != 0 ? temp->getError() : link->getError(), temp->isError());
      PalLog(PAL_LOG_ERROR, kClose,
             "Failed to copy data from temp stream to linked stream; err: %u", error);
      ok = false;
    }
  }
  temp->close();
  temp->release();  // deletes the temporary file
  temp = nullptr;
  return ok;
}
