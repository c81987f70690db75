// Job options from the job's print ticket: the ticket is parsed with the XML
// reader into a fresh print-ticket consumer, and when the parse succeeds the
// consumer's results become the job's options in the module state.
#include "core/ticket_options.h"

#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <string_view>

#include "cmn/cmn_stream_mem.h"
#include "core/rix_api.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "pal/pal.h"
#include "printticket/rix_hyb_xml_consumer.h"
#include "printticket/ticket_tables.h"
#include "xml/xml_namespace.h"
#include "xml/xml_reader.h"

namespace {

const char *const kFunction = "RixJobBeginEx";

// The patterns that put a job in raster mode when the ticket names none.
const wchar_t kDefaultDocNamePatterns[] = L"Microsoft PowerPoint \\- .*;.*\\.pdf";

// A PalMalloc copy of count characters; null when the allocation fails.
wchar_t *CopyText(const wchar_t *text, size_t count) {
  wchar_t *copy = static_cast<wchar_t *>(PalMalloc((count + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  if (count != 0) wmemcpy(copy, text, count);
  copy[count] = 0;
  return copy;
}

// Replaces an owned string field of the state; a failed copy leaves it
// empty. The old text came from a ticket too: cleared before it goes.
void SetText(wchar_t *&field, const wchar_t *text, size_t count) {
  FreeSecretText(field);
  field = CopyText(text, count);
}

void LogUnreadable(const char *detail) {
  HostLog(RIX_LOG_ERROR, kFunction, "Unable to parse print ticket data");
  if (detail != nullptr && *detail != 0) HostLog(RIX_LOG_ERROR, kFunction, "%s", detail);
}

// The reader's own message quotes the ticket around the fault, and PINs,
// access codes and names can stand anywhere in a broken ticket: only the
// line and the kind of failure reach the log.
void LogUnreadable(const xmlReader &reader) {
  HostLog(RIX_LOG_ERROR, kFunction, "Unable to parse print ticket data");
  const char *kind = reader.getFailureKind();
  HostLog(RIX_LOG_ERROR, kFunction, "Print ticket unreadable; line: %u, kind: %s",
          reader.getFailureLine(), *kind != 0 ? kind : "unknown");
}

}  // namespace

void RixCopyTicketOptions(RixState *state, const RixHybXmlConsumer &c) {
  state->rasterRequest = c.hybridRasterMode;
  switch (c.nullStripSkipping) {
    case 0:
      state->skipBlankBefore = 0;
      state->skipBlankAfter = 0;
      break;
    case 1:
      state->skipBlankBefore = 1;
      state->skipBlankAfter = 0;
      break;
    case 2:
      state->skipBlankBefore = 0;
      state->skipBlankAfter = 1;
      break;
    case 3:
      state->skipBlankBefore = 1;
      state->skipBlankAfter = 1;
      break;
    default:
      break;
  }
  state->bandAlignH = c.bandAlignH;
  state->bandAlignV = c.bandAlignV;
  state->rasterVersion = c.rasterVersion;
  state->reverseScanLines = c.reverseScanLines;
  state->tagPlaneVersion = c.tagPlaneVersion;
  state->colorMode = c.pageOutputColor;
  state->encryptedJob = c.encryptJob;
  state->pinToPrint = c.pinToPrint;
  state->jobStorage = c.jobStorage;
  if (state->jobStorage != 0) {
    state->customUserNameWanted = c.customUserName;
    state->customJobNameWanted = c.customJobName;
  }
  state->duplexLongEdge = c.duplex == 1 ? 1 : 0;
  state->duplexShortEdge = c.duplex == 2 ? 1 : 0;
  state->manualDuplex = c.manualDuplex;
  state->finishing = c.finishingRequested;
  state->ignoreDmInfo = c.ignoreDminfo;
  state->bigDataCollection = c.bigDataCollection;
  state->saddleStitch = c.saddleStitch;
  state->teqOption = c.ignoreTeqChanges;
  state->votMode = c.votMode;
  state->tabPrinting = c.tabValueGiven;
  // The tab value keeps the first non-zero value a job's ticket gave.
  if (state->tabValue == 0) state->tabValue = static_cast<int32_t>(c.tabValue);
  state->printQuality = c.printQualityMode;
  if (c.pin.length() != 0) SetText(state->pin, c.pin.c_str(), c.pin.length());
  if (c.accessCode.length() != 0) {
    SetText(state->votAccessCode, c.accessCode.c_str(), c.accessCode.length());
  }
  if (c.resourceKey.base != nullptr && c.resourceKey.count != 0) {
    SetText(state->credentialTarget, c.resourceKey.base, c.resourceKey.count);
  }
  if (c.jobName.length() != 0) SetText(state->customJobName, c.jobName.c_str(), c.jobName.length());
  if (c.userName.length() != 0) {
    SetText(state->customUserName, c.userName.c_str(), c.userName.length());
  }
  if (c.docNamesGiven) {
    if (c.docNames.base != nullptr) SetText(state->docNamePatterns, c.docNames.base, c.docNames.count);
  } else {
    SetText(state->docNamePatterns, kDefaultDocNamePatterns, wcslen(kDefaultDocNamePatterns));
  }
}

int32_t RixReadPrintTicket(RixState *state, const RixJobInfo *job) {
  if (state == nullptr || job == nullptr || job->ticket == nullptr || job->ticketSize == 0) {
    return RIX_OK;
  }
  RixHybXmlConsumer *consumer = nullptr;
  cmnStreamMem *stream = nullptr;
  xmlNamespaceTbl *table = nullptr;
  xmlReader *reader = nullptr;
  int32_t result = RIX_OK;
  xmlReader::ClearLastReport();
  try {
    consumer = new RixHybXmlConsumer();
    stream = new cmnStreamMem(const_cast<uint8_t *>(job->ticket), job->ticketSize, 1, false);
    table = new xmlNamespaceTbl(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
    reader = new xmlReader(L"TicketData", stream, table, xmlReader::FlagDropComments,
                           xmlReader::EncodingDetect, 8192);
    uint32_t parsed = consumer->parse(reader);
    if (parsed != xmlReader::ResultDone) {
      LogUnreadable(*reader);
      result = RIX_E_TICKET;
    } else {
      RixCopyTicketOptions(state, *consumer);
    }
  } catch (const std::exception &e) {
    // The reader could not even be built (a ticket whose encoding cannot be
    // told, memory exhaustion): the ticket is unreadable all the same.
    const char *detail = xmlReader::LastReport();
    LogUnreadable(reader == nullptr && detail[0] != 0 ? detail : e.what());
    result = RIX_E_TICKET;
  }
  delete reader;
  delete table;
  if (stream != nullptr) stream->release();
  delete consumer;
  // A report may quote the ticket around its fault.
  xmlReader::ClearLastReport();
  return result;
}

bool RixTicketNamesPrivateJob(const uint8_t *ticket, uint32_t size) {
  if (ticket == nullptr || size == 0) return false;
  static const char *const kKeywords[] = {"JobStoragePrivateSecure", "PrivateSecureEncryptJob",
                                          "PrivateSecurePINtoPrint", "JobStoragePIN"};
  const std::string_view text(reinterpret_cast<const char *>(ticket), size);
  for (const char *keyword : kKeywords) {
    const std::string_view ascii(keyword);
    // The same name as UTF-8 (ASCII) bytes, and as UTF-16 units in either
    // byte order.
    std::string little, big;
    for (char c : ascii) {
      little += c;
      little += '\0';
      big += '\0';
      big += c;
    }
    if (text.find(ascii) != std::string_view::npos || text.find(little) != std::string_view::npos ||
        text.find(big) != std::string_view::npos)
      return true;
  }
  return false;
}
