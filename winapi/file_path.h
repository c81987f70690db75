// Windows paths and where they live on this machine (the file stand-ins'
// shared part; see winapi/file.h for the mapping rules).
#pragma once
#include <string>
#include <string_view>

#include "winapi/wintypes.h"

namespace winapi {

// The full Windows form of a path ("C:\dir\name"), as GetFullPathNameW
// makes it: separators "\", "." and ".." resolved, a path without a drive
// put on C:. longForm says the path carried the "\\?\" prefix (which is
// not part of full). 0 or a Win32 error.
DWORD WindowsFullPath(std::wstring_view path, std::wstring &full, bool &longForm);

// The path on this machine for a Windows path: 0 or a Win32 error (3 for a
// path over 259 characters without the "\\?\" prefix, 123 for a bad name).
// Components are matched to existing names without regard to ASCII case;
// allowWildcards lets "*" and "?" through in the last component.
DWORD HostPathOf(std::wstring_view path, std::string &host, bool allowWildcards = false);

// The root folder (made on first use); empty when it cannot be used.
std::string WindowsRoot();

// A descriptor that closes with its owner.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor &&other) noexcept : fd_(other.release()) {}
  FileDescriptor &operator=(FileDescriptor &&other) noexcept;
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Where a Windows path's last name lives: the folder that holds it, opened
// name by name from the root (each folder relative to the one before, never
// through a link), and the name as found in it. Operations on the name go
// through the folder (openat, unlinkat, renameat), so the folders checked
// are the folders used, whatever is renamed meanwhile.
struct PlacedName {
  FileDescriptor folder;
  std::string name;
  std::string host;  // the path on this machine, for listings and tests
};

// Places a path (the drive folder is a name in the root, made when
// missing). forChange is for a call that creates, writes, deletes or
// renames: every folder on the way below the root must then be safe (owned
// by this process's user or by the system, and writable by no one else
// unless it has the sticky bit), else 5. 0 or a Win32 error: 3 for a folder
// on the way that is missing or no folder, 5 for one that is a link.
DWORD PlacePath(std::wstring_view path, PlacedName &placed, bool forChange);

// Test seam: called with each folder's host path once the walk holds it
// (and has checked it), before the next name is looked up in it. Null
// clears it.
void SetFolderWalkHook(void (*hook)(const char *hostFolder));

// The Win32 error for an errno value.
DWORD ErrorFromErrno(int error);

}  // namespace winapi
