// The module's binary interface with its host: result codes, the API table
// and the records the host hands to the API calls. Every record is the
// host's 32-bit layout; the offsets are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/rix_image.h"
#include "winapi/wintypes.h"

struct RixState;
struct RixHostServices;

// Result codes of the API (0 success).
enum : int32_t {
  RIX_OK = 0,
  RIX_E_BAND = -1,          // a raster band failed with an unexpected exception
  RIX_E_QUERY_ID = -2,      // query id out of range
  RIX_E_NO_MEMORY = -3,     // out of memory
  RIX_E_NO_SERVICES = -4,   // no host services table, or zero band alignment in raster mode
  RIX_E_BUFFER_SMALL = -5,  // the caller's buffer is too small
  RIX_E_WRITE = -6,         // an output write failed
  RIX_E_TICKET = -7,        // the print ticket could not be read
  RIX_E_PRINTER = -8,       // no printer name, or the printer could not be closed
  RIX_E_CMM = -9,           // colour-management failure
};

// ---------------------------------------------------------------------------
// The host's settings object and its list holder. The module calls their
// virtual operations in table order; both belong to the host.
class RixHostListHolder {
 public:
  virtual int32_t CopyCount() = 0;
  virtual const wchar_t *MediaSources() = 0;
  virtual const wchar_t *MediaTypes() = 0;
  virtual const wchar_t *Copies() = 0;
};

class RixHostSettings {
 public:
  virtual uint32_t HostDuplexSetting() = 0;
  virtual bool OrientationQuery() = 0;
  virtual bool PerCopyListsQuery() = 0;
  virtual RixHostListHolder *ListHolder() = 0;
};

// ---------------------------------------------------------------------------
// Job record (job begin and job end).
struct RixJobInfo {
  uint32_t reserved00;            // 0x00
  uint32_t jobId;                 // 0x04
  uint32_t reserved08[2];         // 0x08
  uint32_t ticketSize;            // 0x10, bytes
  const uint8_t *ticket;          // 0x14, Print Schema XML, UTF-8 or UTF-16
  uint32_t reserved18[2];         // 0x18
  HANDLE userToken;               // 0x20, the job user's token
  uint32_t reserved24[3];         // 0x24
  uint32_t dataSize;              // 0x30, job-level (begin) or job-end bytes
  const uint8_t *data;            // 0x34
  uint32_t reserved38[5];         // 0x38
  const wchar_t *modelName;       // 0x4C
  uint32_t reserved50[2];         // 0x50
  RixHostSettings *settings;      // 0x58
  uint32_t reserved5C;            // 0x5C
  uint8_t reserved60[2];          // 0x60
  uint8_t deviceKeyAllowed;       // 0x62, the device-key road may run
  uint8_t reserved63;             // 0x63
  uint8_t customNamesAllowed;     // 0x64, custom user and job names and the hold key
  uint8_t reserved65[7];          // 0x65
  HANDLE credentialToken;         // 0x6C, token for reading the password
  const wchar_t *userName;        // 0x70
  const wchar_t *documentName;    // 0x74
  uint32_t reserved78[7];         // 0x78
  const wchar_t *certificate;     // 0x94, printer certificate, Base64 text
  uint32_t encryptionMethod;      // 0x98, 1 PIN, 2 device key, 3 smart card
  uint8_t smartCard;              // 0x9C, released by smart card
  uint8_t reserved9D[3];          // 0x9D
};
static_assert(offsetof(RixJobInfo, jobId) == 0x04);
static_assert(offsetof(RixJobInfo, ticketSize) == 0x10);
static_assert(offsetof(RixJobInfo, ticket) == 0x14);
static_assert(offsetof(RixJobInfo, userToken) == 0x20);
static_assert(offsetof(RixJobInfo, dataSize) == 0x30);
static_assert(offsetof(RixJobInfo, data) == 0x34);
static_assert(offsetof(RixJobInfo, modelName) == 0x4C);
static_assert(offsetof(RixJobInfo, settings) == 0x58);
static_assert(offsetof(RixJobInfo, deviceKeyAllowed) == 0x62);
static_assert(offsetof(RixJobInfo, customNamesAllowed) == 0x64);
static_assert(offsetof(RixJobInfo, credentialToken) == 0x6C);
static_assert(offsetof(RixJobInfo, userName) == 0x70);
static_assert(offsetof(RixJobInfo, documentName) == 0x74);
static_assert(offsetof(RixJobInfo, certificate) == 0x94);
static_assert(offsetof(RixJobInfo, encryptionMethod) == 0x98);
static_assert(offsetof(RixJobInfo, smartCard) == 0x9C);
static_assert(sizeof(RixJobInfo) == 0xA0);

