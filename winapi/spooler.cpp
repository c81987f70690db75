// Spooler stand-in over the registry stand-in. A printer exists when its key
// HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name> exists; its
// driver is the key's "Printer Driver" value (with the driver's files under
// Environments\Windows NT x86\Drivers\Version-3\<driver>), its printer data
// lives in the "PrinterDriverData" subkey. Jobs come from the test
// configuration (WinSpoolAddJob) or from the printer's "Jobs\<id>" key.
#include "winapi/spooler.h"

#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "winapi/handle.h"
#include "winapi/lasterror.h"

#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124L
#endif

namespace {

const wchar_t kPrintersKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\";
const wchar_t kEnvironmentsKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Print\\Environments\\";
const wchar_t kDefaultEnvironment[] = L"Windows NT x86";

struct Printer {
  std::wstring name;
};

struct Job {
  WinSpoolJob info;
  std::wstring machine, user, document, datatype;
  bool hasDocument = false;
};

std::mutex gLock;
std::set<Printer *> gHandles;
std::map<std::wstring, std::map<DWORD, Job>> gJobs;  // by folded printer name
int gFailClose = 0;

// The stand-in's own bookkeeping is the system's, not the module's: it is
// neither counted nor failed by the allocation hook.
using SystemHeap = winapi::SystemHeapScope;

std::wstring Fold(const std::wstring &s) {
  std::wstring out = s;
  for (auto &c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
  return out;
}

// The printer an open handle names, or null with last error 6; the
// caller holds gLock.
Printer *Lookup(HANDLE h) {
  auto *p = static_cast<Printer *>(h);
  if (gHandles.count(p)) return p;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

// The name of the printer a handle names; false with last error 6.
bool PrinterNameOf(HANDLE h, std::wstring &name) {
  std::lock_guard<std::mutex> guard(gLock);
  Printer *p = Lookup(h);
  if (p) name = p->name;
  return p != nullptr;
}

bool ReadString(HKEY root, const std::wstring &path, const wchar_t *value, std::wstring &out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = 0;
  bool ok = false;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, 0);
    DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(buf.data()),
                         &got) == ERROR_SUCCESS) {
      out.assign(buf.data());
      ok = true;
    }
  }
  RegCloseKey(key);
  return ok;
}

bool ReadDword(HKEY root, const std::wstring &path, const wchar_t *value, DWORD &out) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0, size = sizeof(out);
  bool ok = RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE *>(&out), &size) ==
                ERROR_SUCCESS &&
            type == REG_DWORD;
  RegCloseKey(key);
  return ok;
}

// A job kept in the registry under the printer's "Jobs\<id>" key (how the
// test host hands jobs to a module it loaded): "Document", "UserName",
// "MachineName", "Datatype", "Submitted" ("YYYY-MM-DD HH:MM:SS", UTC) and
// "TotalPages".
bool RegistryJob(const std::wstring &printer, DWORD jobId, Job &job) {
  std::wstring path = kPrintersKey + printer + L"\\Jobs\\" + std::to_wstring(jobId);
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  job.info.jobId = jobId;
  job.hasDocument = ReadString(HKEY_LOCAL_MACHINE, path, L"Document", job.document);
  ReadString(HKEY_LOCAL_MACHINE, path, L"UserName", job.user);
  ReadString(HKEY_LOCAL_MACHINE, path, L"MachineName", job.machine);
  if (!ReadString(HKEY_LOCAL_MACHINE, path, L"Datatype", job.datatype)) job.datatype = L"RAW";
  DWORD pages = 0;
  if (ReadDword(HKEY_LOCAL_MACHINE, path, L"TotalPages", pages)) job.info.totalPages = pages;
  std::wstring when;
  unsigned y, mo, d, h, mi, se;
  if (ReadString(HKEY_LOCAL_MACHINE, path, L"Submitted", when) &&
      swscanf(when.c_str(), L"%u-%u-%u %u:%u:%u", &y, &mo, &d, &h, &mi, &se) == 6) {
    SYSTEMTIME &t = job.info.submitted;
    t.wYear = static_cast<WORD>(y);
    t.wMonth = static_cast<WORD>(mo);
    t.wDay = static_cast<WORD>(d);
    t.wHour = static_cast<WORD>(h);
    t.wMinute = static_cast<WORD>(mi);
    t.wSecond = static_cast<WORD>(se);
  }
  return true;
}

