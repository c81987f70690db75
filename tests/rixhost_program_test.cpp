// The rixhost program itself: what its command line refuses and accepts,
// the registry text it checks, the mode it insists on, the page headers it
// reads, the wide text of its log lines and the temporary registry file it
// never leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/secure_job_checker.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"

namespace {

std::string Program() { return std::string(rixtest::BinaryDir()) + "/tools/rixhost/rixhost"; }
std::string Source(const std::string &p) { return std::string(rixtest::SourceDir()) + "/" + p; }

struct ProgramRun {
  int status;
  std::string output;  // standard output and standard error
};

std::string Quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// `input` is the program's standard input.
ProgramRun RunProgram(const std::vector<std::string> &args, const std::string &input = "") {
  std::string command = Quote(Program());
  for (const std::string &a : args) command += " " + Quote(a);
  command = "printf '%s' " + Quote(input) + " | " + command + " 2>&1";
  ProgramRun r{-1, ""};
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) r.output.append(buffer, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string TempPath(const std::string &name) {
  return std::string(rixtest::BinaryDir()) + "/rixhost-program-" + name;
}

std::string WriteFile(const std::string &name, const std::string &bytes) {
  const std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RixhostProgram, NumbersMustBeWholeAndInRange) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::string out = TempPath("numbers.prn");
  const Case cases[] = {
      {{"--pages", "0"}, 2},    {{"--pages", "-5"}, 2},  {{"--pages", "1001"}, 2},
      {{"--pages", "2x"}, 2},   {{"--pages", ""}, 2},    {{"--dpi", "600x"}, 2},
      {{"--dpi", "0"}, 2},      {{"--dpi", "2401"}, 2},  {{"--dpi", " 600"}, 2},
      {{"--jpeg", " 80"}, 2},   {{"--jpeg", "+80"}, 2},  {{"--jpeg", "101"}, 2},
      {{"--pages", "2"}, 0},    {{"--dpi", "600"}, 0},   {{"--jpeg", "80"}, 0},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--registry", Source("samples/printer.reg"), "-o", out});
    const ProgramRun r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " '" << c.args[1] << "': " << r.output;
  }
  for (const char *text : {"600x", "-5", "", "1001", "4294967296", "12345678901"}) {
    uint32_t v = 7;
    EXPECT_FALSE(rixhost::ParseNumber(text, 1, 1000, &v)) << text;
    EXPECT_EQ(v, 7u);
  }
  uint32_t v = 0;
  EXPECT_TRUE(rixhost::ParseNumber("1000", 1, 1000, &v));
  EXPECT_EQ(v, 1000u);
}

// A registry file with a line the stand-in cannot read would lose the job's
// overlay (it comes last): the program says so and stops. A printer name
// with a ',' keys the overlay as the module keys the printer.
TEST(RixhostProgram, RegistryAndPrinterNameKeepTheModeAskedFor) {
  const std::string out = TempPath("registry.prn");
  const std::string good = ReadText(Source("samples/printer.reg"));
  const std::string bad = WriteFile("bad.reg", good + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"broken\n");
  ProgramRun r = RunProgram({"--registry", bad, "--mode", "raster", "-o", out});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("the registry text does not load"), std::string::npos) << r.output;

  // A name beyond ASCII (command-line text is UTF-8) keys the overlay too.
  for (const char *printer : {"QZ Color Laser,x", "Dr\xC3\xBC" "cker \xE5\x8D\xB0,x"}) {
    r = RunProgram({"--registry", Source("samples/printer.reg"), "--printer", printer, "--mode",
                    "raster", "-o", out});
    EXPECT_EQ(r.status, 0) << printer << ": " << r.output;
    EXPECT_NE(r.output.find("raster mode"), std::string::npos) << r.output;
  }
  EXPECT_EQ(rixhost::ModulePrinterName("QZ Color Laser,x,y"), "QZ Color Laser");
  rixhost::JobSettings settings;
  settings.mode = rixhost::Mode::Raster;
  settings.printerName = "QZ Color Laser,x";
  EXPECT_NE(rixhost::RegistryOverlay(settings).find("\\Printers\\QZ Color Laser\\PrinterDriverData]"),
            std::string::npos);
}

