// Job begin and job end: COM, the spooler's information and printer data,
// the raster decision, alignment, the job's bytes and the per-job data.
#include <pthread.h>

#include <chrono>
#include <future>
#include <string>

#include "cmn/cmn_file_stream.h"
#include "core/doc_name_match.h"
#include "core/output.h"
#include "core_test_host.h"
#include "pal/pal.h"
#include "winapi/com.h"

namespace {

using coretest::FakeHost;

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coretest::InstallSamplePrinter();
    ASSERT_EQ(host.Init(), 0);
  }
  int32_t Begin(const std::string &bytes = "JOB") {
    jobBytes = bytes;
    job.jobId = 7;
    job.data = reinterpret_cast<const uint8_t *>(jobBytes.data());
    job.dataSize = static_cast<uint32_t>(jobBytes.size());
    return host.api.RixJobBeginEx(host.state, &job);
  }
  int32_t End(const std::string &bytes = "END") {
    endBytes = bytes;
    job.data = reinterpret_cast<const uint8_t *>(endBytes.data());
    job.dataSize = static_cast<uint32_t>(endBytes.size());
    return host.api.RixJobEnd(host.state, &job);
  }
  FakeHost host;
  RixJobInfo job = {};
  std::string jobBytes, endBytes;
};

struct DataCase {
  const char *name;
  const wchar_t *value;  // null: the value is not set
  uint32_t rasterMode;
  bool warning;
};

class ForceRasterModeTest : public JobTest, public ::testing::WithParamInterface<DataCase> {};

