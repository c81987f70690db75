// Whole jobs through the test host, in process: the job's framing, host
// write failures at every point, a file output that takes the bytes as they
// come, outputs that refuse or throw, and every allocation of a job failing
// in turn.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/rix_api.h"
#include "pal/pal.h"
#include "support/pclxl_reader.h"
#include "support/rixhost_jobs.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/com.h"
#include "winapi/handle.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

#include <gtest/gtest.h>

namespace {

using rixtest::LinkedModule;
using rixtest::InstallPrinter;

std::string Text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

rixhost::Page SmallPage() { return rixhost::MakeTestChart(96, 150); }

size_t Find(const std::string &hay, const std::string &needle, size_t from = 0) {
  return hay.find(needle, from);
}

TEST(RixhostJob, OutputIsTheHostsBytesWithTheHeaderAndTheModulesLine) {
  rixhost::JobSettings settings;
  InstallPrinter(settings);
  rixhost::JobReport report;
  std::string error;
  ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &report, &error)) << error;
  for (const auto &c : report.calls) EXPECT_EQ(c.result, 0) << c.call;
  EXPECT_EQ(report.bands, 3u) << "150 rows in bands of 64";

  const std::string out = Text(report.output);
  const std::string jobBegin = Text(rixhost::JobBeginBytes());
  const std::string prologue = Text(rixhost::PjlPrologue(settings));
  const std::string switchLine = "@PJL ENTER LANGUAGE=PCLXL\n";
  const std::string beforeSwitch = prologue.substr(0, prologue.size() - switchLine.size());
  const std::string session = Text(rixhost::BeginSessionBytes(settings.dpi)) + Text(rixhost::BeginPageBytes());
  const std::string tail = Text(rixhost::EndPageBytes()) + Text(rixhost::EndSessionBytes());

  // The host's bytes up to the switch, then the module's PJL header.
  ASSERT_EQ(out.substr(0, jobBegin.size() + beforeSwitch.size()), jobBegin + beforeSwitch);
  const size_t headerAt = jobBegin.size() + beforeSwitch.size();
  const size_t switchAt = Find(out, switchLine);
  ASSERT_NE(switchAt, std::string::npos);
  const std::string header = out.substr(headerAt, switchAt - headerAt);
  ASSERT_FALSE(header.empty()) << "the side record asks for the module's header";
  EXPECT_EQ(header.rfind("@PJL ", 0), 0u);
  EXPECT_EQ(header.back(), '\n');
  EXPECT_EQ(Find(out, "@PJL ENTER LANGUAGE", switchAt + 1), std::string::npos);

  // The host's stream-header line is gone, the module's image-mode line is
  // in its place, then the host's operators.
  const size_t lineAt = switchAt + switchLine.size();
  EXPECT_EQ(out.substr(lineAt, 24), ") QZ-PCL XL;3;0;Comment ");
  EXPECT_EQ(out[lineAt + 67], '\n');
  EXPECT_EQ(Find(out, Text(rixhost::StreamHeaderLine())), std::string::npos);
  EXPECT_EQ(out.substr(lineAt + 68, session.size()), session);
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // An independent reader accepts the whole stream.
  rixtest::PclXlStream stream = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(stream.ok) << stream.error;
  ASSERT_GE(stream.ops.size(), 5u);
  EXPECT_EQ(stream.ops.front().op, 0x41) << "BeginSession";
  EXPECT_EQ(stream.All(0x43).size(), 1u) << "one BeginPage";
  EXPECT_EQ(stream.All(0x44).size(), 1u) << "one EndPage";
  EXPECT_EQ(stream.ops.back().op, 0x42) << "EndSession";
  EXPECT_EQ(WinComInitCount(), 0);
}

TEST(RixhostJob, RasterModeCarriesTheModulesLineAndVendorBlocks) {
  rixhost::JobSettings settings;
  settings.mode = rixhost::Mode::Raster;
  InstallPrinter(settings);
  rixhost::JobReport report;
  std::string error;
  ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &report, &error)) << error;
  for (const auto &c : report.calls) EXPECT_EQ(c.result, 0) << c.call;
  EXPECT_NE(report.bandFormat.format & 0x100u, 0u) << "the band format answers raster mode";
  const std::string out = Text(report.output);
  EXPECT_NE(Find(out, "@PJL ENTER LANGUAGE=PCLXL\n) QZ-PCL XL;3;0;Comment PCL-XL Sparveld generator\n"),
            std::string::npos);
  rixtest::PclXlStream stream = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_FALSE(stream.Vendor(rixtest::kVuRasterData).empty());
}

