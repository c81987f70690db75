// A write-only stream on a link that receives either everything written or
// nothing: the data collects in a temporary file and reaches the link only
// when the stream is closed (or destroyed) without an error, in one copy
// with the link's own copy. The link stays as its caller made it (a file
// link keeps its file, handle, open flags, access token and activations);
// a link that cannot take the copy (a deactivated file among them) makes
// close return false.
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
  };

 protected:
  // Whether a step of the commit may run; true here. A test overrides it.
  virtual bool _stepAllowed(Step step);

 private:
  bool _commit();
  void _tempFailed(const char *function, const char *message);
  bool _closed();

  cmnFileTempStream *temp;
};
