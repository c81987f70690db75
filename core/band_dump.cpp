// Diagnostic band dump.
//
// The files land in a folder named by printer data, so the folder is
// checked before anything is written: only an absolute local folder is
// used. The first band of a page removes any file of that name and creates
// the new one exclusively (never through a link; the platform creates files
// owner-only); a job that is to be encrypted is never dumped, since its
// pages would otherwise sit on disk in the clear. Rows go out through a
// scratch row of the bitmap's row size: the host's rows are only read, and
// row padding is zero.
#include "core/band_dump.h"

#include <cstring>
#include <cwctype>
#include <exception>

#include "cmn/cmn_error.h"
#include "cmn/cmn_file_stream.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "format/cmn_format.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "winapi/file.h"
#include "winapi/lasterror.h"

namespace {

const char kFn[] = "BandWrite";
const wchar_t kDefaultFolder[] = L"C:\\Temp";
constexpr uint32_t kColourBandFormat = 4;
constexpr size_t kMaxNameChars = 260;

constexpr uint32_t kFileHeaderBytes = 14;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kTagColours = 16;

// A bitmap file that this dump owns: the first band of a page creates it
// anew (never opening what is already there), later bands open it again.
class DumpFile : public cmnFileStream {
 public:
  bool create(const wchar_t *path) {
    DeleteFileW(path);  // removes a link itself, never its target
    return _open(path, 3, 0x50 /* create new */, 0, nullptr);
  }
  bool reopen(const wchar_t *path) {
    if (!_open(path, 3, 0x00 /* open existing */, 0, nullptr)) return false;
    seek(0, 2);
    return !isError();
  }
};

uint32_t BmpRowSize(uint32_t width, uint32_t bitsPerPixel) {
  return static_cast<uint32_t>(((uint64_t(width) * bitsPerPixel + 31) / 32) * 4);
}

void Put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t *p, uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

void WriteAll(cmnStream &file, const void *bytes, uint32_t size, const char *failure) {
  uint32_t written = 0;
  if (!file.write(bytes, size, written) || written != size) {
    cmnError_t code = file.getError();
    throw cmnException(code != cmnErrSuccess ? code : cmnErrGeneral, kFn, "%s", failure);
  }
}

// The 14-byte file header and the 40-byte information header.
void WriteHeaders(cmnStream &file, uint32_t width, uint32_t lines, uint32_t bitsPerPixel,
                  uint32_t colours, const char *fileFailure, const char *infoFailure) {
  const uint32_t rowSize = BmpRowSize(width, bitsPerPixel);
  const uint32_t offset = kFileHeaderBytes + kInfoHeaderBytes + 4 * colours;
  const uint32_t imageSize = static_cast<uint32_t>(uint64_t(lines) * rowSize);
  uint8_t fileHeader[kFileHeaderBytes] = {'B', 'M'};
  Put32(fileHeader + 2, offset + imageSize);
  Put32(fileHeader + 10, offset);
  WriteAll(file, fileHeader, sizeof fileHeader, fileFailure);

  uint8_t info[kInfoHeaderBytes] = {};
  Put32(info + 0, kInfoHeaderBytes);
  Put32(info + 4, width);
  Put32(info + 8, static_cast<uint32_t>(-static_cast<int32_t>(lines)));  // top-down
  Put16(info + 12, 1);
  Put16(info + 14, bitsPerPixel);
  Put32(info + 20, imageSize);
  Put32(info + 24, 2835);
  Put32(info + 28, 2835);
  Put32(info + 32, colours);
  Put32(info + 36, colours);
  WriteAll(file, info, sizeof info, infoFailure);
}

void WriteGreyTable(cmnStream &file) {
  uint8_t table[256 * 4];
  for (uint32_t i = 0; i < 256; ++i) {
    uint8_t level = static_cast<uint8_t>(255 - i);
    table[4 * i + 0] = table[4 * i + 1] = table[4 * i + 2] = level;
    table[4 * i + 3] = 0;
  }
  WriteAll(file, table, sizeof table, "Unable to write palette for data plane");
}

void WriteTagTable(cmnStream &file) {
  // Blue, green, red, reserved: white, red, green, blue, then black.
  uint8_t table[kTagColours * 4] = {0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0,
                                    0,    0xFF, 0,    0, 0xFF, 0, 0, 0};
  WriteAll(file, table, sizeof table, "Unable to write palette for tag plane");
}

// A plane's rows can be read when every row holds its packed pixels within
// the stride.
bool PlaneReadable(const RixImagePlane &plane, uint32_t bitsPerPixel) {
  if (plane.pixels == nullptr || plane.width <= 0 || plane.rows <= 0) return false;
  uint64_t packed = (uint64_t(plane.width) * bitsPerPixel + 7) / 8;
  return plane.stride > 0 && uint64_t(plane.stride) >= packed;
}

// The scratch rows come from the platform's aligned blocks and go back on
// every way out.
struct ScratchRow {
  uint8_t *bytes = nullptr;
  ~ScratchRow() { PalAlignedFree(bytes); }
  void allocate(uint32_t size) {
    bytes = static_cast<uint8_t *>(PalAlignedCalloc(size, 2));
    if (bytes == nullptr) {
      throw cmnException(cmnErrOutOfMemory, kFn,
                         "Failed to allocate space for tag plane scan; sz: %u, err: %d", size,
                         static_cast<int>(GetLastError()));
    }
  }
};

void WriteDataRows(cmnStream &file, const RixImagePlane &plane, bool colour) {
  const uint32_t bpp = colour ? 24 : 8;
  const uint32_t width = static_cast<uint32_t>(plane.width);
  const uint32_t rowSize = BmpRowSize(width, bpp);
  const uint32_t packed = width * (bpp / 8);
  ScratchRow row;
  row.allocate(rowSize);
  for (int32_t y = 0; y < plane.rows; ++y) {
    const uint8_t *source = plane.pixels + size_t(y) * size_t(plane.stride);
    if (colour) {
      for (uint32_t x = 0; x < width; ++x) {  // RGB to BGR
        row.bytes[3 * x + 0] = source[3 * x + 2];
        row.bytes[3 * x + 1] = source[3 * x + 1];
        row.bytes[3 * x + 2] = source[3 * x + 0];
      }
    } else {
      memcpy(row.bytes, source, packed);
    }
    WriteAll(file, row.bytes, rowSize, "Unable to write data for data plane");
  }
}

// Four 2-bit tags per source byte (first in the top bits) become 4-bit
// palette indexes, two per byte (first in the high nibble).
void WriteTagRows(cmnStream &file, const RixImagePlane &plane) {
  const uint32_t width = static_cast<uint32_t>(plane.width);
  const uint32_t rowSize = BmpRowSize(width, 4);
  ScratchRow row;
  row.allocate(rowSize);
  for (int32_t y = 0; y < plane.rows; ++y) {
    const uint8_t *source = plane.pixels + size_t(y) * size_t(plane.stride);
    memset(row.bytes, 0, rowSize);
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t tag = (source[x / 4] >> (6 - 2 * (x % 4))) & 3;
      row.bytes[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? tag << 4 : tag);
    }
    WriteAll(file, row.bytes, rowSize, "Unable to write tag data for tag plane");
  }
}

