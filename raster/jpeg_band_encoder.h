// Baseline JPEG coding of one image band into memory (PCL XL compression
// mode 2). One encoder per band call.
#pragma once

#include <cstdint>

#include "raster/jpeg_guard.h"

class JpegBandEncoder {
 public:
  JpegBandEncoder();
  ~JpegBandEncoder();
  JpegBandEncoder(const JpegBandEncoder &) = delete;
  JpegBandEncoder &operator=(const JpegBandEncoder &) = delete;

  // Codes height rows of width pixels (bitsPerPixel 24: RGB, 8: grey; rows
  // lie stride bytes apart) at the given quality, with the densities in dots
  // per inch. On true *outData is a new[] buffer of *outSize bytes holding
  // the whole stream, which the caller releases with delete[]. False for any
  // other depth, a fatal error of the JPEG library or a lack of memory.
  bool compress(const uint8_t *rows, uint32_t width, uint32_t height, uint32_t stride,
                uint16_t xDensity, uint16_t yDensity, uint32_t bitsPerPixel,
                uint8_t **outData, uint32_t *outSize, int quality);

  // The destination's three steps, as the callbacks run them.
  bool grow();   // the buffer is full: add a chunk
  bool start();  // one chunk, all of it free
  void trim();   // keep the bytes written

  // Whether the library accepted the compress object.
  bool created() const { return created_; }
  // The library's code of the last fatal error, 0 when none.
  int lastError() const { return core_.err.lastError; }

 private:
  RixJpegCore core_;
  bool created_;
};

// The JPEG library's system-memory interface (replaces the library's own).
extern "C" {
struct backing_store_struct;
void *jpeg_get_small(j_common_ptr cinfo, size_t sizeofobject) noexcept;
void jpeg_free_small(j_common_ptr cinfo, void *object, size_t sizeofobject) noexcept;
void *jpeg_get_large(j_common_ptr cinfo, size_t sizeofobject) noexcept;
void jpeg_free_large(j_common_ptr cinfo, void *object, size_t sizeofobject) noexcept;
size_t jpeg_mem_available(j_common_ptr cinfo, size_t minBytesNeeded, size_t maxBytesNeeded,
                          size_t alreadyAllocated) noexcept;
void jpeg_open_backing_store(j_common_ptr cinfo, backing_store_struct *info,
                             long totalBytesNeeded) noexcept;
long jpeg_mem_init(j_common_ptr cinfo) noexcept;
void jpeg_mem_term(j_common_ptr cinfo) noexcept;
}

// Counters of the back end since the process started (test support).
struct JpegMemoryStats {
  uint32_t allocations;
  uint32_t frees;
  uint32_t initCalls;
};
JpegMemoryStats JpegMemoryGetStats();
