// The module's outer edge: the services copy, initialisation, the provider
// object, the API table, and the spooler, COM and resource stand-ins.
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "core_test_host.h"
#include "exports/module_entry.h"
#include "pal/pal.h"
#include "winapi/com.h"
#include "winapi/lasterror.h"
#include "winapi/resource.h"

namespace {

using coretest::FakeHost;

TEST(HostServices, SizeWordBoundsTheCopy) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  EXPECT_EQ(gRixHostServices.write, host.services.write);
  // Size 0: nothing copied, the state still made.
  RixHostServices empty = {};
  empty.size = 0;
  char name[] = "P";
  RixApiTable api = {};
  RixState *state = nullptr;
  ASSERT_EQ(RixInitializeEx(name, &empty, 0, &api, &state, 0), 0);
  EXPECT_NE(state, nullptr);
  EXPECT_EQ(gRixHostServices.write, host.services.write) << "the earlier copy stays";
  RixDeinitialize(state);
  // A short table replaces only its own slots.
  RixHostServices partial = host.services;
  partial.size = 0x88;  // up to, not including, slot 34
  partial.write = nullptr;
  partial.slot1 = reinterpret_cast<RixHostSlot2>(0x1111);
  ASSERT_EQ(RixInitializeEx(name, &partial, 0, &api, &state, 0), 0);
  EXPECT_EQ(gRixHostServices.write, host.services.write);
  EXPECT_EQ(gRixHostServices.slot1, partial.slot1);
  RixDeinitialize(state);
  // A size above 168 copies 168 bytes.
  struct {
    RixHostServices table;
    uint32_t beyond;
  } big = {host.services, 0xDEADBEEF};
  big.table.size = 0xFFFFFFFF;
  ASSERT_EQ(RixInitializeEx(name, &big.table, 0, &api, &state, 0), 0);
  EXPECT_EQ(gRixHostServices.size, 0xFFFFFFFFu);
  EXPECT_EQ(gRixHostServices.slot1, nullptr);
  RixDeinitialize(state);
  gRixHostServices = host.services;
}

TEST(HostServices, NoTableGivesMinus4AndNoState) {
  char name[] = "P";
  RixApiTable api = {};
  RixState *state = reinterpret_cast<RixState *>(0x1);
  EXPECT_EQ(RixInitializeEx(name, nullptr, 0, &api, &state, 0), -4);
  EXPECT_EQ(state, reinterpret_cast<RixState *>(0x1)) << "the handle is not written";
  EXPECT_EQ(api.RixJobBeginEx, nullptr);
}

uint32_t gSeen[7];
uint32_t WINAPI SevenArgs(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                          uint32_t g) {
  const uint32_t args[7] = {a, b, c, d, e, f, g};
  std::memcpy(gSeen, args, sizeof(args));
  return 0xC0FFEE;
}

