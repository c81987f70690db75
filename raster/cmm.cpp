// Colour-management state, engine binding, profile table and world cache.
#include "raster/cmm.h"

#include <cstring>

#include "host/host_services.h"
#include "pal/pal.h"

namespace {

// How many entries the profile table grows by.
constexpr uint32_t kProfileGrowth = 32;

void *WordToPointer(uint32_t word) { return reinterpret_cast<void *>(static_cast<uintptr_t>(word)); }
uint32_t PointerToWord(const void *p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Releases what a table entry owns, by its kind.
void ProfileRelease(RixCmmState *state, RixCmmProfileDesc *desc) {
  switch (desc->kind) {
    case RIX_CMM_DESC_MEMORY:
    case RIX_CMM_DESC_BLOCK:
      PalFree(WordToPointer(desc->w1));
      desc->w1 = 0;
      break;
    case RIX_CMM_DESC_OBJECT:
      // An engine-held object goes back to the engine only when the engine
      // is bound at all.
      if (state->operations.op1 != nullptr && state->operations.deleteWorld != nullptr)
        state->operations.deleteWorld(state->context, desc->w1);
      break;
    default:
      break;
  }
}

// Unlinks and frees one node, deleting its engine world when loaded.
void WorldNodeRelease(RixCmmState *state, RixCmmWorld *node) {
  if (node->world != 0 && state->operations.deleteWorld != nullptr)
    state->operations.deleteWorld(state->context, node->world);
  PalFree(node);
}

int CmmWorldCreateEx(RixCmmState *state, const RixCmmProfileDesc *source,
                     const RixCmmProfileDesc *destination, uint32_t intent, uint32_t flags,
                     RixCmmEngineWorld *worldOut) {
  *worldOut = 0;
  if (state->operations.createWorld == nullptr) {
    // No engine bound: nothing can make a world.
    HostLog(RIX_LOG_ERROR, "CmmWorldCreateEx", "CMM failed to create colorworld; err: %d", -1);
    return 0;
  }
  uint32_t err =
      state->operations.createWorld(state->context, source, destination, intent, flags, worldOut);
  if (err != 0 || *worldOut == 0) {
    // A world of 0 would read as "not loaded yet" in the cache.
    HostLog(RIX_LOG_ERROR, "CmmWorldCreateEx", "CMM failed to create colorworld; err: %d",
            static_cast<int>(err));
    *worldOut = 0;
    return 0;
  }
  return 1;
}

RixCmmWorld *WorldFind(RixCmmState *state, uint32_t sourceId, uint32_t destId, uint32_t intent,
                       uint32_t flags) {
  for (RixCmmWorld *node = state->worlds[RixCmmWorldBucket(destId, intent, flags)];
       node != nullptr; node = node->next) {
    if (node->sourceId == sourceId && node->destId == destId && node->intent == intent &&
        node->flags == flags)
      return node;
  }
  return nullptr;
}

}  // namespace

// --- Adapters ----------------------------------------------------------------

extern "C" {
uint32_t WINAPI CmmZebOp1(RixCmmContext, uint32_t object) { return HostCmmOp1(object); }
uint32_t WINAPI CmmZebOp4(RixCmmContext, uint32_t a, uint32_t b, uint32_t c) {
  return HostCmmOp4(a, b, c);
}
uint32_t WINAPI CmmZebConvertColors(RixCmmContext, uint32_t world, const void *source,
                                    void *destination, uint32_t zero) {
  return HostCmmConvertColors(world, source, destination, zero);
}
uint32_t WINAPI CmmZebOp6(RixCmmContext, uint32_t a, uint32_t b, uint32_t c) {
  return HostCmmOp6(a, b, c);
}
uint32_t WINAPI CmmZebConvertImage(RixCmmContext, uint32_t world, const RixImage *source,
                                   RixImage *destination, uint32_t zero) {
  return HostCmmConvertImage(world, source, destination, zero);
}
uint32_t WINAPI CmmZebDeleteWorld(RixCmmContext, uint32_t world) {
  return HostCmmDeleteWorld(world);
}
}

// --- State and engine binding ----------------------------------------------

int RixCmmInitialize(RixCmmState *state) {
  if (state != nullptr) std::memset(state, 0, sizeof(*state));
  return 1;
}

uint32_t RixCmmWorldBucket(uint32_t destId, uint32_t intent, uint32_t flags) {
  // The flags are folded into the bucket; masking once more keeps flags of
  // 128 and above inside the table.
  return (((destId + intent) & 0x7F) ^ flags) & 0x7F;
}

RixCmmContext RixCmmZebInit(RixCmmBackend *backend) {
  RixCmmContext context = HostCmmInitialize();
  if (context == 0) {
    HostLog(RIX_LOG_ERROR, "RixCmmZebInit", "Could not initialize Zeb CMM");
    return 0;
  }
  if (backend != nullptr) {
    backend->terminate = HostCmmTerminate;
    backend->op1 = CmmZebOp1;
    backend->op2 = HostCmmOp2;
    backend->profileQuery = HostCmmProfileQuery;
    backend->op4 = CmmZebOp4;
    backend->convertColors = CmmZebConvertColors;
    backend->op6 = CmmZebOp6;
    backend->convertImage = CmmZebConvertImage;
    backend->op8 = HostCmmOp8;
    backend->createWorld = HostCmmCreateWorld;
    backend->deleteWorld = CmmZebDeleteWorld;
    backend->loadWorld = HostCmmLoadWorld;
  }
  return context;
}

int RixCmmModuleActivate(RixCmmState *state, const char *moduleName, int *keepPrebuilt) {
  if (state == nullptr) return 0;
  if (moduleName != nullptr) {
    if (std::strcmp(moduleName, "ZEB_TINCLAVE") == 0) {
      // The built-in engine itself.
    } else if (std::strcmp(moduleName, "WINDOWS_ICM") == 0) {
      HostLog(RIX_LOG_WARNING, "RixCmmModuleActivate",
              "Support for Windows ICM is not present; falling back to Zeb");
    } else if (std::strstr(moduleName, "_qv.dll") != nullptr) {
      HostLog(RIX_LOG_WARNING, "RixCmmModuleActivate",
              "Support for external Tinclave DLLs is not present; falling back to Zeb");
    } else {
      HostLog(RIX_LOG_WARNING, "RixCmmModuleActivate",
              "Unrecognized CMM requested; pModuleName: \"%s\"; falling back to Zeb", moduleName);
    }
  }

  if (state->context == 0) {
    // Bind into a scratch table so that a failure leaves the record as it was.
    RixCmmBackend backend{};
    RixCmmContext context = RixCmmZebInit(&backend);
    if (context == 0) {
      HostLog(RIX_LOG_ERROR, "RixCmmModuleActivate",
              "Failed to initialize built-in Zeb Tinclave CMM");
      return 0;
    }
    state->operations = backend;
    state->context = context;
  }

  // A missing flag keeps the cache: discarding is the destructive choice.
  if (keepPrebuilt == nullptr || *keepPrebuilt != 0) return 1;

  HostLog(RIX_LOG_WARNING, "RixCmmModuleActivate",
          "Pre-built colorworlds are not supported by this CMM backend; pModuleName: %s",
          moduleName != nullptr ? moduleName : "(null)");
  for (uint32_t bucket = 0; bucket < RIX_CMM_WORLD_BUCKETS; ++bucket) {
    while (RixCmmWorld *node = state->worlds[bucket]) {
      HostLog(RIX_LOG_WARNING, "RixCmmModuleActivate",
              "Discarding pre-built colorworld; uSID: %u; uDID: %u; intent: %u; uFlags: 0x%X",
              node->sourceId, node->destId, node->intent, node->flags);
      state->worlds[bucket] = node->next;
      WorldNodeRelease(state, node);
    }
  }
  return 1;
}

void RixCmmTerminate(RixCmmState *state) {
  if (state == nullptr) return;
  for (uint32_t i = 0; i < state->profileCount; ++i) ProfileRelease(state, &state->profiles[i].desc);
  PalFree(state->profiles);
  state->profiles = nullptr;
  state->profileCount = 0;
  state->profileCapacity = 0;
  for (uint32_t bucket = 0; bucket < RIX_CMM_WORLD_BUCKETS; ++bucket) {
    while (RixCmmWorld *node = state->worlds[bucket]) {
      state->worlds[bucket] = node->next;
      WorldNodeRelease(state, node);
    }
  }
  if (state->operations.terminate != nullptr) state->operations.terminate(state->context);
}

// --- Profiles ----------------------------------------------------------------

int RixCmmProfileFind(RixCmmState *state, uint32_t id, uint32_t *index) {
  uint32_t place = 0;
  int found = 0;
  if (state != nullptr && state->profiles != nullptr && state->profileCount != 0) {
    int32_t lo = 0;
    int32_t hi = static_cast<int32_t>(state->profileCount) - 1;
    int32_t mid = 0;
    while (hi >= lo) {
      mid = lo + (hi - lo) / 2;
      uint32_t here = state->profiles[mid].id;
      if (here > id) {
        hi = mid - 1;
      } else if (here < id) {
        lo = mid + 1;
      } else {
        found = 1;
        break;
      }
    }
    place = static_cast<uint32_t>(mid);
    if (!found && id > state->profiles[mid].id) ++place;
  }
  if (index != nullptr) *index = place;
  return found;
}

int RixCmmProfileExists(RixCmmState *state, uint32_t id) {
  uint32_t index;
  return RixCmmProfileFind(state, id, &index);
}

int RixCmmProfileAdd(RixCmmState *state, uint32_t id, const RixCmmProfileDesc *desc) {
  if (state == nullptr || desc == nullptr) return 0;
  uint32_t index = 0;
  if (RixCmmProfileFind(state, id, &index)) {
    // The first profile of an id stays; the table takes the new block all
    // the same and lets it go.
    if (desc->kind == RIX_CMM_DESC_MEMORY || desc->kind == RIX_CMM_DESC_BLOCK)
      PalFree(WordToPointer(desc->w1));
    return 1;
  }
  if (state->profileCount == state->profileCapacity) {
    uint64_t entries = static_cast<uint64_t>(state->profileCapacity) + kProfileGrowth;
    uint64_t bytes = entries * sizeof(RixCmmProfile);
    void *grown = bytes > 0xFFFFFFFFu ? nullptr
                                      : PalRealloc(state->profiles, static_cast<size_t>(bytes));
    if (grown == nullptr) {
      HostLog(RIX_LOG_ERROR, "RixCmmProfileAdd", "Failed to reallocate profile table; sz: %u",
              static_cast<uint32_t>(bytes));
      return 0;
    }
    state->profiles = static_cast<RixCmmProfile *>(grown);
    state->profileCapacity = static_cast<uint32_t>(entries);
  }
  std::memmove(&state->profiles[index + 1], &state->profiles[index],
               (state->profileCount - index) * sizeof(RixCmmProfile));
  state->profiles[index].id = id;
  state->profiles[index].desc = *desc;
  ++state->profileCount;
  return 1;
}

int RixCmmProfileRemove(RixCmmState *state, uint32_t id) {
  if (state == nullptr) return 0;
  uint32_t index = 0;
  if (!RixCmmProfileFind(state, id, &index)) {
    HostLog(RIX_LOG_ERROR, "RixCmmProfileRemove", "Cannot find given profile; uID: %u", id);
    return 0;
  }
  ProfileRelease(state, &state->profiles[index].desc);
  std::memmove(&state->profiles[index], &state->profiles[index + 1],
               (state->profileCount - index - 1) * sizeof(RixCmmProfile));
  --state->profileCount;

  for (uint32_t bucket = 0; bucket < RIX_CMM_WORLD_BUCKETS; ++bucket) {
    RixCmmWorld **link = &state->worlds[bucket];
    while (RixCmmWorld *node = *link) {
      if (node->sourceId == id || node->destId == id) {
        *link = node->next;
        WorldNodeRelease(state, node);
      } else {
        link = &node->next;
      }
    }
  }
  return 1;
}

int RixCmmProfileQuery(RixCmmState *state, uint32_t a, uint32_t b) {
  if (state == nullptr || state->operations.profileQuery == nullptr) return 0;
  uint32_t err = state->operations.profileQuery(state->context, a, b);
  if (err != 0) {
    HostLog(RIX_LOG_ERROR, "RixCmmProfileQuery",
            "CMM could not retrieve profile information; err: %d", static_cast<int>(err));
    return 0;
  }
  return 1;
}

int ProfilesInit(RixCmmState *state, HMODULE module) {
  int result = 1;
  RixCmmProfileDesc desc{};
  desc.kind = RIX_CMM_DESC_RESOURCE;
  desc.w1 = PointerToWord(module);
  desc.w2 = 0;
  desc.w3 = PointerToWord(RIX_CMM_RESOURCE_TYPE);
  desc.w4 = PointerToWord(RIX_CMM_RESOURCE_SRGB);
  if (!RixCmmProfileAdd(state, RIX_CMM_PROFILE_SRGB, &desc)) {
    HostLog(RIX_LOG_ERROR, "ProfilesInit", "Failed to add base sRGB profile to CMM");
    result = 0;
  }
  desc.w4 = PointerToWord(RIX_CMM_RESOURCE_SGRAY);
  if (!RixCmmProfileAdd(state, RIX_CMM_PROFILE_SGRAY, &desc)) {
    HostLog(RIX_LOG_ERROR, "ProfilesInit", "Failed to add base Gray profile to CMM");
    result = 0;
  }
  return result;
}

void ProfilesRemove(RixCmmState *state) {
  RixCmmProfileRemove(state, RIX_CMM_PROFILE_SRGB);
  RixCmmProfileRemove(state, RIX_CMM_PROFILE_SGRAY);
}

// --- Colour worlds -----------------------------------------------------------

RixCmmWorld *CmmWorldAdd(RixCmmState *state, uint32_t sourceId, uint32_t destId, uint32_t intent,
                         uint32_t flags, RixCmmEngineWorld world) {
  auto *node = static_cast<RixCmmWorld *>(PalMalloc(sizeof(RixCmmWorld)));
  if (node == nullptr) {
    HostLog(RIX_LOG_ERROR, "CmmWorldAdd", "Failed to allocate world node; sid: %u, did: %u",
            sourceId, destId);
    return nullptr;
  }
  std::memset(node, 0, sizeof(*node));
  node->sourceId = sourceId;
  node->destId = destId;
  node->intent = intent;
  node->flags = flags;
  node->world = world;
  uint32_t bucket = RixCmmWorldBucket(destId, intent, flags);
  node->next = state->worlds[bucket];
  state->worlds[bucket] = node;
  return node;
}

void CmmWorldDelete(RixCmmState *state, RixCmmEngineWorld world) {
  if (state != nullptr && state->operations.deleteWorld != nullptr)
    state->operations.deleteWorld(state->context, world);
}

int CmmWorldLoad(RixCmmState *state, const RixCmmProfileDesc *desc, uint32_t word,
                 RixCmmEngineWorld *worldOut) {
  if (state->operations.loadWorld == nullptr) {
    HostLog(RIX_LOG_ERROR, "CmmWorldLoad", "CMM world load failed; err: %d", -1);
    return 0;
  }
  RixCmmEngineWorld world = 0;
  uint32_t err = state->operations.loadWorld(state->context, desc, word, &world);
  if (err != 0 || world == 0) {
    HostLog(RIX_LOG_ERROR, "CmmWorldLoad", "CMM world load failed; err: %d",
            static_cast<int>(err));
    return 0;
  }
  *worldOut = world;
  return 1;
}

RixCmmWorld *RixCmmWorldAdd(RixCmmState *state, uint32_t sourceId, uint32_t destId,
                            const RixCmmProfileDesc *desc, uint32_t intent, uint32_t flags) {
  if (state == nullptr || desc == nullptr) return nullptr;
  if (WorldFind(state, sourceId, destId, intent, flags) != nullptr) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldAdd",
            "Colorworld already in table for given transform; sid: %u, did: %u", sourceId,
            destId);
    return nullptr;
  }
  if (desc->kind == RIX_CMM_DESC_ENGINE || desc->kind == RIX_CMM_DESC_RESOURCE) {
    RixCmmWorld *node = CmmWorldAdd(state, sourceId, destId, intent, flags, 0);
    if (node == nullptr) {
      HostLog(RIX_LOG_ERROR, "CmmWorldAddDefer",
              "Failed to add base color world node; sid: %u, did: %u", sourceId, destId);
      HostLog(RIX_LOG_ERROR, "RixCmmWorldAdd",
              "Colorworld could not be lazy loaded; sid: %u, did: %u", sourceId, destId);
      return nullptr;
    }
    node->descriptor = *desc;
    return node;
  }
  RixCmmEngineWorld world = 0;
  if (!CmmWorldLoad(state, desc, 0, &world)) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldAdd", "Colorworld could not be loaded; sid: %u, did: %u",
            sourceId, destId);
    return nullptr;
  }
  RixCmmWorld *node = CmmWorldAdd(state, sourceId, destId, intent, flags, world);
  if (node == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldAdd", "Failed to add colorworld to table; sid: %d, did: %d",
            static_cast<int>(sourceId), static_cast<int>(destId));
    CmmWorldDelete(state, world);
    return nullptr;
  }
  return node;
}

