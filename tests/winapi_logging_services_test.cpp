// The stand-ins the logging library stands on: environment expansion,
// system message texts, class ids and BSTRs, key write times, the search
// path, the performance counter, version resources and module lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

TEST(Environment, ExpansionAndItsSizeContract) {
  setenv("RIX_EXPAND_A", "alpha", 1);
  unsetenv("RIX_EXPAND_MISSING");
  struct Case {
    const wchar_t *source;
    const wchar_t *expanded;
  };
  const Case cases[] = {
      {L"%RIX_EXPAND_A%\\x", L"alpha\\x"},
      {L"a%RIX_EXPAND_A%b%RIX_EXPAND_A%", L"aalphabalpha"},
      {L"%RIX_EXPAND_MISSING%\\x", L"%RIX_EXPAND_MISSING%\\x"},
      {L"100%", L"100%"},
      {L"%%RIX_EXPAND_A%", L"%alpha"},
      {L"plain", L"plain"},
  };
  for (const Case &c : cases) {
    wchar_t buffer[64];
    DWORD n = ExpandEnvironmentStringsW(c.source, buffer, 64);
    EXPECT_EQ(n, wcslen(c.expanded) + 1);
    EXPECT_STREQ(buffer, c.expanded);
  }
  wchar_t small[4] = L"zzz";
  EXPECT_EQ(ExpandEnvironmentStringsW(L"%RIX_EXPAND_A%", small, 4), 6u);
  EXPECT_STREQ(small, L"zzz");  // untouched when it does not fit
  unsetenv("RIX_EXPAND_A");
}

