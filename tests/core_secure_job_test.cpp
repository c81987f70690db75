// Secure jobs at the job end, through the test host in process: PIN,
// device-key and smart-card jobs are decrypted with OpenSSL's command-line
// tools (not the library's reader) and must equal the plain job the same
// page gives; every failure road ends in a failure result with its line,
// and no temporary file is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/job_end_seams.h"
#include "core/job_spool.h"
#include "core/output.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "core/secure_job.h"
#include "core_test_host.h"
#include "src/CredentialManagerLib/CredentialManagerLib.h"
#include "src/CredentialManagerLib/CredentialManagerLibImpl.h"
#include "support/rixhost_jobs.h"
#include "support/secure_job_checker.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/token.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

const wchar_t kTarget[] = L"PrintPin/alice";
const wchar_t kUser[] = L"alice";

std::string Text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

std::string Ticket(bool encrypt) {
  std::string t =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
      "printschemaframework\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:qz=\"http://schemas.verdanel.example/ptpc/2006/1\" version=\"1\">\n";
  if (encrypt) {
    t += "<psf:Feature name=\"qz:JobStoragePrivateSecure\">"
         "<psf:Option name=\"qz:PrivateSecureEncryptJob\"/></psf:Feature>\n";
  }
  t += "<psf:ParameterInit name=\"qz:JobEncryptionMethodResourceKey\">"
       "<psf:Value xsi:type=\"xsd:string\">PrintPin/alice</psf:Value></psf:ParameterInit>\n"
       "</psf:PrintTicket>\n";
  return t;
}

