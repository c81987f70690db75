// The test host's core: services table, level records, bands, one job.
#include "tools/rixhost/rixhost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>

#include "host/host_services.h"
#include "tools/rixhost/lcms_engine.h"
#include "winapi/utf16.h"

// When the module is linked into the same program (the tests), the host's
// own allocations must not count against the module's allocation hook; a
// program that loads the module has no such hook.
void PalSystemHeapEnter(void) __attribute__((weak));
// A weak symbol that nothing defines has a null address, so both functions are tested before each
// call; an untested call would jump to null in a program without the hook.
void PalSystemHeapLeave(void) __attribute__((weak));

namespace rixhost {

namespace {

// A scope guard: the destructor leaves what the constructor entered, so a callback with several
// returns stays balanced. ModuleCall turns the pair round, leaving first and entering again
// afterwards, so it has to run inside a HostHeap scope such as the one RunJob holds for the whole
// job.
struct HostHeap {
  HostHeap() {
    if (PalSystemHeapEnter) PalSystemHeapEnter();
  }
  ~HostHeap() {
    if (PalSystemHeapLeave) PalSystemHeapLeave();
  }
};

// ---------------------------------------------------------------------------
// The host side of one job: what the module's callbacks reach.
struct HostJob {
  // Both pointers are borrowed from RunJob's arguments; the HostJob itself sits on RunJob's stack
  // and ends with that call.
  const JobSettings *settings = nullptr;
  JobReport *report = nullptr;
  // Counts the write made to fail as well, and from 1, so that it compares directly with
  // failWriteAt.
  uint32_t writes = 0;
};

// The logger carries no context: each thread logs into the job it runs, so
// jobs on several threads keep their own logs.
thread_local HostJob *gCurrentJob = nullptr;

// The module's wide text (%ls, %lc) leaves as UTF-8, whatever the process's
// locale: the thread formats under a UTF-8 character type for the call.
void FormatUtf8(char *text, size_t size, const char *format, va_list args) {
  // Created once, on the first call, and kept for the process. If the system has no such locale
  // the value is null, and the text is formatted under whatever locale the thread already has.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  va_list again;
  // vsnprintf uses up its argument list, so the copy for a second attempt has to be taken before
  // the first one runs.
  va_copy(again, args);
  locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  const int n = std::vsnprintf(text, size, format, args);
  // Put back before the second attempt, which therefore formats under the thread's own locale, and
  // so that the module does not go on running under the host's one.
  if (utf8) uselocale(previous);
  // Text that is no Unicode (a lone surrogate) goes out as far as it can.
  if (n < 0 && std::vsnprintf(text, size, format, again) < 0) text[0] = '\0';
  va_end(again);
}

int32_t WINAPI HostWriteCallback(uint32_t context, const void *bytes, uint32_t count) {
  HostHeap heap;
  auto *job = reinterpret_cast<HostJob *>(static_cast<uintptr_t>(context));
  if (!job) return 1;
  ++job->writes;
  // With failWriteAt 3, writes 1 and 2 are kept, write 3 returns 1 and leaves no trace in
  // writeSizes or output, and write 4 is accepted again.
  if (job->settings->failWriteAt != 0 && job->writes == job->settings->failWriteAt) return 1;
  job->report->writeSizes.push_back(count);
  const auto *b = static_cast<const uint8_t *>(bytes);
  job->report->output.insert(job->report->output.end(), b, b + count);
  return 0;
}

void WINAPI HostLogCallback(int32_t level, const char *function, const char *format,
                            va_list args) {
  HostHeap heap;
  // vsnprintf cuts longer text to fit and still ends it with a NUL, so a long message loses its
  // tail in the report.
  char text[2048];
  FormatUtf8(text, sizeof(text), format ? format : "", args);
  HostJob *job = gCurrentJob;
  // A line logged on a thread that is not running a job has no report to go to and is dropped.
  if (!job) return;
  job->report->log.push_back(std::to_string(level) + "|" + (function ? function : "") + "|" + text);
  // The level filters the echo alone; the report has already taken the line, whatever its level.
  if (job->settings->echoLog && level <= job->settings->echoLevel)
    std::fprintf(stderr, "[%d] %s: %s\n", level, function ? function : "", text);
}

// The colour engine's slots, called through wrappers that keep the engine's
// allocations outside the module's allocation hook.
RixHostServices gEngine = {};

// Each use defines one function that opens a HostHeap and forwards to the same slot of gEngine.
// The last argument must repeat the parameter names in their order, since the macro pastes it as
// the call's argument list.
#define RIXHOST_WRAP(slot, R, params, args) \
  R WINAPI Wrapped_##slot params {          \
    HostHeap heap;                          \
    return gEngine.slot args;               \
  }
RIXHOST_WRAP(cmmInitialize, uint32_t, (void), ())
RIXHOST_WRAP(cmmTerminate, uint32_t, (uint32_t c), (c))
RIXHOST_WRAP(cmmOp1, uint32_t, (uint32_t o), (o))
RIXHOST_WRAP(cmmOp2, uint32_t, (uint32_t c, uint32_t a, uint32_t b), (c, a, b))
RIXHOST_WRAP(cmmProfileQuery, uint32_t, (uint32_t c, uint32_t a, uint32_t b), (c, a, b))
RIXHOST_WRAP(cmmOp4, uint32_t, (uint32_t a, uint32_t b, uint32_t c), (a, b, c))
RIXHOST_WRAP(cmmConvertColors, uint32_t, (uint32_t w, const void *s, void *d, uint32_t z), (w, s, d, z))
RIXHOST_WRAP(cmmOp6, uint32_t, (uint32_t a, uint32_t b, uint32_t c), (a, b, c))
RIXHOST_WRAP(cmmConvertImage, uint32_t, (uint32_t w, const RixImage *s, RixImage *d, uint32_t z),
             (w, s, d, z))
RIXHOST_WRAP(cmmOp8, uint32_t,
             (uint32_t c, uint32_t a, uint32_t b, uint32_t d, uint32_t e, uint32_t f),
             (c, a, b, d, e, f))
RIXHOST_WRAP(cmmCreateWorld, uint32_t,
             (uint32_t c, const void *s, const void *d, uint32_t i, uint32_t f, uint32_t *w),
             (c, s, d, i, f, w))
RIXHOST_WRAP(cmmDeleteWorld, uint32_t, (uint32_t w), (w))
RIXHOST_WRAP(cmmLoadWorld, uint32_t, (uint32_t c, const void *d, uint32_t z, uint32_t *w), (c, d, z, w))
#undef RIXHOST_WRAP

void InstallEngine(RixHostServices *services) {
  // The engine fills gEngine rather than the table handed to the module, which gets the wrappers
  // below. A slot added later needs both a wrapper and an assignment here, or it stays null in the
  // zeroed table RunJob passes.
  LcmsEngineInstall(&gEngine);
  services->cmmInitialize = Wrapped_cmmInitialize;
  services->cmmTerminate = Wrapped_cmmTerminate;
  services->cmmOp1 = Wrapped_cmmOp1;
  services->cmmOp2 = Wrapped_cmmOp2;
  services->cmmProfileQuery = Wrapped_cmmProfileQuery;
  services->cmmOp4 = Wrapped_cmmOp4;
  services->cmmConvertColors = Wrapped_cmmConvertColors;
  services->cmmOp6 = Wrapped_cmmOp6;
  services->cmmConvertImage = Wrapped_cmmConvertImage;
  services->cmmOp8 = Wrapped_cmmOp8;
  services->cmmCreateWorld = Wrapped_cmmCreateWorld;
  services->cmmDeleteWorld = Wrapped_cmmDeleteWorld;
  services->cmmLoadWorld = Wrapped_cmmLoadWorld;
}

// Module calls run outside the host's heap scope, so that the hook sees
// exactly the module's own allocations.
template <typename Call>
int32_t ModuleCall(Call &&call) {
  // The result is held in a local so that the host's scope is entered again before anything is
  // done with it. RunJob writes the call as an argument of record, so it has finished before
  // record allocates its entry.
  if (PalSystemHeapLeave) PalSystemHeapLeave();
  int32_t result = call();
  if (PalSystemHeapEnter) PalSystemHeapEnter();
  return result;
}

class HostListHolder : public RixHostListHolder {
 public:
  int32_t CopyCount() override { return 1; }
  // The lists are string literals and last as long as the program, so the pointers handed out stay
  // valid after the call.
  const wchar_t *MediaSources() override { return L"Auto"; }
  const wchar_t *MediaTypes() override { return L"Plain"; }
  const wchar_t *Copies() override { return L"1"; }
};

class HostSettingsObject : public RixHostSettings {
 public:
  uint32_t HostDuplexSetting() override { return 1; }
  bool OrientationQuery() override { return false; }
  bool PerCopyListsQuery() override { return false; }
  // Hands out the address of a member: the caller gets no ownership, and the pointer is good as
  // long as this settings object lives.
  RixHostListHolder *ListHolder() override { return &holder_; }

