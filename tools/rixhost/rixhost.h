// The test host's core: drives one job through a loaded module from job
// begin to job end, with its own page-description bytes (PJL prologue,
// PCL XL stream header, session and page operators) and a page image cut
// into bands. The rixhost program and the end-to-end tests share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/rix_api.h"

namespace rixhost {

// The module's exports the host calls: from dlopen (the program) or linked
// in (tests).
struct ModuleApi {
  int32_t(WINAPI *initializeEx)(char *, RixHostServices *, uint32_t, RixApiTable *, RixState **,
                                uint32_t) = nullptr;
  int32_t(WINAPI *deinitialize)(RixState *) = nullptr;
  void *library = nullptr;  // the dlopen handle, if any
};

// Loads the module library; false with a message on failure.
bool LoadModule(const std::string &path, ModuleApi *api, std::string *error);
// Forgets the module; the library itself stays loaded for the process.
void UnloadModule(ModuleApi *api);

// A page image: 8-bit grey (channels 1) or 8-bit RGB (channels 3).
struct Page {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  std::vector<uint8_t> pixels;  // rows top to bottom, width * channels bytes each

  const uint8_t *Data() const { return pixels.data(); }
  size_t Size() const { return pixels.size(); }
};

// Binary PPM (P6) or PGM (P5) with a maximum value of 255.
bool ReadPnm(const std::string &path, Page *page, std::string *error);
bool WritePnm(const std::string &path, const Page &page);

// Where a job takes its page rows from, band by band: a page held in memory
// (PageInMemory) or a page file read as the bands need it (PageFile).
class PageRows {
 public:
  virtual ~PageRows() = default;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 3;
  // Rows top to top + count - 1, width * channels bytes each, into `rows`
  // with `stride` bytes from one row's start to the next (the bytes between
  // rows are left as they are); false with a message.
  virtual bool Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride,
                    std::string *error) = 0;
};

// The rows of a page in memory; the page must outlive it.
class PageInMemory : public PageRows {
 public:
  explicit PageInMemory(const Page &page);
  bool Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride,
            std::string *error) override;

 private:
  const Page &page_;
};

// A binary PPM/PGM page file, checked as ReadPnm checks it; Open reads only
// its header, and each Read reads the rows asked for from the file, so the
// page's pixels are never held whole.
class PageFile : public PageRows {
 public:
  PageFile() = default;
  PageFile(const PageFile &) = delete;
  PageFile &operator=(const PageFile &) = delete;
  ~PageFile() override;
  bool Open(const std::string &path, std::string *error);
  bool Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride,
            std::string *error) override;

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t pixelsAt_ = 0;  // the file offset of the first pixel byte
};

// The built-in test chart: colour bars, grey steps, lines and text-like
// marks on white, 850 x 1100 pixels (letter size at 100 dots per inch).
Page MakeTestChart(uint32_t width = 850, uint32_t height = 1100);

enum class Mode { Auto, Raster, Image };

// Where a job's bytes go as the module hands them to the host's writer.
class JobOutput {
 public:
  virtual ~JobOutput() = default;
  // False with a message when the bytes could not be taken: the module then
  // sees its write fail.
  virtual bool Write(const uint8_t *bytes, size_t count, std::string *error) = 0;
};

// The job's bytes written to a file as they come, so that a job never needs
// its whole output in memory.
class FileOutput : public JobOutput {
 public:
  FileOutput() = default;
  FileOutput(const FileOutput &) = delete;
  FileOutput &operator=(const FileOutput &) = delete;
  ~FileOutput() override;
  // Creates the file, or empties it.
  bool Open(const std::string &path, std::string *error);
  bool Write(const uint8_t *bytes, size_t count, std::string *error) override;
  // False when the file did not take every byte (a full disk may say so only
  // here).
  bool Close(std::string *error);

 private:
  std::string path_;
  int fd_ = -1;
};

