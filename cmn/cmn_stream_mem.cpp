// A fixed block of memory presented as a stream.
#include "cmn/cmn_stream_mem.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "cmn/cmn_errorlog.h"
#include "pal/pal.h"

namespace {
const char kCtor[] = "cmnStreamMem::cmnStreamMem";
const uint32_t kChunk = 32768;
}  // namespace

cmnStreamMem::cmnStreamMem(void *data_, uint32_t size_, uint32_t access_, bool owns)
    : cmnStream(access_), data(static_cast<unsigned char *>(data_)), size(size_) {
  flags = FlagSeekable | FlagSkip | (owns ? FlagOwnsBlock : 0);
}

cmnStreamMem::cmnStreamMem(cmnStream *source) : cmnStream(AccessRead), data(nullptr), size(0) {
  flags = FlagOwnsBlock;
  // The code of the failure is kept here: the thread's last-error store may
  // not be initialised, and then it would read 0.
  cmnError_t failure = cmnErrSuccess;
  bool failed = false;
  uint64_t total = 0;
  uint64_t start = source != nullptr ? source->tell() : 0;
  if (source == nullptr) {
    failed = true;
    failure = cmnErrInvalidParameters;
  } else if (source->getSizeNoThrow(total) && total != 0) {
    // getSize may leave the source elsewhere (a buffered stream ends at its
    // end): go back to where the copy starts.
    if (source->tell() != start && source->seek(static_cast<int64_t>(start), SeekBegin) != start) {
      failed = true;
      failure = source->getError() != 0 ? source->getError() : cmnErrIOError;
      PalLog(PAL_LOG_ERROR, kCtor, "Failed to reposition source stream; ofs: %I64u, err: %d",
             start, static_cast<int>(failure));
    } else if (total < start || total - start > UINT32_MAX) {
      // A memory stream holds less than 4 GiB.
      failed = true;
      failure = cmnErrOutOfMemory;
      PalLog(PAL_LOG_ERROR, kCtor, "Source stream too large; sz: %I64u", total);
    } else {
      size = static_cast<uint32_t>(total - start);
      data = static_cast<unsigned char *>(PalMalloc(size != 0 ? size : 1));
      if (data == nullptr) {
        failed = true;
        failure = cmnErrOutOfMemory;
      }
      uint32_t offset = 0;
      while (!failed && offset < size) {
        uint32_t got = 0;
        if (!source->read(data + offset, size - offset, got)) {
          failure = source->getError() != 0 ? source->getError() : cmnErrIOError;
          PalLog(PAL_LOG_ERROR, kCtor, "Failed to read from source stream; sz: %u, err: %d",
                 size - offset, static_cast<int>(source->getError()));
          failed = true;
        } else if (got == 0) {
          PalLog(PAL_LOG_ERROR, kCtor, "Unexpected EOF encountered reading source stream; ofs: %u",
                 offset);
          failure = cmnErrIOError;
          failed = true;
        } else {
          offset += got;
        }
      }
    }
  } else {
    // Size unknown: read in chunks until the source ends.
    std::vector<unsigned char *> chunks;
    std::vector<uint32_t> filled;
    unsigned char *chunk = nullptr;
    try {
      bool end = false;
      while (!end && !failed) {
        chunk = new unsigned char[kChunk];
        uint32_t have = 0;
        while (have < kChunk) {
          uint32_t got = 0;
          if (!source->read(chunk + have, kChunk - have, got)) {
            failure = source->getError() != 0 ? source->getError() : cmnErrIOError;
            PalLog(PAL_LOG_ERROR, kCtor, "Failed to read from source stream; sz: %u, err: %d",
                   kChunk, static_cast<int>(source->getError()));
            failed = true;
            break;
          }
          if (got == 0) {
            end = true;
            break;
          }
          have += got;
        }
        if (!failed && uint64_t(size) + have > UINT32_MAX) {
          failure = cmnErrOutOfMemory;
          failed = true;
        }
        if (failed) break;
        chunks.push_back(chunk);
        chunk = nullptr;
        filled.push_back(have);
        size += have;
      }
      if (!failed) {
        data = static_cast<unsigned char *>(PalMalloc(size != 0 ? size : 1));
        if (data == nullptr) {
          failure = cmnErrOutOfMemory;
          failed = true;
        } else {
          uint32_t at = 0;
          for (size_t i = 0; i < chunks.size(); ++i) {
            memcpy(data + at, chunks[i], filled[i]);
            at += filled[i];
          }
        }
      }
    } catch (const cmnException &e) {
      PalLog(PAL_LOG_ERROR, kCtor, "Exception - %s", e.what());
      failure = e.code;
      failed = true;
    } catch (const std::exception &e) {
      CmnSetLastError(cmnErrOutOfMemory);
      PalLog(PAL_LOG_ERROR, kCtor, "Exception - %s", e.what());
      failure = cmnErrOutOfMemory;
      failed = true;
    }
    delete[] chunk;
    for (unsigned char *c : chunks) delete[] c;
  }
  if (failed) {
    PalFree(data);
    data = nullptr;
    size = 0;
    CmnSetLastError(failure);
    throw cmnException(failure, kCtor, "ctor failed");
  }
}

cmnStreamMem::~cmnStreamMem() {
  // An owned block comes from the runtime heap (PalMalloc is over it).
  if ((flags & FlagOwnsBlock) != 0) free(data);
}

bool cmnStreamMem::peek(void *buffer, uint32_t want, uint32_t &count, bool) {
  if (isError()) return false;
  if ((access & AccessRead) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  uint64_t left = position < size ? size - position : 0;
  count = want < left ? want : static_cast<uint32_t>(left);
  if (count != 0) memcpy(buffer, data + position, count);
  return true;
}

bool cmnStreamMem::read(void *buffer, uint32_t want, uint32_t &count) {
  if (!peek(buffer, want, count, false)) return false;
  position += count;
  return true;
}

bool cmnStreamMem::write(const void *buffer, uint32_t want, uint32_t &count) {
  if (isError()) return false;
  if ((access & AccessWrite) == 0) {
    setError(cmnErrAccessDenied, false);
    return false;
  }
  uint64_t left = position < size ? size - position : 0;
  count = want < left ? want : static_cast<uint32_t>(left);
  if (count != 0) memcpy(data + position, buffer, count);
  position += count;
  return true;
}

uint64_t cmnStreamMem::seek(int64_t offset, uint32_t origin) {
  if (isError()) return SeekFailed;
  int64_t base = 0;
  if (origin == SeekCurrent) {
    base = static_cast<int64_t>(tell());
  } else if (origin == SeekEnd) {
    base = size;
  }
  // Both terms are far from the 64-bit limits except offset itself.
  if ((offset > 0 && base > INT64_MAX - offset) || (offset < 0 && base < INT64_MIN - offset)) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  int64_t target = base + offset;
  if (target < 0 || target > static_cast<int64_t>(size)) {
    setError(cmnErrInvalidParameters, false);
    return SeekFailed;
  }
  position = static_cast<uint64_t>(target);
  return position;
}

uint64_t cmnStreamMem::getSize() { return size; }
