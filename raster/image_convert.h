// Pixel-format converters for image records: 24- and 32-bit colour, CMY,
// CMYK, grey and grey-plus-ink layouts, weighted tone tables for brightness
// and contrast, plane copy and fill utilities, a flag translation pair, a
// splitter of comma-separated fields and the debug output folder.
//
// Every converter reads the source's data plane and writes the
// destination's, row by row over the part that lies inside both images (a
// plane's width or rows of 0 stand for the image's). A plane whose stride is
// shorter than its row, or whose rows x stride does not fit 32 bits, is
// refused with a log line and nothing is written.
#pragma once

#include <cstdint>

struct RixImage;
struct RixImagePlane;
struct RixFormatDesc;

// Turns an 8-bit single-channel source into the format that formatId names;
// keep chooses a copy over the complement for the one-byte formats.
void RixColorConvertImage(const RixImage *source, RixImage *destination, uint32_t formatId,
                          uint32_t keep);

// Grey sources, one byte a pixel.
void RixImgCvtGreyRgb(const RixImage *source, RixImage *destination);
void RixImgCvtGreyRgbInv(const RixImage *source, RixImage *destination);
void RixImgCvtGreyCmyk(const RixImage *source, RixImage *destination);
void RixImgCvtGreyCopy(const RixImage *source, RixImage *destination);
void RixImgCvtGreyInv(const RixImage *source, RixImage *destination);

// Colour sources.
void RixImgCvtRgbDepth(const RixImage *source, RixImage *destination);
void RixImgCvtBgrRgb(const RixImage *source, RixImage *destination);
void RixImgCvtBgrCmy(const RixImage *source, RixImage *destination);
void RixImgCvtRgbCmy(const RixImage *source, RixImage *destination);
void RixImgCvtBgrCmyk(const RixImage *source, RixImage *destination);
void RixImgCvtRgbCmyk(const RixImage *source, RixImage *destination);
void RixImgCvtCmyCmyk(const RixImage *source, RixImage *destination);
void RixImgCvtFourthByte(const RixImage *source, RixImage *destination);
void RixImgCvtBgrGrey(const RixImage *source, RixImage *destination);
void RixImgCvtBgrGreyInv(const RixImage *source, RixImage *destination);
void RixImgCvtRgbGrey(const RixImage *source, RixImage *destination);
void RixImgCvtRgbGreyInv(const RixImage *source, RixImage *destination);
void RixImgCvtBgrGreyTone(const RixImage *source, RixImage *destination, const uint16_t *tone);
void RixImgCvtRgbGreyTone(const RixImage *source, RixImage *destination, const uint16_t *tone);
void RixImgCvtBgrGreyInvTone(const RixImage *source, RixImage *destination,
                             const uint16_t *tone);
void RixImgCvtRgbGreyInvTone(const RixImage *source, RixImage *destination,
                             const uint16_t *tone);
void RixImgCvtGreyInk0(const RixImage *source, RixImage *destination);
void RixImgCvtGreyInk1(const RixImage *source, RixImage *destination);
void RixImgCvtGreyInk2(const RixImage *source, RixImage *destination);

// One pixel: the four CMYK bytes C-K, M-K, Y-K, K as they lie in memory.
uint32_t RixImgCvtPixelCmyk(uint8_t r, uint8_t g, uint8_t b);
// One grey-plus-ink pixel: its two bytes as they lie in memory.
uint16_t RixImgCvtPixelGreyInk(uint8_t k, uint8_t a, uint8_t b);

// Tone tables: entries 0-255 curve(i) x 74, 256-511 curve(i) x 155, 512-767
// curve(i) x 27, for contrast and brightness in -50 to 50.
enum : uint32_t { RIX_TONE_TABLE_ENTRIES = 768 };
void RixToneTables(uint16_t table[RIX_TONE_TABLE_ENTRIES], int16_t contrast, int16_t brightness);

// The debug output folder, always ending in '\' or '/'.
void RixOutputDir(char *buffer, uint32_t size);
void RixOutputDirEx(uint32_t ignored, char *buffer, uint32_t size);

// Plane utilities.
struct RixImgPoint {
  int32_t x, y;
};
struct RixImgSize {
  int32_t width, rows;
};
void RixImgPlanesBlit(const RixImage *source, RixImage *destination, const RixImgPoint *offset);
void RixImgPlaneBlit(const RixImagePlane *source, RixImagePlane *destination,
                     RixImgSize sourceSize, RixImgSize destinationSize, RixImgPoint offset);
void RixImgCopyRows(const RixImage *source, RixImage *destination);
void RixImgPlanesClearMarked(RixImage *image, const RixFormatDesc *format);
uint32_t RixImgPlanesAnyMarked(const RixImage *image);
uint32_t RixFormatHasSubBytePlane(const RixFormatDesc *format);

uint8_t RixFlagsPack(uint32_t flags);
uint32_t RixFlagsUnpack(uint8_t packed);

// Up to three comma-separated fields of text, each cut to its buffer.
void RixSplitFields(const char *text, char *buffer1, uint32_t size1, char *buffer2,
                    uint32_t size2, char *buffer3, uint32_t size3);
