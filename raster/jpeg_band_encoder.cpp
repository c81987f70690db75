// JPEG band encoder and the JPEG library's system-memory back end.
#include "raster/jpeg_band_encoder.h"

#include <atomic>
#include <cstring>
#include <new>

#include <jerror.h>

#include "host/host_services.h"
#include "pal/pal.h"

namespace {
// One host thread uses a module state at a time, but the counters are
// process-wide: keep them atomic.
std::atomic<uint32_t> gAllocations{0};
std::atomic<uint32_t> gFrees{0};
std::atomic<uint32_t> gInitCalls{0};
}  // namespace

// --- storage and log for the C side -----------------------------------------

extern "C" void *RixJpegRealloc(void *block, size_t size) { return PalRealloc(block, size); }
extern "C" void RixJpegFree(void *block) { PalFree(block); }

extern "C" void RixJpegLogMessage(int level, const char *text) {
  try {
    HostLog(level == 1 ? RIX_LOG_ERROR : RIX_LOG_WARNING, "JpegBandEncoder", "%s", text);
  } catch (...) {
    // A log line is never worth unwinding through the JPEG library.
  }
}

// --- system-memory back end ----------------------------------------------------
// The library's memory comes from the platform layer's aligned allocation
// (16-byte blocks) without a limit and without a backing store.

extern "C" void *jpeg_get_small(j_common_ptr, size_t sizeofobject) noexcept {
  void *block = PalAlignedMalloc(sizeofobject, 4);
  if (block) gAllocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}

extern "C" void jpeg_free_small(j_common_ptr, void *object, size_t) noexcept {
  if (object) gFrees.fetch_add(1, std::memory_order_relaxed);
  PalAlignedFree(object);
}

extern "C" void *jpeg_get_large(j_common_ptr cinfo, size_t sizeofobject) noexcept {
  return jpeg_get_small(cinfo, sizeofobject);
}

extern "C" void jpeg_free_large(j_common_ptr cinfo, void *object, size_t size) noexcept {
  jpeg_free_small(cinfo, object, size);
}

extern "C" size_t jpeg_mem_available(j_common_ptr, size_t, size_t maxBytesNeeded,
                                     size_t) noexcept {
  return maxBytesNeeded;
}

extern "C" void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_struct *,
                                        long) noexcept {
  // Raises the library's fatal error; the error exit returns to the guarded
  // call (only trivially destructible frames lie in between).
  ERREXIT(cinfo, JERR_NO_BACKING_STORE);
}

extern "C" long jpeg_mem_init(j_common_ptr) noexcept {
  gInitCalls.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

extern "C" void jpeg_mem_term(j_common_ptr) noexcept {}

JpegMemoryStats JpegMemoryGetStats() {
  return {gAllocations.load(), gFrees.load(), gInitCalls.load()};
}

// --- the encoder ---------------------------------------------------------------

JpegBandEncoder::JpegBandEncoder() : created_(false) {
  std::memset(&core_, 0, sizeof core_);
  // The vector starts with one chunk of zeros; without memory it starts
  // empty and the first compress reports the lack.
  RixJpegVectorResize(&core_.vector, RIX_JPEG_CHUNK);
  created_ = RixJpegCoreCreate(&core_) != 0;
}

JpegBandEncoder::~JpegBandEncoder() { RixJpegCoreDestroy(&core_); }

bool JpegBandEncoder::grow() {
  size_t used = size_t(core_.vector.end - core_.vector.begin);
  if (!RixJpegVectorResize(&core_.vector, used + RIX_JPEG_CHUNK)) return false;
  core_.dest.next_output_byte = core_.vector.begin + used;
  core_.dest.free_in_buffer = RIX_JPEG_CHUNK;
  return true;
}

bool JpegBandEncoder::start() {
  if (!RixJpegVectorResize(&core_.vector, RIX_JPEG_CHUNK)) return false;
  core_.dest.next_output_byte = core_.vector.begin;
  core_.dest.free_in_buffer = RIX_JPEG_CHUNK;
  return true;
}

void JpegBandEncoder::trim() {
  core_.vector.end -= core_.dest.free_in_buffer;
  core_.dest.free_in_buffer = 0;
}

bool JpegBandEncoder::compress(const uint8_t *rows, uint32_t width, uint32_t height,
                               uint32_t stride, uint16_t xDensity, uint16_t yDensity,
                               uint32_t bitsPerPixel, uint8_t **outData, uint32_t *outSize,
                               int quality) {
  if (outData) *outData = nullptr;
  if (outSize) *outSize = 0;
  int components;
  if (bitsPerPixel == 24)
    components = 3;
  else if (bitsPerPixel == 8)
    components = 1;
  else
    return false;
  if (!created_ || rows == nullptr || outData == nullptr || outSize == nullptr) return false;
  // Rows that overlap would make the library read past the caller's rows.
  if (uint64_t(width) * components > stride && height > 1) return false;
  if (!RixJpegCoreCompress(&core_, rows, width, height, stride, components, xDensity, yDensity,
                           quality))
    return false;
  size_t size = size_t(core_.vector.end - core_.vector.begin);
  uint8_t *copy = new (std::nothrow) uint8_t[size ? size : 1];
  if (copy == nullptr) return false;
  std::memcpy(copy, core_.vector.begin, size);
  *outData = copy;
  *outSize = uint32_t(size);
  return true;
}
