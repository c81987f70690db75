// Colour management: the per-state record that binds the host's colour engine,
// the table of registered profiles and the cache of colour worlds (ready-made
// engine transforms between two profiles).
//
// Every function of this layer returns 1 for success and 0 for failure unless
// its comment says otherwise, and reports failures through HostLog.
#pragma once

#include <cstdint>

#include "winapi/wintypes.h"

struct RixImage;

// Engine contexts, engine worlds and the words of a descriptor are 32-bit
// values of the host's binary interface; pointers travel in them.
static_assert(sizeof(void *) == 4, "the colour engine interface is 32-bit");

typedef uint32_t RixCmmContext;
typedef uint32_t RixCmmEngineWorld;

// Descriptor kinds.
enum : uint32_t {
  RIX_CMM_DESC_MEMORY = 0,    // w1 profile bytes (PalMalloc, owned), w2 byte count
  RIX_CMM_DESC_ENGINE = 1,    // interpreted by the engine only
  RIX_CMM_DESC_BLOCK = 2,     // w1 a block (PalMalloc, owned)
  RIX_CMM_DESC_OBJECT = 3,    // w1 an engine-held object
  RIX_CMM_DESC_RESOURCE = 4,  // w1 module handle, w3 resource type, w4 resource name
};

// A profile (or world) descriptor as the engine receives it: 20 bytes.
struct RixCmmProfileDesc {
  uint32_t kind;
  uint32_t w1;
  uint32_t w2;
  uint32_t w3;
  uint32_t w4;
};
static_assert(sizeof(RixCmmProfileDesc) == 20, "descriptor is a kind and four words");

// One entry of the profile table.
struct RixCmmProfile {
  uint32_t id;
  RixCmmProfileDesc desc;
};

// One cached colour world.
struct RixCmmWorld {
  RixCmmWorld *next;
  uint32_t sourceId;
  uint32_t destId;
  uint32_t intent;  // the colour calls pass -1 (0xFFFFFFFF)
  uint32_t flags;
  RixCmmEngineWorld world;       // 0 = not loaded yet
  RixCmmProfileDesc descriptor;  // only for a world loaded on first use
};

