// Raster coder front-ends over the seed-row and Lumvex coders.
#include "raster/coder_frontends.h"

#include "Libs/SecurePrintLib/secure_writer.h"

#include <algorithm>
#include <cstring>

#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/lumvex.h"
#include "raster/row_coder.h"

namespace {

// Largest work buffer the front-ends ask for.
constexpr uint64_t kMaxWorkBuffer = 0x7FFFFFFFu;

// Makes the work buffer hold at least `need` bytes; it never shrinks. A
// failed allocation leaves no buffer and a size of 0, so the next call tries
// again instead of trusting a size that has no memory behind it.
bool SizeWorkBuffer(RixCoderWork *work, uint64_t need) {
  if (work->buffer != nullptr && work->size >= need) {
    return true;
  }
  if (need > kMaxWorkBuffer) {
    return false;
  }
  PalFree(work->buffer);
  work->buffer = static_cast<uint8_t *>(PalMalloc(static_cast<size_t>(need)));
  work->size = work->buffer ? static_cast<uint32_t>(need) : 0;
  return work->buffer != nullptr;
}

// Rows the next call codes.
uint32_t NextRows(const RixRowBlock *request) {
  if (request->rowsDone >= request->rows) {
    return 0;
  }
  return std::min(request->rows - request->rowsDone, request->rowsPerCall);
}

} // namespace

int32_t QZDRCompress(RixCoderWork *work, RixRowBlock *request, int32_t bitsPerPixel) {
  static const char kFn[] = "QZDRCompress";
  if (work == nullptr || request == nullptr) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image; err: %i", -2);
    return -2;
  }
  const uint32_t r = NextRows(request);
  if (r == 0) {
    return 0;
  }
  // The buffer holds what the worst rows can code to (1.5 x the rows, two
  // bytes for a one-byte row), sized on the stride, which is at least the
  // packed row, and never empty (rows of no bytes code to nothing).
  if (!SizeWorkBuffer(work, std::max<uint64_t>(1, RowCoderBound(request->bytesPerRow, r)))) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image; err: %i", -3);
    return -3;
  }
  CoderImage image{request->width, r,
                   request->data ? request->data +
                                       static_cast<size_t>(request->bytesPerRow) *
                                           request->rowsDone
                                 : nullptr};
  CoderBuffer buffer{work->size, 0, work->buffer};
  // Rows are found through the plane's stride, so padding at the end of a
  // row is never coded as pixels.
  const int32_t rc =
      RowCoderCompressRows(&image, request->bytesPerRow, &buffer, bitsPerPixel);
  if (rc != 0) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image; err: %i", rc);
    return rc < 0 ? rc : -1;
  }
  request->rowsDone += r;
  return static_cast<int32_t>(buffer.used);
}

int32_t QZLumvexCompress(RixCoderWork *work, RixRowBlock *request) {
  static const char kFn[] = "QZLumvexCompress";
  if (work == nullptr || request == nullptr) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image' err: %i", -2);
    return -2;
  }
  const uint32_t r = NextRows(request);
  if (r == 0) {
    return 0;
  }
  const uint64_t packed = static_cast<uint64_t>(request->width) * 3;
  if (request->data == nullptr || packed > request->bytesPerRow) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image' err: %i", -2);
    return -2;
  }
  // The stride times the rows, and never less than the largest stream the
  // rows can make: for narrow or short bands the stream's header and block
  // forms take more than the input.
  const uint64_t need = std::max<uint64_t>(
      static_cast<uint64_t>(request->bytesPerRow) * r,
      LumvexCompressBound(request->width, r, 3));
  if (!SizeWorkBuffer(work, need)) {
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image' err: %i", -3);
    return -3;
  }

  // Rows are found through the plane's stride: padding at the end of a row
  // is never coded as pixels.
  CoderImage image{request->width, r,
                   request->data + static_cast<size_t>(request->bytesPerRow) * request->rowsDone};
  CoderBuffer buffer{work->size, 0, work->buffer};
  const int32_t rc = LumvexCompressRows(&image, request->bytesPerRow, &buffer, 3, nullptr);
  if (rc != 0 || buffer.used == 0 || buffer.used > work->size) {
    const int32_t err = rc != 0 ? rc : -1;
    HostLog(RIX_LOG_ERROR, kFn, "Unable to compress image' err: %i", err);
    return err < 0 ? err : -1;
  }
  request->rowsDone += r;
  return static_cast<int32_t>(buffer.used);
}

int32_t PJLPinEncryptForward(const wchar_t *inPath, const wchar_t *outPath,
                             const wchar_t *pin, uint32_t pinLength) {
  return PJLPinEncrypt(inPath, outPath, pin, pinLength);
}

int32_t RSAEncryptForward(const wchar_t *inPath, const wchar_t *outPath,
                          const wchar_t *keyText, uint32_t keyLength,
                          const uint8_t *publicKey, uint32_t publicKeyLength,
                          uint32_t reserved, uint32_t mode) {
  return RSAEncrypt(inPath, outPath, keyText, keyLength, publicKey, publicKeyLength,
                    reserved, mode);
}
