// Document, sheet and side calls: the host's page-description bytes for each
// level go to the output in order; the first side of a job gets the PJL job
// header at the language switch and the module's own stream-header line.
#include <cstring>
#include <string>

#include "core/api_guard.h"
#include "core/call_order.h"
#include "core/output.h"
#include "core/pjl_header.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "host/module_handle.h"
#include "raster/cmm.h"

namespace {

constexpr char kPjlSwitch[] = "@PJL ENTER LANGUAGE";            // 19 bytes
constexpr char kStreamHeader[] = ") QZ-PCL XL";                 // 11 bytes
constexpr char kRasterHeaderLine[] = ") QZ-PCL XL;3;0;Comment PCL-XL Sparveld generator\n";
constexpr char kImageHeaderLine[] =
    ") QZ-PCL XL;3;0;Comment PCL-XL image writer of the QZ print module.\n";
constexpr uint32_t kPjlSwitchLength = sizeof(kPjlSwitch) - 1;
constexpr uint32_t kStreamHeaderLength = sizeof(kStreamHeader) - 1;
static_assert(kPjlSwitchLength == 19 && kStreamHeaderLength == 11);
static_assert(sizeof(kRasterHeaderLine) - 1 == 50);
static_assert(sizeof(kImageHeaderLine) - 1 == 68);
static_assert(std::char_traits<char>::compare(kImageHeaderLine, ") QZ-PCL XL;3;0;Comment ", 24) == 0);

// The first offset at which bytes hold the marker with at least one more
// byte after it; n when there is none.
uint32_t FindMarker(const uint8_t *bytes, uint32_t n, const char *marker, uint32_t length) {
  if (n <= length) return n;
  for (uint32_t at = 0; at + length < n; ++at)
    if (std::memcmp(bytes + at, marker, length) == 0) return at;
  return n;
}

// Copies the level's bytes when there are any (a record without bytes has
// nothing to copy); false when the copy failed.
bool CopyLevelBytes(RixState *state, const uint8_t *bytes, uint32_t size) {
  return size == 0 || bytes == nullptr || ZemBufferWrite(state, bytes, size);
}

// A call without its state or record cannot do anything sensible.
bool MissingArgument(const char *function, const void *state, const void *record) {
  if (state && record) return false;
  HostLog(RIX_LOG_ERROR, function, "Null state or record");
  return true;
}

}  // namespace

int32_t WINAPI RixDocBeginEx(RixState *state, RixDocInfo *doc) {
  if (MissingArgument("RixDocBeginEx", state, doc)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB, "RixDocBeginEx")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixDocBeginEx", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixDocBeginEx", "uCopies=%d", doc->copies);
    RixLevelBegin(state, RIX_LEVEL_DOCUMENT);
    int32_t result = RIX_OK;
    if (doc->format4Flag == 0) state->bandFormat4 = 1;
    int keepPrebuilt = 1;
    if (!RixCmmModuleActivate(&state->cmm, nullptr, &keepPrebuilt)) {
      HostLog(RIX_LOG_ERROR, "RixDocBeginEx", "Failed to activate CMM backend");
      result = RIX_E_CMM;
    } else if (!ProfilesInit(&state->cmm, RixModuleHandle())) {
      result = RIX_E_CMM;
    }
    if (!CopyLevelBytes(state, doc->data, doc->dataSize)) result = RIX_E_WRITE;
    return result;
  });
}

int32_t WINAPI RixDocEndEx(RixState *state, RixDocInfo *doc) {
  if (MissingArgument("RixDocEndEx", state, doc)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT, "RixDocEndEx")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixDocEndEx", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixDocEndEx", "ulOemSize=%ld", static_cast<long>(doc->oemSize));
    int32_t result = CopyLevelBytes(state, doc->data, doc->dataSize) ? RIX_OK : RIX_E_WRITE;
    ProfilesRemove(&state->cmm);
    RixLevelEnd(state, RIX_LEVEL_DOCUMENT);
    state->sideCount = 0;
    state->sheetCount = 0;
    state->documentCount += 1;
    return result;
  });
}

int32_t WINAPI RixSheetBeginEx(RixState *state, RixSheetInfo *sheet) {
  if (MissingArgument("RixSheetBeginEx", state, sheet)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT, "RixSheetBeginEx")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixSheetBeginEx", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixSheetBeginEx", "uCopies=%d  sBin=%d", sheet->copies,
            static_cast<int>(sheet->inputBin));
    int32_t result = CopyLevelBytes(state, sheet->data, sheet->dataSize) ? RIX_OK : RIX_E_WRITE;
    RixLevelBegin(state, RIX_LEVEL_SHEET);
    state->backSide = 0;
    state->landscape = sheet->width > sheet->height ? 1 : 0;
    return result;
  });
}