 private:
  HostListHolder holder_;
};

void Append(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}
// The length comes from strlen, so the text ends at its first zero byte; bytes that may hold zeros
// have to go through the vector overload.
void Append(std::vector<uint8_t> &out, const char *text) {
  out.insert(out.end(), text, text + std::strlen(text));
}
// A PCL XL attribute with a one-byte value: the value with its type tag comes first, then the
// attribute it belongs to. Value 1 for attribute 0x82 becomes C0 01 F8 82.
void Ubyte(std::vector<uint8_t> &out, uint8_t value, uint8_t attribute) {
  out.insert(out.end(), {0xC0, value, 0xF8, attribute});
}

// A REGEDIT4 string: quotes and backslashes escaped, control characters
// as '?', and the rest as UTF-8, which the registry loader reads.
std::string RegText(const std::wstring &text) {
  std::wstring escaped;
  // A folder C:\dumps comes out as C:\\dumps. A line feed in a document name becomes '?', since it
  // would otherwise end the quoted value in the middle and start a new line of the registry text.
  for (wchar_t c : text) {
    if (c == L'\\' || c == L'"') escaped += L'\\';
    escaped += c < 0x20 || c == 0x7F ? L'?' : c;
  }
  std::string out;
  // A failed conversion yields an empty string, not whatever part had been written to the output
  // by then.
  if (!winapi::Utf16ToUtf8(escaped, out)) out.clear();
  return out;
}

// Command-line text (UTF-8, as the module reads its printer name) as a
// REGEDIT4 string.
std::string RegTextUtf8(const std::string &text) {
  std::wstring wide;
  // Text that does not convert is widened one byte at a time instead of being given up.
  if (!winapi::Utf8ToUtf16(text, wide)) wide.assign(text.begin(), text.end());
  return RegText(wide);
}

// Rounds a row up to whole bytes, then to a multiple of four. A row of 850 pixels takes 2552 bytes
// at 24 bits (2550 plus 2), 216 at 2 bits and 108 at 1 bit. The product is formed in 32 bits, so
// width times bits has to stay below that limit.
uint32_t Stride(uint32_t width, uint32_t bitsPerPixel) {
  uint32_t bytes = (width * bitsPerPixel + 7) / 8;
  return (bytes + 3) & ~3u;
}

}  // namespace