RixCmmWorld *RixCmmWorldGet(RixCmmState *state, uint32_t sourceId, uint32_t destId,
                            uint32_t intent, uint32_t flags) {
  if (state == nullptr) return nullptr;
  if (RixCmmWorld *node = WorldFind(state, sourceId, destId, intent, flags)) {
    if (node->world != 0) return node;
    RixCmmEngineWorld world = 0;
    if (!CmmWorldLoad(state, &node->descriptor, 0, &world)) {
      HostLog(RIX_LOG_ERROR, "RixCmmWorldGet",
              "Failed to defer-load colorworld; sid: %u, did: %u", sourceId, destId);
      return nullptr;
    }
    node->world = world;
    return node;
  }

  uint32_t sourceIndex = 0;
  if (!RixCmmProfileFind(state, sourceId, &sourceIndex)) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldGet", "Unable to locate source profile; uID: %u",
            sourceId);
    return nullptr;
  }
  uint32_t destIndex = 0;
  if (!RixCmmProfileFind(state, destId, &destIndex)) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldGet", "Unable to locate destination profile; uID: %u",
            destId);
    return nullptr;
  }

  RixCmmEngineWorld world = 0;
  if (!CmmWorldCreateEx(state, &state->profiles[sourceIndex].desc,
                        &state->profiles[destIndex].desc, intent, flags, &world)) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldGet", "Failed to create color world; sid: %u, did: %u",
            sourceId, destId);
    return nullptr;
  }
  RixCmmWorld *node = CmmWorldAdd(state, sourceId, destId, intent, flags, world);
  if (node == nullptr) {
    HostLog(RIX_LOG_ERROR, "RixCmmWorldGet",
            "Failed to add new colorworld to table; sid: %u, did: %d", sourceId,
            static_cast<int>(destId));
    CmmWorldDelete(state, world);
    return nullptr;
  }
  return node;
}