TEST(RixhostJob, SecondPageKeepsTheHostsBytes) {
  rixhost::JobSettings settings;
  settings.pages = 2;
  settings.writePjlHeader = false;
  InstallPrinter(settings);
  rixhost::JobReport report;
  std::string error;
  ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &report, &error)) << error;
  EXPECT_EQ(report.FirstFailure(), nullptr);
  const std::string out = Text(report.output);
  const std::string prologue = Text(rixhost::PjlPrologue(settings));
  EXPECT_EQ(out.substr(Text(rixhost::JobBeginBytes()).size(), prologue.size()), prologue)
      << "no header when the side record asks for none";
  rixtest::PclXlStream stream = rixtest::ReadPclXlJob(report.output);
  ASSERT_TRUE(stream.ok) << stream.error;
  EXPECT_EQ(stream.All(0x43).size(), 2u);
  EXPECT_EQ(stream.All(0x44).size(), 2u);
}

TEST(RixhostJob, HostWriteFailingAtEachCallGivesMinus6) {
  rixhost::JobSettings settings;
  InstallPrinter(settings);
  rixhost::JobReport clean;
  std::string error;
  ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &clean, &error)) << error;
  const uint32_t writes = static_cast<uint32_t>(clean.writeSizes.size());
  ASSERT_GT(writes, 3u);
  for (uint32_t k = 1; k <= writes; ++k) {
    settings.failWriteAt = k;
    InstallPrinter(settings);
    rixhost::JobReport report;
    ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &report, &error)) << error;
    const rixhost::CallResult *failure = report.FirstFailure();
    ASSERT_NE(failure, nullptr) << "write " << k << " failed unreported";
    EXPECT_EQ(failure->result, -6) << "write " << k << " in " << failure->call;
    for (const auto &c : report.calls)
      EXPECT_TRUE(c.result == 0 || c.result == -6) << c.call << " = " << c.result << " at write " << k;
    EXPECT_EQ(report.ResultOf("RixDeinitialize"), 0);
  }
}

// A module whose bands note how much of the job the output file holds
// when each band arrives.
std::string gOutputPath;
std::vector<long long> gFileSizeAtBand;
RixBandFn gModuleBand = nullptr;

int32_t WINAPI BandNotingTheFile(RixState *state, RixImage *band) {
  {
    struct stat st = {};
    const winapi::SystemHeapScope heap;
    gFileSizeAtBand.push_back(stat(gOutputPath.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1);
  }
  return gModuleBand(state, band);
}

int32_t WINAPI InitializeNotingTheFile(char *printer, RixHostServices *services, uint32_t context,
                                       RixApiTable *table, RixState **state, uint32_t flags) {
  const int32_t result = RixInitializeEx(printer, services, context, table, state, flags);
  gModuleBand = table->RixBand;
  table->RixBand = BandNotingTheFile;
  return result;
}

// The job's bytes reach the file as the module writes them, not at the
// end: the file grows from band to band, the report holds none of the
// bytes, and the file is the job the same settings make in memory.
TEST(RixhostJob, AFileOutputTakesTheBytesAsTheyCome) {
  rixhost::JobSettings settings;
  settings.mode = rixhost::Mode::Image;
  settings.pages = 3;
  InstallPrinter(settings);
  rixhost::JobReport inMemory;
  std::string error;
  ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &inMemory, &error)) << error;

  gOutputPath = std::string(rixtest::BinaryDir()) + "/rixhost-job-output.prn";
  rixhost::FileOutput output;
  ASSERT_TRUE(output.Open(gOutputPath, &error)) << error;
  settings.output = &output;
  InstallPrinter(settings);
  rixhost::ModuleApi api = LinkedModule();
  api.initializeEx = InitializeNotingTheFile;
  gFileSizeAtBand.clear();
  rixhost::JobReport report;
  ASSERT_TRUE(rixhost::RunJob(api, settings, SmallPage(), &report, &error)) << error;
  ASSERT_TRUE(output.Close(&error)) << error;
  EXPECT_EQ(report.FirstFailure(), nullptr);
  EXPECT_EQ(report.hostError, "");

  ASSERT_EQ(gFileSizeAtBand.size(), 9u);
  EXPECT_GT(gFileSizeAtBand.front(), 0) << "the job's header is in the file at the first band";
  EXPECT_GT(gFileSizeAtBand.back(), gFileSizeAtBand[3]) << "the first sheets' bands are in the file";
  EXPECT_TRUE(report.output.empty());
  std::ifstream in(gOutputPath, std::ios::binary);
  const std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(report.outputSize, file.size());
  EXPECT_EQ(report.outputSize, inMemory.outputSize);
  EXPECT_TRUE(rixtest::WithoutJobStamps(file) == rixtest::WithoutJobStamps(inMemory.output));
  EXPECT_EQ(report.writeSizes, inMemory.writeSizes);
  std::remove(gOutputPath.c_str());
}

