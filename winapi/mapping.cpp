// File mappings.
#include "winapi/mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "winapi/file_path.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"

using winapi::SystemHeapScope;

namespace {

// The region behind a mapping: a file's descriptor (a duplicate, so the
// file handle may close first) or anonymous shared memory.
class MappingObject : public winapi::KernelObject {
 public:
  ~MappingObject() override {
    if (fd >= 0) close(fd);
    if (anonymous) munmap(anonymous, anonymousSize);
  }
  int fd = -1;
  uint64_t size = 0;
  bool writable = false;
  void *anonymous = nullptr;  // the paging-file region, mapped once
  size_t anonymousSize = 0;
  std::wstring name;
};

struct View {
  size_t length;
  std::shared_ptr<MappingObject> mapping;  // keeps an anonymous region alive
};

struct Tables {
  std::mutex lock;
  std::map<std::wstring, std::weak_ptr<MappingObject>> byName;
  std::map<uintptr_t, View> views;
};

Tables &Maps() { return winapi::SystemStatic<Tables>(); }

std::wstring FoldName(LPCWSTR name) {
  std::wstring folded;
  for (; *name; ++name) folded += (*name >= L'A' && *name <= L'Z') ? wchar_t(*name + 32) : *name;
  return folded;
}

// The file stand-in's descriptor behind a handle (declared there).
}  // namespace

namespace winapi {
int FileDescriptorOf(HANDLE file, bool &writable);
}

namespace {
HANDLE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}
}  // namespace

extern "C" HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                                            DWORD maximumSizeHigh, DWORD maximumSizeLow,
                                            LPCWSTR name) {
  SystemHeapScope heap;
  try {
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE && page != PAGE_WRITECOPY)
      return Fail(ERROR_INVALID_PARAMETER);
    uint64_t size = (uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
    Tables &tables = Maps();
    std::lock_guard<std::mutex> guard(tables.lock);
    if (name && *name) {
      auto found = tables.byName.find(FoldName(name));
      if (found != tables.byName.end()) {
        if (auto existing = found->second.lock()) {
          HANDLE handle = winapi::HandleInsert(existing);
          if (handle) SetLastError(ERROR_ALREADY_EXISTS);
          return handle;
        }
      }
    }
    auto mapping = std::make_shared<MappingObject>();
    mapping->writable = page == PAGE_READWRITE;
    if (file == INVALID_HANDLE_VALUE) {
      if (size == 0 || size > SIZE_MAX) return Fail(ERROR_INVALID_PARAMETER);
      void *region = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
      if (region == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
      mapping->anonymous = region;
      mapping->anonymousSize = size_t(size);
      mapping->size = size;
    } else {
      bool fileWritable = false;
      int fd = winapi::FileDescriptorOf(file, fileWritable);
      if (fd < 0) return nullptr;
      if (mapping->writable && !fileWritable) return Fail(ERROR_ACCESS_DENIED);
      struct stat64 st;
      if (fstat64(fd, &st) != 0) return Fail(winapi::ErrorFromErrno(errno));
      uint64_t fileSize = uint64_t(st.st_size);
      if (size == 0) {
        if (fileSize == 0) return Fail(ERROR_FILE_INVALID);
        size = fileSize;
      } else if (size > fileSize) {
        // A mapping larger than its file grows the file, as Windows does.
        if (!mapping->writable) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        if (ftruncate64(fd, off64_t(size)) != 0) return Fail(winapi::ErrorFromErrno(errno));
      }
      mapping->fd = dup(fd);
      if (mapping->fd < 0) return Fail(winapi::ErrorFromErrno(errno));
      mapping->size = size;
    }
    if (name && *name) {
      mapping->name = FoldName(name);
      tables.byName[mapping->name] = mapping;
    }
    HANDLE handle = winapi::HandleInsert(mapping);
    if (handle) SetLastError(ERROR_SUCCESS);
    return handle;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" HANDLE WINAPI OpenFileMappingW(DWORD, BOOL, LPCWSTR name) {
  if (!name) return Fail(ERROR_INVALID_PARAMETER);
  SystemHeapScope heap;
  try {
    Tables &tables = Maps();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto found = tables.byName.find(FoldName(name));
    std::shared_ptr<MappingObject> mapping;
    if (found != tables.byName.end()) mapping = found->second.lock();
    if (!mapping) return Fail(ERROR_FILE_NOT_FOUND);
    return winapi::HandleInsert(mapping);
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" LPVOID WINAPI MapViewOfFile(HANDLE handle, DWORD access, DWORD offsetHigh,
                                       DWORD offsetLow, SIZE_T bytes) {
  SystemHeapScope heap;
  try {
    auto mapping = winapi::HandleGetAs<MappingObject>(handle);
    if (!mapping) return nullptr;
    bool write = (access & FILE_MAP_WRITE) != 0;
    if (write && !mapping->writable) return Fail(ERROR_ACCESS_DENIED);
    uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    // Windows wants offsets on its 64 KiB allocation granularity.
    if (offset % 65536 != 0 || offset > mapping->size) return Fail(ERROR_MAPPED_ALIGNMENT);
    uint64_t length = bytes ? bytes : mapping->size - offset;
    if (length == 0 || offset + length > mapping->size) return Fail(ERROR_ACCESS_DENIED);
    void *view;
    if (mapping->anonymous) {
      view = static_cast<char *>(mapping->anonymous) + offset;
    } else {
      int protection = PROT_READ | (write ? PROT_WRITE : 0);
      int flags = (access & FILE_MAP_COPY) ? MAP_PRIVATE : MAP_SHARED;
      if (flags == MAP_PRIVATE) protection |= PROT_WRITE;
      view = mmap64(nullptr, size_t(length), protection, flags, mapping->fd, off64_t(offset));
      if (view == MAP_FAILED) return Fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    Tables &tables = Maps();
    std::lock_guard<std::mutex> guard(tables.lock);
    tables.views[reinterpret_cast<uintptr_t>(view)] = View{size_t(length), mapping};
    return view;
  } catch (...) {
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

extern "C" BOOL WINAPI UnmapViewOfFile(LPCVOID baseAddress) {
  SystemHeapScope heap;
  View view;
  {
    Tables &tables = Maps();
    std::lock_guard<std::mutex> guard(tables.lock);
    auto found = tables.views.find(reinterpret_cast<uintptr_t>(baseAddress));
    if (found == tables.views.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(found->second);
    tables.views.erase(found);
  }
  if (!view.mapping->anonymous) munmap(const_cast<void *>(baseAddress), view.length);
  return TRUE;
}