// Lays a record and its strings out in the caller's buffer, strings after the
// record, as the spooler does.
class Packer {
 public:
  explicit Packer(size_t fixed) : fixed_(fixed) {}
  size_t Add(const std::wstring *s) {
    strings_.push_back(s);
    size_t at = fixed_ + chars_ * sizeof(wchar_t);
    if (s) chars_ += s->size() + 1;
    return at;
  }
  DWORD Size() const { return static_cast<DWORD>(fixed_ + chars_ * sizeof(wchar_t)); }
  // Writes the strings and returns their addresses, in the order added.
  std::vector<LPWSTR> Write(BYTE *buffer) const {
    std::vector<LPWSTR> out;
    auto *at = reinterpret_cast<wchar_t *>(buffer + fixed_);
    for (const std::wstring *s : strings_) {
      if (!s) {
        out.push_back(nullptr);
        continue;
      }
      std::memcpy(at, s->c_str(), (s->size() + 1) * sizeof(wchar_t));
      out.push_back(at);
      at += s->size() + 1;
    }
    return out;
  }

 private:
  size_t fixed_;
  size_t chars_ = 0;
  std::vector<const std::wstring *> strings_;
};

bool SizeCheck(DWORD needed, DWORD cbBuf, BYTE *buffer, LPDWORD pcbNeeded) {
  if (pcbNeeded) *pcbNeeded = needed;
  if (!buffer || cbBuf < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return false;
  }
  return true;
}

}  // namespace

BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, HANDLE *phPrinter, LPPRINTER_DEFAULTSW) {
  if (!phPrinter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *phPrinter = nullptr;
  if (!pPrinterName || !*pPrinterName) {
    SetLastError(ERROR_INVALID_PRINTER_NAME);
    return FALSE;
  }
  SystemHeap heap;
  try {
    std::wstring name(pPrinterName);
    HKEY key = nullptr;
    if (name.find(L'\\') != std::wstring::npos ||
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrintersKey + name).c_str(), 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
      SetLastError(ERROR_INVALID_PRINTER_NAME);
      return FALSE;
    }
    RegCloseKey(key);
    auto *p = new Printer{name};
    std::lock_guard<std::mutex> guard(gLock);
    gHandles.insert(p);
    *phPrinter = p;
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI ClosePrinter(HANDLE hPrinter) {
  SystemHeap heap;
  std::lock_guard<std::mutex> guard(gLock);
  Printer *p = Lookup(hPrinter);
  if (!p) return FALSE;
  gHandles.erase(p);
  delete p;
  if (gFailClose > 0) {
    --gFailClose;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf,
                    LPDWORD pcbNeeded) {
  SystemHeap heap;
  try {
    std::lock_guard<std::mutex> guard(gLock);
    Printer *p = Lookup(hPrinter);
    if (!p) return FALSE;
    if (Level != 2) {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    auto jobs = gJobs.find(Fold(p->name));
    Job job;
    if (jobs != gJobs.end() && jobs->second.count(JobId)) {
      job = jobs->second.at(JobId);
    } else if (!RegistryJob(p->name, JobId, job)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::wstring driver;
    bool hasDriver = ReadString(HKEY_LOCAL_MACHINE, kPrintersKey + p->name, L"Printer Driver", driver);
    Packer pack(sizeof(JOB_INFO_2W));
    pack.Add(&p->name);
    pack.Add(&job.machine);
    pack.Add(&job.user);
    pack.Add(job.hasDocument ? &job.document : nullptr);
    pack.Add(&job.datatype);
    pack.Add(hasDriver ? &driver : nullptr);
    if (!SizeCheck(pack.Size(), cbBuf, pJob, pcbNeeded)) return FALSE;
    std::vector<LPWSTR> s = pack.Write(pJob);
    auto *info = reinterpret_cast<JOB_INFO_2W *>(pJob);
    std::memset(info, 0, sizeof(*info));
    info->JobId = JobId;
    info->pPrinterName = s[0];
    info->pMachineName = s[1];
    info->pUserName = s[2];
    info->pDocument = s[3];
    info->pDatatype = s[4];
    info->pDriverName = s[5];
    info->Priority = 1;
    info->TotalPages = job.info.totalPages;
    info->Size = job.info.size;
    info->Submitted = job.info.submitted;
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level,
                              LPBYTE pDriverInfo, DWORD cbBuf, LPDWORD pcbNeeded) {
  SystemHeap heap;
  try {
    std::wstring name;
    if (!PrinterNameOf(hPrinter, name)) return FALSE;
    if (Level != 5) {
      SetLastError(ERROR_INVALID_LEVEL);
      return FALSE;
    }
    std::wstring environment =
        pEnvironment && *pEnvironment ? std::wstring(pEnvironment) : kDefaultEnvironment;
    std::wstring driver;
    if (!ReadString(HKEY_LOCAL_MACHINE, kPrintersKey + name, L"Printer Driver", driver) ||
        driver.empty()) {
      SetLastError(ERROR_UNKNOWN_PRINTER_DRIVER);
      return FALSE;
    }
    std::wstring driverKey = kEnvironmentsKey + environment + L"\\Drivers\\Version-3\\" + driver;
    std::wstring path, data, config;
    ReadString(HKEY_LOCAL_MACHINE, driverKey, L"Driver", path);
    ReadString(HKEY_LOCAL_MACHINE, driverKey, L"Data File", data);
    ReadString(HKEY_LOCAL_MACHINE, driverKey, L"Configuration File", config);
    Packer pack(sizeof(DRIVER_INFO_5W));
    pack.Add(&driver);
    pack.Add(&environment);
    pack.Add(&path);
    pack.Add(&data);
    pack.Add(&config);
    if (!SizeCheck(pack.Size(), cbBuf, pDriverInfo, pcbNeeded)) return FALSE;
    std::vector<LPWSTR> s = pack.Write(pDriverInfo);
    auto *info = reinterpret_cast<DRIVER_INFO_5W *>(pDriverInfo);
    std::memset(info, 0, sizeof(*info));
    info->cVersion = 3;
    info->pName = s[0];
    info->pEnvironment = s[1];
    info->pDriverPath = s[2];
    info->pDataFile = s[3];
    info->pConfigFile = s[4];
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData,
                             DWORD nSize, LPDWORD pcbNeeded) {
  SystemHeap heap;
  try {
    std::wstring name;
    if (!PrinterNameOf(hPrinter, name)) return ERROR_INVALID_HANDLE;
    if (!pcbNeeded) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return ERROR_INVALID_PARAMETER;
    }
    *pcbNeeded = 0;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (kPrintersKey + name + L"\\PrinterDriverData").c_str(),
                            0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return ERROR_FILE_NOT_FOUND;
    }
    DWORD type = 0, size = 0;
    rc = RegQueryValueExW(key, pValueName, nullptr, &type, nullptr, &size);
    if (rc == ERROR_SUCCESS) {
      *pcbNeeded = size;
      if (pType) *pType = type;
      if (!pData || nSize < size) {
        rc = ERROR_MORE_DATA;
      } else {
        DWORD got = nSize;
        rc = RegQueryValueExW(key, pValueName, nullptr, &type, pData, &got);
        if (rc == ERROR_SUCCESS) *pcbNeeded = got;
      }
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) SetLastError(static_cast<DWORD>(rc));
    return static_cast<DWORD>(rc);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

bool WinSpoolAddJob(const wchar_t *printerName, const WinSpoolJob &info) {
  if (!printerName) return false;
  SystemHeap heap;
  try {
    Job job;
    job.info = info;
    job.machine = info.machineName ? info.machineName : L"";
    job.user = info.userName ? info.userName : L"";
    job.hasDocument = info.document != nullptr;
    job.document = info.document ? info.document : L"";
    job.datatype = info.datatype ? info.datatype : L"RAW";
    std::lock_guard<std::mutex> guard(gLock);
    gJobs[Fold(printerName)][info.jobId] = job;
    return true;
  } catch (...) {
    return false;
  }
}

void WinSpoolClearJobs() {
  SystemHeap heap;
  std::lock_guard<std::mutex> guard(gLock);
  gJobs.clear();
}

void WinSpoolFailClose(int count) {
  std::lock_guard<std::mutex> guard(gLock);
  gFailClose = count;
}

int WinSpoolOpenHandles() {
  std::lock_guard<std::mutex> guard(gLock);
  return static_cast<int>(gHandles.size());
}
