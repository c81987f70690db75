// Raster coder front-ends: a band writer describes the rows of a plane that
// are still to be coded in a RixRowBlock; a front-end takes the next run of
// rows, sizes the caller's work buffer, runs its coder over those rows and
// advances the request. After a successful call the work buffer holds the
// coded bytes, which the caller copies out before the next call.
#pragma once

#include <cstdint>

// A coder's work buffer, kept by the caller from call to call as zlib's
// caller keeps its stream record: a call grows it (PalMalloc) to what its rows
// can code to and never shrinks it; a failed allocation leaves no buffer and
// a size of 0. The caller releases it with PalFree.
struct RixCoderWork {
  uint8_t *buffer;  // null until a call needed one
  uint32_t size;    // bytes behind buffer
};

// A band writer's request to a raster coder.
struct RixRowBlock {
  uint8_t *data;         // the plane's first row
  uint32_t width;        // pixels per row
  uint32_t rows;         // rows in the plane
  uint32_t bytesPerRow;  // the plane's row stride
  uint32_t rowsDone;     // rows already coded; advanced by each successful call
  uint32_t rowsPerCall;  // most rows one call codes (the strip height)
  uint32_t byteLimit;    // most output bytes a call may produce (delta-row coder)
};
static_assert(sizeof(RixRowBlock) == 28, "seven 32-bit fields in order");

// Seed-row command coder, 2 or 8 bits per pixel. Returns the coded byte
// count (the request's rowsDone then tells how many rows it holds), 0 when no
// rows are left, or the coder's negative result when coding failed (the
// request is then unchanged).
int32_t QZDRCompress(RixCoderWork *work, RixRowBlock *request, int32_t bitsPerPixel);

// Lumvex block coder, 3 components a pixel. Results as QZDRCompress.
int32_t QZLumvexCompress(RixCoderWork *work, RixRowBlock *request);

// Forwarders of the secure-printing exports: arguments and results passed
// through unchanged (1 success, 0 failure).
int32_t PJLPinEncryptForward(const wchar_t *inPath, const wchar_t *outPath,
                             const wchar_t *pin, uint32_t pinLength);
int32_t RSAEncryptForward(const wchar_t *inPath, const wchar_t *outPath,
                          const wchar_t *keyText, uint32_t keyLength,
                          const uint8_t *publicKey, uint32_t publicKeyLength,
                          uint32_t reserved, uint32_t mode);
