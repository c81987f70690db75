// The band dump: pages of several bands written and read back by netpbm's
// bmptopnm (an independent BMP reader), the headers and palettes byte by
// byte, and the folders and jobs that must not be dumped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/band_dump.h"
#include "core/rix_state.h"
#include "winapi/file.h"
#include "winapi/winconfig.h"

namespace {

struct Pnm {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Runs bmptopnm and normalises its answer to binary PPM.
bool ReadWithNetpbm(const std::string &path, Pnm &out) {
  std::string command = "bmptopnm '" + path + "' 2>/dev/null | ppmtoppm 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  pclose(pipe);
  int maxval = 0, consumed = 0;
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return false;
  std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  if (sscanf(head.c_str(), "P6 %d %d %d%n", &out.width, &out.height, &maxval, &consumed) != 3) return false;
  out.rgb.assign(bytes.begin() + consumed + 1, bytes.end());
  return maxval == 255 && out.rgb.size() == size_t(out.width) * out.height * 3;
}

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t Get32(const std::vector<uint8_t> &b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

// One page's planes, cut into bands on demand.
struct Page {
  int width, lines, bpp;  // data bits per pixel: 24 or 8
  int dataStride, tagStride;
  std::vector<uint8_t> data, tag;
  Page(int w, int h, int bitsPerPixel, unsigned seed, int padding = 0)
      : width(w), lines(h), bpp(bitsPerPixel) {
    dataStride = w * bpp / 8 + padding;
    tagStride = (w + 3) / 4 + padding;
    std::mt19937 rng(seed);
    data.resize(size_t(dataStride) * h);
    tag.resize(size_t(tagStride) * h);
    for (auto &b : data) b = static_cast<uint8_t>(rng());
    for (auto &b : tag) b = static_cast<uint8_t>(rng());
  }
  RixImage Band(int top, int rows) {
    RixImage band{};
    band.format = bpp == 24 ? 4 : 1;
    band.top = top;
    band.width = width;
    band.rows = rows;
    band.planeCount = 2;
    band.data.bitsPerPixel = static_cast<uint8_t>(bpp);
    band.data.width = width;
    band.data.rows = rows;
    band.data.stride = dataStride;
    band.data.pixels = data.data() + size_t(top) * dataStride;
    band.tag.bitsPerPixel = 2;
    band.tag.width = width;
    band.tag.rows = rows;
    band.tag.stride = tagStride;
    band.tag.pixels = tag.data() + size_t(top) * tagStride;
    return band;
  }
  int TagAt(int x, int y) const { return (tag[size_t(y) * tagStride + x / 4] >> (6 - 2 * (x % 4))) & 3; }
};

class BandDump : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::Reset();
    state.reset(new RixState());
    folder = L"C:\\dump";
    CreateDirectoryW(L"C:\\", nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    state->dumpFolder = folder.data();
    state->dumpBands = 1;
    for (const char *kind : {"data", "tag"}) unlink(FilePath(kind).c_str());
  }
  void TearDown() override { state->dumpFolder = nullptr; }

  std::string FilePath(const char *kind, int doc = 0, int sheet = 0, int side = 0) {
    std::wstring name = folder + L"\\d" + std::to_wstring(doc) + L"_s" + std::to_wstring(sheet) +
                        L"_p" + std::to_wstring(side) + L"_" +
                        std::wstring(kind, kind + strlen(kind)) + L"_plane.bmp";
    return winconfig::HostPath(name.c_str());
  }

  void DumpPage(Page &page, int bandRows) {
    state->pageTop = 0;
    state->pageBottom = static_cast<uint32_t>(page.lines);
    for (int top = 0; top < page.lines; top += bandRows) {
      RixImage band = page.Band(top, std::min(bandRows, page.lines - top));
      ASSERT_TRUE(BandWrite(state.get(), &band)) << "band at " << top;
    }
  }

  std::wstring folder;
  std::unique_ptr<RixState> state;
};

TEST_F(BandDump, ColourPageReadsBackAsTheBands) {
  Page page(37, 24, 24, 1);
  std::vector<uint8_t> before = page.data;
  DumpPage(page, 8);
  EXPECT_EQ(before, page.data) << "the host's rows are only read";

  Pnm data;
  ASSERT_TRUE(ReadWithNetpbm(FilePath("data"), data));
  ASSERT_EQ(37, data.width);
  ASSERT_EQ(24, data.height);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 37 * 3; ++x)
      ASSERT_EQ(page.data[size_t(y) * page.dataStride + x], data.rgb[size_t(y) * 37 * 3 + x])
          << x << "," << y;