TEST(Messages, SystemTextsAndTheirFailures) {
  LPWSTR text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  ASSERT_GT(FormatMessageW(flags, nullptr, 5, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_STREQ(text, L"Access is denied.\r\n");
  LocalFree(text);
  ASSERT_GT(FormatMessageW(flags, nullptr, 0x80070002, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_STREQ(text, L"The system cannot find the file specified.\r\n");
  LocalFree(text);
  EXPECT_EQ(FormatMessageW(flags, nullptr, 0x12345, 0x400, reinterpret_cast<LPWSTR>(&text), 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), 317u);
  wchar_t small[4];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, small, 4, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(Ole, ClassIdsFromText) {
  CLSID id;
  ASSERT_EQ(CLSIDFromString(L"{FAF68C14-A235-4d27-B084-EBFF2FDFAD81}", &id), S_OK);
  EXPECT_EQ(id.Data1, 0xFAF68C14u);
  EXPECT_EQ(id.Data2, 0xA235);
  EXPECT_EQ(id.Data3, 0x4D27);
  const uint8_t tail[8] = {0xB0, 0x84, 0xEB, 0xFF, 0x2F, 0xDF, 0xAD, 0x81};
  EXPECT_EQ(memcmp(id.Data4, tail, 8), 0);
  for (const wchar_t *bad : {L"", L"FAF68C14-A235-4D27-B084-EBFF2FDFAD81", L"{FAF68C14-A235-4D27-B084-EBFF2FDFAD8}",
                             L"{FAF68C14-A235-4D27-B084-EBFF2FDFAD81}x", L"{GAF68C14-A235-4D27-B084-EBFF2FDFAD81}"})
    EXPECT_EQ(CLSIDFromString(bad, &id), CO_E_CLASSSTRING);
}

TEST(Ole, BstrCarriesItsLength) {
  BSTR text = SysAllocString(L"abc");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(SysStringLen(text), 3u);
  EXPECT_EQ(reinterpret_cast<const DWORD *>(text)[-1], 3 * sizeof(WCHAR));
  EXPECT_STREQ(text, L"abc");
  SysFreeString(text);
  BSTR empty = SysAllocString(L"");
  EXPECT_EQ(SysStringLen(empty), 0u);
  SysFreeString(empty);
  SysFreeString(nullptr);
}

TEST(RegistryTimes, WritesMoveTheKeysTime) {
  winconfig::RegistryClear();
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, L"Software\\T\\Child", L"v", 1);
  HKEY parent;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\T", 0, KEY_READ, &parent), ERROR_SUCCESS);
  auto timeOf = [&] {
    wchar_t name[32];
    DWORD length = 32;
    FILETIME t{};
    EXPECT_EQ(RegEnumKeyExW(parent, 0, name, &length, nullptr, nullptr, nullptr, &t), ERROR_SUCCESS);
    return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  uint64_t first = timeOf();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(timeOf(), first);  // reading changes nothing
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, L"Software\\T\\Child", L"v", 2);
  uint64_t second = timeOf();
  EXPECT_GT(second, first);
  // Even under a fixed clock every write moves the time.
  winconfig::SetFixedClock(uint64_t(1));
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, L"Software\\T\\Child", L"v", 3);
  EXPECT_GT(timeOf(), second);
  winconfig::ClearFixedClock();
  RegCloseKey(parent);
  winconfig::Reset();
}

TEST(Clocks, CounterAndTickCountMoveTogether) {
  LARGE_INTEGER frequency, before, after;
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency.QuadPart, 1000000);
  ASSERT_TRUE(QueryPerformanceCounter(&before));
  DWORD ticks = GetTickCount();
  winconfig::AdvanceMonotonicClock(2000);
  ASSERT_TRUE(QueryPerformanceCounter(&after));
  EXPECT_GE(after.QuadPart - before.QuadPart, 2000000);
  EXPECT_GE(GetTickCount() - ticks, 2000u);
}

TEST(Paths, CommonDataFolderAndSearch) {
  wchar_t folder[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, folder), S_OK);
  EXPECT_STREQ(folder, L"C:\\ProgramData");
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder), E_INVALIDARG);
  HANDLE file = CreateFileW(L"c:\\ProgramData\\Found.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  wchar_t found[MAX_PATH];
  LPWSTR part = nullptr;
  DWORD n = SearchPathW(nullptr, L"c:\\programdata\\found.txt", nullptr, MAX_PATH, found, &part);
  EXPECT_EQ(n, wcslen(found));
  EXPECT_STREQ(found, L"c:\\programdata\\found.txt");
  EXPECT_STREQ(part, L"found.txt");
  EXPECT_GT(SearchPathW(L"c:\\ProgramData", L"Found", L".txt", MAX_PATH, found, nullptr), 0u);
  EXPECT_EQ(SearchPathW(nullptr, L"c:\\programdata\\missing.txt", nullptr, MAX_PATH, found, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  DeleteFileW(L"c:\\ProgramData\\Found.txt");
}

TEST(Version, BlockOfAFileThatCarriesOne) {
  winconfig::SetFileVersion(L"c:\\x\\v.dll", L"1.2.3.4");
  DWORD handle = 7;
  DWORD size = GetFileVersionInfoSizeW(L"C:\\X\\V.DLL", &handle);
  EXPECT_EQ(handle, 0u);
  ASSERT_GT(size, 0u);
  std::string data(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(L"c:\\x\\v.dll", 0, size, data.data()));
  void *value;
  UINT length;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", &value, &length));
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(*static_cast<DWORD *>(value), 0x04B00409u);
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\FileVersion", &value, &length));
  EXPECT_STREQ(static_cast<wchar_t *>(value), L"1.2.3.4");
  EXPECT_FALSE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\Comments", &value, &length));
  EXPECT_FALSE(GetFileVersionInfoW(L"c:\\x\\v.dll", 0, size - 1, data.data()));
  winconfig::ClearFileVersions();
  EXPECT_EQ(GetFileVersionInfoSizeW(L"c:\\x\\v.dll", nullptr), 0u);
}

TEST(Libraries, ModuleEnumerationThroughTheKnownLibraries) {
  HMODULE kernel = LoadLibraryW(L"Kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  auto enumerate = reinterpret_cast<BOOL(WINAPI *)(HANDLE, HMODULE *, DWORD, LPDWORD)>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "K32EnumProcessModules")));
  ASSERT_NE(enumerate, nullptr);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW(L"unknown.dll"), nullptr);
  HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, GetCurrentProcessId());
  ASSERT_NE(process, nullptr);
  HMODULE modules[64];
  DWORD needed = 0;
  ASSERT_TRUE(enumerate(process, modules, sizeof(modules), &needed));
  ASSERT_GE(needed, sizeof(HMODULE));
  EXPECT_EQ(modules[0], GetModuleHandleW(nullptr));
  CloseHandle(process);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId() + 1), nullptr);
  EXPECT_TRUE(FreeLibrary(kernel));
}

// A thread's own objects that end after the stand-in's list of held
// mutexes (as static objects do on the main thread) may still use mutexes.
struct LateMutexUser {
  HANDLE mutex = nullptr;
  DWORD *result = nullptr;
  ~LateMutexUser() {
    if (!mutex) return;
    *result = WaitForSingleObject(mutex, 50);
    ReleaseMutex(mutex);
  }
};
thread_local LateMutexUser t_late;

TEST(Mutexes, UsableByObjectsEndingAfterTheThreadsList) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"rix-test-late-user");
  ASSERT_NE(mutex, nullptr);
  DWORD late = WAIT_FAILED;
  std::thread worker([&] {
    t_late.result = &late;  // made first, so it ends last
    t_late.mutex = mutex;
    ASSERT_EQ(WaitForSingleObject(mutex, 50), WAIT_OBJECT_0);
    ReleaseMutex(mutex);
  });
  worker.join();
  EXPECT_EQ(late, WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_OBJECT_0);  // released again
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(Debugger, OutputIsCapturedInOrder) {
  winconfig::CaptureDebugOutput(true);
  OutputDebugStringW(L"one");
  OutputDebugStringA("two");
  std::vector<std::wstring> lines = winconfig::TakeDebugOutput();
  winconfig::CaptureDebugOutput(false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], L"one");
  EXPECT_EQ(lines[1], L"two");
}

}  // namespace
