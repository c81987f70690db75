// The connector launcher.
//
// Safe forms kept here: the program is started with its full path as the
// application name, and every variable part of its command line is quoted
// and escaped by the Windows rules, so no blank or quote in a path or name
// changes the arguments the connector receives; the program is taken from
// the driver's dependent files only under its own file name, in the
// driver's folder or one below it; nothing is started (and no ticket file
// written) without the job user's token, and the thread's impersonation
// always ends with the launch; the ticket copy is written without the
// values of its secret parameters.
#include "core/connector.h"

#include <openssl/crypto.h>

#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/job_end_seams.h"
#include "core/rix_state.h"
#include "winapi/utf16.h"

namespace {

// Clears a string's storage when it goes out of scope: the connector's copy
// of the ticket still holds the job's names.
class ClearedOnExit {
 public:
  explicit ClearedOnExit(std::string &text) : text_(text) {}
  ClearedOnExit(const ClearedOnExit &) = delete;
  ClearedOnExit &operator=(const ClearedOnExit &) = delete;
  ~ClearedOnExit() { OPENSSL_cleanse(text_.data(), text_.capacity()); }

 private:
  std::string &text_;
};

const wchar_t kConnectorName[] = L"KavelConnector.exe";
const wchar_t kDriverKey3[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-3\\";
const wchar_t kDriverKey4[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\Windows NT x86\\Drivers\\Version-4\\";
const wchar_t kCsrKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Print\\Providers\\Client Side Rendering "
    L"Print Provider\\Servers\\";
const wchar_t kPrintersKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
const wchar_t kEnumKey[] = L"SYSTEM\\CurrentControlSet\\Enum\\";
// The connector's access rights on the duplicated token: TOKEN_ASSIGN_PRIMARY,
// TOKEN_DUPLICATE, TOKEN_IMPERSONATE, TOKEN_QUERY and READ_CONTROL.
constexpr DWORD kTokenAccess = 0x2000F;

bool EqualsNoCase(const wchar_t *a, const wchar_t *b) {
  for (; *a && *b; ++a, ++b) {
    wchar_t x = *a, y = *b;
    if (x >= L'A' && x <= L'Z') x = x - L'A' + L'a';
    if (y >= L'A' && y <= L'Z') y = y - L'A' + L'a';
    if (x != y) return false;
  }
  return *a == *b;
}

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A dependent file is named relative to the driver's folder, perhaps in a
// folder below it ("x64\\KavelConnector.exe"): the connector is the entry
// whose last component is its file name, not one that merely contains it
// (a ".config" or ".manifest" beside it). An entry that climbs out of the
// driver's folder is not taken.
bool IsConnectorEntry(const wchar_t *entry) {
  const wchar_t *component = entry;
  for (const wchar_t *p = entry;; ++p) {
    if (*p != L'\0' && !IsPathSeparator(*p)) continue;
    const std::wstring_view part(component, static_cast<size_t>(p - component));
    if (*p == L'\0') return EqualsNoCase(component, kConnectorName);
    if (part == L"." || part == L"..") return false;
    component = p + 1;
  }
}

// Copies a zero-terminated text into a field, cut to fit.
void CopyField(wchar_t (&field)[RIX_CONNECTOR_FIELD_CHARS], const wchar_t *text) {
  field[0] = L'\0';
  if (text == nullptr) return;
  std::wcsncpy(field, text, RIX_CONNECTOR_FIELD_CHARS - 1);
  field[RIX_CONNECTOR_FIELD_CHARS - 1] = L'\0';
}

// An open registry key, closed when the scope ends, however it ends.
class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey &) = delete;
  RegistryKey &operator=(const RegistryKey &) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY *Out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// A string value (REG_SZ or REG_EXPAND_SZ) read whole, or empty.
std::wstring ReadString(HKEY key, const wchar_t *name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ))
    return {};
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 2, L'\0');
  bytes = static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t));
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(data.data()), &bytes) !=
      ERROR_SUCCESS)
    return {};
  data[bytes / sizeof(wchar_t)] = L'\0';  // terminated even when the data is not
  return std::wstring(data.data(), bytes / sizeof(wchar_t));
}

