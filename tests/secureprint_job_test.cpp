// Secure job files from PJLPinEncrypt and RSAEncrypt, taken apart and
// decrypted with OpenSSL's command-line tools (not the library's reader);
// then the library's reader on the same files, the failure roads, the job
// key and the module's exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/job_key.h"
#include "Libs/SecurePrintLib/secure_crypto.h"
#include "Libs/SecurePrintLib/secure_entry.h"
#include "Libs/SecurePrintLib/secure_reader.h"
#include "Libs/SecurePrintLib/secure_writer.h"
#include "pal/pal.h"
#include "raster/coder_frontends.h"
#include "support/secure_job_checker.h"
#include "support/test_paths.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

using namespace secureprint;

namespace {

const wchar_t kIn[] = L"c:\\sp\\job.prn";
const wchar_t kOut[] = L"c:\\sp\\secure.prn";
const wchar_t kPin[] = L"1234";
const std::u16string kPin16 = u"1234";
const std::string kTrailer("\x1b%-12345X@PJL EOJ\n\x1b%-12345", 26);

std::string Host(const wchar_t *path) { return winconfig::HostPath(path); }
bool Exists(const wchar_t *path) { return std::filesystem::exists(Host(path)); }

std::string Body(size_t n) {
  std::string body;
  for (size_t i = 0; i < n; ++i) body.push_back(char((i * 131 + 7) & 0xFF));
  return body;
}

const std::string kLanguage = "@PJL ENTER LANGUAGE=PCLXL\n";

class SecureJob : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::string(rixtest::BinaryDir()) + "/secureprint_job_work";
    std::filesystem::create_directories(work_);
    // A printer key pair and certificate; the RSAPublicKey the job end
    // would take from the certificate.
    const std::string key = work_ + "/key.pem", cert = work_ + "/cert.pem";
    rixtest::RunCommand("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " +
                        cert + " -subj /CN=printer -days 2");
    rixtest::RunCommand("openssl x509 -in " + cert + " -pubkey -noout | openssl rsa -pubin " +
                        "-RSAPublicKey_out -outform DER -out " + work_ + "/pub.der");
    publicKey_ = rixtest::ReadHostFile(work_ + "/pub.der");
  }
  void SetUp() override {
    ASSERT_GT(publicKey_.size(), 200u);
    std::filesystem::create_directories(Host(L"c:\\sp"));
    std::filesystem::remove(Host(kOut));
  }
  void TearDown() override {
    winconfig::CryptResetConfig();
    winconfig::SetDebugOutputSink(nullptr);
  }
  void WriteInput(const std::string &bytes) { rixtest::WriteHostFile(Host(kIn), bytes); }
  std::string Output() { return rixtest::ReadHostFile(Host(kOut)); }
  int Rsa(uint32_t mode, const std::wstring &key = L"0123456789abcdef0123456789abcdef") {
    return RSAEncrypt(kIn, kOut, key.c_str(), uint32_t(key.size()),
                      reinterpret_cast<const uint8_t *>(publicKey_.data()),
                      uint32_t(publicKey_.size()), 0, mode);
  }
  std::string Header(uint32_t n) {
    char text[200];
    return std::string(text, SecureHeaderText(n, text, sizeof(text)));
  }
  static std::string work_;
  static std::string publicKey_;
};
std::string SecureJob::work_;
std::string SecureJob::publicKey_;

TEST_F(SecureJob, TheFourteenHeaderTexts) {
  const uint32_t sizes[14] = {118, 145, 148, 175, 146, 173, 149, 149, 147, 147, 119, 146, 176, 174};
  for (uint32_t n = 1; n <= 14; ++n) {
    const std::string text = Header(n);
    EXPECT_EQ(text.size(), sizes[n - 1]) << n;
    EXPECT_EQ(text.rfind("@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n", 0), 0u) << n;
    EXPECT_EQ(text.substr(text.size() - 25), "%%EndOfSecurePrintHeader\n") << n;
  }
  EXPECT_EQ(Header(5),
            "@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n%%SecurePrintFormatVersion=1\n"
            "%%CredentialType=Password\n%%SecurePrintHoldType=STORE\n%%EndOfSecurePrintHeader\n");
  EXPECT_EQ(Header(7),
            "@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n%%SecurePrintFormatVersion=2\n"
            "%%CredentialType=DeviceIDKey\n%%SecurePrintHoldType=PRINT\n"
            "%%EndOfSecurePrintHeader\n");
  EXPECT_EQ(Header(14),
            "@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n%%SecurePrintFormatVersion=3\n"
            "%%CredentialType=SmartCard\n%%SecurePrintHoldType=STORE\n"
            "%%SecurePrintFileReplace=1\n%%EndOfSecurePrintHeader\n");
  char small[100];
  EXPECT_EQ(SecureHeaderText(1, small, sizeof(small)), 0u);
  EXPECT_EQ(SecureHeaderText(15, small, 200), 0u);
}