TEST(RixhostProgram, ModeAskedForMustBeTheModeUsed) {
  struct Case {
    rixhost::Mode asked;
    bool raster;
    bool honoured;
  };
  for (const Case c : {Case{rixhost::Mode::Raster, true, true}, Case{rixhost::Mode::Raster, false, false},
                       Case{rixhost::Mode::Image, false, true}, Case{rixhost::Mode::Image, true, false},
                       Case{rixhost::Mode::Auto, true, true}, Case{rixhost::Mode::Auto, false, true}}) {
    rixhost::JobSettings settings;
    settings.mode = c.asked;
    rixhost::JobReport report;
    report.bandFormat.format = c.raster ? 0x105 : 0x005;
    EXPECT_EQ(rixhost::ModeHonoured(settings, report), c.honoured);
  }
}

// netpbm allows a comment straight after a number; anything else glued to
// a number is refused.
TEST(RixhostProgram, PnmHeadersAsNetpbmWritesThem) {
  struct Case {
    const char *header;
    bool ok;
  };
  const std::string pixels(4 * 2, '\x80');
  for (const Case c : {Case{"P5\n4 2\n255\n", true}, Case{"P5 4#width\n2 255\n", true},
                       Case{"P5\n4 2#rows\n255#max\n", true}, Case{"P5\n# c\n4\t2\r255\n", true},
                       Case{"P5\n4x 2\n255\n", false}, Case{"P5\n4 2\n255x", false}}) {
    const std::string path = WriteFile("page.pgm", std::string(c.header) + pixels);
    rixhost::Page page;
    std::string error;
    EXPECT_EQ(rixhost::ReadPnm(path, &page, &error), c.ok) << c.header << error;
    if (c.ok) {
      EXPECT_EQ(page.width, 4u);
      EXPECT_EQ(page.height, 2u);
      EXPECT_EQ(page.pixels, std::vector<uint8_t>(pixels.begin(), pixels.end()));
    }
  }
}