struct JobSettings {
  std::string printerName = "QZ Color Laser";
  std::vector<uint8_t> ticket;                 // empty: the job record carries none
  Mode mode = Mode::Auto;
  uint32_t dpi = 100;
  uint32_t jobId = 1;
  std::wstring userName = L"rixhost";
  std::wstring documentName = L"chart.ppm";
  std::wstring modelName = L"QZ Color Laser";
  bool writePjlHeader = true;                  // the side record's byte at 0x51
  uint32_t pages = 1;
  uint32_t failWriteAt = 0;                    // the k-th host write fails (0: none)
  // Null: the job's bytes are kept in JobReport::output.
  JobOutput *output = nullptr;
  bool echoLog = false;                        // also print log lines to standard error
  int echoLevel = 2;                           // highest level echoed
  // Image mode: a JPEG quality of 1 to 100 gives every band the image type
  // that lets the module code it with JPEG (0x2001) at that quality; 0 keeps
  // the bands delta-row coded.
  uint32_t jpegQuality = 0;
  // Image mode: every band carries a 1-bit mask plane whose set bits mark
  // the white pixels (the paper shows through), so only the non-white
  // pixels are painted.
  bool mask = false;
  // Non-empty: the printer data turns the module's band dump on
  // ("WriteRaster"="On") into this folder ("WriteRasterDir"), e.g. "C:\\dumps".
  std::string writeRasterDir;
  // Secure jobs (the ticket asks for an encrypted job): the job record's
  // encryption method (1 PIN, 2 device key, 3 smart card), the device-key
  // flag, the smart-card flag, the token under which the module reads the
  // PIN and the printer certificate as Base64 text.
  uint32_t encryptionMethod = 0;
  bool deviceKeyAllowed = false;
  bool smartCard = false;
  HANDLE credentialToken = nullptr;
  std::wstring certificate;
};

// The image type of a band that may be JPEG coded.
constexpr uint32_t kImageTypeJpeg = 0x2001;

struct CallResult {
  std::string call;
  int32_t result;
};

struct JobReport {
  int32_t initResult = 0;
  std::vector<CallResult> calls;               // every API call with its result
  std::vector<uint8_t> output;                 // every byte handed to HostWrite (no JobOutput)
  uint64_t outputSize = 0;                     // the bytes the host took, wherever they went
  std::vector<uint32_t> writeSizes;            // the size of each HostWrite call
  std::vector<std::string> log;                // "level|function|text"
  // The first failure of the host's own side: an output that refused bytes,
  // or an exception a callback caught before it could reach the module.
  std::string hostError;
  std::vector<uint8_t> hostBytes;              // the host's own page-description bytes, in order
  uint32_t pages = 0;
  uint32_t bands = 0;
  uint32_t bandsRefused = 0;
  // The page as the module takes it: the rectangle query 13 answered
  // (left, top, right, bottom). The bands cover its lines (bottom - top);
  // lines below the page image are sent white.
  int32_t pageRect[4] = {};
  uint32_t pageLines = 0;
  // Job begin to job end without the time spent reading page rows
  // (readMilliseconds), so that the figure is the module's and the host's
  // band work, whatever the page is read from.
  double milliseconds = 0;
  double readMilliseconds = 0;
  RixBandFormat bandFormat = {};
  uint32_t capabilities = 0;

  // The first failing call (result not 0), or null.
  const CallResult *FirstFailure() const;
  int32_t ResultOf(const std::string &call) const;  // the last call of that name
};

// The host's page-description bytes for each level.
// The job-level bytes (the universal exit) and the first side's PJL lines
// up to and with the language switch.
std::vector<uint8_t> JobBeginBytes();
std::vector<uint8_t> PjlPrologue(const JobSettings &settings);
std::vector<uint8_t> StreamHeaderLine();                           // ") QZ-PCL XL;..." + LF
std::vector<uint8_t> BeginSessionBytes(uint32_t dpi);
std::vector<uint8_t> BeginPageBytes();
std::vector<uint8_t> EndPageBytes();
std::vector<uint8_t> EndSessionBytes();                            // with the PJL end of job

// The printer data override for a mode and the spooler job, as REGEDIT4 text
// to be merged over the printer's registry.
std::string RegistryOverlay(const JobSettings &settings);

// A whole decimal number from lo to hi: digits only, so "600x", "-5" and ""
// are refused.
bool ParseNumber(const std::string &text, uint32_t lo, uint32_t hi, uint32_t *value);
// The printer name as the module keys its printer: cut at its first ','.
std::string ModulePrinterName(const std::string &name);
// True when the job ran in the mode asked for (either mode for Auto).
bool ModeHonoured(const JobSettings &settings, const JobReport &report);

// Drives one job: RixInitializeEx, job begin, the queries, one document of
// settings.pages sheets of one side each, the bands, the end calls and
// RixDeinitialize.
bool RunJob(const ModuleApi &api, const JobSettings &settings, const Page &page,
            JobReport *report, std::string *error);
// The same job with the page rows read band by band from `page`, again for
// each sheet. A page that cannot be read ends the job: the open levels are
// closed, and the result is false with a message.
bool RunJob(const ModuleApi &api, const JobSettings &settings, PageRows &page,
            JobReport *report, std::string *error);

}  // namespace rixhost
