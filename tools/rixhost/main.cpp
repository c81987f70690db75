// rixhost: loads the module, drives one job over a page image and writes the
// job's bytes to a file.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tools/rixhost/rixhost.h"
#include "tools/rixhost/secure_setup.h"
#include "winapi/handle.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: rixhost [--page FILE.ppm|FILE.pgm] [--ticket FILE.xml] "
               "[--mode auto|raster|image] [--dpi N] [--printer NAME] [--registry FILE.reg] "
               "[--module PATH] [--pages N] [--jpeg QUALITY] [--mask] [--dump-bands DIR] [--verbose] "
               "[--secure pin|device-key|smart-card] [--user NAME] [--pin-file FILE|-] [--pin-target NAME] "
               "[--certificate FILE] -o OUT.prn\n"
               "  --jpeg Q       image mode: bands may be JPEG coded at quality Q (1 to 100)\n"
               "  --mask         image mode: bands carry a 1-bit mask; white pixels stay unpainted\n"
               "  --dump-bands D raster mode: the module writes each page's bands as bitmaps into\n"
               "                 the folder D, which must exist (a Windows path, e.g. C:\\dumps)\n"
               "  --secure R     a ticket that asks for an encrypted job is sent as a secure job by\n"
               "                 the road R: pin (the user's PIN from the credential store), device-key\n"
               "                 or smart-card (the printer's certificate, --certificate)\n"
               "  --user U       the job's user (default rixhost)\n"
               "  --pin-file F   first store the PIN that the file F holds (- for standard input; one\n"
               "                 line end after it is dropped) as the user's PIN credential under\n"
               "                 --pin-target (default PrintPin/<user>, as samples/tickets/encrypt-job.xml\n"
               "                 names it)\n"
               "  --certificate F  the printer's certificate, DER or PEM\n");
}

std::string ExecutableDir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  path[n] = '\0';
  std::string s(path);
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool ReadFile(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// Command-line text is UTF-8; the job's wide strings hold UTF-16 units.
std::wstring Widen(const std::string &s) {
  std::wstring wide;
  if (!winapi::Utf8ToUtf16(s, wide)) wide.assign(s.begin(), s.end());
  return wide;
}

// The longest PIN file read: far more than any PIN the credential store takes,
// and a bound for a file that never ends (a device, a pipe left open).
constexpr size_t kMaxPinFileBytes = 4096;

// The PIN from a file, or from standard input for "-": its bytes with one
// line end after them dropped ("\n" or "\r\n"). A PIN never stands on the
// command line, which the process list shows and the credential library's
// log header writes.
bool ReadPin(const std::string &path, std::string *pin) {
  const bool standardInput = path == "-";
  const std::string name = standardInput ? "standard input" : path;
  // Read straight from the descriptor: no stdio buffer keeps a copy.
  const int fd = standardInput ? 0 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "rixhost: cannot read the PIN file %s\n", path.c_str());
    return false;
  }
  pin->assign(kMaxPinFileBytes + 1, '\0');
  size_t n = 0;
  bool failed = false;
  while (n < pin->size()) {
    const ssize_t got = read(fd, pin->data() + n, pin->size() - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      failed = got < 0;
      break;
    }
    n += static_cast<size_t>(got);
  }
  if (!standardInput) close(fd);
  if (failed || n > kMaxPinFileBytes) {
    explicit_bzero(pin->data(), pin->size());
    pin->clear();
    std::fprintf(stderr, "rixhost: %s: %s\n", name.c_str(),
                 failed ? "the PIN cannot be read" : "the PIN is longer than 4096 bytes");
    return false;
  }
  pin->resize(n);
  // One line end goes: "\n" or "\r\n".
  if (!pin->empty() && pin->back() == '\n') {
    pin->pop_back();
    if (!pin->empty() && pin->back() == '\r') pin->pop_back();
  }
  return true;
}

