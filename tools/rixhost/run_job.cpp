// The test host's job: one run from RixInitializeEx to RixDeinitialize in
// the steps a rendering filter takes (job, queries, document, band format,
// sheets of one side each with their bands, and the ends), every call
// recorded in the job's report.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "tools/rixhost/host_callbacks.h"
#include "tools/rixhost/rixhost.h"

namespace rixhost {

namespace {

class HostListHolder : public RixHostListHolder {
 public:
  int32_t CopyCount() override { return 1; }
  const wchar_t *MediaSources() override { return L"Auto"; }
  const wchar_t *MediaTypes() override { return L"Plain"; }
  const wchar_t *Copies() override { return L"1"; }
};

class HostSettingsObject : public RixHostSettings {
 public:
  uint32_t HostDuplexSetting() override { return 1; }
  bool OrientationQuery() override { return false; }
  bool PerCopyListsQuery() override { return false; }
  RixHostListHolder *ListHolder() override { return &holder_; }

 private:
  HostListHolder holder_;
};

void Append(std::vector<uint8_t> &out, const std::vector<uint8_t> &bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

uint32_t Stride(uint32_t width, uint32_t bitsPerPixel) {
  uint32_t bytes = (width * bitsPerPixel + 7) / 8;
  return (bytes + 3) & ~3u;
}

// How the page is cut into bands and what each band carries, from the
// module's answers to the queries and to the band format.
struct BandLayout {
  uint32_t lines = 0;  // the page's lines as the module takes them
  uint32_t rows = 0;   // the rows of a full band
  uint32_t format = 0;
  uint32_t bpp = 0;
  uint32_t pixelBytes = 0;
  size_t rowBytes = 0;  // the pixels of one band row
  // A grey band in raster mode carries ink (0 white, 255 full ink), as the
  // module's colour id 6 and its band dump read it; the page holds luminance.
  bool inkBands = false;
  uint8_t whiteSample = 0xFF;
  bool tagPlane = false;
  uint32_t tagFill = 0;
  // Image mode has no object-tag plane; its place may hold the 1-bit mask.
  bool maskPlane = false;
  uint32_t stride = 0;
  uint32_t tagStride = 0;
  uint32_t maskStride = 0;
  // A band whose samples differ from the page's (a grey page in colour
  // bands, a colour page in grey bands) takes its rows through a buffer of
  // one band's page rows; otherwise they are read into the band itself.
  bool convert = false;
  size_t pageRowBytes = 0;
};

// One band's planes, made once for the job and filled for every band.
struct BandBuffers {
  std::vector<uint8_t> data;
  std::vector<uint32_t> tags;
  std::vector<uint8_t> mask;
  std::vector<uint8_t> pageRows;  // the page's rows of a band that converts them

  // Sizes in 64 bits: buffers the process cannot hold give false, not a crash.
  bool Allocate(const BandLayout &layout) {
    const uint64_t dataBytes = uint64_t(layout.stride) * layout.rows;
    const uint64_t tagWords = uint64_t(layout.tagStride / 4) * layout.rows;
    const uint64_t maskBytes = layout.maskPlane ? uint64_t(layout.maskStride) * layout.rows : 0;
    const uint64_t rowBytes = layout.convert ? uint64_t(layout.pageRowBytes) * layout.rows : 0;
    if (dataBytes > SIZE_MAX / 2 || tagWords > SIZE_MAX / 8 || maskBytes > SIZE_MAX / 2 ||
        rowBytes > SIZE_MAX / 2)
      return false;
    try {
      data.resize(static_cast<size_t>(dataBytes));
      tags.resize(static_cast<size_t>(tagWords));
      mask.resize(static_cast<size_t>(maskBytes));
      pageRows.resize(static_cast<size_t>(rowBytes));
    } catch (const std::bad_alloc &) {
      return false;
    }
    return true;
  }
};

class JobRun {
 public:
  JobRun(const ModuleApi &api, const JobSettings &settings, PageRows &page, JobReport *report)
      : api_(api), settings_(settings), page_(page), report_(report), host_(settings, report) {}

  bool Run(std::string *error);

 private:
  int32_t Record(const char *call, int32_t result) {
    report_->calls.push_back({call, result});
    return result;
  }
  void HostBytes(const std::vector<uint8_t> &bytes) { Append(report_->hostBytes, bytes); }

  bool Initialize(std::string *error);
  void BeginJob();
  void QueryPage();
  void BeginDocument();
  void ChooseBandLayout();
  bool PrintSheet(uint32_t index);
  std::vector<uint8_t> SideBeginBytes(uint32_t index) const;
  bool SendBands();
  bool ReadPageRows(uint32_t top, uint32_t imageRows);
  void FillData(uint32_t rows, uint32_t imageRows);
  void FillTags(uint32_t imageRows);
  void FillMask(uint32_t rows);
  void SendBand(uint32_t top, uint32_t rows);
  void EndDocumentAndJob(const std::vector<uint8_t> &lastBytes);

  const ModuleApi &api_;
  const JobSettings &settings_;
  PageRows &page_;
  JobReport *report_;
  HostJob host_;
  RixHostServices services_ = {};
  std::vector<char> printerName_;
  RixApiTable table_ = {};
  RixState *state_ = nullptr;
  HostSettingsObject settingsObject_;
  std::vector<uint8_t> jobBegin_;
  RixJobInfo job_ = {};
  RixDocInfo doc_ = {};
  BandLayout layout_;
  BandBuffers buffers_;
  // The time spent reading page rows is left out of the job's figure: it
  // measures the page's source (a disk, a cache), not the job.
  std::chrono::steady_clock::duration readTime_{};
  std::string readError_;
};

bool JobRun::Run(std::string *error) {
  const auto started = std::chrono::steady_clock::now();
  *report_ = JobReport();
  if (!Initialize(error)) return false;
  BeginJob();
  QueryPage();
  BeginDocument();
  ChooseBandLayout();
  if (!buffers_.Allocate(layout_)) {
    EndDocumentAndJob(jobBegin_);
    *error = "the band buffers do not fit in memory; rows: " + std::to_string(layout_.rows);
    return false;
  }
  bool read = true;
  for (uint32_t p = 0; p < settings_.pages && read; ++p) read = PrintSheet(p);
  const std::vector<uint8_t> jobEnd = EndSessionBytes();
  EndDocumentAndJob(jobEnd);
  HostBytes(jobEnd);
  using Ms = std::chrono::duration<double, std::milli>;
  report_->readMilliseconds = Ms(readTime_).count();
  report_->milliseconds = Ms(std::chrono::steady_clock::now() - started - readTime_).count();
  if (!read) {
    *error = "the page cannot be read, the job was stopped: " + readError_;
    return false;
  }
  return true;
}

bool JobRun::Initialize(std::string *error) {
  services_.size = sizeof(services_);
  FillHostServices(&services_);
  printerName_.assign(settings_.printerName.begin(), settings_.printerName.end());
  printerName_.push_back('\0');
  report_->initResult = ModuleCall([&] {
    return api_.initializeEx(printerName_.data(), &services_, host_.Context(), &table_, &state_, 0);
  });
  Record("RixInitializeEx", report_->initResult);
  if (report_->initResult != 0 || !state_) {
    *error = "RixInitializeEx failed with " + std::to_string(report_->initResult);
    return false;
  }
  return true;
}

void JobRun::BeginJob() {
  jobBegin_ = JobBeginBytes();
  job_.jobId = settings_.jobId;
  job_.ticketSize = static_cast<uint32_t>(settings_.ticket.size());
  job_.ticket = settings_.ticket.empty() ? nullptr : settings_.ticket.data();
  job_.dataSize = static_cast<uint32_t>(jobBegin_.size());
  job_.data = jobBegin_.data();
  job_.modelName = settings_.modelName.c_str();
  job_.settings = &settingsObject_;
  job_.customNamesAllowed = 1;
  job_.userName = settings_.userName.c_str();
  job_.documentName = settings_.documentName.c_str();
  job_.encryptionMethod = settings_.encryptionMethod;
  job_.deviceKeyAllowed = settings_.deviceKeyAllowed ? 1 : 0;
  job_.smartCard = settings_.smartCard ? 1 : 0;
  job_.credentialToken = settings_.credentialToken;
  job_.userToken = settings_.credentialToken;
  job_.certificate = settings_.certificate.empty() ? nullptr : settings_.certificate.c_str();
  Record("RixJobBeginEx", ModuleCall([&] { return table_.RixJobBeginEx(state_, &job_); }));
  HostBytes(jobBegin_);
}

// The capabilities, the band format, the strip height and the page
// rectangle; from the last two, the band rows and the page's lines.
void JobRun::QueryPage() {
  uint32_t size = 4;
  ModuleCall([&] { return table_.RixQuery(state_, 1, 0, nullptr, &size, &report_->capabilities); });
  RixBandFormatQuery formatQuery = {};
  formatQuery.xResolution = settings_.dpi;
  formatQuery.yResolution = settings_.dpi;
  Record("RixQuery5", ModuleCall([&] {
           return table_.RixQuery(state_, 5, 0, &formatQuery, &size, &report_->bandFormat);
         }));
  uint32_t alignment[4] = {};
  size = sizeof(alignment);
  Record("RixQuery8", ModuleCall([&] { return table_.RixQuery(state_, 8, 0, nullptr, &size, alignment); }));
  int32_t rect[4] = {0, 0, static_cast<int32_t>(page_.width), static_cast<int32_t>(page_.height)};
  size = sizeof(rect);
  Record("RixQuery13", ModuleCall([&] { return table_.RixQuery(state_, 13, 0, nullptr, &size, rect); }));
  // The strip height comes from the module (and the ticket): a band never
  // needs more rows than the page has.
  const uint32_t askedRows = alignment[1] ? alignment[1] : 64;
  // The module takes the page to be as tall as the widened rectangle (whole
  // strips): the bands must reach its bottom line, or the page is never
  // closed. An answer that does not hold the page image is not used.
  std::copy(rect, rect + 4, report_->pageRect);
  uint32_t lines = page_.height;
  if (rect[1] == 0 && rect[3] > 0 && static_cast<uint32_t>(rect[3]) >= page_.height &&
      static_cast<uint32_t>(rect[3]) - page_.height < 0x10000)
    lines = static_cast<uint32_t>(rect[3]);
  report_->pageLines = lines;
  layout_.lines = lines;
  layout_.rows = std::min(askedRows, lines);
}

void JobRun::BeginDocument() {
  doc_.format4Flag = 1;
  doc_.copies = 1;
  Record("RixDocBeginEx", ModuleCall([&] { return table_.RixDocBeginEx(state_, &doc_); }));
}

void JobRun::ChooseBandLayout() {
  BandLayout &l = layout_;
  l.format = page_.channels == 3 ? RIX_FORMAT_COLOR : RIX_FORMAT_GREY;
  RixFormatDesc desc = {};
  Record("RixGetBandFormat", ModuleCall([&] {
           return table_.RixGetBandFormat(state_, l.format, RixSize{page_.width, l.rows}, &desc,
                                          RixFlags{0, 0});
         }));
  l.bpp = desc.plane[0].bitsPerPixel ? desc.plane[0].bitsPerPixel : page_.channels * 8;
  l.pixelBytes = l.bpp / 8;
  l.rowBytes = static_cast<size_t>(page_.width) * l.pixelBytes;
  l.inkBands = (report_->bandFormat.format & 0x100) != 0 && l.format == RIX_FORMAT_GREY;
  l.whiteSample = l.inkBands ? 0x00 : 0xFF;
  l.tagPlane = desc.plane[1].bitsPerPixel == 2 && desc.plane[1].pixels;
  l.tagFill = l.tagPlane ? *reinterpret_cast<const uint32_t *>(desc.plane[1].pixels) : 0;
  l.maskPlane = settings_.mask && !l.tagPlane;
  l.stride = Stride(page_.width, l.bpp);
  l.tagStride = Stride(page_.width, 2);
  l.maskStride = Stride(page_.width, 1);
  l.pageRowBytes = static_cast<size_t>(page_.width) * page_.channels;
  l.convert = l.bpp != page_.channels * 8;
}

// One sheet of one side: its begin records with the host's bytes, the
// bands, and its ends. False when the page could not be read (the side and
// the sheet are ended all the same).
bool JobRun::PrintSheet(uint32_t index) {
  RixSheetInfo sheet = {};
  sheet.width = static_cast<int32_t>(page_.width);
  sheet.height = static_cast<int32_t>(page_.height);
  sheet.copies = 1;
  Record("RixSheetBeginEx", ModuleCall([&] { return table_.RixSheetBeginEx(state_, &sheet); }));

  std::vector<uint8_t> sideBytes = SideBeginBytes(index);
  RixSideElement element = {};
  RixSideInfo side = {};
  side.elements = &element;
  side.dataSize = static_cast<uint32_t>(sideBytes.size());
  side.data = sideBytes.data();
  side.writePjlHeader = settings_.writePjlHeader ? 1 : 0;
  Record("RixSideBeginEx", ModuleCall([&] { return table_.RixSideBeginEx(state_, &side); }));
  HostBytes(sideBytes);

  const bool read = SendBands();

  std::vector<uint8_t> endPage = EndPageBytes();
  side.dataSize = static_cast<uint32_t>(endPage.size());
  side.data = endPage.data();
  Record("RixSideEnd", ModuleCall([&] { return table_.RixSideEnd(state_, &side); }));
  HostBytes(endPage);
  sheet.dataSize = 0;
  sheet.data = nullptr;
  Record("RixSheetEndEx", ModuleCall([&] { return table_.RixSheetEndEx(state_, &sheet); }));
  if (read) ++report_->pages;
  return read;
}

// The first side opens the PJL job, the PCL XL stream and the session;
// every side opens its page.
std::vector<uint8_t> JobRun::SideBeginBytes(uint32_t index) const {
  std::vector<uint8_t> bytes;
  if (index == 0) {
    Append(bytes, PjlPrologue(settings_));
    Append(bytes, StreamHeaderLine());
    Append(bytes, BeginSessionBytes(settings_.dpi));
  }
  Append(bytes, BeginPageBytes());
  return bytes;
}

// The bands from the top of the page to its last line; lines below the page
// image are white. False when the page's rows could not be read.
bool JobRun::SendBands() {
  for (uint32_t top = 0; top < layout_.lines; top += layout_.rows) {
    const uint32_t rows = std::min(layout_.rows, layout_.lines - top);
    const uint32_t imageRows = top < page_.height ? std::min(rows, page_.height - top) : 0;
    if (imageRows != 0 && !ReadPageRows(top, imageRows)) return false;
    FillData(rows, imageRows);
    if (layout_.tagPlane) FillTags(imageRows);
    if (layout_.maskPlane) FillMask(rows);
    SendBand(top, rows);
  }
  return true;
}

// The page's rows of a band, read afresh for every sheet.
bool JobRun::ReadPageRows(uint32_t top, uint32_t imageRows) {
  const auto started = std::chrono::steady_clock::now();
  const bool read =
      layout_.convert
          ? page_.Read(top, imageRows, buffers_.pageRows.data(), layout_.pageRowBytes, &readError_)
          : page_.Read(top, imageRows, buffers_.data.data(), layout_.stride, &readError_);
  readTime_ += std::chrono::steady_clock::now() - started;
  return read;
}

// The data plane: the page's rows in the band's samples, white below the
// page image.
void JobRun::FillData(uint32_t rows, uint32_t imageRows) {
  const BandLayout &l = layout_;
  for (uint32_t r = 0; r < rows; ++r) {
    uint8_t *dst = &buffers_.data[static_cast<size_t>(r) * l.stride];
    // The row padding carries a pattern: the module clears it.
    std::memset(dst + l.rowBytes, 0xEE, l.stride - l.rowBytes);
    if (r >= imageRows) {
      std::memset(dst, l.whiteSample, l.rowBytes);
      continue;
    }
    if (l.convert) {
      const uint8_t *src = buffers_.pageRows.data() + static_cast<size_t>(r) * l.pageRowBytes;
      if (l.bpp == 8) {  // colour page, grey band
        for (uint32_t x = 0; x < page_.width; ++x)
          dst[x] = static_cast<uint8_t>((src[3 * x] * 30 + src[3 * x + 1] * 59 + src[3 * x + 2] * 11) / 100);
      } else {  // grey page, colour band
        for (uint32_t x = 0; x < page_.width; ++x) dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = src[x];
      }
    }
    if (l.inkBands)
      for (uint32_t x = 0; x < page_.width; ++x) dst[x] = static_cast<uint8_t>(255 - dst[x]);
  }
}

// The page's tags, none below the page image.
void JobRun::FillTags(uint32_t imageRows) {
  std::vector<uint32_t> &tags = buffers_.tags;
  const size_t words = layout_.tagStride / 4;
  std::fill(tags.begin(), tags.begin() + static_cast<ptrdiff_t>(words * imageRows), layout_.tagFill);
  std::fill(tags.begin() + static_cast<ptrdiff_t>(words * imageRows), tags.end(), 0u);
}

// The mask: a set bit is a white pixel, where the paper shows through.
void JobRun::FillMask(uint32_t rows) {
  const BandLayout &l = layout_;
  std::fill(buffers_.mask.begin(), buffers_.mask.end(), 0);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t *px = &buffers_.data[static_cast<size_t>(r) * l.stride];
    uint8_t *bits = &buffers_.mask[static_cast<size_t>(r) * l.maskStride];
    for (uint32_t x = 0; x < page_.width; ++x) {
      bool white = true;
      for (uint32_t c = 0; c < l.pixelBytes; ++c) white &= px[x * l.pixelBytes + c] == 0xFF;
      if (white) bits[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
}

void JobRun::SendBand(uint32_t top, uint32_t rows) {
  const BandLayout &l = layout_;
  RixImage band = {};
  band.format = l.format;
  band.x = 0;
  band.top = static_cast<int32_t>(top);
  band.width = static_cast<int32_t>(page_.width);
  band.rows = static_cast<int32_t>(rows);
  band.planeCount = l.tagPlane || l.maskPlane ? 2 : 1;
  if (settings_.jpegQuality != 0) {
    band.imageType = kImageTypeJpeg;
    band.jpegQuality = settings_.jpegQuality;
  }
  band.data.bitsPerPixel = static_cast<uint8_t>(l.bpp);
  band.data.width = band.width;
  band.data.rows = band.rows;
  band.data.stride = static_cast<int32_t>(l.stride);
  band.data.pixels = buffers_.data.data();
  if (l.tagPlane || l.maskPlane) {
    band.tag.bitsPerPixel = l.tagPlane ? 2 : 1;
    band.tag.width = band.width;
    band.tag.rows = band.rows;
    band.tag.stride = static_cast<int32_t>(l.tagPlane ? l.tagStride : l.maskStride);
    band.tag.pixels = l.tagPlane ? reinterpret_cast<uint8_t *>(buffers_.tags.data()) : buffers_.mask.data();
  }
  const int32_t result = Record("RixBand", ModuleCall([&] { return table_.RixBand(state_, &band); }));
  ++report_->bands;
  if (result != 0) ++report_->bandsRefused;
}

// The document and the job ended, the job's record carrying `lastBytes`,
// and the module released.
void JobRun::EndDocumentAndJob(const std::vector<uint8_t> &lastBytes) {
  Record("RixDocEndEx", ModuleCall([&] { return table_.RixDocEndEx(state_, &doc_); }));
  job_.dataSize = static_cast<uint32_t>(lastBytes.size());
  job_.data = lastBytes.data();
  Record("RixJobEnd", ModuleCall([&] { return table_.RixJobEnd(state_, &job_); }));
  Record("RixDeinitialize", ModuleCall([&] { return api_.deinitialize(state_); }));
}

}  // namespace

bool RunJob(const ModuleApi &api, const JobSettings &settings, const Page &page,
            JobReport *report, std::string *error) {
  if (!api.initializeEx || !api.deinitialize) {
    *error = "no module";
    return false;
  }
  if (page.Size() != static_cast<size_t>(page.width) * page.height * page.channels) {
    *error = "bad page image";
    return false;
  }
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
  if (settings.jpegQuality > 100) {
    *error = "the JPEG quality must be 1 to 100";
    return false;
  }
  HostHeap heap;
  JobRun run(api, settings, page, report);
  return run.Run(error);
}

}  // namespace rixhost
