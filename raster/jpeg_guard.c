// C frames around the JPEG library: the error exit jumps back to the guarded
// call that is running, which then reports failure.
#include "raster/jpeg_guard.h"

#include <string.h>

#include <jerror.h>

static void RixJpegErrorExit(j_common_ptr cinfo) {
  struct RixJpegErrorMgr *err = (struct RixJpegErrorMgr *)cinfo->err;
  err->lastError = cinfo->err->msg_code;
  {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    RixJpegLogMessage(1, text);
  }
  longjmp(err->jump, 1);
}

// Warnings and traces go to the host's log rather than to standard error.
static void RixJpegOutputMessage(j_common_ptr cinfo) {
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  RixJpegLogMessage(2, text);
}

int RixJpegVectorResize(struct RixJpegVector *vector, size_t size) {
  size_t length = (size_t)(vector->end - vector->begin);
  size_t room = (size_t)(vector->capacity - vector->begin);
  if (size > room) {
    size_t want = room ? room : RIX_JPEG_CHUNK;
    while (want < size) {
      if (want > ((size_t)-1) / 2) {
        want = size;
        break;
      }
      want *= 2;
    }
    uint8_t *grown = (uint8_t *)RixJpegRealloc(vector->begin, want);
    if (grown == NULL) return 0;
    vector->begin = grown;
    vector->end = grown + length;
    vector->capacity = grown + want;
  }
  if (size > length) memset(vector->begin + length, 0, size - length);
  vector->end = vector->begin + size;
  return 1;
}

void RixJpegVectorFree(struct RixJpegVector *vector) {
  RixJpegFree(vector->begin);
  vector->begin = vector->end = vector->capacity = NULL;
}

void JpegDestInit(j_compress_ptr cinfo) {
  struct RixJpegCore *core = (struct RixJpegCore *)cinfo->client_data;
  if (!RixJpegVectorResize(&core->vector, RIX_JPEG_CHUNK)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
  core->dest.next_output_byte = core->vector.begin;
  core->dest.free_in_buffer = RIX_JPEG_CHUNK;
}

boolean JpegDestEmptyOutputBuffer(j_compress_ptr cinfo) {
  struct RixJpegCore *core = (struct RixJpegCore *)cinfo->client_data;
  size_t used = (size_t)(core->vector.end - core->vector.begin);
  if (used > ((size_t)-1) - RIX_JPEG_CHUNK ||
      !RixJpegVectorResize(&core->vector, used + RIX_JPEG_CHUNK))
    ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 11);
  core->dest.next_output_byte = core->vector.begin + used;
  core->dest.free_in_buffer = RIX_JPEG_CHUNK;
  return TRUE;
}

void JpegDestTerm(j_compress_ptr cinfo) {
  struct RixJpegCore *core = (struct RixJpegCore *)cinfo->client_data;
  core->vector.end -= core->dest.free_in_buffer;
  core->dest.free_in_buffer = 0;
}

int RixJpegCoreCreate(struct RixJpegCore *core) {
  core->cinfo.err = jpeg_std_error(&core->err.pub);
  core->err.pub.error_exit = RixJpegErrorExit;
  core->err.pub.output_message = RixJpegOutputMessage;
  core->err.lastError = 0;
  core->cinfo.client_data = core;
  if (setjmp(core->err.jump)) {
    jpeg_destroy_compress(&core->cinfo);
    return 0;
  }
  jpeg_create_compress(&core->cinfo);
  core->dest.init_destination = JpegDestInit;
  core->dest.empty_output_buffer = JpegDestEmptyOutputBuffer;
  core->dest.term_destination = JpegDestTerm;
  core->dest.next_output_byte = NULL;
  core->dest.free_in_buffer = 0;
  core->cinfo.dest = &core->dest;
  return 1;
}

void RixJpegCoreDestroy(struct RixJpegCore *core) {
  // Destroying never raises an error; an object whose creation failed has no
  // memory manager and is passed over by the library.
  jpeg_destroy_compress(&core->cinfo);
  RixJpegVectorFree(&core->vector);
}

int RixJpegCoreCompress(struct RixJpegCore *core, const uint8_t *rows, uint32_t width,
                        uint32_t height, size_t stride, int components, uint16_t xDensity,
                        uint16_t yDensity, int quality) {
  j_compress_ptr cinfo = &core->cinfo;
  if (cinfo->mem == NULL) return 0;  // creation failed
  if (setjmp(core->err.jump)) {
    jpeg_abort_compress(cinfo);
    return 0;
  }
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = components;
  cinfo->in_color_space = components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->density_unit = 1;
  cinfo->X_density = xDensity;
  cinfo->Y_density = yDensity;
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = (JSAMPROW)(rows + (size_t)cinfo->next_scanline * stride);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return 1;
}
