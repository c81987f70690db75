// Streams over Win32 files.
//
// cmnFileStream opens a file by open-mode bits (read 1, write 2, the
// disposition, 0x100 append, 0x200 temporary and delete on close), counts
// its activations (open and each activate add one; the handle closes when
// deactivate brings the count to 0, and activate from 0 reopens the file at
// the old position) and can open under another user's access token.
// cmnFileTempStream creates a new, uniquely named file in the temporary
// folder (exclusively; the platform creates files owner-only) and deletes it
// when destroyed. cmnFileRandStream returns reads and peeks of random
// length, for testing readers.
#pragma once
#include <cstdint>

#include "cmn/cmn_stream.h"
#include "cmn/cmn_string.h"
#include "winapi/wintypes.h"

// Opens a file by open-mode bits (PalFileOpenFlags), through the "\\?\"
// form when its full path needs 260 characters or more. 0 or a Win32 error.
DWORD CmnCreateFile(const wchar_t *name, uint32_t mode, HANDLE *handle);
// SetFilePointer with a 64-bit distance; 0 or a Win32 error.
DWORD CmnSetFilePointer(HANDLE handle, int64_t distance, DWORD method, uint64_t *newPosition);

class cmnFileStream : public cmnStream {
 public:
  // Extra open-mode bits.
  static constexpr uint32_t OpenAppend = 0x100;
  static constexpr uint32_t OpenTemporary = 0x200;
  // Dispositions of open.
  static constexpr uint32_t OpenExisting = 0;
  static constexpr uint32_t OpenAlways = 1;
  static constexpr uint32_t CreateAlways = 2;

  // A closed stream.
  cmnFileStream();
  // Opens the file; throws cmnException(the stream's error, "Open failed;
  // nm: %ls") when it cannot.
  cmnFileStream(const wchar_t *name, uint32_t access, uint32_t disposition, uint32_t extraFlags,
                HANDLE token);
  ~cmnFileStream() override;

  bool activate() override;
  bool deactivate() override;
  bool close() override;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;
  uint64_t getSize() override;

  virtual const wchar_t *getName();
  virtual HANDLE getHandle();
  virtual bool open(const wchar_t *name, uint32_t access, uint32_t disposition,
                    uint32_t extraFlags, HANDLE token);

 protected:
  // open with the disposition already in open-mode bits.
  bool _open(const wchar_t *name, uint32_t access, uint32_t dispositionBits, uint32_t extraFlags,
             HANDLE token);
  bool _impersonate(const char *function);
  void _revert();
  bool _usable(const char *function, const char *message, uint32_t accessBit);

  cmnStringGenericFixed<wchar_t, char, 512> name;
  HANDLE handle;
  HANDLE token;
  uint32_t openFlags;
  uint32_t activations;
  DWORD lastOpenError;  // the Win32 error of the last failed open, 0 after a success
};

class cmnFileTempStream : public cmnFileStream {
 public:
  // Creates "zq<GUID>.tmp" in the temporary folder, read-write. Throws
  // cmnException when no name can be had or the file cannot be created.
  cmnFileTempStream();
  ~cmnFileTempStream() override;
};

class cmnFileRandStream : public cmnFileStream {
 public:
  cmnFileRandStream(const wchar_t *name, uint32_t access, uint32_t disposition,
                    uint32_t extraFlags, HANDLE token, unsigned int seed);
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
};
