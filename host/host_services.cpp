// The module's copy of the host services table and its trampolines. A
// trampoline passes its arguments unchanged; a slot the host left empty
// answers as a failed call (0, or -1 for the writer) instead of crashing.
#include "host/host_services.h"

RixHostServices gRixHostServices = {};

uint32_t WINAPI HostSlot1(uint32_t a, uint32_t b) { return gRixHostServices.slot1 ? gRixHostServices.slot1(a, b) : 0; }
uint32_t WINAPI HostSlot2(uint32_t a, uint32_t b) { return gRixHostServices.slot2 ? gRixHostServices.slot2(a, b) : 0; }
uint32_t WINAPI HostSlot3(uint32_t a, uint32_t b) { return gRixHostServices.slot3 ? gRixHostServices.slot3(a, b) : 0; }
uint32_t WINAPI HostCmmInitialize(void) { return gRixHostServices.cmmInitialize ? gRixHostServices.cmmInitialize() : 0; }
uint32_t WINAPI HostCmmTerminate(uint32_t context) {
  return gRixHostServices.cmmTerminate ? gRixHostServices.cmmTerminate(context) : 0;
}
uint32_t WINAPI HostCmmOp1(uint32_t object) { return gRixHostServices.cmmOp1 ? gRixHostServices.cmmOp1(object) : 0; }
uint32_t WINAPI HostCmmOp2(uint32_t context, uint32_t a, uint32_t b) {
  return gRixHostServices.cmmOp2 ? gRixHostServices.cmmOp2(context, a, b) : 0;
}
uint32_t WINAPI HostCmmProfileQuery(uint32_t context, uint32_t a, uint32_t b) {
  return gRixHostServices.cmmProfileQuery ? gRixHostServices.cmmProfileQuery(context, a, b) : 0;
}
uint32_t WINAPI HostCmmOp4(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.cmmOp4 ? gRixHostServices.cmmOp4(a, b, c) : 0;
}
uint32_t WINAPI HostCmmConvertColors(uint32_t world, const void *source, void *destination,
                                     uint32_t zero) {
  return gRixHostServices.cmmConvertColors ? gRixHostServices.cmmConvertColors(world, source, destination, zero) : 0;
}
uint32_t WINAPI HostCmmOp6(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.cmmOp6 ? gRixHostServices.cmmOp6(a, b, c) : 0;
}
uint32_t WINAPI HostCmmConvertImage(uint32_t world, const RixImage *source,
                                    RixImage *destination, uint32_t zero) {
  return gRixHostServices.cmmConvertImage ? gRixHostServices.cmmConvertImage(world, source, destination, zero) : 0;
}
uint32_t WINAPI HostCmmOp8(uint32_t context, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                           uint32_t e) {
  return gRixHostServices.cmmOp8 ? gRixHostServices.cmmOp8(context, a, b, c, d, e) : 0;
}
uint32_t WINAPI HostCmmCreateWorld(uint32_t context, const void *source, const void *destination,
                                   uint32_t intent, uint32_t flags, uint32_t *worldOut) {
  return gRixHostServices.cmmCreateWorld ? gRixHostServices.cmmCreateWorld(context, source, destination, intent, flags, worldOut) : 0;
}
uint32_t WINAPI HostCmmDeleteWorld(uint32_t world) { return gRixHostServices.cmmDeleteWorld ? gRixHostServices.cmmDeleteWorld(world) : 0; }
uint32_t WINAPI HostCmmLoadWorld(uint32_t context, const void *descriptor, uint32_t zero,
                                 uint32_t *worldOut) {
  return gRixHostServices.cmmLoadWorld ? gRixHostServices.cmmLoadWorld(context, descriptor, zero, worldOut) : 0;
}
uint32_t WINAPI HostSlot17(void) { return gRixHostServices.slot17 ? gRixHostServices.slot17() : 0; }
uint32_t WINAPI HostSlot18(uint32_t a, uint32_t b) { return gRixHostServices.slot18 ? gRixHostServices.slot18(a, b) : 0; }
uint32_t WINAPI HostSlot19(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.slot19 ? gRixHostServices.slot19(a, b, c) : 0;
}
uint32_t WINAPI HostSlot20(uint32_t a) { return gRixHostServices.slot20 ? gRixHostServices.slot20(a) : 0; }
uint32_t WINAPI HostSlot21(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.slot21 ? gRixHostServices.slot21(a, b, c) : 0;
}
uint32_t WINAPI HostSlot22(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.slot22 ? gRixHostServices.slot22(a, b, c) : 0;
}
uint32_t WINAPI HostSlot23(void) { return gRixHostServices.slot23 ? gRixHostServices.slot23() : 0; }
uint32_t WINAPI HostSlot24(uint32_t a) { return gRixHostServices.slot24 ? gRixHostServices.slot24(a) : 0; }
uint32_t WINAPI HostSlot25(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  return gRixHostServices.slot25 ? gRixHostServices.slot25(a, b, c, d, e) : 0;
}
uint32_t WINAPI HostSlot26(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return gRixHostServices.slot26 ? gRixHostServices.slot26(a, b, c, d) : 0;
}
uint32_t WINAPI HostSlot27(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return gRixHostServices.slot27 ? gRixHostServices.slot27(a, b, c, d) : 0;
}
uint32_t WINAPI HostSlot28(uint32_t a) { return gRixHostServices.slot28 ? gRixHostServices.slot28(a) : 0; }
uint32_t WINAPI HostSlot29(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return gRixHostServices.slot29 ? gRixHostServices.slot29(a, b, c, d) : 0;
}
uint32_t WINAPI HostSlot30(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return gRixHostServices.slot30 ? gRixHostServices.slot30(a, b, c, d) : 0;
}
uint32_t WINAPI HostSlot31(uint32_t a, uint32_t b, uint32_t c) {
  return gRixHostServices.slot31 ? gRixHostServices.slot31(a, b, c) : 0;
}
uint32_t WINAPI HostSlot32(uint32_t a) { return gRixHostServices.slot32 ? gRixHostServices.slot32(a) : 0; }
uint32_t WINAPI HostSlot33(uint32_t a) { return gRixHostServices.slot33 ? gRixHostServices.slot33(a) : 0; }
int32_t WINAPI HostWrite(uint32_t hostContext, const void *bytes, uint32_t count) {
  return gRixHostServices.write ? gRixHostServices.write(hostContext, bytes, count) : -1;
}
void WINAPI HostLogV(int32_t level, const char *function, const char *format, va_list args) {
  if (gRixHostServices.log) gRixHostServices.log(level, function, format, args);
}
uint32_t WINAPI HostSlot36(uint32_t a, uint32_t b) { return gRixHostServices.slot36 ? gRixHostServices.slot36(a, b) : 0; }
uint32_t WINAPI HostSlot37(uint32_t a, uint32_t b) { return gRixHostServices.slot37 ? gRixHostServices.slot37(a, b) : 0; }
uint32_t WINAPI HostSlot38(uint32_t a) { return gRixHostServices.slot38 ? gRixHostServices.slot38(a) : 0; }
uint32_t WINAPI HostSlot39(uint32_t a) { return gRixHostServices.slot39 ? gRixHostServices.slot39(a) : 0; }
uint32_t WINAPI HostSlot40(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return gRixHostServices.slot40 ? gRixHostServices.slot40(a, b, c, d) : 0;
}
uint32_t WINAPI HostSlot41(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                           uint32_t g) {
  return gRixHostServices.slot41 ? gRixHostServices.slot41(a, b, c, d, e, f, g) : 0;
}

void HostLog(int32_t level, const char *function, const char *format, ...) {
  va_list args;
  va_start(args, format);
  HostLogV(level, function, format, args);
  va_end(args);
}