// The names of the files in the stand-in's temporary folder.
std::set<std::string> TempFiles() {
  wchar_t folder[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  std::set<std::string> names;
  const std::string host = winconfig::HostPath(folder);
  if (!std::filesystem::exists(host)) return names;
  for (const auto &entry : std::filesystem::directory_iterator(host))
    names.insert(entry.path().filename().string());
  return names;
}

// Two jobs of the same page are the same but for the job's own GUID (an
// encrypted job's spool file takes a GUID before the job header does).
bool SameJob(std::string a, std::string b) {
  const std::string key = "JobAcct5=";
  for (std::string *s : {&a, &b}) {
    size_t at = s->find(key);
    if (at != std::string::npos) s->replace(at + key.size(), 36, 36, '-');
  }
  return a == b;
}

class SecureJobEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = std::string(rixtest::BinaryDir()) + "/core_secure_job_work";
    std::filesystem::create_directories(work_);
    // The printer's key pair and certificate, an older printer's with a key
    // of 1024 bits (the smallest taken), and a certificate whose key is too
    // short to be taken.
    const std::string req = "openssl req -x509 -nodes -subj /CN=printer -days 30 -outform DER ";
    ASSERT_EQ(rixtest::RunCommand(req + "-newkey rsa:2048 -keyout " + work_ + "/key.pem -out " +
                                  work_ + "/cert.der 2>/dev/null")
                  .status,
              0);
    ASSERT_EQ(rixtest::RunCommand(req + "-newkey rsa:1024 -keyout " + work_ + "/key1024.pem -out " +
                                  work_ + "/cert1024.der 2>/dev/null")
                  .status,
              0);
    ASSERT_EQ(rixtest::RunCommand(req + "-newkey rsa:512 -keyout " + work_ + "/short.pem -out " +
                                  work_ + "/short.der 2>/dev/null")
                  .status,
              0);
    certificate_ = Base64Of(work_ + "/cert.der");
    certificate1024_ = Base64Of(work_ + "/cert1024.der");
    shortCertificate_ = Base64Of(work_ + "/short.der");
  }
  static std::wstring Base64Of(const std::string &path) {
    const std::string text = rixtest::RunCommand("base64 -w0 " + path).output;
    return std::wstring(text.begin(), text.end());
  }

  void SetUp() override {
    settings_.ticket.clear();
    coretest::InstallSamplePrinter();
    winconfig::RegistryLoadText("REGEDIT4\n\n" + rixhost::RegistryOverlay(settings_));
    token_ = winconfig::MakeUserToken(kUser);
    ASSERT_NE(token_, nullptr);
    settings_.userName = kUser;
    settings_.credentialToken = token_;
    DeletePin();  // the store outlives a process: no PIN of an interrupted run
  }
  void TearDown() override {
    winconfig::ClearFixedGuids();
    winconfig::ClearFixedClock();
    CloseHandle(token_);
    winconfig::CryptResetConfig();
    winconfig::BCryptSetOpenFailure(0);
  }

  // Stores the PIN as whatever provisions PIN credentials does: under the
  // job user, protected with the machine key.
  void StorePin(const std::string &pin, const char *entropy = nullptr) {
    Vantoro::ICredentialManager *manager = Vantoro::CreateCredentialManager();
    ASSERT_NE(manager, nullptr);
    manager->SetUserToken(token_);
    manager->SetTargetName(kTarget);
    manager->SetUsername(kUser);
    manager->SetEncryptionKeyType(1);
    if (entropy) static_cast<Vantoro::CredentialManagerImpl *>(manager)->SetStoreEntropy(entropy);
    EXPECT_EQ(manager->EncryptAndStoreBlob(reinterpret_cast<const BYTE *>(pin.data()), DWORD(pin.size())),
              S_OK);
    Vantoro::DisposeCredentialManager(manager);
  }
  void DeletePin() {
    Vantoro::ICredentialManager *manager = Vantoro::CreateCredentialManager();
    manager->SetUserToken(token_);
    manager->SetTargetName(kTarget);
    manager->SetUsername(kUser);
    manager->DeleteEntryInCredManager();
    Vantoro::DisposeCredentialManager(manager);
  }

  rixhost::JobReport Run(bool encrypt, const rixhost::Page &page = rixhost::MakeTestChart(96, 150)) {
    rixhost::JobSettings settings = settings_;
    const std::string ticket = Ticket(encrypt);
    settings.ticket.assign(ticket.begin(), ticket.end());
    // The job's accounting lines carry the time and a GUID: fixed, so that
    // the same page gives the same job.
    std::vector<GUID> guids(8);
    for (size_t i = 0; i < guids.size(); ++i) guids[i].Data1 = 0x1000 + uint32_t(i);
    winconfig::SetFixedGuids(guids);
    winconfig::SetFixedClock(uint64_t(133000000000000000ull));
    tempBefore_ = TempFiles();
    rixhost::JobReport report;
    std::string error;
    EXPECT_TRUE(rixhost::RunJob(rixtest::LinkedModule(), settings, page, &report, &error)) << error;
    return report;
  }
  bool Logged(const rixhost::JobReport &report, const std::string &line) {
    for (const std::string &l : report.log)
      if (l.compare(0, line.size(), line) == 0) return true;
    return false;
  }
  size_t Count(const rixhost::JobReport &report, const std::string &line) {
    size_t n = 0;
    for (const std::string &l : report.log) n += l == line;
    return n;
  }
  rixtest::SecureJobParts Split(const rixhost::JobReport &report) {
    return rixtest::SplitSecureJob(Text(report.output), work_);
  }

  // A spooled job, its credential target and a PIN-road job record, for
  // driving the hand-off on its own.
  void ReadyForThePinRoad(RixState *state, RixJobInfo *record) {
    const std::string job = "@PJL JOB\n@PJL ENTER LANGUAGE=PCLXL\npage";
    ASSERT_TRUE(JobSpoolAppend(state, job.data(), uint32_t(job.size())));
    state->credentialTarget = static_cast<wchar_t *>(PalMalloc(sizeof(kTarget)));
    ASSERT_NE(state->credentialTarget, nullptr);
    std::memcpy(state->credentialTarget, kTarget, sizeof(kTarget));
    record->encryptionMethod = 1;
    record->credentialToken = token_;
    record->userName = kUser;
  }

  static std::string work_;
  static std::wstring certificate_, certificate1024_, shortCertificate_;
  rixhost::JobSettings settings_;
  HANDLE token_ = nullptr;
  std::set<std::string> tempBefore_;
};

std::string SecureJobEnd::work_;
std::wstring SecureJobEnd::certificate_, SecureJobEnd::certificate1024_,
    SecureJobEnd::shortCertificate_;

