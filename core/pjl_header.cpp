// The module's PJL job header: job accounting, names, identity, hold,
// colour, per-copy media and quality lines, placed in the host's prologue
// just before its language switch.
//
// Every value that comes from outside the module (ticket values, spooler
// and host names) lands inside a PJL line; a quote, CR, LF or other control
// character in it would let the submitter end the line and add PJL
// commands of their own. Such characters become blanks, and values are
// bounded, before they are formatted.
#include "core/pjl_header.h"

#include <cstring>
#include <new>

#include "cmn/cmn_error.h"
#include "cmn/cmn_string.h"
#include "core/output.h"
#include "core/rix_state.h"
#include "host/host_services.h"
#include "winapi/codepage.h"
#include "winapi/computer.h"
#include "winapi/guid.h"
#include "winapi/netapi.h"
#include "winapi/version.h"
#include "winapi/wintime.h"
#include "xml/xml_cleared.h"

namespace {

constexpr uint32_t kNameBytes = 260;     // converted names
constexpr size_t kMaxWideValue = 255;    // PIN and per-copy items
const char kRenderVersion[] = "24.3.1400.1947";

bool UnsafeInPjlValue(unsigned c) { return c < 0x20 || c == 0x7F || c == '"'; }

void MakePjlSafe(char *text) {
  for (char *p = text; *p != '\0'; ++p)
    if (UnsafeInPjlValue(static_cast<unsigned char>(*p))) *p = ' ';
}

// A name converted into a 260-byte buffer; absent or too long gives an
// empty name.
struct ConvertedName {
  char text[kNameBytes];
  ConvertedName(const wchar_t *name, UINT codePage) {
    text[0] = '\0';
    if (name == nullptr) return;
    if (WideCharToMultiByte(codePage, 0, name, -1, text, kNameBytes, nullptr, nullptr) <= 0)
      text[0] = '\0';
    MakePjlSafe(text);
  }
};

// A wide value for a "%ls" conversion: bounded, control characters and
// quotes blanked, and characters the 8-bit output cannot hold as '?'.
struct SafeWideValue {
  wchar_t text[kMaxWideValue + 1];
  SafeWideValue(const wchar_t *value, size_t count) {
    size_t n = count < kMaxWideValue ? count : kMaxWideValue;
    for (size_t i = 0; i < n; ++i) {
      unsigned c = static_cast<unsigned>(value[i]);
      text[i] = UnsafeInPjlValue(c) ? L' ' : c > 0xFF ? L'?' : value[i];
    }
    text[n] = L'\0';
  }
  explicit SafeWideValue(const wchar_t *value)
      : SafeWideValue(value, value != nullptr ? wcslen(value) : 0) {}
};

bool PendingHolds(const RixState *state, const char *what) {
  size_t n = strlen(what);
  const uint8_t *bytes = state->outputBuffer;
  uint32_t fill = state->fillCount;
  if (fill < n) return false;
  for (uint32_t i = 0; i + n <= fill; ++i)
    if (memcmp(bytes + i, what, n) == 0) return true;
  return false;
}

// The job time: the spooler's submission time in local time, or now.
SYSTEMTIME JobTime(const RixState *state) {
  SYSTEMTIME t{};
  if (state->jobInfo != nullptr) {
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &state->jobInfo->Submitted, &t))
      t = state->jobInfo->Submitted;
  } else {
    GetLocalTime(&t);
  }
  return t;
}

void AppendUserName(cmnStringA &text, const char *userName) {
  text.format("@PJL SET JOBATTR=\"JobAcct1=%s\"\n", userName);
}

void AppendMachineName(cmnStringA &text, const RixState *state) {
  if (state->jobInfo != nullptr) {
    ConvertedName machine(state->jobInfo->pMachineName, CP_UTF8);
    text.format("@PJL SET JOBATTR=\"JobAcct2=%s\"\n", machine.text);
    return;
  }
  wchar_t dns[kNameBytes];
  DWORD size = kNameBytes;
  const wchar_t *name = GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, dns, &size)
                            ? dns
                            : nullptr;
  ConvertedName machine(name, CP_UTF8);
  text.format("@PJL SET JOBATTR=\"JobAcct2=%s\"\n", machine.text);
}

