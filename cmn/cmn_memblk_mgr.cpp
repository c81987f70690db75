// Managed blocks and the block manager's urgency lists and reclaim.
#include "cmn/cmn_memblk_mgr.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_memmgr.h"
#include "format/cmn_format.h"
#include "pal/pal.h"

namespace cmnMem {
namespace Blk {

namespace {

const uint32_t kBlockPool = 1;

// A block is in a list from constructorNotify until destructorNotify.
bool Linked(const Abstract *block) {
  return (block->flags & Abstract::FlagConstructed) != 0 &&
         (block->flags & Abstract::FlagDestructed) == 0;
}

uint32_t ListLevel(uint32_t urgency) { return std::min(urgency, Mgr::TopLevel); }

}  // namespace

bool StreamWriteAll(cmnStream *stream, const void *bytes, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = 0;
    if (!stream->write(static_cast<const unsigned char *>(bytes) + done, count - done, n) ||
        n == 0)
      return false;
    done += n;
  }
  return true;
}

bool StreamReadAll(cmnStream *stream, void *bytes, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    uint32_t n = 0;
    if (!stream->read(static_cast<unsigned char *>(bytes) + done, count - done, n) || n == 0)
      return false;
    done += n;
  }
  return true;
}

FileStreamCloser::~FileStreamCloser() {
  file->close();
  file->release();
}

// ---------------------------------------------------------------------------
// Abstract

Abstract::Abstract(uint32_t size_, uint32_t urgency_, bool noBacking, bool saveOnUnload)
    : data(nullptr),
      flags((urgency_ & UrgencyMask) | (noBacking ? FlagNoBacking : 0) |
            (saveOnUnload ? FlagSaveOnUnload : 0)),
      size(size_),
      prev(nullptr),
      next(nullptr) {}

Abstract::~Abstract() {
  const char *kName = "cmnMem::Blk::Abstract::~Abstract";
  const uint32_t watched = 0xF7000000u;  // bits 24-26 and 28-31
  if ((flags & watched) == (FlagDestructed | FlagConstructed)) return;
  if (flags & FlagPinned) PalLog(PAL_LOG_ERROR, kName, "@%p: block is still pinned!", this);
  if (flags & FlagLoaded) PalLog(PAL_LOG_ERROR, kName, "@%p: block is still loaded!", this);
  if (!(flags & FlagConstructed))
    PalLog(PAL_LOG_ERROR, kName, "@%p: Subclass failed to call constructorNotify()!", this);
  if (!(flags & FlagDestructed))
    PalLog(PAL_LOG_ERROR, kName, "@%p: Subclass failed to call destructorNotify()!", this);
}

void Abstract::blkLoad() {}
void Abstract::blkUnload() {}

void Abstract::constructorNotify() {
  if (flags & FlagConstructed) {
    PalLog(PAL_LOG_WARNING, "cmnMem::Blk::Abstract::constructorNotify",
           "@%p: Too many calls to constructorNotify(); check your class hierarchy", this);
    return;
  }
  // New blocks start in the range 0x200-0x2FF, keeping the low 8 bits.
  flags = (flags & ~UrgencyMask) | 0x200 | (flags & 0xFF);
  flags |= FlagConstructed;
  owner()->link(this);
}

void Abstract::destructorNotify() {
  const char *kName = "cmnMem::Blk::Abstract::destructorNotify";
  flags &= ~FlagNoBacking;
  if (flags & FlagPinned) unpin();
  if ((flags & FlagLoaded) && (flags & FlagSaveOnUnload) && data != nullptr) {
    // A destructor cannot pass a failure on: the save is reported and the
    // bytes go with the block.
    try {
      blkUnload();
    } catch (const std::exception &e) {
      PalLog(PAL_LOG_ERROR, kName, "@%p: save failed: %s", this, e.what());
    }
  }
  flags &= ~FlagLoaded;
  if (flags & FlagPinned) PalLog(PAL_LOG_ERROR, kName, "@%p: block is still pinned!", this);
  if (flags & FlagLoaded) PalLog(PAL_LOG_ERROR, kName, "@%p: block is still loaded!", this);
  if (flags & FlagDestructed) {
    PalLog(PAL_LOG_WARNING, kName,
           "@%p: Too many calls to destructorNotify(); check your class hierarchy", this);
    return;
  }
  discard();
  if (Linked(this)) owner()->unlink(this);
  flags |= FlagDestructed;
}