TEST_F(SecureJob, LineLengths) {
  const uint8_t text[] = "ab\ncd";
  EXPECT_EQ(PjlLineLength(0, text, 5), 3u);
  EXPECT_EQ(PjlLineLength(3, text, 5), 2u);
  EXPECT_EQ(PjlLineLength(5, text, 5), 0u);
  EXPECT_EQ(PjlLineLength(9, text, 5), 0u);
}

TEST_F(SecureJob, PinRoadProloguesModesAndHoldLines) {
  struct Case {
    const char *what;
    std::string prologue;  // before the language line
    int result;
    uint32_t header;
    std::string outputPrologue;
    std::string blankedPrologue;  // the input's prologue afterwards
  } cases[] = {
      {"plain", "@PJL JOB\n", 1, 1, "@PJL JOB\n", "@PJL JOB\n"},
      {"replace", "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n", 1, 2,
       "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n", "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n"},
      {"replace without blanks", "@PJL JOB\n@PJL SET DUPLICATEJOB=REPLACE\n", 1, 1,
       "@PJL JOB\n@PJL SET DUPLICATEJOB=REPLACE\n", "@PJL JOB\n@PJL SET DUPLICATEJOB=REPLACE\n"},
      {"private", "@PJL JOB\n@PJL SET HOLD=ON\n@PJL SET HOLDTYPE=PRIVATE\n@PJL SET X=1\n", 1, 3,
       "@PJL JOB\n@PJL SET HOLD=OFF\n@PJL SET X=1\n",
       "@PJL JOB\n@PJL COMMENT \" \"\n@PJL COMMENT \"          \"\n@PJL SET X=1\n"},
      {"private, type first, replace",
       "@PJL JOB\n@PJL SET HOLDTYPE=PRIVATE\n@PJL SET DUPLICATEJOB = REPLACE\n@PJL SET HOLD=ON\n",
       1, 4, "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n@PJL SET HOLD=OFF\n",
       "@PJL JOB\n@PJL COMMENT \"          \"\n@PJL SET DUPLICATEJOB = REPLACE\n"
       "@PJL COMMENT \" \"\n"},
      {"store", "@PJL JOB\n@PJL SET HOLD=STORE\n@PJL SET HOLDTYPE=PRIVATE\n", 1, 5,
       "@PJL JOB\n@PJL SET HOLD=OFF\n",
       "@PJL JOB\n@PJL COMMENT \"    \"\n@PJL COMMENT \"          \"\n"},
      {"store, replace",
       "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n@PJL SET HOLD=STORE\n@PJL SET HOLDTYPE=PRIVATE\n",
       1, 6, "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n@PJL SET HOLD=OFF\n",
       "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n@PJL COMMENT \"    \"\n"
       "@PJL COMMENT \"          \"\n"},
      {"hold without type", "@PJL JOB\n@PJL SET HOLD=ON\n", 0, 0, "", ""},
      {"type without hold", "@PJL JOB\n@PJL SET HOLDTYPE=PRIVATE\n", 0, 0, "", ""},
      {"CR LF line ends", "@PJL JOB\r\n@PJL SET HOLD=ON\r\n@PJL SET HOLDTYPE=PRIVATE\r\n", 0, 0,
       "", ""},
      {"language line first", "", 0, 0, "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = Body(700);
    const std::string input = c.prologue + kLanguage + body;
    WriteInput(input);
    rixtest::WriteHostFile(Host(kOut), "old output");
    ASSERT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), c.result);
    if (!c.result) {
      // Failures before the output is made leave it alone; later ones
      // remove it. No partial secure job is ever left.
      const bool early = c.prologue.find("\r") == std::string::npos && !c.prologue.empty();
      if (early) {
        EXPECT_EQ(Output(), "old output");
      } else {
        EXPECT_FALSE(Exists(kOut));
      }
      continue;
    }
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_EQ(parts.prologue, c.outputPrologue + kLanguage.substr(0, 0));
    EXPECT_EQ(parts.header, Header(c.header));
    EXPECT_EQ(parts.trailer, kTrailer);
    EXPECT_EQ(parts.cms[0], '\x30');
    const std::string blanked = c.blankedPrologue + kLanguage + body;
    EXPECT_EQ(rixtest::ReadHostFile(Host(kIn)), blanked);
    EXPECT_EQ(parts.declaredLength, blanked.size());
    EXPECT_EQ(parts.ciphertext.size(), 16 * (blanked.size() / 16 + 1));
    rixtest::DecryptResult r = rixtest::DecryptPinJob(parts, kPin16, work_);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(uint8_t(r.keyBlock[0]), 0x20);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(uint8_t(r.keyBlock[1 + i]), uint8_t(~r.keyBlock[4 + i]));
    EXPECT_EQ(r.plaintext, blanked);
  }
}