// Wide text of the module's log lines (%ls) reaches the host's log whole, as
// UTF-8: the document name, written under a name with non-ASCII letters.
TEST(RixhostProgram, WideLogTextIsWhole) {
  const std::string page = WriteFile("Übersicht-é.pgm", "P5\n4 2\n255\n" + std::string(8, '\x40'));
  const ProgramRun r = RunProgram({"--registry", Source("samples/printer.reg"), "--page", page,
                            "--verbose", "-o", TempPath("wide.prn")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Document Name: rixhost-program-Übersicht-é.pgm"), std::string::npos)
      << r.output;
}

// The temporary registry file is gone while the job still runs, so a run
// that is killed leaves nothing behind.
TEST(RixhostProgram, RegistryFileIsGoneWhileTheJobRuns) {
  const std::string out = TempPath("killed.prn");
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string program = Program(), registry = Source("samples/printer.reg");
    execl(program.c_str(), program.c_str(), "--registry", registry.c_str(), "--pages", "1000",
          "--dpi", "600", "-o", out.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  std::string held;
  for (int tries = 0; tries < 2000 && held.empty(); ++tries) {
    for (int fd = 3; fd < 64; ++fd) {
      char target[512];
      const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (std::string(target).find("rixhost-registry-") != std::string::npos) held = target;
    }
    if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_FALSE(held.empty()) << "the program never held its registry file";
  EXPECT_NE(held.find(" (deleted)"), std::string::npos) << held;
  const std::string path = held.substr(0, held.find(" (deleted)"));
  EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " was left behind";
}

// Secure jobs as the program prints them: the PIN stored for the user
// before the job (read from a file or from standard input, one line end
// dropped), or the printer's certificate; the output decrypts with
// OpenSSL's tools to the job the module made.
TEST(RixhostProgram, PrintsPinDeviceKeyAndSmartCardJobs) {
  const std::string work = TempPath("secure");
  std::filesystem::create_directories(work);
  ASSERT_EQ(rixtest::RunCommand("openssl req -x509 -nodes -subj /CN=printer -days 30 -newkey rsa:2048 "
                                "-keyout " + work + "/key.pem -out " + work + "/cert.pem 2>/dev/null")
                .status,
            0);
  const std::vector<std::string> common = {"--page", Source("samples/chart.ppm"), "--ticket",
                                           Source("samples/tickets/encrypt-job.xml"), "--registry",
                                           Source("samples/printer.reg")};
  const std::string pinFile = work + "/pin.txt";
  std::ofstream(pinFile, std::ios::binary) << "4711\n";
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *credentialType;
    std::string input;
  };
  const Case cases[] = {
      {"PIN file", {"--secure", "pin", "--pin-file", pinFile}, "Password", ""},
      {"PIN on standard input", {"--secure", "pin", "--pin-file", "-"}, "Password", "4711\r\n"},
      {"PIN on standard input without a line end", {"--secure", "pin", "--pin-file", "-"}, "Password", "4711"},
      {"device key", {"--secure", "device-key", "--certificate", work + "/cert.pem"}, "DeviceIDKey", ""},
      {"smart card", {"--secure", "smart-card", "--certificate", work + "/cert.pem"}, "SmartCard", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = work + "/job.prn";
    std::vector<std::string> args = common;
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"-o", out});
    const ProgramRun run = RunProgram(args, c.input);
    ASSERT_EQ(run.status, 0) << run.output;
    rixtest::SecureJobParts parts = rixtest::SplitSecureJob(rixtest::ReadHostFile(out), work);
    ASSERT_TRUE(parts.ok) << parts.error;
    EXPECT_NE(parts.header.find(std::string("%%CredentialType=") + c.credentialType + "\n"),
              std::string::npos);
    const rixtest::DecryptResult clear =
        c.credentialType == std::string("Password")
            ? rixtest::DecryptPinJob(parts, u"4711", work)
            : rixtest::DecryptRsaJob(parts, work + "/key.pem", work);
    ASSERT_EQ(clear.error, "");
    EXPECT_EQ(clear.plaintext.compare(0, parts.prologue.size(), parts.prologue), 0)
        << "the job's own PJL lines stand in front of the secure stream";
    EXPECT_NE(clear.plaintext.find("@PJL ENTER LANGUAGE=PCLXL\n"), std::string::npos);
    EXPECT_NE(clear.plaintext.find("@PJL EOJ"), std::string::npos);
  }
  // Without the user's PIN the job is not sent.
  std::vector<std::string> args = common;
  args.insert(args.end(), {"--secure", "pin", "--user", "nobody", "-o", work + "/none.prn"});
  const ProgramRun refused = RunProgram(args);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("Encryption requested, but Target Name not Present"), std::string::npos)
      << refused.output;
}

// The job's bytes go to the output as the module writes them: an output
// that refuses them fails the module's write at once (-6) with the reason,
// where a job held in memory would have run to its end first.
TEST(RixhostProgram, AnOutputThatRefusesBytesFailsTheWrite) {
  const ProgramRun r = RunProgram({"--registry", Source("samples/printer.reg"), "-o", "/dev/full"});
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("rixhost: the job's output: cannot write /dev/full: No space left on device"),
            std::string::npos)
      << r.output;
  EXPECT_NE(r.output.find("first failure: RixJobBeginEx = -6"), std::string::npos) << r.output;
}

// No secret on the command line: --pin is refused with the way to give
// the PIN, and a PIN file that cannot be read or never ends stops the
// program before the job.
TEST(RixhostProgram, ThePinComesFromAFileNotTheCommandLine) {
  const std::string out = TempPath("pin.prn");
  const std::vector<std::string> job = {"--ticket", Source("samples/tickets/encrypt-job.xml"),
                                        "--registry", Source("samples/printer.reg"), "--secure",
                                        "pin", "-o", out};
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"--pin", {"--pin", "4711"}, 2, "--pin-file FILE, or --pin-file - for standard input"},
      {"no such file", {"--pin-file", TempPath("no-such-pin")}, 1, "cannot read the PIN file"},
      {"a file that never ends", {"--pin-file", "/dev/zero"}, 1, "the PIN is longer than 4096 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), job.begin(), job.end());
    const ProgramRun r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("4711"), std::string::npos) << r.output;
  }
}

}  // namespace