void Abstract::_release() {
  Mgr *mgr = owner();
  mgr->unlink(this);
  void *old = data;
  mgr->rangeCounter(urgency()) -= std::min(mgr->rangeCounter(urgency()), size);
  data = nullptr;
  size = 0;
  flags &= ~(FlagLoaded | FlagPinned | FlagDirty);
  mgr->link(this);
  mgr->memMgr->free(&old);
}

void Abstract::discard() {
  if (data == nullptr) return;
  _release();
}

void Abstract::allocate(uint32_t size_) {
  if (data != nullptr) {
    if (size_ == size) return;
    throw cmnException(cmnErrUnsupportedOperation, "cmnMem::Blk::Abstract::allocate",
                       "Block resizing is not supported");
  }
  Mgr *mgr = owner();
  void *fresh = mgr->memMgr->allocate(size_, kBlockPool, cmnMemMgr::UrgencyMustSucceed);
  if (data != nullptr) {
    // A callback gave the block data meanwhile.
    if (size == size_) {
      mgr->memMgr->free(&fresh);
      return;
    }
    _release();
  }
  mgr->unlink(this);
  data = fresh;
  size = size_;
  mgr->rangeCounter(urgency()) += size;
  mgr->link(this);
  if (flags & (FlagPinRequested | FlagNoBacking)) pinQuiet();
}

bool Abstract::pinQuiet() {
  if (flags & FlagPinned) return true;
  if (!(flags & FlagLoaded)) {
    blkLoad();
    if (data != nullptr) flags |= FlagLoaded;
  }
  if (data == nullptr) {
    flags |= FlagPinRequested;
    return false;
  }
  Mgr *mgr = owner();
  mgr->unlink(this);
  flags = (flags | FlagPinned) & ~FlagPinRequested;
  mgr->link(this);
  return false;
}

bool Abstract::pin() {
  bool was = pinQuiet();
  // The user may change the bytes while the block is pinned.
  if (data != nullptr) flags |= FlagDirty;
  return was;
}

void Abstract::unpin() {
  if ((flags & FlagPinned) && !(flags & FlagNoBacking)) {
    Mgr *mgr = owner();
    mgr->unlink(this);
    flags &= ~FlagPinned;
    mgr->link(this);
    if (mgr->memMgr != nullptr) mgr->memMgr->pools[kBlockPool].flags &= ~cmnMemMgr::PoolOvercommitted;
  }
  flags &= ~FlagPinRequested;
}

void Abstract::ensureLoaded() {
  if (flags & FlagLoaded) return;
  blkLoad();
  if (data != nullptr) flags |= FlagLoaded;
}

void Abstract::setUrgency(uint32_t urgency_) {
  Mgr *mgr = owner();
  bool linked = Linked(this);
  if (linked) mgr->unlink(this);
  if (data != nullptr) mgr->rangeCounter(urgency()) -= std::min(mgr->rangeCounter(urgency()), size);
  flags = (flags & ~UrgencyMask) | (urgency_ & UrgencyMask);
  if (data != nullptr) mgr->rangeCounter(urgency()) += size;
  if (linked) mgr->link(this);
}