// A secure job's user token (named to the module, whose stand-in layer holds
// its own handles), the PIN stored beforehand and the certificate as Base64.
bool SetUpSecureJob(rixhost::JobSettings *settings, bool havePin, const std::string &pin,
                    std::wstring pinTarget, const std::string &certificatePath) {
  if (settings->encryptionMethod == 0 && !havePin && certificatePath.empty()) return true;
  settings->credentialToken = rixhost::NameTokenToLoadedModule(settings->userName);
  if (havePin) {
    if (pinTarget.empty()) pinTarget = L"PrintPin/" + settings->userName;
    const HANDLE token = rixhost::MakeUserToken(settings->userName);
    std::string error;
    const bool stored = rixhost::StorePinCredential(token, settings->userName, pinTarget, pin, &error);
    CloseHandle(token);
    if (!stored) {
      std::fprintf(stderr, "rixhost: %s\n", error.c_str());
      return false;
    }
  }
  if (!certificatePath.empty()) {
    std::string bytes;
    if (!ReadFile(certificatePath, &bytes)) {
      std::fprintf(stderr, "rixhost: cannot read %s\n", certificatePath.c_str());
      return false;
    }
    std::string error;
    if (!rixhost::CertificateBase64(bytes, &settings->certificate, &error)) {
      std::fprintf(stderr, "rixhost: %s: %s\n", certificatePath.c_str(), error.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  rixhost::JobSettings settings;
  std::string pagePath, ticketPath, registryPath, outPath, modulePath, certificatePath, pinPath;
  std::wstring pinTarget;
  bool havePin = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        Usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--page") {
      pagePath = value();
    } else if (arg == "--ticket") {
      ticketPath = value();
    } else if (arg == "--mode") {
      std::string m = value();
      if (m == "auto") settings.mode = rixhost::Mode::Auto;
      else if (m == "raster") settings.mode = rixhost::Mode::Raster;
      else if (m == "image") settings.mode = rixhost::Mode::Image;
      else {
        Usage();
        return 2;
      }
    } else if (arg == "--dpi") {
      if (!rixhost::ParseNumber(value(), 1, 2400, &settings.dpi)) {
        std::fprintf(stderr, "rixhost: --dpi must be 1 to 2400\n");
        return 2;
      }
    } else if (arg == "--pages") {
      if (!rixhost::ParseNumber(value(), 1, 1000, &settings.pages)) {
        std::fprintf(stderr, "rixhost: --pages must be 1 to 1000\n");
        return 2;
      }
    } else if (arg == "--printer") {
      settings.printerName = value();
      settings.modelName = Widen(settings.printerName);
    } else if (arg == "--registry") {
      registryPath = value();
    } else if (arg == "--module") {
      modulePath = value();
    } else if (arg == "--jpeg") {
      if (!rixhost::ParseNumber(value(), 1, 100, &settings.jpegQuality)) {
        std::fprintf(stderr, "rixhost: --jpeg must be 1 to 100\n");
        return 2;
      }
    } else if (arg == "--mask") {
      settings.mask = true;
    } else if (arg == "--dump-bands") {
      settings.writeRasterDir = value();
    } else if (arg == "--secure") {
      const std::string road = value();
      if (road == "pin") {
        settings.encryptionMethod = 1;
      } else if (road == "device-key") {
        settings.encryptionMethod = 2;
        settings.deviceKeyAllowed = true;
      } else if (road == "smart-card") {
        settings.encryptionMethod = 3;
        settings.smartCard = true;
      } else {
        Usage();
        return 2;
      }
    } else if (arg == "--user") {
      settings.userName = Widen(value());
    } else if (arg == "--pin") {
      std::fprintf(stderr,
                   "rixhost: --pin is refused: a PIN on the command line is seen by every process "
                   "list and written to the credential library's log; give it with --pin-file FILE, "
                   "or --pin-file - for standard input\n");
      return 2;
    } else if (arg == "--pin-file") {
      pinPath = value();
      havePin = true;
    } else if (arg == "--pin-target") {
      pinTarget = Widen(value());
    } else if (arg == "--certificate") {
      certificatePath = value();
    } else if (arg == "--verbose") {
      settings.echoLevel = 3;
    } else if (arg == "-o") {
      outPath = value();
    } else {
      Usage();
      return 2;
    }
  }
  if (outPath.empty()) {
    Usage();
    return 2;
  }
  settings.echoLog = true;

  // A page file is read band by band as the job goes; the built-in chart is
  // made in memory.
  const rixhost::Page chart = pagePath.empty() ? rixhost::MakeTestChart() : rixhost::Page();
  rixhost::PageInMemory chartRows(chart);
  rixhost::PageFile pageFile;
  rixhost::PageRows *page = pagePath.empty() ? static_cast<rixhost::PageRows *>(&chartRows) : &pageFile;
  std::string error;
  if (pagePath.empty()) {
    settings.documentName = L"chart";
  } else {
    if (!pageFile.Open(pagePath, &error)) {
      std::fprintf(stderr, "rixhost: %s\n", error.c_str());
      return 1;
    }
    size_t slash = pagePath.rfind('/');
    settings.documentName = Widen(slash == std::string::npos ? pagePath : pagePath.substr(slash + 1));
  }
  if (!ticketPath.empty()) {
    std::string ticket;
    if (!ReadFile(ticketPath, &ticket)) {
      std::fprintf(stderr, "rixhost: cannot read %s\n", ticketPath.c_str());
      return 1;
    }
    settings.ticket.assign(ticket.begin(), ticket.end());
  }

  // The module reads its registry from the file RIX_REGISTRY names: the
  // printer's registry with this job's overlay.
  std::string registry = "REGEDIT4\n\n";
  if (!registryPath.empty()) {
    std::string text;
    if (!ReadFile(registryPath, &text)) {
      std::fprintf(stderr, "rixhost: cannot read %s\n", registryPath.c_str());
      return 1;
    }
    registry = text + "\n";
  }
  registry += rixhost::RegistryOverlay(settings);
  // The registry stand-in stops at a line it cannot read, and the job's
  // overlay comes last: a text that does not load whole is refused here
  // rather than silently losing the printer's settings.
  const LONG loaded = winconfig::RegistryLoadText(registry);
  if (loaded != ERROR_SUCCESS) {
    std::fprintf(stderr, "rixhost: %s: the registry text does not load (error %ld)\n",
                 registryPath.empty() ? "overlay" : registryPath.c_str(),
                 static_cast<long>(loaded));
    return 1;
  }
  // The file lives only in memory and is read through its descriptor: it
  // never has a name, so no run (not even one killed at any moment) leaves
  // it behind.
  int fd = memfd_create("rixhost-registry-job", 0);
  if (fd < 0) {
    std::fprintf(stderr, "rixhost: cannot create a temporary registry file\n");
    return 1;
  }
  if (write(fd, registry.data(), registry.size()) != static_cast<ssize_t>(registry.size())) {
    close(fd);
    std::fprintf(stderr, "rixhost: cannot write the temporary registry file\n");
    return 1;
  }
  const std::string registryPathOfFd = "/proc/self/fd/" + std::to_string(fd);
  setenv("RIX_REGISTRY", registryPathOfFd.c_str(), 1);

  std::string pin;
  if (havePin && !ReadPin(pinPath, &pin)) {
    close(fd);
    return 1;
  }
  const bool secureSetUp = SetUpSecureJob(&settings, havePin, pin, pinTarget, certificatePath);
  explicit_bzero(pin.data(), pin.size());
  if (!secureSetUp) {
    close(fd);
    return 1;
  }

  if (modulePath.empty()) modulePath = ExecutableDir() + "/../../module/librix.so";
  rixhost::ModuleApi api;
  if (!rixhost::LoadModule(modulePath, &api, &error)) {
    close(fd);
    std::fprintf(stderr, "rixhost: %s\n", error.c_str());
    return 1;
  }
  // The job's bytes go to the file as the module writes them: a job never
  // needs its whole output in memory.
  rixhost::FileOutput output;
  if (!output.Open(outPath, &error)) {
    close(fd);
    std::fprintf(stderr, "rixhost: %s\n", error.c_str());
    return 1;
  }
  settings.output = &output;
  rixhost::JobReport report;
  bool ran = rixhost::RunJob(api, settings, *page, &report, &error);
  rixhost::UnloadModule(&api);
  close(fd);
  std::string closeError;
  const bool closed = output.Close(&closeError);
  if (!report.hostError.empty()) std::fprintf(stderr, "rixhost: %s\n", report.hostError.c_str());
  if (!ran) {
    std::fprintf(stderr, "rixhost: %s\n", error.c_str());
    return 1;
  }
  if (!closed) {
    std::fprintf(stderr, "rixhost: %s\n", closeError.c_str());
    return 1;
  }
  if (!rixhost::ModeHonoured(settings, report)) {
    std::fprintf(stderr, "rixhost: %s mode was asked for, the job ran in %s mode\n",
                 settings.mode == rixhost::Mode::Raster ? "raster" : "image",
                 settings.mode == rixhost::Mode::Raster ? "image" : "raster");
    return 1;
  }
  const rixhost::CallResult *failure = report.FirstFailure();
  std::printf("rixhost: %u page%s, %u band%s (%u refused), %llu bytes, %.1f ms, %s mode -> %s%s%s\n",
              report.pages, report.pages == 1 ? "" : "s", report.bands,
              report.bands == 1 ? "" : "s", report.bandsRefused,
              static_cast<unsigned long long>(report.outputSize),
              report.milliseconds, (report.bandFormat.format & 0x100) ? "raster" : "image",
              outPath.c_str(), failure ? "; first failure: " : "",
              failure ? (failure->call + " = " + std::to_string(failure->result)).c_str() : "");
  return failure ? 1 : 0;
}