TEST_F(SecureJobEnd, PinJobDecryptsToThePlainJob) {
  StorePin("4711");
  settings_.encryptionMethod = 1;
  const rixhost::JobReport plain = Run(false);
  ASSERT_EQ(plain.ResultOf("RixJobEnd"), 0);
  const rixhost::JobReport secure = Run(true);
  EXPECT_EQ(secure.ResultOf("RixJobEnd"), 0);
  for (const auto &c : secure.calls) EXPECT_EQ(c.result, 0) << c.call;
  rixtest::SecureJobParts parts = Split(secure);
  ASSERT_TRUE(parts.ok) << parts.error;
  EXPECT_NE(parts.header.find("%%CredentialType=Password\n"), std::string::npos);
  rixtest::DecryptResult clear = rixtest::DecryptPinJob(parts, u"4711", work_);
  ASSERT_EQ(clear.error, "");
  EXPECT_TRUE(SameJob(clear.plaintext, Text(plain.output))) << "the decrypted job is the plain job";
  const std::string out = Text(secure.output);
  EXPECT_EQ(out.find("ENTER LANGUAGE=PCLXL"), std::string::npos)
      << "nothing of the job in the clear: " << out.substr(0, out.find("%%EndOfSecurePrintHeader"));
  EXPECT_EQ(TempFiles(), tempBefore_) << "no temporary file is left";
  DeletePin();
}

TEST_F(SecureJobEnd, CertificateJobsDecryptWithThePrintersKey) {
  struct Case {
    const char *name;
    uint32_t method;
    bool deviceKey, smartCard;
    const char *credentialType;
    const std::wstring *certificate;
    const char *key;
  };
  const rixhost::JobReport plain = Run(false);
  for (const Case &c :
       {Case{"device key", 2, true, false, "DeviceIDKey", &certificate_, "/key.pem"},
        Case{"smart card", 3, false, true, "SmartCard", &certificate_, "/key.pem"},
        Case{"device key of 1024 bits", 2, true, false, "DeviceIDKey", &certificate1024_,
             "/key1024.pem"}}) {
    SCOPED_TRACE(c.name);
    settings_.encryptionMethod = c.method;
    settings_.deviceKeyAllowed = c.deviceKey;
    settings_.smartCard = c.smartCard;
    settings_.certificate = *c.certificate;
    const rixhost::JobReport secure = Run(true);
    EXPECT_EQ(secure.ResultOf("RixJobEnd"), 0);
    rixtest::SecureJobParts parts = Split(secure);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_NE(parts.header.find(std::string("%%CredentialType=") + c.credentialType + "\n"),
              std::string::npos);
    rixtest::DecryptResult clear = rixtest::DecryptRsaJob(parts, work_ + c.key, work_);
    ASSERT_EQ(clear.error, "");
    EXPECT_TRUE(SameJob(clear.plaintext, Text(plain.output))) << "the decrypted job is the plain job";
    EXPECT_EQ(TempFiles(), tempBefore_) << "no temporary file is left";
  }
}

// A page big enough that the secure job takes several pieces.
rixhost::Page BigPage() { return rixhost::MakeTestChart(850, 1100); }

TEST_F(SecureJobEnd, PiecesOfAtMost65535BytesAndAHostThatRefusesOne) {
  StorePin("4711");
  settings_.encryptionMethod = 1;
  const rixhost::JobReport whole = Run(true, BigPage());
  ASSERT_EQ(whole.ResultOf("RixJobEnd"), 0);
  ASSERT_GT(whole.writeSizes.size(), 2u);
  for (size_t i = 0; i + 1 < whole.writeSizes.size(); ++i) EXPECT_EQ(whole.writeSizes[i], 65535u);
  EXPECT_LE(whole.writeSizes.back(), 65535u);

  settings_.failWriteAt = 2;  // the host refuses the second piece
  const rixhost::JobReport refused = Run(true, BigPage());
  EXPECT_EQ(refused.ResultOf("RixJobEnd"), 1) << "the host's own value";
  EXPECT_EQ(refused.writeSizes.size(), 1u) << "nothing after the refused piece";
  EXPECT_EQ(TempFiles(), tempBefore_) << "no temporary file is left";
  DeletePin();
}

TEST_F(SecureJobEnd, AFileOf200000BytesGoesAsFourPieces) {
  coretest::FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  const wchar_t path[] = L"c:\\temp\\pieces.bin";
  std::filesystem::create_directories(winconfig::HostPath(L"c:\\temp"));
  rixtest::WriteHostFile(winconfig::HostPath(path), std::string(200000, 'x'));
  EXPECT_EQ(SendSecureJobFile(host.state, path, "test"), 0);
  EXPECT_EQ(host.writes, (std::vector<uint32_t>{65535, 65535, 65535, 3395}));
  EXPECT_FALSE(std::filesystem::exists(winconfig::HostPath(path)));
}

