// The test host's file output: a job's bytes go to the file at each write of
// the module, unbuffered, so that a write the file refuses fails that very
// write and nothing of the job waits in memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/rixhost/rixhost.h"

namespace rixhost {

namespace {

std::string Failure(const std::string &path, int error) {
  return "cannot write " + path + ": " + std::strerror(error);
}

}  // namespace

FileOutput::~FileOutput() {
  if (fd_ >= 0) close(fd_);
}

bool FileOutput::Open(const std::string &path, std::string *error) {
  if (fd_ >= 0) close(fd_);
  path_ = path;
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    *error = Failure(path, errno);
    return false;
  }
  return true;
}

bool FileOutput::Write(const uint8_t *bytes, size_t count, std::string *error) {
  if (fd_ < 0) {
    *error = Failure(path_, EBADF);
    return false;
  }
  while (count != 0) {
    const ssize_t n = write(fd_, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = Failure(path_, n < 0 ? errno : EIO);
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool FileOutput::Close(std::string *error) {
  if (fd_ < 0) return true;
  const int result = close(fd_);
  fd_ = -1;
  if (result != 0) {
    *error = Failure(path_, errno);
    return false;
  }
  return true;
}

}  // namespace rixhost