// Document record.
struct RixDocInfo {
  uint32_t reserved00[3];  // 0x00
  uint32_t format4Flag;    // 0x0C, zero sets the band format 4 flag
  uint32_t reserved10;     // 0x10
  int32_t copies;          // 0x14
  int32_t oemSize;         // 0x18
  uint32_t reserved1C[4];  // 0x1C
  uint32_t dataSize;       // 0x2C
  const uint8_t *data;     // 0x30
};
static_assert(offsetof(RixDocInfo, format4Flag) == 0x0C);
static_assert(offsetof(RixDocInfo, copies) == 0x14);
static_assert(offsetof(RixDocInfo, oemSize) == 0x18);
static_assert(offsetof(RixDocInfo, dataSize) == 0x2C);
static_assert(offsetof(RixDocInfo, data) == 0x30);
static_assert(sizeof(RixDocInfo) == 0x34);

// Sheet record.
struct RixSheetInfo {
  uint32_t reserved00[3];  // 0x00
  int32_t width;           // 0x0C
  int32_t height;          // 0x10
  int16_t inputBin;        // 0x14
  uint16_t reserved16;     // 0x16
  uint32_t reserved18[2];  // 0x18
  int32_t copies;          // 0x20
  uint32_t reserved24[3];  // 0x24
  uint32_t dataSize;       // 0x30
  const uint8_t *data;     // 0x34
};
static_assert(offsetof(RixSheetInfo, width) == 0x0C);
static_assert(offsetof(RixSheetInfo, height) == 0x10);
static_assert(offsetof(RixSheetInfo, inputBin) == 0x14);
static_assert(offsetof(RixSheetInfo, copies) == 0x20);
static_assert(offsetof(RixSheetInfo, dataSize) == 0x30);
static_assert(offsetof(RixSheetInfo, data) == 0x34);
static_assert(sizeof(RixSheetInfo) == 0x38);

// One element of the host's per-side list.
struct RixSideElement {
  uint32_t reserved00;     // 0x00
  RixSideElement *next;    // 0x04
  uint32_t reserved08[5];  // 0x08
  uint32_t flags;          // 0x1C, the module sets 0x10 in raster mode
};
static_assert(offsetof(RixSideElement, next) == 0x04);
static_assert(offsetof(RixSideElement, flags) == 0x1C);
static_assert(sizeof(RixSideElement) == 0x20);

// Side record.
struct RixSideInfo {
  uint32_t flags;              // 0x00, the module sets 2 in raster mode
  uint32_t reserved04;         // 0x04
  int32_t originX;             // 0x08
  int32_t originY;             // 0x0C
  uint32_t reserved10[12];     // 0x10
  RixSideElement *elements;    // 0x40
  uint32_t dataSize;           // 0x44
  const uint8_t *data;         // 0x48
  uint8_t reserved4C[5];       // 0x4C
  uint8_t writePjlHeader;      // 0x51, non-zero: PJL job header at the language switch
  uint8_t reserved52[2];       // 0x52
};
static_assert(offsetof(RixSideInfo, flags) == 0x00);
static_assert(offsetof(RixSideInfo, originX) == 0x08);
static_assert(offsetof(RixSideInfo, originY) == 0x0C);
static_assert(offsetof(RixSideInfo, elements) == 0x40);
static_assert(offsetof(RixSideInfo, dataSize) == 0x44);
static_assert(offsetof(RixSideInfo, data) == 0x48);
static_assert(offsetof(RixSideInfo, writePjlHeader) == 0x51);
static_assert(sizeof(RixSideInfo) == 0x54);