// ---------------------------------------------------------------------------

const CallResult *JobReport::FirstFailure() const {
  // The pointer goes into the calls vector: it is valid until the vector grows or the report is
  // assigned or destroyed.
  for (const CallResult &c : calls)
    if (c.result != 0) return &c;
  return nullptr;
}

int32_t JobReport::ResultOf(const std::string &call) const {
  // Searched from the end because a name such as RixBand is recorded once for each band; the
  // caller gets the latest result.
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->call == call) return it->result;
  // A name that was not recorded gives this value instead of 0, so a call that did not take place
  // cannot pass for one that succeeded.
  return 0x7FFFFFFF;
}

bool LoadModule(const std::string &path, ModuleApi *api, std::string *error) {
  // RTLD_NOW resolves the library's functions at load, so an undefined one fails here with a
  // message and not in the middle of a job. RTLD_LOCAL keeps the module's symbols from being used
  // to resolve those of libraries loaded later.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    *error = std::string("cannot load the module: ") + dlerror();
    return false;
  }
  api->initializeEx = reinterpret_cast<decltype(api->initializeEx)>(dlsym(library, "RixInitializeEx"));
  api->deinitialize = reinterpret_cast<decltype(api->deinitialize)>(dlsym(library, "RixDeinitialize"));
  api->library = library;
  if (!api->initializeEx || !api->deinitialize) {
    *error = "the module does not export RixInitializeEx and RixDeinitialize";
    // Clears the pointer that may have been found, so the caller is not left with a half-filled
    // table; RunJob refuses an empty one with "no module".
    UnloadModule(api);
    return false;
  }
  return true;
}

// The library stays mapped: on this machine it carries the Windows stand-in
// layer, whose process-lifetime tables (handles, registry) play the part of
// the system and must outlive the module's use, as the system does.
void UnloadModule(ModuleApi *api) { *api = ModuleApi(); }

bool WritePnm(const std::string &path, const Page &page) {
  std::ofstream out(path, std::ios::binary);
  // Exactly one line feed follows the 255: ReadToken consumes a single whitespace after the
  // number, and a second one would be read as the first pixel byte.
  out << (page.channels == 3 ? "P6" : "P5") << "\n" << page.width << " " << page.height << "\n255\n";
  out.write(reinterpret_cast<const char *>(page.Data()),
            static_cast<std::streamsize>(page.Size()));
  // A file that could not be opened sets the stream's failure state, after which the output above
  // does nothing and the result is false.
  return static_cast<bool>(out);
}

