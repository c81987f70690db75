// The atomic-write stream: nothing reaches the link before the commit, and
// a file link ends up either as it was or with the whole new content, with
// a failure made to happen at every step of the commit.
#include <gtest/gtest.h>

#include <dirent.h>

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

// A file link is replaced, never written in place. The content must equal
// what writing the same bytes into the file in place gives.
TEST(CmnStreamAtomicWrite, AFileLinkIsReplacedWhole) {
  std::wstring dir = TempDir() + L"atomic_whole\\";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring target = dir + L"target.bin";
  std::wstring reference = dir + L"reference.txt";
  const std::string old = "OLDCONTENT-0123456789";
  const struct {
    uint64_t start;
    std::string bytes;
  } cases[] = {{4, "abcdef"}, {0, std::string(40000, 'q')}, {21, "tail"}, {0, ""},
               {25, "gap"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.start);
    HostWrite(target, old);
    HostWrite(reference, old);
    {
      cmnFileStream plain(reference.c_str(), 2, cmnFileStream::OpenAlways, 0, nullptr);
      ASSERT_EQ(c.start, plain.seek(int64_t(c.start), 0));
      uint32_t n = 0;
      ASSERT_TRUE(plain.write(c.bytes.data(), uint32_t(c.bytes.size()), n));
    }
    cmnFileStream *file =
        new cmnFileStream(target.c_str(), 2, cmnFileStream::OpenAlways, 0, nullptr);
    ASSERT_EQ(c.start, file->seek(int64_t(c.start), 0));
    cmnStreamAtomicWrite *s = new cmnStreamAtomicWrite(file);
    uint32_t n = 0;
    ASSERT_TRUE(s->write(c.bytes.data(), uint32_t(c.bytes.size()), n));
    EXPECT_EQ(old, HostRead(target));
    EXPECT_TRUE(s->close());
    EXPECT_EQ(HostRead(reference), HostRead(target));
    // The link goes on where its own write would have left it.
    EXPECT_EQ(c.start + c.bytes.size(), file->tell());
    ASSERT_TRUE(file->write("!", 1, n));
    s->release();
    file->release();
    std::string expected = HostRead(reference);
    size_t at = c.start + c.bytes.size();
    if (at < expected.size()) {
      expected[at] = '!';
    } else {
      expected += '!';
    }
    EXPECT_EQ(expected, HostRead(target));
  }
  EXPECT_EQ((std::vector<std::string>{"reference.txt", "target.bin"}),
            [&] {
              std::vector<std::string> l = Listing(dir);
              std::sort(l.begin(), l.end());
              return l;
            }());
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

TEST(CmnStreamAtomicWrite, AFailureAtEveryStepLeavesTheOldFileOrTheWholeNewOne) {
  std::wstring dir = TempDir() + L"atomic_steps\\";
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring target = dir + L"target.bin";
  const std::string old = "the old content, which is longer than the new";
  const std::string fresh = "NEW";
  const std::string whole = "theNEWd content, which is longer than the new";
  const struct {
    int step;
    bool replaced;
  } steps[] = {
      {cmnStreamAtomicWrite::StepRewindTemp, false},    {cmnStreamAtomicWrite::StepCreateSibling, false},
      {cmnStreamAtomicWrite::StepCopyHead, false},      {cmnStreamAtomicWrite::StepCopyData, false},
      {cmnStreamAtomicWrite::StepCopyTail, false},      {cmnStreamAtomicWrite::StepFlushSibling, false},
      {cmnStreamAtomicWrite::StepReplace, false},       {cmnStreamAtomicWrite::StepReopen, true},
      {-1, true},
  };
  for (const auto &st : steps) {
    SCOPED_TRACE(st.step);
    HostWrite(target, old);
    cmnFileStream *file =
        new cmnFileStream(target.c_str(), 2, cmnFileStream::OpenAlways, 0, nullptr);
    file->seek(3, 0);
    FailingAtomic *s = new FailingAtomic(file, st.step);
    uint32_t n = 0;
    ASSERT_TRUE(s->write(fresh.data(), uint32_t(fresh.size()), n));
    rixtest::LogCapture log;
    EXPECT_EQ(st.step == -1, s->close());
    EXPECT_EQ(st.replaced ? whole : old, HostRead(target));
    if (st.step != -1) {
      EXPECT_TRUE(log.contains("cmnStreamAtomicWrite::close: Failed to "));
    }
    s->release();
    file->release();
    // Nothing is left beside the target.
    EXPECT_EQ((std::vector<std::string>{"target.bin"}), Listing(dir));
  }
}

}  // namespace
