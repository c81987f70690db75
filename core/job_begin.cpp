// Job begin: COM, the job record, the print ticket, the spooler's job and
// driver information and printer data, the raster decision, alignment and
// the job-level bytes.
#include <cstring>
#include <new>
#include <string>

#include "cmn/cmn_stream_mem.h"
#include "cmn/cmn_transcode.h"
#include "core/api_guard.h"
#include "core/call_order.h"
#include "core/doc_name_match.h"
#include "core/output.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "core/ticket_options.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "winapi/codepage.h"
#include "winapi/com.h"
#include "winapi/spooler.h"

namespace {

const char kFunction[] = "RixJobBeginEx";

// The printer data value text, as the spooler keeps it (at most 520 bytes of
// UTF-16, so 260 characters).
constexpr DWORD kPrinterDataChars = 260;

class PrinterHandle {
 public:
  ~PrinterHandle() {
    if (handle_) ClosePrinter(handle_);
  }
  HANDLE *Out() { return &handle_; }
  HANDLE Get() const { return handle_; }
  BOOL Close() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return ClosePrinter(h);
  }

 private:
  HANDLE handle_ = nullptr;
};

wchar_t *CopyWide(const wchar_t *text) {
  size_t n = std::char_traits<wchar_t>::length(text);
  auto *copy = static_cast<wchar_t *>(PalMalloc((n + 1) * sizeof(wchar_t)));
  if (copy) std::memcpy(copy, text, (n + 1) * sizeof(wchar_t));
  return copy;
}

// The wide form of the state's UTF-8 printer name; empty when it has none or
// it does not convert.
std::wstring WidePrinterName(const char *name) {
  if (!name || !*name) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, name, -1, wide.data(), n) <= 0) return std::wstring();
  wide.resize(static_cast<size_t>(n - 1));
  return wide;
}

// Level 2 job information or level 5 driver information into a PalMalloc
// block; null when it cannot be had.
template <typename Info, typename Query>
Info *ReadSpoolerBlock(Query query) {
  DWORD needed = 0;
  query(nullptr, 0, &needed);
  if (needed == 0) return nullptr;
  auto *block = static_cast<BYTE *>(PalMalloc(needed));
  if (!block) return nullptr;
  DWORD got = 0;
  if (!query(block, needed, &got)) {
    PalFree(block);
    return nullptr;
  }
  return reinterpret_cast<Info *>(block);
}

// A REG_SZ printer data value; false when it is missing or of another type.
bool ReadPrinterString(HANDLE printer, const wchar_t *name, wchar_t (&text)[kPrinterDataChars]) {
  DWORD type = 0, needed = 0;
  std::memset(text, 0, sizeof(text));
  DWORD rc = GetPrinterDataW(printer, const_cast<LPWSTR>(name), &type,
                             reinterpret_cast<LPBYTE>(text), sizeof(text), &needed);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  size_t chars = needed / sizeof(wchar_t);
  text[chars < kPrinterDataChars ? chars : kPrinterDataChars - 1] = L'\0';
  return true;
}

// 0 is handled on its own (and reported in raster mode).
bool AlignmentUsable(uint32_t v) { return v == 0 || (v <= 0xFFFF && (v & (v - 1)) == 0); }

bool Equal(const wchar_t *a, const wchar_t *b) { return std::wcscmp(a, b) == 0; }

// The connector's copy of the ticket: 8-bit text up to its first zero
// byte, as the ticket reader would see it. A UTF-16 ticket holds a zero byte
// in nearly every unit, so cut there it would keep only its first character;
// it is kept whole instead, up to its first zero unit, and ends in one.
void KeepTicketCopy(RixState *state, const uint8_t *ticket, uint32_t size) {
  uint32_t encoding = cmnEncodingUnknown;
  {
    cmnStreamMem stream(const_cast<uint8_t *>(ticket), size, 1, false);
    if (!cmnTranscode::sniffEncoding(&stream, encoding)) encoding = cmnEncodingUnknown;
  }
  const bool utf16 = encoding == cmnEncodingUTF16LE;
  size_t n = 0;
  if (utf16) {
    while (n + 1 < size && (ticket[n] != 0 || ticket[n + 1] != 0)) n += 2;
  } else {
    const void *zero = std::memchr(ticket, 0, size);
    n = zero ? static_cast<size_t>(static_cast<const uint8_t *>(zero) - ticket) : size;
  }
  state->ticketCopy = static_cast<char *>(PalMalloc(n + 2));
  state->ticketCopyUtf16 = utf16;
  if (state->ticketCopy) {
    std::memcpy(state->ticketCopy, ticket, n);
    state->ticketCopy[n] = '\0';
    state->ticketCopy[n + 1] = '\0';
  }
}