TEST_P(ForceRasterModeTest, PrinterDataDecidesTheMode) {
  const DataCase &c = GetParam();
  if (c.value) coretest::SetPrinterData(L"ForceRasterMode", c.value);
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(host.state->rasterMode, c.rasterMode);
  bool warned = false;
  for (const std::string &line : host.log)
    if (line.rfind("2|RixJobBeginEx|Invalid value for ForceRasterMode; '", 0) == 0) warned = true;
  EXPECT_EQ(warned, c.warning);
  EXPECT_EQ(End(), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, ForceRasterModeTest,
                         ::testing::Values(DataCase{"Raster", L"Raster", 1, false},
                                           DataCase{"LowerCaseRaster", L"raster", 0, true},
                                           DataCase{"Vector", L"Vector", 0, false},
                                           DataCase{"Auto", L"Auto", 0, false},
                                           DataCase{"Missing", nullptr, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(JobTest, WarningQuotesTheValue) {
  coretest::SetPrinterData(L"ForceRasterMode", L"raster");
  ASSERT_EQ(Begin(), 0);
  EXPECT_TRUE(host.Logged(2, "RixJobBeginEx", "Invalid value for ForceRasterMode; 'raster'"));
}

TEST_F(JobTest, DumpSettingsFromPrinterData) {
  coretest::SetPrinterData(L"WriteRaster", L"On");
  coretest::SetPrinterData(L"WriteRasterDir", L"c:\\temp\\bands");
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(host.state->dumpBands, 1u);
  ASSERT_NE(host.state->dumpFolder, nullptr);
  EXPECT_EQ(std::wstring(host.state->dumpFolder), L"c:\\temp\\bands");
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(host.state->dumpFolder, nullptr) << "released by the job end";
  coretest::SetPrinterData(L"WriteRaster", L"ON");
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(host.state->dumpBands, 1u) << "an unknown value changes nothing";
}

TEST_F(JobTest, JobAndDriverInformationFromTheSpooler) {
  WinSpoolJob spooled;
  spooled.jobId = 7;
  spooled.document = L"report.PDF";
  spooled.userName = L"ann";
  ASSERT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
  ASSERT_EQ(Begin(), 0);
  ASSERT_NE(host.state->jobInfo, nullptr);
  EXPECT_EQ(std::wstring(host.state->jobInfo->pDocument), L"report.PDF");
  ASSERT_NE(host.state->driverInfo, nullptr);
  EXPECT_EQ(std::wstring(host.state->driverInfo->pName), L"QZ Color Laser PCL6");
  EXPECT_TRUE(host.Logged(3, "RixJobBeginEx", "Document Name: report.PDF"));
  EXPECT_TRUE(host.Logged(3, "RixJobBeginEx", "ulJobID=7"));
  EXPECT_EQ(WinSpoolOpenHandles(), 0) << "the printer is closed within the call";
  ASSERT_EQ(End(), 0);
  EXPECT_EQ(host.state->jobInfo, nullptr);
  EXPECT_EQ(host.state->driverInfo, nullptr);
}

TEST_F(JobTest, JobWithoutDocumentNameOrWithoutInformation) {
  ASSERT_EQ(Begin(), 0) << "job 7 is not in the spooler";
  EXPECT_TRUE(host.Logged(2, "RixJobBeginEx", "Unable to get job info"));
  EXPECT_EQ(host.state->jobInfo, nullptr);
  ASSERT_EQ(End(), 0);
  WinSpoolJob spooled;
  spooled.jobId = 7;  // no document name
  ASSERT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
  host.log.clear();
  ASSERT_EQ(Begin(), 0);
  EXPECT_TRUE(host.Logged(3, "RixJobBeginEx", "Document Name: <null>"));
  EXPECT_FALSE(host.Logged(2, "RixJobBeginEx", "Unable to get job info"));
  EXPECT_EQ(host.state->rasterMode, 0u);
  ASSERT_EQ(End(), 0);
}

TEST_F(JobTest, DefaultPatternsFromTheTicketDecideAutoMode) {
  const std::string ticket =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
      "printschemaframework\" xmlns:qz=\"http://schemas.verdanel.example/ptpc/2006/1\" "
      "version=\"1\"><psf:Feature name=\"qz:DocumentHybridRaster\">"
      "<psf:Option name=\"qz:Auto\"/></psf:Feature></psf:PrintTicket>";
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = static_cast<uint32_t>(ticket.size());
  struct Case {
    const wchar_t *document;
    uint32_t raster;
  };
  DWORD id = 20;
  for (const Case &c : {Case{L"report.PDF", 1}, Case{L"report.pdf.txt", 0},
                        Case{L"Microsoft PowerPoint - Deck1", 1}}) {
    WinSpoolJob spooled;
    spooled.jobId = ++id;
    spooled.document = c.document;
    ASSERT_TRUE(WinSpoolAddJob(L"QZ Color Laser", spooled));
    jobBytes = "";
    job.jobId = id;
    job.data = nullptr;
    job.dataSize = 0;
    ASSERT_EQ(host.api.RixJobBeginEx(host.state, &job), 0);
    EXPECT_EQ(host.state->rasterMode, c.raster) << "request " << host.state->rasterRequest << " patterns " << (host.state->docNamePatterns != nullptr) << " info " << (host.state->jobInfo != nullptr);
    ASSERT_EQ(End(), 0);
  }
}

TEST_F(JobTest, JobWithoutTicketKeepsOptionsAndAsksForAuto) {
  const std::string ticket =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/printing/"
      "printschemaframework\" xmlns:qz=\"http://schemas.verdanel.example/ptpc/2006/1\" "
      "version=\"1\"><psf:Feature name=\"qz:DocumentHybridRaster\">"
      "<psf:Option name=\"qz:FullRaster\"/></psf:Feature></psf:PrintTicket>";
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = static_cast<uint32_t>(ticket.size());
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(host.state->rasterMode, 1u) << "the ticket asks for raster mode";
  ASSERT_EQ(End(), 0);
  host.state->tagPlaneVersion = 2;  // an option a ticket set

  // No ticket bytes (a pointer without a size is none): no parse, no -7.
  const std::string garbage = "<not a ticket";
  job.ticket = reinterpret_cast<const uint8_t *>(garbage.data());
  job.ticketSize = 0;
  host.log.clear();
  ASSERT_EQ(Begin(), 0);
  EXPECT_FALSE(host.Logged(1, "RixJobBeginEx", "Unable to parse print ticket data"));
  EXPECT_EQ(host.state->rasterRequest, static_cast<uint32_t>(RIX_RASTER_AUTO));
  EXPECT_EQ(host.state->rasterMode, 0u);
  EXPECT_EQ(host.state->tagPlaneVersion, 2u) << "the options keep their values";
  ASSERT_EQ(End(), 0);
}

TEST_F(JobTest, PrinterDataOverridesTheTicketsRasterRequest) {
  struct Case {
    const char *option;
    const wchar_t *force;
    uint32_t raster;
  };
  for (const Case &c : {Case{"Disabled", L"Raster", 1}, Case{"FullRaster", L"Vector", 0},
                        Case{"FullRaster", L"raster", 1}, Case{"FullRaster", L"Auto", 0}}) {
    SCOPED_TRACE(c.option);
    const std::string ticket =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
                    "<psf:PrintTicket xmlns:psf=\"http://schemas.microsoft.com/windows/2003/08/"
                    "printing/printschemaframework\" "
                    "xmlns:qz=\"http://schemas.verdanel.example/ptpc/2006/1\" version=\"1\">"
                    "<psf:Feature name=\"qz:DocumentHybridRaster\"><psf:Option name=\"qz:") +
        c.option + "\"/></psf:Feature></psf:PrintTicket>";
    job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
    job.ticketSize = static_cast<uint32_t>(ticket.size());
    coretest::SetPrinterData(L"ForceRasterMode", c.force);
    ASSERT_EQ(Begin(), 0);
    EXPECT_EQ(host.state->rasterMode, c.raster);
    ASSERT_EQ(End(), 0);
  }
}

TEST_F(JobTest, UnreadableTicketGivesMinus7AndTheJobGoesOn) {
  const std::string ticket = "<not a ticket";
  job.ticket = reinterpret_cast<const uint8_t *>(ticket.data());
  job.ticketSize = static_cast<uint32_t>(ticket.size());
  EXPECT_EQ(Begin("JOB"), -7);
  EXPECT_TRUE(host.Logged(1, "RixJobBeginEx", "Unable to parse print ticket data"));
  EXPECT_EQ(host.Output(), "JOB");
  EXPECT_EQ(End(), 0);
}

TEST_F(JobTest, MissingPrinterOnlyWarns) {
  FakeHost other;
  ASSERT_EQ(other.Init("No Such Printer,winspool,Ne00:"), 0);
  RixJobInfo record = {};
  ASSERT_EQ(other.api.RixJobBeginEx(other.state, &record), 0);
  EXPECT_TRUE(other.Logged(2, "RixJobBeginEx", "Unable to open printer; name: No Such Printer"));
  EXPECT_EQ(other.state->jobInfo, nullptr);
  EXPECT_EQ(other.api.RixJobEnd(other.state, &record), 0);
}

TEST_F(JobTest, PrinterThatCannotBeClosedGivesMinus8) {
  WinSpoolFailClose(1);
  EXPECT_EQ(Begin(), -8);
  EXPECT_TRUE(host.Logged(1, "RixJobBeginEx", "Unable to close printer; name: QZ Color Laser"));
  EXPECT_EQ(host.Output(), "JOB") << "the job-level bytes still go";
  WinSpoolFailClose(0);
}

TEST_F(JobTest, ZeroAlignment) {
  host.state->bandAlignH = 0;
  EXPECT_EQ(Begin(), 0) << "image mode: no message";
  EXPECT_EQ(host.state->bandAlignH, 256u);
  EXPECT_EQ(host.state->bandAlignV, 64u);
  for (const std::string &l : host.log) EXPECT_EQ(l.find("Invalid Rastermode Alignment"), std::string::npos);
  ASSERT_EQ(End(), 0);

  coretest::SetPrinterData(L"ForceRasterMode", L"Raster");
  host.state->bandAlignV = 0;
  host.state->bandAlignH = 512;
  EXPECT_EQ(Begin(), -4);
  EXPECT_TRUE(host.Logged(1, "RixJobBeginEx", "Invalid Rastermode Alignment: Horizontal: 512, Vertical: 0."));
  EXPECT_EQ(host.state->bandAlignH, 256u);
  EXPECT_EQ(host.state->bandAlignV, 64u);
}

// The page is rounded to the alignment with a mask and the strip height is
// a 16-bit field: an alignment that is not a power of two, or above 65,535,
// is treated like 0, with a warning that names it: the defaults, and in
// raster mode the alignment error and -4.
TEST_F(JobTest, AlignmentsThatCannotBeUsedGiveTheDefaults) {
  struct Case {
    uint32_t h, v;
    bool usable;
  };
  for (const wchar_t *mode : {L"Vector", L"Raster"}) {
    const bool raster = mode[0] == L'R';
    coretest::SetPrinterData(L"ForceRasterMode", mode);
    for (const Case c : {Case{256, 100, false}, Case{256, 3, false}, Case{100, 64, false},
                         Case{256, 4294967295u, false}, Case{256, 65536, false},
                         Case{131072, 64, false}, Case{512, 128, true}, Case{1, 1, true},
                         Case{256, 32768, true}}) {
      host.log.clear();
      host.state->bandAlignH = c.h;
      host.state->bandAlignV = c.v;
      EXPECT_EQ(Begin(), raster && !c.usable ? -4 : 0) << c.h << " x " << c.v;
      EXPECT_EQ(host.state->bandAlignH, c.usable ? c.h : 256u) << c.h << " x " << c.v;
      EXPECT_EQ(host.state->bandAlignV, c.usable ? c.v : 64u) << c.h << " x " << c.v;
      bool warned = false, failed = false;
      for (const std::string &l : host.log) {
        warned |= l.rfind("2|RixJobBeginEx|Band alignment is not a power of two up to 65535: "
                          "Horizontal: " + std::to_string(c.h) + ", Vertical: " + std::to_string(c.v),
                          0) == 0;
        failed |= l == "1|RixJobBeginEx|Invalid Rastermode Alignment: Horizontal: " +
                           std::to_string(int32_t(c.h)) + ", Vertical: " +
                           std::to_string(int32_t(c.v)) + ".";
      }
      EXPECT_EQ(warned, !c.usable) << c.h << " x " << c.v;
      EXPECT_EQ(failed, raster && !c.usable) << c.h << " x " << c.v;
      ASSERT_EQ(End(), 0);
    }
  }
}

TEST_F(JobTest, BytesAndComAcrossTheJob) {
  const int before = WinComInitCount();
  ASSERT_EQ(Begin("JOB"), 0);
  EXPECT_EQ(host.state->comInitialized, 1u);
  EXPECT_EQ(WinComInitCount(), before + 1);
  EXPECT_EQ(host.Output(), "JOB") << "job begin flushes";
  ASSERT_TRUE(ZemBufferWrite(host.state, "mid", 3));
  ASSERT_EQ(End("END"), 0);
  EXPECT_EQ(host.Output(), "JOBmidEND");
  EXPECT_EQ(WinComInitCount(), before);
  EXPECT_EQ(host.state->comInitialized, 0u);
}

TEST_F(JobTest, FailedWritesGiveMinus6) {
  const int before = WinComInitCount();
  host.failAll = true;
  EXPECT_EQ(Begin(), -6);
  EXPECT_EQ(End(), -6);
  EXPECT_EQ(WinComInitCount(), before) << "COM is uninitialised whatever the bytes did";
}

TEST_F(JobTest, PendingBytesOfAFailedJobEndDoNotReachTheNextJob) {
  ASSERT_EQ(Begin(), 0);
  ASSERT_TRUE(ZemBufferWrite(host.state, "stale", 5));
  host.failAll = true;
  EXPECT_EQ(End(std::string(5000, 'e')), -6);
  host.failAll = false;
  host.out.clear();
  ASSERT_EQ(Begin("NEXT"), 0);
  EXPECT_EQ(host.Output(), "NEXT");
}

TEST_F(JobTest, HostRecordFieldsAreKept) {
  struct Settings : RixHostSettings {
    uint32_t HostDuplexSetting() override { return 2; }
    bool OrientationQuery() override { return false; }
    bool PerCopyListsQuery() override { return false; }
    RixHostListHolder *ListHolder() override { return nullptr; }
  } settings;
  job.settings = &settings;
  job.userName = L"bob";
  job.documentName = L"doc";
  job.modelName = L"QZ Model";
  job.customNamesAllowed = 1;
  job.smartCard = 1;
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(host.state->hostDuplexSetting, 2u);
  EXPECT_EQ(host.state->hostSettings, &settings);
  EXPECT_EQ(std::wstring(host.state->modelName), L"QZ Model");
  EXPECT_EQ(host.state->jobUserName, job.userName);
  EXPECT_EQ(host.state->customNamesAllowed, 1u);
  EXPECT_EQ(host.state->smartCard, 1u);
  ASSERT_EQ(End(), 0);

  std::wstring longName(260, L'M');
  job.modelName = longName.c_str();
  job.settings = nullptr;
  ASSERT_EQ(Begin(), 0);
  EXPECT_EQ(std::wstring(host.state->modelName), L"QZ Model") << "260 characters are not copied";
  EXPECT_EQ(host.state->hostDuplexSetting, 1u) << "1 without a settings object";
}

TEST_F(JobTest, StringsOfAJobThatNeverEndedAreReleased) {
  ASSERT_EQ(Begin(), 0);
  host.state->pin = static_cast<wchar_t *>(PalMalloc(4 * sizeof(wchar_t)));
  std::wcscpy(host.state->pin, L"123");
  host.state->ticketCopy = static_cast<char *>(PalMalloc(4));
  std::strcpy(host.state->ticketCopy, "old");
  host.state->dumpFolder = static_cast<wchar_t *>(PalMalloc(8 * sizeof(wchar_t)));
  std::wcscpy(host.state->dumpFolder, L"C:\\old");
  ASSERT_EQ(Begin(), 0) << "a second job begin without a job end";
  EXPECT_EQ(host.state->pin, nullptr);
  EXPECT_EQ(host.state->ticketCopy, nullptr);
  EXPECT_EQ(host.state->dumpFolder, nullptr) << "the printer data of this job names no folder";
}

TEST_F(JobTest, EncryptedJobGoesToASpoolFileThatDiesWithTheJob) {
  ASSERT_EQ(Begin(), 0);
  host.state->encryptedJob = 1;
  host.out.clear();
  ASSERT_TRUE(ZemBufferWrite(host.state, "secret", 6));
  ASSERT_TRUE(ZemBufferFlush(host.state));
  EXPECT_TRUE(host.out.empty()) << "no byte of an encrypted job reaches the host directly";
  ASSERT_NE(host.state->jobSpool, nullptr) << "made with the first byte";
  const std::string path = winconfig::HostPath(host.state->jobSpool->getName());
  ASSERT_FALSE(path.empty());
  FILE *f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  End();
  EXPECT_EQ(host.state->jobSpool, nullptr);
  EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr) << "no job's bytes outlive its job end";
  host.state->encryptedJob = 0;
}

TEST_F(JobTest, SpoolFailureReachesTheHostAsAResult) {
  ASSERT_EQ(Begin(), 0);
  host.OpenAllLevels();
  host.state->encryptedJob = 1;
  job.encryptionMethod = 1;
  host.out.clear();
  RixSideInfo side = {};
  const std::string bytes = "page";
  side.data = reinterpret_cast<const uint8_t *>(bytes.data());
  side.dataSize = 4;
  PalSetAllocFailAt(PalGetAllocCount());  // the spool stream itself
  const int32_t result = host.api.RixSideEnd(host.state, &side);
  PalSetAllocFailAt(0);
  EXPECT_EQ(result, -3);
  EXPECT_TRUE(host.Logged(1, "JobDataWrite", "Exception: bad allocation"));
  EXPECT_EQ(host.state->jobSpool, nullptr);
  // The job can no longer be sent whole: later bytes are not spooled into a
  // new file, and the job end fails instead of sending the job's end alone.
  host.OpenAllLevels();
  EXPECT_EQ(host.api.RixSideEnd(host.state, &side), -6);
  EXPECT_EQ(host.state->jobSpool, nullptr);
  EXPECT_EQ(End(), -6);
  EXPECT_TRUE(host.Logged(1, "RixJobEndEx", "Encryption requested, but the job was not spooled whole"));
  EXPECT_TRUE(host.out.empty());
  host.state->encryptedJob = 0;
  job.encryptionMethod = 0;
}

// The job record's encryption method names the secure road; a plain job
// ignores it, and an encrypted job is never sent in the clear: without its
// PIN or certificate, or with no road for its method, job end fails.
TEST_F(JobTest, EncryptionMethodAndTheSecureRoads) {
  struct Case {
    const char *name;
    uint32_t encrypted, method;
    uint8_t deviceKeyAllowed;
    int32_t result;
    const char *line;  // logged at level 1 under "RixJobEndEx"
  };
  for (const Case &c :
       {Case{"plain, PIN method", 0, 1, 0, 0, nullptr},
        Case{"plain, device key", 0, 2, 1, 0, nullptr},
        Case{"device key not allowed", 1, 2, 0, 0x57,
             "Encryption requested, but no secure road applies; method: 2"},
        Case{"no method", 1, 0, 0, 0x57, "Encryption requested, but no secure road applies; method: 0"},
        Case{"unknown method", 1, 4, 1, 0x57,
             "Encryption requested, but no secure road applies; method: 4"},
        Case{"PIN without a credential", 1, 1, 0, 0x57, "Encryption requested, but Target Name not Present"},
        Case{"device key without a certificate", 1, 2, 1, 5,
             "Encryption Requested but Printer Certificate is not found in PT"},
        Case{"smart card without a certificate", 1, 3, 0, 5,
             "Encryption Requested but Printer Certificate is not found in PT"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Begin(), 0);
    host.state->encryptedJob = c.encrypted;
    job.encryptionMethod = c.method;
    job.deviceKeyAllowed = c.deviceKeyAllowed;
    host.out.clear();
    host.log.clear();
    ASSERT_TRUE(ZemBufferWrite(host.state, "page", 4));
    const int32_t result = End("END");
    EXPECT_EQ(host.Output(), c.encrypted ? "" : "pageEND");
    EXPECT_EQ(host.state->jobSpool, nullptr);
    if (c.line) {
      EXPECT_TRUE(host.Logged(1, "RixJobEndEx", c.line));
    }
    EXPECT_EQ(result, c.result);
    host.state->encryptedJob = 0;
  }
}

struct MatchCase {
  const wchar_t *patterns;
  const wchar_t *name;
  bool raster;
};

TEST(DocumentNameMatch, PatternsMatchWholeNamesIgnoringCase) {
  const wchar_t *defaults = L"Microsoft PowerPoint \\- .*;.*\\.pdf";
  const std::wstring longName = std::wstring(2000, L'a') + L".pdf";
  const std::wstring longPattern = L"(" + std::wstring(300, L'x') + L")";
  const MatchCase cases[] = {
      {defaults, L"report.PDF", true},
      {defaults, L"report.pdf.txt", false},
      {defaults, L"Microsoft PowerPoint - Deck1", true},
      {defaults, L"microsoft powerpoint - deck1", true},
      {defaults, L"My Microsoft PowerPoint - Deck1", false},
      {L";;", L"report.pdf", false},
      {L"", L"report.pdf", false},
      {L"([;.*\\.pdf", L"report.pdf", true},   // a bad token is skipped
      {L"([", L"([", false},
      {L"(a+)+$", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!", false},  // refused, not run
      {L"(a|aa)*b", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", false},
      {L"(foo)bar", L"FooBar", true},
      // Characters by their code units, as ECMAScript writes them.
      {L"r\\u00e9port\\.pdf", L"R\u00c9PORT.pdf", true},
      {L"[\\u0061-\\u0063]+", L"abcab", true},
      {L"\\uD83D\\uDCC4.*", L"\xD83D\xDCC4 x", true},
      {L"\\\\u0041", L"\\u0041", true},  // an escaped backslash, then text
      {L"\\u004", L"u004", false},
      {L"[(]a+[)]+", L"(aaa)", true},
      {defaults, longName.c_str(), false},      // over-long names count as no match
      {longPattern.c_str(), L"x", false},
      {nullptr, L"report.pdf", false},
      {defaults, nullptr, false},
  };
  for (const MatchCase &c : cases)
    EXPECT_EQ(RixDocumentNameWantsRaster(c.patterns, c.name), c.raster)
        << (c.patterns ? std::string(c.patterns, c.patterns + std::wcslen(c.patterns)).substr(0, 40) : "null")
        << " / " << (c.name ? std::string(c.name, c.name + std::wcslen(c.name)).substr(0, 40) : "null");
}

// Runs the body on a thread with a small stack; a body that does not finish
// within the guard time fails the test instead of holding the run.
bool RunOnSmallStack(void (*body)(void *), void *arg, size_t stackBytes,
                     std::chrono::seconds guard = std::chrono::seconds(60)) {
  struct Job {
    void (*body)(void *);
    void *arg;
    std::promise<void> done;
  };
  auto *job = new Job{body, arg, {}};
  std::future<void> finished = job->done.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void *p) -> void * {
        auto *j = static_cast<Job *>(p);
        j->body(j->arg);
        j->done.set_value();
        return nullptr;
      },
      job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete job;
    return false;
  }
  if (finished.wait_for(guard) != std::future_status::ready) return false;
  delete job;
  return true;
}

// Hostile patterns and long names: every token finishes (linear time, no
// recursion over the name) on a 64 KB stack, with the answer a full match
// gives; what the matcher cannot express counts as no match with a warning.
TEST(DocumentNameMatch, HostilePatternsFinishOnASmallStack) {
  static const std::wstring name44 = std::wstring(43, L'a') + L"b";
  static const std::wstring name244 = std::wstring(243, L'a') + L"!";
  static const std::wstring longPdf = std::wstring(1020, L'x') + L".pdf";
  static const std::wstring stars = L".*.*.*.*.*.*.*.*Z";
  static std::wstring classes, lazy, optional;
  classes.clear();
  lazy.clear();
  optional.clear();
  for (int i = 0; i < 20; ++i) classes += L"[a-z]*";
  classes += L"Z";
  for (int i = 0; i < 20; ++i) lazy += L".*?";
  lazy += L"Z";
  for (int i = 0; i < 30; ++i) optional += L"a?";
  optional += std::wstring(30, L'a');
  static const std::wstring a30(30, L'a');
  struct Case {
    const wchar_t *patterns;
    const wchar_t *name;
    bool raster;
  };
  static const Case cases[] = {
      {stars.c_str(), name44.c_str(), false},
      {classes.c_str(), name244.c_str(), false},
      {lazy.c_str(), name244.c_str(), false},
      {optional.c_str(), name244.c_str(), false},
      {optional.c_str(), a30.c_str(), true},
      {L".*\\.pdf", longPdf.c_str(), true},
      {L"Microsoft PowerPoint \\- .*;.*\\.pdf", longPdf.c_str(), true},
      {L"(a+)+b", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
      {L"(a|aa)*c", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaac", true},
      {L"\\d{3}-\\w+\\s?[^x]$", L"123-Abc y", true},
      {L"(?:re|pro)port\\.PDF", L"Proport.pdf", true},
      {L"r.port\\.pdf", L"r\u00e9port.pdf", true},  // one character, two UTF-8 bytes
      {L".*\\.pdf", L"\xD83D\xDCC4.pdf", true},     // a surrogate pair
      {L"(a)\\1", L"aa", false},                       // back-reference: not expressible
      {L"(?=a)a;.*\\.pdf", L"x.pdf", true},             // look-ahead skipped, next token used
  };
  // Kept beyond the test: a matcher that never finishes still writes here.
  struct Results {
    bool got[sizeof(cases) / sizeof(cases[0])];
  };
  static Results results;
  results = Results{};
  ASSERT_TRUE(RunOnSmallStack(
      [](void *p) {
        auto *r = static_cast<Results *>(p);
        for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
          r->got[i] = RixDocumentNameWantsRaster(cases[i].patterns, cases[i].name);
      },
      &results, 64 * 1024))
      << "the matcher did not finish";
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(results.got[i], cases[i].raster) << "case " << i;
}

// Thousands of tokens that each cost much against a long name (RE2's memory
// limit puts every one on its slow road; unbounded, such a list held the job
// begin for most of a minute): the list as a whole is bounded, so the answer
// comes within seconds, as no match with a warning, even though a token past
// the bound would match. A long list of ordinary tokens stays within it.
TEST(DocumentNameMatch, LongListsEndInBoundedTime) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  static std::wstring costly, ordinary, name, pdf;
  costly.clear();
  for (int i = 0; i < 10000; ++i) costly += L"[ab]*a[ab]{600};";
  costly += L".*";
  ordinary.clear();
  for (int i = 0; i < 2000; ++i) ordinary += L"Chart " + std::to_wstring(i) + L"\\.doc;";
  ordinary += L".*\\.pdf";
  name.clear();
  uint32_t x = 12345;
  for (int i = 0; i < 1020; ++i) {
    x = x * 1103515245u + 12345u;
    name += (x >> 16) & 1 ? L'a' : L'b';
  }
  name[1020 - 601] = L'b';  // no token but the last matches
  pdf = std::wstring(1020, L'x') + L".pdf";
  static bool costlyMatched, ordinaryMatched;
  costlyMatched = true;
  ordinaryMatched = false;
  ASSERT_TRUE(RunOnSmallStack(
      [](void *) {
        costlyMatched = RixDocumentNameWantsRaster(costly.c_str(), name.c_str());
        ordinaryMatched = RixDocumentNameWantsRaster(ordinary.c_str(), pdf.c_str());
      },
      nullptr, 1 << 20, std::chrono::seconds(20)))
      << "10,000 costly tokens were not matched within 20 s";
  EXPECT_FALSE(costlyMatched);
  EXPECT_TRUE(ordinaryMatched);
  EXPECT_TRUE(host.LoggedPrefix(2, "RixDocumentNameWantsRaster",
                                "Document name patterns need more work than a list may take; token: "));
}

// A pattern the matcher cannot use is reported by its place in the list,
// never by its text (which comes from the ticket).
TEST(DocumentNameMatch, UnusablePatternIsLoggedWithoutItsText) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  EXPECT_FALSE(RixDocumentNameWantsRaster(L"x;(secret)\\1", L"secretsecret"));
  bool warned = false;
  for (const std::string &line : host.log) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    warned |= line.rfind("2|RixDocumentNameWantsRaster|Document name pattern not usable; token: 1", 0) == 0;
  }
  EXPECT_TRUE(warned);
}

}  // namespace

