// The private files of the security stand-ins (stored credentials, DPAPI
// master keys) are read whole or not at all: sized in 64 bits, no larger
// than the largest record they can hold, and read to their very end. The
// large files are sparse, so 4 GiB and more costs nothing on disk.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "winapi/credential.h"
#include "winapi/dpapi.h"
#include "winapi/lasterror.h"
#include "winapi/localmem.h"
#include "winapi/token.h"
#include "winapi/user_store.h"
#include "winapi/winconfig.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t k4GiB = uint64_t(1) << 32;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::Reset();
    winconfig::SetProcessUser(kUser);
    ASSERT_EQ(0u, winapi::UserStoreFolder(kUser, "credentials", credentials_));
    ASSERT_EQ(0u, winapi::UserStoreFolder(kUser, "dpapi", dpapi_));
    fs::remove_all(credentials_);
    fs::remove_all(dpapi_);
    ASSERT_EQ(0u, winapi::UserStoreFolder(kUser, "credentials", credentials_));
    ASSERT_EQ(0u, winapi::UserStoreFolder(kUser, "dpapi", dpapi_));
  }
  void TearDown() override {
    fs::remove_all(credentials_);
    fs::remove_all(dpapi_);
    winconfig::Reset();
  }

  // The one credential file of the user's store.
  std::string CredentialFile() {
    std::vector<std::string> files;
    for (const auto &entry : fs::directory_iterator(credentials_)) files.push_back(entry.path());
    EXPECT_EQ(1u, files.size());
    return files.empty() ? std::string() : files[0];
  }

  // CredReadW's answer: the blob, or "error N".
  static std::string Read(const wchar_t *target) {
    PCREDENTIALW read = nullptr;
    SetLastError(0);
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &read)) return "error " + std::to_string(GetLastError());
    std::string blob(reinterpret_cast<char *>(read->CredentialBlob), read->CredentialBlobSize);
    CredFree(read);
    return blob;
  }

  // The file's bytes, and the file put back to them (in place: same mode).
  static std::string Contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void PutBack(const std::string &path, const std::string &bytes) {
    fs::resize_file(path, 0);
    std::ofstream(path, std::ios::binary) << bytes;
  }

  static constexpr const wchar_t *kUser = L"sizer";
  std::string credentials_, dpapi_;
};

BOOL Write(const wchar_t *target, const std::wstring &comment, const std::wstring &alias,
           const std::wstring &user, const std::string &blob) {
  CREDENTIALW c = {};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = const_cast<wchar_t *>(target);
  c.Comment = const_cast<wchar_t *>(comment.c_str());
  c.TargetAlias = const_cast<wchar_t *>(alias.c_str());
  c.UserName = const_cast<wchar_t *>(user.c_str());
  c.CredentialBlobSize = DWORD(blob.size());
  c.CredentialBlob = reinterpret_cast<BYTE *>(const_cast<char *>(blob.data()));
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  return CredWriteW(&c, 0);
}

const std::string kInvalid = "error " + std::to_string(ERROR_INVALID_DATA);

TEST_F(PrivateFiles, CredentialFilesOfEverySizeAroundTheLargestRecord) {
  // The largest record CredWriteW makes is read back whole.
  const std::wstring target(CRED_MAX_GENERIC_TARGET_NAME_LENGTH, L't');
  const std::string blob(CRED_MAX_CREDENTIAL_BLOB_SIZE, 'b');
  ASSERT_TRUE(Write(target.c_str(), std::wstring(CRED_MAX_STRING_LENGTH, L'c'),
                    std::wstring(CRED_MAX_STRING_LENGTH, L'a'),
                    std::wstring(CRED_MAX_USERNAME_LENGTH, L'u'), blob));
  const std::string file = CredentialFile();
  const std::string record = Contents(file);
  const uint64_t largest = record.size();
  EXPECT_TRUE(Read(target.c_str()) == blob);

  // A file that is the record and more, or less, is no record. The sparse
  // file of 4 GiB + the record's size was once read as the record alone.
  for (uint64_t size : {largest + 1, k4GiB + largest, k4GiB, largest - 1}) {
    SCOPED_TRACE(size);
    fs::resize_file(file, size);
    EXPECT_EQ(kInvalid, Read(target.c_str()));
    PutBack(file, record);
    EXPECT_TRUE(Read(target.c_str()) == blob) << "the record, whole again";
  }
}

TEST_F(PrivateFiles, ASmallCredentialBeyondFourGiB) {
  ASSERT_TRUE(Write(L"QZ.SEL.Job", L"", L"", L"alice", "secret"));
  const std::string file = CredentialFile();
  const uint64_t size = fs::file_size(file);
  fs::resize_file(file, k4GiB + size);
  EXPECT_EQ(kInvalid, Read(L"QZ.SEL.Job"));
  // A blob that is kept while the rest is replaced is not taken from it.
  CREDENTIALW keep = {};
  keep.Type = CRED_TYPE_GENERIC;
  keep.TargetName = const_cast<wchar_t *>(L"QZ.SEL.Job");
  keep.Persist = CRED_PERSIST_LOCAL_MACHINE;
  SetLastError(0);
  EXPECT_FALSE(CredWriteW(&keep, CRED_PRESERVE_CREDENTIAL_BLOB));
  EXPECT_EQ(DWORD(ERROR_INVALID_DATA), GetLastError());
  EXPECT_TRUE(CredDeleteW(L"QZ.SEL.Job", CRED_TYPE_GENERIC, 0)) << "the file can still go";
}

TEST_F(PrivateFiles, AMasterKeyBeyondFourGiBOpensNothing) {
  std::string clear = "4711";
  DATA_BLOB in{DWORD(clear.size()), reinterpret_cast<BYTE *>(clear.data())}, blob{};
  ASSERT_TRUE(CryptProtectData(&in, L"pin", nullptr, nullptr, nullptr, 0, &blob));
  auto unprotect = [&]() -> std::string {
    DATA_BLOB out{};
    SetLastError(0);
    if (!CryptUnprotectData(&blob, nullptr, nullptr, nullptr, nullptr, 1, &out))
      return "error " + std::to_string(GetLastError());
    std::string text(reinterpret_cast<char *>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return text;
  };
  const std::string key = dpapi_ + "/master.key";
  const std::string keyBytes = Contents(key);
  ASSERT_EQ(32u, keyBytes.size());
  // Its first 32 bytes are still the key, which a 32-bit size read alone.
  for (uint64_t size : {k4GiB + 32, uint64_t(33), uint64_t(31)}) {
    SCOPED_TRACE(size);
    fs::resize_file(key, size);
    EXPECT_EQ(kInvalid, unprotect());
    PutBack(key, keyBytes);
    EXPECT_EQ(clear, unprotect());
  }
  LocalFree(blob.pbData);
}

TEST(PrivateFileRead, AFileLongerThanItsSizeIsNotTakenAsItsSize) {
  // The kernel sizes this owner-only file as 0 bytes but reads it as the
  // process's environment (never empty under the test runner): the read
  // does not end where the size said.
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(DWORD(ERROR_READ_FAULT), winapi::ReadPrivateFile("/proc/self/environ", 4096, bytes));
  EXPECT_TRUE(bytes.empty());
}

}  // namespace