TEST_F(SecureJob, PinRoadHashFallbackAndLongPins) {
  struct Case {
    const char *what;
    bool sha1Only;
    std::u16string pin;
  } cases[] = {
      {"SHA-1 provider", true, u"1234"},
      {"64-byte PIN is the HMAC key", false, std::u16string(32, u'7')},
      {"66-byte PIN is hashed first", false, std::u16string(33, u'7')},
      {"66-byte PIN with SHA-1", true, std::u16string(33, u'\u00e9')},
      // An element that is no UTF-16 unit goes in as U+FFFD, as every wide
      // text that crosses as UTF-16 does, not cut to its low 16 bits.
      {"element above 0xFFFF", false, u"12\uFFFD4"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_W, c.sha1Only);
    winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_XP_W, c.sha1Only);
    const std::string input = "@PJL JOB\n" + kLanguage + Body(333);
    WriteInput(input);
    std::wstring pin(c.pin.begin(), c.pin.end());
    if (c.pin == u"12\uFFFD4") pin[2] = wchar_t(0x1F600);
    ASSERT_EQ(PJLPinEncrypt(kIn, kOut, pin.c_str(), uint32_t(pin.size())), 1);
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_EQ(parts.leaves[6].first.value.find("SHA256") != std::string::npos, !c.sha1Only);
    rixtest::DecryptResult r = rixtest::DecryptPinJob(parts, c.pin, work_);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.plaintext, input);
  }
}

TEST_F(SecureJob, CiphertextSizesAcrossThePieceBoundary) {
  const std::string head = "@PJL JOB\n" + kLanguage;
  for (size_t n : {size_t(47), size_t(48), size_t(262144), size_t(262145), size_t(262159),
                   size_t(262160), size_t(3 * 262144 + 5)}) {
    SCOPED_TRACE(n);
    const std::string input = head + Body(n - head.size());
    WriteInput(input);
    ASSERT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 1);
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_EQ(parts.ciphertext.size(), 16 * (n / 16 + 1));
    rixtest::DecryptResult r = rixtest::DecryptPinJob(parts, kPin16, work_);
    EXPECT_EQ(r.plaintext, input);
  }
}

TEST_F(SecureJob, RsaRoadBothModes) {
  struct Case {
    const char *what;
    uint32_t mode;
    std::string prologue;
    uint32_t header;
  } cases[] = {
      {"device key", 0, "@PJL JOB\n@PJL SET HOLDTYPE=PRIVATE\n", 7},
      {"smart card, private", 1, "@PJL JOB\n@PJL SET HOLDTYPE=PRIVATE\n", 8},
      {"smart card, append", 1, "@PJL JOB\n@PJL SET DUPLICATEJOB=APPEND\n", 9},
      {"smart card, replace", 1, "@PJL JOB\n@PJL SET DUPLICATEJOB = REPLACE\n", 9},
      {"smart card, print", 1, "@PJL JOB\n@PJL SET HOLD=ON\n", 10},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string input = c.prologue + kLanguage + Body(5000);
    WriteInput(input);
    std::vector<std::wstring> debug;
    winconfig::SetDebugOutputSink([&](const std::wstring &t) { debug.push_back(t); });
    const std::wstring key = GenerateSymmetricKey();
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(Rsa(c.mode, key), 1);
    EXPECT_EQ(debug, std::vector<std::wstring>{L"RSAEncrypt Ended successfully"});
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_EQ(parts.prologue, c.prologue);  // the RSA road keeps the hold lines
    EXPECT_EQ(parts.header, Header(c.header));
    EXPECT_EQ(parts.trailer, kTrailer);
    EXPECT_EQ(rixtest::ReadHostFile(Host(kIn)), input);
    ASSERT_EQ(parts.leaves.size(), 13u);
    EXPECT_EQ(parts.leaves[3].second, publicKey_);  // the recipient identifier
    EXPECT_EQ(parts.leaves[8].second.size(), 256u);
    rixtest::DecryptResult r = rixtest::DecryptRsaJob(parts, work_ + "/key.pem", work_);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.contentKey, std::string(key.begin(), key.end()));
    EXPECT_EQ(r.plaintext, input);
  }
}

