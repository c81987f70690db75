// Whole jobs through the test host, in process: the job's framing, host
// write failures at every point, and every allocation of a job failing in
// turn.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "core/rix_api.h"
#include "pal/pal.h"
#include "support/pclxl_reader.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/com.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

#include <gtest/gtest.h>

namespace {

rixhost::ModuleApi LinkedModule() {
  rixhost::ModuleApi api;
  api.initializeEx = RixInitializeEx;
  api.deinitialize = RixDeinitialize;
  return api;
}

void InstallPrinter(const rixhost::JobSettings &settings) {
  winconfig::Reset();
  WinSpoolClearJobs();
  const std::string reg = std::string(rixtest::SourceDir()) + "/samples/printer.reg";
  ASSERT_EQ(winconfig::RegistryLoadFile(reg.c_str()), 0);
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\n\n" + rixhost::RegistryOverlay(settings)), 0);
}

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

// Two jobs on two threads at once: each job's log holds its own lines only,
// and nothing is freed twice (the sanitizer build checks the latter).
TEST(RixhostJob, JobsOnTwoThreadsKeepTheirOwnLogs) {
  rixhost::JobSettings first, second;
  first.mode = second.mode = rixhost::Mode::Image;
  first.jobId = 11;
  second.jobId = 12;
  InstallPrinter(first);
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\n\n" + rixhost::RegistryOverlay(second)), 0);
  const rixhost::Page page = SmallPage();
  rixhost::JobReport reports[2];
  bool ran[2] = {false, false};
  std::string errors[2];
  for (int round = 0; round < 20; ++round) {
    std::thread a([&] { ran[0] = rixhost::RunJob(LinkedModule(), first, page, &reports[0], &errors[0]); });
    std::thread b([&] { ran[1] = rixhost::RunJob(LinkedModule(), second, page, &reports[1], &errors[1]); });
    a.join();
    b.join();
    for (int j = 0; j < 2; ++j) {
      ASSERT_TRUE(ran[j]) << errors[j];
      const std::string own = "3|RixJobBeginEx|ulJobID=" + std::to_string(j == 0 ? 11 : 12);
      const std::string other = "3|RixJobBeginEx|ulJobID=" + std::to_string(j == 0 ? 12 : 11);
      int owned = 0;
      for (const std::string &line : reports[j].log) {
        owned += line == own;
        EXPECT_NE(line, other) << "round " << round;
      }
      EXPECT_EQ(owned, 1) << "round " << round << " job " << j;
    }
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