void Abstract::resize(uint32_t size_) {
  // A block whose bytes are in its backing store comes back first, so the
  // resize keeps them.
  ensureLoaded();
  if (data == nullptr) {
    allocate(size_);
    flags |= FlagDirty;
    setElementSize(size);
    return;
  }
  if (size_ == 0) {
    unload();
    return;
  }
  if (size_ == size) return;
  // Pinned, so the reclaim a larger block may start cannot take this one.
  bool was = pinQuiet();
  struct Unpin {
    Abstract *block;
    bool was;
    ~Unpin() {
      if (!was) block->unpin();
    }
  } guard{this, was};
  Mgr *mgr = owner();
  void *moved = data;
  void *result = mgr->memMgr->reallocate(&moved, size_, kBlockPool, cmnMemMgr::UrgencyMustSucceed);
  if (result == nullptr) return;  // the block stays as it was
  uint32_t &counter = mgr->rangeCounter(urgency());
  counter = counter - std::min(counter, size) + size_;
  data = result;
  size = size_;
  flags |= FlagDirty;
  setElementSize(size);
}

void Abstract::unload() {
  if (data == nullptr) return;
  if ((flags & FlagLoaded) && (flags & FlagSaveOnUnload) && !(flags & FlagNoBacking)) {
    // Pinned while it saves: a reclaim started by the save's own
    // allocations must not take this block again. A failed save leaves it
    // loaded, with nothing lost.
    bool was = pinQuiet();
    try {
      blkUnload();
    } catch (...) {
      if (!was) unpin();
      throw;
    }
    if (!was) unpin();
  }
  _release();
}

void Abstract::_checkRange(const char *function, uint32_t count, uint64_t offset) const {
  if (offset > size || count > size - offset) {
    throw cmnException(cmnErrInvalidParameters, function,
                       "Range outside the block; off: %I64u; cnt: %u; sz: %u", offset, count, size);
  }
}

namespace {
// Unpins on every way out, when the copy itself pinned.
struct PinScope {
  Abstract *block;
  bool was;
  ~PinScope() {
    if (!was) block->unpin();
  }
};
}  // namespace

void Abstract::read(void *destination, uint32_t count, uint64_t offset) {
  PinScope scope{this, pinQuiet()};
  _checkRange("cmnMem::Blk::Abstract::read", count, offset);
  if (count != 0) memcpy(destination, static_cast<unsigned char *>(data) + offset, count);
}

void Abstract::readHead(void *destination, uint32_t count) { read(destination, count, 0); }

void Abstract::readAll(void *destination) {
  PinScope scope{this, pinQuiet()};
  uint64_t n = elementSize();
  _checkRange("cmnMem::Blk::Abstract::readAll", static_cast<uint32_t>(n), 0);
  if (n != 0) memcpy(destination, data, static_cast<size_t>(n));
}

void Abstract::write(const void *source, uint32_t count, uint64_t offset) {
  PinScope scope{this, pin()};
  _checkRange("cmnMem::Blk::Abstract::write", count, offset);
  if (count != 0) memcpy(static_cast<unsigned char *>(data) + offset, source, count);
}

void Abstract::writeHead(const void *source, uint32_t count) { write(source, count, 0); }

void Abstract::writeAll(const void *source) {
  PinScope scope{this, pin()};
  uint64_t n = elementSize();
  _checkRange("cmnMem::Blk::Abstract::writeAll", static_cast<uint32_t>(n), 0);
  if (n != 0) memcpy(data, source, static_cast<size_t>(n));
}

void Abstract::append(const void *source, uint32_t count) {
  bool was = pin();
  PinScope scope{this, was};
  uint32_t old = data != nullptr ? size : 0;
  if (uint64_t(old) + count > cmnMemMgr::MaxBlockLength) {
    throw cmnException(cmnErrOutOfMemory, "cmnMem::Blk::Abstract::append",
                       "Block too large; sz: %u; cnt: %u", old, count);
  }
  if (count == 0) return;
  if (data == nullptr) {
    allocate(count);  // pins: the pin was requested
  } else {
    resize(old + count);
  }
  memcpy(static_cast<unsigned char *>(data) + old, source, count);
  flags |= FlagDirty;
  setElementSize(size);
}

void Abstract::_initialize(const char *function, void *data_, uint32_t size_, bool copy) {
  if (flags & FlagInitialized)
    throw cmnException(cmnErrItemAlreadyExists, function, "Can't initialize the block twice");
  if (data_ == nullptr && size_ != 0)
    throw cmnException(cmnErrInvalidParameters, function, "No bytes given; sz: %u", size_);
  if (copy) {
    allocate(size_);
    if (size_ != 0) memcpy(data, data_, size_);
  } else {
    adopt(data_, size_);  // a block without backing store is pinned at once
  }
  flags |= FlagInitialized;
  ensureLoaded();
  if (data != nullptr) flags |= FlagLoaded;
}