std::wstring ReadValue(const std::wstring &path, const wchar_t *name) {
  RegistryKey key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.Out()) != ERROR_SUCCESS)
    return {};
  return std::wstring(ReadString(key.get(), name).c_str());  // up to the first terminator
}

std::wstring PrinterNameWide(const RixState *state) {
  std::wstring wide;
  if (state->printerName != nullptr) winapi::Utf8ToUtf16(state->printerName, wide);
  return wide;
}

bool PrinterIsCsr(const RixState *state) {
  return state->printerName != nullptr && std::strstr(state->printerName, "CSR") != nullptr;
}

// Windows' argument quoting: backslashes are doubled where a quote follows
// them (an embedded one, or the closing one), and an embedded quote is
// escaped, so the parser gives back exactly the text.
void AppendQuoted(std::wstring &line, const wchar_t *text) {
  line.push_back(L'"');
  size_t backslashes = 0;
  for (const wchar_t *p = text; *p; ++p) {
    if (*p == L'\\') {
      ++backslashes;
      continue;
    }
    if (*p == L'"') {
      line.append(2 * backslashes + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line.push_back(*p);
  }
  line.append(2 * backslashes, L'\\');
  line.push_back(L'"');
}

bool WriteTicket(const wchar_t *fileName, const std::string &bytes) {
  HANDLE file = CreateFileW(fileName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  ok = CloseHandle(file) && ok;
  return ok;
}

}  // namespace

LONG ConnectorOpenKey(RixState *state, HKEY *key, bool driverA, bool driverB, bool rendering) {
  if (state == nullptr || key == nullptr) return ERROR_INVALID_PARAMETER;
  *key = nullptr;
  std::wstring path;
  if (rendering) {
    // "...|<server>{<printer GUID>}...": the server runs from the first '|'
    // to the next '{', the GUID from there to the next '}'.
    const std::wstring name = PrinterNameWide(state);
    if (name.find(L"CSR") != std::wstring::npos) {
      size_t bar = name.find(L'|');
      size_t open = bar == std::wstring::npos ? bar : name.find(L'{', bar + 1);
      size_t close = open == std::wstring::npos ? open : name.find(L'}', open + 1);
      if (close != std::wstring::npos) {
        path = std::wstring(kCsrKey) + name.substr(bar + 1, open - bar - 1) + L"\\Printers\\{" +
               name.substr(open + 1, close - open - 1) + L"}\\DsSpooler";
      }
    }
  } else if ((driverA || driverB) && state->driverInfo != nullptr && state->jobInfo != nullptr &&
             state->jobInfo->pDriverName != nullptr) {
    const DWORD version = state->driverInfo->cVersion;
    if (version == 3 || version == 4)
      path = std::wstring(version == 3 ? kDriverKey3 : kDriverKey4) + state->jobInfo->pDriverName;
  }
  // An empty path would open the hive's root itself.
  if (path.empty()) return ERROR_FILE_NOT_FOUND;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key);
}

int32_t ConnectorFindExe(RixState *state, ConnectorLaunchRecord *record) {
  if (state == nullptr || record == nullptr || state->driverInfo == nullptr) return 0;
  std::wstring files;
  {
    RegistryKey key;
    if (ConnectorOpenKey(state, key.Out(), false, true, false) != ERROR_SUCCESS) return 0;
    files = ReadString(key.get(), L"Dependent Files");
  }
  // The list of names ends with an empty one.
  const wchar_t *found = nullptr;
  for (const wchar_t *name = files.c_str(); name < files.c_str() + files.size() && *name;
       name += std::wcslen(name) + 1) {
    if (IsConnectorEntry(name)) {
      found = name;
      break;
    }
  }
  if (found == nullptr) return 0;
  const wchar_t *dataFile = state->driverInfo->pDataFile;
  if (dataFile == nullptr) return 0;
  const std::wstring data(dataFile);
  const size_t slash = data.rfind(L'\\');
  if (slash == std::wstring::npos) return 0;
  const std::wstring folder = data.substr(0, slash);
  switch (state->driverInfo->cVersion) {
    case 4:
      if (folder.size() < 3) return 0;
      record->programPath = folder.substr(0, folder.size() - 3) + found;
      break;
    case 3:
      record->programPath = folder + L"\\" + found;
      break;
    default:
      return 0;
  }
  return PathFileExistsW(record->programPath.c_str()) ? 1 : 0;
}

int32_t ConnectorGetContainerId(RixState *state, ConnectorLaunchRecord *record) {
  std::wstring id;
  if (state != nullptr && state->jobInfo != nullptr && state->jobInfo->pPrinterName != nullptr) {
    const std::wstring instance = ReadValue(
        std::wstring(kPrintersKey) + state->jobInfo->pPrinterName + L"\\PnPData", L"DeviceInstanceId");
    if (!instance.empty()) id = ReadValue(std::wstring(kEnumKey) + instance, L"ContainerID");
  }
  // The command line quotes every argument, so a device without a container
  // id appears there as "unknown" in double quotes.
  CopyField(record->containerId, id.empty() ? L"unknown" : id.c_str());
  return 1;
}

int32_t ConnectorPrepare(RixState *state, ConnectorLaunchRecord *record) {
  if (state == nullptr || record == nullptr || state->jobInfo == nullptr) return 0;
  CopyField(record->modelName, state->modelName);
  record->jobId = state->jobInfo->JobId;
  if (record->jobId == 0) return 0;

  // The ticket file, in the (impersonated) user's temporary folder. The
  // system picks the number and creates the file, so it is a new file of
  // our own.
  wchar_t folder[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
    return 0;
  const std::wstring temp = std::wstring(folder) + L"\\Temp";
  // Made before the file, which memory running out would leave empty.
  std::string ticket = state->ticketCopyUtf16
                           ? ConnectorTicketWithoutSecretsUtf16(state->ticketCopy)
                           : ConnectorTicketWithoutSecrets(state->ticketCopy);
  const ClearedOnExit clearTicket(ticket);
  if (GetTempFileNameW(temp.c_str(), L"SPT", 0, record->ticketFileName) == 0) {
    record->ticketFileName[0] = L'\0';
    return 0;
  }
  if (!WriteTicket(record->ticketFileName, ticket)) {
    DeleteFileW(record->ticketFileName);
    record->ticketFileName[0] = L'\0';
    return 0;
  }

  if (PrinterIsCsr(state)) {
    RegistryKey key;
    std::wstring name;
    if (ConnectorOpenKey(state, key.Out(), false, false, true) == ERROR_SUCCESS)
      name = ReadString(key.get(), L"printerName");
    CopyField(record->printerName, name.c_str());
  } else {
    CopyField(record->printerName, state->jobInfo->pPrinterName);
  }
  if (record->printerName[0] == L'\0') return 0;

  RegistryKey key;
  std::wstring version;
  if (ConnectorOpenKey(state, key.Out(), true, false, false) == ERROR_SUCCESS)
    version = ReadString(key.get(), L"DriverVersion");
  CopyField(record->driverVersion, version.c_str());
  if (record->driverVersion[0] == L'\0') return 0;

  return ConnectorGetContainerId(state, record);
}

void ConnectorBuildCommandLine(wchar_t *commandLine, const ConnectorLaunchRecord *record) {
  if (commandLine == nullptr) return;
  commandLine[0] = L'\0';
  if (record == nullptr || record->programPath.empty() || record->ticketFileName[0] == L'\0' ||
      record->printerName[0] == L'\0' || record->driverVersion[0] == L'\0' ||
      record->containerId[0] == L'\0' || record->jobId == 0)
    return;
  // The program name is parsed up to its closing quote without escapes, so
  // a quote in it cannot be passed at all.
  if (record->programPath.find(L'"') != std::wstring::npos) return;
  std::wstring line = L"\"" + record->programPath + L"\" -ifver 1.0 -print ";
  AppendQuoted(line, record->ticketFileName);
  line += L" -mname ";
  AppendQuoted(line, record->modelName);
  line += L" -pfname ";
  AppendQuoted(line, record->printerName);
  line += L" -drvver ";
  AppendQuoted(line, record->driverVersion);
  line += L" -contId ";
  AppendQuoted(line, record->containerId);
  line += L" -jobId " + std::to_wstring(record->jobId);
  if (line.size() + 1 > RIX_CONNECTOR_COMMAND_LINE_CHARS) return;
  std::wmemcpy(commandLine, line.c_str(), line.size() + 1);
}

namespace {

// The launch record and what it holds are released when the launch ends,
// however it ends.
struct LaunchRecordRelease {
  void operator()(ConnectorLaunchRecord *record) const {
    if (record->environment != nullptr) DestroyEnvironmentBlock(record->environment);
    if (record->userToken != nullptr) CloseHandle(record->userToken);
    delete record;
  }
};
using LaunchRecordPtr = std::unique_ptr<ConnectorLaunchRecord, LaunchRecordRelease>;

// The thread runs as the job's user from Begin to the end of the scope, and
// then as whoever it ran as before, however the launch ends.
class ImpersonationScope {
 public:
  ImpersonationScope() = default;
  ImpersonationScope(const ImpersonationScope &) = delete;
  ImpersonationScope &operator=(const ImpersonationScope &) = delete;
  ~ImpersonationScope() {
    if (active_) RevertToSelf();
  }
  bool Begin(HANDLE token) {
    active_ = ImpersonateLoggedOnUser(token) != FALSE;
    return active_;
  }

 private:
  bool active_ = false;
};

int32_t StartConnector(RixState *state, ConnectorLaunchRecord *record) {
  if (!ConnectorFindExe(state, record)) return 0;
  // Nothing is started, and no ticket file is written, without the job
  // user's token: the program would run as nobody's user.
  if (state->jobUserToken == nullptr) return 0;
  if (!DuplicateTokenEx(state->jobUserToken, kTokenAccess, nullptr, SecurityImpersonation,
                        TokenPrimary, &record->userToken)) {
    record->userToken = nullptr;
    return 0;
  }
  ImpersonationScope impersonation;
  if (!impersonation.Begin(record->userToken)) return 0;
  if (!CreateEnvironmentBlock(&record->environment, record->userToken, FALSE)) {
    record->environment = nullptr;
    return 0;
  }
  if (!ConnectorPrepare(state, record)) return 0;
  std::unique_ptr<wchar_t[]> commandLine(new wchar_t[RIX_CONNECTOR_COMMAND_LINE_CHARS]);
  ConnectorBuildCommandLine(commandLine.get(), record);
  if (commandLine[0] == L'\0') return 0;
  wchar_t desktop[] = L"default";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.lpDesktop = desktop;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWMINNOACTIVE;
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(record->userToken, record->programPath.c_str(), commandLine.get(),
                            nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | NORMAL_PRIORITY_CLASS,
                            record->environment, nullptr, &startup, &process))
    return 0;
  // Not waited for.
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return 1;
}

}  // namespace

int32_t ConnectorLaunch(RixState *state) {
  if (state == nullptr || state->ticketCopy == nullptr || state->jobInfo == nullptr) return 0;
  // Every failure ends the launch quietly, running out of memory too.
  try {
    LaunchRecordPtr record(new ConnectorLaunchRecord());
    return StartConnector(state, record.get());
  } catch (...) {
    return 0;
  }
}
