// The module state: one record per initialisation, the handle of every API
// call. Field order follows the state's table; the record is the module's
// own (no binary layout is promised to the host).
#pragma once

#include <cstdint>

#include "core/rix_api.h"
#include "winapi/spooler.h"

#include "raster/cmm.h"
#include "raster/coder_frontends.h"

struct DRCompressionState;
class cmnFileTempStream;

enum : uint32_t { RIX_OUTPUT_BUFFER_SIZE = 4096, RIX_MODEL_NAME_CHARS = 260 };

// Job storage values.
enum : uint32_t {
  RIX_JOB_STORAGE_OFF = 0,
  RIX_JOB_STORAGE_PROOF_AND_HOLD = 1,
  RIX_JOB_STORAGE_PERSONAL = 2,
  RIX_JOB_STORAGE_QUICK_COPY = 3,
  RIX_JOB_STORAGE_STORED = 4,
};

// Raster request of a job (from the ticket, overridden by the printer data).
enum : uint32_t { RIX_RASTER_AUTO = 0, RIX_RASTER_DISABLED = 1, RIX_RASTER_FULL = 2 };

struct RixState {
  uint32_t hostContext;
  char *printerName;               // owned, UTF-8, cut at its first ','
  uint32_t jobId;
  uint32_t sideCount;
  uint32_t sheetCount;
  uint32_t documentCount;
  uint32_t backSide;
  uint32_t bandFormat4;
  uint8_t outputBuffer[RIX_OUTPUT_BUFFER_SIZE];
  uint32_t fillCount;              // bytes pending in the output buffer
  uint32_t rasterMode;             // 1 vendor-unique raster blocks, 0 PCL XL images
  uint32_t pageTop;
  uint32_t pageBottom;
  RixCoderWork coderWork;          // owned: the seed-row and Lumvex front-ends' buffer
  RixCoderWork deltaRowWork;       // owned: the delta-row coder's buffer
  DRCompressionState *deltaRowState;  // owned
  uint32_t skipBlankBefore;
  uint32_t skipBlankAfter;         // default 1
  uint32_t bandAlignH;             // default 256
  uint32_t bandAlignV;             // default 64
  JOB_INFO_2W *jobInfo;            // owned copy, per job
  DRIVER_INFO_5W *driverInfo;      // owned copy, per job
  uint32_t pageOriginX;
  uint32_t pageOriginY;
  uint32_t pjlHeaderPlaced;        // per job
  uint32_t streamHeaderReplaced;   // per job
  uint32_t encryptedJob;           // per job
  uint32_t pinToPrint;             // per job
  uint32_t jobStorage;             // RIX_JOB_STORAGE_*
  uint32_t colorMode;              // 0 greyscale, 1 monochrome, 2 colour
  uint32_t rasterVersion;          // default 0x40000
  uint32_t tagPlaneVersion;        // default 1
  uint32_t reverseScanLines;
  wchar_t *docNamePatterns;        // owned, per job
  uint32_t xResolution;
  uint32_t yResolution;
  uint32_t customUserNameWanted;   // per job
  uint32_t customJobNameWanted;    // per job
  cmnFileTempStream *jobSpool;     // owned, the encrypted job's spool stream
  wchar_t *pin;                    // owned, per job
  wchar_t *credentialTarget;       // owned, per job
  wchar_t *password;               // owned, per job
  uint32_t landscape;
  uint32_t duplexLongEdge;         // per job
  uint32_t duplexShortEdge;        // per job
  uint32_t manualDuplex;           // per job
  uint32_t longEdgeFeed;
  uint32_t shortEdgeFeed;
  RixCmmState cmm;
  uint32_t dumpBands;
  wchar_t *dumpFolder;             // owned
  uint32_t finishing;              // per job
  char *ticketCopy;                // owned, per job
  uint32_t ticketCopyUtf16;        // per job: the copy is UTF-16LE, ended by a zero unit
  uint32_t ignoreDmInfo;           // per job
  uint32_t bigDataCollection;      // per job
  uint32_t saddleStitch;           // per job
  uint32_t comInitialized;
  uint32_t teqOption;              // per job
  HANDLE jobUserToken;             // the host's, not owned
  uint32_t votMode;                // per job: 0 off, 1 access code
  wchar_t *votAccessCode;          // owned
  uint32_t tabPrinting;            // per job
  int32_t tabValue;                // keeps the first non-zero value
  uint32_t printQuality;           // 1..7, per job
  wchar_t *customJobName;          // owned, per job
  wchar_t *customUserName;         // owned, per job
  wchar_t modelName[RIX_MODEL_NAME_CHARS];
  const wchar_t *jobUserName;      // the host's, not owned
  const wchar_t *jobDocumentName;  // the host's, not owned
  uint32_t hostDuplexSetting;
  RixHostSettings *hostSettings;   // the host's, not owned
  uint32_t customNamesAllowed;     // per job
  uint32_t smartCard;              // per job
  // Work value of the job begin: the ticket's raster request, then the
  // printer data's override (RIX_RASTER_*).
  uint32_t rasterRequest;
  // Set by the first output write of a job that fails; the job end reports
  // it, so a job with a hole in its stream never ends as a success.
  uint32_t writeFailed;            // per job
  // Set when the job's ticket could not be read but names the private job
  // storage: its privacy settings are unknown, so nothing of the job is
  // sent and the job end fails.
  uint32_t privateJobWithheld;     // per job
  uint32_t openLevels;             // RIX_LEVEL_* of the calls begun and not ended
};

// Frees a block the state owns (PalMalloc).
void RixFreeOwned(const void *block);

// Frees an owned field of the state and clears it.
template <typename T>
void RixFreeField(T *&field) {
  RixFreeOwned(field);
  field = nullptr;
}

// Clears a text taken from the ticket or the credential store (PIN,
// password, access code, names) before freeing it, and clears the field.
void FreeSecretText(wchar_t *&field);
// The job's ticket copy holds the ticket's PIN, passcode and access code:
// cleared before it is freed.
void FreeTicketCopy(RixState *state);

// Releases everything a job holds in the state until its job end: the job
// and driver information, the job's strings (secrets cleared first), its
// spool stream and its per-job flags. The job end releases them; a job begin releases what an
// earlier job that never ended left; RixDeinitialize releases what is still
// held. A new per-job field is released here and nowhere else.
void RixReleaseJobData(RixState *state);