void Abstract::adopt(void *data_, uint32_t size_) {
  if (data != nullptr) {
    throw cmnException(cmnErrUnsupportedOperation, "cmnMem::Blk::Abstract::adopt",
                       "Block already has data");
  }
  if (data_ == nullptr && size_ != 0) {
    throw cmnException(cmnErrInvalidParameters, "cmnMem::Blk::Abstract::adopt",
                       "No bytes given; sz: %u", size_);
  }
  Mgr *mgr = owner();
  mgr->unlink(this);
  data = data_;
  size = size_;
  mgr->rangeCounter(urgency()) += size;
  mgr->link(this);
  if (flags & (FlagNoBacking | FlagPinRequested)) pinQuiet();
}

void Abstract::saveToFile(const wchar_t *fileName) {
  cmnFileStream *file = nullptr;
  try {
    file = new cmnFileStream(fileName, cmnStream::AccessRead | cmnStream::AccessWrite,
                             cmnFileStream::CreateAlways, 0, nullptr);
  } catch (const std::exception &) {
    return;  // the stream has logged why
  }
  FileStreamCloser closer{file};  // also when loading the block throws
  bool was = pinQuiet();
  PinScope scope{this, was};
  if (data != nullptr && !StreamWriteAll(file, data, size)) {
    PalLog(PAL_LOG_ERROR, "cmnMem::Blk::Abstract::saveToFile", "Failed to write %u bytes to %ls",
           size, fileName);
  }
}

// ---------------------------------------------------------------------------
// FileMgr

FileMgr::FileMgr(Mgr *blockMgr_)
    : blockMgr(blockMgr_), stream(nullptr), retired(false), users(0), end(0) {
  stream = new cmnFileTempStream();
  if (!stream->activate()) {
    stream->release();
    stream = nullptr;
    throw cmnException(cmnErrIOError, "cmnMem::Blk::FileMgr::FileMgr",
                       "Couldn't activate backstore file");
  }
}

FileMgr::~FileMgr() {
  if (stream != nullptr) {
    stream->deactivate();
    stream->release();  // deletes the file
  }
}

bool FileMgr::read(void *destination, uint32_t count, uint64_t offset) {
  stream->clearError();
  if (offset > INT64_MAX || stream->seek(static_cast<int64_t>(offset), cmnStream::SeekBegin) != offset)
    return false;
  return StreamReadAll(stream, destination, count);
}

bool FileMgr::write(const void *source, uint32_t count, uint64_t offset) {
  stream->clearError();
  if (offset > INT64_MAX || stream->seek(static_cast<int64_t>(offset), cmnStream::SeekBegin) != offset)
    return false;
  return StreamWriteAll(stream, source, count);
}

// ---------------------------------------------------------------------------
// Mgr

Mgr::Mgr(cmnMemMgr *owner_, bool swap_)
    : memMgr(owner_),
      swap(swap_ ? 1 : 0),
      rangeBytes{0, 0, 0},
      spare(0),
      pinned(nullptr),
      lowest(TopLevel),
      lists{},
      freeList(nullptr),
      current(nullptr) {}

Mgr::~Mgr() {
  for (size_t i = retiredMgrs.size(); i > 0; --i) delete retiredMgrs[i - 1];
  retiredMgrs.clear();
  delete current;
  current = nullptr;
}

uint32_t &Mgr::rangeCounter(uint32_t urgency) {
  uint32_t range = (urgency >> 8) & 0xF;
  return range < 3 ? rangeBytes[range] : spare;
}

Abstract *&Mgr::listOf(const Abstract *block) {
  if (block->flags & Abstract::FlagPinned) return pinned;
  if (block->data != nullptr) return lists[ListLevel(block->urgency())];
  return freeList;
}

