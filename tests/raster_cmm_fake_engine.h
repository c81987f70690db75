// A recording colour engine and log catcher for the colour-layer tests: it
// fills the colour-engine slots of the module's host services copy and keeps
// every call with its arguments.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/cmm.h"

namespace cmmtest {

struct LogLine {
  int level;
  std::string function;
  std::string text;
};

struct CreateCall {
  uint32_t context;
  RixCmmProfileDesc source;
  RixCmmProfileDesc destination;
  uint32_t intent;
  uint32_t flags;
};

struct Recorder {
  // Behaviour.
  uint32_t initResult = 0xC0C0;      // context HostCmmInitialize returns; 0 = failure
  uint32_t createError = 0;          // result of create-world
  uint32_t loadError = 0;            // result of load-world
  uint32_t convertError = 0;         // result of both conversions
  uint8_t convertedColor = 0x42;     // first destination byte a colour conversion writes
  // Calls.
  int initCalls = 0;
  std::vector<uint32_t> terminated;  // contexts
  std::vector<CreateCall> creates;
  std::vector<uint32_t> deleted;     // worlds
  std::vector<RixCmmProfileDesc> loads;
  std::vector<uint32_t> colorWorlds;     // world of each colour conversion
  std::vector<uint32_t> imageWorlds;     // world of each image conversion
  std::vector<uint32_t> zeroWords;       // the last argument of each conversion
  std::vector<uint32_t> op1Objects;
  std::vector<std::string> order;        // "init", "create", "delete", "terminate", ...
  std::set<uint32_t> live;               // worlds made and not deleted
  uint32_t nextWorld = 0x1000;
  std::vector<LogLine> logs;

  bool Logged(int level, const std::string &function, const std::string &text) const {
    for (const auto &l : logs)
      if (l.level == level && l.function == function && l.text == text) return true;
    return false;
  }
};

// The recorder's own allocations are not the module's: they are neither
// counted nor failed by the allocation hooks.
struct Uncounted {
  Uncounted() { PalSystemHeapEnter(); }
  ~Uncounted() { PalSystemHeapLeave(); }
};

inline Recorder *&Current() {
  static Recorder *r = nullptr;
  return r;
}

inline uint32_t WINAPI FakeInit() {
  Uncounted uncounted;
  Current()->initCalls++;
  Current()->order.push_back("init");
  return Current()->initResult;
}
inline uint32_t WINAPI FakeTerminate(uint32_t context) {
  Uncounted uncounted;
  Current()->terminated.push_back(context);
  Current()->order.push_back("terminate");
  return 0;
}
inline uint32_t WINAPI FakeOp1(uint32_t object) {
  Uncounted uncounted;
  Current()->op1Objects.push_back(object);
  return 0;
}
inline uint32_t WINAPI FakeOp3(uint32_t, uint32_t, uint32_t) {
  Uncounted uncounted; return 0; }
inline uint32_t WINAPI FakeProfileQuery(uint32_t, uint32_t, uint32_t) {
  Uncounted uncounted; return 0; }
inline uint32_t WINAPI FakeConvertColors(uint32_t world, const void *, void *destination,
                                         uint32_t zero) {
  Uncounted uncounted;
  Current()->colorWorlds.push_back(world);
  Current()->zeroWords.push_back(zero);
  if (Current()->convertError == 0) static_cast<uint8_t *>(destination)[0] = Current()->convertedColor;
  return Current()->convertError;
}
inline uint32_t WINAPI FakeConvertImage(uint32_t world, const RixImage *, RixImage *,
                                        uint32_t zero) {
  Uncounted uncounted;
  Current()->imageWorlds.push_back(world);
  Current()->zeroWords.push_back(zero);
  return Current()->convertError;
}
inline uint32_t WINAPI FakeOp8(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  Uncounted uncounted;
  return 0;
}
inline uint32_t WINAPI FakeCreateWorld(uint32_t context, const void *source,
                                       const void *destination, uint32_t intent, uint32_t flags,
                                       uint32_t *worldOut) {
  Uncounted uncounted;
  CreateCall call{context, *static_cast<const RixCmmProfileDesc *>(source),
                  *static_cast<const RixCmmProfileDesc *>(destination), intent, flags};
  Current()->creates.push_back(call);
  Current()->order.push_back("create");
  if (Current()->createError != 0) return Current()->createError;
  *worldOut = Current()->nextWorld++;
  Current()->live.insert(*worldOut);
  return 0;
}
inline uint32_t WINAPI FakeDeleteWorld(uint32_t world) {
  Uncounted uncounted;
  Current()->deleted.push_back(world);
  Current()->order.push_back("delete");
  Current()->live.erase(world);
  return 0;
}
inline uint32_t WINAPI FakeLoadWorld(uint32_t, const void *descriptor, uint32_t,
                                     uint32_t *worldOut) {
  Uncounted uncounted;
  Current()->loads.push_back(*static_cast<const RixCmmProfileDesc *>(descriptor));
  Current()->order.push_back("load");
  if (Current()->loadError != 0) return Current()->loadError;
  *worldOut = Current()->nextWorld++;
  Current()->live.insert(*worldOut);
  return 0;
}
inline void WINAPI FakeLog(int32_t level, const char *function, const char *format, va_list args) {
  Uncounted uncounted;
  char text[1024];
  std::vsnprintf(text, sizeof(text), format, args);
  if (Current() != nullptr) Current()->logs.push_back({level, function ? function : "", text});
}

// Installs the recorder into the module's services copy for its lifetime.
class FakeEngine {
 public:
  FakeEngine() {
    saved_ = gRixHostServices;
    Current() = &rec;
    RixHostServices &s = gRixHostServices;
    s.size = sizeof(RixHostServices);
    s.cmmInitialize = FakeInit;
    s.cmmTerminate = FakeTerminate;
    s.cmmOp1 = FakeOp1;
    s.cmmOp2 = FakeOp3;
    s.cmmProfileQuery = FakeProfileQuery;
    s.cmmOp4 = FakeOp3;
    s.cmmConvertColors = FakeConvertColors;
    s.cmmOp6 = FakeOp3;
    s.cmmConvertImage = FakeConvertImage;
    s.cmmOp8 = FakeOp8;
    s.cmmCreateWorld = FakeCreateWorld;
    s.cmmDeleteWorld = FakeDeleteWorld;
    s.cmmLoadWorld = FakeLoadWorld;
    s.log = FakeLog;
  }
  ~FakeEngine() {
    gRixHostServices = saved_;
    Current() = nullptr;
  }
  FakeEngine(const FakeEngine &) = delete;
  FakeEngine &operator=(const FakeEngine &) = delete;

  Recorder rec;

 private:
  RixHostServices saved_;
};

// A kind 0 descriptor over a PalMalloc copy of some bytes, as the profile
// call makes it.
inline RixCmmProfileDesc MemoryDesc(const void *bytes, uint32_t size) {
  void *copy = PalMalloc(size);
  std::memcpy(copy, bytes, size);
  RixCmmProfileDesc d{};
  d.kind = RIX_CMM_DESC_MEMORY;
  d.w1 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(copy));
  d.w2 = size;
  return d;
}

}  // namespace cmmtest