// Every road's failure is a failure result with its line, nothing of the
// job reaches the host and no temporary file stays behind.
TEST_F(SecureJobEnd, FailureRoads) {
  const std::string E = "1|RixJobEndEx|", H = "1|HandleRSAEncryption|";
  struct Case {
    const char *name;
    uint32_t method;
    bool deviceKey;
    int certificate;  // 0 none, 1 good, 2 short key, 3 not Base64, 4 not a certificate
    bool pin;
    const char *entropy;
    void (*setUp)();
    int32_t result;
    std::string line;
  };
  auto noProvider = [] {
    winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_W, NTE_KEYSET_NOT_DEF);
    winconfig::CryptSetProviderFailure(MS_ENH_RSA_AES_PROV_XP_W, NTE_KEYSET_NOT_DEF);
  };
  auto noRandom = [] { winconfig::BCryptSetOpenFailure(STATUS_NOT_FOUND); };
  const Case cases[] = {
      {"no PIN stored", 1, false, 0, false, nullptr, nullptr, 0x57,
       E + "Encryption requested, but Target Name not Present"},
      {"PIN under another entropy", 1, false, 0, true, "SomeOtherEntropyText", nullptr, 0x57,
       E + "Encryption requested, but no Password specified"},
      {"PIN encryption fails", 1, false, 0, true, nullptr, noProvider, 0x1F,
       E + "Unable to Encrypt File; in: "},
      {"device key not allowed", 2, false, 1, false, nullptr, nullptr, 0x57,
       E + "Encryption requested, but no secure road applies; method: 2"},
      {"no certificate", 3, false, 0, false, nullptr, nullptr, 5,
       E + "Encryption Requested but Printer Certificate is not found in PT"},
      {"short key", 3, false, 2, false, nullptr, nullptr, 5,
       E + "Encryption Requested but Unable to set RSA Certificate"},
      {"not Base64", 3, false, 3, false, nullptr, nullptr, 5,
       E + "CryptStringToBinary return value for getting initial Buffer Size = "},
      {"not a certificate", 2, true, 4, false, nullptr, nullptr, 5,
       E + "Encryption Requested but Unable to set RSA Certificate"},
      {"no job key", 3, false, 1, false, nullptr, noRandom, 0x1F,
       H + "Encryption requested, but unable to get Symmetric key"},
      {"RSA encryption fails", 2, true, 1, false, nullptr, noProvider, 0x1F,
       H + "Unable to Encrypt File; in: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    settings_.encryptionMethod = c.method;
    settings_.deviceKeyAllowed = c.deviceKey;
    const std::wstring certificates[] = {L"", certificate_, shortCertificate_, L"!!not base64!!",
                                         L"AAECAwQFBgcICQ=="};
    settings_.certificate = certificates[c.certificate];
    if (c.pin) StorePin("4711", c.entropy);
    if (c.setUp) c.setUp();
    const rixhost::JobReport report = Run(true);
    EXPECT_EQ(report.ResultOf("RixJobEnd"), c.result);
    EXPECT_TRUE(Logged(report, c.line)) << c.line;
    EXPECT_TRUE(report.output.empty()) << "nothing of the job reaches the host";
    EXPECT_EQ(TempFiles(), tempBefore_) << "no temporary file is left";
    winconfig::CryptResetConfig();
    winconfig::BCryptSetOpenFailure(0);
    if (c.pin) DeletePin();
  }
}

TEST_F(SecureJobEnd, AMissingPinIsLoggedTwiceAsTheRoadAlwaysHas) {
  settings_.encryptionMethod = 1;
  const rixhost::JobReport report = Run(true);
  EXPECT_EQ(report.ResultOf("RixJobEnd"), 0x57);
  EXPECT_EQ(Count(report, "1|RixJobEndEx|Encryption requested, but Target Name not Present"), 1u);
  EXPECT_EQ(Count(report, "1|RixJobEndEx|Encryption requested, but no Password specified"), 1u);
}

// A plain job never takes a secure road, whatever the job record says.
TEST_F(SecureJobEnd, PlainJobsIgnoreTheEncryptionMethod) {
  for (uint32_t method : {1u, 2u, 3u}) {
    SCOPED_TRACE(method);
    settings_.encryptionMethod = method;
    settings_.deviceKeyAllowed = true;
    const rixhost::JobReport report = Run(false);
    EXPECT_EQ(report.ResultOf("RixJobEnd"), 0);
    EXPECT_NE(Text(report.output).find("ENTER LANGUAGE=PCLXL"), std::string::npos);
    for (const std::string &l : report.log) {
      EXPECT_EQ(l.find("Encryption"), std::string::npos) << l;
      EXPECT_EQ(l.find("RSS Encryption Started"), std::string::npos) << l;
    }
  }
}