void Mgr::unlink(Abstract *block) {
  if (!Linked(block)) return;
  Abstract *&head = listOf(block);
  if (block->prev != nullptr) {
    block->prev->next = block->next;
  } else if (head == block) {
    head = block->next;
  }
  if (block->next != nullptr) block->next->prev = block->prev;
  block->prev = block->next = nullptr;
}

void Mgr::link(Abstract *block) {
  if (!Linked(block)) return;
  Abstract *&head = listOf(block);
  block->prev = nullptr;
  block->next = head;
  if (head != nullptr) head->prev = block;
  head = block;
  if (!(block->flags & Abstract::FlagPinned) && block->data != nullptr)
    lowest = std::min(lowest, ListLevel(block->urgency()));
}

int Mgr::ResourceReclaimCb(int32_t level, int pool, uint32_t bytes, void *context) {
  Mgr *mgr = static_cast<Mgr *>(context);
  if (pool != 1 && pool != cmnMemMgr::PoolArena && pool != cmnMemMgr::PoolHeap) return 0;
  uint32_t cap = level < 0 ? TopLevel : std::min(static_cast<uint32_t>(level), TopLevel);
  int64_t wanted = bytes;
  uint32_t u = mgr->lowest;
  while (wanted > 0 && u <= cap) {
    Abstract *block = mgr->lists[u];
    if (block == nullptr) {
      mgr->lowest = std::min(u + 1, TopLevel);
      ++u;
      continue;
    }
    wanted -= block->size;
    try {
      block->unload();
    } catch (const std::exception &e) {
      // The block keeps its bytes; the reclaim reports the failure.
      PalLog(PAL_LOG_ERROR, "cmnMem::Blk::Mgr::ResourceReclaimCb", "@%p: unload failed: %s",
             block, e.what());
      return 1;
    }
  }
  return 0;
}

namespace {

void DumpLine(const Abstract *b, const char *remark) {
  PalLog(PAL_LOG_TRACE, "cmnMem::Blk::Mgr::dump2", "[%03X] 0x%p 0x%08X (%u)%s", b->urgency(),
         b->data, b->size, b->size, remark);
}

bool PinFlag(const Abstract *b) {
  return (b->flags & (Abstract::FlagPinned | Abstract::FlagPinRequested)) != 0;
}

}  // namespace

void Mgr::dump2() {
  const char *kName = "cmnMem::Blk::Mgr::dump2";
  PalLog(PAL_LOG_TRACE, kName, "PINNED BLOCKS");
  for (Abstract *b = pinned; b != nullptr; b = b->next)
    DumpLine(b, !PinFlag(b) ? "Not pinned!" : !b->isLoaded() ? "Not loaded!" : "");
  PalLog(PAL_LOG_TRACE, kName, "ALLOCATED BLOCKS");
  for (uint32_t u = Levels; u > 0; --u)
    for (Abstract *b = lists[u - 1]; b != nullptr; b = b->next)
      DumpLine(b, PinFlag(b) ? "Pinned!" : !b->isLoaded() ? "Not loaded!" : "");
  PalLog(PAL_LOG_TRACE, kName, "FREE BLOCKS");
  for (Abstract *b = freeList; b != nullptr; b = b->next)
    DumpLine(b, PinFlag(b) ? "Pinned!" : b->isLoaded() ? "Loaded!" : "");
}

namespace {

void CmnFormat(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  CmnVsnprintf(buffer, size, format, args);
  va_end(args);
}

void DumpWrite(cmnFileStream *file, const char *text) {
  uint32_t length = static_cast<uint32_t>(strlen(text));
  uint32_t n = 0;
  if (!file->write(text, length, n) || n != length) {
    throw cmnException(cmnErrIOError, "cmnMem::Blk::Mgr::dump", "Write failed");
  }
}

void DumpBlock(cmnFileStream *file, const Abstract *b) {
  char line[160];
  CmnFormat(line, sizeof line, "Urg: %03u: Addr: 0x%p, Data: 0x%p, Sz: %10Iu, Flgs: ",
              b->urgency(), b, b->data, static_cast<size_t>(b->size));
  DumpWrite(file, line);
  bool loaded = b->isLoaded(), pinned = PinFlag(b);
  if (loaded && pinned) {
    DumpWrite(file, "Loaded|Pinned");
  } else if (loaded) {
    DumpWrite(file, "Loaded");
  } else if (pinned) {
    DumpWrite(file, "Pinned");
  } else {
    DumpWrite(file, "None");
  }
  DumpWrite(file, "\r\n");
}

}  // namespace

