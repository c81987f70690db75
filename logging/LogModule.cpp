// Log modules: construction, the settings and the category test.
#include "logging/LogModule.h"

#include <cwctype>
#include <cstdio>
#include <cwchar>
#include <vector>

#include "format/cmn_format.h"
#include "logging/LogFunction.h"
#include "logging/LogRegistry.h"

namespace RVLogging {

namespace {

const wchar_t kBaseKey[] = L"Software\\QZ\\RV\\Logging";
constexpr DWORD kDefaultPollMs = 30000;

std::wstring Lower(std::wstring text) {
  for (wchar_t &c : text) c = wchar_t(towlower(wint_t(c)));
  return text;
}

std::wstring Widen(const char *text) {
  std::wstring wide;
  if (!text) return wide;
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return wide;
  wide.resize(size_t(n));
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), n);
  wide.resize(size_t(n - 1));
  return wide;
}

std::wstring FilePart(const std::wstring &path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring WithoutExtension(const std::wstring &name) {
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

std::wstring ModulePath(HMODULE module) {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  return std::wstring(path, n);
}

// Environment variables expanded into at most 260 characters (the text as
// it stands when that fails), lower-cased.
std::wstring ExpandedLogFileName(const std::wstring &value) {
  wchar_t expanded[MAX_PATH];
  DWORD n = ExpandEnvironmentStringsW(value.c_str(), expanded, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return Lower(value);
  return Lower(expanded);
}

uint64_t FileTimeValue(const FILETIME &time) {
  return (uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

CLogFile *CLogSettingsBlock::FindOrAddLogFile(const std::wstring &name) {
  for (auto &file : logFiles)
    if (file->requestedName == name) return file.get();
  auto file = std::make_unique<CLogFile>();
  file->fileName = name;
  file->requestedName = name;
  logFiles.push_back(std::move(file));
  return logFiles.back().get();
}

CLogModule::CLogModule()
    : settingsBlock_(L"RegValues", kSettingsBlockSize,
                     CSharedMemBlock::KindOf<CLogSettingsBlock>()),
      monitorBlock_(L"ExtMonitor", kMonitorBlockSize,
                    CSharedMemBlock::KindOf<CExtMonitorSettings>()) {}

CLogModule::CLogModule(const char *name, const char *buildTime) : CLogModule() {
  Initialize(Widen(name).c_str(), Widen(__DATE__).c_str(), Widen(buildTime).c_str(), nullptr, 30);
}

CLogModule::CLogModule(const wchar_t *name, const wchar_t *buildDate, const wchar_t *buildTime,
                       PFNLOGERRORTEXT formatter, DWORD pollSeconds)
    : CLogModule() {
  Initialize(name, buildDate, buildTime, formatter, pollSeconds);
}

void CLogModule::Initialize(const wchar_t *name, const wchar_t *buildDate,
                            const wchar_t *buildTime, PFNLOGERRORTEXT formatter,
                            DWORD pollSeconds) {
  InitializeCriticalSection(&lock_);
  lastLineTime_ = 0;
  errorTextFormatter_ = formatter;
  buildStamp_ = std::wstring(buildDate ? buildDate : L"") + L" " + (buildTime ? buildTime : L"");
  moduleName_ = (name && *name) ? std::wstring(name) : OwnDllBaseName();
  pollInterval_ = pollSeconds ? pollSeconds * 1000 : kDefaultPollMs;
  wchar_t pid[32];
  CmnSnwprintf(pid, 32, L"[%ld] ", long(GetCurrentProcessId()));
  processIdText_ = pid;
  processImageName_ = FilePart(ModulePath(nullptr));
  if (auto *block = static_cast<CLogSettingsBlock *>(settingsBlock_.Open())) {
    if (block->processImageName.empty()) block->processImageName = processImageName_;
  }
  monitorBlock_.Open();
  ownSettings_ = std::make_unique<CLogSettings>();
  enumLibrary_ = LoadLibraryW(L"Kernel32.dll");
  FARPROC found = enumLibrary_ ? GetProcAddress(enumLibrary_, "K32EnumProcessModules") : nullptr;
  if (!found) {
    if (enumLibrary_) FreeLibrary(enumLibrary_);
    enumLibrary_ = LoadLibraryW(L"Psapi.dll");
    found = enumLibrary_ ? GetProcAddress(enumLibrary_, "EnumProcessModules") : nullptr;
  }
  enumProcessModules_ = reinterpret_cast<BOOL(WINAPI *)(HANDLE, HMODULE *, DWORD, LPDWORD)>(
      reinterpret_cast<void *>(found));
  initialized_ = true;
}

CLogModule::~CLogModule() {
  if (!initialized_) return;
  EnterCriticalSection(&lock_);
  ownSettings_.reset();
  if (auto *monitor = static_cast<CExtMonitorSettings *>(monitorBlock_.Lock())) {
    monitor->UninitializeCom();
    monitorBlock_.Unlock();
  }
  settingsBlock_.Close();
  monitorBlock_.Close();
  initialized_ = false;
  LeaveCriticalSection(&lock_);
  DeleteCriticalSection(&lock_);
  if (enumLibrary_) FreeLibrary(enumLibrary_);
  queuedLines_.clear();
}

void CLogModule::ClearSettings() {
  if (!ownSettings_) return;
  ownSettings_->lastWriteTime = FILETIME{0, 0};
  ownSettings_->detailLevel = 0;
  ownSettings_->categories = 0;
  ownSettings_->options = 0;
  ownSettings_->logFile = nullptr;
}

CLogSettingsBlock *CLogModule::Block() const {
  return static_cast<CLogSettingsBlock *>(settingsBlock_.View());
}

CExtMonitorSettings *CLogModule::Monitor() const {
  return static_cast<CExtMonitorSettings *>(monitorBlock_.View());
}

bool CLogModule::IsCategoryEnabled(const wchar_t *sourceFile, DWORD flags, CLogSettings **record) {
  if (record) *record = nullptr;
  auto *block = static_cast<CLogSettingsBlock *>(settingsBlock_.Lock());
  if (!settingsBlock_.IsLocked()) return false;
  CLogSettings *chosen = nullptr;
  try {
    RefreshSettings();
    chosen = ownSettings_.get();
    if (sourceFile && block && !block->sourceFiles.empty()) {
      auto found = block->sourceFiles.find(Lower(sourceFile));
      if (found != block->sourceFiles.end()) chosen = found->second.get();
    }
  } catch (...) {
    settingsBlock_.Unlock();
    throw;
  }
  settingsBlock_.Unlock();
  if (record) *record = chosen;
  return chosen && (chosen->categories & flags) != 0;
}

void CLogModule::ReadValues(HKEY key, CLogSettings &record, const CLogSettings *parent) {
  ReadRegDword(key, L"LogInfoDetailLevel", record.detailLevel);
  ReadRegDword(key, L"LogCategories", record.categories);
  record.categories |= LOG_DETAIL_MASK;
  ReadRegDword(key, L"LogOptions", record.options);
  std::wstring name;
  if (!ReadRegString(key, L"LogFileName", name)) return;
  if (name.empty()) {
    record.logFile = parent ? parent->logFile : nullptr;
    return;
  }
  CLogSettingsBlock *block = Block();
  if (block) record.logFile = block->FindOrAddLogFile(ExpandedLogFileName(name));
}

void CLogModule::RefreshSettings() {
  CLogSettingsBlock *block = Block();
  CLogSettings &own = *ownSettings_;
  DWORD now = GetTickCount();
  bool needsOpen = own.logFile ? own.logFile->needsOpen != 0 : own.needsOpen != 0;
  DWORD lastRefresh = block ? block->lastRefreshTime : 0;
  if (!needsOpen && now - lastRefresh <= pollInterval_) return;
  if (block) block->lastRefreshTime = now;
  ClearSettings();
  own.needsOpen = 0;

  HKEY hive = HKEY_CURRENT_USER;
  HKEY base = nullptr;
  if (RegOpenKeyExW(hive, kBaseKey, 0, KEY_READ, &base) != ERROR_SUCCESS) {
    hive = HKEY_LOCAL_MACHINE;
    if (RegOpenKeyExW(hive, kBaseKey, 0, KEY_READ, &base) != ERROR_SUCCESS) return;
  }
  DWORD pollSeconds = 0;
  ReadRegDword(base, L"LogParmsPollTime", pollSeconds);
  pollInterval_ = pollSeconds ? pollSeconds * 1000 : kDefaultPollMs;
  ReadValues(base, own, nullptr);

  std::wstring processKeyPath = std::wstring(kBaseKey) + L"\\" + processImageName_;
  bool moduleIsProcess = moduleName_ == WithoutExtension(processImageName_);
  std::wstring moduleKeyPath = moduleIsProcess ? processKeyPath : processKeyPath + L"\\" + moduleName_;
  HKEY moduleKey = nullptr;
  if (RegOpenKeyExW(hive, moduleKeyPath.c_str(), 0, KEY_READ, &moduleKey) != ERROR_SUCCESS) {
    moduleKey = nullptr;
    if (own.categories & LOG_CREATE_MODULE_KEY)
      if (RegCreateKeyExW(hive, moduleKeyPath.c_str(), 0, nullptr, 0, KEY_READ, nullptr,
                          &moduleKey, nullptr) != ERROR_SUCCESS)
        moduleKey = nullptr;
  }
  HKEY processKey = nullptr;
  if (RegOpenKeyExW(hive, processKeyPath.c_str(), 0, KEY_READ, &processKey) == ERROR_SUCCESS) {
    ReadValues(processKey, own, nullptr);
    // A monitor class named in the user's own hive would load code of the
    // user's choosing into the host's process: only the machine's settings
    // may name one.
    if (hive == HKEY_LOCAL_MACHINE) {
      if (auto *monitor = static_cast<CExtMonitorSettings *>(monitorBlock_.Lock())) {
        monitor->ReadSettings(processKey, processImageName_);
        monitorBlock_.Unlock();
      } else {
        monitorBlock_.Unlock();
      }
    }
    if (moduleKey) {
      ReadValues(moduleKey, own, nullptr);
      ReadSourceFileKeys(hive, moduleKey, moduleKeyPath);
    }
    RegCloseKey(processKey);
  }
  if (moduleKey) RegCloseKey(moduleKey);
  RegCloseKey(base);
}

void CLogModule::ReadSourceFileKeys(HKEY, HKEY moduleKey, const std::wstring &moduleKeyPath) {
  CLogSettingsBlock *block = Block();
  if (!block) return;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    DWORD length = 256;
    FILETIME written{0, 0};
    LONG status = RegEnumKeyExW(moduleKey, index, name, &length, nullptr, nullptr, nullptr, &written);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;
    std::wstring key = Lower(name);
    auto found = block->sourceFiles.find(key);
    bool isNew = found == block->sourceFiles.end();
    if (!isNew && FileTimeValue(written) <= FileTimeValue(found->second->lastWriteTime)) continue;
    // New or changed, the record starts again from the module's: a value
    // taken out of the key no longer stands.
    auto record = std::make_unique<CLogSettings>(*ownSettings_);
    std::wstring path = moduleKeyPath + L"\\" + name;
    HKEY sub = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &sub) != ERROR_SUCCESS) {
      continue;  // the new record is dropped; a known one stays as it was
    }
    ReadValues(sub, *record, ownSettings_.get());
    record->lastWriteTime = written;
    RegCloseKey(sub);
    if (isNew)
      block->sourceFiles[key] = std::move(record);
    else
      *found->second = *record;  // in place: the record may be in use by a caller
  }
}

// The way of every public entry: nothing before Initialize, then under the
// lock the category test for the scope's source file and, when it passes,
// the writer; nothing thrown inside reaches the caller.
template <class Write>
void CLogModule::Dispatch(CLogFunction *scope, DWORD flags, Write write) {
  if (!initialized_) return;
  CLastErrorRestore keepLastError;
  EnterCriticalSection(&lock_);
  try {
    CLogSettings *record = nullptr;
    const wchar_t *source =
        scope && scope->SourceFile() ? scope->SourceFile()->Name().c_str() : nullptr;
    if (IsCategoryEnabled(source, flags, &record)) write(record);
  } catch (...) {
  }
  LeaveCriticalSection(&lock_);
}

void CLogModule::LogSimpleString(CLogFunction *scope, DWORD flags, const wchar_t *text,
                                 bool write) {
  Dispatch(scope, flags, [&](CLogSettings *record) {
    InternalLogSimpleString(record, scope, flags, text, write);
  });
}

void CLogModule::LogFormattedStringV(CLogFunction *scope, DWORD flags, const wchar_t *format,
                                     va_list args) {
  Dispatch(scope, flags, [&](CLogSettings *record) {
    InternalLogFormattedString(record, scope, flags, format, args);
  });
}

void CLogModule::LogFormattedString(CLogFunction *scope, DWORD flags, const wchar_t *format, ...) {
  va_list args;
  va_start(args, format);
  LogFormattedStringV(scope, flags, format, args);
  va_end(args);
}

void CLogModule::LogStructure(CLogFunction *scope, DWORD flags, const wchar_t *title,
                              ILogDumper *dumper) {
  Dispatch(scope, flags, [&](CLogSettings *record) {
    InternalLogStructure(record, scope, flags, title, dumper);
  });
}

void CLogModule::SetSettings(DWORD categories, DWORD options, DWORD detailLevel,
                             const wchar_t *fileName) {
  if (!initialized_) return;
  CLastErrorRestore keepLastError;
  EnterCriticalSection(&lock_);
  try {
    CLogSettings &own = *ownSettings_;
    own.categories = categories | LOG_DETAIL_MASK;
    own.options = options;
    own.detailLevel = detailLevel;
    if (fileName && *fileName && settingsBlock_.Lock()) {
      if (CLogSettingsBlock *block = Block())
        own.logFile = block->FindOrAddLogFile(ExpandedLogFileName(fileName));
      settingsBlock_.Unlock();
    } else if (!fileName || !*fileName) {
      own.logFile = nullptr;
    }
  } catch (...) {
  }
  LeaveCriticalSection(&lock_);
}

void CLogModule::SetErrorTextFormatter(PFNLOGERRORTEXT formatter) {
  if (!initialized_) return;
  CLastErrorRestore keepLastError;
  EnterCriticalSection(&lock_);
  errorTextFormatter_ = formatter;
  LeaveCriticalSection(&lock_);
}

void CLogModule::SetExtMonitor(IExtMonitor *monitor, DWORD flags) {
  if (!initialized_) return;
  CLastErrorRestore keepLastError;
  if (auto *settings = static_cast<CExtMonitorSettings *>(monitorBlock_.Lock())) {
    settings->monitor = monitor;
    settings->eventFlags = flags;
  }
  monitorBlock_.Unlock();
}

void CLogModule::SerializeContents() {
  if (!initialized_) return;
  CLastErrorRestore keepLastError;
  EnterCriticalSection(&lock_);
  if (auto *block = static_cast<CLogSettingsBlock *>(settingsBlock_.Lock())) {
    try {
      std::wstring out = L"gLogModuleObj.SerializeContents: \n";
      for (const auto &[name, record] : block->sourceFiles) {
        wchar_t numbers[160];
        CmnSnwprintf(numbers, 160, L", dwCategoryFlags: %lu, dwDetailLevel: %lu, dwOptionFlags: %lu",
                     (unsigned long)record->categories, (unsigned long)record->detailLevel,
                     (unsigned long)record->options);
        out += L"Source File Name: <" + name + L">" + numbers + L", wsLogFileName: <" +
               (record->logFile ? record->logFile->fileName : std::wstring()) + L">\n";
      }
      // The wide stream when standard output is wide; on a byte stream
      // (glibc fixes a stream's orientation at its first use) as UTF-8.
      if (fwide(stdout, 0) > 0) {
        fputws(out.c_str(), stdout);
      } else {
        std::string utf8;
        for (wchar_t c : out) {
          unsigned u = unsigned(c) & 0xFFFF;
          if (u < 0x80) {
            utf8 += char(u);
          } else if (u < 0x800) {
            utf8 += char(0xC0 | (u >> 6));
            utf8 += char(0x80 | (u & 0x3F));
          } else {
            utf8 += char(0xE0 | (u >> 12));
            utf8 += char(0x80 | ((u >> 6) & 0x3F));
            utf8 += char(0x80 | (u & 0x3F));
          }
        }
        fputs(utf8.c_str(), stdout);
      }
      fflush(stdout);
    } catch (...) {
    }
  }
  settingsBlock_.Unlock();
  LeaveCriticalSection(&lock_);
}

// ---------------------------------------------------------------------------
// The program's two modules.

namespace {
CLogModule gCredManagerLogModule("VantoroCredManager", __TIME__);
CLogModule gUtilsLogModule("Utils", __TIME__);
}  // namespace

CLogModule &CredManagerLogModule() { return gCredManagerLogModule; }
CLogModule &UtilsLogModule() { return gUtilsLogModule; }

}  // namespace RVLogging