Page MakeTestChart(uint32_t width, uint32_t height) {
  Page page;
  page.width = width;
  page.height = height;
  page.channels = 3;
  // The whole page starts white, so whatever the steps below do not paint is paper.
  page.pixels.assign(static_cast<size_t>(width) * height * 3, 255);
  auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    // Drops points off the page, so the drawing loops need no bounds of their own. It also catches
    // unsigned wrap-around: at height 2, height - 3 is a huge number and the line is left out.
    if (x >= width || y >= height) return;
    uint8_t *p = &page.pixels[(static_cast<size_t>(y) * width + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                              {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  // At the default width of 850, left is 42 and span is 766, so the bars and grey steps cover
  // columns 42 to 807. At width 0 the span is 0 too, but the loops that divide by it do not run.
  const uint32_t left = width / 20, span = width - 2 * left;
  // Colour bars across the top fifth.
  for (uint32_t y = height / 20; y < height / 5; ++y)
    for (uint32_t x = left; x < left + span; ++x) {
      // The offset stays below span, so the index stays within 0 to 7: at span 766 the last column
      // gives 765 * 8 / 766 = 7.
      uint32_t bar = (x - left) * 8 / span;
      put(x, y, bars[bar][0], bars[bar][1], bars[bar][2]);
    }
  // Sixteen grey steps.
  for (uint32_t y = height / 4; y < height / 3; ++y)
    for (uint32_t x = left; x < left + span; ++x) {
      // The step runs from 0 to 15, and 15 * 17 is 255, so the greys go evenly from 255 down to
      // exactly 0.
      uint8_t v = static_cast<uint8_t>(255 - ((x - left) * 16 / span) * 17);
      put(x, y, v, v, v);
    }
  // A smooth colour ramp.
  for (uint32_t y = height * 3 / 8; y < height / 2; ++y)
    for (uint32_t x = width / 20; x < width - width / 20; ++x)
      put(x, y, static_cast<uint8_t>(x * 255 / width), static_cast<uint8_t>(y * 255 / height),
          static_cast<uint8_t>(255 - x * 255 / width));
  // Fine lines and a frame.
  for (uint32_t i = 0; i < 40; ++i)
    for (uint32_t x = width / 10; x < width * 9 / 10; ++x) put(x, height * 11 / 20 + i * 6, 0, 0, 0);
  for (uint32_t x = 0; x < width; ++x) {
    put(x, 2, 0, 0, 0);
    put(x, height - 3, 0, 0, 0);
  }
  for (uint32_t y = 0; y < height; ++y) {
    put(2, y, 0, 0, 0);
    put(width - 3, y, 0, 0, 0);
  }
  // Text-like marks: short dark strokes in rows, as lines of print.
  for (uint32_t line = 0; line < 12; ++line)
    for (uint32_t x = width / 10; x < width * 9 / 10; ++x)
      if ((x / 7 + line) % 5 != 0)
        for (uint32_t dy = 0; dy < 9; ++dy)
          if (((x * 13 + dy * 7 + line) % 11) < 6) put(x, height * 4 / 5 + line * 16 + dy, 20, 20, 60);
  return page;
}

// These bytes go out with the job record, ahead of the first side's bytes, so the printer is back
// at PJL level when the prologue arrives.
std::vector<uint8_t> JobBeginBytes() {
  std::vector<uint8_t> out;
  Append(out, "\x1B%-12345X");
  return out;
}

std::vector<uint8_t> PjlPrologue(const JobSettings &settings) {
  std::vector<uint8_t> out;
  Append(out, "@PJL JOB NAME=\"rixhost\"\n");
  Append(out, ("@PJL SET RESOLUTION=" + std::to_string(settings.dpi) + "\n").c_str());
  // This must stay the last PJL line: from here on the printer reads PCL XL, which begins with the
  // stream header line.
  Append(out, "@PJL ENTER LANGUAGE=PCLXL\n");
  return out;
}

std::vector<uint8_t> StreamHeaderLine() {
  std::vector<uint8_t> out;
  // The leading ')' declares the stream's numbers low byte first, which is how the session and
  // page bytes below are written.
  Append(out, ") QZ-PCL XL;3;0;Comment rixhost test host\n");
  return out;
}

std::vector<uint8_t> BeginSessionBytes(uint32_t dpi) {
  std::vector<uint8_t> out;
  // One resolution serves both axes, low byte first: 600 is 0x0258 and is sent as 58 02 58 02. The
  // field is 16 bits wide, so the value has to be at most 65535.
  const uint8_t r0 = static_cast<uint8_t>(dpi & 0xFF), r1 = static_cast<uint8_t>(dpi >> 8);
  out.insert(out.end(), {0xD1, r0, r1, r0, r1, 0xF8, 0x89});  // UnitsPerMeasure
  Ubyte(out, 0, 0x86);                                         // Measure: inch
  Ubyte(out, 0, 0x8F);                                         // ErrorReport: none
  out.push_back(0x41);                                         // BeginSession
  Ubyte(out, 0, 0x88);                                         // SourceType: default
  Ubyte(out, 1, 0x82);                                         // DataOrg: low byte first
  out.push_back(0x48);                                         // OpenDataSource
  return out;
}

std::vector<uint8_t> BeginPageBytes() {
  std::vector<uint8_t> out;
  Ubyte(out, 0, 0x28);  // Orientation: portrait
  Ubyte(out, 0, 0x25);  // MediaSize: letter
  out.push_back(0x43);  // BeginPage
  return out;
}

std::vector<uint8_t> EndPageBytes() {
  // A 16-bit value with its type tag C1, low byte first, so 01 00 is one copy. The attribute
  // precedes its operator, as in the other page and session bytes.
  std::vector<uint8_t> out = {0xC1, 0x01, 0x00, 0xF8, 0x31};  // PageCopies 1
  out.push_back(0x44);                                       // EndPage
  return out;
}

std::vector<uint8_t> EndSessionBytes() {
  // Closes in the reverse order of BeginSessionBytes: first the data source, then the session. The
  // exit sequence that follows returns the printer to PJL so that the end-of-job line is
  // understood.
  std::vector<uint8_t> out = {0x49, 0x42};  // CloseDataSource, EndSession
  Append(out, "\x1B%-12345X@PJL EOJ NAME=\"rixhost\"\n\x1B%-12345X");
  return out;
}

bool ParseNumber(const std::string &text, uint32_t lo, uint32_t hi, uint32_t *value) {
  // Ten digits are enough for the largest 32-bit number, and even 9999999999 fits the 64-bit sum,
  // so it cannot overflow. Leading zeros count towards the ten.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The comparison is made in 64 bits, before the value is narrowed; on a refusal the caller's
  // value is left as it was.
  if (v < lo || v > hi) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "Lab,2" becomes "Lab". Without a comma, find gives npos and substr returns the whole name.
std::string ModulePrinterName(const std::string &name) { return name.substr(0, name.find(',')); }

bool ModeHonoured(const JobSettings &settings, const JobReport &report) {
  // Bit 0x100 of the format the module answered marks raster bands; RunJob tests the same bit to
  // choose ink or luminance for grey bands.
  const bool raster = (report.bandFormat.format & 0x100) != 0;
  if (settings.mode == Mode::Raster) return raster;
  if (settings.mode == Mode::Image) return !raster;
  return true;
}

std::string RegistryOverlay(const JobSettings &settings) {
  // Keyed as the module keys the printer, by the name cut at its first ','.
  const std::string name = ModulePrinterName(settings.printerName);
  const std::string printer =
      "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\" +
      RegTextUtf8(name);
  std::ostringstream out;
  // The driver data section is written when at least one of its values is set; otherwise the
  // printer's own settings stay untouched. The job section further down is written in either case.
  if (settings.mode != Mode::Auto || !settings.writeRasterDir.empty()) {
    out << "[" << printer << "\\PrinterDriverData]\n";
    if (settings.mode != Mode::Auto)
      out << "\"ForceRasterMode\"=\"" << (settings.mode == Mode::Raster ? "Raster" : "Vector")
          << "\"\n";
    if (!settings.writeRasterDir.empty())
      out << "\"WriteRaster\"=\"On\"\n"
          << "\"WriteRasterDir\"=\""
          << RegTextUtf8(settings.writeRasterDir)
          << "\"\n";
    out << "\n";
  }
  std::time_t now = std::time(nullptr);
  std::tm utc = {};
  gmtime_r(&now, &utc);
  char when[32];
  std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &utc);
  // The stream is still decimal here, so the job number is written in decimal, while a REGEDIT4
  // dword is hexadecimal: 26 pages are written as dword:1a.
  out << "[" << printer << "\\Jobs\\" << settings.jobId << "]\n"
      << "\"Document\"=\"" << RegText(settings.documentName) << "\"\n"
      << "\"UserName\"=\"" << RegText(settings.userName) << "\"\n"
      << "\"MachineName\"=\"RIXHOST\"\n"
      << "\"Submitted\"=\"" << when << "\"\n"
      << "\"TotalPages\"=dword:" << std::hex << settings.pages << std::dec << "\n\n";
  return out.str();
}

bool RunJob(const ModuleApi &api, const JobSettings &settings, const Page &page,
            JobReport *report, std::string *error) {
  if (!api.initializeEx || !api.deinitialize) {
    *error = "no module";
    return false;
  }
  // The sizes must agree exactly, so an image with missing or surplus bytes is refused before the
  // module is called at all.
  if (page.Size() != static_cast<size_t>(page.width) * page.height * page.channels) {
    *error = "bad page image";
    return false;
  }
  // The adapter borrows the page without copying its pixels, and both last until the call below
  // returns.
  PageInMemory rows(page);
  return RunJob(api, settings, rows, report, error);
}

bool RunJob(const ModuleApi &api, const JobSettings &settings, PageRows &page,
            JobReport *report, std::string *error) {
  if (!api.initializeEx || !api.deinitialize) {
    *error = "no module";
    return false;
  }
  if (page.width == 0 || page.height == 0 || (page.channels != 1 && page.channels != 3)) {
    *error = "bad page image";
    return false;
  }
  // Zero passes on purpose: it is the setting that leaves JPEG out, so just values above 100 are
  // refused.
  if (settings.jpegQuality > 100) {
    *error = "the JPEG quality must be 1 to 100";
    return false;
  }
  HostHeap heap;
  const auto started = std::chrono::steady_clock::now();
  *report = JobReport();
  HostJob host;
  host.settings = &settings;
  host.report = report;
  // The outer job is remembered and put back before each return from here on, so a job run inside
  // another on the same thread does not take over its log. A new early return has to restore it as
  // well.
  HostJob *previous = gCurrentJob;
  gCurrentJob = &host;
  // Notes a result and hands it back without acting on it. A module call that fails after
  // initialization therefore does not stop the job; the caller finds it through FirstFailure.
  auto record = [&](const char *call, int32_t result) {
    report->calls.push_back({call, result});
    return result;
  };
  auto hostBytes = [&](const std::vector<uint8_t> &bytes) { Append(report->hostBytes, bytes); };

  RixHostServices services = {};
  services.size = sizeof(services);
  InstallEngine(&services);
  services.write = HostWriteCallback;
  services.log = HostLogCallback;

  // The entry point takes a pointer to non-const characters, so it gets a copy of its own, ended
  // with a NUL.
  std::vector<char> printerName(settings.printerName.begin(), settings.printerName.end());
  printerName.push_back('\0');
  RixApiTable table = {};
  RixState *state = nullptr;
  report->initResult = ModuleCall([&] {
    return api.initializeEx(printerName.data(), &services,
                            static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&host)), &table,
                            &state, 0);
  });
  record("RixInitializeEx", report->initResult);
  // A result of 0 without a state counts as a failure too, as the calls below need the state.
  // There is nothing to deinitialize on this path.
  if (report->initResult != 0 || !state) {
    gCurrentJob = previous;
    *error = "RixInitializeEx failed with " + std::to_string(report->initResult);
    return false;
  }

  // The job record points to this object, so it has to live until the module has been
  // deinitialized.
  HostSettingsObject settingsObject;
  const std::vector<uint8_t> jobBegin = JobBeginBytes();
  // One record serves both job begin and job end; only its data fields are exchanged in between.
  // The strings and the ticket are borrowed from settings, which must stay unchanged for the whole
  // job.
  RixJobInfo job = {};
  job.jobId = settings.jobId;
  job.ticketSize = static_cast<uint32_t>(settings.ticket.size());
  job.ticket = settings.ticket.empty() ? nullptr : settings.ticket.data();
  job.dataSize = static_cast<uint32_t>(jobBegin.size());
  job.data = jobBegin.data();
  job.modelName = settings.modelName.c_str();
  job.settings = &settingsObject;
  job.customNamesAllowed = 1;
  job.userName = settings.userName.c_str();
  job.documentName = settings.documentName.c_str();
  job.encryptionMethod = settings.encryptionMethod;
  job.deviceKeyAllowed = settings.deviceKeyAllowed ? 1 : 0;
  job.smartCard = settings.smartCard ? 1 : 0;
  job.credentialToken = settings.credentialToken;
  job.userToken = settings.credentialToken;
  job.certificate = settings.certificate.empty() ? nullptr : settings.certificate.c_str();
  record("RixJobBeginEx", ModuleCall([&] { return table.RixJobBeginEx(state, &job); }));
  // The report keeps a copy of what was handed over, in sending order, separately from the output
  // the module writes.
  hostBytes(jobBegin);

  uint32_t size = 4;
  ModuleCall([&] { return table.RixQuery(state, 1, 0, nullptr, &size, &report->capabilities); });
  RixBandFormatQuery formatQuery = {};
  formatQuery.xResolution = settings.dpi;
  formatQuery.yResolution = settings.dpi;
  record("RixQuery5", ModuleCall([&] { return table.RixQuery(state, 5, 0, &formatQuery, &size, &report->bandFormat); }));
  uint32_t alignment[4] = {};
  size = sizeof(alignment);
  record("RixQuery8", ModuleCall([&] { return table.RixQuery(state, 8, 0, nullptr, &size, alignment); }));
  // Starts as the page's own size, so a query that leaves it untouched leads to the page height
  // below.
  int32_t rect[4] = {0, 0, static_cast<int32_t>(page.width), static_cast<int32_t>(page.height)};
  size = sizeof(rect);
  record("RixQuery13", ModuleCall([&] { return table.RixQuery(state, 13, 0, nullptr, &size, rect); }));
  // The strip height comes from the module (and the ticket): a band never
  // needs more rows than the page has.
  const uint32_t askedRows = alignment[1] ? alignment[1] : 64;
  // The module takes the page to be as tall as the widened rectangle (whole
  // strips): the bands must reach its bottom line, or the page is never
  // closed. An answer that does not hold the page image is not used.
  std::copy(rect, rect + 4, report->pageRect);
  // For a page of 1100 lines, an answer of 0 to 1152 gives 1152 lines, or 18 bands of 64 rows. A
  // top other than 0, a bottom above the page's last line, or an excess of 65536 lines or more
  // leaves the page height in use.
  uint32_t lines = page.height;
  if (rect[1] == 0 && rect[3] > 0 && static_cast<uint32_t>(rect[3]) >= page.height &&
      static_cast<uint32_t>(rect[3]) - page.height < 0x10000)
    lines = static_cast<uint32_t>(rect[3]);
  report->pageLines = lines;
  // At least 1, because neither operand can be 0 here; the band loop advances by this number and
  // would not end with 0.
  const uint32_t bandRows = std::min(askedRows, lines);

  RixDocInfo doc = {};
  doc.format4Flag = 1;
  doc.copies = 1;
  record("RixDocBeginEx", ModuleCall([&] { return table.RixDocBeginEx(state, &doc); }));

  const uint32_t format = page.channels == 3 ? RIX_FORMAT_COLOR : RIX_FORMAT_GREY;
  RixFormatDesc desc = {};
  record("RixGetBandFormat", ModuleCall([&] { return table.RixGetBandFormat(state, format, RixSize{page.width, bandRows},
                                                    &desc, RixFlags{0, 0}); }));
  // Where the module states no depth, the page's own is taken, 8 or 24 bits, and the rows need no
  // conversion.
  const uint32_t bpp = desc.plane[0].bitsPerPixel ? desc.plane[0].bitsPerPixel : page.channels * 8;
  const uint32_t pixelBytes = bpp / 8;
  // A grey band in raster mode carries ink (0 white, 255 full ink), as the
  // module's colour id 6 and its band dump read it; the page holds luminance.
  const bool inkBands = (report->bandFormat.format & 0x100) != 0 && format == RIX_FORMAT_GREY;
  // The value that rows below the page image are filled with; it has to match the sense of the
  // samples, or an ink band would end in solid black.
  const uint8_t whiteSample = inkBands ? 0x00 : 0xFF;
  const bool tagPlane = desc.plane[1].bitsPerPixel == 2 && desc.plane[1].pixels;
  // The module's own plane supplies the tag pattern as one 32-bit word, which is repeated over the
  // image rows of each band.
  const uint32_t tagFill = tagPlane ? *reinterpret_cast<const uint32_t *>(desc.plane[1].pixels) : 0;
  // Image mode has no object-tag plane; its place may hold the 1-bit mask.
  const bool maskPlane = settings.mask && !tagPlane;
  const uint32_t stride = Stride(page.width, bpp);
  const uint32_t tagStride = Stride(page.width, 2);
  const uint32_t maskStride = Stride(page.width, 1);
  // Sizes in 64 bits: a buffer the process cannot hold ends the job cleanly.
  const uint64_t dataBytes = uint64_t(stride) * bandRows;
  // The stride is a multiple of four, so the division is exact: 850 pixels take 216 bytes, or 54
  // words, a row.
  const uint64_t tagWords = uint64_t(tagStride / 4) * bandRows;
  const uint64_t maskBytes = maskPlane ? uint64_t(maskStride) * bandRows : 0;
  // A band whose samples differ from the page's (a grey page in colour
  // bands, a colour page in grey bands) takes its rows through a buffer of
  // one band's page rows; otherwise they are read into the band itself.
  const size_t pageRowBytes = static_cast<size_t>(page.width) * page.channels;
  // True when a colour page goes into 8-bit bands or a grey page into 24-bit ones. When it is
  // false the row buffer stays empty, and the page is read with the band's own stride.
  const bool convert = bpp != page.channels * 8;
  const uint64_t rowBufferBytes = convert ? uint64_t(pageRowBytes) * bandRows : 0;
  std::vector<uint8_t> bandData, maskData, rowBuffer;
  std::vector<uint32_t> tagData;
  // Checked before the casts to size_t, which could cut a 64-bit size short on a 32-bit build. The
  // limit for tags is smaller because it counts words of four bytes.
  bool buffers = dataBytes <= SIZE_MAX / 2 && tagWords <= SIZE_MAX / 8 && maskBytes <= SIZE_MAX / 2 &&
                 rowBufferBytes <= SIZE_MAX / 2;
  try {
    if (buffers) {
      bandData.resize(static_cast<size_t>(dataBytes));
      tagData.resize(static_cast<size_t>(tagWords));
      maskData.resize(static_cast<size_t>(maskBytes));
      rowBuffer.resize(static_cast<size_t>(rowBufferBytes));
    }
  } catch (const std::bad_alloc &) {
    buffers = false;
  }
  if (!buffers) {
    // The document and the job are already open, so they are closed from the inside out before the
    // state is given back.
    record("RixDocEndEx", ModuleCall([&] { return table.RixDocEndEx(state, &doc); }));
    record("RixJobEnd", ModuleCall([&] { return table.RixJobEnd(state, &job); }));
    record("RixDeinitialize", ModuleCall([&] { return api.deinitialize(state); }));
    gCurrentJob = previous;
    *error = "the band buffers do not fit in memory; rows: " + std::to_string(bandRows);
    return false;
  }

  // The time spent reading page rows is left out of the job's figure: it
  // measures the page's source (a disk, a cache), not the job.
  std::chrono::steady_clock::duration readTime{};
  std::string readError;
  bool readFailed = false;
  for (uint32_t p = 0; p < settings.pages && !readFailed; ++p) {
    RixSheetInfo sheet = {};
    sheet.width = static_cast<int32_t>(page.width);
    sheet.height = static_cast<int32_t>(page.height);
    sheet.copies = 1;
    record("RixSheetBeginEx", ModuleCall([&] { return table.RixSheetBeginEx(state, &sheet); }));

    std::vector<uint8_t> sideBytes;
    // The prologue, stream header and session open once for the job; later sheets start directly
    // with their page bytes.
    if (p == 0) {
      Append(sideBytes, PjlPrologue(settings));
      Append(sideBytes, StreamHeaderLine());
      Append(sideBytes, BeginSessionBytes(settings.dpi));
    }
    Append(sideBytes, BeginPageBytes());
    RixSideElement element = {};
    RixSideInfo side = {};
    side.elements = &element;
    side.dataSize = static_cast<uint32_t>(sideBytes.size());
    side.data = sideBytes.data();
    side.writePjlHeader = settings.writePjlHeader ? 1 : 0;
    record("RixSideBeginEx", ModuleCall([&] { return table.RixSideBeginEx(state, &side); }));
    hostBytes(sideBytes);

    for (uint32_t top = 0; top < lines; top += bandRows) {
      const uint32_t rows = std::min(bandRows, lines - top);
      // The test on top also guards the subtraction, which would wrap around below the image. With
      // 1100 image rows, 1152 lines and bands of 64, the band at 1088 has 12 image rows and 52
      // white ones.
      const uint32_t imageRows = top < page.height ? std::min(rows, page.height - top) : 0;
      const size_t rowBytes = static_cast<size_t>(page.width) * pixelBytes;
      if (imageRows != 0) {  // the page's rows of this band, read afresh for every sheet
        const auto readStarted = std::chrono::steady_clock::now();
        const bool read = convert ? page.Read(top, imageRows, rowBuffer.data(), pageRowBytes, &readError)
                                  : page.Read(top, imageRows, bandData.data(), stride, &readError);
        // Added before the outcome is looked at, so a failed read is also kept out of the job's
        // own time.
        readTime += std::chrono::steady_clock::now() - readStarted;
        if (!read) {
          readFailed = true;
          // Leaves the band loop alone: the side and the sheet are still ended below, and the page
          // loop then stops on readFailed.
          break;
        }
      }
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t *dst = &bandData[static_cast<size_t>(r) * stride];
        // The row padding carries a pattern: the module clears it.
        std::memset(dst + rowBytes, 0xEE, stride - rowBytes);
        if (r >= imageRows) {  // below the page image: white
          std::memset(dst, whiteSample, rowBytes);
          continue;
        }
        if (convert) {
          const uint8_t *src = rowBuffer.data() + static_cast<size_t>(r) * pageRowBytes;
          // Weighted luminance in whole numbers. The weights add up to 100, so white stays exactly
          // 255, while pure red gives 255 * 30 / 100 = 76.
          if (bpp == 8) {  // colour page, grey band
            for (uint32_t x = 0; x < page.width; ++x)
              dst[x] = static_cast<uint8_t>((src[3 * x] * 30 + src[3 * x + 1] * 59 + src[3 * x + 2] * 11) / 100);
          } else {  // grey page, colour band
            for (uint32_t x = 0; x < page.width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
          }
        }
        // Comes after any conversion because it works on finished luminance: 200 becomes 55. The
        // white rows below the image skipped it through continue, as whiteSample is already in the
        // band's own sense.
        if (inkBands)
          for (uint32_t x = 0; x < page.width; ++x) dst[x] = static_cast<uint8_t>(255 - dst[x]);
      }
      if (tagPlane) {  // the page's tags, none below the page image
        const size_t words = tagStride / 4;
        std::fill(tagData.begin(), tagData.begin() + static_cast<ptrdiff_t>(words * imageRows), tagFill);
        std::fill(tagData.begin() + static_cast<ptrdiff_t>(words * imageRows), tagData.end(), 0u);
      }
      if (maskPlane) {  // set: a white pixel, where the paper shows through
        // Bits are only ever set below, so those left from the previous band have to go first.
        std::fill(maskData.begin(), maskData.end(), 0);
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t *px = &bandData[static_cast<size_t>(r) * stride];
          uint8_t *bits = &maskData[static_cast<size_t>(r) * maskStride];
          for (uint32_t x = 0; x < page.width; ++x) {
            bool white = true;
            for (uint32_t c = 0; c < pixelBytes; ++c) white &= px[x * pixelBytes + c] == 0xFF;
            // The leftmost pixel is the highest bit of its byte: pixel 10 lands in byte 1 as 0x20.
            if (white) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
          }
        }
      }
      RixImage band = {};
      band.format = format;
      band.x = 0;
      // The position is counted in page lines from the top of the sheet, not in bands, and starts
      // again at 0 on each sheet.
      band.top = static_cast<int32_t>(top);
      band.width = static_cast<int32_t>(page.width);
      band.rows = static_cast<int32_t>(rows);
      // The second plane holds tags or the mask but not both, since maskPlane requires that there
      // is no tag plane.
      band.planeCount = tagPlane || maskPlane ? 2 : 1;
      if (settings.jpegQuality != 0) {
        band.imageType = kImageTypeJpeg;
        band.jpegQuality = settings.jpegQuality;
      }
      band.data.bitsPerPixel = static_cast<uint8_t>(bpp);
      band.data.width = band.width;
      band.data.rows = band.rows;
      band.data.stride = static_cast<int32_t>(stride);
      band.data.pixels = bandData.data();
      if (tagPlane) {
        band.tag.bitsPerPixel = 2;
        band.tag.width = band.width;
        band.tag.rows = band.rows;
        band.tag.stride = static_cast<int32_t>(tagStride);
        band.tag.pixels = reinterpret_cast<uint8_t *>(tagData.data());
      } else if (maskPlane) {
        band.tag.bitsPerPixel = 1;
        band.tag.width = band.width;
        band.tag.rows = band.rows;
        band.tag.stride = static_cast<int32_t>(maskStride);
        band.tag.pixels = maskData.data();
      }
      int32_t result = record("RixBand", ModuleCall([&] { return table.RixBand(state, &band); }));
      // Refused bands are counted here too, and the loop goes on after a refusal, so bands minus
      // bandsRefused is the number accepted.
      ++report->bands;
      if (result != 0) ++report->bandsRefused;
    }

    // The side record from the begin call is used again with the closing bytes. This also runs
    // after a failed read, so the page opened in the stream is closed.
    std::vector<uint8_t> endPage = EndPageBytes();
    side.dataSize = static_cast<uint32_t>(endPage.size());
    side.data = endPage.data();
    record("RixSideEnd", ModuleCall([&] { return table.RixSideEnd(state, &side); }));
    hostBytes(endPage);
    sheet.dataSize = 0;
    sheet.data = nullptr;
    record("RixSheetEndEx", ModuleCall([&] { return table.RixSheetEndEx(state, &sheet); }));
    // A sheet cut short by a failed read is ended but not counted.
    if (!readFailed) ++report->pages;
  }
  record("RixDocEndEx", ModuleCall([&] { return table.RixDocEndEx(state, &doc); }));

  std::vector<uint8_t> jobEnd = EndSessionBytes();
  job.dataSize = static_cast<uint32_t>(jobEnd.size());
  job.data = jobEnd.data();
  record("RixJobEnd", ModuleCall([&] { return table.RixJobEnd(state, &job); }));
  hostBytes(jobEnd);
  record("RixDeinitialize", ModuleCall([&] { return api.deinitialize(state); }));
  // Restored after the module is deinitialized, so that lines it logs while shutting down still
  // reach this job's report.
  gCurrentJob = previous;
  using Ms = std::chrono::duration<double, std::milli>;
  report->readMilliseconds = Ms(readTime).count();
  // The span starts before the engine is installed and ends after deinitialization. With 500 ms in
  // all and 120 ms of reading, it reports 380. The earlier error returns leave both figures at 0.
  report->milliseconds = Ms(std::chrono::steady_clock::now() - started - readTime).count();
  if (readFailed) {
    *error = "the page cannot be read, the job was stopped: " + readError;
    return false;
  }
  // True means the host went through the whole job, not that the module accepted every call;
  // refusals are found in the report.
  return true;
}

}  // namespace rixhost