TEST_F(SecureJob, FailureRoads) {
  const std::string input = "@PJL JOB\n" + kLanguage + Body(100);
  const uint8_t *pub = reinterpret_cast<const uint8_t *>(publicKey_.data());
  const uint32_t pubLength = uint32_t(publicKey_.size());
  const std::wstring key = L"0123456789abcdef0123456789abcdef";
  const std::string notRsa = publicKey_.substr(0, 40);
  struct Case {
    const char *what;
    std::function<int()> call;
    bool outputKept;  // the old output file is still there
  } cases[] = {
      {"PIN: no input path", [&] { return PJLPinEncrypt(nullptr, kOut, kPin, 4); }, true},
      {"PIN: no output path", [&] { return PJLPinEncrypt(kIn, nullptr, kPin, 4); }, true},
      {"PIN: no PIN", [&] { return PJLPinEncrypt(kIn, kOut, nullptr, 4); }, true},
      {"PIN: length 0", [&] { return PJLPinEncrypt(kIn, kOut, kPin, 0); }, true},
      {"PIN: input missing", [&] { return PJLPinEncrypt(L"c:\\sp\\none", kOut, kPin, 4); }, true},
      {"RSA: no key text",
       [&] { return RSAEncrypt(kIn, kOut, nullptr, 32, pub, pubLength, 0, 0); }, true},
      {"RSA: no public key",
       [&] { return RSAEncrypt(kIn, kOut, key.c_str(), 32, nullptr, 0, 0, 0); }, true},
      {"RSA: public key length 0",
       [&] { return RSAEncrypt(kIn, kOut, key.c_str(), 32, pub, 0, 0, 0); }, true},
      {"RSA: mode 2", [&] { return RSAEncrypt(kIn, kOut, key.c_str(), 32, pub, pubLength, 0, 2); },
       true},
      {"RSA: key text of 31", [&] { return RSAEncrypt(kIn, kOut, key.c_str(), 31, pub, pubLength, 0, 0); },
       true},
      {"RSA: not an RSAPublicKey",
       [&] {
         return RSAEncrypt(kIn, kOut, key.c_str(), 32,
                           reinterpret_cast<const uint8_t *>(notRsa.data()), 40, 0, 1);
       },
       false},
      {"RSA: a certificate instead of the key",
       [&] {
         const std::string cert = rixtest::RunCommand("openssl x509 -in " + work_ +
                                                      "/cert.pem -outform DER").output;
         return RSAEncrypt(kIn, kOut, key.c_str(), 32,
                           reinterpret_cast<const uint8_t *>(cert.data()), uint32_t(cert.size()),
                           0, 0);
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    WriteInput(input);
    rixtest::WriteHostFile(Host(kOut), "old output");
    EXPECT_EQ(c.call(), 0);
    if (c.outputKept) {
      EXPECT_EQ(Output(), "old output");
    } else {
      EXPECT_FALSE(Exists(kOut));
    }
    EXPECT_EQ(rixtest::ReadHostFile(Host(kIn)), input);
  }
  // No provider at all: both roads fail; the output never stays behind.
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_KEYSET_NOT_DEF);
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_XP_W, NTE_KEYSET_NOT_DEF);
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 0);
  EXPECT_EQ(Rsa(0), 0);
  EXPECT_FALSE(Exists(kOut) && Output() != "old output");
  // Only the prototype provider: everything runs on it.
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_XP_W, 0);
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 1);
  EXPECT_EQ(rixtest::DecryptPinJob(rixtest::SplitSecureJob(Output(), work_), kPin16, work_).plaintext,
            input);
  // A damaged key set on the Enhanced provider: the retry with a new key
  // set succeeds.
  winconfig::CryptResetConfig();
  winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_BAD_KEYSET);
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 1);
  winconfig::CryptResetConfig();
  // A failing random generator.
  winconfig::SetRandomSource([](uint8_t *, size_t) { return false; });
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 0);
  EXPECT_EQ(Rsa(0), 0);
  winconfig::SetRandomSource(nullptr);
  // A language line shorter than 20 bytes: the job ends inside it.
  WriteInput("@PJL JOB\n@PJL ENTER LANGUAGE");
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 0);
  EXPECT_FALSE(Exists(kOut));
  // No language line in the first 32 KB.
  WriteInput(std::string(40000, 'x') + "\n" + kLanguage);
  rixtest::WriteHostFile(Host(kOut), "old output");
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 0);
  EXPECT_EQ(Rsa(1), 0);
  EXPECT_EQ(Output(), "old output");
  // Nothing leaks on any of these roads.
  EXPECT_EQ(winconfig::CryptHandleCount(), 0u);
}