// A ticket that cannot be read leaves the options as they were, so a job
// whose ticket asks for a private or encrypted job would go out in the
// clear: when its text names the private job storage, the job is withheld
// instead (nothing of it is sent, the job end fails). The line names no
// text of the ticket.
void WithholdUnreadablePrivateJob(RixState *state, const RixJobInfo *job) {
  if (!RixTicketNamesPrivateJob(job->ticket, job->ticketSize)) return;
  state->privateJobWithheld = 1;
  HostLog(RIX_LOG_ERROR, kFunction,
          "The unreadable print ticket asks for a private job: nothing of the job is sent");
}

void ReadSpooler(RixState *state, int32_t &result) {
  std::wstring printerName = WidePrinterName(state->printerName);
  PrinterHandle printer;
  if (printerName.empty() || !OpenPrinterW(printerName.data(), printer.Out(), nullptr)) {
    HostLog(RIX_LOG_WARNING, kFunction, "Unable to open printer; name: %s",
            state->printerName ? state->printerName : "");
    return;
  }
  const DWORD jobId = state->jobId;
  state->jobInfo = ReadSpoolerBlock<JOB_INFO_2W>([&](BYTE *b, DWORD n, DWORD *needed) {
    return GetJobW(printer.Get(), jobId, 2, b, n, needed);
  });
  if (!state->jobInfo) {
    HostLog(RIX_LOG_WARNING, kFunction, "Unable to get job info");
  } else {
    const wchar_t *document = state->jobInfo->pDocument;
    HostLog(RIX_LOG_TRACE, kFunction, "Document Name: %ls", document ? document : L"<null>");
  }
  state->driverInfo = ReadSpoolerBlock<DRIVER_INFO_5W>([&](BYTE *b, DWORD n, DWORD *needed) {
    return GetPrinterDriverW(printer.Get(), nullptr, 5, b, n, needed);
  });
  if (!state->driverInfo) HostLog(RIX_LOG_WARNING, kFunction, "Unable to get driver info");

  wchar_t text[kPrinterDataChars];
  if (ReadPrinterString(printer.Get(), L"ForceRasterMode", text)) {
    if (Equal(text, L"Vector"))
      state->rasterRequest = RIX_RASTER_DISABLED;
    else if (Equal(text, L"Raster"))
      state->rasterRequest = RIX_RASTER_FULL;
    else if (Equal(text, L"Auto"))
      state->rasterRequest = RIX_RASTER_AUTO;
    else
      HostLog(RIX_LOG_WARNING, kFunction, "Invalid value for ForceRasterMode; '%ls'", text);
  }
  if (ReadPrinterString(printer.Get(), L"WriteRaster", text)) {
    if (Equal(text, L"On"))
      state->dumpBands = 1;
    else if (Equal(text, L"Off"))
      state->dumpBands = 0;
    else
      HostLog(RIX_LOG_WARNING, kFunction, "Invalid value for WriteRaster; '%ls'", text);
  }
  if (ReadPrinterString(printer.Get(), L"WriteRasterDir", text)) {
    RixFreeField(state->dumpFolder);
    state->dumpFolder = CopyWide(text);
  }
  if (!printer.Close()) {
    HostLog(RIX_LOG_ERROR, kFunction, "Unable to close printer; name: %s", state->printerName);
    result = RIX_E_PRINTER;
  }
}

