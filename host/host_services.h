// The host's callback table and the trampolines through which every call
// into the host goes. The table is a 32-bit binary interface: a size word and
// 41 function pointers, slot n at byte 4n.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "winapi/wintypes.h"

struct RixImage;

extern "C" {

// Slot types. Slots the module never calls carry only their argument count.
typedef uint32_t(WINAPI *RixHostSlot0)(void);
typedef uint32_t(WINAPI *RixHostSlot1)(uint32_t);
typedef uint32_t(WINAPI *RixHostSlot2)(uint32_t, uint32_t);
typedef uint32_t(WINAPI *RixHostSlot3)(uint32_t, uint32_t, uint32_t);
typedef uint32_t(WINAPI *RixHostSlot4)(uint32_t, uint32_t, uint32_t, uint32_t);
typedef uint32_t(WINAPI *RixHostSlot5)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
typedef uint32_t(WINAPI *RixHostSlot6)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint32_t);
typedef uint32_t(WINAPI *RixHostSlot7)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint32_t, uint32_t);

// The colour engine block (slots 4 to 16). Engine contexts and worlds are
// 32-bit handles of the host's; profile and world descriptors and colours are
// records of the colour layer, passed through untouched.
typedef uint32_t(WINAPI *RixHostCmmInitializeFn)(void);
typedef uint32_t(WINAPI *RixHostCmmTerminateFn)(uint32_t context);
typedef uint32_t(WINAPI *RixHostCmmOp1Fn)(uint32_t object);
typedef uint32_t(WINAPI *RixHostCmmOp2Fn)(uint32_t context, uint32_t a, uint32_t b);
typedef uint32_t(WINAPI *RixHostCmmProfileQueryFn)(uint32_t context, uint32_t a, uint32_t b);
typedef uint32_t(WINAPI *RixHostCmmOp4Fn)(uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t(WINAPI *RixHostCmmConvertColorsFn)(uint32_t world, const void *source,
                                                    void *destination, uint32_t zero);
typedef uint32_t(WINAPI *RixHostCmmOp6Fn)(uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t(WINAPI *RixHostCmmConvertImageFn)(uint32_t world, const RixImage *source,
                                                   RixImage *destination, uint32_t zero);
typedef uint32_t(WINAPI *RixHostCmmOp8Fn)(uint32_t context, uint32_t a, uint32_t b, uint32_t c,
                                          uint32_t d, uint32_t e);
typedef uint32_t(WINAPI *RixHostCmmCreateWorldFn)(uint32_t context, const void *source,
                                                  const void *destination, uint32_t intent,
                                                  uint32_t flags, uint32_t *worldOut);
typedef uint32_t(WINAPI *RixHostCmmDeleteWorldFn)(uint32_t world);
typedef uint32_t(WINAPI *RixHostCmmLoadWorldFn)(uint32_t context, const void *descriptor,
                                                uint32_t zero, uint32_t *worldOut);

// Output writer: 0 = success, anything else = failure.
typedef int32_t(WINAPI *RixHostWriteFn)(uint32_t hostContext, const void *bytes, uint32_t count);
// Logger: one line; levels 1 error, 2 warning, 3 trace.
typedef void(WINAPI *RixHostLogFn)(int32_t level, const char *function, const char *format,
                                   va_list args);

struct RixHostServices {
  uint32_t size;                              // 0x00, bytes
  RixHostSlot2 slot1;                         // 0x04
  RixHostSlot2 slot2;                         // 0x08
  RixHostSlot2 slot3;                         // 0x0C
  RixHostCmmInitializeFn cmmInitialize;       // 0x10, slot 4
  RixHostCmmTerminateFn cmmTerminate;         // 0x14, slot 5
  RixHostCmmOp1Fn cmmOp1;                     // 0x18, slot 6
  RixHostCmmOp2Fn cmmOp2;                     // 0x1C, slot 7
  RixHostCmmProfileQueryFn cmmProfileQuery;   // 0x20, slot 8
  RixHostCmmOp4Fn cmmOp4;                     // 0x24, slot 9
  RixHostCmmConvertColorsFn cmmConvertColors; // 0x28, slot 10
  RixHostCmmOp6Fn cmmOp6;                     // 0x2C, slot 11
  RixHostCmmConvertImageFn cmmConvertImage;   // 0x30, slot 12
  RixHostCmmOp8Fn cmmOp8;                     // 0x34, slot 13
  RixHostCmmCreateWorldFn cmmCreateWorld;     // 0x38, slot 14
  RixHostCmmDeleteWorldFn cmmDeleteWorld;     // 0x3C, slot 15
  RixHostCmmLoadWorldFn cmmLoadWorld;         // 0x40, slot 16
  RixHostSlot0 slot17;                        // 0x44
  RixHostSlot2 slot18;                        // 0x48
  RixHostSlot3 slot19;                        // 0x4C
  RixHostSlot1 slot20;                        // 0x50
  RixHostSlot3 slot21;                        // 0x54
  RixHostSlot3 slot22;                        // 0x58
  RixHostSlot0 slot23;                        // 0x5C
  RixHostSlot1 slot24;                        // 0x60
  RixHostSlot5 slot25;                        // 0x64
  RixHostSlot4 slot26;                        // 0x68
  RixHostSlot4 slot27;                        // 0x6C
  RixHostSlot1 slot28;                        // 0x70
  RixHostSlot4 slot29;                        // 0x74
  RixHostSlot4 slot30;                        // 0x78
  RixHostSlot3 slot31;                        // 0x7C
  RixHostSlot1 slot32;                        // 0x80
  RixHostSlot1 slot33;                        // 0x84
  RixHostWriteFn write;                       // 0x88, slot 34
  RixHostLogFn log;                           // 0x8C, slot 35
  RixHostSlot2 slot36;                        // 0x90
  RixHostSlot2 slot37;                        // 0x94
  RixHostSlot1 slot38;                        // 0x98
  RixHostSlot1 slot39;                        // 0x9C
  RixHostSlot4 slot40;                        // 0xA0
  RixHostSlot7 slot41;                        // 0xA4
};

}  // extern "C"

#define RIX_HOST_SLOT_OFFSET(field, n) \
  static_assert(offsetof(RixHostServices, field) == 4 * (n), #field " is slot " #n)
RIX_HOST_SLOT_OFFSET(slot1, 1);
RIX_HOST_SLOT_OFFSET(cmmInitialize, 4);
RIX_HOST_SLOT_OFFSET(cmmTerminate, 5);
RIX_HOST_SLOT_OFFSET(cmmOp1, 6);
RIX_HOST_SLOT_OFFSET(cmmOp2, 7);
RIX_HOST_SLOT_OFFSET(cmmProfileQuery, 8);
RIX_HOST_SLOT_OFFSET(cmmOp4, 9);
RIX_HOST_SLOT_OFFSET(cmmConvertColors, 10);
RIX_HOST_SLOT_OFFSET(cmmOp6, 11);
RIX_HOST_SLOT_OFFSET(cmmConvertImage, 12);
RIX_HOST_SLOT_OFFSET(cmmOp8, 13);
RIX_HOST_SLOT_OFFSET(cmmCreateWorld, 14);
RIX_HOST_SLOT_OFFSET(cmmDeleteWorld, 15);
RIX_HOST_SLOT_OFFSET(cmmLoadWorld, 16);
RIX_HOST_SLOT_OFFSET(slot17, 17);
RIX_HOST_SLOT_OFFSET(slot33, 33);
RIX_HOST_SLOT_OFFSET(write, 34);
RIX_HOST_SLOT_OFFSET(log, 35);
RIX_HOST_SLOT_OFFSET(slot36, 36);
RIX_HOST_SLOT_OFFSET(slot41, 41);
#undef RIX_HOST_SLOT_OFFSET
static_assert(sizeof(RixHostServices) == 168, "the host services table is 168 bytes");

// The module's one copy of the host's table, written by RixInitializeEx.
extern RixHostServices gRixHostServices;

// Trampolines: each calls its slot of the copy with its arguments unchanged
// and returns what the slot returns; an empty slot answers 0 (the writer
// -1, the logger nothing).
uint32_t WINAPI HostSlot1(uint32_t a, uint32_t b);
uint32_t WINAPI HostSlot2(uint32_t a, uint32_t b);
uint32_t WINAPI HostSlot3(uint32_t a, uint32_t b);
uint32_t WINAPI HostCmmInitialize(void);
uint32_t WINAPI HostCmmTerminate(uint32_t context);
uint32_t WINAPI HostCmmOp1(uint32_t object);
uint32_t WINAPI HostCmmOp2(uint32_t context, uint32_t a, uint32_t b);
uint32_t WINAPI HostCmmProfileQuery(uint32_t context, uint32_t a, uint32_t b);
uint32_t WINAPI HostCmmOp4(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostCmmConvertColors(uint32_t world, const void *source, void *destination,
                                     uint32_t zero);
uint32_t WINAPI HostCmmOp6(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostCmmConvertImage(uint32_t world, const RixImage *source,
                                    RixImage *destination, uint32_t zero);
uint32_t WINAPI HostCmmOp8(uint32_t context, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e);
uint32_t WINAPI HostCmmCreateWorld(uint32_t context, const void *source, const void *destination,
                                   uint32_t intent, uint32_t flags, uint32_t *worldOut);
uint32_t WINAPI HostCmmDeleteWorld(uint32_t world);
uint32_t WINAPI HostCmmLoadWorld(uint32_t context, const void *descriptor, uint32_t zero,
                                 uint32_t *worldOut);
uint32_t WINAPI HostSlot17(void);
uint32_t WINAPI HostSlot18(uint32_t a, uint32_t b);
uint32_t WINAPI HostSlot19(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostSlot20(uint32_t a);
uint32_t WINAPI HostSlot21(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostSlot22(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostSlot23(void);
uint32_t WINAPI HostSlot24(uint32_t a);
uint32_t WINAPI HostSlot25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
uint32_t WINAPI HostSlot26(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t WINAPI HostSlot27(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t WINAPI HostSlot28(uint32_t a);
uint32_t WINAPI HostSlot29(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t WINAPI HostSlot30(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t WINAPI HostSlot31(uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI HostSlot32(uint32_t a);
uint32_t WINAPI HostSlot33(uint32_t a);
int32_t WINAPI HostWrite(uint32_t hostContext, const void *bytes, uint32_t count);
void WINAPI HostLogV(int32_t level, const char *function, const char *format, va_list args);
uint32_t WINAPI HostSlot36(uint32_t a, uint32_t b);
uint32_t WINAPI HostSlot37(uint32_t a, uint32_t b);
uint32_t WINAPI HostSlot38(uint32_t a);
uint32_t WINAPI HostSlot39(uint32_t a);
uint32_t WINAPI HostSlot40(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint32_t WINAPI HostSlot41(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                           uint32_t g);

// Log levels of HostLog.
enum : int32_t { RIX_LOG_ERROR = 1, RIX_LOG_WARNING = 2, RIX_LOG_TRACE = 3 };

// The module's log call: gathers the further arguments into a va_list and
// calls slot 35 with (level, function, format, va_list). Wide strings appear
// in the format as "%ls".
void HostLog(int32_t level, const char *function, const char *format, ...);
