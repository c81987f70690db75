// The file stand-ins: paths below the root, dispositions, sharing, file
// pointers, delete on close, links, folders swapped for links during a
// walk, folders that others own or may write, listing, temporary folder and
// names, mappings.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "winapi/file.h"
#include "winapi/file_path.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/mapping.h"
#include "winapi/winconfig.h"
#include "support/scoped_env.h"

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    handlesBefore_ = winapi::HandleCount();
    CreateDirectoryW(L"C:\\ft", nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(winapi::HandleCount(), handlesBefore_) << "a handle was left open";
    std::string host = winconfig::HostPath(L"C:\\ft");
    ASSERT_FALSE(host.empty());
    std::string command = "rm -rf '" + host + "'";
    ASSERT_EQ(system(command.c_str()), 0);
  }
  static HANDLE Open(const wchar_t *path, DWORD access, DWORD share, DWORD disposition,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileW(path, access, share, nullptr, disposition, flags, nullptr);
  }
  static void Put(const wchar_t *path, const std::string &content) {
    HANDLE h = Open(path, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), DWORD(content.size()), &written, nullptr));
    ASSERT_EQ(written, content.size());
    CloseHandle(h);
  }
  size_t handlesBefore_ = 0;
};

TEST_F(Files, DrivePathsLiveBelowTheRootWithoutRegardToCase) {
  std::string root = winconfig::WinRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(winconfig::HostPath(L"c:\\ft\\x"), root + "/c/ft/x");
  EXPECT_EQ(winconfig::HostPath(L"\\\\?\\C:\\ft\\x"), root + "/c/ft/x");
  EXPECT_EQ(winconfig::HostPath("C:/ft/./y/../x"), root + "/c/ft/x");
  EXPECT_EQ(winconfig::HostPath(L"\\ft\\x"), root + "/c/ft/x");  // no drive: C:
  Put(L"C:\\ft\\Mixed.Txt", "abc");
  HANDLE h = Open(L"c:\\FT\\mixed.TXT", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char buffer[8];
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));
  EXPECT_EQ(std::string(buffer, read), "abc");
  EXPECT_TRUE(ReadFile(h, buffer, sizeof(buffer), &read, nullptr));  // at the end
  EXPECT_EQ(read, 0u);
  CloseHandle(h);
  SetLastError(0);
  EXPECT_EQ(Open(L"C:\\ft\\bad|name", GENERIC_READ, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_NAME));
}

