// The reference-counted byte stream that every stream class derives from.
#include "cmn/cmn_stream.h"

#include <exception>
#include <new>

#include "cmn/cmn_errorlog.h"
#include "pal/pal.h"
#include "winapi/sync.h"

cmnStream::cmnStream(uint32_t access_) : error(0), flags(0), access(access_), position(0) {}

cmnStream::~cmnStream() {}

void cmnStream::abort() { setError(cmnErrAbortedOperation, true); }

bool cmnStream::activate() { return true; }

bool cmnStream::query(uint32_t) { return false; }

void cmnStream::clearError() {
  flags &= ~FlagError;
  setError(cmnErrSuccess, false);
}

bool cmnStream::close() { return true; }

bool cmnStream::deactivate() { return true; }

bool cmnStream::flush() { return true; }

cmnError_t cmnStream::getError() { return error; }

uint64_t cmnStream::tell() { return position; }

uint64_t cmnStream::tellRaw() { return position; }

uint64_t cmnStream::getSize() {
  setError(cmnErrUnsupportedOperation, false);
  throw cmnException(cmnErrUnsupportedOperation, "cmnStream::getSize", "Not supported");
}

bool cmnStream::isEOF() { return false; }

bool cmnStream::isError() { return (flags & FlagError) != 0; }

bool cmnStream::isValid() { return true; }

bool cmnStream::addRef() {
  InterlockedIncrement(&m_refCount);
  return true;
}

void cmnStream::release() {
  if (InterlockedDecrement(&m_refCount) == 0) delete this;
}

cmnError_t cmnStream::setError(cmnError_t code, bool setFlag) {
  error = code;
  if (setFlag) flags |= FlagError;
  return code;
}

bool cmnStream::getSizeNoThrow(uint64_t &size) {
  try {
    size = getSize();
    return true;
  } catch (const cmnException &e) {
    setError(e.code, false);
  } catch (const std::exception &) {
    setError(cmnErrOutOfMemory, false);
  }
  return false;
}

namespace {

const char kCopy[] = "cmnStream::copy";

// Writes all n bytes, as many writes as it takes; written receives what
// went out. A write that takes nothing would lose the rest of the bytes,
// so it is a failure (I/O error when the stream recorded none).
bool WriteAll(cmnStream *dest, const unsigned char *bytes, uint32_t n, uint32_t &written) {
  written = 0;
  while (written < n) {
    uint32_t count = 0;
    if (!dest->write(bytes + written, n - written, count)) return false;
    if (count == 0 || count > n - written) {
      dest->setError(cmnErrIOError, false);
      return false;
    }
    written += count;
  }
  return true;
}

}  // namespace

bool cmnStream::copy(cmnStream *source, uint64_t count, uint32_t chunk) {
  if (isError()) {
    PalLog(PAL_LOG_ERROR, kCopy, "Destination stream is in error state; err: %u", error);
    return false;
  }
  if (source == nullptr || chunk == 0) {
    setError(cmnErrInvalidParameters, false);
    PalLog(PAL_LOG_ERROR, kCopy, "Invalid parameters; src: %p, chunk: %u",
           static_cast<void *>(source), chunk);
    return false;
  }
  if (source->isError()) {
    error = source->getError();
    PalLog(PAL_LOG_ERROR, kCopy, "Source stream is in error state; err: %u", error);
    return false;
  }
  unsigned char *buffer = nullptr;
  bool ok = true;
  try {
    buffer = new unsigned char[chunk];
    if (count == 0) {
      for (;;) {
        uint32_t got = 0;
        if (!source->read(buffer, chunk, got)) {
          error = source->getError();
          PalLog(PAL_LOG_ERROR, kCopy, "Failed to read from source stream; sz: %u, err: %u",
                 chunk, error);
          ok = false;
          break;
        }
        if (got == 0) break;
        uint32_t written = 0;
        if (!WriteAll(this, buffer, got, written)) {
          PalLog(PAL_LOG_ERROR, kCopy, "Failed to write buffer to dest stream; err: %u", error);
          ok = false;
          break;
        }
      }
    } else {
      uint64_t remaining = count;
      while (remaining > 0) {
        uint32_t want = remaining < chunk ? static_cast<uint32_t>(remaining) : chunk;
        uint32_t got = 0;
        if (!source->read(buffer, want, got)) {
          error = source->getError();
          PalLog(PAL_LOG_ERROR, kCopy,
                 "Failed to read data from source stream; sz: %u, err: %u", got, error);
          ok = false;
          break;
        }
        if (got == 0) {
          PalLog(PAL_LOG_ERROR, kCopy, "Unexpected end reading source stream");
          ok = false;
          break;
        }
        uint32_t written = 0;
        if (!WriteAll(this, buffer, got, written)) {
          PalLog(PAL_LOG_ERROR, kCopy,
                 "Failed to write compressed data to archive; sz: %u, err: %u", written, error);
          ok = false;
          break;
        }
        remaining -= got;
      }
    }
  } catch (const cmnException &e) {
    error = e.code;
    PalLog(PAL_LOG_ERROR, kCopy, "Exception - %s", CmnGetErrorText(e.code));
    ok = false;
  } catch (const std::exception &) {
    // The code is known here; the thread's store may not keep it.
    cmnError_t code = buffer == nullptr ? cmnErrOutOfMemory : cmnErrIOError;
    CmnSetLastError(code);
    error = code;
    PalLog(PAL_LOG_ERROR, kCopy, "Exception - %s", CmnGetErrorText(code));
    ok = false;
  }
  delete[] buffer;
  return ok;
}