// The band and image records (RixImage) and the format descriptor
// (RixFormatDesc) are in host/rix_image.h.

// ---------------------------------------------------------------------------
// Input record of queries 5 and 15 (the host's; only these fields are read).
struct RixBandFormatQuery {
  uint32_t reserved00;      // 0x00
  uint16_t value04;         // 0x04, copied to the answer's 0x02
  uint16_t reserved06;      // 0x06
  uint32_t xResolution;     // 0x08
  uint32_t yResolution;     // 0x0C
  uint8_t reserved10[0x3C]; // 0x10
  uint8_t feedOrientation;  // 0x4C
  uint8_t reserved4D[3];    // 0x4D
};
static_assert(offsetof(RixBandFormatQuery, value04) == 0x04);
static_assert(offsetof(RixBandFormatQuery, xResolution) == 0x08);
static_assert(offsetof(RixBandFormatQuery, yResolution) == 0x0C);
static_assert(offsetof(RixBandFormatQuery, feedOrientation) == 0x4C);
static_assert(sizeof(RixBandFormatQuery) == 0x50);

// One plane part of the band format answer; the answer holds two, at 0x10
// (data) and 0xC0 (object tags).
struct RixBandFormatPlane {
  uint32_t v00;             // +0x00
  uint32_t v04;             // +0x04
  uint32_t v08;             // +0x08
  uint32_t v0C;             // +0x0C
  uint32_t reserved10;      // +0x10
  uint32_t v14;             // +0x14
  uint8_t v18;              // +0x18
  uint8_t reserved19[11];   // +0x19
  uint32_t modes[5];        // +0x24: raster mode 1, 2, 2, 0, 0; image mode modes[1] = 1 and
                            //        the low byte of modes[2] = 1
  uint8_t reserved38[0x78]; // +0x38
};
static_assert(offsetof(RixBandFormatPlane, v14) == 0x14);
static_assert(offsetof(RixBandFormatPlane, v18) == 0x18);
static_assert(offsetof(RixBandFormatPlane, modes) == 0x24);
static_assert(sizeof(RixBandFormatPlane) == 0xB0);

// The band format answer of queries 5 and 15 (the host's record; the module
// writes the named fields and leaves every other byte as it was).
struct RixBandFormat {
  uint8_t feedOrientation;     // 0x00
  uint8_t zero01;              // 0x01
  uint16_t value02;            // 0x02
  uint32_t format;             // 0x04, 6 or 4, plus 0x100 in raster mode
  uint32_t xResolution;        // 0x08
  uint32_t yResolution;        // 0x0C
  RixBandFormatPlane plane[2]; // 0x10, 0xC0
};
static_assert(offsetof(RixBandFormat, value02) == 0x02);
static_assert(offsetof(RixBandFormat, format) == 0x04);
static_assert(offsetof(RixBandFormat, xResolution) == 0x08);
static_assert(offsetof(RixBandFormat, yResolution) == 0x0C);
static_assert(offsetof(RixBandFormat, plane) == 0x10);
static_assert(offsetof(RixBandFormat, plane) + offsetof(RixBandFormatPlane, v14) == 0x24);
static_assert(offsetof(RixBandFormat, plane) + offsetof(RixBandFormatPlane, v18) == 0x28);
static_assert(offsetof(RixBandFormat, plane) + offsetof(RixBandFormatPlane, modes) == 0x34);
static_assert(offsetof(RixBandFormat, plane) + sizeof(RixBandFormatPlane) == 0xC0);
static_assert(offsetof(RixBandFormat, plane) + sizeof(RixBandFormatPlane) +
                  offsetof(RixBandFormatPlane, v14) == 0xD4);
