// A write-only stream on a link that receives either everything written or
// nothing: the data collects in a temporary file and reaches the link only
// when the stream is closed (or destroyed) without an error.
//
// When the link is a file stream, the link's file is never written in
// place: its new content (the old bytes before and after the written range,
// and the written bytes) goes to a new file beside it, which is flushed and
// then renamed over the old one, and the link is reopened on the result. A
// failure at any step leaves the old file as it was. The link is reopened
// with its access mode under the process's own identity. Any other link
// (a temporary file among them) gets the data with one copy.
#pragma once
#include <cstdint>

#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_stream_linked.h"

class cmnStreamAtomicWrite : public cmnStreamLinked {
 public:
  // Throws the access-mode exception when the link cannot be written, and
  // the temporary file's exceptions.
  explicit cmnStreamAtomicWrite(cmnStream *link);
  ~cmnStreamAtomicWrite() override;

  bool close() override;
  bool peek(void *buffer, uint32_t size, uint32_t &count, bool acceptPartial) override;
  bool read(void *buffer, uint32_t size, uint32_t &count) override;
  bool write(const void *buffer, uint32_t size, uint32_t &count) override;
  uint64_t seek(int64_t offset, uint32_t origin) override;

  // The commit's steps, for tests that make one of them fail.
  enum Step : uint32_t {
    StepRewindTemp,
    StepCopyToLink,
    StepCreateSibling,
    StepCopyHead,
    StepCopyData,
    StepCopyTail,
    StepFlushSibling,
    StepReplace,
    StepReopen,
  };

 protected:
  // Whether a step of the commit may run; true here. A test overrides it.
  virtual bool _stepAllowed(Step step);

 private:
  bool _commit();
  cmnFileStream *_replaceableFile();
  bool _commitToFile(cmnFileStream *file);
  bool _writeSibling(cmnFileStream *file, const wchar_t *siblingName, uint64_t start,
                     uint64_t length);
  void _tempFailed(const char *function, const char *message);
  bool _closed();

  cmnFileTempStream *temp;
};
