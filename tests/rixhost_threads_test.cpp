// Jobs through the test host on two threads at once: each job keeps its own
// log, and the host's process-wide state (its colour-engine table, its
// UTF-8 locale) is made before any job, so that valgrind's race detector
// finds no race in the host's code while the jobs run. (DRD: helgrind of
// this valgrind fails its own assertion at the first join of a 32-bit
// thread.) This program replaces no allocator, so that DRD follows its heap.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/command_output.h"
#include "support/rixhost_jobs.h"
#include "tools/rixhost/rixhost.h"

namespace {

using rixtest::InstallPrinter;
using rixtest::LinkedModule;

// Fewer rounds under DRD, which runs the jobs far slower.
int Rounds() {
  const char *rounds = std::getenv("RIXHOST_THREAD_ROUNDS");
  return rounds ? std::atoi(rounds) : 20;
}

// Two jobs on two threads at once: each job's log holds its own lines only,
// and nothing is freed twice (the sanitizer build checks the latter).
TEST(RixhostThreads, JobsOnTwoThreadsKeepTheirOwnLogs) {
  rixhost::JobSettings first, second;
  first.mode = second.mode = rixhost::Mode::Image;
  first.jobId = 11;
  second.jobId = 12;
  InstallPrinter(first);
  ASSERT_EQ(winconfig::RegistryLoadText("REGEDIT4\n\n" + rixhost::RegistryOverlay(second)), 0);
  const rixhost::Page page = rixhost::MakeTestChart(96, 150);
  rixhost::JobReport reports[2];
  bool ran[2] = {false, false};
  std::string errors[2];
  for (int round = 0; round < Rounds(); ++round) {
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

// The DRD reports whose accesses lie in the host's own sources: a report
// runs from "Conflicting" to the next empty line, and its stack names the
// place of the access in its "at" line.
std::vector<std::string> HostRaces(const std::string &log) {
  static const char *const kHostSources[] = {"host_callbacks.cpp", "run_job.cpp",
                                             "rixhost_core.cpp",   "lcms_engine.cpp",
                                             "job_output.cpp",     "page_file.cpp"};
  std::vector<std::string> races;
  size_t at = 0;
  while ((at = log.find("Conflicting ", at)) != std::string::npos) {
    const size_t end = log.find("== \n", at);
    const std::string report = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    bool host = false;
    size_t line = 0;
    while ((line = report.find("   at 0x", line)) != std::string::npos) {
      const std::string text = report.substr(line, report.find('\n', line) - line);
      for (const char *source : kHostSources) host |= text.find(source) != std::string::npos;
      ++line;
    }
    if (host) races.push_back(report);
    at += 1;
  }
  return races;
}

// The two-thread test again under DRD: no access of the host's own code
// races with another thread's (the module's own races are its own).
TEST(RixhostThreads, RaceDetectorFindsNoRaceInTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  int status = 0;
  rixtest::CommandOutput("valgrind --version >/dev/null 2>&1", &status);
  if (status != 0) GTEST_SKIP() << "valgrind is not installed";
  const std::string command =
      "RIXHOST_THREAD_ROUNDS=2 valgrind --tool=drd /proc/" + std::to_string(getpid()) +
      "/exe --gtest_filter=RixhostThreads.JobsOnTwoThreadsKeepTheirOwnLogs 2>&1";
  const std::string log = rixtest::CommandOutput(command, &status);
  ASSERT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
  const std::vector<std::string> races = HostRaces(log);
  EXPECT_TRUE(races.empty()) << races.size() << " race(s) in the host, the first:\n"
                             << (races.empty() ? "" : races[0]);
}

}  // namespace