TEST_F(Files, DispositionsAndTheirLastErrors) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool opens;
    DWORD error;
    DWORD sizeAfter;  // for an existing 3-byte file
  } cases[] = {
      {CREATE_NEW, false, true, 0, 0},           {CREATE_NEW, true, false, ERROR_FILE_EXISTS, 3},
      {CREATE_ALWAYS, false, true, 0, 0},        {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 0},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
      {OPEN_EXISTING, true, true, 0, 3},         {OPEN_ALWAYS, false, true, 0, 0},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, 3},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND, 0},
      {TRUNCATE_EXISTING, true, true, 0, 0},
  };
  for (const Case &c : cases) {
    DeleteFileW(L"C:\\ft\\d.bin");
    if (c.exists) Put(L"C:\\ft\\d.bin", "abc");
    SetLastError(12345);
    HANDLE h = Open(L"C:\\ft\\d.bin", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    DWORD error = GetLastError();
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.exists;
    EXPECT_EQ(error, c.error) << c.disposition << " " << c.exists;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_EQ(GetFileSize(h, nullptr), c.sizeAfter) << c.disposition;
      CloseHandle(h);
    }
  }
  SetLastError(0);
  EXPECT_EQ(Open(L"C:\\ft\\missing\\x", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(Open(L"C:\\ft\\d.bin", GENERIC_READ, 0, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));  // truncating needs write access
  EXPECT_EQ(Open(L"C:\\ft\\d.bin", GENERIC_READ, 0, 9), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Files, ShareModesAreCheckedBetweenOpens) {
  Put(L"C:\\ft\\s.txt", "x");
  struct Case {
    DWORD firstAccess, firstShare, secondAccess, secondShare;
    bool secondOpens;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},  // B must share write
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, GENERIC_WRITE,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {0, 0, GENERIC_READ | GENERIC_WRITE, 0, true},  // no data access: no conflict
  };
  for (const Case &c : cases) {
    HANDLE first = Open(L"C:\\ft\\s.txt", c.firstAccess, c.firstShare, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE second = Open(L"C:\\ft\\s.txt", c.secondAccess, c.secondShare, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens)
        << std::hex << c.firstAccess << " " << c.firstShare << " " << c.secondAccess << " "
        << c.secondShare;
    if (second == INVALID_HANDLE_VALUE)
      EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    else
      CloseHandle(second);
    CloseHandle(first);
  }
  HANDLE holder = Open(L"C:\\ft\\s.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(DeleteFileW(L"C:\\ft\\s.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(holder);
  holder = Open(L"C:\\ft\\s.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  EXPECT_TRUE(DeleteFileW(L"C:\\ft\\s.txt"));
  CloseHandle(holder);
  EXPECT_FALSE(DeleteFileW(L"C:\\ft\\s.txt"));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, FilePointersAndSixtyFourBitPositions) {
  HANDLE h = Open(L"C:\\ft\\big.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SetLastError(99);
  EXPECT_EQ(SetFilePointer(h, 5, nullptr, FILE_BEGIN), 5u);
  EXPECT_EQ(GetLastError(), 0u);  // success clears the last error
  EXPECT_EQ(SetFilePointer(h, -10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  LONG high = 1;
  EXPECT_EQ(SetFilePointer(h, 0, &high, FILE_BEGIN), 0u);  // 4 GiB
  EXPECT_EQ(high, 1);
  EXPECT_EQ(GetLastError(), 0u);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(h, "z", 1, &written, nullptr));
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 1u);
  EXPECT_EQ(sizeHigh, 1u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 0x100000001LL);
  LARGE_INTEGER move, position;
  move.QuadPart = -1;
  ASSERT_TRUE(SetFilePointerEx(h, move, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 0x100000000LL);
  char byte = 0;
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(h, &byte, 1, &read, nullptr));
  EXPECT_EQ(byte, 'z');
  // Without the high word the new position must fit in 32 bits.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  move.QuadPart = 10;
  ASSERT_TRUE(SetFilePointerEx(h, move, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 10u);
  EXPECT_EQ(sizeHigh, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);

  HANDLE readOnly = Open(L"C:\\ft\\big.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(readOnly, "x", 1, &written, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  CloseHandle(readOnly);
  EXPECT_FALSE(CloseHandle(readOnly));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(ReadFile(readOnly, &byte, 1, &read, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Files, DeleteOnCloseDeletesAtTheLastCloseAndCreatesExclusively) {
  HANDLE temp = Open(L"C:\\ft\\t.tmp", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                     CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_TEMPORARY);
  ASSERT_NE(temp, INVALID_HANDLE_VALUE);
  struct stat st;
  std::string host = winconfig::HostPath(L"C:\\ft\\t.tmp");
  ASSERT_EQ(stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  HANDLE reader = Open(L"C:\\ft\\t.tmp", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  CloseHandle(temp);
  EXPECT_NE(GetFileAttributesW(L"C:\\ft\\t.tmp"), INVALID_FILE_ATTRIBUTES);  // still open
  CloseHandle(reader);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ft\\t.tmp"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

  // A temporary file must be new: an existing name is not taken over.
  Put(L"C:\\ft\\keep.txt", "keep");
  for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS), DWORD(CREATE_NEW)}) {
    EXPECT_EQ(Open(L"C:\\ft\\keep.txt", GENERIC_WRITE, 0, disposition, FILE_FLAG_DELETE_ON_CLOSE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
  }
  HANDLE kept = Open(L"C:\\ft\\keep.txt", GENERIC_READ, 0, OPEN_EXISTING);
  EXPECT_EQ(GetFileSize(kept, nullptr), 4u);
  CloseHandle(kept);
}

TEST_F(Files, LinksAreNeverFollowed) {
  std::string outside = winconfig::HostPath(L"C:\\ft") + "-outside.txt";
  { std::ofstream(outside) << "secret"; }
  std::string link = winconfig::HostPath(L"C:\\ft\\link.txt");
  ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
  for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(CREATE_ALWAYS), DWORD(OPEN_ALWAYS),
                            DWORD(TRUNCATE_EXISTING)}) {
    EXPECT_EQ(Open(L"C:\\ft\\link.txt", GENERIC_READ | GENERIC_WRITE, 0, disposition),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  }
  struct stat st;
  ASSERT_EQ(stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);  // not truncated
  unlink(outside.c_str());
}

// A folder on the way swapped for a link to an outside folder right after
// the walk has checked it (the seam stands where another process's rename
// would land): every call still works in the folder that was checked, and
// nothing outside is created, truncated, replaced or deleted.
std::string g_swapFolder;
bool g_swapped = false;

void SwapForLink(const char *hostFolder) {
  if (g_swapped || g_swapFolder != hostFolder) return;
  std::string outside = g_swapFolder + "-outside";
  ASSERT_EQ(rename(g_swapFolder.c_str(), (g_swapFolder + ".real").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), g_swapFolder.c_str()), 0);
  g_swapped = true;
}

TEST_F(Files, AFolderSwappedForALinkAfterItsCheckIsNotFollowed) {
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ft\\swap", nullptr));
  Put(L"C:\\ft\\from.txt", "from");
  g_swapFolder = winconfig::HostPath(L"C:\\ft\\swap");
  const std::string outside = g_swapFolder + "-outside", real = g_swapFolder + ".real";
  ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
  auto outsideFile = [&] {
    std::ifstream in(outside + "/victim.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const struct {
    const char *what;
    std::function<bool()> call;
    const char *leftInReal;  // the name the call leaves in the checked folder
  } cases[] = {
      {"create new", [] {
         HANDLE h = Open(L"C:\\ft\\swap\\zq1.tmp", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }, "zq1.tmp"},
      {"truncate", [] {
         HANDLE h = Open(L"C:\\ft\\swap\\victim.log", GENERIC_WRITE, 0, CREATE_ALWAYS);
         DWORD n = 0;
         return h != INVALID_HANDLE_VALUE && WriteFile(h, "x", 1, &n, nullptr) && CloseHandle(h);
       }, "victim.log"},
      {"delete on close", [] {
         HANDLE h = Open(L"C:\\ft\\swap\\zq2.tmp", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                         FILE_FLAG_DELETE_ON_CLOSE);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }, nullptr},
      {"replace", [] {
         return MoveFileExW(L"C:\\ft\\from.txt", L"C:\\ft\\swap\\victim.log",
                            MOVEFILE_REPLACE_EXISTING) != FALSE;
       }, "victim.log"},
      {"delete", [] { return DeleteFileW(L"C:\\ft\\swap\\victim.log") != FALSE; }, nullptr},
      {"folder", [] { return CreateDirectoryW(L"C:\\ft\\swap\\sub", nullptr) != FALSE; }, "sub"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    { std::ofstream(outside + "/victim.log") << "keep"; }
    { std::ofstream(g_swapFolder + "/victim.log") << "mine"; }
    g_swapped = false;
    winapi::SetFolderWalkHook(SwapForLink);
    bool done = c.call();
    winapi::SetFolderWalkHook(nullptr);
    ASSERT_TRUE(g_swapped);
    EXPECT_TRUE(done);
    EXPECT_EQ(outsideFile(), "keep");
    std::vector<std::string> left;
    if (DIR *d = opendir(outside.c_str())) {
      while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') left.push_back(e->d_name);
      closedir(d);
    }
    EXPECT_EQ(left, std::vector<std::string>{"victim.log"});
    struct stat st;
    if (c.leftInReal) {
      EXPECT_EQ(lstat((real + "/" + c.leftInReal).c_str(), &st), 0);
    }
    EXPECT_NE(lstat((real + "/zq2.tmp").c_str(), &st), 0);  // the delete found it
    // Back as it was; a name looked up through the link is refused.
    EXPECT_FALSE(DeleteFileW(L"C:\\ft\\swap\\victim.log"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_EQ(unlink(g_swapFolder.c_str()), 0);
    ASSERT_EQ(rename(real.c_str(), g_swapFolder.c_str()), 0);
    Put(L"C:\\ft\\from.txt", "from");
  }
  ASSERT_EQ(system(("rm -rf '" + outside + "'").c_str()), 0);
}

// A folder on the way to a file that is made or changed must be this
// user's (or the system's), and writable by no one else unless it has the
// sticky bit; reading an existing file is not refused.
TEST_F(Files, FoldersThatOthersOwnOrMayWriteAreRefusedForChanges) {
  const uid_t other = geteuid() == 4242 ? 4243 : 4242;
  const struct {
    mode_t mode;
    bool othersOwn;
    bool used;
  } cases[] = {
      {0700, false, true},  {0755, false, true},  {01777, false, true}, {0777, false, false},
      {0770, false, false}, {0722, false, false}, {0755, true, false},  {01777, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " " << c.othersOwn);
    ASSERT_TRUE(CreateDirectoryW(L"C:\\ft\\shared", nullptr));
    ASSERT_TRUE(CreateDirectoryW(L"C:\\ft\\shared\\inner", nullptr));
    Put(L"C:\\ft\\shared\\inner\\old.txt", "old");
    const std::string folder = winconfig::HostPath(L"C:\\ft\\shared");
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.othersOwn && chown(folder.c_str(), other, other) != 0) {
      GTEST_SKIP() << "cannot give a folder to another user here";
    }
    SetLastError(0);
    HANDLE made = Open(L"C:\\ft\\shared\\f.txt", GENERIC_WRITE, 0, CREATE_NEW);
    EXPECT_EQ(made != INVALID_HANDLE_VALUE, c.used);
    if (made != INVALID_HANDLE_VALUE) CloseHandle(made);
    // Deeper down, the folder is still on the way.
    wchar_t temp[MAX_PATH];
    EXPECT_EQ(GetTempFileNameW(L"C:\\ft\\shared\\inner", L"zq", 0, temp) != 0, c.used);
    HANDLE appended = Open(L"C:\\ft\\shared\\inner\\old.txt", GENERIC_WRITE, 0, OPEN_ALWAYS);
    EXPECT_EQ(appended != INVALID_HANDLE_VALUE, c.used);
    if (appended != INVALID_HANDLE_VALUE) CloseHandle(appended);
    if (!c.used) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
      EXPECT_FALSE(DeleteFileW(L"C:\\ft\\shared\\inner\\old.txt"));
      EXPECT_FALSE(CreateDirectoryW(L"C:\\ft\\shared\\inner\\new", nullptr));
    }
    HANDLE read = Open(L"C:\\ft\\shared\\inner\\old.txt", GENERIC_READ, FILE_SHARE_READ,
                       OPEN_EXISTING);
    EXPECT_NE(read, INVALID_HANDLE_VALUE);
    if (read != INVALID_HANDLE_VALUE) CloseHandle(read);
    ASSERT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
  }
}

// The root is the caller's choice and is not checked: a shared sticky
// folder like the system's temporary folder serves.
TEST_F(Files, AStickySharedRootServes) {
  rixtest::ScopedEnv root("RIX_WINROOT");
  const std::string shared = winconfig::HostPath(L"C:\\ft") + "/sticky-root";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  setenv("RIX_WINROOT", shared.c_str(), 1);
  HANDLE h = Open(L"C:\\x.txt", GENERIC_WRITE, 0, CREATE_NEW);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_TRUE(DeleteFileW(L"C:\\x.txt"));
}

TEST_F(Files, FullPathNames) {
  wchar_t buffer[MAX_PATH];
  wchar_t *part = nullptr;
  DWORD n = GetFullPathNameW(L"C:\\a\\.\\b\\..\\c.txt", MAX_PATH, buffer, &part);
  EXPECT_TRUE(std::wstring(buffer) == L"C:\\a\\c.txt");
  EXPECT_EQ(n, 10u);
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(std::wstring(part) == L"c.txt");
  EXPECT_EQ(GetFullPathNameW(L"x.txt", MAX_PATH, buffer, nullptr), 8u);
  EXPECT_TRUE(std::wstring(buffer) == L"C:\\x.txt");
  EXPECT_EQ(GetFullPathNameW(L"C:\\abc", 3, buffer, nullptr), 7u);  // the size needed
  EXPECT_EQ(GetFullPathNameW(L"\\\\?\\C:\\a\\..\\b", MAX_PATH, buffer, nullptr), 13u);  // as given
}

TEST_F(Files, LongPathsNeedTheLongForm) {
  std::wstring path = L"C:\\ft";
  for (int i = 0; i < 6; ++i) {
    path += L"\\" + std::wstring(50, wchar_t(L'a' + i));
    std::wstring longForm = L"\\\\?\\" + path;
    if (path.size() < MAX_PATH) {
      ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
    } else {
      EXPECT_FALSE(CreateDirectoryW(path.c_str(), nullptr));
      EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
      ASSERT_TRUE(CreateDirectoryW(longForm.c_str(), nullptr));
    }
  }
  std::wstring file = L"\\\\?\\" + path + L"\\f.txt";
  ASSERT_GT(file.size(), size_t(MAX_PATH));
  HANDLE h = Open(file.c_str(), GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(Open((path + L"\\f.txt").c_str(), GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, DirectoriesAndListing) {
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ft", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(CreateDirectoryW(L"C:\\ft\\no\\such", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  ASSERT_TRUE(CreateDirectoryW(L"C:\\ft\\list", nullptr));
  struct stat st;
  ASSERT_EQ(stat(winconfig::HostPath(L"C:\\ft\\list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(GetFileAttributesW(L"C:\\ft\\list"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  Put(L"C:\\ft\\list\\b.txt", "bb");
  Put(L"C:\\ft\\list\\A.txt", "a");
  Put(L"C:\\ft\\list\\c.log", "c");
  EXPECT_EQ(GetFileAttributesW(L"C:\\ft\\list\\b.txt"), DWORD(FILE_ATTRIBUTE_ARCHIVE));

  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(L"C:\\ft\\list\\*.TXT", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names{data.cFileName};
  EXPECT_EQ(data.nFileSizeLow, 1u);
  while (FindNextFileW(find, &data)) names.push_back(data.cFileName);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0] == L"A.txt");
  EXPECT_TRUE(names[1] == L"b.txt");

  WIN32_FIND_DATAA narrow;
  find = FindFirstFileA("C:\\ft\\list\\*", &narrow);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::string> all{narrow.cFileName};
  while (FindNextFileA(find, &narrow)) all.push_back(narrow.cFileName);
  FindClose(find);
  EXPECT_EQ(all, (std::vector<std::string>{".", "..", "A.txt", "b.txt", "c.log"}));

  EXPECT_EQ(FindFirstFileW(L"C:\\ft\\list\\*.none", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(L"C:\\ft\\nolist\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(RemoveDirectoryW(L"C:\\ft\\list"));
}

using Environment = rixtest::ScopedEnv;

std::wstring TempPath() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buffer);
  return std::wstring(buffer, n);
}

TEST_F(Files, TemporaryFolderFromTheEnvironment) {
  // The default root lies in TMPDIR: pin it while TMPDIR changes.
  Environment root("RIX_WINROOT"), tmp("TMP"), temp("TEMP"), tmpdir("TMPDIR");
  setenv("RIX_WINROOT", winconfig::WinRoot().c_str(), 1);
  unsetenv("TMP");
  unsetenv("TEMP");
  unsetenv("TMPDIR");
  EXPECT_TRUE(TempPath() == L"C:\\Temp\\");
  EXPECT_NE(GetFileAttributesW(L"C:\\Temp"), INVALID_FILE_ATTRIBUTES);  // made on first use
  setenv("TMPDIR", (winconfig::WinRoot() + "/c/ft").c_str(), 1);
  EXPECT_TRUE(TempPath() == L"C:\\ft\\");
  setenv("TMPDIR", "/somewhere/else", 1);
  EXPECT_TRUE(TempPath() == L"C:\\Temp\\");
  setenv("TEMP", "D:\\scratch", 1);
  EXPECT_TRUE(TempPath() == L"D:\\scratch\\");
  wchar_t small[4];
  EXPECT_EQ(GetTempPathW(4, small), 12u);  // size needed, with the terminator
}

TEST_F(Files, TemporaryFileNamesAreCreatedExclusively) {
  wchar_t first[MAX_PATH], second[MAX_PATH];
  UINT a = GetTempFileNameW(L"C:\\ft", L"SPTX", 0, first);
  UINT b = GetTempFileNameW(L"C:\\ft", L"SPTX", 0, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_FALSE(std::wstring(first) == second);
  EXPECT_EQ(std::wstring(first).rfind(L"C:\\ft\\SPT", 0), 0u);
  EXPECT_EQ(std::wstring(first).substr(std::wstring(first).size() - 4), L".TMP");
  EXPECT_NE(GetFileAttributesW(first), INVALID_FILE_ATTRIBUTES);
  struct stat st;
  ASSERT_EQ(stat(winconfig::HostPath(first).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(GetTempFileNameW(L"C:\\ft", L"ab", 0x1F, first), 0x1Fu);
  EXPECT_TRUE(std::wstring(first) == L"C:\\ft\\ab1F.TMP");
  EXPECT_EQ(GetFileAttributesW(first), INVALID_FILE_ATTRIBUTES);  // a given number: not made
}

TEST_F(Files, MappingsOverFilesAndThePagingFile) {
  Put(L"C:\\ft\\m.bin", "hello mapping");
  HANDLE file = Open(L"C:\\ft\\m.bin", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  char *view = static_cast<char *>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(view, 13), "hello mapping");
  view[0] = 'J';
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_ADDRESS));
  CloseHandle(mapping);
  char first = 0;
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, &first, 1, &read, nullptr));
  EXPECT_EQ(first, 'J');
  CloseHandle(file);

  HANDLE shared = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"RixTestBlock");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"rixtestblock");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  int *one = static_cast<int *>(MapViewOfFile(shared, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  int *two = static_cast<int *>(MapViewOfFile(again, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  *one = 42;
  EXPECT_EQ(*two, 42);
  UnmapViewOfFile(one);
  UnmapViewOfFile(two);
  CloseHandle(shared);
  CloseHandle(again);
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, L"RixTestBlock"), nullptr);  // gone
}

}  // namespace
