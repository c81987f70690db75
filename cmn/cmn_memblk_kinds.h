// The kinds of managed block and where their bytes go while unloaded.
//
// Basic: plain bytes, no backing store (so it stays pinned once it has
// data: reclaim never drops what only it holds). MultiUser: one registered
// user, told when the block leaves memory. Stream: a block that is also a
// byte stream, saved to a temporary file of its own (without a backing
// store, an unload leaves it empty). SwapSingle: saved to a
// temporary file of its own. SwapGrouped: appended to the block manager's
// shared temporary file. LstStrmElem: an element of a list stream, saved to
// the list stream's temporary file. File: loaded from a named file.
//
// A swapped block's backing copy is written again at the next unload when
// its bytes changed after it was written (pinned by a user, written,
// appended or resized), so no edit is lost.
#pragma once
#include <cstdint>
#include <vector>

#include "cmn/cmn_memblk_mgr.h"
#include "cmn/cmn_stream.h"
#include "cmn/cmn_string.h"

class cmnFileTempStream;

namespace cmnMem {
namespace Blk {

class Basic : public Abstract {
 public:
  Basic(Mgr *owner, uint32_t urgency);
  ~Basic() override;
  Mgr *owner() override { return owner_; }

 private:
  Mgr *owner_;
};

class Used : public Abstract {
 public:
  using Abstract::Abstract;
  virtual uintptr_t userData() { return 0; }
};

class MultiUser;

// Who a MultiUser block belongs to; told before the block leaves memory.
class BlockUser {
 public:
  virtual ~BlockUser() {}
  virtual void blockUnloading(MultiUser *block) = 0;
};

class MultiUser : public Used {
 public:
  MultiUser(Mgr *owner, uint32_t size, uint32_t urgency, bool noBacking);
  ~MultiUser() override;
  Mgr *owner() override { return owner_; }
  void blkUnload() override;
  uintptr_t userData() override { return userData_; }
  void userRegister(BlockUser *user, uintptr_t data);
  void userUnregister(BlockUser *user);

 protected:
  // For subclasses that run their own destruction first.
  void tellUser();

  Mgr *owner_;
  BlockUser *user_;
  uintptr_t userData_;
};

class Stream : public MultiUser, public cmnStream {
 public:
  static constexpr uint32_t Growth = 8192;

  Stream(Mgr *owner, uint32_t urgency);
  ~Stream() override;

  virtual const wchar_t *name() { return name_.c_str(); }
  void blkLoad() override;
  void blkUnload() override;

  uint64_t getSize() override;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  // The backing copy while the block is unloaded, else this stream; one
  // more reference either way.
  cmnStream *getStream();

 private:
  bool _fail(const char *function, const std::exception &e);
  // Empties the stream when its bytes went without a backing copy.
  void _forgetLostBytes();

  cmnStream *backing_;
  uint64_t length_;
  cmnStringGeneric<wchar_t, char> name_;
};

class SwapSingle : public Abstract {
 public:
  SwapSingle(Mgr *owner, void *data, uint32_t size, bool copy, uint32_t urgency);
  ~SwapSingle() override;
  Mgr *owner() override { return owner_; }
  void initialize(void *data, uint32_t size, bool copy);
  void blkLoad() override;
  void blkUnload() override;

 private:
  Mgr *owner_;
  cmnFileTempStream *file_;
};

class SwapGrouped : public Abstract {
 public:
  SwapGrouped(Mgr *owner, void *data, uint32_t size, bool copy, uint32_t urgency);
  ~SwapGrouped() override;
  Mgr *owner() override;
  void initialize(void *data, uint32_t size, bool copy);
  void blkLoad() override;
  void blkUnload() override;

  uint64_t backingOffset;
  uint32_t sizeToLoad;

 private:
  Mgr *blockMgr_;
  FileMgr *fileMgr_;  // while swapped (flag 20 clear)
  uint32_t placeSize_;  // room at backingOffset: what was first written there
};

class LstStrmElem;

// The list stream that owns LstStrmElem elements: the elements in order,
// the block manager and urgency for them, and one shared temporary file
// made on first use.
class LstStrm {
 public:
  LstStrm(Mgr *blockMgr, uint32_t urgency);
  ~LstStrm();
  LstStrm(const LstStrm &) = delete;
  LstStrm &operator=(const LstStrm &) = delete;
  // The file, made and activated on first use.
  cmnFileTempStream *backingFile();

  std::vector<LstStrmElem *> elements;
  Mgr *blockMgr;
  uint32_t urgency;
  cmnFileTempStream *file;
  // Where the next new place in the file begins; 64-bit and checked.
  uint64_t fileEnd;
};

class LstStrmElem : public Abstract {
 public:
  // A new element at the end of the list, loaded and empty.
  static LstStrmElem *create(LstStrm *list);
  ~LstStrmElem() override;
  Mgr *owner() override { return list_->blockMgr; }
  void initialize();
  void blkLoad() override;
  void blkUnload() override;
  uint64_t elementBytes() const { return elementSize_; }

 protected:
  uint64_t elementSize() const override { return elementSize_; }
  void setElementSize(uint64_t n) override { elementSize_ = n; }

 private:
  explicit LstStrmElem(LstStrm *list);
  LstStrm *list_;
  uint64_t elementSize_;
  // Its place in the file, made when first saved and moved to the end when
  // the element outgrows it.
  uint64_t slotOffset_;
  uint64_t slotSize_;
  bool hasSlot_;
};

class File : public Abstract {
 public:
  File(Mgr *owner, const wchar_t *fileName, uint32_t urgency);
  ~File() override;
  Mgr *owner() override { return owner_; }
  void blkLoad() override;

 private:
  Mgr *owner_;
  cmnStringGeneric<wchar_t, char> name_;
};

}  // namespace Blk
}  // namespace cmnMem
