// The print spooler calls the module makes, over the registry stand-in:
// printers live under HKLM\SYSTEM\CurrentControlSet\Control\Print\Printers\<name>,
// their printer data under its "PrinterDriverData" subkey; jobs are added by
// tests through the configuration calls below, or kept in the registry under
// the printer's "Jobs\<id>" key (how the test host passes them).
#pragma once

#include <cstddef>

#include "winapi/registry.h"
#include "winapi/wintypes.h"

extern "C" {

struct _devicemodeW;
typedef struct _PRINTER_DEFAULTSW {
  LPWSTR pDatatype;
  struct _devicemodeW *pDevMode;
  ACCESS_MASK DesiredAccess;
} PRINTER_DEFAULTSW, *LPPRINTER_DEFAULTSW;

typedef struct _JOB_INFO_2W {
  DWORD JobId;
  LPWSTR pPrinterName;
  LPWSTR pMachineName;
  LPWSTR pUserName;
  LPWSTR pDocument;
  LPWSTR pNotifyName;
  LPWSTR pDatatype;
  LPWSTR pPrintProcessor;
  LPWSTR pParameters;
  LPWSTR pDriverName;
  struct _devicemodeW *pDevMode;
  LPWSTR pStatus;
  PVOID pSecurityDescriptor;
  DWORD Status;
  DWORD Priority;
  DWORD Position;
  DWORD StartTime;
  DWORD UntilTime;
  DWORD TotalPages;
  DWORD Size;
  SYSTEMTIME Submitted;
  DWORD Time;
  DWORD PagesPrinted;
} JOB_INFO_2W, *PJOB_INFO_2W;
static_assert(sizeof(JOB_INFO_2W) == 0x68);
static_assert(offsetof(JOB_INFO_2W, Submitted) == 0x50);

typedef struct _DRIVER_INFO_5W {
  DWORD cVersion;
  LPWSTR pName;
  LPWSTR pEnvironment;
  LPWSTR pDriverPath;
  LPWSTR pDataFile;
  LPWSTR pConfigFile;
  DWORD dwDriverAttributes;
  DWORD dwConfigVersion;
  DWORD dwDriverVersion;
} DRIVER_INFO_5W, *PDRIVER_INFO_5W;
static_assert(sizeof(DRIVER_INFO_5W) == 0x24);

BOOL WINAPI OpenPrinterW(LPWSTR pPrinterName, HANDLE *phPrinter, LPPRINTER_DEFAULTSW pDefault);
BOOL WINAPI ClosePrinter(HANDLE hPrinter);
BOOL WINAPI GetJobW(HANDLE hPrinter, DWORD JobId, DWORD Level, LPBYTE pJob, DWORD cbBuf,
                    LPDWORD pcbNeeded);
BOOL WINAPI GetPrinterDriverW(HANDLE hPrinter, LPWSTR pEnvironment, DWORD Level,
                              LPBYTE pDriverInfo, DWORD cbBuf, LPDWORD pcbNeeded);
DWORD WINAPI GetPrinterDataW(HANDLE hPrinter, LPWSTR pValueName, LPDWORD pType, LPBYTE pData,
                             DWORD nSize, LPDWORD pcbNeeded);

}  // extern "C"

// Test-only configuration of the spooler stand-in.
struct WinSpoolJob {
  DWORD jobId = 0;
  const wchar_t *machineName = nullptr;
  const wchar_t *userName = nullptr;
  const wchar_t *document = nullptr;  // null: the job has no document name
  const wchar_t *datatype = nullptr;
  SYSTEMTIME submitted = {};          // UTC
  DWORD totalPages = 0;
  DWORD size = 0;
};

// Adds (or replaces) a job of a printer; the printer need not exist yet.
bool WinSpoolAddJob(const wchar_t *printerName, const WinSpoolJob &job);
// Removes every job the configuration added.
void WinSpoolClearJobs();
// Makes the next ClosePrinter calls fail (count of failures to come).
void WinSpoolFailClose(int count);
// Number of printer handles open now (for leak checks in tests).
int WinSpoolOpenHandles();
