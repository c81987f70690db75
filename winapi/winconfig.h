// Test-only configuration of the stand-in layer: tests and the test host
// set the world up in code here. Nothing in the module calls these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "winapi/registry.h"
#include "winapi/wintime.h"

struct WinResourceEntry;

namespace winconfig {

// Back to a fresh process's world: the registry emptied (and the
// RIX_REGISTRY file armed to load again on next use), the real clock, zone
// and GUID source.
void Reset();

// Registry. Results are Win32 codes. A subkey path uses "\" separators
// and is created as needed.
LONG RegistrySetValue(HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD type,
                      const void *data, DWORD bytes);
LONG RegistrySetString(HKEY root, const wchar_t *subKey, const wchar_t *name,
                       const wchar_t *value);
LONG RegistrySetDword(HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD value);
LONG RegistryDeleteTree(HKEY root, const wchar_t *subKey);
void RegistryClear();  // empty tree; the RIX_REGISTRY file is not loaded any more
// REGEDIT4 text. Loading merges into the tree ("[-key]" and "name"=- delete);
// an unreadable file or bad text gives ERROR_BADKEY (1010) / ERROR_CANTREAD
// (1012) / ERROR_INVALID_DATA (13) with the tree as far as loaded.
LONG RegistryLoadText(const std::string &text);
LONG RegistryLoadFile(const char *hostPath);
std::string RegistrySaveText();
LONG RegistrySaveFile(const char *hostPath);  // written owner-only

// Clock: a fixed UTC time as a FILETIME count (100 ns since 1601); every
// reading of the wall clock gives it until cleared.
void SetFixedClock(uint64_t fileTime);
void SetFixedClock(const SYSTEMTIME &utc);
void ClearFixedClock();

// Time zone: GetTimeZoneInformation answers with this record and id, and
// local times follow its rules, until cleared.
void SetFixedTimeZone(const TIME_ZONE_INFORMATION &zone);
void ClearFixedTimeZone();

// GUIDs: CoCreateGuid hands these out in order, then starts again from the
// first, until cleared.
void SetFixedGuids(const std::vector<GUID> &guids);
void ClearFixedGuids();

// Files: where a Windows path lives on this machine (empty for a path that
// cannot be mapped), and the root folder itself.
std::string HostPath(const wchar_t *windowsPath);
std::string HostPath(const char *windowsPath);
std::string WinRoot();

// Resources: a further table (ending in an entry with a null type) that
// FindResource searches after the module's own, until cleared with null.
void SetExtraResources(const WinResourceEntry *table);

}  // namespace winconfig