TEST(HostServices, TrampolinesPassArgumentsUnchanged) {
  FakeHost host;
  host.services.slot41 = SevenArgs;
  ASSERT_EQ(host.Init(), 0);
  EXPECT_EQ(HostSlot41(1, 2, 3, 4, 5, 6, 7), 0xC0FFEEu);
  const uint32_t want[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(0, std::memcmp(gSeen, want, sizeof(want)));
  EXPECT_EQ(HostSlot17(), 0u) << "an empty slot answers 0";
  gRixHostServices.write = nullptr;
  EXPECT_NE(HostWrite(0, "x", 1), 0) << "an empty writer fails instead of crashing";
  HostLog(1, "f", "no logger: %d", 1);
}

TEST(Lifecycle, PrinterNameIsCutAtTheFirstComma) {
  struct Case {
    const char *name;
    const char *kept;
  };
  for (const Case &c : {Case{"QZ Color Laser,winspool,Ne01:", "QZ Color Laser"},
                        Case{"Plain", "Plain"}, Case{"", ""}, Case{",x", ""}}) {
    FakeHost host;
    std::string buffer = c.name;
    ASSERT_EQ(RixInitializeEx(buffer.data(), &host.services, 0, &host.api, &host.state, 0), 0);
    EXPECT_STREQ(host.state->printerName, c.kept);
    EXPECT_STREQ(buffer.c_str(), c.kept) << "the caller's string is cut too";
  }
}

TEST(Lifecycle, DefaultsAndApiTable) {
  FakeHost host;
  std::memset(&host.api, 0xAB, sizeof(host.api));
  ASSERT_EQ(host.Init(), 0);
  EXPECT_TRUE(host.Logged(3, "RixInitialize", "called"));
  RixState &s = *host.state;
  EXPECT_EQ(s.hostContext, 0x1234u);
  EXPECT_EQ(s.bandAlignH, 256u);
  EXPECT_EQ(s.bandAlignV, 64u);
  EXPECT_EQ(s.rasterVersion, 0x40000u);
  EXPECT_EQ(s.tagPlaneVersion, 1u);
  EXPECT_EQ(s.skipBlankAfter, 1u);
  EXPECT_EQ(s.skipBlankBefore, 0u);
  EXPECT_NE(s.deltaRowState, nullptr);
  const auto *slots = reinterpret_cast<void *const *>(&host.api);
  const std::map<int, void *> want = {
      {0, (void *)RixApiNoop},        {1, (void *)RixBand},
      {12, (void *)RixQuery},         {19, (void *)RixNotify},
      {20, (void *)RixColorConvertEx}, {21, (void *)RixColorConvertImageEx},
      {22, (void *)RixColorProfileAdd}, {23, (void *)RixColorProfileRemove},
      {24, (void *)RixDocBeginEx},    {25, (void *)RixDocEndEx},
      {26, (void *)RixJobBeginEx},    {27, (void *)RixSheetBeginEx},
      {29, (void *)RixSideBeginEx},   {31, (void *)RixGetBandFormat},
      {32, (void *)RixGetImageFormat}, {36, (void *)RixWrite},
      {37, (void *)RixJobEnd},        {38, (void *)RixSheetEndEx},
      {39, (void *)RixSideEnd}};
  for (int i = 0; i < 40; ++i) {
    auto it = want.find(i);
    if (it != want.end())
      EXPECT_EQ(slots[i], it->second) << "slot " << i;
    else
      EXPECT_EQ(reinterpret_cast<uintptr_t>(slots[i]), 0xABABABABu) << "slot " << i << " is the host's";
  }
  host.api.RixApiNoop(host.state);
}

TEST(Lifecycle, FailuresLeaveNoReachableState) {
  FakeHost host;
  RixState *sentinel = reinterpret_cast<RixState *>(0x1);
  host.state = sentinel;
  EXPECT_EQ(RixInitializeEx(nullptr, &host.services, 0, &host.api, &host.state, 0), -8);
  EXPECT_TRUE(host.Logged(1, "RixInitialize", "Null name"));
  EXPECT_EQ(host.state, nullptr);
  EXPECT_NE(host.api.RixJobBeginEx, nullptr) << "the table is still filled";

  // Every allocation of the initialisation failing in turn: -3, no state.
  for (uint32_t k = 0; k < 4; ++k) {
    char name[] = "QZ Color Laser";
    PalSetAllocFailAt(PalGetAllocCount() + k);
    int32_t r = RixInitializeEx(name, &host.services, 0, &host.api, &host.state, 0);
    PalSetAllocFailAt(0);
    if (r == 0) {
      RixDeinitialize(host.state);
      host.state = nullptr;
      continue;
    }
    EXPECT_EQ(r, -3) << k;
    EXPECT_EQ(host.state, nullptr) << k;
  }
  EXPECT_TRUE(host.Logged(1, "RixInitialize", "Could not allocate state object; err: 8"));
}

TEST(Lifecycle, NowhereToPutTheResultMakesNoState) {
  FakeHost host;
  char name[] = "P";
  EXPECT_EQ(RixInitializeEx(name, &host.services, 0, nullptr, &host.state, 0), -4);
  EXPECT_EQ(host.state, nullptr);
  EXPECT_EQ(RixInitializeEx(name, &host.services, 0, &host.api, nullptr, 0), -4);
}

TEST(Lifecycle, NullDeinitializeAndNotify) {
  FakeHost host;
  ASSERT_EQ(host.Init(), 0);
  host.log.clear();
  EXPECT_EQ(RixDeinitialize(nullptr), 0);
  EXPECT_TRUE(host.Logged(3, "RixDeinitialize", "called"));
  host.log.clear();
  EXPECT_EQ(host.api.RixNotify(host.state, 2, 5, 0), 0);
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(host.api.RixNotify(host.state, 1, 5, 0), 0);
  EXPECT_TRUE(host.Logged(3, "RixNotify", "Please flip and re-insert 5 sheets for back-side printing"));
}

// ---------------------------------------------------------------------------

class Bag : public IPrintPipelinePropertyBag {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE AddProperty(const WCHAR *name, const VARIANT *value) override {
    names.push_back(name);
    values.push_back(*value);
    return result;
  }
  HRESULT STDMETHODCALLTYPE GetProperty(const WCHAR *, VARIANT *) override { return E_NOTIMPL; }
  BOOL STDMETHODCALLTYPE DeleteProperty(const WCHAR *) override { return FALSE; }
  std::vector<std::wstring> names;
  std::vector<VARIANT> values;
  HRESULT result = S_OK;
};

TEST(Provider, PopulateAddsTheProviderEveryTime) {
  Bag bag;
  const int32_t count = RixProviderInstance()->count_;
  EXPECT_EQ(DrvPopulateFilterServices(&bag), S_OK);
  EXPECT_EQ(DrvPopulateFilterServices(&bag), S_OK);
  ASSERT_EQ(bag.names.size(), 2u);
  EXPECT_EQ(bag.names[0], L"VerdanelImaging_Provider");
  EXPECT_EQ(bag.values[0].vt, VT_EMPTY);
  EXPECT_EQ(bag.values[0].byref, RixProviderInstance());
  EXPECT_EQ(RixProviderInstance()->count_, count) << "the count is not changed";
  bag.result = E_OUTOFMEMORY;
  EXPECT_EQ(DrvPopulateFilterServices(&bag), E_OUTOFMEMORY);
}

TEST(Provider, InterfacesCountAndUnload) {
  rixProvider_impl *p = RixProviderInstance();
  p->count_ = 0;
  const IID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  void *out = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_RixProvider, &out), S_OK);
  EXPECT_EQ(out, p);
  out = nullptr;
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, p);
  EXPECT_EQ(p->count_, 2);
  EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
  EXPECT_EQ(p->QueryInterface(other, &out), E_NOINTERFACE);
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(p->Release(), 1u);
  p->count_ = 0;
  EXPECT_EQ(p->Release(), 0u) << "a negative count reads 0";
  EXPECT_EQ(p->count_, -1);
  EXPECT_EQ(DllCanUnloadNow(), S_OK);
  p->count_ = -1;
  EXPECT_EQ(p->QueryInterface(IID_IUnknown, &out), S_FALSE) << "AddRef returned 0";
  p->count_ = 0;
  EXPECT_EQ(p->Reserved(1, 2, 3, 4), -10);

  FakeHost host;
  char name[] = "Q";
  RixState *state = nullptr;
  ASSERT_EQ(p->Initialize(name, &host.services, 0, &host.api, &state), 0);
  EXPECT_EQ(p->Deinitialize(state), 0);
}

