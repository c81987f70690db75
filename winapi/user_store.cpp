// Private files of the security stand-ins (DPAPI keys, stored credentials).
#include "winapi/user_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "winapi/clear_secret.h"
#include "winapi/file_path.h"
#include "winapi/handle.h"
#include "winapi/utf16.h"

namespace winapi {
namespace {

// A folder that is ours alone: made 0700, or an existing real folder of
// this user that nobody else may enter.
DWORD PrivateFolder(const std::string &path) {
  if (mkdir(path.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return ErrorFromErrno(errno);
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return ErrorFromErrno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return ERROR_ACCESS_DENIED;
  return 0;
}

DWORD StoreFolder(const std::string &below, const char *area, std::string &path) {
  SystemHeapScope heap;
  std::string root = WindowsRoot();
  if (root.empty()) return ERROR_PATH_NOT_FOUND;
  std::string at = root + "/.security";
  DWORD error = PrivateFolder(at);
  for (size_t start = 0; error == 0 && start < below.size();) {
    size_t end = below.find('/', start);
    if (end == std::string::npos) end = below.size();
    at += "/" + below.substr(start, end - start);
    error = PrivateFolder(at);
    start = end + 1;
  }
  if (error == 0 && area && *area) {
    at += "/";
    at += area;
    error = PrivateFolder(at);
  }
  if (error == 0) path = at;
  return error;
}

DWORD WriteAll(int fd, const void *bytes, size_t size) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrorFromErrno(errno);
    }
    p += n;
    size -= size_t(n);
  }
  return fsync(fd) == 0 ? 0 : ErrorFromErrno(errno);
}

// A new 0600 file beside the target holding the bytes; its name in temp.
DWORD WriteTemporary(const std::string &path, const void *bytes, size_t size, std::string &temp) {
  SystemHeapScope heap;
  uint8_t random[8];
  char suffix[32];
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (RAND_bytes(random, sizeof(random)) != 1) return ERROR_GEN_FAILURE;
    snprintf(suffix, sizeof(suffix), ".tmp%02x%02x%02x%02x%02x%02x%02x%02x", random[0],
             random[1], random[2], random[3], random[4], random[5], random[6], random[7]);
    temp = path + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return ErrorFromErrno(errno);
    }
    DWORD error = WriteAll(fd, bytes, size);
    close(fd);
    if (error != 0) unlink(temp.c_str());
    return error;
  }
  return ERROR_FILE_EXISTS;
}

// Fills bytes from fd, and sees that the file ends there: a file that is
// shorter or longer than its size said is not what was sized.
DWORD ReadToEnd(int fd, std::vector<uint8_t> &bytes) {
  size_t done = 0;
  for (;;) {
    uint8_t probe;
    const bool full = done == bytes.size();
    ssize_t n = full ? read(fd, &probe, 1) : read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno);
    if (full) {
      ClearSecret(&probe, sizeof(probe));
      return n == 0 ? 0 : ERROR_READ_FAULT;
    }
    if (n == 0) return ERROR_READ_FAULT;
    done += size_t(n);
  }
}

}  // namespace

std::string StoreNameOf(std::string_view bytes) {
  unsigned char digest[32];
  size_t length = 0;
  SystemHeapScope heap;
  if (!EVP_Q_digest(nullptr, "SHA256", nullptr, bytes.data(), bytes.size(), digest, &length))
    return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (size_t i = 0; i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

std::wstring FoldCase(std::wstring_view text) {
  SystemHeapScope heap;
  std::wstring folded(text);
  for (wchar_t &c : folded)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
  return folded;
}

DWORD UserStoreFolder(const std::wstring &user, const char *area, std::string &path) {
  if (user.empty()) return ERROR_NO_SUCH_LOGON_SESSION;
  std::string name = StoreNameOf(Utf16PackString(FoldCase(user)));
  if (name.empty()) return ERROR_GEN_FAILURE;
  return StoreFolder("users/" + name, area, path);
}

DWORD MachineStoreFolder(const char *area, std::string &path) {
  return StoreFolder("machine", area, path);
}

DWORD ReadPrivateFile(const std::string &path, uint64_t limit, std::vector<uint8_t> &bytes) {
  SystemHeapScope heap;
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
  struct stat st;
  DWORD error = 0;
  if (fstat(fd, &st) != 0) {
    error = ErrorFromErrno(errno);
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    error = ERROR_ACCESS_DENIED;
  } else if (st.st_size < 0 || uint64_t(st.st_size) > limit) {
    // Sized in 64 bits: a file of 4 GiB and more is not read as its
    // remainder modulo 4 GiB.
    error = ERROR_INVALID_DATA;
  } else {
    bytes.assign(size_t(st.st_size), 0);
    error = ReadToEnd(fd, bytes);
  }
  close(fd);
  if (error != 0) {
    ClearSecret(bytes.data(), bytes.size());
    bytes.clear();
  }
  return error;
}

DWORD WritePrivateFile(const std::string &path, const void *bytes, size_t size) {
  std::string temp;
  DWORD error = WriteTemporary(path, bytes, size, temp);
  if (error != 0) return error;
  if (rename(temp.c_str(), path.c_str()) != 0) {
    error = ErrorFromErrno(errno);
    unlink(temp.c_str());
  }
  return error;
}

DWORD CreatePrivateFile(const std::string &path, const void *bytes, size_t size) {
  std::string temp;
  DWORD error = WriteTemporary(path, bytes, size, temp);
  if (error != 0) return error;
  // link() never replaces: of two threads or processes creating the same
  // file at once exactly one wins, and the other reads the winner's file.
  if (link(temp.c_str(), path.c_str()) != 0) error = ErrorFromErrno(errno);
  unlink(temp.c_str());
  return error;
}

DWORD DeletePrivateFile(const std::string &path) {
  if (unlink(path.c_str()) == 0) return 0;
  return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrorFromErrno(errno);
}

}  // namespace winapi
