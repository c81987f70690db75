// The atomic-write stream: nothing reaches the link before the commit, a
// failure at each step of the commit leaves the link untouched, and a file
// link takes the copy as its caller made it (flags, token, activations, the
// file's identity and permissions), or fails it when deactivated.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmn/cmn_file_stream.h"
#include "cmn/cmn_stream_atomic.h"
#include "cmn/cmn_stream_mem.h"
#include "support/cmn_log_capture.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/token.h"
#include "winapi/winconfig.h"

namespace {

std::wstring TempDir() {
  wchar_t dir[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir, n);
}

// The names in a folder of this machine.
std::vector<std::string> Listing(const std::wstring &folder) {
  std::vector<std::string> names;
  std::string host = winconfig::HostPath(folder.c_str());
  if (DIR *d = opendir(host.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

std::string HostRead(const std::wstring &name) {
  std::ifstream in(winconfig::HostPath(name.c_str()), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void HostWrite(const std::wstring &name, const std::string &bytes) {
  std::ofstream out(winconfig::HostPath(name.c_str()), std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An atomic-write stream whose commit fails at one chosen step.
class FailingAtomic : public cmnStreamAtomicWrite {
 public:
  FailingAtomic(cmnStream *link, int failAt) : cmnStreamAtomicWrite(link), failAt_(failAt) {}

 protected:
  bool _stepAllowed(Step step) override { return int(step) != failAt_; }

 private:
  int failAt_;
};

TEST(CmnStreamAtomicWrite, TheLinkSeesNothingBeforeClose) {
  std::vector<std::string> before = Listing(TempDir());
  char block[32] = {};
  cmnStreamMem *mem = new cmnStreamMem(block, sizeof block, cmnStream::AccessWrite, false);
  mem->seek(3, 0);
  cmnStreamAtomicWrite *s = new cmnStreamAtomicWrite(mem);
  EXPECT_EQ(3u, s->tell());
  uint32_t n = 0;
  ASSERT_TRUE(s->write("0123456789", 10, n));
  EXPECT_EQ(13u, s->tell());
  EXPECT_EQ(before.size() + 1, Listing(TempDir()).size());  // the collecting file
  EXPECT_EQ(0, block[3]);
  EXPECT_EQ(3u, mem->tell());
  EXPECT_EQ(13u, s->seek(0, 2));
  EXPECT_EQ(5u, s->seek(5, 0));
  ASSERT_TRUE(s->write("ab", 2, n));
  EXPECT_EQ(8u, s->seek(1, 1));
  EXPECT_EQ(cmnStream::SeekFailed, s->seek(2, 0));  // before the link's position
  char b[4];
  EXPECT_FALSE(s->read(b, 1, n));
  EXPECT_EQ(50u, s->getError());
  EXPECT_FALSE(s->peek(b, 1, n, false));
  EXPECT_THROW(s->getSize(), cmnException);

  EXPECT_TRUE(s->close());
  EXPECT_EQ(std::string("01ab456789"), std::string(block + 3, 10));
  EXPECT_EQ(13u, mem->tell());
  EXPECT_EQ(before, Listing(TempDir()));  // the collecting file is gone
  // After close it takes nothing more and leaves the link alone.
  EXPECT_FALSE(s->write("zz", 2, n));
  EXPECT_EQ(0x20000004u, s->getError());
  EXPECT_EQ(cmnStream::SeekFailed, s->seek(0, 0));
  EXPECT_TRUE(s->close());
  EXPECT_EQ(13u, mem->tell());
  s->release();
  mem->release();
}

TEST(CmnStreamAtomicWrite, AnErrorOrAFailedCopyDiscardsEverything) {
  char block[8] = {};
  cmnStreamMem mem(block, sizeof block, cmnStream::AccessWrite, false);
  mem.addRef();
  {
    cmnStreamAtomicWrite s(&mem);
    uint32_t n = 0;
    ASSERT_TRUE(s.write("abc", 3, n));
    s.abort();
    EXPECT_FALSE(s.write("d", 1, n));
    EXPECT_TRUE(s.close());
  }
  EXPECT_EQ(0u, mem.tell());
  EXPECT_EQ(0, block[0]);
  {
    // The destructor commits what close did not.
    cmnStreamAtomicWrite s(&mem);
    uint32_t n = 0;
    ASSERT_TRUE(s.write("xyz", 3, n));
  }
  EXPECT_EQ(0, memcmp(block, "xyz", 3));
  for (int step : {cmnStreamAtomicWrite::StepRewindTemp, cmnStreamAtomicWrite::StepCopyToLink}) {
    mem.seek(0, 0);
    FailingAtomic s(&mem, step);
    uint32_t n = 0;
    ASSERT_TRUE(s.write("12345", 5, n));
    rixtest::LogCapture log;
    EXPECT_FALSE(s.close()) << step;
    EXPECT_EQ(0, memcmp(block, "xyz", 3)) << step;
    EXPECT_EQ(0u, mem.tell());
    EXPECT_EQ(1, log.count(1, "cmnStreamAtomicWrite::close: Failed to ")) << log.all();
  }
  // A link that cannot be written refuses the stream.
  cmnStreamMem readOnly(block, sizeof block, cmnStream::AccessRead, false);
  readOnly.addRef();
  EXPECT_THROW(cmnStreamAtomicWrite bad(&readOnly), cmnException);
}

// A file link as its caller made it: its open flags, access token and
// activations, readable for the test.
class ProbedFile : public cmnFileStream {
 public:
  ProbedFile(const wchar_t *name, uint32_t disposition, uint32_t extraFlags, HANDLE token)
      : cmnFileStream(name, AccessWrite, disposition, extraFlags, token) {}
  uint32_t extraFlags() const { return openFlags; }
  HANDLE accessToken() const { return token; }
  uint32_t activationCount() const { return activations; }
};

struct HostStat {
  ino_t inode;
  mode_t mode;
};

HostStat StatOf(const std::wstring &name) {
  struct stat st {};
  EXPECT_EQ(0, stat(winconfig::HostPath(name.c_str()).c_str(), &st));
  return {st.st_ino, st.st_mode & 07777};
}

// The commit copies into the link with the link's own write: the file keeps
// its identity and permissions, the link its handle, flags, token and
// activation count, and the bytes land where the link's own write would
// put them.
TEST(CmnStreamAtomicWrite, AFileLinkTakesTheCopyAndStaysAsItsCallerMadeIt) {
  std::wstring dir = TempDir() + L"atomic_link\\";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring target = dir + L"target.bin";
  HANDLE user = winconfig::MakeUserToken(L"atomic-user");
  HANDLE token = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(user, 0, nullptr, SecurityImpersonation, TokenImpersonation, &token));
  const std::string old = "OLDCONTENT-0123456789";
  const struct {
    uint32_t extraFlags;
    int64_t start;  // -1: where the append put the link
    std::string bytes;
  } cases[] = {
      {0, 4, "abcdef"},
      {0, 0, std::string(40000, 'q')},
      {cmnFileStream::OpenAppend, -1, "tail"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 8));
    HostWrite(target, old);
    ASSERT_EQ(0, chmod(winconfig::HostPath(target.c_str()).c_str(), 0640));
    const HostStat before = StatOf(target);
    ProbedFile *file = new ProbedFile(target.c_str(), cmnFileStream::OpenAlways, c.extraFlags, token);
    if (c.start >= 0) {
      ASSERT_EQ(uint64_t(c.start), file->seek(c.start, 0));
    }
    const uint64_t start = file->tell();
    const HANDLE handle = file->getHandle();
    cmnStreamAtomicWrite *s = new cmnStreamAtomicWrite(file);
    uint32_t n = 0;
    ASSERT_TRUE(s->write(c.bytes.data(), uint32_t(c.bytes.size()), n));
    EXPECT_EQ(old, HostRead(target));
    EXPECT_TRUE(s->close());
    std::string expected = old;  // what the link's own write in place gives
    if (expected.size() < start + c.bytes.size()) expected.resize(start + c.bytes.size());
    expected.replace(start, c.bytes.size(), c.bytes);
    EXPECT_EQ(expected, HostRead(target));
    EXPECT_EQ(start + c.bytes.size(), file->tell());
    EXPECT_EQ(handle, file->getHandle());
    EXPECT_EQ(c.extraFlags, file->extraFlags());
    EXPECT_EQ(token, file->accessToken());
    EXPECT_EQ(1u, file->activationCount());
    const HostStat after = StatOf(target);
    EXPECT_EQ(before.inode, after.inode);
    EXPECT_EQ(0640u, after.mode);
    s->release();
    // One deactivate still closes the link's file.
    EXPECT_TRUE(file->deactivate());
    EXPECT_EQ(INVALID_HANDLE_VALUE, file->getHandle());
    file->release();
  }
  EXPECT_EQ((std::vector<std::string>{"target.bin"}), Listing(dir));
  CloseHandle(token);
  CloseHandle(user);
}

// A link that was deactivated is not reopened behind its caller's back:
// the copy fails, close reports it, and the file keeps its old bytes.
TEST(CmnStreamAtomicWrite, ADeactivatedFileLinkFailsTheCommit) {
  std::wstring dir = TempDir() + L"atomic_inactive\\";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring target = dir + L"target.bin";
  HostWrite(target, "old");
  ProbedFile *file = new ProbedFile(target.c_str(), cmnFileStream::OpenExisting, 0, nullptr);
  cmnStreamAtomicWrite *s = new cmnStreamAtomicWrite(file);
  uint32_t n = 0;
  ASSERT_TRUE(s->write("new", 3, n));
  ASSERT_TRUE(file->deactivate());
  rixtest::LogCapture log;
  EXPECT_FALSE(s->close());
  EXPECT_EQ(1, log.count(1, "cmnStreamAtomicWrite::close: Failed to copy data from temp stream "
                            "to linked stream; err: "))
      << log.all();
  EXPECT_EQ("old", HostRead(target));
  EXPECT_EQ(0u, file->activationCount());
  EXPECT_EQ(INVALID_HANDLE_VALUE, file->getHandle());
  s->release();
  file->release();
  EXPECT_EQ((std::vector<std::string>{"target.bin"}), Listing(dir));
}

// A temporary file would go with its handle: it takes the plain copy.
TEST(CmnStreamAtomicWrite, ATemporaryFileLinkTakesTheCopy) {
  cmnFileTempStream *temp = new cmnFileTempStream();
  std::wstring name = temp->getName();
  {
    cmnStreamAtomicWrite s(temp);
    uint32_t n = 0;
    ASSERT_TRUE(s.write("kept", 4, n));
    EXPECT_TRUE(s.close());
  }
  EXPECT_EQ("kept", HostRead(name));
  EXPECT_EQ(4u, temp->tell());
  temp->release();
}

}  // namespace