int32_t WINAPI RixSheetEndEx(RixState *state, RixSheetInfo *sheet) {
  if (MissingArgument("RixSheetEndEx", state, sheet)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT | RIX_LEVEL_SHEET, "RixSheetEndEx")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixSheetEndEx", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixSheetEndEx", "%s", "");
    int32_t result = CopyLevelBytes(state, sheet->data, sheet->dataSize) ? RIX_OK : RIX_E_WRITE;
    RixLevelEnd(state, RIX_LEVEL_SHEET);
    state->sheetCount += 1;
    return result;
  });
}

int32_t WINAPI RixSideBeginEx(RixState *state, RixSideInfo *side) {
  if (MissingArgument("RixSideBeginEx", state, side)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT | RIX_LEVEL_SHEET, "RixSideBeginEx")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixSideBeginEx", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixSideBeginEx", "back_side=%s", state->backSide ? "TRUE" : "FALSE");
    RixLevelBegin(state, RIX_LEVEL_SIDE);
    int32_t result = RIX_OK;
    const uint8_t *bytes = side->data;
    const uint32_t n = bytes ? side->dataSize : 0;
    if (n != 0) {
      const uint32_t pjlAt =
          state->pjlHeaderPlaced ? n : FindMarker(bytes, n, kPjlSwitch, kPjlSwitchLength);
      uint32_t headerAt = n, lineEnd = n;
      if (!state->streamHeaderReplaced) {
        headerAt = FindMarker(bytes, n, kStreamHeader, kStreamHeaderLength);
        if (headerAt < n) {
          const void *lf = std::memchr(bytes + headerAt, '\n', n - headerAt);
          lineEnd = lf ? static_cast<uint32_t>(static_cast<const uint8_t *>(lf) - bytes) : n;
        }
      }
      uint32_t start = 0;
      if (pjlAt < n) {
        bool ok = ZemBufferWrite(state, bytes, pjlAt);
        if (ok && side->writePjlHeader) ok = WritePjlJobHeader(state) == RIX_OK;
        if (!ok) result = RIX_E_WRITE;
        start = pjlAt;
        state->pjlHeaderPlaced = 1;
      }
      if (headerAt < n && lineEnd < n && headerAt > start) {
        bool ok = ZemBufferWrite(state, bytes + start, headerAt - start);
        if (state->rasterMode)
          ok = ZemBufferWrite(state, kRasterHeaderLine, sizeof(kRasterHeaderLine) - 1) && ok;
        else
          ok = ZemBufferWrite(state, kImageHeaderLine, sizeof(kImageHeaderLine) - 1) && ok;
        if (!ok) result = RIX_E_WRITE;
        start = lineEnd + 1;
        state->streamHeaderReplaced = 1;
      }
      if (start < n && !ZemBufferWrite(state, bytes + start, n - start)) result = RIX_E_WRITE;
    }
    if (state->rasterMode) {
      side->flags |= 2;
      for (RixSideElement *e = side->elements; e; e = e->next) e->flags |= 0x10;
    }
    state->pageOriginX = static_cast<uint32_t>(side->originX);
    state->pageOriginY = static_cast<uint32_t>(side->originY);
    if (result == RIX_OK && !ZemBufferFlush(state)) result = RIX_E_WRITE;
    return result;
  });
}

int32_t WINAPI RixSideEnd(RixState *state, RixSideInfo *side) {
  if (MissingArgument("RixSideEnd", state, side)) return RIX_E_NO_SERVICES;
  if (!RixLevelsAre(state, RIX_LEVEL_JOB | RIX_LEVEL_DOCUMENT | RIX_LEVEL_SHEET | RIX_LEVEL_SIDE, "RixSideEnd")) return RIX_E_NO_SERVICES;
  return RixApiGuard("RixSideEnd", RIX_E_WRITE, [&]() -> int32_t {
    HostLog(RIX_LOG_TRACE, "RixSideEnd", "called");
    bool copied = CopyLevelBytes(state, side->data, side->dataSize);
    RixLevelEnd(state, RIX_LEVEL_SIDE);
    state->sideCount += 1;
    state->backSide = 1;
    if (!copied) return RIX_E_WRITE;
    return ZemBufferFlush(state) ? RIX_OK : RIX_E_WRITE;
  });
}
