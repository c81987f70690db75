// The test host's page read band by band from its file: the rows land where
// they are asked for, bad files are refused as the whole-page reader refuses
// them, a job from the file hands the module the same bands and makes the
// same bytes as the same page held in memory, and a file cut short stops the
// job with a clear message and its levels closed.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/rix_api.h"
#include "pal/pal.h"
#include "support/rixhost_jobs.h"
#include "support/test_paths.h"
#include "tools/rixhost/rixhost.h"
#include "winapi/spooler.h"
#include "winapi/winconfig.h"

#include <gtest/gtest.h>

namespace {

using rixtest::InstallPrinter;
using rixtest::WithoutJobStamps;

using Bytes = std::vector<uint8_t>;

std::string TempPath(const std::string &name) {
  return std::string(rixtest::BinaryDir()) + "/rixhost-page-file-" + name;
}

std::string Write(const std::string &name, const std::string &bytes) {
  const std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

std::string Header(const rixhost::Page &page) {
  return std::string(page.channels == 3 ? "P6" : "P5") + "\n" + std::to_string(page.width) + " " +
         std::to_string(page.height) + "\n255\n";
}

std::string PageFileText(const rixhost::Page &page) {
  return Header(page) + std::string(page.pixels.begin(), page.pixels.end());
}

// Pixels that differ from row to row and column to column, with white runs
// (for the mask) and no period that a band height could hide.
rixhost::Page PatternPage(uint32_t width, uint32_t height, uint32_t channels) {
  rixhost::Page page;
  page.width = width;
  page.height = height;
  page.channels = channels;
  page.pixels.resize(size_t(width) * height * channels);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (uint32_t c = 0; c < channels; ++c)
        page.pixels[(size_t(y) * width + x) * channels + c] =
            (x / 5 + y / 3) % 4 == 0 ? 0xFF : uint8_t(x * 7 + y * 13 + c * 71 + (x * y) / 17);
  return page;
}

// --- the rows ---------------------------------------------------------------

// Reads the page through `rows` in pieces of `count` rows into rows `stride`
// apart, and checks every row and that the bytes between rows are untouched.
void ExpectRowsOf(rixhost::PageRows &rows, const rixhost::Page &page, uint32_t count, size_t stride) {
  const size_t rowBytes = size_t(page.width) * page.channels;
  for (uint32_t top = 0; top < page.height; top += count) {
    const uint32_t n = std::min(count, page.height - top);
    Bytes buffer(stride * n, 0xA5);
    std::string error;
    ASSERT_TRUE(rows.Read(top, n, buffer.data(), stride, &error)) << error;
    for (uint32_t r = 0; r < n; ++r) {
      const uint8_t *want = page.pixels.data() + (size_t(top) + r) * rowBytes;
      const uint8_t *got = buffer.data() + r * stride;
      ASSERT_TRUE(std::equal(want, want + rowBytes, got)) << "row " << top + r;
      ASSERT_TRUE(std::all_of(got + rowBytes, got + stride, [](uint8_t b) { return b == 0xA5; }))
          << "the bytes after row " << top + r;
    }
  }
}

TEST(RixhostPageFile, RowsAreThePagesRowsWhereverTheyAreAskedFor) {
  struct Case {
    const char *name;
    std::string header;
    uint32_t width, height, channels;
  };
  const Case cases[] = {
      {"rgb.ppm", "P6\n# a comment\n37 5\n255\n", 37, 5, 3},
      {"grey.pgm", "P5 4093 3 255\n", 4093, 3, 1},
      {"one.ppm", "P6\n1 1\n255\n", 1, 1, 3},
      // More rows than one read call takes pieces for.
      {"tall.pgm", "P5\n13\n700\n255\n", 13, 700, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const rixhost::Page pattern = PatternPage(c.width, c.height, c.channels);
    // Bytes after the pixels are allowed.
    const std::string path =
        Write(c.name, c.header + std::string(pattern.pixels.begin(), pattern.pixels.end()) + "tail");
    rixhost::Page page;
    std::string error;
    ASSERT_TRUE(rixhost::ReadPnm(path, &page, &error)) << error;
    ASSERT_EQ(page.pixels, pattern.pixels);
    rixhost::PageFile file;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    EXPECT_EQ(file.width, c.width);
    EXPECT_EQ(file.height, c.height);
    EXPECT_EQ(file.channels, c.channels);
    rixhost::PageInMemory memory(page);
    const size_t rowBytes = size_t(c.width) * c.channels;
    for (rixhost::PageRows *rows : {static_cast<rixhost::PageRows *>(&file),
                                    static_cast<rixhost::PageRows *>(&memory)})
      for (uint32_t count : {1u, 3u, 64u, c.height})
        for (size_t stride : {rowBytes, rowBytes + 3, 2 * rowBytes + 1}) {
          SCOPED_TRACE((rows == &file ? "file, " : "memory, ") + std::to_string(count) +
                       " rows, stride " + std::to_string(stride));
          ExpectRowsOf(*rows, page, count, stride);
        }
    // Rows off the page are refused, not read.
    for (rixhost::PageRows *rows : {static_cast<rixhost::PageRows *>(&file),
                                    static_cast<rixhost::PageRows *>(&memory)}) {
      Bytes buffer(rowBytes * (c.height + 1));
      error.clear();
      EXPECT_FALSE(rows->Read(c.height, 1, buffer.data(), rowBytes, &error));
      EXPECT_NE(error.find("not on the page"), std::string::npos) << error;
      error.clear();
      EXPECT_FALSE(rows->Read(0, c.height + 1, buffer.data(), rowBytes, &error));
      EXPECT_NE(error.find("not on the page"), std::string::npos) << error;
    }
    std::remove(path.c_str());
  }
}

TEST(RixhostPageFile, BadFilesAreRefusedAsByTheReader) {
  const std::pair<const char *, std::string> cases[] = {
      {"short.ppm", "P6\n4 4\n255\n" + std::string(47, 'x')},
      {"p3.ppm", "P3\n1 1\n255\n0 0 0\n"},
      {"16bit.pgm", "P5\n1 1\n65535\nxx"},
      {"zero.ppm", "P6\n0 4\n255\n"},
      {"huge.pgm", "P5\n20001 1\n255\n"},
      {"cut-header.ppm", "P6\n4"},
      {"empty.ppm", ""},
  };
  for (const auto &c : cases) {
    const std::string path = Write(c.first, c.second);
    rixhost::Page page;
    rixhost::PageFile file;
    std::string readError, openError;
    EXPECT_FALSE(rixhost::ReadPnm(path, &page, &readError)) << c.first;
    EXPECT_FALSE(file.Open(path, &openError)) << c.first;
    EXPECT_EQ(openError, readError) << c.first;
    EXPECT_NE(openError.find(path), std::string::npos) << openError;
    // A file that did not open reads nothing.
    uint8_t row[64];
    std::string error;
    EXPECT_FALSE(file.Read(0, 1, row, sizeof row, &error)) << c.first;
    EXPECT_FALSE(error.empty());
    std::remove(path.c_str());
  }
  rixhost::PageFile file;
  std::string error;
  EXPECT_FALSE(file.Open(TempPath("no-such-page.ppm"), &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

// A file cut short after it was opened: the rows it still has are read, the
// read that reaches past its end fails and names the row where it ends.
TEST(RixhostPageFile, AFileCutShortFailsTheReadOfItsMissingRows) {
  const rixhost::Page page = PatternPage(10, 20, 3);
  const std::string path = Write("cut.ppm", PageFileText(page));
  rixhost::PageFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, &error)) << error;
  ASSERT_EQ(truncate(path.c_str(), off_t(Header(page).size() + 7 * 30 + 15)), 0);
  struct Case {
    uint32_t top, count;
    size_t stride;
    bool ok;
    const char *row;  // where the message says the file ends
  } cases[] = {{0, 7, 30, true, ""},          {0, 7, 33, true, ""},
               {0, 8, 30, false, "in row 7"}, {0, 8, 33, false, "in row 7"},
               {5, 4, 30, false, "in row 7"}, {8, 2, 31, false, "in row 8"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.top) + "+" + std::to_string(c.count));
    Bytes buffer(c.stride * c.count);
    error.clear();
    EXPECT_EQ(file.Read(c.top, c.count, buffer.data(), c.stride, &error), c.ok) << error;
    if (c.ok) continue;
    EXPECT_NE(error.find(path + ": the pixel data is short"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("the file ends ") + c.row + " of 20"), std::string::npos) << error;
  }
  std::remove(path.c_str());
}

// --- whole jobs -------------------------------------------------------------

// The module linked in, behind a recorder of every band the host hands it
// (before the module touches the band). With `otherSamples` the band format
// answered has the other sample size (grey bands for a colour page, colour
// bands for a grey page), as a module may answer; the bands are then only
// recorded, since this module takes no such bands.
struct BandRecord {
  int32_t top, rows;
  uint32_t bitsPerPixel;
  int32_t stride;
  Bytes data, tag;
};
std::vector<BandRecord> gBands;
bool gOtherSamples = false;
RixApiTable gModule = {};

int32_t WINAPI RecordBand(RixState *state, RixImage *band) {
  PalSystemHeapEnter();
  BandRecord record{band->top, band->rows, band->data.bitsPerPixel, band->data.stride, {}, {}};
  record.data.assign(band->data.pixels, band->data.pixels + size_t(band->rows) * band->data.stride);
  if (band->planeCount == 2)
    record.tag.assign(band->tag.pixels, band->tag.pixels + size_t(band->tag.rows) * band->tag.stride);
  gBands.push_back(std::move(record));
  PalSystemHeapLeave();
  return gOtherSamples ? 0 : gModule.RixBand(state, band);
}

int32_t WINAPI OtherBandFormat(RixState *state, uint32_t format, RixSize size, RixFormatDesc *out,
                               RixFlags flags) {
  const int32_t result = gModule.RixGetBandFormat(state, format, size, out, flags);
  if (gOtherSamples) out->plane[0].bitsPerPixel = format == RIX_FORMAT_COLOR ? 8 : 24;
  return result;
}

int32_t WINAPI RecordingInitialize(char *printer, RixHostServices *services, uint32_t context,
                                   RixApiTable *table, RixState **state, uint32_t flags) {
  const int32_t result = RixInitializeEx(printer, services, context, table, state, flags);
  gModule = *table;
  table->RixBand = RecordBand;
  table->RixGetBandFormat = OtherBandFormat;
  return result;
}

rixhost::ModuleApi RecordingModule() {
  rixhost::ModuleApi api;
  api.initializeEx = RecordingInitialize;
  api.deinitialize = RixDeinitialize;
  return api;
}

struct RecordedJob {
  bool ran = false;
  std::string error;
  rixhost::JobReport report;
  std::vector<BandRecord> bands;
};

template <typename Rows>
RecordedJob RunRecorded(const rixhost::JobSettings &settings, Rows &page) {
  InstallPrinter(settings);
  gBands.clear();
  RecordedJob job;
  job.ran = rixhost::RunJob(RecordingModule(), settings, page, &job.report, &job.error);
  job.bands.swap(gBands);
  return job;
}

// A band as the host makes it from the page: the page's rows in the band's
// samples (luminance for grey bands of a colour page, the grey repeated for
// colour bands of a grey page, ink for grey raster bands), white below the
// page image, and the pattern 0xEE after each row.
Bytes ExpectedBand(const rixhost::Page &page, const BandRecord &band, bool ink) {
  const uint32_t pixelBytes = band.bitsPerPixel / 8;
  Bytes out(size_t(band.rows) * band.stride, 0xEE);
  for (int32_t r = 0; r < band.rows; ++r) {
    uint8_t *dst = out.data() + size_t(r) * band.stride;
    const uint32_t y = uint32_t(band.top + r);
    for (uint32_t x = 0; x < page.width; ++x) {
      for (uint32_t c = 0; c < pixelBytes; ++c) {
        uint8_t v = 0xFF;
        if (y < page.height) {
          const uint8_t *px = &page.pixels[(size_t(y) * page.width + x) * page.channels];
          if (page.channels == pixelBytes) v = px[c];
          else if (pixelBytes == 1) v = uint8_t((px[0] * 30 + px[1] * 59 + px[2] * 11) / 100);
          else v = px[0];
        }
        dst[x * pixelBytes + c] = ink ? uint8_t(255 - v) : v;
      }
    }
  }
  return out;
}

TEST(RixhostPageFile, JobsFromTheFileAreTheJobsFromMemory) {
  struct Case {
    const char *name;
    uint32_t width, height, channels;
    rixhost::Mode mode;
    uint32_t pages;
    bool mask;
    uint32_t jpeg;
    bool otherSamples;
  } cases[] = {
      // Page heights that whole bands of 64 rows do not cover.
      {"colour raster", 203, 130, 3, rixhost::Mode::Raster, 1, false, 0, false},
      {"colour raster, 3 pages", 203, 130, 3, rixhost::Mode::Raster, 3, false, 0, false},
      {"grey raster, 3 pages", 97, 75, 1, rixhost::Mode::Raster, 3, false, 0, false},
      {"colour image, 2 pages", 203, 130, 3, rixhost::Mode::Image, 2, false, 0, false},
      {"grey image masked", 97, 75, 1, rixhost::Mode::Image, 1, true, 0, false},
      {"colour image jpeg masked, 2 pages", 203, 130, 3, rixhost::Mode::Image, 2, true, 80, false},
      {"colour page, grey bands, 2 pages", 203, 130, 3, rixhost::Mode::Image, 2, false, 0, true},
      {"grey page, colour bands, 2 pages", 97, 75, 1, rixhost::Mode::Image, 2, true, 0, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const rixhost::Page page = PatternPage(c.width, c.height, c.channels);
    const std::string path = Write("job.pnm", PageFileText(page));
    rixhost::JobSettings settings;
    settings.mode = c.mode;
    settings.pages = c.pages;
    settings.mask = c.mask;
    settings.jpegQuality = c.jpeg;
    gOtherSamples = c.otherSamples;
    const RecordedJob fromMemory = RunRecorded(settings, page);
    rixhost::PageFile file;
    std::string error;
    ASSERT_TRUE(file.Open(path, &error)) << error;
    const RecordedJob fromFile = RunRecorded(settings, file);
    gOtherSamples = false;
    std::remove(path.c_str());

    ASSERT_TRUE(fromMemory.ran) << fromMemory.error;
    ASSERT_TRUE(fromFile.ran) << fromFile.error;
    EXPECT_EQ(fromFile.report.FirstFailure(), nullptr);
    EXPECT_EQ(fromFile.report.pages, c.pages);
    const uint32_t bandsPerPage = (c.height + 63) / 64;
    EXPECT_EQ(fromFile.report.bands, bandsPerPage * c.pages);
    EXPECT_TRUE(WithoutJobStamps(fromFile.report.output) == WithoutJobStamps(fromMemory.report.output))
        << "the job's bytes";
    EXPECT_EQ(fromFile.report.writeSizes, fromMemory.report.writeSizes);
    EXPECT_EQ(fromFile.report.hostBytes, fromMemory.report.hostBytes);
    ASSERT_EQ(fromFile.report.calls.size(), fromMemory.report.calls.size());
    for (size_t i = 0; i < fromFile.report.calls.size(); ++i) {
      EXPECT_EQ(fromFile.report.calls[i].call, fromMemory.report.calls[i].call);
      EXPECT_EQ(fromFile.report.calls[i].result, fromMemory.report.calls[i].result);
    }

    ASSERT_EQ(fromFile.bands.size(), size_t(bandsPerPage * c.pages));
    ASSERT_EQ(fromMemory.bands.size(), fromFile.bands.size());
    const bool ink = c.mode == rixhost::Mode::Raster && c.channels == 1;
    for (size_t i = 0; i < fromFile.bands.size(); ++i) {
      const BandRecord &got = fromFile.bands[i], &want = fromMemory.bands[i];
      SCOPED_TRACE("band " + std::to_string(i));
      EXPECT_EQ(got.top, int32_t(i % bandsPerPage * 64));
      EXPECT_EQ(got.top, want.top);
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.stride, want.stride);
      EXPECT_EQ(got.bitsPerPixel, c.otherSamples ? 32u - c.channels * 8 : c.channels * 8);
      EXPECT_TRUE(got.data == want.data) << "the data plane, padding and all";
      EXPECT_TRUE(got.tag == want.tag) << "the tag or mask plane";
      EXPECT_TRUE(got.data == ExpectedBand(page, got, ink)) << "the band as made from the page";
    }
  }
}

// Page rows that stop coming at the k-th read, as a disk that goes away.
class FailingRows : public rixhost::PageRows {
 public:
  FailingRows(const rixhost::Page &page, uint32_t failAt) : memory_(page), failAt_(failAt) {
    width = page.width;
    height = page.height;
    channels = page.channels;
  }
  bool Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride, std::string *error) override {
    if (++reads_ == failAt_) {
      *error = "the disk went away";
      return false;
    }
    return memory_.Read(top, count, rows, stride, error);
  }

 private:
  rixhost::PageInMemory memory_;
  uint32_t failAt_, reads_ = 0;
};

// A page that cannot be read to its end stops the job: the side, sheet,
// document and job it was in are closed and the module released, the
// result is false and the message says why.
TEST(RixhostPageFile, APageThatCannotBeReadStopsTheJobWithItsLevelsClosed) {
  const rixhost::Page page = PatternPage(203, 150, 3);  // bands of 64, 64 and 22 rows
  const std::string text = PageFileText(page);
  const size_t rowBytes = 203 * 3;
  struct Case {
    const char *name;
    size_t cutAfterRows;  // the file cut short after this many rows, or
    uint32_t failAtRead;  // rows from memory that fail at this read
    rixhost::Mode mode;
    uint32_t pages;
    uint32_t bandsSent, pagesDone, sheetsBegun;
    const char *message;
  } cases[] = {
      {"file cut in the first band", 10, 0, rixhost::Mode::Raster, 1, 0, 0, 1,
       "the pixel data is short: the file ends in row 10 of 150"},
      {"file cut in the last band", 140, 0, rixhost::Mode::Image, 2, 2, 0, 1,
       "the pixel data is short: the file ends in row 140 of 150"},
      {"second sheet's second band", 0, 5, rixhost::Mode::Raster, 3, 4, 1, 2, "the disk went away"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rixhost::JobSettings settings;
    settings.mode = c.mode;
    settings.pages = c.pages;
    gOtherSamples = false;
    RecordedJob job;
    if (c.failAtRead == 0) {
      const std::string path = Write("cut-job.ppm", text);
      rixhost::PageFile file;
      std::string error;
      ASSERT_TRUE(file.Open(path, &error)) << error;
      ASSERT_EQ(truncate(path.c_str(), off_t(Header(page).size() + c.cutAfterRows * rowBytes)), 0);
      job = RunRecorded(settings, file);
      std::remove(path.c_str());
    } else {
      FailingRows rows(page, c.failAtRead);
      job = RunRecorded(settings, rows);
    }
    EXPECT_FALSE(job.ran);
    EXPECT_NE(job.error.find("the page cannot be read, the job was stopped"), std::string::npos)
        << job.error;
    EXPECT_NE(job.error.find(c.message), std::string::npos) << job.error;
    EXPECT_EQ(job.report.bands, c.bandsSent);
    EXPECT_EQ(job.bands.size(), size_t(c.bandsSent));
    EXPECT_EQ(job.report.pages, c.pagesDone);
    // Every level that was begun is ended, in order, and each call succeeds.
    std::vector<std::string> ends;
    uint32_t sheets = 0;
    for (const rixhost::CallResult &call : job.report.calls) {
      EXPECT_EQ(call.result, 0) << call.call;
      if (call.call == "RixSheetBeginEx") ++sheets;
      if (call.call != "RixBand" && call.call != "RixSheetBeginEx" && call.call != "RixSideBeginEx")
        ends.push_back(call.call);
    }
    EXPECT_EQ(sheets, c.sheetsBegun);
    ASSERT_GE(ends.size(), 5u);
    const std::vector<std::string> last(ends.end() - 5, ends.end());
    EXPECT_EQ(last, (std::vector<std::string>{"RixSideEnd", "RixSheetEndEx", "RixDocEndEx",
                                              "RixJobEnd", "RixDeinitialize"}));
  }
}

// The program: a page file shorter than its header says is refused before
// the job, with the file's name and the reason, and exit status 1.
TEST(RixhostPageFile, TheProgramRefusesAPageCutShort) {
  const rixhost::Page page = PatternPage(16, 8, 3);
  const std::string text = PageFileText(page);
  const std::string path = Write("short.ppm", text.substr(0, text.size() - 5));
  const std::string command = "'" + std::string(rixtest::BinaryDir()) + "/tools/rixhost/rixhost' --page '" +
                              path + "' -o '" + TempPath("short.prn") + "' 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << output;
  EXPECT_NE(output.find("rixhost: " + path + ": the pixel data is short"), std::string::npos) << output;
  std::remove(path.c_str());
  std::remove(TempPath("short.prn").c_str());
}

}  // namespace
