// The test host's core: loading the module, the host's page-description
// bytes for each level, the registry overlay of a job, the test chart and
// the job report's look-ups.
#include "tools/rixhost/rixhost.h"

#include <dlfcn.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "winapi/utf16.h"

namespace rixhost {

namespace {

// The length comes from strlen, so the text must end in NUL and hold no zero byte; binary values
// are pushed as bytes instead.
void Append(std::vector<uint8_t> &out, const char *text) {
  out.insert(out.end(), text, text + std::strlen(text));
}
// The value goes before the attribute id it belongs to: Ubyte(out, 1, 0x82) appends C0 01 F8 82.
void Ubyte(std::vector<uint8_t> &out, uint8_t value, uint8_t attribute) {
  out.insert(out.end(), {0xC0, value, 0xF8, attribute});
}

// A REGEDIT4 string: quotes and backslashes escaped, control characters
// as '?', and the rest as UTF-8, which the registry loader reads.
std::string RegText(const std::wstring &text) {
  std::wstring escaped;
  for (wchar_t c : text) {
    // The escape goes in ahead of the character itself, so a\b becomes a\\b and a quote cannot end
    // the registry string early.
    if (c == L'\\' || c == L'"') escaped += L'\\';
    escaped += c < 0x20 || c == 0x7F ? L'?' : c;
  }
  std::string out;
  // A failed conversion gives an empty string, never a partly converted one.
  if (!winapi::Utf16ToUtf8(escaped, out)) out.clear();
  return out;
}

// Command-line text (UTF-8, as the module reads its printer name) as a
// REGEDIT4 string.
std::string RegTextUtf8(const std::string &text) {
  std::wstring wide;
  if (!winapi::Utf8ToUtf16(text, wide)) wide.assign(text.begin(), text.end());
  return RegText(wide);
}

}  // namespace

// ---------------------------------------------------------------------------

const CallResult *JobReport::FirstFailure() const {
  // The pointer leads into calls, so it holds only until the report is changed or reset, as a new
  // run does at its start.
  for (const CallResult &c : calls)
    if (c.result != 0) return &c;
  return nullptr;
}

// Searched from the end, so the latest call of that name wins: for RixBand, recorded once per
// band, this is the last band's result.
int32_t JobReport::ResultOf(const std::string &call) const {
  for (auto it = calls.rbegin(); it != calls.rend(); ++it)
    if (it->call == call) return it->result;
  // A call that was never recorded gives a non-zero value, so a test against 0 does not take it
  // for a success.
  return 0x7FFFFFFF;
}

bool LoadModule(const std::string &path, ModuleApi *api, std::string *error) {
  // RTLD_NOW resolves every symbol here, so a missing one fails the load and not a call in
  // mid-job; RTLD_LOCAL keeps the module's symbols from libraries loaded later.
  void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    *error = std::string("cannot load the module: ") + dlerror();
    return false;
  }
  api->initializeEx = reinterpret_cast<decltype(api->initializeEx)>(dlsym(library, "RixInitializeEx"));
  api->deinitialize = reinterpret_cast<decltype(api->deinitialize)>(dlsym(library, "RixDeinitialize"));
  api->library = library;
  // Both entry points are required, since RunJob refuses an api lacking either. On this failure
  // api is left empty, while a failed dlopen leaves it as it was.
  if (!api->initializeEx || !api->deinitialize) {
    *error = "the module does not export RixInitializeEx and RixDeinitialize";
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
  // Three channels are written as P6 colour and any other count as P5 grey; the maximum of 255
  // means one byte per sample.
  out << (page.channels == 3 ? "P6" : "P5") << "\n" << page.width << " " << page.height << "\n255\n";
  out.write(reinterpret_cast<const char *>(page.Data()),
            static_cast<std::streamsize>(page.Size()));
  return static_cast<bool>(out);
}

Page MakeTestChart(uint32_t width, uint32_t height) {
  Page page;
  page.width = width;
  page.height = height;
  page.channels = 3;
  // Widened to size_t before multiplying, so a large chart does not overflow 32 bits. The fill of
  // 255 makes the paper white.
  page.pixels.assign(static_cast<size_t>(width) * height * 3, 255);
  auto put = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    // This check also catches unsigned wrap-around: with a height of 2, height - 3 becomes
    // 4294967295 and the point is dropped.
    if (x >= width || y >= height) return;
    uint8_t *p = &page.pixels[(static_cast<size_t>(y) * width + x) * 3];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                              {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  const uint32_t left = width / 20, span = width - 2 * left;
  // Colour bars across the top fifth.
  for (uint32_t y = height / 20; y < height / 5; ++y)
    for (uint32_t x = left; x < left + span; ++x) {
      // The index stays within 0 to 7: a width of 200 gives left 10 and span 180, so the last x,
      // 189, yields 179 * 8 / 180 = 7.
      uint32_t bar = (x - left) * 8 / span;
      put(x, y, bars[bar][0], bars[bar][1], bars[bar][2]);
    }
  // Sixteen grey steps.
  for (uint32_t y = height / 4; y < height / 3; ++y)
    for (uint32_t x = left; x < left + span; ++x) {
      // Steps 0 to 15 times 17 run from white to black exactly: step 0 gives 255, step 15 gives
      // 255 - 255 = 0.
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

std::vector<uint8_t> JobBeginBytes() {
  std::vector<uint8_t> out;
  Append(out, "\x1B%-12345X");
  return out;
}

std::vector<uint8_t> PjlPrologue(const JobSettings &settings) {
  std::vector<uint8_t> out;
  Append(out, "@PJL JOB NAME=\"rixhost\"\n");
  Append(out, ("@PJL SET RESOLUTION=" + std::to_string(settings.dpi) + "\n").c_str());
  // This must be the last PJL line, because whatever follows it is read as PCL XL; SideBeginBytes
  // puts the stream header straight after it.
  Append(out, "@PJL ENTER LANGUAGE=PCLXL\n");
  return out;
}

std::vector<uint8_t> StreamHeaderLine() {
  std::vector<uint8_t> out;
  // The leading ')' declares low byte first, which the multi-byte values of the other builders
  // follow.
  Append(out, ") QZ-PCL XL;3;0;Comment rixhost test host\n");
  return out;
}

std::vector<uint8_t> BeginSessionBytes(uint32_t dpi) {
  std::vector<uint8_t> out;
  // The resolution travels as 16 bits, low byte first, so dpi must not exceed 65535: 600 is 0x0258
  // and gives 58 02, the same for both axes.
  const uint8_t r0 = static_cast<uint8_t>(dpi & 0xFF), r1 = static_cast<uint8_t>(dpi >> 8);
  out.insert(out.end(), {0xD1, r0, r1, r0, r1, 0xF8, 0x89});  // UnitsPerMeasure
  Ubyte(out, 0, 0x86);                                         // Measure: inch
  Ubyte(out, 0, 0x8F);                                         // ErrorReport: none
  // An operator takes the attributes written before it, so the three above belong to BeginSession
  // and the next two to OpenDataSource.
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
  // The count is a 16-bit value, low byte first, unlike the one-byte values that Ubyte writes.
  std::vector<uint8_t> out = {0xC1, 0x01, 0x00, 0xF8, 0x31};  // PageCopies 1
  out.push_back(0x44);                                       // EndPage
  return out;
}

std::vector<uint8_t> EndSessionBytes() {
  // Closed in the reverse of the order in which BeginSessionBytes opens them.
  std::vector<uint8_t> out = {0x49, 0x42};  // CloseDataSource, EndSession
  // The first escape leaves PCL XL for PJL, so that EOJ can close the job named in PjlPrologue;
  // the second ends the PJL.
  Append(out, "\x1B%-12345X@PJL EOJ NAME=\"rixhost\"\n\x1B%-12345X");
  return out;
}

bool ParseNumber(const std::string &text, uint32_t lo, uint32_t hi, uint32_t *value) {
  // Ten digits hold every uint32_t and cannot overflow the 64-bit sum. Leading zeros count towards
  // the limit.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // The range is tested before narrowing, so 4294967296 is refused and does not wrap to 0. On
  // every failure *value stays untouched.
  if (v < lo || v > hi) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// "Office,2" gives "Office"; without a comma find returns npos and substr keeps the whole name.
std::string ModulePrinterName(const std::string &name) { return name.substr(0, name.find(',')); }

bool ModeHonoured(const JobSettings &settings, const JobReport &report) {
  // The same bit makes ChooseBandLayout send grey bands as ink. It comes from the module's answer
  // to query 5, so the report must be of a finished run; Auto accepts either answer.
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
  // The driver section is left out when neither setting is asked for; the job's own section
  // further down is written regardless.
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
  // A dword value is read as hexadecimal, hence std::hex for the page count alone: 16 pages become
  // dword:10, while the job id in the key stays decimal.
  out << "[" << printer << "\\Jobs\\" << settings.jobId << "]\n"
      << "\"Document\"=\"" << RegText(settings.documentName) << "\"\n"
      << "\"UserName\"=\"" << RegText(settings.userName) << "\"\n"
      << "\"MachineName\"=\"RIXHOST\"\n"
      << "\"Submitted\"=\"" << when << "\"\n"
      << "\"TotalPages\"=dword:" << std::hex << settings.pages << std::dec << "\n\n";
  return out.str();
}

}  // namespace rixhost
