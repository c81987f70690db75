// Files over POSIX, below the root folder that stands for the drives.
#include "winapi/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/ansi.h"
#include "winapi/file_path.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_NETPATH 53L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DIRECTORY 267L

namespace winapi {

DWORD ErrorFromErrno(int error) {
  switch (error) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EROFS:
    case ETXTBSY:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EFBIG:
      return ERROR_DISK_FULL;
    default:
      return ERROR_GEN_FAILURE;
  }
}

namespace {

bool IsSep(wchar_t c) { return c == L'\\' || c == L'/'; }
bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
wchar_t FoldAscii(wchar_t c) { return (c >= L'A' && c <= L'Z') ? wchar_t(c + 32) : c; }

// Makes a folder owner-only when it is missing. Below the root a link is
// never a folder; the folders of a root that was asked for may be links.
bool EnsureDirectory(const std::string &path, bool followLinks = false) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st;
  int r = followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  return r == 0 && S_ISDIR(st.st_mode);
}

std::mutex g_rootLock;
std::string *g_rootChecked = nullptr;

}  // namespace

std::string WindowsRoot() {
  SystemHeapScope heap;
  const char *env = getenv("RIX_WINROOT");
  std::string root;
  bool ownDefault = false;
  if (env && *env) {
    root = env;
  } else {
    const char *tmp = getenv("TMPDIR");
    root = (tmp && *tmp) ? tmp : "/tmp";
    root += "/rix-winroot-" + std::to_string(getuid());
    ownDefault = true;
  }
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard<std::mutex> guard(g_rootLock);
  if (g_rootChecked && *g_rootChecked == root) return root;
  if (!ownDefault) {
    // Make the missing folders of a root that was asked for.
    for (size_t at = 1; at <= root.size(); ++at) {
      if (at == root.size() || root[at] == '/') {
        if (!EnsureDirectory(root.substr(0, at), true)) return std::string();
      }
    }
  } else {
    // The default root lies in a shared folder: it must be our own, a real
    // folder, and closed to others.
    if (!EnsureDirectory(root)) return std::string();
    struct stat st;
    if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
        (st.st_mode & 077) != 0)
      return std::string();
  }
  if (!g_rootChecked) g_rootChecked = new std::string;
  *g_rootChecked = root;
  return root;
}

DWORD WindowsFullPath(std::wstring_view path, std::wstring &full, bool &longForm) {
  longForm = false;
  if (path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' &&
      path[3] == L'\\') {
    longForm = true;
    path.remove_prefix(4);
  }
  if (path.empty()) return ERROR_PATH_NOT_FOUND;
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return ERROR_BAD_NETPATH;
  wchar_t drive = L'C';
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == L':') {
    drive = path[0];
    path.remove_prefix(2);
  }
  bool trailing = !path.empty() && IsSep(path.back());
  std::vector<std::wstring> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = at;
    while (end < path.size() && !IsSep(path[end])) ++end;
    std::wstring part(path.substr(at, end - at));
    at = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (!longForm) {
      // Windows drops trailing dots and blanks of a name.
      while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
      if (part.empty()) continue;
    }
    parts.push_back(std::move(part));
  }
  full.assign(1, drive);
  full += L":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) full += L'\\';
    full += parts[i];
  }
  if (trailing && !parts.empty()) full += L'\\';
  return 0;
}