// --- Conversions -------------------------------------------------------------

int RixCmmConvertColor(RixCmmState *state, RixCmmWorld *world, const void *source,
                       void *destination) {
  if (state == nullptr || world == nullptr) return 0;
  uint32_t err = state->operations.convertColors == nullptr
                     ? 0xFFFFFFFFu
                     : state->operations.convertColors(state->context, world->world, source,
                                                       destination, 0);
  if (err != 0) {
    HostLog(RIX_LOG_ERROR, "RixCmmConvertColor",
            "CMM color conversion failed; sid: %u, did: %u, err: %d", world->sourceId,
            world->destId, static_cast<int>(err));
    return 0;
  }
  return 1;
}

int RixCmmConvertImage(RixCmmState *state, RixCmmWorld *world, const RixImage *source,
                       RixImage *destination) {
  if (state == nullptr || world == nullptr) return 0;
  uint32_t err = state->operations.convertImage == nullptr
                     ? 0xFFFFFFFFu
                     : state->operations.convertImage(state->context, world->world, source,
                                                      destination, 0);
  if (err != 0) {
    HostLog(RIX_LOG_ERROR, "RixCmmConvertImage",
            "CMM color conversion of image failed; sid: %u, did: %u, err: %d", world->sourceId,
            world->destId, static_cast<int>(err));
    return 0;
  }
  return 1;
}
