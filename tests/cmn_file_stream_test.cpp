// File streams: names and long paths, activation, peeking, seeking,
// 64-bit positions past 4 GiB on a sparse file, temporary files (unique,
// exclusive, bounded retries, deleted with their stream).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_stream_buffered.h"
#include "pal/pal.h"
#include "support/cmn_log_capture.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/winconfig.h"

namespace {

std::wstring TempDir() {
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir, n);
}

std::wstring TempName(const std::wstring &leaf) { return TempDir() + leaf; }

bool Exists(const std::wstring &name) {
  return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WriteFileText(const std::wstring &name, const std::string &text) {
  cmnFileStream w(name.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
  uint32_t n = 0;
  ASSERT_TRUE(w.write(text.data(), uint32_t(text.size()), n));
}

class CmnFileStream : public ::testing::Test {
 protected:
  void TearDown() override { winconfig::ClearFixedGuids(); }
};

TEST_F(CmnFileStream, NamesUpTo511Characters) {
  // Two folders, so that no single name exceeds what this machine allows.
  std::wstring dir = TempDir() + std::wstring(200, L'p');
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  dir += L"\\" + std::wstring(200, L'q');
  ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + dir).c_str(), nullptr) ||
              GetLastError() == ERROR_ALREADY_EXISTS);
  dir += L"\\";
  std::wstring name511 = dir + std::wstring(511 - dir.size() - 4, L'n') + L".bin";
  ASSERT_EQ(511u, name511.size());
  std::wstring name512 = dir + std::wstring(512 - dir.size() - 4, L'n') + L".bin";
  {
    // 511 characters open (through the "\\?\" form: the path is long).
    cmnFileStream s(name511.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
    EXPECT_STREQ(name511.c_str(), s.getName());
    uint32_t n;
    EXPECT_TRUE(s.write("x", 1, n));
  }
  std::wstring longForm = L"\\\\?\\" + name511;
  EXPECT_TRUE(Exists(longForm));
  EXPECT_TRUE(DeleteFileW(longForm.c_str()));

  cmnFileStream s;
  EXPECT_FALSE(s.open(name512.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr));
  EXPECT_EQ(8u, s.getError());
  EXPECT_TRUE(s.isError());
  try {
    cmnFileStream t(name512.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(8u, e.code);
    // The name makes the text too long for the message: only the function
    // name remains.
    EXPECT_STREQ("cmnFileStream::cmnFileStream: ", e.what());
  }
}

TEST_F(CmnFileStream, LongPathsOpenThroughTheLongForm) {
  std::wstring dir = TempDir() + std::wstring(120, L'd');
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  std::wstring name = dir + L"\\" + std::wstring(170, L'f') + L".txt";
  ASSERT_GT(name.size(), 260u);
  WriteFileText(name, "long");
  cmnFileStream r(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(r.read(buf, 8, n));
  EXPECT_EQ("long", std::string(buf, n));
  r.close();
  EXPECT_TRUE(DeleteFileW((L"\\\\?\\" + name).c_str()));
  RemoveDirectoryW(dir.c_str());
}

TEST_F(CmnFileStream, OpenFailures) {
  rixtest::LogCapture log;
  cmnFileStream s;
  std::wstring missing = TempName(L"cmn_no_such_file.bin");
  EXPECT_FALSE(s.open(missing.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr));
  EXPECT_EQ(0x20000002u, s.getError());
  EXPECT_TRUE(s.isError());
  EXPECT_EQ(1, log.count(1, "cmnFileStream::open: Could not open file; name: "));
  EXPECT_THROW(cmnFileStream(missing.c_str(), 1, 0, 0, nullptr), cmnException);
}

TEST_F(CmnFileStream, AnUnusableTokenFailsTheOpen) {
  rixtest::LogCapture log;
  std::wstring name = TempName(L"cmn_token.bin");
  WriteFileText(name, "x");
  cmnFileStream s;
  EXPECT_FALSE(s.open(name.c_str(), 1, cmnFileStream::OpenExisting, 0,
                      reinterpret_cast<HANDLE>(0x1234)));
  EXPECT_EQ(5u, s.getError());
  EXPECT_EQ(INVALID_HANDLE_VALUE, s.getHandle());
  EXPECT_EQ(1, log.count(1, "cmnFileStream::open: Failed to set access token for thread; err: "));
  DeleteFileW(name.c_str());
}

TEST_F(CmnFileStream, InactiveStreamsRefuseIO) {
  rixtest::LogCapture log;
  cmnFileStream s;
  char buf[4];
  uint32_t n = 0;
  EXPECT_FALSE(s.read(buf, 4, n));
  EXPECT_EQ(0x20000004u, s.getError());
  EXPECT_FALSE(s.isError());
  EXPECT_EQ(1, log.count(1, "cmnFileStream::read: Attempt to read from inactive stream; nm: "));
  EXPECT_FALSE(s.write(buf, 4, n));
  EXPECT_EQ(1, log.count("Attempt to write on inactive stream"));
  EXPECT_FALSE(s.peek(buf, 4, n, false));
  EXPECT_EQ(cmnStream::SeekFailed, s.seek(0, 0));
  EXPECT_FALSE(s.deactivate());
  EXPECT_EQ(1, log.count("Cannot deactivate stream with no activations"));
}

TEST_F(CmnFileStream, DeactivateAndActivateKeepThePosition) {
  std::wstring name = TempName(L"cmn_activate.bin");
  WriteFileText(name, "0123456789");
  cmnFileStream s(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
  char buf[8];
  uint32_t n = 0;
  ASSERT_TRUE(s.read(buf, 3, n));
  size_t handles = winapi::HandleCount();
  EXPECT_TRUE(s.deactivate());
  EXPECT_EQ(handles - 1, winapi::HandleCount());
  EXPECT_EQ(INVALID_HANDLE_VALUE, s.getHandle());
  EXPECT_FALSE(s.read(buf, 3, n));
  EXPECT_EQ(0x20000004u, s.getError());
  EXPECT_TRUE(s.activate());
  ASSERT_TRUE(s.read(buf, 3, n));
  EXPECT_EQ("345", std::string(buf, n));
  // Nested activations keep the handle until the last deactivate.
  EXPECT_TRUE(s.activate());
  EXPECT_TRUE(s.deactivate());
  EXPECT_NE(INVALID_HANDLE_VALUE, s.getHandle());
  EXPECT_TRUE(s.deactivate());
  EXPECT_EQ(INVALID_HANDLE_VALUE, s.getHandle());
  DeleteFileW(name.c_str());
}

TEST_F(CmnFileStream, DeleteOnCloseStreamsAreNeverReopened) {
  rixtest::LogCapture log;
  std::wstring name = TempName(L"cmn_delete_on_close.bin");
  DeleteFileW(name.c_str());
  {
    cmnFileStream s(name.c_str(), 3, cmnFileStream::CreateAlways, cmnFileStream::OpenTemporary,
                    nullptr);
    EXPECT_TRUE(s.deactivate());
    EXPECT_TRUE(s.activate());
    EXPECT_EQ(1, log.count(2, "Cannot deactivate a stream that is opened as temporary or "
                              "delete-on-close; nm: "));
    EXPECT_EQ(1, log.count(2, "Cannot activate a stream that is opened as temporary"));
    uint32_t n;
    EXPECT_TRUE(s.write("abc", 3, n));  // the handle stayed open
    EXPECT_TRUE(Exists(name));
  }
  EXPECT_FALSE(Exists(name));
}

TEST_F(CmnFileStream, PeekSeekAndAppend) {
  std::wstring name = TempName(L"cmn_peek.bin");
  WriteFileText(name, "0123456789");
  {
    cmnFileStream s(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
    char buf[16];
    uint32_t n = 0;
    ASSERT_TRUE(s.peek(buf, 10, n, false));
    EXPECT_EQ("0123456789", std::string(buf, n));
    EXPECT_EQ(0u, s.tell());
    uint64_t pointer = 1;
    EXPECT_EQ(0u, CmnSetFilePointer(s.getHandle(), 0, FILE_CURRENT, &pointer));
    EXPECT_EQ(0u, pointer);
    EXPECT_EQ(10u, s.seek(0, 7));  // any other origin is the end
    EXPECT_EQ(8u, s.seek(-2, 2));
    EXPECT_EQ(9u, s.seek(1, 1));
    EXPECT_EQ(10u, s.getSize());
    EXPECT_EQ(9u, s.tell());
    ASSERT_TRUE(s.read(buf, 4, n));
    EXPECT_EQ("9", std::string(buf, n));
    EXPECT_EQ(cmnStream::SeekFailed, s.seek(-100, 0));
    EXPECT_EQ(0x20000002u, s.getError());
    EXPECT_FALSE(s.isError());
    uint32_t w;
    EXPECT_FALSE(s.write("x", 1, w));
    EXPECT_EQ(5u, s.getError());
  }
  {
    cmnFileStream a(name.c_str(), 2, cmnFileStream::OpenExisting, cmnFileStream::OpenAppend,
                    nullptr);
    uint32_t n;
    EXPECT_TRUE(a.write("AB", 2, n));
  }
  {
    cmnFileStream r(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
    EXPECT_EQ(12u, r.getSize());
  }
  {
    // An appending stream stands at the end: its position agrees with the
    // file pointer, so a size query or a reactivation does not move later
    // writes back over the file's start.
    cmnFileStream a(name.c_str(), 2, cmnFileStream::OpenExisting, cmnFileStream::OpenAppend,
                    nullptr);
    EXPECT_EQ(12u, a.tell());
    EXPECT_EQ(12u, a.getSize());
    uint32_t n;
    EXPECT_TRUE(a.write("C", 1, n));
    EXPECT_EQ(13u, a.tell());
    EXPECT_TRUE(a.deactivate());
    EXPECT_TRUE(a.activate());
    EXPECT_TRUE(a.write("D", 1, n));
  }
  {
    cmnFileStream r(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
    char buf[32];
    uint32_t n = 0;
    ASSERT_TRUE(r.read(buf, sizeof buf, n));
    EXPECT_EQ("0123456789ABCD", std::string(buf, n));
  }
  EXPECT_TRUE(DeleteFileW(name.c_str()));
}

TEST_F(CmnFileStream, AShortWriteIsAFailure) {
  std::wstring name = TempName(L"cmn_short_write.bin");
  cmnFileStream s(name.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
  // A file size limit makes the system take only part of the bytes.
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  uint32_t n = 12345;
  bool ok = s.write("0123456789abcdef", 16, n);
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(0x20000002u, s.getError());
  EXPECT_TRUE(s.isError());
  EXPECT_EQ(12345u, n);  // the count is not set
  s.close();
  DeleteFileW(name.c_str());
}

TEST_F(CmnFileStream, PositionsPast4GiBOnASparseFile) {
  std::wstring name = TempName(L"cmn_sparse5g.bin");
  const uint64_t kFive = 5ull << 30;
  const uint64_t kFourHalf = 9ull << 29;
  // A file left by an interrupted run is removed on this machine's side.
  std::remove(winconfig::HostPath(name.c_str()).c_str());
  {
    cmnFileStream s(name.c_str(), 3, cmnFileStream::CreateAlways, 0, nullptr);
    ASSERT_EQ(kFive - 1, s.seek(int64_t(kFive - 1), 0));
    uint32_t n;
    ASSERT_TRUE(s.write("E", 1, n));
    EXPECT_EQ(kFive, s.tell());
    EXPECT_EQ(kFive, s.getSize());
    EXPECT_EQ(kFourHalf, s.seek(int64_t(kFourHalf), 0));
    ASSERT_TRUE(s.write("mid", 3, n));
    EXPECT_EQ(kFourHalf + 3, s.tell());
    EXPECT_EQ(kFourHalf - 10, s.seek(-13, 1));
    char buf[16];
    ASSERT_TRUE(s.read(buf, 16, n));
    ASSERT_EQ(16u, n);
    EXPECT_EQ(0, memcmp(buf, std::string(10, '\0').data(), 10));
    EXPECT_EQ(0, memcmp(buf + 10, "mid", 3));
    EXPECT_EQ(kFourHalf + 6, s.tell());
    ASSERT_TRUE(s.peek(buf, 4, n, false));
    EXPECT_EQ(kFourHalf + 6, s.tell());
    uint64_t pointer = 0;
    EXPECT_EQ(0u, CmnSetFilePointer(s.getHandle(), 0, FILE_CURRENT, &pointer));
    EXPECT_EQ(kFourHalf + 6, pointer);

    // A buffered stream over it finds the size and the last byte.
    cmnStreamBuffered b(&s, cmnStream::AccessRead, 64);
    EXPECT_EQ(kFive, b.getSize());
    EXPECT_EQ(kFive - 1, b.seek(-1, 2));
    char c = 0;
    ASSERT_TRUE(b.read(&c, 1, n));
    EXPECT_EQ('E', c);
    EXPECT_EQ(kFive, b.tell());
    b.close();
  }
  // Reopening the large file at a position past 4 GiB.
  HANDLE probe = INVALID_HANDLE_VALUE;
  DWORD err = CmnCreateFile(name.c_str(), 1, &probe);
  if (err != 0) {
    std::remove(winconfig::HostPath(name.c_str()).c_str());
    GTEST_SKIP() << "the file stand-in cannot open a 5 GiB file; error " << err;
  }
  CloseHandle(probe);
  {
    cmnFileStream s(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
    EXPECT_EQ(kFive, s.getSize());
    EXPECT_EQ(kFourHalf, s.seek(int64_t(kFourHalf), 0));
    EXPECT_TRUE(s.deactivate());
    EXPECT_TRUE(s.activate());
    char buf[4];
    uint32_t n = 0;
    ASSERT_TRUE(s.read(buf, 3, n));
    EXPECT_EQ("mid", std::string(buf, n));
  }
  std::remove(winconfig::HostPath(name.c_str()).c_str());
}

TEST_F(CmnFileStream, RandomLengthReadsStillYieldEverything) {
  std::wstring name = TempName(L"cmn_rand.bin");
  std::string text(5000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 13);
  WriteFileText(name, text);
  cmnFileRandStream s(name.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr, 7);
  std::string got;
  char buf[300];
  uint32_t n;
  bool shorter = false;
  do {
    ASSERT_TRUE(s.read(buf, sizeof buf, n));
    if (n != 0 && n < sizeof buf && got.size() + n < text.size()) shorter = true;
    got.append(buf, n);
  } while (n != 0);
  EXPECT_TRUE(got == text);
  EXPECT_TRUE(shorter);
  s.close();
  DeleteFileW(name.c_str());
}

// ---------------------------------------------------------------------------

bool LooksLikeTempName(const std::wstring &name, const std::wstring &dir) {
  if (name.compare(0, dir.size(), dir) != 0) return false;
  std::wstring leaf = name.substr(dir.size());
  if (leaf.size() != 2 + 36 + 4 || leaf.compare(0, 2, L"zq") != 0) return false;
  if (leaf.compare(38, 4, L".tmp") != 0) return false;
  for (size_t i = 2; i < 38; ++i) {
    wchar_t c = leaf[i];
    bool dash = i == 10 || i == 15 || i == 20 || i == 25;
    if (dash ? c != L'-' : !((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

TEST_F(CmnFileStream, TemporaryFilesAreUniqueAndDeletedWithTheirStream) {
  std::wstring dir = TempDir();
  std::wstring first, second;
  {
    cmnFileTempStream a;
    cmnFileTempStream *b = new cmnFileTempStream;
    first = a.getName();
    second = b->getName();
    EXPECT_TRUE(LooksLikeTempName(first, dir)) << std::string(first.begin(), first.end());
    EXPECT_NE(first, second);
    EXPECT_TRUE(Exists(first));
    EXPECT_TRUE(Exists(second));
    // Owner-only on this machine.
    struct stat st;
    ASSERT_EQ(0, stat(winconfig::HostPath(first.c_str()).c_str(), &st));
    EXPECT_EQ(0u, unsigned(st.st_mode & 077));
    uint32_t n;
    EXPECT_TRUE(a.write("spool", 5, n));
    EXPECT_EQ(0u, a.seek(0, 0));
    char buf[8];
    ASSERT_TRUE(a.read(buf, 8, n));
    EXPECT_EQ("spool", std::string(buf, n));
    b->release();
    EXPECT_FALSE(Exists(second));
    EXPECT_TRUE(Exists(first));
  }
  EXPECT_FALSE(Exists(first));
}

GUID MakeGuid(uint32_t data1) {
  GUID g = {data1, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67}};
  return g;
}

TEST_F(CmnFileStream, TemporaryFilesNeverTakeAnExistingName) {
  std::wstring dir = TempDir();
  std::wstring taken = dir + L"zqAAAAAAAA-1234-5678-9ABC-DEF001234567.tmp";
  WriteFileText(taken, "someone else's");
  winconfig::SetFixedGuids({MakeGuid(0xAAAAAAAA), MakeGuid(0xBBBBBBBB)});
  {
    cmnFileTempStream t;
    EXPECT_EQ(dir + L"zqBBBBBBBB-1234-5678-9ABC-DEF001234567.tmp", std::wstring(t.getName()));
  }
  // Every name taken: the retries are bounded and the failure is reported.
  winconfig::SetFixedGuids({MakeGuid(0xAAAAAAAA)});
  try {
    cmnFileTempStream t;
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(80u, e.code);
    EXPECT_STREQ("cmnFileTempStream::cmnFileTempStream: Failed to retrieve temporary file name",
                 e.what());
  }
  winconfig::ClearFixedGuids();
  // The other file is untouched.
  cmnFileStream r(taken.c_str(), 1, cmnFileStream::OpenExisting, 0, nullptr);
  EXPECT_EQ(14u, r.getSize());
  r.close();
  DeleteFileW(taken.c_str());
}

TEST_F(CmnFileStream, TemporaryFolderWithoutRoomForANameFails) {
  const char *saved = getenv("TMP");
  std::string savedValue = saved ? saved : "";
  std::string longDir = "C:\\" + std::string(220, 't') + "\\";
  setenv("TMP", longDir.c_str(), 1);
  try {
    cmnFileTempStream t;
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(122u, e.code);
    EXPECT_STREQ("cmnFileTempStream::cmnFileTempStream: Failed to retrieve temporary file name",
                 e.what());
  }
  if (saved) {
    setenv("TMP", savedValue.c_str(), 1);
  } else {
    unsetenv("TMP");
  }
}

}  // namespace