namespace {

bool SameFolded(const char *candidate, const std::string &name) {
  if (strlen(candidate) != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = candidate[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = char(a + 32);
    if (b >= 'A' && b <= 'Z') b = char(b + 32);
    if (a != b) return false;
  }
  return true;
}

// The entry of a listing that matches name without regard to ASCII case;
// name itself when none does. Closes the listing.
std::string FoldedEntry(DIR *dir, const std::string &name) {
  std::string found = name;
  if (!dir) return found;
  while (struct dirent *entry = readdir(dir)) {
    if (SameFolded(entry->d_name, name)) {
      found = entry->d_name;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The name in a folder that matches name without regard to ASCII case,
// preferring the exact name.
std::string MatchName(const std::string &folder, const std::string &name) {
  struct stat st;
  std::string exact = folder + "/" + name;
  if (lstat(exact.c_str(), &st) == 0) return name;
  return FoldedEntry(opendir(folder.c_str()), name);
}

// A listing of the folder name inside a folder held open, the folder no
// link; null when it cannot be opened.
DIR *OpenListingAt(int folder, const char *name) {
  const int listing = openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (listing < 0) return nullptr;
  DIR *dir = fdopendir(listing);
  if (!dir) close(listing);
  return dir;
}

// The same in a folder that is held open.
std::string MatchNameAt(int folder, const std::string &name) {
  struct stat st;
  if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return name;
  DIR *dir = OpenListingAt(folder, ".");
  return dir ? FoldedEntry(dir, name) : name;
}

bool BadNameChar(wchar_t c, bool wildcards) {
  if (c < 0x20) return true;
  switch (c) {
    case L'<':
    case L'>':
    case L':':
    case L'"':
    case L'|':
      return true;
    case L'*':
    case L'?':
      return !wildcards;
    default:
      return false;
  }
}

// The names of a path below the root, checked: the drive folder's name
// first, then each name as given. 0 or a Win32 error.
DWORD PathNames(std::wstring_view path, bool allowWildcards, std::vector<std::string> &names) {
  std::wstring full;
  bool longForm;
  DWORD error = WindowsFullPath(path, full, longForm);
  if (error) return error;
  if (!longForm && full.size() >= MAX_PATH) return ERROR_PATH_NOT_FOUND;
  if (full.size() >= 32767) return ERROR_FILENAME_EXCED_RANGE;
  names.assign(1, std::string(1, char(FoldAscii(full[0]))));
  size_t at = 3;
  while (at < full.size()) {
    size_t end = full.find(L'\\', at);
    if (end == std::wstring::npos) end = full.size();
    std::wstring_view part(full.data() + at, end - at);
    bool last = end >= full.size() - 1;
    for (wchar_t c : part)
      if (BadNameChar(c, allowWildcards && last)) return ERROR_INVALID_NAME;
    if (part.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    std::string name;
    if (!Utf16ToUtf8(part, name, true)) return ERROR_INVALID_NAME;
    if (name.size() > 255) return ERROR_FILENAME_EXCED_RANGE;
    names.push_back(std::move(name));
    at = end + 1;
  }
  return 0;
}

// A folder on the way to a change: this user's or the system's, and open
// to no other writer unless only owners may remove what is in it.
bool SafeFolder(int folder) {
  struct stat st;
  if (fstat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// The Win32 error for a folder on the way that did not open.
DWORD FolderOpenError(int parent, const std::string &name, int error) {
  if (error == ENOENT) return ERROR_PATH_NOT_FOUND;
  if (error == ENOTDIR || error == ELOOP) {
    struct stat st;
    bool link = fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    return link ? DWORD(ERROR_ACCESS_DENIED) : DWORD(ERROR_PATH_NOT_FOUND);
  }
  return ErrorFromErrno(error);
}

void (*g_walkHook)(const char *) = nullptr;

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

void SetFolderWalkHook(void (*hook)(const char *hostFolder)) { g_walkHook = hook; }

DWORD HostPathOf(std::wstring_view path, std::string &host, bool allowWildcards) {
  std::vector<std::string> names;
  DWORD error = PathNames(path, allowWildcards, names);
  if (error) return error;
  std::string root = WindowsRoot();
  if (root.empty()) return ERROR_ACCESS_DENIED;
  std::string current = root + "/" + names[0];
  if (!EnsureDirectory(current)) return ErrorFromErrno(errno);
  for (size_t i = 1; i < names.size(); ++i) {
    const std::string &name = names[i];
    bool wild = name.find_first_of("*?") != std::string::npos;
    current += "/" + (wild ? name : MatchName(current, name));
    if (i + 1 < names.size()) {
      // Never through a link.
      struct stat st;
      if (lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ERROR_ACCESS_DENIED;
    }
  }
  host = std::move(current);
  return 0;
}

DWORD PlacePath(std::wstring_view path, PlacedName &placed, bool forChange) {
  std::vector<std::string> names;
  DWORD error = PathNames(path, false, names);
  if (error) return error;
  std::string root = WindowsRoot();
  if (root.empty()) return ERROR_ACCESS_DENIED;
  // The root may be a link the caller chose; below it nothing is followed.
  FileDescriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return ErrorFromErrno(errno);
  if (mkdirat(folder.get(), names[0].c_str(), 0700) != 0 && errno != EEXIST)
    return ErrorFromErrno(errno);
  std::string host = root;
  for (size_t i = 0;; ++i) {
    std::string name = i == 0 ? names[0] : MatchNameAt(folder.get(), names[i]);
    host += "/" + name;
    if (i + 1 == names.size()) {
      placed.folder = std::move(folder);
      placed.name = std::move(name);
      placed.host = std::move(host);
      return 0;
    }
    FileDescriptor next(
        openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return FolderOpenError(folder.get(), name, errno);
    if (forChange && !SafeFolder(next.get())) return ERROR_ACCESS_DENIED;
    if (g_walkHook) g_walkHook(host.c_str());
    folder = std::move(next);
  }
}

}  // namespace winapi

using winapi::FoldAscii;
using winapi::HostPathOf;
using winapi::IsSep;
using winapi::SystemHeapScope;

// ---------------------------------------------------------------------------
// Open files and sharing.

namespace {

constexpr DWORD kRead = 1, kWrite = 2, kDelete = 4;

struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey &o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

struct OpenRecord {
  DWORD access;  // kRead | kWrite | kDelete
  DWORD share;
};

struct FileNode {
  std::vector<OpenRecord *> opens;
  bool deletePending = false;
  winapi::PlacedName deletePlace;  // where the file was opened to be deleted
};

struct FileTable {
  std::mutex lock;
  std::map<FileKey, FileNode> nodes;
};

FileTable &Files() { return winapi::SystemStatic<FileTable>(); }

DWORD AccessBits(DWORD access, DWORD flags) {
  DWORD bits = 0;
  if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) bits |= kRead;
  if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) bits |= kWrite;
  if (access & (DELETE | GENERIC_ALL)) bits |= kDelete;
  if (flags & FILE_FLAG_DELETE_ON_CLOSE) bits |= kDelete;
  return bits;
}

// An open without data access (attributes only) takes no part in sharing.
bool Conflicts(const OpenRecord &a, const OpenRecord &b) {
  if (a.access == 0 || b.access == 0) return false;
  auto clash = [](const OpenRecord &x, const OpenRecord &y) {
    return ((x.access & kRead) && !(y.share & FILE_SHARE_READ)) ||
           ((x.access & kWrite) && !(y.share & FILE_SHARE_WRITE)) ||
           ((x.access & kDelete) && !(y.share & FILE_SHARE_DELETE));
  };
  return clash(a, b) || clash(b, a);
}

class FileObject : public winapi::KernelObject {
 public:
  ~FileObject() override {
    FileTable &table = Files();
    {
      std::lock_guard<std::mutex> guard(table.lock);
      auto found = table.nodes.find(key);
      if (found != table.nodes.end()) {
        FileNode &node = found->second;
        node.opens.erase(std::remove(node.opens.begin(), node.opens.end(), &record),
                         node.opens.end());
        if (deleteOnClose && !node.deletePending) {
          node.deletePending = true;
          node.deletePlace = std::move(place);
        }
        if (node.opens.empty()) {
          if (node.deletePending) {
            // Only the file that was opened, should the name have been
            // given to another since, and in the folder it was opened in.
            const winapi::PlacedName &gone = node.deletePlace;
            struct stat st;
            int at = gone.folder.get();
            if (at >= 0 && fstatat(at, gone.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                st.st_dev == key.dev && st.st_ino == key.ino)
              unlinkat(at, gone.name.c_str(), 0);
          }
          table.nodes.erase(found);
        }
      }
    }
    if (fd >= 0) close(fd);
  }

  int fd = -1;
  FileKey key{};
  OpenRecord record{};
  bool deleteOnClose = false;
  bool isDirectory = false;
  winapi::PlacedName place;  // kept for a delete on close (then the node's)
};

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Runs body on the system heap; running out of memory fails the call with
// last error 8 and the failure result.
template <class R, class F>
R Guarded(R failure, F body) {
  SystemHeapScope heap;
  try {
    return body();
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failure;
  }
}

// A call that needs its name: a null one fails with 87.
template <class C, class R, class F>
R Named(const C *name, R failure, F body) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return failure;
  }
  return Guarded(failure, body);
}

// The place of a name on this machine; false with the last error.
bool PlaceOrFail(LPCWSTR name, winapi::PlacedName &place, bool forChange) {
  DWORD error = winapi::PlacePath(name, place, forChange);
  if (error) SetLastError(error);
  return error == 0;
}

// The name's own status, without following a link; false with errno.
bool StatPlaced(const winapi::PlacedName &place, struct stat &st) {
  return fstatat(place.folder.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The error of a call on a placed name that failed with errno: its folder
// is held, so a missing name is a missing file.
DWORD LookupError() {
  return errno == ENOENT ? DWORD(ERROR_FILE_NOT_FOUND) : winapi::ErrorFromErrno(errno);
}

HANDLE OpenFile(LPCWSTR fileName, DWORD access, DWORD shareMode, DWORD disposition,
                DWORD flags) {
  if (!fileName) return FailHandle(ERROR_INVALID_PARAMETER);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
    return FailHandle(ERROR_INVALID_PARAMETER);
  DWORD bits = AccessBits(access, flags);
  if (disposition == TRUNCATE_EXISTING && !(bits & kWrite))
    return FailHandle(ERROR_INVALID_PARAMETER);
  bool deleteOnClose = (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0;
  auto object = std::make_shared<FileObject>();
  winapi::PlacedName &place = object->place;
  bool changes = (bits & (kWrite | kDelete)) != 0 || disposition != OPEN_EXISTING;
  DWORD error = winapi::PlacePath(fileName, place, changes);
  if (error) return FailHandle(error);
  const int at = place.folder.get();
  const char *name = place.name.c_str();
  object->record = {bits, shareMode & (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)};
  object->deleteOnClose = deleteOnClose;

  FileTable &table = Files();
  std::lock_guard<std::mutex> guard(table.lock);
  int openFlags = O_CLOEXEC | O_NOFOLLOW | O_LARGEFILE;
  if ((bits & kRead) && (bits & kWrite))
    openFlags |= O_RDWR;
  else if (bits & kWrite)
    openFlags |= O_WRONLY;
  else
    openFlags |= O_RDONLY;
  if (flags & FILE_FLAG_WRITE_THROUGH) openFlags |= O_DSYNC;
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0400 : 0600;
  DWORD successError = ERROR_SUCCESS;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return FailHandle(ERROR_ACCESS_DENIED);
      if (S_ISDIR(st.st_mode)) {
        if (!(flags & FILE_FLAG_BACKUP_SEMANTICS) || (bits & kWrite))
          return FailHandle(ERROR_ACCESS_DENIED);
        object->isDirectory = true;
      } else if (!S_ISREG(st.st_mode)) {
        return FailHandle(ERROR_ACCESS_DENIED);
      }
      if (disposition == CREATE_NEW) return FailHandle(ERROR_FILE_EXISTS);
      // A temporary file must be our own new file.
      if (deleteOnClose && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
        return FailHandle(ERROR_FILE_EXISTS);
      FileKey key{st.st_dev, st.st_ino};
      auto found = table.nodes.find(key);
      if (found != table.nodes.end()) {
        if (found->second.deletePending) return FailHandle(ERROR_ACCESS_DENIED);
        for (OpenRecord *other : found->second.opens)
          if (Conflicts(*other, object->record)) return FailHandle(ERROR_SHARING_VIOLATION);
      }
      if ((bits & kWrite) && !(st.st_mode & S_IWUSR)) return FailHandle(ERROR_ACCESS_DENIED);
      int f = openFlags;
      if (object->isDirectory) f = O_CLOEXEC | O_NOFOLLOW | O_RDONLY | O_DIRECTORY;
      if (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) f |= O_TRUNC;
      fd = openat(at, name, f);
      if (fd < 0 && errno == EACCES && bits == 0) fd = openat(at, name, O_PATH | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) {
        if (errno == ENOENT) continue;  // gone meanwhile: look again
        return FailHandle(winapi::ErrorFromErrno(errno));
      }
      if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
        successError = ERROR_ALREADY_EXISTS;
    } else {
      if (errno != ENOENT) return FailHandle(winapi::ErrorFromErrno(errno));
      if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
        return FailHandle(ERROR_FILE_NOT_FOUND);
      fd = openat(at, name, openFlags | O_CREAT | O_EXCL, mode);
      if (fd < 0) {
        if (errno == EEXIST) continue;  // made meanwhile: look again
        if (errno == ENOENT) return FailHandle(ERROR_PATH_NOT_FOUND);  // the folder went
        return FailHandle(winapi::ErrorFromErrno(errno));
      }
    }
  }
  if (fd < 0) return FailHandle(ERROR_SHARING_VIOLATION);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return FailHandle(ERROR_GEN_FAILURE);
  }
  if (S_ISLNK(st.st_mode)) {  // an attributes-only open of a link put there meanwhile
    close(fd);
    return FailHandle(ERROR_ACCESS_DENIED);
  }
  if (!deleteOnClose) place.folder = winapi::FileDescriptor();  // only a delete needs it
  object->fd = fd;
  object->key = {st.st_dev, st.st_ino};
  table.nodes[object->key].opens.push_back(&object->record);
  HANDLE handle = winapi::HandleInsert(object);
  if (!handle) return INVALID_HANDLE_VALUE;  // the object's destructor undoes the open
  SetLastError(successError);
  return handle;
}

std::shared_ptr<FileObject> FileOf(HANDLE handle) {
  return winapi::HandleGetAs<FileObject>(handle);
}

// A file opened for the access bit (kRead, kWrite); else null with last
// error 6 or 5.
std::shared_ptr<FileObject> FileWith(HANDLE handle, DWORD bit) {
  auto object = FileOf(handle);
  if (object && !(object->record.access & bit)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return object;
}

// ReadFile's and WriteFile's work: no overlapped I/O, a file (not a
// folder) opened for the access, a buffer for a count; then step moves
// bytes until count is done, or until a step moves none when stopAtEnd.
// transferred receives the count moved, also on failure.
template <class Step>
BOOL Transfer(HANDLE file, DWORD bit, const void *buffer, DWORD count, LPDWORD transferred,
              LPOVERLAPPED overlapped, bool stopAtEnd, Step step) {
  if (transferred) *transferred = 0;
  if (overlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = FileWith(file, bit);
  if (!object) return FALSE;
  if (object->isDirectory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (count && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD done = 0;
  while (done < count) {
    ssize_t n = step(object->fd, done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (transferred) *transferred = done;
      SetLastError(winapi::ErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0 && stopAtEnd) break;
    done += DWORD(n);
  }
  if (transferred) *transferred = done;
  return TRUE;
}

}  // namespace

namespace winapi {

// The descriptor behind a file handle, for the mapping stand-in; -1 with
// last error 6 for anything else.
int FileDescriptorOf(HANDLE file, bool &writable) {
  auto object = FileOf(file);
  if (!object) return -1;
  writable = (object->record.access & kWrite) != 0;
  return object->fd;
}

bool FileIsPrivate(HANDLE file) {
  auto object = FileOf(file);
  struct stat st;
  if (!object || object->fd < 0 || fstat(object->fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace winapi

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD access, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                                     HANDLE) {
  return Guarded(INVALID_HANDLE_VALUE,
                 [&] { return OpenFile(fileName, access, shareMode, disposition, flags); });
}

extern "C" HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD access, DWORD shareMode,
                                     LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                     DWORD flags, HANDLE templateFile) {
  return Named(fileName, INVALID_HANDLE_VALUE, [&] {
    return CreateFileW(winapi::AnsiToWide(fileName).c_str(), access, shareMode, security,
                       disposition, flags, templateFile);
  });
}

extern "C" BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read,
                                LPOVERLAPPED overlapped) {
  return Transfer(file, kRead, buffer, toRead, read, overlapped, true, [&](int fd, DWORD done) {
    return ::read(fd, static_cast<char *>(buffer) + done, toRead - done);
  });
}

extern "C" BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written,
                                 LPOVERLAPPED overlapped) {
  return Transfer(file, kWrite, buffer, toWrite, written, overlapped, false,
                  [&](int fd, DWORD done) {
                    return ::write(fd, static_cast<const char *>(buffer) + done, toWrite - done);
                  });
}

namespace {

// Moves the file pointer; a new position beyond limit fails with 87.
bool Seek(HANDLE file, int64_t distance, DWORD method, int64_t &position,
          int64_t limit = INT64_MAX) {
  auto object = FileOf(file);
  if (!object) return false;
  if (method > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  int64_t base = 0;
  if (method == FILE_CURRENT) {
    off64_t now = lseek64(object->fd, 0, SEEK_CUR);
    if (now < 0) {
      SetLastError(winapi::ErrorFromErrno(errno));
      return false;
    }
    base = now;
  } else if (method == FILE_END) {
    struct stat64 st;
    if (fstat64(object->fd, &st) != 0) {
      SetLastError(winapi::ErrorFromErrno(errno));
      return false;
    }
    base = st.st_size;
  }
  if ((distance < 0 && base + distance < 0) ||
      (distance > 0 && base > INT64_MAX - distance)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  if (base + distance > limit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  position = base + distance;
  if (lseek64(object->fd, position, SEEK_SET) < 0) {
    SetLastError(winapi::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

}  // namespace

extern "C" DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh,
                                       DWORD method) {
  int64_t move = distanceHigh ? int64_t((uint64_t(uint32_t(*distanceHigh)) << 32) | uint32_t(distance))
                              : int64_t(distance);
  // Without the high word the new position must fit in 32 bits.
  int64_t limit = distanceHigh ? INT64_MAX : int64_t(0xFFFFFFFEULL);
  int64_t position;
  if (!Seek(file, move, method, position, limit)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = LONG(uint64_t(position) >> 32);
  SetLastError(ERROR_SUCCESS);
  return DWORD(uint64_t(position) & 0xFFFFFFFFu);
}

extern "C" BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance,
                                        PLARGE_INTEGER newPosition, DWORD method) {
  int64_t position;
  if (!Seek(file, distance.QuadPart, method, position)) return FALSE;
  if (newPosition) newPosition->QuadPart = position;
  return TRUE;
}

namespace {

// The size of an open file; false with the last error.
bool SizeOfFile(HANDLE file, uint64_t &size) {
  auto object = FileOf(file);
  if (!object) return false;
  struct stat64 st;
  if (fstat64(object->fd, &st) != 0) {
    SetLastError(winapi::ErrorFromErrno(errno));
    return false;
  }
  size = uint64_t(st.st_size);
  return true;
}

}  // namespace

extern "C" DWORD WINAPI GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  uint64_t size;
  if (!SizeOfFile(file, size)) return INVALID_FILE_SIZE;
  if (sizeHigh) *sizeHigh = DWORD(size >> 32);
  // A size whose low word is all ones reads as failure unless the last
  // error says otherwise.
  if (DWORD(size) == INVALID_FILE_SIZE) SetLastError(ERROR_SUCCESS);
  return DWORD(size);
}

extern "C" BOOL WINAPI GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t bytes;
  if (!SizeOfFile(file, bytes)) return FALSE;
  size->QuadPart = int64_t(bytes);
  return TRUE;
}

extern "C" BOOL WINAPI FlushFileBuffers(HANDLE file) {
  auto object = FileWith(file, kWrite);
  if (!object) return FALSE;
  if (fsync(object->fd) != 0) {
    SetLastError(winapi::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI SetEndOfFile(HANDLE file) {
  auto object = FileWith(file, kWrite);
  if (!object) return FALSE;
  off64_t now = lseek64(object->fd, 0, SEEK_CUR);
  if (now < 0 || ftruncate64(object->fd, now) != 0) {
    SetLastError(winapi::ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

extern "C" BOOL WINAPI DeleteFileW(LPCWSTR fileName) {
  return Named(fileName, FALSE, [&]() -> BOOL {
    winapi::PlacedName place;
    if (!PlaceOrFail(fileName, place, true)) return FALSE;
    FileTable &table = Files();
    std::lock_guard<std::mutex> guard(table.lock);
    struct stat st;
    if (!StatPlaced(place, st)) {
      SetLastError(LookupError());
      return FALSE;
    }
    if (S_ISDIR(st.st_mode) || (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR))) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    auto found = table.nodes.find({st.st_dev, st.st_ino});
    if (found != table.nodes.end()) {
      for (OpenRecord *other : found->second.opens)
        if (!(other->share & FILE_SHARE_DELETE)) {
          SetLastError(ERROR_SHARING_VIOLATION);
          return FALSE;
        }
    }
    if (unlinkat(place.folder.get(), place.name.c_str(), 0) != 0) {
      SetLastError(winapi::ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  });
}

extern "C" BOOL WINAPI MoveFileExW(LPCWSTR existingName, LPCWSTR newName, DWORD flags) {
  return Named(existingName, FALSE, [&]() -> BOOL {
    winapi::PlacedName from, to;
    if (!PlaceOrFail(existingName, from, true)) return FALSE;
    if (newName == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    if (!PlaceOrFail(newName, to, true)) return FALSE;
    struct stat st;
    if (!StatPlaced(from, st)) {
      SetLastError(LookupError());
      return FALSE;
    }
    // Without leave to replace, a target made meanwhile is not replaced.
    unsigned int how = (flags & MOVEFILE_REPLACE_EXISTING) ? 0 : RENAME_NOREPLACE;
    if (renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), how) !=
        0) {
      SetLastError(errno == EEXIST ? DWORD(ERROR_ALREADY_EXISTS) : winapi::ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  });
}

extern "C" BOOL WINAPI DeleteFileA(LPCSTR fileName) {
  return Named(fileName, FALSE,
               [&] { return DeleteFileW(winapi::AnsiToWide(fileName).c_str()); });
}

namespace {

DWORD AttributesOf(const struct stat &st) {
  DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
  if (!(st.st_mode & S_IWUSR)) attributes |= FILE_ATTRIBUTE_READONLY;
  return attributes;
}

}  // namespace

extern "C" DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
  return Named(fileName, INVALID_FILE_ATTRIBUTES, [&]() -> DWORD {
    winapi::PlacedName place;
    if (!PlaceOrFail(fileName, place, false)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (!StatPlaced(place, st)) {
      SetLastError(LookupError());
      return INVALID_FILE_ATTRIBUTES;
    }
    return AttributesOf(st);
  });
}

extern "C" DWORD WINAPI GetFileAttributesA(LPCSTR fileName) {
  return Named(fileName, INVALID_FILE_ATTRIBUTES,
               [&] { return GetFileAttributesW(winapi::AnsiToWide(fileName).c_str()); });
}

namespace {

// Hands a full path out under GetFullPathName's contract, with its file
// part (none after a trailing separator) where asked.
template <class C>
DWORD CopyFullPath(std::basic_string_view<C> full, DWORD size, C *buffer, C **filePart) {
  DWORD n = winapi::CopyStringOut(full, buffer, size);
  if (n == full.size() && filePart) {
    const C separators[] = {C('\\'), C('/'), C(0)};
    size_t slash = full.find_last_of(separators);
    *filePart = (slash == full.npos || slash + 1 >= full.size()) ? nullptr : buffer + slash + 1;
  }
  return n;
}

}  // namespace

extern "C" DWORD WINAPI GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer,
                                         LPWSTR *filePart) {
  if (filePart) *filePart = nullptr;
  if (!fileName || !*fileName) {
    SetLastError(fileName ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(DWORD(0), [&]() -> DWORD {
    std::wstring full;
    bool longForm;
    std::wstring_view given(fileName);
    DWORD error = winapi::WindowsFullPath(given, full, longForm);
    if (error) {
      SetLastError(error);
      return 0;
    }
    // The "\\?\" form is handed back as given.
    if (longForm) full.assign(given);
    return CopyFullPath<wchar_t>(full, size, buffer, filePart);
  });
}

extern "C" DWORD WINAPI GetFullPathNameA(LPCSTR fileName, DWORD size, LPSTR buffer,
                                         LPSTR *filePart) {
  if (filePart) *filePart = nullptr;
  return Named(fileName, DWORD(0), [&]() -> DWORD {
    std::wstring wide = winapi::AnsiToWide(fileName);
    DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return 0;
    std::wstring full(n, L'\0');
    GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(n - 1);
    return CopyFullPath<char>(winapi::WideToAnsi(full), size, buffer, filePart);
  });
}

extern "C" BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
  return Named(pathName, FALSE, [&]() -> BOOL {
    winapi::PlacedName place;
    if (!PlaceOrFail(pathName, place, true)) return FALSE;
    if (mkdirat(place.folder.get(), place.name.c_str(), 0700) != 0) {
      SetLastError(errno == EEXIST   ? DWORD(ERROR_ALREADY_EXISTS)
                   : errno == ENOENT ? DWORD(ERROR_PATH_NOT_FOUND)
                                     : winapi::ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  });
}

extern "C" BOOL WINAPI CreateDirectoryA(LPCSTR pathName, LPSECURITY_ATTRIBUTES security) {
  return Named(pathName, FALSE,
               [&] { return CreateDirectoryW(winapi::AnsiToWide(pathName).c_str(), security); });
}

extern "C" BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName) {
  return Named(pathName, FALSE, [&]() -> BOOL {
    winapi::PlacedName place;
    if (!PlaceOrFail(pathName, place, true)) return FALSE;
    struct stat st;
    if (StatPlaced(place, st) && !S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_DIRECTORY);
      return FALSE;
    }
    if (unlinkat(place.folder.get(), place.name.c_str(), AT_REMOVEDIR) != 0) {
      SetLastError(LookupError());
      return FALSE;
    }
    return TRUE;
  });
}

// ---------------------------------------------------------------------------
// Directory listing.

namespace {

struct FoundEntry {
  std::wstring name;
  DWORD attributes;
  uint64_t size;
  FILETIME created, accessed, written;
};

class FindObject : public winapi::KernelObject {
 public:
  std::vector<FoundEntry> entries;
  size_t next = 0;
};

FILETIME FileTimeOf(const struct timespec &ts) {
  uint64_t ticks = (uint64_t(int64_t(ts.tv_sec) + 11644473600LL) * 10000000ULL) +
                   uint64_t(ts.tv_nsec / 100);
  return FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
}

// Windows wildcards: "*" any run, "?" one character; ASCII case ignored.
bool Matches(const wchar_t *pattern, const wchar_t *name) {
  while (*pattern) {
    if (*pattern == L'*') {
      while (*pattern == L'*') ++pattern;
      if (!*pattern) return true;
      for (const wchar_t *n = name; *n; ++n)
        if (Matches(pattern, n)) return true;
      return Matches(pattern, name + wcslen(name));
    }
    if (!*name) return false;
    if (*pattern != L'?' && FoldAscii(*pattern) != FoldAscii(*name)) return false;
    ++pattern;
    ++name;
  }
  return !*name;
}

// Names in a listing are shorter than MAX_PATH units; in ANSI bytes too.
void CopyFoundName(const std::wstring &name, WCHAR (&out)[MAX_PATH]) {
  memcpy(out, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
}

void CopyFoundName(const std::wstring &name, CHAR (&out)[MAX_PATH]) {
  std::string narrow = winapi::WideToAnsi(name);
  memcpy(out, narrow.c_str(), std::min(narrow.size() + 1, size_t(MAX_PATH)));
  out[MAX_PATH - 1] = 0;
}

template <class Data>
void FillFindData(const FoundEntry &entry, Data *data) {
  memset(data, 0, sizeof(*data));
  data->dwFileAttributes = entry.attributes;
  data->ftCreationTime = entry.created;
  data->ftLastAccessTime = entry.accessed;
  data->ftLastWriteTime = entry.written;
  data->nFileSizeHigh = DWORD(entry.size >> 32);
  data->nFileSizeLow = DWORD(entry.size);
  CopyFoundName(entry.name, data->cFileName);
}

HANDLE FindFirst(LPCWSTR patternPath, FoundEntry &first) {
  if (!patternPath || !*patternPath) return FailHandle(ERROR_PATH_NOT_FOUND);
  std::wstring full;
  bool longForm;
  DWORD error = winapi::WindowsFullPath(patternPath, full, longForm);
  if (error) return FailHandle(error);
  size_t slash = full.rfind(L'\\');
  std::wstring pattern = full.substr(slash + 1);
  if (pattern.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
  if (pattern == L"*.*") pattern = L"*";
  std::wstring folder = full.substr(0, slash + 1);
  winapi::PlacedName place;
  error = winapi::PlacePath(longForm ? L"\\\\?\\" + folder : folder, place, false);
  if (error) return FailHandle(error);
  // The folder itself is no link either.
  DIR *dir = winapi::OpenListingAt(place.folder.get(), place.name.c_str());
  if (!dir) return FailHandle(ERROR_PATH_NOT_FOUND);
  auto object = std::make_shared<FindObject>();
  bool atDriveRoot = folder.size() == 3;
  while (struct dirent *entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (atDriveRoot && (name == "." || name == "..")) continue;
    FoundEntry found;
    if (!winapi::Utf8ToUtf16(name, found.name, true) || found.name.size() >= MAX_PATH) continue;
    if (!Matches(pattern.c_str(), found.name.c_str())) continue;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    found.attributes = AttributesOf(st);
    found.size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    found.created = FileTimeOf(st.st_ctim);
    found.accessed = FileTimeOf(st.st_atim);
    found.written = FileTimeOf(st.st_mtim);
    object->entries.push_back(std::move(found));
  }
  closedir(dir);
  if (object->entries.empty()) return FailHandle(ERROR_FILE_NOT_FOUND);
  std::sort(object->entries.begin(), object->entries.end(),
            [](const FoundEntry &a, const FoundEntry &b) {
              size_t n = std::min(a.name.size(), b.name.size());
              for (size_t i = 0; i < n; ++i) {
                wchar_t x = FoldAscii(a.name[i]), y = FoldAscii(b.name[i]);
                if (x != y) return x < y;
              }
              return a.name.size() < b.name.size();
            });
  first = object->entries[0];
  object->next = 1;
  HANDLE handle = winapi::HandleInsert(object);
  if (!handle) return INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return handle;
}

bool FindNext(HANDLE find, FoundEntry &entry) {
  auto object = winapi::HandleGetAs<FindObject>(find);
  if (!object) return false;
  if (object->next >= object->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  entry = object->entries[object->next++];
  return true;
}

template <class Data>
HANDLE FindFirstInto(LPCWSTR pattern, Data *findData) {
  return Guarded(INVALID_HANDLE_VALUE, [&] {
    FoundEntry first;
    HANDLE handle = FindFirst(pattern, first);
    if (handle != INVALID_HANDLE_VALUE) FillFindData(first, findData);
    return handle;
  });
}

template <class Data>
BOOL FindNextInto(HANDLE find, Data *findData) {
  return Named(findData, FALSE, [&]() -> BOOL {
    FoundEntry entry;
    if (!FindNext(find, entry)) return FALSE;
    FillFindData(entry, findData);
    return TRUE;
  });
}

}  // namespace

extern "C" HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW findData) {
  if (!findData) return FailHandle(ERROR_INVALID_PARAMETER);
  return FindFirstInto(pattern, findData);
}

extern "C" HANDLE WINAPI FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA findData) {
  if (!findData || !pattern) return FailHandle(ERROR_INVALID_PARAMETER);
  return Guarded(INVALID_HANDLE_VALUE,
                 [&] { return FindFirstInto(winapi::AnsiToWide(pattern).c_str(), findData); });
}

extern "C" BOOL WINAPI FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW findData) {
  return FindNextInto(find, findData);
}

extern "C" BOOL WINAPI FindNextFileA(HANDLE find, LPWIN32_FIND_DATAA findData) {
  return FindNextInto(find, findData);
}

extern "C" BOOL WINAPI FindClose(HANDLE find) {
  if (!winapi::HandleGetAs<FindObject>(find)) return FALSE;
  return winapi::HandleRemove(find) ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Temporary folder and names.

namespace {

// A Windows-form folder from the environment, or empty.
std::wstring TempFolderFromEnvironment() {
  const char *names[] = {"TMP", "TEMP", "TMPDIR"};
  std::string root = winapi::WindowsRoot();
  for (const char *name : names) {
    const char *value = getenv(name);
    if (!value || !*value) continue;
    std::string text = value;
    if (text.size() >= 2 && text[1] == ':' && isalpha(static_cast<unsigned char>(text[0]))) {
      std::wstring wide;
      winapi::Utf8ToUtf16(text, wide);
      return wide;
    }
    // A folder of this machine below the root has a Windows name.
    if (!root.empty() && text.size() >= root.size() + 2 && text.compare(0, root.size(), root) == 0 &&
        text[root.size()] == '/' && isalpha(static_cast<unsigned char>(text[root.size() + 1])) &&
        (text.size() == root.size() + 2 || text[root.size() + 2] == '/')) {
      std::string rest = text.substr(root.size() + 2);
      std::string windows(1, char(toupper(static_cast<unsigned char>(text[root.size() + 1]))));
      windows += ":";
      windows += rest.empty() ? "\\" : rest;
      for (char &c : windows)
        if (c == '/') c = '\\';
      std::wstring wide;
      winapi::Utf8ToUtf16(windows, wide);
      return wide;
    }
  }
  return std::wstring();
}

}  // namespace

extern "C" DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
  return Guarded(DWORD(0), [&]() -> DWORD {
    std::wstring folder = TempFolderFromEnvironment();
    if (folder.empty()) {
      folder = L"C:\\Temp\\";
      winapi::PlacedName place;
      if (winapi::PlacePath(folder, place, true) == 0)
        mkdirat(place.folder.get(), place.name.c_str(), 0700);
    } else {
      std::wstring full;
      bool longForm;
      if (winapi::WindowsFullPath(folder, full, longForm) == 0) folder = full;
    }
    if (folder.back() != L'\\') folder += L'\\';
    return winapi::CopyStringOut<wchar_t>(folder, buffer, size);
  });
}

extern "C" DWORD WINAPI GetTempPathA(DWORD size, LPSTR buffer) {
  return Guarded(DWORD(0), [&]() -> DWORD {
    wchar_t wide[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, wide);
    if (n == 0 || n > MAX_PATH) return n;
    return winapi::CopyStringOut<char>(winapi::WideToAnsi(std::wstring_view(wide, n)), buffer,
                                       size);
  });
}

extern "C" UINT WINAPI GetTempFileNameW(LPCWSTR pathName, LPCWSTR prefix, UINT unique,
                                        LPWSTR tempFileName) {
  if (!pathName || !tempFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return Guarded(UINT(0), [&]() -> UINT {
    std::wstring base = pathName;
    if (!base.empty() && !IsSep(base.back())) base += L'\\';
    if (prefix)
      for (int i = 0; i < 3 && prefix[i]; ++i) base += prefix[i];
    if (base.size() + 9 >= MAX_PATH) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return 0;
    }
    auto nameFor = [&](UINT number) {
      static const wchar_t hex[] = L"0123456789ABCDEF";
      std::wstring digits;
      do {
        digits.insert(digits.begin(), hex[number & 0xF]);
        number >>= 4;
      } while (number);
      return base + digits + L".TMP";
    };
    auto handOut = [&](const std::wstring &name) {
      memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    };
    unique &= 0xFFFF;
    if (unique != 0) {
      handOut(nameFor(unique));
      return unique;
    }
    uint16_t start = 0;
    if (getrandom(&start, sizeof(start), 0) != sizeof(start)) start = uint16_t(getpid());
    UINT number = start ? start : 1;
    // A folder that cannot take a new file refuses every number alike.
    winapi::PlacedName place;
    if (!PlaceOrFail(nameFor(number).c_str(), place, true)) return 0;
    for (UINT tries = 0; tries < 0xFFFF; ++tries) {
      std::wstring name = nameFor(number);
      HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        handOut(name);
        SetLastError(ERROR_SUCCESS);
        return number;
      }
      DWORD error = GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
          error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
        return 0;
      number = number == 0xFFFF ? 1 : number + 1;
    }
    SetLastError(ERROR_FILE_EXISTS);
    return 0;
  });
}

// ---------------------------------------------------------------------------

namespace winconfig {

std::string HostPath(const wchar_t *windowsPath) {
  if (!windowsPath) return std::string();
  SystemHeapScope heap;
  std::string host;
  return HostPathOf(windowsPath, host) == 0 ? host : std::string();
}

std::string HostPath(const char *windowsPath) {
  if (!windowsPath) return std::string();
  SystemHeapScope heap;
  return HostPath(winapi::AnsiToWide(windowsPath).c_str());
}

std::string WinRoot() { return winapi::WindowsRoot(); }

}  // namespace winconfig