void AppendDomain(cmnStringA &text) {
  LPWSTR joinName = nullptr;
  NETSETUP_JOIN_STATUS status = NetSetupUnknownStatus;
  if (NetGetJoinInformation(nullptr, &joinName, &status) != NERR_Success) return;
  if (status == NetSetupDomainName) {
    ConvertedName domain(joinName, CP_ACP);
    text.format("@PJL SET JOBATTR=\"JobAcct3=%s\"\n", domain.text);
  } else if (status == NetSetupWorkgroupName) {
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (GetComputerNameW(computer, &size)) {
      ConvertedName name(computer, CP_ACP);
      text.format("@PJL SET JOBATTR=\"JobAcct3=%s\"\n", name.text);
    }
  }
  NetApiBufferFree(joinName);
}

void AppendJobGuid(cmnStringA &text) {
  GUID guid;
  wchar_t braced[40];
  if (CoCreateGuid(&guid) != S_OK || StringFromGUID2(guid, braced, 40) != 39) return;
  braced[37] = L'\0';  // drop the closing brace; the opening one is skipped below
  ConvertedName plain(braced + 1, CP_ACP);
  text.format("@PJL SET JOBATTR=\"JobAcct5=%s\"\n", plain.text);
}

void AppendDmInfo(cmnStringA &text, const SYSTEMTIME &t) {
  text.format("@PJL DMINFO ASCIIHEX=\"0400040101020D10100115");
  PjlAppendAsciiHexDigits(t.wYear, 4, text);
  PjlAppendAsciiHexDigits(t.wMonth, 2, text);
  PjlAppendAsciiHexDigits(t.wDay, 2, text);
  PjlAppendAsciiHexDigits(t.wHour, 2, text);
  PjlAppendAsciiHexDigits(t.wMinute, 2, text);
  PjlAppendAsciiHexDigits(t.wSecond, 2, text);
  text.format("\"\n");
}

void AppendUserNameLine(cmnStringA &text, const RixState *state, const char *userName) {
  bool hostHasIt = PendingHolds(state, "@PJL SET USERNAME=");
  if (state->customUserNameWanted && state->customNamesAllowed && !hostHasIt) {
    ConvertedName custom(state->customUserName, CP_UTF8);
    text.format("@PJL SET USERNAME=\"%s\"\n", custom.text);
  } else if (!state->customUserNameWanted || !hostHasIt) {
    text.format("@PJL SET USERNAME=\"%s\"\n", userName);
  }
}

void AppendJobNameLine(cmnStringA &text, const RixState *state) {
  bool hostHasIt = PendingHolds(state, "@PJL SET JOBNAME=");
  if (state->customJobNameWanted && state->customNamesAllowed && !hostHasIt) {
    ConvertedName custom(state->customJobName, CP_UTF8);
    text.format("@PJL SET JOBNAME=\"%s\"\n", custom.text);
    return;
  }
  if (state->customJobNameWanted && hostHasIt) return;
  const wchar_t *document =
      state->jobInfo != nullptr ? state->jobInfo->pDocument : state->jobDocumentName;
  if (state->jobInfo == nullptr && document == nullptr) return;
  // Line feeds in a title become blanks (so do the other control
  // characters, which MakePjlSafe blanks).
  ConvertedName name(document, CP_UTF8);
  text.format("@PJL SET JOBNAME=\"%s\"\n", name.text);
}

void AppendIdentity(cmnStringA &text, const RixState *state) {
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof version;
  if (GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&version))) {
    text.format("@PJL SET JOBATTR=\"OS = Windows\"\n");
    text.format("@PJL SET JOBATTR=\"OS Version = %i.%i.%i.%i\"\n",
                static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
                static_cast<int>(version.dwBuildNumber), static_cast<int>(version.wProductType));
  }
  if (state->driverInfo != nullptr) {
    ConvertedName driver(state->driverInfo->pName, CP_ACP);
    text.format("@PJL SET JOBATTR=\"Render Name = %s\"\n", driver.text);
    text.format("@PJL SET JOBATTR=\"Render Version = %s\"\n", kRenderVersion);
  }
  if (state->jobInfo == nullptr) {
    ConvertedName model(state->modelName, CP_ACP);
    text.format("@PJL SET JOBATTR=\"Render Name = %s\"\n", model.text);
    text.format("@PJL SET JOBATTR=\"Render Version = %s\"\n", kRenderVersion);
  }
}