// The engine's operations. Each takes the engine context first; 0 means
// success, anything else is the engine's error code. Entries that the host's
// trampolines serve directly have the trampolines' convention.
extern "C" {
typedef uint32_t(WINAPI *RixCmmTerminateOp)(RixCmmContext context);
typedef uint32_t(WINAPI *RixCmmOp1)(RixCmmContext context, uint32_t object);
typedef uint32_t(WINAPI *RixCmmOp2)(RixCmmContext context, uint32_t a, uint32_t b);
typedef uint32_t(WINAPI *RixCmmProfileQueryOp)(RixCmmContext context, uint32_t a, uint32_t b);
typedef uint32_t(WINAPI *RixCmmOp4)(RixCmmContext context, uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t(WINAPI *RixCmmConvertColorsOp)(RixCmmContext context, uint32_t world,
                                                const void *source, void *destination,
                                                uint32_t zero);
typedef uint32_t(WINAPI *RixCmmOp6)(RixCmmContext context, uint32_t a, uint32_t b, uint32_t c);
typedef uint32_t(WINAPI *RixCmmConvertImageOp)(RixCmmContext context, uint32_t world,
                                               const RixImage *source, RixImage *destination,
                                               uint32_t zero);
typedef uint32_t(WINAPI *RixCmmOp8)(RixCmmContext context, uint32_t a, uint32_t b, uint32_t c,
                                    uint32_t d, uint32_t e);
typedef uint32_t(WINAPI *RixCmmCreateWorldOp)(RixCmmContext context, const void *source,
                                              const void *destination, uint32_t intent,
                                              uint32_t flags, uint32_t *worldOut);
typedef uint32_t(WINAPI *RixCmmDeleteWorldOp)(RixCmmContext context, uint32_t world);
typedef uint32_t(WINAPI *RixCmmLoadWorldOp)(RixCmmContext context, const void *descriptor,
                                            uint32_t zero, uint32_t *worldOut);
}

struct RixCmmBackend {
  RixCmmTerminateOp terminate;        // 0: host slot 5
  RixCmmOp1 op1;                      // 1: host slot 6 (adapter)
  RixCmmOp2 op2;                      // 2: host slot 7
  RixCmmProfileQueryOp profileQuery;  // 3: host slot 8
  RixCmmOp4 op4;                      // 4: host slot 9 (adapter)
  RixCmmConvertColorsOp convertColors;  // 5: host slot 10 (adapter)
  RixCmmOp6 op6;                      // 6: host slot 11 (adapter)
  RixCmmConvertImageOp convertImage;  // 7: host slot 12 (adapter)
  RixCmmOp8 op8;                      // 8: host slot 13
  RixCmmCreateWorldOp createWorld;    // 9: host slot 14
  RixCmmDeleteWorldOp deleteWorld;    // 10: host slot 15 (adapter)
  RixCmmLoadWorldOp loadWorld;        // 11: host slot 16
};

#define RIX_CMM_WORLD_BUCKETS 128

// The colour-management record of one module state.
struct RixCmmState {
  RixCmmBackend operations;  // all null until the engine is activated
  RixCmmContext context;     // 0: the engine is not initialised
  uint32_t profileCapacity;
  uint32_t profileCount;
  RixCmmProfile *profiles;  // sorted by id, ascending; null until the first add
  RixCmmWorld *worlds[RIX_CMM_WORLD_BUCKETS];
};

// Resource descriptors of the built-in profiles.
#define RIX_CMM_PROFILE_SRGB 5
#define RIX_CMM_PROFILE_SGRAY 6
#define RIX_CMM_RESOURCE_TYPE "Profiles"
#define RIX_CMM_RESOURCE_SRGB "sRGB.icm"
#define RIX_CMM_RESOURCE_SGRAY "sGray.icm"

// --- State and engine binding ----------------------------------------------

// Zeroes the record; always 1.
int RixCmmInitialize(RixCmmState *state);
// Activates the engine (the host's, whatever the name says); keeps or discards
// the cached worlds as *keepPrebuilt says. 1 or 0.
int RixCmmModuleActivate(RixCmmState *state, const char *moduleName, int *keepPrebuilt);
// Binds the host's engine into a table; the engine context, 0 on failure.
RixCmmContext RixCmmZebInit(RixCmmBackend *backend);
// Releases every profile and world and terminates the engine.
void RixCmmTerminate(RixCmmState *state);

// Adapters: drop the context and call the host slot.
extern "C" {
uint32_t WINAPI CmmZebOp1(RixCmmContext context, uint32_t object);
uint32_t WINAPI CmmZebOp4(RixCmmContext context, uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI CmmZebConvertColors(RixCmmContext context, uint32_t world, const void *source,
                                    void *destination, uint32_t zero);
uint32_t WINAPI CmmZebOp6(RixCmmContext context, uint32_t a, uint32_t b, uint32_t c);
uint32_t WINAPI CmmZebConvertImage(RixCmmContext context, uint32_t world, const RixImage *source,
                                   RixImage *destination, uint32_t zero);
uint32_t WINAPI CmmZebDeleteWorld(RixCmmContext context, uint32_t world);
}

// The bucket of a world key; always below RIX_CMM_WORLD_BUCKETS.
uint32_t RixCmmWorldBucket(uint32_t destId, uint32_t intent, uint32_t flags);

// --- Profiles ----------------------------------------------------------------

// 1 when found (index = its place), else 0 (index = where it would go).
int RixCmmProfileFind(RixCmmState *state, uint32_t id, uint32_t *index);
int RixCmmProfileExists(RixCmmState *state, uint32_t id);
// Registers a profile. The table takes over a kind 0/2 block on success and
// also when the id is already present (the block is then freed at once); on
// failure the block stays the caller's.
int RixCmmProfileAdd(RixCmmState *state, uint32_t id, const RixCmmProfileDesc *desc);
// Removes a profile and every world that uses it.
int RixCmmProfileRemove(RixCmmState *state, uint32_t id);
int RixCmmProfileQuery(RixCmmState *state, uint32_t a, uint32_t b);

// The built-in sRGB (id 5) and grey (id 6) profiles, resources of the module:
// registered at every document begin and removed at every document end.
// ProfilesInit logs its failures under "ProfilesInit" and returns 1 when both
// were registered, else 0 (the second is tried even when the first failed).
int ProfilesInit(RixCmmState *state, HMODULE module);
// Removes both; the results are not looked at.
void ProfilesRemove(RixCmmState *state);

// --- Colour worlds -----------------------------------------------------------

RixCmmWorld *CmmWorldAdd(RixCmmState *state, uint32_t sourceId, uint32_t destId, uint32_t intent,
                         uint32_t flags, RixCmmEngineWorld world);
void CmmWorldDelete(RixCmmState *state, RixCmmEngineWorld world);
int CmmWorldLoad(RixCmmState *state, const RixCmmProfileDesc *desc, uint32_t word,
                 RixCmmEngineWorld *worldOut);
RixCmmWorld *RixCmmWorldAdd(RixCmmState *state, uint32_t sourceId, uint32_t destId,
                            const RixCmmProfileDesc *desc, uint32_t intent, uint32_t flags);
// The world for a key, loaded or created on demand; null on failure.
RixCmmWorld *RixCmmWorldGet(RixCmmState *state, uint32_t sourceId, uint32_t destId,
                            uint32_t intent, uint32_t flags);

// --- Conversions -------------------------------------------------------------

int RixCmmConvertColor(RixCmmState *state, RixCmmWorld *world, const void *source,
                       void *destination);
int RixCmmConvertImage(RixCmmState *state, RixCmmWorld *world, const RixImage *source,
                       RixImage *destination);
