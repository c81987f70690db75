// The kinds of managed block and where each keeps its bytes while unloaded.
#include "cmn/cmn_memblk_kinds.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "cmn/cmn_error.h"
#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"

namespace cmnMem {
namespace Blk {

namespace {

// The flags every swappable kind starts with: save on unload, and no
// backing store when the block manager does not swap.
bool NoBacking(Mgr *mgr) { return mgr->swap == 0; }

[[noreturn]] void IoError(const char *function, const char *text) {
  throw cmnException(cmnErrIOError, function, "%s", text);
}

// A backing file's size as a block size; larger files cannot be loaded.
uint32_t LoadSize(cmnStream *stream, const char *function) {
  uint64_t n = 0;
  if (!stream->getSizeNoThrow(n) || n > cmnMemMgr::MaxBlockLength)
    IoError(function, "activation or seek of backstore failed");
  return static_cast<uint32_t>(n);
}

// The destructor's part of a failed construction, then the exception to
// pass on.
void UnwindConstruction(Abstract *block) {
  block->flags |= Abstract::FlagDestroying;
  block->unpin();
}

}  // namespace

// ---------------------------------------------------------------------------
// Basic

Basic::Basic(Mgr *owner, uint32_t urgency) : Abstract(0, urgency, true, false), owner_(owner) {
  constructorNotify();
}

Basic::~Basic() {
  if (flags & (FlagPinned | FlagPinRequested)) {
    if (!(flags & FlagNoBacking) || data == nullptr)
      PalLog(PAL_LOG_WARNING, "cmnMem::Blk::Basic::~Basic", "%p: deleted before unpinned", this);
  }
  destructorNotify();
}

// ---------------------------------------------------------------------------
// MultiUser

MultiUser::MultiUser(Mgr *owner, uint32_t size_, uint32_t urgency, bool noBacking)
    : Used(size_, urgency, noBacking, true), owner_(owner), user_(nullptr), userData_(0) {
  constructorNotify();
}

MultiUser::~MultiUser() {
  if ((flags & FlagPinned) && !(flags & FlagNoBacking)) {
    PalLog(PAL_LOG_WARNING, "cmnMem::Blk::MultiUser::~MultiUser", "%p: deleted before unpinned",
           this);
  }
  destructorNotify();
}

void MultiUser::tellUser() {
  if (user_ != nullptr) user_->blockUnloading(this);
}

void MultiUser::blkUnload() { tellUser(); }

void MultiUser::userRegister(BlockUser *user, uintptr_t data_) {
  if (user_ != nullptr && user_ != user) {
    throw cmnException(cmnErrUnsupportedOperation, "cmnMem::Blk::MultiUser::userRegister",
                       "Real multiple-user support not implemented yet");
  }
  user_ = user;
  userData_ = data_;
}

void MultiUser::userUnregister(BlockUser *user) {
  if (user_ == nullptr || user_ != user) {
    throw cmnException(cmnErrItemNotFound, "cmnMem::Blk::MultiUser::userUnregister",
                       "Unknown user");
  }
  user_ = nullptr;
  userData_ = 0;
}

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(Mgr *owner, uint32_t urgency)
    : MultiUser(owner, 0, urgency, NoBacking(owner)),
      cmnStream(AccessRead | AccessWrite),
      backing_(nullptr),
      length_(0),
      name_(L"memBlkFile") {
  cmnStream::flags |= FlagSeekable;
}

Stream::~Stream() {
  Abstract::flags |= FlagSwapped;  // no more saving
  unpin();
  if (backing_ != nullptr) backing_->release();
  backing_ = nullptr;
}

bool Stream::_fail(const char *function, const std::exception &e) {
  const cmnException *ce = dynamic_cast<const cmnException *>(&e);
  setError(ce != nullptr ? ce->code : cmnErrOutOfMemory, true);
  PalLog(PAL_LOG_ERROR, function, "Exception - %s", e.what());
  return false;
}

void Stream::_forgetLostBytes() {
  // Without a backing copy an unload (or a resize to 0) takes the bytes for
  // good: the stream is empty again, so nothing reads or writes past data
  // that is not there.
  if (data == nullptr && !(Abstract::flags & FlagInitialized)) {
    length_ = 0;
    position = 0;
  }
}

uint64_t Stream::getSize() {
  _forgetLostBytes();
  return length_;
}

bool Stream::write(const void *buffer, uint32_t count, uint32_t &written) {
  written = 0;
  _forgetLostBytes();
  try {
    // An unloaded stream comes back first: the write lands in its bytes.
    if (data == nullptr && (Abstract::flags & FlagInitialized)) ensureLoaded();
    if (Abstract::flags & FlagInitialized) {
      Abstract::flags &= ~FlagInitialized;  // the backing copy is stale now
      if (backing_ != nullptr) backing_->release();
      backing_ = nullptr;
    }
    uint64_t end = position + count;
    if (end > cmnMemMgr::MaxBlockLength) {
      throw cmnException(cmnErrOutOfMemory, "cmnMem::Blk::Stream::write",
                         "Stream too large; pos: %I64u; cnt: %u", position, count);
    }
    if (data != nullptr) {
      if (end > Abstract::size) {
        tellUser();
        uint64_t grown = uint64_t(Abstract::size) + Growth + count;
        if (grown > cmnMemMgr::MaxBlockLength) grown = cmnMemMgr::MaxBlockLength;
        resize(static_cast<uint32_t>(grown));  // pinned around the resize
      }
    } else {
      allocate(count + Growth);
      Abstract::flags |= FlagLoaded;
    }
    if (count != 0) memcpy(static_cast<unsigned char *>(data) + position, buffer, count);
    position = end;
    if (position > length_) length_ = position;
    written = count;
    return true;
  } catch (const std::exception &e) {
    return _fail("cmnMem::Blk::Stream::write", e);
  }
}

bool Stream::peek(void *buffer, uint32_t count, uint32_t &got, bool) {
  got = 0;
  try {
    if (data == nullptr && (Abstract::flags & FlagInitialized)) ensureLoaded();
  } catch (const std::exception &e) {
    return _fail("cmnMem::Blk::Stream::peek", e);
  }
  _forgetLostBytes();
  uint64_t n = position < length_ && data != nullptr ? std::min<uint64_t>(count, length_ - position) : 0;
  if (n != 0) memcpy(buffer, static_cast<unsigned char *>(data) + position, n);
  got = static_cast<uint32_t>(n);
  return true;
}

bool Stream::read(void *buffer, uint32_t count, uint32_t &got) {
  if (!peek(buffer, count, got, true)) return false;
  position += got;
  return true;
}

uint64_t Stream::seek(int64_t offset, uint32_t origin) {
  _forgetLostBytes();
  int64_t base;
  switch (origin) {
    case SeekBegin: base = 0; break;
    case SeekCurrent: base = static_cast<int64_t>(position); break;
    case SeekEnd: base = static_cast<int64_t>(length_); break;
    default: setError(cmnErrInvalidParameters, true); return SeekFailed;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target)) target = offset < 0 ? 0 : INT64_MAX;
  if (target < 0) target = 0;
  if (static_cast<uint64_t>(target) > length_) target = static_cast<int64_t>(length_);
  position = static_cast<uint64_t>(target);
  return position;
}

cmnStream *Stream::getStream() {
  if (data == nullptr && (Abstract::flags & FlagInitialized) && backing_ != nullptr) {
    backing_->addRef();
    return backing_;
  }
  addRef();
  return this;
}

void Stream::blkUnload() {
  const char *kName = "cmnMem::Blk::Stream::blkUnload";
  tellUser();
  if (Abstract::flags & FlagSwapped) return;  // being destroyed: nothing to keep
  // A backing copy stands for the bytes unless they were changed through
  // the block (written, or pinned and edited) since it was made or read.
  bool current = (Abstract::flags & FlagInitialized) != 0 || backing_ != nullptr;
  if (current && !(Abstract::flags & FlagDirty)) {
    Abstract::flags |= FlagInitialized;
    return;
  }
  // A new file, so the old copy stands until the new one is complete.
  cmnFileTempStream *file = new cmnFileTempStream();
  if (!file->activate()) {
    file->release();
    IoError(kName, "Couldn't activate backstore file");
  }
  if (!StreamWriteAll(file, data, static_cast<uint32_t>(length_))) {
    file->release();  // the block keeps its bytes
    IoError(kName, "Write to backstore failed");
  }
  file->deactivate();
  if (backing_ != nullptr) backing_->release();
  backing_ = file;
  Abstract::flags = (Abstract::flags | FlagInitialized) & ~FlagDirty;
}

void Stream::blkLoad() {
  const char *kName = "cmnMem::Blk::Stream::blkLoad";
  if (!(Abstract::flags & FlagInitialized) || backing_ == nullptr) return;
  uint32_t n = LoadSize(backing_, kName);
  allocate(n);
  if (!backing_->activate() || backing_->seek(0, SeekBegin) != 0) {
    discard();
    IoError(kName, "activation or seek of backstore failed");
  }
  bool ok = StreamReadAll(backing_, data, n);
  backing_->deactivate();
  if (!ok) {
    discard();
    IoError(kName, "Read to backstore failed");
  }
  length_ = n;
  Abstract::flags &= ~FlagDirty;  // the bytes are the backing copy's
}

// ---------------------------------------------------------------------------
// SwapSingle

SwapSingle::SwapSingle(Mgr *owner, void *data_, uint32_t size_, bool copy, uint32_t urgency)
    : Abstract(size_, urgency, NoBacking(owner), true), owner_(owner), file_(nullptr) {
  constructorNotify();
  try {
    initialize(data_, size_, copy);
  } catch (const std::exception &e) {
    UnwindConstruction(this);
    unload();
    if (file_ != nullptr) file_->release();
    file_ = nullptr;
    destructorNotify();
    throw std::runtime_error(e.what());
  }
}

SwapSingle::~SwapSingle() {
  flags |= FlagDestroying;
  unpin();
  unload();
  if (file_ != nullptr) file_->release();  // deletes the file
  file_ = nullptr;
  destructorNotify();
}

void SwapSingle::initialize(void *data_, uint32_t size_, bool copy) {
  _initialize("cmnMem::Blk::SwapSingle::initialize", data_, size_, copy);
}

void SwapSingle::blkUnload() {
  const char *kName = "cmnMem::Blk::SwapSingle::blkUnload";
  if ((flags & FlagDestroying) || !(flags & FlagInitialized)) return;
  if ((flags & FlagSwapped) && !(flags & FlagDirty)) return;  // the file holds these bytes
  // A new file, so the old copy stands until the new one is complete.
  cmnFileTempStream *file = new cmnFileTempStream();
  if (!file->activate()) {
    file->release();
    IoError(kName, "Couldn't activate backstore file");
  }
  if (!StreamWriteAll(file, data, size)) {
    file->release();
    IoError(kName, "Write to backstore failed");
  }
  file->deactivate();
  if (file_ != nullptr) file_->release();
  file_ = file;
  flags = (flags | FlagSwapped) & ~FlagDirty;
}

void SwapSingle::blkLoad() {
  const char *kName = "cmnMem::Blk::SwapSingle::blkLoad";
  if (!(flags & FlagSwapped) || file_ == nullptr) return;
  uint32_t n = LoadSize(file_, kName);
  allocate(n);
  if (!file_->activate() || file_->seek(0, cmnStream::SeekBegin) != 0) {
    discard();
    IoError(kName, "activation or seek of backstore failed");
  }
  bool ok = StreamReadAll(file_, data, n);
  file_->deactivate();
  if (!ok) {
    discard();
    IoError(kName, "Read to backstore failed");
  }
  flags &= ~FlagDirty;
}

// ---------------------------------------------------------------------------
// SwapGrouped

SwapGrouped::SwapGrouped(Mgr *owner, void *data_, uint32_t size_, bool copy, uint32_t urgency)
    : Abstract(size_, urgency, NoBacking(owner), true),
      backingOffset(0),
      sizeToLoad(0),
      blockMgr_(owner),
      fileMgr_(nullptr),
      placeSize_(0) {
  flags |= FlagOwnerIsMgr;
  constructorNotify();
  try {
    initialize(data_, size_, copy);
  } catch (...) {
    UnwindConstruction(this);
    unload();
    destructorNotify();
    throw;
  }
}

SwapGrouped::~SwapGrouped() {
  flags |= FlagDestroying;
  unpin();
  unload();
  if (flags & FlagSwapped) blockMgr_->release(fileMgr_);
  fileMgr_ = nullptr;
  flags = (flags & ~FlagSwapped) | FlagOwnerIsMgr;
  destructorNotify();
}

Mgr *SwapGrouped::owner() {
  return (flags & FlagOwnerIsMgr) || fileMgr_ == nullptr ? blockMgr_ : fileMgr_->blockMgr;
}

void SwapGrouped::initialize(void *data_, uint32_t size_, bool copy) {
  _initialize("cmnMem::Blk::SwapGrouped::initialize", data_, size_, copy);
}

void SwapGrouped::blkUnload() {
  if ((flags & FlagDestroying) || !(flags & FlagInitialized)) return;
  if ((flags & FlagSwapped) && !(flags & FlagDirty)) return;  // the file holds these bytes
  const char *kName = "cmnMem::Blk::SwapGrouped::blkUnload";
  if ((flags & FlagSwapped) && fileMgr_ != nullptr && size <= placeSize_) {
    // Changed bytes that fit their place go back there, so a block edited
    // and unloaded again and again does not grow the shared file. A failed
    // write keeps the block loaded and changed: its bytes are still here.
    if (!fileMgr_->write(data, size, backingOffset)) IoError(kName, "Write to backstore failed");
    sizeToLoad = size;
    flags &= ~FlagDirty;
    return;
  }
  uint64_t offset = 0;
  FileMgr *fm = nullptr;
  Mgr *mgr = blockMgr_;
  if (!mgr->writeToBackstore(this, offset, fm)) {
    IoError(kName, "Couldn't activate backstore file");
  }
  // The changed bytes have a new place; the old one is given up.
  if (flags & FlagSwapped) mgr->release(fileMgr_);
  fileMgr_ = fm;
  backingOffset = offset;
  sizeToLoad = size;
  placeSize_ = size;
  flags = ((flags & ~FlagOwnerIsMgr) | FlagSwapped) & ~FlagDirty;
}

void SwapGrouped::blkLoad() {
  const char *kName = "cmnMem::Blk::SwapGrouped::blkLoad";
  if (!(flags & FlagSwapped) || fileMgr_ == nullptr) return;
  allocate(sizeToLoad);
  if (!fileMgr_->read(data, sizeToLoad, backingOffset)) {
    discard();
    IoError(kName, "Read from backstore failed");
  }
  flags &= ~FlagDirty;
}

// ---------------------------------------------------------------------------
// LstStrm and LstStrmElem

LstStrm::LstStrm(Mgr *blockMgr_, uint32_t urgency_)
    : blockMgr(blockMgr_), urgency(urgency_), file(nullptr), fileEnd(0) {}

LstStrm::~LstStrm() {
  for (size_t i = elements.size(); i > 0; --i) delete elements[i - 1];
  elements.clear();
  if (file != nullptr) {
    file->deactivate();
    file->release();
  }
}

cmnFileTempStream *LstStrm::backingFile() {
  if (file == nullptr) {
    cmnFileTempStream *made = new cmnFileTempStream();
    file = made;
  }
  return file;
}

LstStrmElem::LstStrmElem(LstStrm *list)
    : Abstract(0, list->urgency, NoBacking(list->blockMgr), true),
      list_(list),
      elementSize_(0),
      slotOffset_(0),
      slotSize_(0),
      hasSlot_(false) {
  constructorNotify();
  try {
    initialize();
  } catch (const std::exception &e) {
    UnwindConstruction(this);
    unload();
    destructorNotify();
    throw std::runtime_error(e.what());
  }
}

LstStrmElem *LstStrmElem::create(LstStrm *list) {
  list->elements.reserve(list->elements.size() + 1);  // no element without its place
  LstStrmElem *element = new LstStrmElem(list);
  list->elements.push_back(element);
  return element;
}

LstStrmElem::~LstStrmElem() {
  flags |= FlagDestroying;
  unpin();
  unload();
  destructorNotify();
  auto &v = list_->elements;
  auto it = std::find(v.begin(), v.end(), this);
  if (it != v.end()) v.erase(it);
}

void LstStrmElem::initialize() {
  if (flags & FlagInitialized) {
    throw cmnException(cmnErrItemAlreadyExists, "cmnMem::Blk::LstStrmElem::initialize",
                       "Can't initialize the block twice");
  }
  flags |= FlagInitialized;
  ensureLoaded();
  flags |= FlagLoaded;
}

void LstStrmElem::blkUnload() {
  const char *kName = "cmnMem::Blk::LstStrmElem::blkUnload";
  if (flags & FlagDestroying) return;
  if ((flags & FlagSwapped) && !(flags & FlagDirty)) return;
  cmnFileTempStream *file = list_->backingFile();
  // Its place: the old one while the bytes fit, else new room at the end,
  // so a grown element never writes over the next one's bytes.
  uint64_t offset = slotOffset_;
  bool fresh = !hasSlot_ || size > slotSize_;
  if (fresh) {
    offset = list_->fileEnd;
    if (offset > INT64_MAX - uint64_t(size)) IoError(kName, "activation or seek of backstore failed");
  }
  file->clearError();  // an earlier failure does not stop this save
  if (!file->activate()) IoError(kName, "activation or seek of backstore failed");
  if (file->seek(static_cast<int64_t>(offset), cmnStream::SeekBegin) != offset) {
    file->deactivate();
    IoError(kName, "activation or seek of backstore failed");
  }
  bool ok = StreamWriteAll(file, data, size);
  file->deactivate();
  if (!ok) IoError(kName, "Write to backstore failed");
  if (fresh) {
    slotOffset_ = offset;
    slotSize_ = size;
    hasSlot_ = true;
    list_->fileEnd = offset + size;
  }
  elementSize_ = size;
  flags = (flags | FlagSwapped) & ~FlagDirty;
}

void LstStrmElem::blkLoad() {
  const char *kName = "cmnMem::Blk::LstStrmElem::blkLoad";
  if (!(flags & FlagSwapped) || list_->file == nullptr) return;
  if (elementSize_ > cmnMemMgr::MaxBlockLength) IoError(kName, "Read to backstore failed");
  uint32_t n = static_cast<uint32_t>(elementSize_);
  allocate(n);
  cmnFileTempStream *file = list_->file;
  file->clearError();
  if (!file->activate() || file->seek(static_cast<int64_t>(slotOffset_), cmnStream::SeekBegin) !=
                               slotOffset_) {
    file->deactivate();
    discard();
    IoError(kName, "activation or seek of backstore failed");
  }
  bool ok = StreamReadAll(file, data, n);
  file->deactivate();
  if (!ok) {
    discard();
    IoError(kName, "Read to backstore failed");
  }
  flags &= ~FlagDirty;
}

// ---------------------------------------------------------------------------
// File

File::File(Mgr *owner, const wchar_t *fileName, uint32_t urgency)
    : Abstract(0, urgency, false, false), owner_(owner), name_(fileName) {
  constructorNotify();
}

File::~File() {
  flags |= FlagDestroying;
  unpin();
  destructorNotify();
}

void File::blkLoad() {
  const char *kName = "cmnMem::Blk::File::blkLoad";
  cmnFileStream *file = nullptr;
  try {
    file = new cmnFileStream(name_.c_str(), cmnStream::AccessRead, cmnFileStream::OpenExisting, 0,
                             nullptr);
  } catch (const cmnException &e) {
    throw cmnException(cmnErrItemNotFound, kName, "could not open %ls; error: %u", name_.c_str(),
                       e.code);
  }
  FileStreamCloser closer{file};
  uint64_t n = 0;
  if (!file->getSizeNoThrow(n) || n > cmnMemMgr::MaxBlockLength) {
    throw cmnException(cmnErrIOError, kName, "could not read %u bytes from %ls; error: %u",
                       static_cast<uint32_t>(n), name_.c_str(), file->getError());
  }
  uint32_t total = static_cast<uint32_t>(n);
  allocate(total);
  uint32_t done = 0;
  while (done < total) {
    uint32_t got = 0;
    bool ok = file->read(static_cast<unsigned char *>(data) + done, total - done, got);
    if (!ok || got == 0) {
      PalLog(PAL_LOG_ERROR, "cmnStream::read",
             "Fail: brs: %d; requested: %d; totalRd: %d; actual: %d;", ok ? 1 : 0, total - done,
             done, got);
      cmnError_t err = file->getError();
      discard();
      throw cmnException(cmnErrIOError, kName, "could not read %u bytes from %ls; error: %u",
                         total, name_.c_str(), err);
    }
    done += got;
  }
}

}  // namespace Blk
}  // namespace cmnMem
