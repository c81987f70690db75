// Managed blocks and the block manager.
//
// A managed block is data that the memory manager may take out of memory
// when its arena runs short. While a block is loaded and not pinned it sits
// in one of the block manager's lists, one per urgency; the manager's
// reclaim callback unloads the least urgent blocks first (newest first
// within an urgency), saving their bytes to a backing file when they must be
// kept. A user pins a block while it works on the bytes; an unloaded block
// is loaded again on the next access. Every block is in exactly one list:
// pinned, its urgency list (loaded, not pinned) or the free list.
//
// The concrete kinds of block are in cmn_memblk_kinds.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class cmnMemMgr;
class cmnFileStream;
class cmnFileTempStream;
class cmnStream;

namespace cmnMem {
namespace Blk {

class Mgr;

// All count bytes to or from a stream at its position, in as many calls as
// it takes; false when a call fails or moves nothing.
bool StreamWriteAll(cmnStream *stream, const void *bytes, uint32_t count);
bool StreamReadAll(cmnStream *stream, void *bytes, uint32_t count);

// Closes and releases a named file on every way out of a scope.
struct FileStreamCloser {
  cmnFileStream *file;
  ~FileStreamCloser();
};

class Abstract {
 public:
  static constexpr uint32_t UrgencyMask = 0xFFF;
  // The bytes changed since the backing copy was written: the next unload
  // writes them again.
  static constexpr uint32_t FlagDirty = 1u << 19;
  static constexpr uint32_t FlagOwnerIsMgr = 1u << 20;
  static constexpr uint32_t FlagDestroying = 1u << 21;
  static constexpr uint32_t FlagSwapped = 1u << 22;
  static constexpr uint32_t FlagInitialized = 1u << 23;
  static constexpr uint32_t FlagPinRequested = 1u << 25;
  static constexpr uint32_t FlagNoBacking = 1u << 26;
  static constexpr uint32_t FlagSaveOnUnload = 1u << 27;
  static constexpr uint32_t FlagPinned = 1u << 28;
  static constexpr uint32_t FlagLoaded = 1u << 29;
  static constexpr uint32_t FlagDestructed = 1u << 30;
  static constexpr uint32_t FlagConstructed = 1u << 31;

  Abstract(uint32_t size, uint32_t urgency, bool noBacking, bool saveOnUnload);
  virtual ~Abstract();
  Abstract(const Abstract &) = delete;
  Abstract &operator=(const Abstract &) = delete;

  // Brings the bytes back into memory; the base has none to bring.
  virtual void blkLoad();
  // Saves the bytes before they are dropped; the base keeps none.
  virtual void blkUnload();
  virtual Mgr *owner() = 0;

  void constructorNotify();
  void destructorNotify();
  void allocate(uint32_t size);
  // True when the block was pinned already.
  bool pin();
  void unpin();
  void ensureLoaded();
  void setUrgency(uint32_t urgency);
  void resize(uint32_t size);
  void unload();
  // Copies; each pins around the copy. A range outside the block throws
  // code 87.
  void read(void *destination, uint32_t count, uint64_t offset);
  void readHead(void *destination, uint32_t count);
  void readAll(void *destination);
  void write(const void *source, uint32_t count, uint64_t offset);
  void writeHead(const void *source, uint32_t count);
  void writeAll(const void *source);
  void append(const void *source, uint32_t count);
  void adopt(void *data, uint32_t size);
  void saveToFile(const wchar_t *fileName);

  uint32_t urgency() const { return flags & UrgencyMask; }
  bool isLoaded() const { return (flags & FlagLoaded) != 0; }
  bool isPinned() const { return (flags & FlagPinned) != 0; }

  void *data;
  uint32_t flags;
  uint32_t size;
  Abstract *prev;
  Abstract *next;

 protected:
  // The element size of kinds that keep one (the copies' "all" forms).
  virtual uint64_t elementSize() const { return size; }
  virtual void setElementSize(uint64_t) {}
  // pin without marking the bytes changed (reads, saves).
  bool pinQuiet();
  // Drops the bytes without saving them (a failed load, destruction).
  void discard();
  // Frees the bytes and moves the block to the free list.
  void _release();
  void _checkRange(const char *function, uint32_t count, uint64_t offset) const;
  // The swappable kinds' initialize: copy or adopt the bytes, mark the
  // block initialized and loaded. function names the kind's initialize.
  void _initialize(const char *function, void *data, uint32_t size, bool copy);
};

// The shared backing file of a block manager: the bytes of swapped grouped
// blocks one after another, never reused; dropped as a whole once retired
// and its last block has gone.
class FileMgr {
 public:
  // Makes and activates the temporary file; throws 0x20000002 when it
  // cannot.
  explicit FileMgr(Mgr *blockMgr);
  virtual ~FileMgr();
  FileMgr(const FileMgr &) = delete;
  FileMgr &operator=(const FileMgr &) = delete;
  // True when all count bytes came from the offset.
  bool read(void *destination, uint32_t count, uint64_t offset);
  // True when all count bytes were written at the offset.
  bool write(const void *source, uint32_t count, uint64_t offset);

  Mgr *blockMgr;
  cmnFileTempStream *stream;
  bool retired;
  uint32_t users;
  // Where the next block is appended; 64-bit, so a file may pass 4 GiB.
  uint64_t end;
};

class Mgr {
 public:
  static constexpr uint32_t Levels = 0x300;
  static constexpr uint32_t TopLevel = Levels - 1;

  Mgr(cmnMemMgr *owner, bool swap);
  virtual ~Mgr();
  Mgr(const Mgr &) = delete;
  Mgr &operator=(const Mgr &) = delete;

  // The reclaim callback every memory manager registers; returns 0, or 1
  // when a block could not be saved (it then stays loaded).
  static int ResourceReclaimCb(int32_t level, int pool, uint32_t bytes, void *context);
  void dump2();
  void dump(const wchar_t *fileName);
  // Throws code 31 when the list is broken or the block is not where
  // expected; reads nothing beyond the list.
  void checkList(Abstract *head, Abstract *block, bool expected);

  // Appends the block's bytes to the current shared file.
  bool writeToBackstore(Abstract *block, uint64_t &offset, FileMgr *&fileMgr);
  void retire();
  void release(FileMgr *fileMgr);

  // The list a block belongs in by its state, and moving between lists.
  Abstract *&listOf(const Abstract *block);
  void unlink(Abstract *block);
  void link(Abstract *block);
  uint32_t &rangeCounter(uint32_t urgency);

  cmnMemMgr *memMgr;
  uint8_t swap;
  uint32_t rangeBytes[3];
  uint32_t spare;
  Abstract *pinned;
  uint32_t lowest;
  Abstract *lists[Levels];
  Abstract *freeList;
  FileMgr *current;
  std::vector<FileMgr *> retiredMgrs;
};

}  // namespace Blk
}  // namespace cmnMem