static_assert(offsetof(RixBandFormat, plane) + sizeof(RixBandFormatPlane) +
                  offsetof(RixBandFormatPlane, modes) == 0xE4);
static_assert(sizeof(RixBandFormat) == 0x170);

// Two 32-bit words passed by value (a band size, a flags pair).
struct RixSize {
  uint32_t width;
  uint32_t rows;
};
struct RixFlags {
  uint32_t first;
  uint32_t second;
};
static_assert(sizeof(RixSize) == 8 && sizeof(RixFlags) == 8);

// ---------------------------------------------------------------------------
// API entry points (all __stdcall, the state handle first).
extern "C" {
typedef void(WINAPI *RixApiNoopFn)(RixState *);
typedef int32_t(WINAPI *RixBandFn)(RixState *, RixImage *);
typedef int32_t(WINAPI *RixQueryFn)(RixState *, uint32_t id, uint32_t reserved, const void *input,
                                    uint32_t *size, void *output);
typedef int32_t(WINAPI *RixNotifyFn)(RixState *, uint32_t code, uint32_t count, uint32_t reserved);
typedef int32_t(WINAPI *RixColorConvertExFn)(RixState *, uint32_t sourceId, const void *source,
                                             uint32_t destinationId, void *destination,
                                             uint32_t reserved);
typedef int32_t(WINAPI *RixColorConvertImageExFn)(RixState *, const RixImage *source,
                                                  RixImage *destination, uint32_t reserved);
typedef int32_t(WINAPI *RixColorProfileAddFn)(RixState *, uint32_t id, uint32_t size,
                                              const void *bytes);
typedef int32_t(WINAPI *RixColorProfileRemoveFn)(RixState *, uint32_t id);
typedef int32_t(WINAPI *RixDocFn)(RixState *, RixDocInfo *);
typedef int32_t(WINAPI *RixJobFn)(RixState *, RixJobInfo *);
typedef int32_t(WINAPI *RixSheetFn)(RixState *, RixSheetInfo *);
typedef int32_t(WINAPI *RixSideFn)(RixState *, RixSideInfo *);
typedef int32_t(WINAPI *RixGetBandFormatFn)(RixState *, uint32_t format, RixSize size,
                                            RixFormatDesc *out, RixFlags flags);
typedef int32_t(WINAPI *RixGetImageFormatFn)(RixState *, const RixImage *source,
                                             RixFormatDesc *out, RixFlags flags);
typedef int32_t(WINAPI *RixWriteFn)(RixState *, uint32_t size, const void *bytes);
}

// The host's table of entry points: 32-bit slots, of which RixInitialize
// writes 19 and leaves the others as the host passed them.
struct RixApiTable {
  RixApiNoopFn RixApiNoop;                         // 0
  RixBandFn RixBand;                               // 1
  void *slot2[10];                                 // 2..11
  RixQueryFn RixQuery;                             // 12
  void *slot13[6];                                 // 13..18
  RixNotifyFn RixNotify;                           // 19
  RixColorConvertExFn RixColorConvertEx;           // 20
  RixColorConvertImageExFn RixColorConvertImageEx; // 21
  RixColorProfileAddFn RixColorProfileAdd;         // 22
  RixColorProfileRemoveFn RixColorProfileRemove;   // 23
  RixDocFn RixDocBeginEx;                          // 24
  RixDocFn RixDocEndEx;                            // 25
  RixJobFn RixJobBeginEx;                          // 26
  RixSheetFn RixSheetBeginEx;                      // 27
  void *slot28;                                    // 28
  RixSideFn RixSideBeginEx;                        // 29
  void *slot30;                                    // 30
  RixGetBandFormatFn RixGetBandFormat;             // 31
  RixGetImageFormatFn RixGetImageFormat;           // 32
  void *slot33[3];                                 // 33..35
  RixWriteFn RixWrite;                             // 36
  RixJobFn RixJobEnd;                              // 37
  RixSheetFn RixSheetEndEx;                        // 38
  RixSideFn RixSideEnd;                            // 39
};
#define RIX_API_SLOT(field, n) static_assert(offsetof(RixApiTable, field) == 4 * (n), #field)
RIX_API_SLOT(RixApiNoop, 0);
RIX_API_SLOT(RixBand, 1);
RIX_API_SLOT(RixQuery, 12);
RIX_API_SLOT(RixNotify, 19);
RIX_API_SLOT(RixColorConvertEx, 20);
RIX_API_SLOT(RixColorConvertImageEx, 21);
RIX_API_SLOT(RixColorProfileAdd, 22);
RIX_API_SLOT(RixColorProfileRemove, 23);
RIX_API_SLOT(RixDocBeginEx, 24);
RIX_API_SLOT(RixDocEndEx, 25);
RIX_API_SLOT(RixJobBeginEx, 26);
RIX_API_SLOT(RixSheetBeginEx, 27);
RIX_API_SLOT(RixSideBeginEx, 29);
RIX_API_SLOT(RixGetBandFormat, 31);
RIX_API_SLOT(RixGetImageFormat, 32);
RIX_API_SLOT(RixWrite, 36);
RIX_API_SLOT(RixJobEnd, 37);
RIX_API_SLOT(RixSheetEndEx, 38);
RIX_API_SLOT(RixSideEnd, 39);
#undef RIX_API_SLOT
static_assert(sizeof(RixApiTable) == 40 * 4);

