#include "cmn/cmn_stream_atomic.h"

#include <exception>
#include <string>

#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/file.h"
#include "winapi/guid.h"
#include "winapi/lasterror.h"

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

// A named file of its own; a temporary file goes when its handle closes, so
// it takes the copy like any other link.
cmnFileStream *cmnStreamAtomicWrite::_replaceableFile() {
  cmnFileStream *file = dynamic_cast<cmnFileStream *>(link);
  if (file == nullptr || dynamic_cast<cmnFileTempStream *>(link) != nullptr) return nullptr;
  if (file->getName() == nullptr || *file->getName() == 0) return nullptr;
  return file;
}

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
    } else if (cmnFileStream *file = _replaceableFile()) {
      ok = _commitToFile(file);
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

// The link's new content in a file beside it: the old bytes before start,
// the collected bytes, the old bytes after start + length.
bool cmnStreamAtomicWrite::_writeSibling(cmnFileStream *file, const wchar_t *siblingName,
                                         uint64_t start, uint64_t length) {
  cmnFileStream *sibling = nullptr;
  cmnFileStream *old = nullptr;
  bool ok = false;
  try {
    if (!_stepAllowed(StepCreateSibling)) throw cmnException(cmnErrIOError);
    sibling = new cmnFileStream(siblingName, AccessRead | AccessWrite,
                                cmnFileStream::CreateAlways, 0, nullptr);
    uint64_t oldSize = 0;
    if (!file->getSizeNoThrow(oldSize)) throw cmnException(file->getError());
    if (oldSize != 0) {
      old = new cmnFileStream(file->getName(), AccessRead, cmnFileStream::OpenExisting, 0,
                              nullptr);
    }
    uint64_t head = start < oldSize ? start : oldSize;
    if (!_stepAllowed(StepCopyHead) || (head != 0 && !sibling->copy(old, head, kChunk))) {
      throw cmnException(cmnErrIOError);
    }
    // A start past the old end: the gap reads as zeros, as the file system
    // gives it for a write beyond the end.
    if (start > head && sibling->seek(static_cast<int64_t>(start), SeekBegin) != start) {
      throw cmnException(cmnErrIOError);
    }
    if (!_stepAllowed(StepCopyData) || (length != 0 && !sibling->copy(temp, length, kChunk))) {
      throw cmnException(cmnErrIOError);
    }
    if (oldSize > start + length) {
      if (!_stepAllowed(StepCopyTail) ||
          old->seek(static_cast<int64_t>(start + length), SeekBegin) != start + length ||
          !sibling->copy(old, oldSize - start - length, kChunk)) {
        throw cmnException(cmnErrIOError);
      }
    }
    if (!_stepAllowed(StepFlushSibling) || !FlushFileBuffers(sibling->getHandle())) {
      throw cmnException(cmnErrIOError);
    }
    ok = sibling->close();
  } catch (const cmnException &e) {
    ok = false;
    if (e.code != 0) setError(e.code, false);
  } catch (const std::exception &) {
    ok = false;
  }
  if (old != nullptr) old->release();
  if (sibling != nullptr) {
    if (!ok && sibling->getError() != 0) setError(sibling->getError(), false);
    sibling->release();
  }
  return ok;
}

bool cmnStreamAtomicWrite::_commitToFile(cmnFileStream *file) {
  uint64_t start = file->tell();
  uint64_t length = temp->seek(0, SeekEnd);
  if (length == SeekFailed || temp->seek(0, SeekBegin) != 0) {
    _tempFailed(kClose, "Failed to seek to the start of the temp stream; err: %u");
    return false;
  }
  std::wstring target = file->getName() != nullptr ? file->getName() : L"";
  GUID guid;
  wchar_t suffix[48];
  if (target.empty() || FAILED(CoCreateGuid(&guid)) ||
      CmnSnwprintf(suffix, 48, L".%08X%04X%04X.tmp", guid.Data1, guid.Data2, guid.Data3) < 0) {
    setError(cmnErrInvalidParameters, false);
    PalLog(PAL_LOG_ERROR, kClose, "Failed to name the replacement file; err: %u", error);
    return false;
  }
  std::wstring siblingName = target + suffix;
  if (!_writeSibling(file, siblingName.c_str(), start, length)) {
    if (error == 0) setError(cmnErrIOError, false);
    DeleteFileW(siblingName.c_str());
    PalLog(PAL_LOG_ERROR, kClose,
           "Failed to copy data from temp stream to linked stream; err: %u", error);
    return false;
  }
  // The link lets go of the old file, the new one takes its name, and the
  // link opens the result where its own write would have left it.
  uint32_t linkAccess = file->getAccessMode();
  file->close();
  bool replaced =
      _stepAllowed(StepReplace) &&
      MoveFileExW(siblingName.c_str(), target.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
  if (!replaced) {
    DWORD err = GetLastError();
    DeleteFileW(siblingName.c_str());
    setError(cmnErrIOError, false);
    PalLog(PAL_LOG_ERROR, kClose, "Failed to replace the linked file; nm: %ls, err: %d",
           target.c_str(), static_cast<int>(err));
  }
  if (!_stepAllowed(StepReopen) ||
      !file->open(target.c_str(), linkAccess, cmnFileStream::OpenExisting, 0, nullptr) ||
      file->seek(static_cast<int64_t>(replaced ? start + length : start), SeekBegin) ==
          SeekFailed) {
    setError(file->getError() != 0 ? file->getError() : cmnErrIOError, false);
    PalLog(PAL_LOG_ERROR, kClose, "Failed to reopen the linked file; nm: %ls, err: %u",
           target.c_str(), error);
    return false;
  }
  return replaced;
}