TEST_F(SecureJob, ContentReadsAndEncryptionsThatFailLeaveNoJob) {
  // Three pieces of 256 KB. During the first encryption the job shrinks
  // (the second piece then reads short), or an encryption fails; the call
  // answers 0 and no partial secure job stays behind, on both roads and in
  // the content encryption alone.
  const std::string input = "@PJL JOB\n" + kLanguage + Body(3 * 262144);
  struct Case {
    const char *what;
    std::function<bool(int call)> hook;  // false fails that encryption
    int calls;                           // content encryptions reached
  } cases[] = {
      {"input shrinks",
       [&](int call) {
         if (call == 1) std::filesystem::resize_file(Host(kIn), 300000);
         return true;
       },
       1},
      {"second encryption fails", [](int call) { return call != 2; }, 2},
      {"last encryption fails", [](int call) { return call != 3; }, 3},
  };
  for (const Case &c : cases) {
    for (int road = 0; road < 3; ++road) {
      SCOPED_TRACE(std::string(c.what) + " / road " + std::to_string(road));
      WriteInput(input);
      std::filesystem::remove(Host(kOut));
      int calls = 0;
      AesKeyHolder holder;
      if (road == 2) {
        const uint8_t key[32] = {1, 2, 3};
        ASSERT_EQ(AcquireAesProvider(&holder), 1);
        ASSERT_EQ(AesImportKey(&holder, key, 32), 1);
        ASSERT_EQ(SetKeyIv(&holder, nullptr, 0, 1), 1);
        rixtest::WriteHostFile(Host(kOut), "header and CMS block");
      }
      // Only the content encryption counts: the key wrap's single
      // encryption happens before it.
      bool content = road != 0;
      winconfig::CryptSetEncryptHook([&] {
        if (!content) {
          content = true;
          return true;
        }
        return c.hook(++calls);
      });
      const int result = road == 0   ? PJLPinEncrypt(kIn, kOut, kPin, 4)
                         : road == 1 ? Rsa(1)
                                     : EncryptFileAppend(holder.key, kIn, kOut);
      winconfig::CryptSetEncryptHook(nullptr);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(calls, c.calls);
      EXPECT_FALSE(Exists(kOut));
    }
  }
  // A content encryption whose input cannot be opened removes its output
  // as well.
  AesKeyHolder holder;
  const uint8_t key[32] = {4, 5, 6};
  ASSERT_EQ(AcquireAesProvider(&holder), 1);
  ASSERT_EQ(AesImportKey(&holder, key, 32), 1);
  rixtest::WriteHostFile(Host(kOut), "header and CMS block");
  EXPECT_EQ(EncryptFileAppend(holder.key, L"c:\\sp\\none", kOut), 0);
  EXPECT_FALSE(Exists(kOut));
}