void AppendHoldKey(cmnStringA &text, const RixState *state) {
  SafeWideValue pin(state->pin);
  text.format("@PJL SET HOLDKEY=\"%ls\"\n", pin.text);
}

void AppendHold(cmnStringA &text, const RixState *state) {
  switch (state->jobStorage) {
    case RIX_JOB_STORAGE_OFF:
      text.format("@PJL SET HOLD=OFF\n");
      break;
    case RIX_JOB_STORAGE_PROOF_AND_HOLD:
      text.format("@PJL SET HOLD=PROOF\n");
      break;
    case RIX_JOB_STORAGE_PERSONAL:
      if (!state->pinToPrint && !state->encryptedJob)
        text.format("@PJL SET HOLD=PROOF\n");
      else if (state->smartCard)
        text.format("@PJL SET HOLD=OFF\n");
      else
        text.format("@PJL SET HOLD=ON\n");
      if (state->pinToPrint && state->customNamesAllowed &&
          !PendingHolds(state, "@PJL SET HOLDKEY="))
        AppendHoldKey(text, state);
      text.format("@PJL SET HOLDTYPE=PRIVATE\n");
      break;
    case RIX_JOB_STORAGE_QUICK_COPY:
      text.format("@PJL SET HOLD=ON\n");
      text.format("@PJL SET HOLDTYPE=PUBLIC\n");
      break;
    case RIX_JOB_STORAGE_STORED:
      text.format(state->smartCard ? "@PJL SET HOLD=OFF\n" : "@PJL SET HOLD=STORE\n");
      if (state->pinToPrint || (state->encryptedJob && !state->smartCard))
        text.format("@PJL SET HOLDTYPE=PRIVATE\n");
      if (state->pinToPrint && state->customNamesAllowed) AppendHoldKey(text, state);
      break;
    default:
      break;
  }
}

void AppendColorMode(cmnStringA &text, uint32_t colorMode) {
  static const char *const kLines[] = {
      "@PJL SET GRAYSCALE=COMPOSITE\n@PJL SET PLANESINUSE=1\n",
      "@PJL SET GRAYSCALE=BLACKONLY\n@PJL SET PLANESINUSE=1\n",
      "@PJL SET GRAYSCALE=OFF\n@PJL SET PLANESINUSE=3\n",
  };
  if (colorMode < 3) text.format("%s", kLines[colorMode]);
}

// One "@PJL SET <key><i>=<item>" line for each of the first n items of a
// ','-separated list.
void AppendPerCopyList(cmnStringA &text, const char *key, const wchar_t *list, int32_t n) {
  if (list == nullptr) return;
  const wchar_t *item = list;
  for (int32_t i = 1; i <= n; ++i) {
    const wchar_t *end = wcschr(item, L',');
    size_t count = end != nullptr ? static_cast<size_t>(end - item) : wcslen(item);
    SafeWideValue value(item, count);
    text.format("@PJL SET %s%d=%ls\n", key, static_cast<int>(i), value.text);
    if (end == nullptr) break;
    item = end + 1;
  }
}

void AppendPerCopyMedia(cmnStringA &text, RixHostSettings *settings) {
  RixHostListHolder *holder = settings->ListHolder();
  if (holder == nullptr) return;
  int32_t copies = holder->CopyCount();
  holder = settings->ListHolder();
  if (holder != nullptr) AppendPerCopyList(text, "MEDIASOURCEFORCOPY", holder->MediaSources(), copies);
  holder = settings->ListHolder();
  if (holder != nullptr) AppendPerCopyList(text, "MEDIATYPEFORCOPY", holder->MediaTypes(), copies);
  holder = settings->ListHolder();
  if (holder != nullptr) AppendPerCopyList(text, "COPIESFORCOPY", holder->Copies(), copies);
}

