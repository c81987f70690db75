// The module state's lifecycle, the API table and the three small entries.
#include <openssl/crypto.h>

#include <cstring>

#include "core/api_guard.h"
#include "core/output.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "raster/cmm.h"
#include "raster/delta_row.h"
#include "winapi/lasterror.h"

namespace {

void FillApiTable(RixApiTable *api) {
  api->RixApiNoop = RixApiNoop;
  api->RixBand = RixBand;
  api->RixQuery = RixQuery;
  api->RixNotify = RixNotify;
  api->RixColorConvertEx = RixColorConvertEx;
  api->RixColorConvertImageEx = RixColorConvertImageEx;
  api->RixColorProfileAdd = RixColorProfileAdd;
  api->RixColorProfileRemove = RixColorProfileRemove;
  api->RixDocBeginEx = RixDocBeginEx;
  api->RixDocEndEx = RixDocEndEx;
  api->RixJobBeginEx = RixJobBeginEx;
  api->RixSheetBeginEx = RixSheetBeginEx;
  api->RixSideBeginEx = RixSideBeginEx;
  api->RixGetBandFormat = RixGetBandFormat;
  api->RixGetImageFormat = RixGetImageFormat;
  api->RixWrite = RixWrite;
  api->RixJobEnd = RixJobEnd;
  api->RixSheetEndEx = RixSheetEndEx;
  api->RixSideEnd = RixSideEnd;
}

}  // namespace

int32_t WINAPI RixInitialize(char *printerName, uint32_t hostContext, RixApiTable *api,
                             RixState **handle, uint32_t) {
  HostLog(RIX_LOG_TRACE, "RixInitialize", "called");
  if (!api || !handle) {
    // Nowhere to put the entries or the handle: no state is made.
    HostLog(RIX_LOG_ERROR, "RixInitialize", "Null API table or handle");
    if (handle) *handle = nullptr;
    return RIX_E_NO_SERVICES;
  }
  auto *state = static_cast<RixState *>(PalMalloc(sizeof(RixState)));
  if (!state) {
    HostLog(RIX_LOG_ERROR, "RixInitialize", "Could not allocate state object; err: %d",
            static_cast<int>(GetLastError()));
    return RIX_E_NO_MEMORY;
  }
  std::memset(static_cast<void *>(state), 0, sizeof(RixState));
  *handle = state;
  state->hostContext = hostContext;
  state->skipBlankAfter = 1;
  state->bandAlignH = 256;
  state->bandAlignV = 64;
  state->rasterVersion = 0x40000;
  state->tagPlaneVersion = 1;

  int32_t result = RIX_OK;
  if (!RixCmmInitialize(&state->cmm)) {
    HostLog(RIX_LOG_ERROR, "RixInitialize", "Failed to initialize color management.");
    result = RIX_E_CMM;
  } else if (!printerName) {
    HostLog(RIX_LOG_ERROR, "RixInitialize", "Null name");
    result = RIX_E_PRINTER;
  } else {
    if (char *comma = std::strchr(printerName, ',')) *comma = '\0';
    size_t length = std::strlen(printerName);
    state->printerName = static_cast<char *>(PalMalloc(length + 1));
    if (!state->printerName) {
      HostLog(RIX_LOG_ERROR, "RixInitialize", "Could not duplicate printer name; err: %d",
              static_cast<int>(GetLastError()));
      result = RIX_E_NO_MEMORY;
    } else {
      std::memcpy(state->printerName, printerName, length + 1);
    }
  }
  state->deltaRowState = DRCreateState();
  FillApiTable(api);
  if (result != RIX_OK) {
    RixDeinitialize(state);
    // The released state must not stay reachable through the handle.
    *handle = nullptr;
  }
  return result;
}

int32_t WINAPI RixDeinitialize(RixState *state) {
  HostLog(RIX_LOG_TRACE, "RixDeinitialize", "called");
  if (!state) return RIX_OK;
  if (state->deltaRowState) {
    DRDestroyState(state->deltaRowState);
    state->deltaRowState = nullptr;
  }
  RixFreeField(state->deltaRowWork.buffer);
  state->deltaRowWork.size = 0;
  RixFreeField(state->coderWork.buffer);
  state->coderWork.size = 0;
  RixFreeField(state->printerName);
  RixReleaseJobData(state);
  state->tabValue = 0;
  RixCmmTerminate(&state->cmm);
  // The output buffer still holds the last job's header (its hold key and
  // access code among it).
  OPENSSL_cleanse(state, sizeof(RixState));
  PalFree(state);
  return RIX_OK;
}

void WINAPI RixApiNoop(RixState *) {}

int32_t WINAPI RixNotify(RixState *, uint32_t code, uint32_t count, uint32_t) {
  if (code == 1)
    HostLog(RIX_LOG_TRACE, "RixNotify", "Please flip and re-insert %u sheets for back-side printing",
            count);
  return RIX_OK;
}

int32_t WINAPI RixWrite(RixState *state, uint32_t size, const void *bytes) {
  return RixApiGuard("RixWrite", RIX_E_WRITE, [&]() -> int32_t {
    return JobDataWrite(state, bytes, size) ? RIX_OK : RIX_E_WRITE;
  });
}