// A host whose logger changes the thread's last error, as a logger that
// writes a file may: the error lines must still name the failing call's
// error, not the logger's.
std::vector<std::string> *gChangingLog = nullptr;
void WINAPI LogThatChangesTheLastError(int32_t level, const char *function, const char *format,
                                       va_list args) {
  char text[2048];
  std::vsnprintf(text, sizeof(text), format, args);
  if (gChangingLog) gChangingLog->push_back(std::to_string(level) + "|" + function + "|" + text);
  SetLastError(0x4242);
}

TEST_F(SecureJobEnd, ErrorLinesNameTheFailingCallsError) {
  coretest::FakeHost host;
  std::vector<std::string> log;
  gChangingLog = &log;
  host.services.log = &LogThatChangesTheLastError;
  ASSERT_EQ(host.Init(), 0);
  const std::wstring notBase64 = L"!!not base64!!";
  DWORD count = 0;
  SetLastError(0);
  ASSERT_FALSE(CryptStringToBinaryW(notBase64.c_str(), DWORD(notBase64.size()), CRYPT_STRING_BASE64,
                                    nullptr, &count, nullptr, nullptr));
  const DWORD decodeError = GetLastError();
  ASSERT_NE(decodeError, 0x4242u);
  RixJobInfo job = {};
  job.encryptionMethod = 3;
  job.certificate = notBase64.c_str();
  ASSERT_TRUE(JobSpoolAppend(host.state, "@PJL\n", 5));
  EXPECT_EQ(SecureCertificateRoad(host.state, &job), 5);
  JobSpoolRelease(host.state);
  const std::string line = "1|RixJobEndEx|CryptStringToBinary return value for getting initial "
                           "Buffer Size = " + std::to_string(decodeError);
  EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line;
  gChangingLog = nullptr;
}

// The password lives only while the road runs: job end leaves none behind.
TEST_F(SecureJobEnd, NoPasswordOutlivesTheJobEnd) {
  coretest::FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  StorePin("4711");
  RixJobInfo job = {};
  const std::string ticket = Ticket(true);
  job.jobId = 7;
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = uint32_t(ticket.size());
  job.encryptionMethod = 1;
  job.credentialToken = token_;
  job.userName = kUser;
  ASSERT_EQ(host.api.RixJobBeginEx(host.state, &job), 0);
  ASSERT_EQ(host.state->encryptedJob, 1u);
  const std::string page = "@PJL JOB\n@PJL ENTER LANGUAGE=PCLXL\npage";
  ASSERT_TRUE(ZemBufferWrite(host.state, page.data(), uint32_t(page.size())));
  EXPECT_EQ(host.api.RixJobEnd(host.state, &job), 0);
  EXPECT_FALSE(host.out.empty());
  EXPECT_EQ(host.state->password, nullptr);
  EXPECT_EQ(host.state->jobSpool, nullptr);
  DeletePin();
}

// The allocation count when the password was stored: the log line that
// follows the storing records it.
uint32_t gCountAtPasswordStored = 0;
std::vector<std::string> *gCountingLog = nullptr;
void WINAPI LogThatNotesTheStoredPassword(int32_t level, const char *function, const char *format,
                                          va_list args) {
  PalSystemHeapEnter();
  if (function && std::string(function) == "PW Retrieval Successful")
    gCountAtPasswordStored = PalGetAllocCount();
  char text[2048];
  std::vsnprintf(text, sizeof(text), format, args);
  if (gCountingLog) gCountingLog->push_back(std::to_string(level) + "|" + function + "|" + text);
  PalSystemHeapLeave();
}

