// The JPEG library's side of the band encoder, in C. Every call into the
// library runs inside a C frame that holds the error manager's jump target,
// so a fatal library error comes back as a failure result and nothing but C
// frames lie between the jump and its target. The destination manager keeps
// the coded stream in a growable byte vector.
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <jpeglib.h>

#ifdef __cplusplus
extern "C" {
#endif

// The destination's growth step and initial size.
#define RIX_JPEG_CHUNK 65535u

// A growable array of bytes: [begin, end) holds the vector's bytes, capacity
// is the end of its storage.
struct RixJpegVector {
  uint8_t *begin;
  uint8_t *end;
  uint8_t *capacity;
};

// The error manager: the library's own, the jump target of the current
// guarded call and the code of the last fatal error.
struct RixJpegErrorMgr {
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  int lastError;
};

// Everything the library sees, in the encoder's field order; the compress
// object's client data points at it.
struct RixJpegCore {
  struct RixJpegVector vector;
  struct jpeg_destination_mgr dest;
  struct RixJpegErrorMgr err;
  struct jpeg_compress_struct cinfo;
};

// Prepares the error manager and creates the compress object with the
// header's create macro. 1, or 0 when the library failed (the object is then
// destroyed).
int RixJpegCoreCreate(struct RixJpegCore *core);
// Destroys the compress object and releases the vector.
void RixJpegCoreDestroy(struct RixJpegCore *core);
// Codes height rows of width pixels (components 1 grey or 3 RGB), rows lying
// stride bytes apart, at the given quality and dots-per-inch densities. On 1
// the vector holds exactly the stream; 0 when the library reported a fatal
// error (the vector's contents are then meaningless).
int RixJpegCoreCompress(struct RixJpegCore *core, const uint8_t *rows, uint32_t width,
                        uint32_t height, size_t stride, int components, uint16_t xDensity,
                        uint16_t yDensity, int quality);

// The destination callbacks.
void JpegDestInit(j_compress_ptr cinfo);
boolean JpegDestEmptyOutputBuffer(j_compress_ptr cinfo);
void JpegDestTerm(j_compress_ptr cinfo);

// Vector steps (the destination callbacks' work). Grow and start report a
// lack of memory with 0.
int RixJpegVectorResize(struct RixJpegVector *vector, size_t size);
void RixJpegVectorFree(struct RixJpegVector *vector);

// Provided by the C++ side: storage for the vector (the platform layer's
// counted allocation) and the library's messages (the host's log).
void *RixJpegRealloc(void *block, size_t size);
void RixJpegFree(void *block);
void RixJpegLogMessage(int level, const char *text);

#ifdef __cplusplus
}
#endif