// ---------------------------------------------------------------------------
// The module's exports and API functions.
extern "C" {
HRESULT WINAPI DllCanUnloadNow(void);
int32_t WINAPI RixInitializeEx(char *printerName, RixHostServices *services, uint32_t hostContext,
                               RixApiTable *api, RixState **handle, uint32_t reserved);
int32_t WINAPI RixInitialize(char *printerName, uint32_t hostContext, RixApiTable *api,
                             RixState **handle, uint32_t reserved);
int32_t WINAPI RixDeinitialize(RixState *state);
}

void WINAPI RixApiNoop(RixState *state);
int32_t WINAPI RixBand(RixState *state, RixImage *band);
int32_t WINAPI RixQuery(RixState *state, uint32_t id, uint32_t reserved, const void *input,
                        uint32_t *size, void *output);
int32_t WINAPI RixNotify(RixState *state, uint32_t code, uint32_t count, uint32_t reserved);
int32_t WINAPI RixColorConvertEx(RixState *state, uint32_t sourceId, const void *source,
                                 uint32_t destinationId, void *destination, uint32_t reserved);
int32_t WINAPI RixColorConvertImageEx(RixState *state, const RixImage *source,
                                      RixImage *destination, uint32_t reserved);
int32_t WINAPI RixColorProfileAdd(RixState *state, uint32_t id, uint32_t size, const void *bytes);
int32_t WINAPI RixColorProfileRemove(RixState *state, uint32_t id);
int32_t WINAPI RixDocBeginEx(RixState *state, RixDocInfo *doc);
int32_t WINAPI RixDocEndEx(RixState *state, RixDocInfo *doc);
int32_t WINAPI RixJobBeginEx(RixState *state, RixJobInfo *job);
int32_t WINAPI RixSheetBeginEx(RixState *state, RixSheetInfo *sheet);
int32_t WINAPI RixSideBeginEx(RixState *state, RixSideInfo *side);
int32_t WINAPI RixGetBandFormat(RixState *state, uint32_t format, RixSize size,
                                RixFormatDesc *out, RixFlags flags);
int32_t WINAPI RixGetImageFormat(RixState *state, const RixImage *source, RixFormatDesc *out,
                                 RixFlags flags);
int32_t WINAPI RixWrite(RixState *state, uint32_t size, const void *bytes);
int32_t WINAPI RixJobEnd(RixState *state, RixJobInfo *job);
int32_t WINAPI RixSheetEndEx(RixState *state, RixSheetInfo *sheet);
int32_t WINAPI RixSideEnd(RixState *state, RixSideInfo *side);