// An output that refuses bytes or throws at the k-th write: that write
// fails as the module's writer rule says (-6), nothing crosses into the
// module, the job's levels all end, and the report says why.
class RefusingOutput : public rixhost::JobOutput {
 public:
  enum Kind { kRefuses, kThrowsBadAlloc, kThrowsRuntimeError, kThrowsInt };
  RefusingOutput(Kind kind, uint32_t at) : kind_(kind), at_(at) {}
  bool Write(const uint8_t *, size_t, std::string *error) override {
    if (++writes_ != at_) return true;
    switch (kind_) {
      case kRefuses:
        *error = "the disk is full";
        return false;
      case kThrowsBadAlloc:
        throw std::bad_alloc();
      case kThrowsRuntimeError:
        throw std::runtime_error("the spooler went away");
      case kThrowsInt:
        throw 42;
    }
    return true;
  }

 private:
  Kind kind_;
  uint32_t at_, writes_ = 0;
};

TEST(RixhostJob, AnOutputThatRefusesOrThrowsFailsTheWriteNotTheHost) {
  struct Case {
    const char *name;
    RefusingOutput::Kind kind;
    const char *hostError;
  } cases[] = {
      {"refuses", RefusingOutput::kRefuses, "the job's output: the disk is full"},
      {"bad_alloc", RefusingOutput::kThrowsBadAlloc, "the host's writer: std::bad_alloc"},
      {"runtime_error", RefusingOutput::kThrowsRuntimeError, "the host's writer: the spooler went away"},
      {"int", RefusingOutput::kThrowsInt, "the host's writer: an exception that is no std::exception"},
  };
  for (const Case &c : cases) {
    for (uint32_t at : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + " at write " + std::to_string(at));
      RefusingOutput output(c.kind, at);
      rixhost::JobSettings settings;
      settings.output = &output;
      InstallPrinter(settings);
      rixhost::JobReport report;
      std::string error;
      ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, SmallPage(), &report, &error)) << error;
      const rixhost::CallResult *failure = report.FirstFailure();
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->result, -6) << failure->call;
      EXPECT_EQ(report.hostError, c.hostError);
      for (const auto &call : report.calls)
        EXPECT_TRUE(call.result == 0 || call.result == -6) << call.call << " = " << call.result;
      EXPECT_EQ(report.ResultOf("RixDeinitialize"), 0);
    }
  }
}

// A module whose strip-height answer (query 8) is whatever a ticket could
// make it: the host bounds its band rows by the page and sizes its buffers
// in 64 bits, so the job runs (or ends with a clear error), never crashes.
uint32_t gAnsweredV = 0;
RixQueryFn gModuleQuery = nullptr;

int32_t WINAPI QueryWithStripHeight(RixState *state, uint32_t id, uint32_t reserved,
                                    const void *input, uint32_t *size, void *output) {
  const int32_t result = gModuleQuery(state, id, reserved, input, size, output);
  if (id == 8 && result == 0) static_cast<uint32_t *>(output)[1] = gAnsweredV;
  return result;
}

int32_t WINAPI InitializeWithStripHeight(char *printer, RixHostServices *services, uint32_t context,
                                         RixApiTable *table, RixState **state, uint32_t flags) {
  const int32_t result = RixInitializeEx(printer, services, context, table, state, flags);
  gModuleQuery = table->RixQuery;
  table->RixQuery = QueryWithStripHeight;
  return result;
}