// A pipeline host reaches the provider through its table of virtual
// operations by slot number: QueryInterface, AddRef, Release, the
// destructor, Reserved, Initialize, Deinitialize, one slot each.
template <typename Member>
size_t SlotOf(Member member) {
  // A pointer to a virtual member holds 1 + the slot's byte offset.
  uintptr_t word = 0;
  std::memcpy(&word, &member, sizeof(word));
  return (word - 1) / sizeof(void *);
}

TEST(Provider, OperationsSitInTheHostsSlots) {
  EXPECT_EQ(SlotOf(&rixProvider::QueryInterface), 0u);
  EXPECT_EQ(SlotOf(&rixProvider::AddRef), 1u);
  EXPECT_EQ(SlotOf(&rixProvider::Release), 2u);
  EXPECT_EQ(SlotOf(&rixProvider::Destroy), 3u);
  ASSERT_EQ(SlotOf(&rixProvider::Reserved), 4u);
  ASSERT_EQ(SlotOf(&rixProvider::Initialize), 5u);
  ASSERT_EQ(SlotOf(&rixProvider::Deinitialize), 6u);

  // Called the way a host calls them: the slot's address, the instance first.
  rixProvider_impl *p = RixProviderInstance();
  void *const *table = *reinterpret_cast<void *const *const *>(p);
  using ReservedFn = int32_t(STDMETHODCALLTYPE *)(void *, uint32_t, uint32_t, uint32_t, uint32_t);
  using InitializeFn = int32_t(STDMETHODCALLTYPE *)(void *, char *, RixHostServices *, uint32_t,
                                                    RixApiTable *, RixState **);
  using DeinitializeFn = int32_t(STDMETHODCALLTYPE *)(void *, RixState *);
  EXPECT_EQ(reinterpret_cast<ReservedFn>(table[4])(p, 1, 2, 3, 4), -10);
  FakeHost host;
  char name[] = "Q";
  RixState *state = nullptr;
  ASSERT_EQ(reinterpret_cast<InitializeFn>(table[5])(p, name, &host.services, 0, &host.api, &state),
            0);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(reinterpret_cast<DeinitializeFn>(table[6])(p, state), 0);
}