int32_t JobBegin(RixState *state, RixJobInfo *job) {
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  state->comInitialized = SUCCEEDED(hr) ? 1 : 0;
  HostLog(RIX_LOG_TRACE, kFunction, "ulJobID=%d", static_cast<int>(job->jobId));
  int32_t result = RIX_OK;

  // What a job holds lasts until its job end; an earlier job that never
  // ended leaves nothing of it to this one.
  RixReleaseJobData(state);
  RixLevelBegin(state, RIX_LEVEL_JOB);
  state->jobId = job->jobId;
  state->customNamesAllowed = job->customNamesAllowed ? 1 : 0;
  state->smartCard = job->smartCard ? 1 : 0;
  state->jobUserName = job->userName;
  state->jobDocumentName = job->documentName;
  if (job->modelName) {
    size_t n = std::char_traits<wchar_t>::length(job->modelName);
    if (n < RIX_MODEL_NAME_CHARS)
      std::memcpy(state->modelName, job->modelName, (n + 1) * sizeof(wchar_t));
  }
  state->hostSettings = job->settings;
  state->hostDuplexSetting = job->settings ? job->settings->HostDuplexSetting() : 1;
  state->jobUserToken = job->userToken;

  state->rasterRequest = RIX_RASTER_AUTO;
  const bool hasTicket = job->ticket != nullptr && job->ticketSize != 0;
  if (hasTicket) {
    int32_t ticket;
    try {
      ticket = RixReadPrintTicket(state, job);
    } catch (const std::bad_alloc &) {
      HostLog(RIX_LOG_ERROR, kFunction, "Unable to parse print ticket data");
      ticket = RIX_E_NO_MEMORY;
    } catch (...) {
      HostLog(RIX_LOG_ERROR, kFunction, "Unable to parse print ticket data");
      ticket = RIX_E_TICKET;
    }
    if (ticket != RIX_OK) {
      result = ticket == RIX_E_NO_MEMORY ? RIX_E_NO_MEMORY : RIX_E_TICKET;
      WithholdUnreadablePrivateJob(state, job);
    }
  }

  ReadSpooler(state, result);

  switch (state->rasterRequest) {
    case RIX_RASTER_FULL:
      state->rasterMode = 1;
      break;
    case RIX_RASTER_DISABLED:
      state->rasterMode = 0;
      break;
    case RIX_RASTER_AUTO:
      state->rasterMode =
          state->jobInfo && RixDocumentNameWantsRaster(state->docNamePatterns, state->jobInfo->pDocument)
              ? 1
              : 0;
      break;
    default:
      state->rasterMode = 0;
      break;
  }

  // The page rectangle is rounded to the alignment with a mask, which is
  // right only for powers of two, and the strip height is a 16-bit field: any
  // other alignment from the ticket is treated like 0 (named in a warning).
  const bool unusable = !AlignmentUsable(state->bandAlignH) || !AlignmentUsable(state->bandAlignV);
  if (unusable) {
    HostLog(RIX_LOG_WARNING, kFunction,
            "Band alignment is not a power of two up to 65535: Horizontal: %u, Vertical: %u; "
            "using 256 x 64.",
            state->bandAlignH, state->bandAlignV);
  }
  if (unusable || state->bandAlignH == 0 || state->bandAlignV == 0) {
    if (state->rasterMode) {
      HostLog(RIX_LOG_ERROR, kFunction,
              "Invalid Rastermode Alignment: Horizontal: %i, Vertical: %i.",
              static_cast<int>(state->bandAlignH), static_cast<int>(state->bandAlignV));
      result = RIX_E_NO_SERVICES;
    }
    state->bandAlignH = 256;
    state->bandAlignV = 64;
  }

  state->pjlHeaderPlaced = 0;
  state->streamHeaderReplaced = 0;

  if (job->data && job->dataSize != 0 && !ZemBufferWrite(state, job->data, job->dataSize)) {
    result = RIX_E_WRITE;
  } else if (!ZemBufferFlush(state)) {
    result = RIX_E_WRITE;
  }

  if (state->bigDataCollection && state->jobStorage == RIX_JOB_STORAGE_OFF && hasTicket &&
      !state->privateJobWithheld)
    KeepTicketCopy(state, job->ticket, job->ticketSize);
  return result;
}

}  // namespace

int32_t WINAPI RixJobBeginEx(RixState *state, RixJobInfo *job) {
  if (!state || !job) {
    HostLog(RIX_LOG_ERROR, kFunction, "Null state or job record");
    return RIX_E_NO_SERVICES;
  }
  return RixApiGuard(kFunction, RIX_E_WRITE, [&]() -> int32_t { return JobBegin(state, job); });
}