TEST(RixhostJob, StripHeightsBeyondThePageAreBoundedByIt) {
  for (const uint32_t v : {1048576u, 0xFFFFFFFFu, 0x80000000u, 4097u}) {
    gAnsweredV = v;
    rixhost::JobSettings settings;
    settings.mode = rixhost::Mode::Image;
    InstallPrinter(settings);
    rixhost::Page page;
    page.width = 4096;
    page.height = 40;
    page.channels = 1;
    page.pixels.assign(size_t(4096) * 40, 0x80);
    rixhost::ModuleApi api = LinkedModule();
    api.initializeEx = InitializeWithStripHeight;
    rixhost::JobReport report;
    std::string error;
    ASSERT_TRUE(rixhost::RunJob(api, settings, page, &report, &error)) << v << ": " << error;
    EXPECT_EQ(report.bands, 1u) << v;
    EXPECT_EQ(report.bandsRefused, 0u) << v;
    EXPECT_EQ(report.ResultOf("RixDeinitialize"), 0) << v;
  }
}

}  // namespace

// Live heap blocks of the whole process, counted at the C heap's entry
// points (the allocator's own caches would blur a byte count). The
// sanitizer build has its own allocator and its own leak checker.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCanMeasureHeap = false;
long HeapInUse() { return 0; }
#else
constexpr bool kCanMeasureHeap = true;
std::atomic<long> gLiveBlocks{0};
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
void *malloc(size_t n) {
  void *p = __libc_malloc(n);
  if (p) ++gLiveBlocks;
  return p;
}
void *calloc(size_t n, size_t m) {
  void *p = __libc_calloc(n, m);
  if (p) ++gLiveBlocks;
  return p;
}
void *realloc(void *old, size_t n) {
  void *p = __libc_realloc(old, n);
  if (!old && p) ++gLiveBlocks;
  if (old && !p && n == 0) --gLiveBlocks;
  return p;
}
void free(void *p) {
  if (p) --gLiveBlocks;
  __libc_free(p);
}
}
long HeapInUse() { return gLiveBlocks.load(); }
#endif

namespace {

TEST(RixhostJob, EveryAllocationFailingInTurn) {
  for (rixhost::Mode mode : {rixhost::Mode::Image, rixhost::Mode::Raster}) {
    rixhost::JobSettings settings;
    settings.mode = mode;
    const std::string ticketPath = std::string(rixtest::SourceDir()) + "/samples/ticket.xml";
    FILE *f = std::fopen(ticketPath.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[8192];
    size_t n = std::fread(buffer, 1, sizeof(buffer), f);
    std::fclose(f);
    settings.ticket.assign(buffer, buffer + n);
    const rixhost::Page page = SmallPage();
    std::string error;

    // Count a whole job's allocations (after a first run has set up every
    // cache that lives for the process).
    InstallPrinter(settings);
    {
      rixhost::JobReport warm;
      ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, page, &warm, &error)) << error;
    }
    InstallPrinter(settings);
    const uint32_t first = PalGetAllocCount();
    {
      rixhost::JobReport clean;
      ASSERT_TRUE(rixhost::RunJob(LinkedModule(), settings, page, &clean, &error)) << error;
    }
    const uint32_t total = PalGetAllocCount() - first;
    ASSERT_GT(total, 10u);
    RecordProperty(mode == rixhost::Mode::Image ? "imageAllocations" : "rasterAllocations",
                   static_cast<int>(total));
    std::printf("allocations of one job: %u\n", total);

    uint32_t reported = 0;
    for (uint32_t k = 0; k < total; ++k) {
      InstallPrinter(settings);
      const long before = HeapInUse();
      {
        rixhost::JobReport report;
        std::string runError;
        PalSetAllocFailAt(PalGetAllocCount() + k);
        const bool ran = rixhost::RunJob(LinkedModule(), settings, page, &report, &runError);
        PalSetAllocFailAt(0);
        if (!ran || report.FirstFailure()) ++reported;
        if (!ran) {
          EXPECT_TRUE(report.initResult == -3 || report.initResult == -9)
              << "allocation " << k << ": " << runError;
        } else {
          for (const auto &c : report.calls)
            EXPECT_LE(c.result, 0) << c.call << " at allocation " << k;
          EXPECT_EQ(report.ResultOf("RixDeinitialize"), 0);
        }
      }
      if (kCanMeasureHeap) {
        EXPECT_LE(HeapInUse(), before) << "leak with allocation " << k << " failing";
      }
      EXPECT_EQ(WinComInitCount(), 0) << "allocation " << k;
      EXPECT_EQ(WinSpoolOpenHandles(), 0) << "allocation " << k;
    }
    EXPECT_GT(reported, 0u) << "the failures reach the host as results";
  }
}

}  // namespace