TEST(Provider, DllMainKeepsTheModuleHandle) {
  EXPECT_NE(RixModuleHandle(), nullptr) << "set at load";
  EXPECT_EQ(DllMain(RixModuleHandle(), DLL_THREAD_ATTACH, nullptr), TRUE);
}

// ---------------------------------------------------------------------------

std::string ReadFile(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Resources, BuiltInProfilesByCaseInsensitiveName) {
  struct Case {
    const wchar_t *name;
    const char *file;
  };
  for (const Case &c : {Case{L"sRGB.icm", "/usr/share/color/icc/sRGB.icc"},
                        Case{L"SGRAY.ICM", "/usr/share/color/icc/Gray.icc"},
                        Case{L"sgray.icm", "/usr/share/color/icc/Gray.icc"}}) {
    HRSRC r = FindResourceW(RixModuleHandle(), c.name, L"Profiles");
    ASSERT_NE(r, nullptr);
    HGLOBAL g = LoadResource(RixModuleHandle(), r);
    const void *bytes = LockResource(g);
    DWORD size = SizeofResource(RixModuleHandle(), r);
    const std::string want = ReadFile(c.file);
    ASSERT_FALSE(want.empty()) << "icc-profiles-free is installed";
    EXPECT_EQ(std::string(static_cast<const char *>(bytes), size), want);
    EXPECT_EQ(std::memcmp(static_cast<const char *>(bytes) + 36, "acsp", 4), 0);
  }
  EXPECT_NE(FindResourceA(nullptr, "srgb.ICM", "PROFILES"), nullptr) << "null is the main program";
  SetLastError(0);
  EXPECT_EQ(FindResourceW(RixModuleHandle(), L"sRGB.icc", L"PROFILES"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
  EXPECT_EQ(FindResourceW(RixModuleHandle(), L"sRGB.icm", L"ICC"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_EQ(FindResourceW(RixModuleHandle(), MAKEINTRESOURCEW(1), L"PROFILES"), nullptr);
  EXPECT_EQ(FindResourceW(reinterpret_cast<HMODULE>(0x1000), L"sRGB.icm", L"PROFILES"), nullptr);
  EXPECT_EQ(SizeofResource(RixModuleHandle(), reinterpret_cast<HRSRC>(0x1000)), 0u);
}

TEST(Com, InitialisationIsCountedPerThread) {
  const int base = WinComInitCount();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), base == 0 ? S_OK : S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(WinComInitCount(), base + 2);
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(WinComInitCount(), base);
  void *object = reinterpret_cast<void *>(1);
  EXPECT_EQ(CoCreateInstance(IID_IUnknown, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  VARIANT v;
  v.vt = VT_I4;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST(Spooler, JobsDriverAndPrinterData) {
  coretest::InstallSamplePrinter();
  coretest::SetPrinterData(L"ForceRasterMode", L"Raster");
  HANDLE printer = nullptr;
  EXPECT_FALSE(OpenPrinterW(const_cast<LPWSTR>(L"Nope"), &printer, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PRINTER_NAME));
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(L"QZ Color Laser"), &printer, nullptr));

  DWORD needed = 0, type = 0;
  EXPECT_FALSE(GetJobW(printer, 3, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << "no such job";
  WinSpoolJob job;
  job.jobId = 3;
  job.document = L"Deck";
  job.submitted.wYear = 2024;
  ASSERT_TRUE(WinSpoolAddJob(L"qz color laser", job));
  EXPECT_FALSE(GetJobW(printer, 3, 2, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  ASSERT_GT(needed, sizeof(JOB_INFO_2W));
  std::vector<BYTE> block(needed);
  ASSERT_TRUE(GetJobW(printer, 3, 2, block.data(), needed, &needed));
  const auto *info = reinterpret_cast<const JOB_INFO_2W *>(block.data());
  EXPECT_EQ(std::wstring(info->pDocument), L"Deck");
  EXPECT_EQ(info->Submitted.wYear, 2024);
  EXPECT_GE(reinterpret_cast<const BYTE *>(info->pDocument), block.data() + sizeof(JOB_INFO_2W));
  EXPECT_LT(reinterpret_cast<const BYTE *>(info->pDocument), block.data() + needed);

  ASSERT_FALSE(GetPrinterDriverW(printer, nullptr, 5, nullptr, 0, &needed));
  std::vector<BYTE> driver(needed);
  ASSERT_TRUE(GetPrinterDriverW(printer, nullptr, 5, driver.data(), needed, &needed));
  EXPECT_EQ(std::wstring(reinterpret_cast<DRIVER_INFO_5W *>(driver.data())->pName), L"QZ Color Laser PCL6");
  EXPECT_EQ(std::wstring(reinterpret_cast<DRIVER_INFO_5W *>(driver.data())->pEnvironment), L"Windows NT x86");

  wchar_t text[4];
  EXPECT_EQ(GetPrinterDataW(printer, const_cast<LPWSTR>(L"ForceRasterMode"), &type,
                            reinterpret_cast<LPBYTE>(text), sizeof(text), &needed),
            static_cast<DWORD>(ERROR_MORE_DATA));
  EXPECT_EQ(needed, 7 * sizeof(wchar_t));
  wchar_t big[16];
  EXPECT_EQ(GetPrinterDataW(printer, const_cast<LPWSTR>(L"ForceRasterMode"), &type,
                            reinterpret_cast<LPBYTE>(big), sizeof(big), &needed),
            0u);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(big), L"Raster");
  EXPECT_EQ(GetPrinterDataW(printer, const_cast<LPWSTR>(L"Missing"), &type,
                            reinterpret_cast<LPBYTE>(big), sizeof(big), &needed),
            static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(ClosePrinter(printer));
  EXPECT_FALSE(ClosePrinter(printer));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(GetJobW(printer, 3, 2, block.data(), needed, &needed));
  EXPECT_EQ(WinSpoolOpenHandles(), 0);
}

TEST(Spooler, JobsFromTheRegistry) {
  coretest::InstallSamplePrinter();
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE,
                               L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\QZ Color Laser\\Jobs\\9",
                               L"Document", L"From registry");
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE,
                               L"SYSTEM\\CurrentControlSet\\Control\\Print\\Printers\\QZ Color Laser\\Jobs\\9",
                               L"Submitted", L"2024-03-05 13:07:09");
  HANDLE printer = nullptr;
  ASSERT_TRUE(OpenPrinterW(const_cast<LPWSTR>(L"QZ Color Laser"), &printer, nullptr));
  DWORD needed = 0;
  GetJobW(printer, 9, 2, nullptr, 0, &needed);
  std::vector<BYTE> block(needed);
  ASSERT_TRUE(GetJobW(printer, 9, 2, block.data(), needed, &needed));
  const auto *info = reinterpret_cast<const JOB_INFO_2W *>(block.data());
  EXPECT_EQ(std::wstring(info->pDocument), L"From registry");
  EXPECT_EQ(info->Submitted.wHour, 13);
  EXPECT_EQ(info->Submitted.wSecond, 9);
  ClosePrinter(printer);
}

}  // namespace
