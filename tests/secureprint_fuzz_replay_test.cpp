// Replays the secure job reader's fuzz corpus (fuzz/corpus/secure) through
// the fuzz target's entry with the regular compiler, plus damaged inputs
// too large or too regular for the corpus. The corpus itself is made by
// the disabled test at the end (run it with --gtest_also_run_disabled_tests
// after a format change).
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/secure_entry.h"
#include "Libs/SecurePrintLib/secure_writer.h"
#include "fuzz/secure_job_fuzz.h"
#include "support/secure_job_checker.h"
#include "support/test_paths.h"
#include "winapi/winconfig.h"

namespace {

const std::string kCorpus = std::string(rixtest::SourceDir()) + "/fuzz/corpus/secure";

int FuzzOne(const std::string &bytes) {
  return rixfuzz::FuzzSecureJob(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

TEST(SecureFuzzCorpus, EveryInputRunsCleanly) {
  std::vector<std::string> files;
  if (DIR *d = opendir(kCorpus.c_str())) {
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] != '.') files.push_back(kCorpus + "/" + e->d_name);
    }
    closedir(d);
  }
  ASSERT_FALSE(files.empty());
  for (const std::string &file : files) EXPECT_EQ(FuzzOne(rixtest::ReadHostFile(file)), 0) << file;
}

TEST(SecureFuzzCorpus, ReachesTheDecryption) {
  // The corpus holds a CMS file that the fuzz entry's PIN opens, so the
  // fuzzer starts from inputs that get through to the content.
  const std::string bytes = rixtest::ReadHostFile(kCorpus + "/pin-cms");
  const std::wstring path = rixfuzz::FuzzTempPath(L"secure-fuzz-check.bin");
  rixtest::WriteHostFile(winconfig::HostPath(path.c_str()), bytes);
  secureprint::SecurePrintContext *job = nullptr;
  EXPECT_EQ(secureprint::SecurePrintOpenJob(path.c_str(), L"1234", 4, &job), 1);
  std::vector<uint8_t> buffer(65536);
  uint32_t length = uint32_t(buffer.size());
  EXPECT_EQ(secureprint::SecureJobReadDecrypt(job, buffer.data(), &length), 1);
  EXPECT_GT(length, 300u);
  secureprint::SecurePrintCloseJob(job);
  DeleteFileW(path.c_str());
}

TEST(SecureFuzzCorpus, GeneratedExtremes) {
  std::vector<std::string> inputs;
  // Huge declared lengths and counts, deep nesting, many elements.
  inputs.push_back(std::string("\x30\x84\xff\xff\xff\xff\x06\x09", 8));
  inputs.push_back(std::string("\x30\x84\x7f\xff\xff\xff") + std::string(4000, '\x05'));
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += std::string("\x30\x84\x00\x00\x10\x00", 6);
  inputs.push_back(deep);
  std::string many("\x30\x82\x0f\xa0", 4);
  for (int i = 0; i < 2000; ++i) many += std::string("\x05\x00", 2);
  inputs.push_back(many);
  inputs.push_back("%%EndOfSecurePrintHeader\n");
  inputs.push_back("%%EndOfSecurePrintHeader");
  inputs.push_back("");
  for (const std::string &input : inputs) EXPECT_EQ(FuzzOne(input), 0);
}

// Writes the corpus: secure jobs of both roads, their CMS files and cuts.
TEST(SecureFuzzCorpus, DISABLED_WriteCorpus) {
  std::filesystem::create_directories(kCorpus);
  std::filesystem::create_directories(winconfig::HostPath(L"c:\\sp"));
  const wchar_t in[] = L"c:\\sp\\fuzzjob.prn", out[] = L"c:\\sp\\fuzzjob.sec",
                cms[] = L"c:\\sp\\fuzzjob.cms";
  std::string body;
  for (int i = 0; i < 300; ++i) body.push_back(char(i * 7));
  rixtest::WriteHostFile(winconfig::HostPath(in),
                         "@PJL JOB\n@PJL SET HOLD=ON\n@PJL SET HOLDTYPE=PRIVATE\n"
                         "@PJL ENTER LANGUAGE=PCLXL\n" + body);
  ASSERT_EQ(PJLPinEncrypt(in, out, L"1234", 4), 1);
  ASSERT_EQ(secureprint::SecurePrintExtractCms(out, cms, 1), 1);
  const std::string job = rixtest::ReadHostFile(winconfig::HostPath(out));
  const std::string file = rixtest::ReadHostFile(winconfig::HostPath(cms));
  rixtest::WriteHostFile(kCorpus + "/pin-job", job);
  rixtest::WriteHostFile(kCorpus + "/pin-cms", file);
  rixtest::WriteHostFile(kCorpus + "/pin-cms-head", file.substr(0, 200));
  rixtest::WriteHostFile(kCorpus + "/pin-cms-short-content", file.substr(0, file.size() - 40));
  const std::string key = rixtest::RunCommand(
      "openssl genrsa 1024 2>/dev/null | openssl rsa -RSAPublicKey_out -outform DER").output;
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(RSAEncrypt(in, out, L"0123456789abcdef0123456789abcdef", 32,
                       reinterpret_cast<const uint8_t *>(key.data()), uint32_t(key.size()), 0, 1),
            1);
  ASSERT_EQ(secureprint::SecurePrintExtractCms(out, cms, 1), 1);
  rixtest::WriteHostFile(kCorpus + "/rsa-cms", rixtest::ReadHostFile(winconfig::HostPath(cms)));
}

}  // namespace