// The password read from the credential store cannot be stored (no memory):
// a failure result, nothing sent, no password, spool or temporary file left,
// and the clear PIN bytes and the credential manager are released (which the
// leak checker of the sanitizer build watches).
TEST_F(SecureJobEnd, NoMemoryForThePasswordEndsTheRoadCleanly) {
  StorePin("4711");
  const std::set<std::string> before = TempFiles();
  std::vector<std::string> log;
  gCountingLog = &log;
  uint32_t offset = 0;  // from the road's first allocation to the line
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "no memory" : "as usual");
    coretest::FakeHost host;
    host.services.log = &LogThatNotesTheStoredPassword;
    ASSERT_EQ(host.Init(), 0);
    RixJobInfo record = {};
    ASSERT_NO_FATAL_FAILURE(ReadyForThePinRoad(host.state, &record));
    log.clear();
    const uint32_t first = PalGetAllocCount();
    // The allocation just before the line is the password's own.
    if (fail) PalSetAllocFailAt(first + offset - 1);
    const int32_t result = SecureJobHandOff(host.state, &record, 0);
    PalSetAllocFailAt(0);
    if (!fail) {
      ASSERT_EQ(result, 0);
      ASSERT_GT(gCountAtPasswordStored, first);
      offset = gCountAtPasswordStored - first;
      EXPECT_FALSE(host.out.empty());
    } else {
      EXPECT_EQ(result, RIX_E_NO_MEMORY);
      EXPECT_NE(std::find(log.begin(), log.end(), "1|RixJobEndEx|Out of memory"), log.end());
      EXPECT_EQ(std::find(log.begin(), log.end(), "3|PW Retrieval Successful|"), log.end());
      EXPECT_TRUE(host.out.empty());
    }
    EXPECT_EQ(host.state->password, nullptr);
    EXPECT_EQ(host.state->jobSpool, nullptr);
    EXPECT_EQ(TempFiles(), before) << "no temporary file is left";
  }
  gCountingLog = nullptr;
  DeletePin();
}

// Whichever allocation of the PIN road fails (in the credential store, its
// tracing, the encryption or the sending), the road ends in a failure result
// or sends the whole job, never stops the process, and leaves no password,
// spool file, temporary file or impersonation behind.
TEST_F(SecureJobEnd, EveryAllocationFailureOnThePinRoadEndsCleanly) {
  StorePin("4711");
  const std::wstring processUser = winapi::ProcessUserName();
  const std::set<std::string> before = TempFiles();
  for (uint32_t k = 1;; ++k) {
    SCOPED_TRACE(k);
    coretest::FakeHost host;
    ASSERT_EQ(host.Init(), 0);
    RixJobInfo record = {};
    ASSERT_NO_FATAL_FAILURE(ReadyForThePinRoad(host.state, &record));
    const uint32_t first = PalGetAllocCount();
    PalSetAllocFailAt(first + k - 1);
    const int32_t result = SecureJobHandOff(host.state, &record, 0);
    const bool failureReached = PalGetAllocCount() >= first + k;
    PalSetAllocFailAt(0);
    if (result == 0) {
      EXPECT_FALSE(host.out.empty()) << "a success sent the job";
    } else {
      EXPECT_TRUE(host.out.empty()) << "a failure before the sending sends nothing";
    }
    EXPECT_EQ(host.state->password, nullptr);
    EXPECT_EQ(host.state->jobSpool, nullptr);
    EXPECT_EQ(winapi::CurrentUserName(), processUser) << "no impersonation is left";
    EXPECT_EQ(TempFiles(), before) << "no temporary file is left";
    if (!failureReached) {
      EXPECT_EQ(result, 0) << "no allocation failed: the job is sent";
      break;
    }
  }
  DeletePin();
}

// A job whose spooling failed is never encrypted and sent, even when the
// bytes after the failure could be spooled.
TEST_F(SecureJobEnd, AJobWhoseSpoolingFailedIsNotSent) {
  StorePin("4711");
  coretest::FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  RixJobInfo job = {};
  const std::string ticket = Ticket(true);
  job.jobId = 7;
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = uint32_t(ticket.size());
  job.encryptionMethod = 1;
  job.credentialToken = token_;
  job.userName = kUser;
  ASSERT_EQ(host.api.RixJobBeginEx(host.state, &job), 0);
  const std::string head = "@PJL JOB\n@PJL ENTER LANGUAGE=PCLXL\n";
  const char *saved = getenv("TMP");
  const std::string before = saved ? saved : "";
  setenv("TMP", "C:\\no such folder\\", 1);  // the spool file cannot be made
  EXPECT_THROW(JobDataWrite(host.state, head.data(), uint32_t(head.size())), std::exception);
  if (saved) setenv("TMP", before.c_str(), 1); else unsetenv("TMP");
  EXPECT_FALSE(JobDataWrite(host.state, "page", 4)) << "nothing more is spooled";
  EXPECT_EQ(host.api.RixJobEnd(host.state, &job), RIX_E_WRITE);
  EXPECT_TRUE(host.Logged(1, "RixJobEndEx", "Encryption requested, but the job was not spooled whole"));
  EXPECT_TRUE(host.out.empty());
  EXPECT_EQ(host.state->jobSpool, nullptr);
  DeletePin();
}

}  // namespace