void AppendPrintQuality(cmnStringA &text, uint32_t quality) {
  static const char *const kValues[] = {"DRAFT", "NORMAL", "BEST", "MAX",
                                        "TESSALINE", "HIGHSPEED", "DEPLETED"};
  if (quality >= 1 && quality <= 7) text.format("@PJL SET PRINTQUALITY=%s\n", kValues[quality - 1]);
}

void BuildHeader(cmnStringA &text, RixState *state) {
  const SYSTEMTIME jobTime = JobTime(state);
  ConvertedName userName(state->jobInfo != nullptr ? state->jobInfo->pUserName
                                                   : state->jobUserName,
                         CP_UTF8);

  text.format("@PJL SET STRINGCODESET=UTF8\n");
  AppendUserName(text, userName.text);
  AppendMachineName(text, state);
  AppendDomain(text);
  text.format("@PJL SET JOBATTR=\"JobAcct4=%04i%02i%02i%02i%02i%02i\"\n",
              static_cast<int>(jobTime.wYear), static_cast<int>(jobTime.wMonth),
              static_cast<int>(jobTime.wDay), static_cast<int>(jobTime.wHour),
              static_cast<int>(jobTime.wMinute), static_cast<int>(jobTime.wSecond));
  AppendJobGuid(text);
  text.format("@PJL SET JOBATTR=\"JobAcct9=\"\n");
  if (!state->ignoreDmInfo) AppendDmInfo(text, jobTime);
  AppendUserNameLine(text, state, userName.text);
  AppendJobNameLine(text, state);
  AppendIdentity(text, state);

  if (state->manualDuplex && state->hostDuplexSetting == 2) {
    text.format("@PJL SET ENHANCEDMANUALDUPLEX=ON\n");
    if (state->duplexLongEdge)
      text.format("@PJL SET BINDING = LONGEDGE\n");
    else if (state->duplexShortEdge)
      text.format("@PJL SET BINDING = SHORTEDGE\n");
  }
  text.format("@PJL SET FASTPAGEFIRST=YES\n");
  if (state->votMode == 1) {
    ConvertedName code(state->votAccessCode, CP_ACP);
    if (code.text[0] != '\0') text.format("@PJL SET JOBATTR=\"JobAcct17=%s\"\n", code.text);
  }
  if (state->tabPrinting != 0 && state->tabValue != 0)
    text.format("@PJL SET PUBLISHINGOPTION=\"TAB_%d\"\n", static_cast<int>(state->tabValue));
  AppendHold(text, state);
  AppendColorMode(text, state->colorMode);

  RixHostSettings *settings = state->hostSettings;
  if (settings != nullptr && settings->PerCopyListsQuery()) AppendPerCopyMedia(text, settings);
  AppendPrintQuality(text, state->printQuality);

  bool orientation = settings != nullptr && settings->OrientationQuery();
  if (orientation && state->hostDuplexSetting == 1)
    text.format("@PJL SET ENHANCEDORIENTATION= TRUE\n");
  if ((state->hostDuplexSetting != 2 || !orientation) && state->finishing)
    text.format("@PJL SET CONTENTORIENTATION=%s\n", state->landscape ? "LANDSCAPE" : "PORTRAIT");
}

}  // namespace

void PjlAppendAsciiHexDigits(uint32_t value, uint32_t width, cmnStringA &text) {
  if (width > 4) return;
  // Decimal digits, with a leading '0' for a single digit.
  char digits[12];
  uint32_t n = 0;
  char reversed[12];
  do {
    reversed[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  if (n == 1) reversed[n++] = '0';
  for (uint32_t i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
  for (uint32_t i = 0; i < width && i < n; ++i)
    text.format("%02X", static_cast<unsigned>(static_cast<unsigned char>(digits[i])));
}

int32_t WritePjlJobHeader(RixState *state) {
  // The header carries the ticket's hold key, access code and names.
  xmlClearedString<char, wchar_t> text;
  try {
    BuildHeader(text, state);
  } catch (const cmnException &e) {
    HostLog(RIX_LOG_ERROR, "WritePjlJobHeader", "Exception - %s", e.what());
    return e.code == cmnErrOutOfMemory ? RIX_E_NO_MEMORY : RIX_E_WRITE;
  }
  return ZemBufferWrite(state, text.c_str(), text.length()) ? RIX_OK : RIX_E_WRITE;
}