TEST_F(SecureJob, EveryFailedAllocationFailsCleanly) {
  // Each allocation of both roads fails in turn: the call answers 0 and
  // leaves no output file, or succeeds with a job that decrypts.
  const std::string input = "@PJL JOB\n@PJL SET HOLD=ON\n@PJL SET HOLDTYPE=PRIVATE\n" +
                            kLanguage + Body(100);
  const std::wstring key = L"0123456789abcdef0123456789abcdef";
  const uint8_t *pub = reinterpret_cast<const uint8_t *>(publicKey_.data());
  const uint32_t pubLength = uint32_t(publicKey_.size());
  for (int road = 0; road < 2; ++road) {
    bool succeeded = false;
    for (uint32_t n = 0; n < 400 && !succeeded; ++n) {
      SCOPED_TRACE(std::to_string(road) + "/" + std::to_string(n));
      WriteInput(input);
      std::filesystem::remove(Host(kOut));
      PalSetAllocFailAt(PalGetAllocCount() + n);
      const int result = road == 0 ? PJLPinEncrypt(kIn, kOut, kPin, 4)
                                   : RSAEncrypt(kIn, kOut, key.c_str(), 32, pub, pubLength, 0, 1);
      PalSetAllocFailAt(0);
      succeeded = result == 1;
      EXPECT_EQ(Exists(kOut), succeeded);
    }
    EXPECT_TRUE(succeeded) << road;
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
    ASSERT_TRUE(parts.ok) << parts.error;
    if (road == 0) {
      EXPECT_NE(rixtest::DecryptPinJob(parts, kPin16, work_).plaintext, "");
    } else {
      EXPECT_NE(rixtest::DecryptRsaJob(parts, work_ + "/key.pem", work_).plaintext, "");
    }
  }
  EXPECT_EQ(winconfig::CryptHandleCount(), 0u);
}

TEST_F(SecureJob, OutputIsNeverWrittenThroughALink) {
  WriteInput("@PJL JOB\n" + kLanguage + Body(100));
  const std::string victim = work_ + "/victim";
  rixtest::WriteHostFile(victim, "precious");
  std::filesystem::remove(Host(kOut));
  std::filesystem::create_symlink(victim, Host(kOut));
  PJLPinEncrypt(kIn, kOut, kPin, 4);
  EXPECT_EQ(rixtest::ReadHostFile(victim), "precious");
}

TEST_F(SecureJob, DebugStringsOfThePinExport) {
  WriteInput("@PJL JOB\n" + kLanguage + Body(10));
  std::vector<std::wstring> debug;
  winconfig::SetDebugOutputSink([&](const std::wstring &t) { debug.push_back(t); });
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 1);
  EXPECT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 0), 0);
  EXPECT_EQ(RSAEncrypt(nullptr, kOut, L"k", 1, nullptr, 0, 0, 0), 0);
  const std::vector<std::wstring> want = {
      L"RSA ENcrypt: 1 \n ", L"RSAEncrypt Ended successfully", L"RSA ENcrypt: 0 \n ",
      L"RSAEncrypt Ended successfully", L"RSAEncrypt failed"};
  EXPECT_EQ(debug, want);
}

