// The test host's page images: the PPM/PGM header reader, the page read
// whole, and the page rows a job takes band by band from memory or from the
// page's file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "tools/rixhost/rixhost.h"

namespace rixhost {

namespace {

bool ReadToken(std::istream &in, uint32_t *value) {
  int c = in.get();
  while (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '#') {
    if (c == '#')
      while (c != '\n' && c != EOF) c = in.get();
    c = in.get();
  }
  if (c < '0' || c > '9') return false;
  uint64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 1000000) return false;
    c = in.get();
  }
  // A comment may follow the number at once (netpbm allows it); its line end
  // is then the whitespace that ends the token.
  if (c == '#')
    while (c != '\n' && c != '\r' && c != EOF) c = in.get();
  if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  *value = static_cast<uint32_t>(v);
  return true;  // the single whitespace after the token was consumed
}

// Opens a binary PPM/PGM page and reads its header; the stream then stands
// at the first pixel byte. Every form of page reading goes through here, so
// all refuse the same files with the same words.
bool OpenPnm(const std::string &path, std::ifstream &in, uint32_t *width, uint32_t *height,
             uint32_t *channels, std::string *error) {
  in.open(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  char magic[2] = {};
  in.read(magic, 2);
  uint32_t maxValue = 0;
  if (magic[0] != 'P' || (magic[1] != '5' && magic[1] != '6') || !ReadToken(in, width) ||
      !ReadToken(in, height) || !ReadToken(in, &maxValue) || *width == 0 || *height == 0 ||
      *width > 20000 || *height > 20000 || maxValue != 255) {
    *error = path + ": not a binary PPM/PGM with a maximum value of 255";
    return false;
  }
  *channels = magic[1] == '6' ? 3 : 1;
  return true;
}

std::string ShortPixels(const std::string &path) { return path + ": the pixel data is short"; }

}  // namespace

bool ReadPnm(const std::string &path, Page *page, std::string *error) {
  std::ifstream in;
  uint32_t width = 0, height = 0, channels = 0;
  if (!OpenPnm(path, in, &width, &height, &channels, error)) return false;
  page->width = width;
  page->height = height;
  page->channels = channels;
  page->pixels.resize(static_cast<size_t>(width) * height * page->channels);
  in.read(reinterpret_cast<char *>(page->pixels.data()), static_cast<std::streamsize>(page->pixels.size()));
  if (static_cast<size_t>(in.gcount()) != page->pixels.size()) {
    *error = ShortPixels(path);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------

PageInMemory::PageInMemory(const Page &page) : page_(page) {
  width = page.width;
  height = page.height;
  channels = page.channels;
}

bool PageInMemory::Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride,
                        std::string *error) {
  const size_t rowBytes = static_cast<size_t>(width) * channels;
  if (top > height || count > height - top ||
      page_.pixels.size() < (static_cast<size_t>(top) + count) * rowBytes) {
    *error = "rows " + std::to_string(top) + " to " + std::to_string(top + count) +
             " are not on the page";
    return false;
  }
  for (uint32_t r = 0; r < count; ++r)
    std::memcpy(rows + r * stride, page_.pixels.data() + (static_cast<size_t>(top) + r) * rowBytes,
                rowBytes);
  return true;
}

// ---------------------------------------------------------------------------

PageFile::~PageFile() {
  if (fd_ >= 0) close(fd_);
}

bool PageFile::Open(const std::string &path, std::string *error) {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  std::ifstream in;
  uint32_t w = 0, h = 0, c = 0;
  if (!OpenPnm(path, in, &w, &h, &c, error)) return false;
  const std::streamoff at = in.tellg();
  in.close();
  // The pixels are read through a descriptor of their own; a file too short
  // for its header's size is refused now, as ReadPnm refuses it, and one cut
  // short later fails the read that misses its rows.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path;
    return false;
  }
  struct stat info = {};
  const uint64_t bytes = uint64_t(w) * h * c;
  if (at < 0 || fstat(fd, &info) != 0 ||
      static_cast<uint64_t>(info.st_size) < static_cast<uint64_t>(at) + bytes) {
    close(fd);
    *error = ShortPixels(path);
    return false;
  }
  path_ = path;
  fd_ = fd;
  pixelsAt_ = static_cast<uint64_t>(at);
  width = w;
  height = h;
  channels = c;
  return true;
}

bool PageFile::Read(uint32_t top, uint32_t count, uint8_t *rows, size_t stride,
                    std::string *error) {
  if (fd_ < 0) {
    *error = "no page file is open";
    return false;
  }
  const size_t rowBytes = static_cast<size_t>(width) * channels;
  if (top > height || count > height - top) {
    *error = path_ + ": rows " + std::to_string(top) + " to " + std::to_string(top + count) +
             " are not on the page";
    return false;
  }
  // One call reads many rows: each row's bytes go straight to its place,
  // and rows that lie back to back are one stretch.
  const uint64_t total = uint64_t(count) * rowBytes;
  const uint64_t from = pixelsAt_ + uint64_t(top) * rowBytes;
  constexpr int kPieces = 256;
  iovec pieces[kPieces];
  uint64_t done = 0;
  while (done < total) {
    int n = 0;
    if (stride == rowBytes) {
      pieces[n++] = {rows + static_cast<size_t>(done), static_cast<size_t>(total - done)};
    } else {
      for (uint64_t at = done; at < total && n < kPieces; ++n) {
        const size_t row = static_cast<size_t>(at / rowBytes), within = static_cast<size_t>(at % rowBytes);
        pieces[n] = {rows + row * stride + within, rowBytes - within};
        at += rowBytes - within;
      }
    }
    const ssize_t got = preadv(fd_, pieces, n, static_cast<off_t>(from + done));
    if (got < 0 && errno == EINTR) continue;
    const uint32_t row = top + static_cast<uint32_t>(done / rowBytes);
    if (got < 0) {
      *error = path_ + ": cannot read row " + std::to_string(row) + ": " + std::strerror(errno);
      return false;
    }
    if (got == 0) {
      *error = ShortPixels(path_) + ": the file ends in row " + std::to_string(row) + " of " +
               std::to_string(height);
      return false;
    }
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace rixhost
