// The reference-counted byte stream every stream class derives from.
//
// Streams report failure through their result (false, or all ones from
// seek) and their error code and flag; only constructors and getSize throw.
// Counts are 32-bit, positions 64-bit; seek origins are 0 start, 1 current,
// 2 end. The creator holds the first reference; the last release destroys
// the stream.
#pragma once
#include <cstdint>

#include "cmn/cmn_error.h"
#include "winapi/wintypes.h"

class cmnCounted {
 public:
  cmnCounted() : m_refCount(1) {}
  virtual ~cmnCounted() {}
  cmnCounted(const cmnCounted &) = delete;
  cmnCounted &operator=(const cmnCounted &) = delete;

 protected:
  volatile LONG m_refCount;
};

class cmnStream : public cmnCounted {
 public:
  // flags
  static constexpr uint32_t FlagSeekable = 0x1;
  static constexpr uint32_t FlagError = 0x2;
  static constexpr uint32_t FlagSkip = 0x8;
  static constexpr uint32_t FlagWindow = 0x10;
  static constexpr uint32_t FlagOwnsBlock = 0x1000;
  static constexpr uint32_t FlagLinkMask = 0xFFF;
  // access modes
  static constexpr uint32_t AccessRead = 1;
  static constexpr uint32_t AccessWrite = 2;
  // seek origins
  static constexpr uint32_t SeekBegin = 0;
  static constexpr uint32_t SeekCurrent = 1;
  static constexpr uint32_t SeekEnd = 2;
  // the result of a failed seek
  static constexpr uint64_t SeekFailed = ~uint64_t(0);

  explicit cmnStream(uint32_t access = 0);
  ~cmnStream() override;

  // Virtual operations, in slot order.
  virtual void abort();
  virtual bool activate();
  virtual bool query(uint32_t argument);
  // Copies count bytes (0: to the end) from source into this stream in
  // chunks of the given size; never throws.
  virtual bool copy(cmnStream *source, uint64_t count, uint32_t chunk);
  virtual void clearError();
  virtual bool close();
  virtual bool deactivate();
  virtual bool flush();
  virtual cmnError_t getError();
  virtual uint64_t tell();
  virtual uint64_t tellRaw();
  // Throws cmnException(50) unless the class knows its size.
  virtual uint64_t getSize();
  virtual bool isEOF();
  virtual bool isError();
  virtual bool isValid();
  virtual bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) = 0;
  virtual bool read(void *buffer, uint32_t size, uint32_t &count) = 0;
  virtual bool addRef();
  virtual void release();
  virtual uint64_t seek(int64_t offset, uint32_t origin) = 0;
  virtual cmnError_t setError(cmnError_t code, bool setFlag);
  virtual bool write(const void *buffer, uint32_t size, uint32_t &count) = 0;

  uint32_t getAccessMode() const { return access; }
  uint32_t getFlags() const { return flags; }
  // getSize without exceptions: a failure is stored as the stream's error.
  bool getSizeNoThrow(uint64_t &size);

 protected:
  cmnError_t error;
  uint32_t flags;
  uint32_t access;
  uint64_t position;

  friend class cmnStreamLinked;
};