  Pnm tag;
  ASSERT_TRUE(ReadWithNetpbm(FilePath("tag"), tag));
  ASSERT_EQ(37, tag.width);
  ASSERT_EQ(24, tag.height);
  const uint8_t colours[4][3] = {{255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 37; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(colours[page.TagAt(x, y)][c], tag.rgb[(size_t(y) * 37 + x) * 3 + c]) << x << "," << y;
}

TEST_F(BandDump, HeadersOfAColourPage) {
  // The first band of a page of 6,400 lines and 4,800 pixels.
  Page page(4800, 64, 24, 2);
  state->pageTop = 0;
  state->pageBottom = 6400;
  RixImage band = page.Band(0, 64);
  ASSERT_TRUE(BandWrite(state.get(), &band));
  std::vector<uint8_t> file = ReadFile(FilePath("data"));
  ASSERT_EQ(54u + 64u * 14400u, file.size());
  EXPECT_EQ('B', file[0]);
  EXPECT_EQ('M', file[1]);
  EXPECT_EQ(54u + 6400u * 14400u, Get32(file, 2));
  EXPECT_EQ(54u, Get32(file, 10));
  EXPECT_EQ(40u, Get32(file, 14));
  EXPECT_EQ(4800u, Get32(file, 18));
  EXPECT_EQ(uint32_t(-6400), Get32(file, 22));
  EXPECT_EQ(24u, file[28]);
  EXPECT_EQ(6400u * 14400u, Get32(file, 34));
  EXPECT_EQ(2835u, Get32(file, 38));
  EXPECT_EQ(0u, Get32(file, 46));

  RixImage second = page.Band(0, 64);
  second.top = 64;
  ASSERT_TRUE(BandWrite(state.get(), &second));
  EXPECT_EQ(54u + 128u * 14400u, ReadFile(FilePath("data")).size());
}

TEST_F(BandDump, GreyPaletteAndTagExpansion) {
  Page page(8, 2, 8, 3);
  page.tag[0] = 0x1B;  // tags 0, 1, 2, 3
  page.tag[1] = 0xE4;  // tags 3, 2, 1, 0
  DumpPage(page, 2);
  std::vector<uint8_t> data = ReadFile(FilePath("data"));
  ASSERT_EQ(54u + 1024u + 2u * 8u, data.size());
  EXPECT_EQ(256u, Get32(data, 46));
  EXPECT_EQ(0xFFFFFF00u, Get32(data, 54) << 8) << "entry 0 is white";
  EXPECT_EQ(0u, Get32(data, 54 + 4 * 255)) << "entry 255 is black";

  std::vector<uint8_t> tag = ReadFile(FilePath("tag"));
  ASSERT_EQ(118u + 2u * 4u, tag.size());
  EXPECT_EQ(16u, Get32(tag, 46));
  EXPECT_EQ(0x01, tag[118]);
  EXPECT_EQ(0x23, tag[119]);
  EXPECT_EQ(0x32, tag[120]);
  EXPECT_EQ(0x10, tag[121]);

  Pnm grey;
  ASSERT_TRUE(ReadWithNetpbm(FilePath("data"), grey));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(255 - page.data[x], grey.rgb[3 * x]);
}

TEST_F(BandDump, StridePaddingNeverReachesTheFile) {
  Page page(5, 4, 24, 4, /*padding=*/7);
  for (int y = 0; y < 4; ++y)
    for (int i = 15; i < page.dataStride; ++i) page.data[size_t(y) * page.dataStride + i] = 0xAA;
  DumpPage(page, 2);
  std::vector<uint8_t> data = ReadFile(FilePath("data"));
  ASSERT_EQ(54u + 4u * 16u, data.size());
  for (int y = 0; y < 4; ++y) EXPECT_EQ(0, data[54 + y * 16 + 15]) << "row " << y;
}

TEST_F(BandDump, RefusedBandsWriteNothing) {
  Page page(16, 8, 24, 5);
  state->pageTop = 0;
  state->pageBottom = 8;
  RixImage band = page.Band(0, 8);

  band.planeCount = 1;
  EXPECT_FALSE(BandWrite(state.get(), &band));
  band.planeCount = 2;
  EXPECT_FALSE(BandWrite(state.get(), nullptr));

  state->encryptedJob = 1;
  EXPECT_FALSE(BandWrite(state.get(), &band));
  state->encryptedJob = 0;

  RixImage narrow = band;
  narrow.data.stride = 10;  // less than a row of pixels
  EXPECT_FALSE(BandWrite(state.get(), &narrow));
  EXPECT_NE(0, access(FilePath("data").c_str(), F_OK));

  // A later band whose files are gone.
  RixImage later = page.Band(0, 8);
  later.top = 8;
  state->pageBottom = 16;
  EXPECT_FALSE(BandWrite(state.get(), &later));
  EXPECT_NE(0, access(FilePath("data").c_str(), F_OK));
}

TEST_F(BandDump, FolderMustBeAbsoluteAndLocal) {
  struct Case {
    const wchar_t *folder;
    bool accepted;
  } cases[] = {
      {L"C:\\Temp", true},          {L"d:/dumps/raster", true},  {L"C:\\", true},
      {L"C:\\a\\..\\b", false},     {L"..\\x", false},           {L"relative\\dir", false},
      {L"C:relative", false},       {L"\\\\server\\share", false}, {L"\\\\?\\C:\\x", false},
      {L"\\\\.\\pipe\\x", false},   {L"C:\\NUL", false},         {L"C:\\dir\\com1.txt", false},
      {L"C:\\a:stream", false},     {L"C:\\a\\\\b", false},      {L"C:\\a\\.\\b", false},
      {L"", false},                 {nullptr, false},
      // Components as Windows reads them, trailing dots and blanks trimmed.
      {L"C:\\dump\\.. ", false},     {L"C:\\a\\..  \\b", false},  {L"C:\\a\\. \\b", false},
      {L"C:\\a\\...\\b", false},   {L"C:\\a\\ \\b", false},     {L"C:\\a\\. .", false},
      {L"C:\\NUL \\x", false},       {L"C:\\dir\\con.", false},     {L"C:\\Temp. ", true},
      {L"C:\\a.b\\c d", true},
      // Devices Windows also finds behind superscript digits and behind
      // blanks before an extension.
      {L"C:\\COM\u00B9", false},  {L"C:\\dir\\lpt\u00B2.log", false}, {L"C:\\COM\u00B3\\x", false},
      {L"C:\\LPT\u00B9", false},  {L"C:\\NUL .txt", false},    {L"C:\\CON  .x", false},
      {L"C:\\a\\aux .x\\b", false}, {L"C:\\COM1 .txt", false},    {L"C:\\COM\u00B2 .a", false},
      // Neighbours that are no devices.
      {L"C:\\COM\u00B4", true},   {L"C:\\NULL .txt", true},     {L"C:\\N UL.txt", true},
      {L"C:\\COM\u00B9\u00B9", true}, {L"C:\\LPT \u00B9", true},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.accepted, BandDumpFolderAcceptable(c.folder)) << (c.folder ? c.folder : L"(null)");

  std::wstring bad = L"C:\\dump\\..\\..";
  state->dumpFolder = bad.data();
  Page page(8, 4, 24, 6);
  state->pageTop = 0;
  state->pageBottom = 4;
  RixImage band = page.Band(0, 4);
  EXPECT_FALSE(BandWrite(state.get(), &band));
  std::wstring trimmedUp = L"C:\\dump\\.. ";
  state->dumpFolder = trimmedUp.data();
  EXPECT_FALSE(BandWrite(state.get(), &band));
}

TEST_F(BandDump, FirstBandNeverWritesThroughALink) {
  std::string victim = winconfig::HostPath(L"C:\\victim.bin");
  {
    std::ofstream out(victim, std::ios::binary);
    out << "keep";
  }
  ASSERT_EQ(0, symlink(victim.c_str(), FilePath("data").c_str()));
  Page page(8, 4, 24, 7);
  DumpPage(page, 4);
  EXPECT_EQ(std::vector<uint8_t>({'k', 'e', 'e', 'p'}), ReadFile(victim));
  struct stat st {};
  ASSERT_EQ(0, lstat(FilePath("data").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
}

}  // namespace