bool OpenPageFile(DumpFile &file, const wchar_t *path, bool firstBand) {
  return firstBand ? file.create(path) : file.reopen(path);
}

bool FormatName(wchar_t *out, const wchar_t *folder, const RixState *state, const wchar_t *kind) {
  return CmnSnwprintf(out, kMaxNameChars, L"%s\\d%i_s%i_p%i_%s_plane.bmp", folder,
                      static_cast<int>(state->documentCount), static_cast<int>(state->sheetCount),
                      static_cast<int>(state->sideCount), kind) > 0;
}

bool DumpBand(RixState *state, RixImage *band) {
  const bool colour = band->format == kColourBandFormat;
  const uint32_t dataBpp = colour ? 24 : 8;
  if (!PlaneReadable(band->data, dataBpp) || !PlaneReadable(band->tag, 2)) {
    HostLog(RIX_LOG_WARNING, kFn, "Band planes cannot be dumped");
    return false;
  }
  const wchar_t *folder = state->dumpFolder != nullptr ? state->dumpFolder : kDefaultFolder;
  if (!BandDumpFolderAcceptable(folder)) {
    HostLog(RIX_LOG_WARNING, kFn, "Dump folder refused; dir: %ls", folder);
    return false;
  }
  wchar_t dataName[kMaxNameChars], tagName[kMaxNameChars];
  if (!FormatName(dataName, folder, state, L"data") || !FormatName(tagName, folder, state, L"tag")) {
    HostLog(RIX_LOG_WARNING, kFn, "Dump file name too long; dir: %ls", folder);
    return false;
  }
  const bool firstBand = static_cast<int64_t>(band->top) == static_cast<int64_t>(state->pageTop);
  const uint32_t lines = state->pageBottom > state->pageTop ? state->pageBottom - state->pageTop : 0;

  DumpFile data, tag;
  if (!OpenPageFile(data, dataName, firstBand) || !OpenPageFile(tag, tagName, firstBand)) {
    HostLog(RIX_LOG_WARNING, kFn, "Unable to open dump files; nm: %ls", dataName);
    return false;
  }
  if (firstBand) {
    WriteHeaders(data, static_cast<uint32_t>(band->data.width), lines, dataBpp, colour ? 0 : 256,
                 "Unable to write file header for data plane",
                 "Unable to write bitmap info for data plane");
    if (!colour) WriteGreyTable(data);
  }
  WriteDataRows(data, band->data, colour);
  if (firstBand) {
    WriteHeaders(tag, static_cast<uint32_t>(band->tag.width), lines, 4, kTagColours,
                 "Unable to write file header for tag plane",
                 "Unable to write bitmap info for tag plane");
    WriteTagTable(tag);
  }
  WriteTagRows(tag, band->tag);
  data.close();
  tag.close();
  return true;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The digit of a port name: 1 to 9, or the superscripts one to three, which
// Windows takes for the same ports.
bool IsPortDigit(wchar_t c) {
  return (c >= L'1' && c <= L'9') || c == 0x00B9 || c == 0x00B2 || c == 0x00B3;
}

// Device names that Windows resolves in any folder: the name before the
// first dot, with the blanks that end it dropped ("NUL .txt" is NUL), in
// any case.
bool IsDeviceName(const wchar_t *begin, const wchar_t *end) {
  static const wchar_t *const kNames[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  const wchar_t *stemEnd = begin;
  while (stemEnd < end && *stemEnd != L'.') ++stemEnd;
  while (stemEnd > begin && stemEnd[-1] == L' ') --stemEnd;
  const size_t stem = static_cast<size_t>(stemEnd - begin);
  auto startsWith = [&](const wchar_t *name, size_t len) {
    if (len > stem) return false;
    for (size_t i = 0; i < len; ++i)
      if (std::towupper(begin[i]) != static_cast<wint_t>(name[i])) return false;
    return true;
  };
  for (const wchar_t *name : kNames)
    if (wcslen(name) == stem && startsWith(name, stem)) return true;
  return stem == 4 && (startsWith(L"COM", 3) || startsWith(L"LPT", 3)) && IsPortDigit(begin[3]);
}

}  // namespace

bool BandDumpFolderAcceptable(const wchar_t *folder) {
  if (folder == nullptr) return false;
  size_t length = wcslen(folder);
  // "X:\" and at most a short path after it: the names add about 40.
  if (length < 3 || length > kMaxNameChars - 48) return false;
  wchar_t drive = static_cast<wchar_t>(std::towupper(folder[0]));
  if (drive < L'A' || drive > L'Z' || folder[1] != L':' || !IsSeparator(folder[2])) return false;
  const wchar_t *p = folder + 3;
  while (*p != L'\0') {
    const wchar_t *end = p;
    while (*end != L'\0' && !IsSeparator(*end)) ++end;
    if (end == p && *end != L'\0') return false;  // "\\" inside the path
    // Windows trims a component's trailing dots and blanks ("..  " is "..",
    // "x. " is "x"), so components are judged as it will read them; one of
    // nothing but dots and blanks ("." and ".." among them) is refused.
    const wchar_t *trimmed = end;
    while (trimmed > p && (trimmed[-1] == L'.' || trimmed[-1] == L' ')) --trimmed;
    if (trimmed == p && end != p) return false;
    for (const wchar_t *c = p; c < end; ++c)
      if (*c < 0x20 || *c == L':' || *c == L'*' || *c == L'?' || *c == L'"' || *c == L'<' ||
          *c == L'>' || *c == L'|')
        return false;
    if (trimmed != p && IsDeviceName(p, trimmed)) return false;
    p = *end != L'\0' ? end + 1 : end;
  }
  return true;
}

bool BandWrite(RixState *state, RixImage *band) {
  if (state == nullptr || band == nullptr || band->planeCount != 2) return false;
  if (state->encryptedJob || state->privateJobWithheld) {
    // The pages of an encrypted job must not reach the disk in the clear.
    return false;
  }
  try {
    return DumpBand(state, band);
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    HostLog(RIX_LOG_ERROR, kFn, "Exception - %s", e.what());
    return false;
  }
}