TEST_F(SecureJob, ReaderOpensWhatTheWriterMakes) {
  const std::string input = "@PJL JOB\n" + kLanguage + Body(300000);
  WriteInput(input);
  ASSERT_EQ(PJLPinEncrypt(kIn, kOut, kPin, 4), 1);
  rixtest::SecureJobParts parts = rixtest::SplitSecureJob(Output(), work_);
  const wchar_t cmsPath[] = L"c:\\sp\\encrypted.pjl";
  ASSERT_EQ(SecurePrintExtractCms(kOut, cmsPath, 1), 1);
  const std::string cms = rixtest::ReadHostFile(Host(cmsPath));
  EXPECT_EQ(cms, parts.cms + parts.ciphertext);
  EXPECT_EQ(SecurePrintCmsLength(reinterpret_cast<const uint8_t *>(cms.data()), 4096),
            cms.size());
  ASSERT_EQ(SecurePrintExtractCms(kOut, L"c:\\sp\\unstripped", 0), 1);
  EXPECT_EQ(rixtest::ReadHostFile(Host(L"c:\\sp\\unstripped")), cms + kTrailer);
  // Right PIN: the whole job back, in pieces of 65,536 bytes and a few
  // odd sizes that keep the chain.
  for (uint32_t piece : {65536u, 100000u, 4000u}) {
    SecurePrintContext *job = nullptr;
    ASSERT_EQ(SecurePrintOpenJob(cmsPath, kPin, 4, &job), 1);
    std::string plain;
    std::vector<uint8_t> buffer(piece);
    for (;;) {
      uint32_t length = piece;
      ASSERT_EQ(SecureJobReadDecrypt(job, buffer.data(), &length), 1);
      if (length == 0) break;
      plain.append(reinterpret_cast<const char *>(buffer.data()), length);
    }
    EXPECT_EQ(plain, input) << piece;
    // A handle that is already set is refused and kept.
    SecurePrintContext *kept = job;
    EXPECT_EQ(SecurePrintOpenJob(cmsPath, kPin, 4, &job), 0);
    EXPECT_EQ(job, kept);
    SecurePrintCloseJob(job);
  }
  SecurePrintContext *job = nullptr;
  EXPECT_EQ(SecurePrintOpenJob(cmsPath, L"1235", 4, &job), 0);
  EXPECT_NE(job, nullptr);  // set even after a failed open
  SecurePrintCloseJob(job);
  SecurePrintCloseJob(nullptr);
  EXPECT_EQ(SecurePrintVerifyPassword(L"c:\\sp", L"1234"), 1);
  EXPECT_EQ(SecurePrintVerifyPassword(L"c:\\sp", L"4321"), 0);
  EXPECT_EQ(SecurePrintVerifyPassword(std::wstring(497, L'a').c_str(), L"1234"), 0);
  EXPECT_EQ(SecurePrintVerifyPassword(L"c:\\nowhere", L"1234"), 0);
  // An iteration count above 100,000 fails before any hashing.
  std::string changed = cms;
  const std::string count("\x02\x04\x00\x00\x03\xe8", 6);
  const size_t at = changed.find(count);
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 6, std::string("\x02\x04\x00\x01\x86\xa1", 6));
  rixtest::WriteHostFile(Host(L"c:\\sp\\encrypted.pjl"), changed);
  EXPECT_EQ(SecurePrintVerifyPassword(L"c:\\sp", L"1234"), 0);
  EXPECT_EQ(SecurePrintReturnOne(), 1);
  EXPECT_EQ(SecurePrintReturnZero(), 0);
  EXPECT_EQ(winconfig::CryptHandleCount(), 0u);
}

TEST_F(SecureJob, JobKey) {
  const std::wstring a = GenerateSymmetricKey(), b = GenerateSymmetricKey();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of(L"0123456789abcdef"), std::wstring::npos);
  EXPECT_NE(a, b);
  winconfig::SetRandomSource([](uint8_t *buffer, size_t length) {
    for (size_t i = 0; i < length; ++i) buffer[i] = i % 2 ? 0xF0 : 0x0A;
    return true;
  });
  EXPECT_EQ(GenerateSymmetricKey(), L"0af00af00af00af00af00af00af00af0");
  winconfig::SetRandomSource([](uint8_t *, size_t) { return false; });
  EXPECT_EQ(GenerateSymmetricKey(), L"");
  winconfig::SetRandomSource(nullptr);
  winconfig::BCryptSetOpenFailure(STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GenerateSymmetricKey(), L"");
  winconfig::BCryptSetOpenFailure(STATUS_SUCCESS);
  EXPECT_EQ(winconfig::BCryptOpenCount(), 0u);
}

TEST_F(SecureJob, ForwardersAndModuleExports) {
  const std::string input = "@PJL JOB\n" + kLanguage + Body(64);
  WriteInput(input);
  ASSERT_EQ(PJLPinEncryptForward(kIn, kOut, kPin, 4), 1);
  EXPECT_EQ(rixtest::DecryptPinJob(rixtest::SplitSecureJob(Output(), work_), kPin16, work_).plaintext,
            input);
  const std::wstring key = L"0123456789abcdef0123456789abcdef";
  ASSERT_EQ(RSAEncryptForward(kIn, kOut, key.c_str(), 32,
                              reinterpret_cast<const uint8_t *>(publicKey_.data()),
                              uint32_t(publicKey_.size()), 0, 1),
            1);
  EXPECT_EQ(rixtest::DecryptRsaJob(rixtest::SplitSecureJob(Output(), work_), work_ + "/key.pem",
                                   work_).plaintext,
            input);
  // The module stays mapped, as the test host keeps it (its stand-in
  // tables live for the process).
  void *module = dlopen(rixtest::ModulePath(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  EXPECT_NE(dlsym(module, "PJLPinEncrypt"), nullptr);
  EXPECT_NE(dlsym(module, "RSAEncrypt"), nullptr);
}

}  // namespace