void Mgr::dump(const wchar_t *fileName) {
  cmnFileStream *file = nullptr;
  try {
    file = new cmnFileStream(fileName, cmnStream::AccessWrite, cmnFileStream::CreateAlways, 0,
                             nullptr);
    DumpWrite(file, "PINNED BLOCKS\r\n");
    for (Abstract *b = pinned; b != nullptr; b = b->next) DumpBlock(file, b);
    DumpWrite(file, "ALLOCATED BLOCKS\r\n");
    for (uint32_t u = Levels; u > 0; --u)
      for (Abstract *b = lists[u - 1]; b != nullptr; b = b->next) DumpBlock(file, b);
  } catch (const cmnException &) {
  } catch (const std::exception &e) {
    try {
      cmnErrorLog::Add(0, cmnErrGeneral, 1, "cmnMem::Blk::Mgr::dump", "Exception - %s", e.what());
    } catch (const std::exception &) {
    }
  }
  if (file != nullptr) {
    file->close();
    file->release();
  }
}

void Mgr::checkList(Abstract *head, Abstract *block, bool expected) {
  const char *kName = "cmnMem::Blk::Mgr::checkList";
  if (head != nullptr && head->prev != nullptr)
    throw cmnException(cmnErrGeneral, kName, "List head @%p has a predecessor", head);
  bool found = false;
  for (Abstract *b = head; b != nullptr; b = b->next) {
    if (b == block) found = true;
    if (b->next != nullptr && b->next->prev != b)
      throw cmnException(cmnErrGeneral, kName, "Broken link after @%p", b);
  }
  if (found != expected)
    throw cmnException(cmnErrGeneral, kName, "Block @%p %s", block,
                       expected ? "missing from its list" : "in the wrong list");
}

bool Mgr::writeToBackstore(Abstract *block, uint64_t &offset, FileMgr *&fileMgr) {
  try {
    if (current == nullptr) current = new FileMgr(this);
    FileMgr *fm = current;
    fileMgr = fm;
    if (fm->end > INT64_MAX || fm->end + block->size < fm->end) return false;
    // An earlier failed write leaves the stream's error set; this write
    // starts afresh at the end.
    fm->stream->clearError();
    if (fm->stream->seek(static_cast<int64_t>(fm->end), cmnStream::SeekBegin) != fm->end)
      return false;
    // On failure the end stays: the next block writes over the partial bytes.
    if (!StreamWriteAll(fm->stream, block->data, block->size)) return false;
    offset = fm->end;
    fm->end += block->size;
    ++fm->users;
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

void Mgr::retire() {
  if (current == nullptr) return;
  FileMgr *fm = current;
  current = nullptr;
  fm->retired = true;
  if (fm->users == 0) {
    delete fm;
    return;
  }
  try {
    retiredMgrs.push_back(fm);
  } catch (const std::exception &) {
    // No room to keep it apart: it stays current until its users go.
    fm->retired = false;
    current = fm;
  }
}

void Mgr::release(FileMgr *fileMgr) {
  if (fileMgr == nullptr) return;
  if (fileMgr->users > 0) --fileMgr->users;
  if (!fileMgr->retired || fileMgr->users != 0) return;
  auto it = std::find(retiredMgrs.begin(), retiredMgrs.end(), fileMgr);
  if (it != retiredMgrs.end()) retiredMgrs.erase(it);
  if (current == fileMgr) current = nullptr;
  delete fileMgr;
}

}  // namespace Blk
}  // namespace cmnMem
