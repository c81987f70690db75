// The shared settings and monitor blocks of a process, and the external
// monitor's events.
#include <unistd.h>

#include <thread>

#include "logging_fixture.h"

namespace {

using namespace logtest;
using RVLogging::CExtMonitorSettings;
using RVLogging::CLogFunction;
using RVLogging::CLogSourceFile;
using RVLogging::CLogSettingsBlock;
using RVLogging::CSharedMemBlock;

CLogSourceFile gSource(L"src\\CredentialManagerLib\\SharedSample.cpp");

class SharedBlocks : public LogTest {};

CSharedMemBlock MakeBlock() {
  return CSharedMemBlock(L"TestBlock", RVLogging::kSettingsBlockSize,
                         CSharedMemBlock::KindOf<CLogSettingsBlock>());
}

TEST_F(SharedBlocks, NamesCarryTheDllAndTheProcess) {
  CSharedMemBlock block = MakeBlock();
  ASSERT_NE(block.Open(), nullptr);
  std::wstring base = RVLogging::OwnDllBaseName() + L"[" + std::to_wstring(getpid()) + L"]TestBlock";
  EXPECT_EQ(block.MutexName(), base + L"Lock");
  EXPECT_EQ(block.MappingName(), base + L"MappedFile");
  block.Close();
}

TEST_F(SharedBlocks, UsersShareOneObjectAndTheLastEndsIt) {
  CSharedMemBlock first = MakeBlock(), second = MakeBlock();
  auto *a = static_cast<CLogSettingsBlock *>(first.Open());
  auto *b = static_cast<CLogSettingsBlock *>(second.Open());
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->userCount, 2);
  a->indent = L"marker";
  first.Close();
  EXPECT_EQ(b->userCount, 1);
  EXPECT_EQ(b->indent, L"marker");
  second.Close();
  CSharedMemBlock third = MakeBlock();
  auto *c = static_cast<CLogSettingsBlock *>(third.Open());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->userCount, 1);
  EXPECT_EQ(c->indent, L"");
  third.Close();
}

TEST_F(SharedBlocks, AHeldMutexMeansNoLockAndTheMessageIsDropped) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  std::wstring name = RVLogging::OwnDllBaseName() + L"[" + std::to_wstring(getpid()) + L"]RegValuesLock";
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(mutex, nullptr);
  // Held by another thread: this thread cannot take it within 50 ms.
  std::thread holder([&] {
    WaitForSingleObject(mutex, INFINITE);
    Sleep(200);
    ReleaseMutex(mutex);
  });
  Sleep(50);
  module->LogSimpleString(nullptr, 0x80, L"dropped", true);
  holder.join();
  module->LogSimpleString(nullptr, 0x80, L"written", true);
  CloseHandle(mutex);
  EXPECT_EQ(ReadLog(log), L"(##) written\r\n");
}

TEST_F(SharedBlocks, ModulesOfOneProcessShareTheSettingsBlock) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto first = MakeModule(L"First");
  auto second = MakeModule(L"Second");
  { CLogFunction trace(first.get(), &gSource, L"A::F", 1); }
  { CLogFunction trace(second.get(), &gSource, L"B::G", 1); }
  ASSERT_NE(first->OwnSettings()->logFile, nullptr);
  EXPECT_EQ(first->OwnSettings()->logFile, second->OwnSettings()->logFile);
  first.reset();
  { CLogFunction trace(second.get(), &gSource, L"B::H", 1); }
  EXPECT_EQ(ReadLog(log), L"(->) A::F\r\n(<-) A::F\r\n(->) B::G\r\n(<-) B::G\r\n(->) B::H\r\n(<-) B::H\r\n");
}

// A monitor that records its events.
class RecordingMonitor : public RVLogging::IExtMonitor {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void **) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    ++releases;
    return --refs;
  }
  HRESULT STDMETHODCALLTYPE Reserved4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reserved7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OnStart(BSTR raw, BSTR shown) override {
    events.push_back(L"start[" + std::wstring(raw) + L"][" + shown + L"]");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnStop(BSTR process) override {
    events.push_back(L"stop[" + std::wstring(process) + L"]");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnClass(BSTR name) override {
    events.push_back(L"class[" + std::wstring(name) + L"]");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnEntry(BSTR name) override {
    events.push_back(L"entry[" + std::wstring(name) + L"]");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnExit(BSTR name) override {
    events.push_back(L"exit[" + std::wstring(name) + L"]");
    return S_OK;
  }
  std::vector<std::wstring> events;
  ULONG refs = 1;
  int releases = 0;
};

class Monitor : public LogTest {
 protected:
  void TearDown() override {
    if (module) module->SetExtMonitor(nullptr, 0);
    module.reset();
    LogTest::TearDown();
  }
  std::unique_ptr<RVLogging::CLogModule> module;
};

TEST_F(Monitor, EventsFollowTheFlags) {
  struct Case {
    DWORD flags;
    std::vector<std::wstring> events;
  };
  const Case cases[] = {
      {7, {L"class[Alpha]", L"entry[Alpha::One]", L"exit[Alpha::One]", L"entry[Alpha::Two]",
           L"exit[Alpha::Two]", L"class[Beta]", L"entry[Beta::Three]", L"exit[Beta::Three]"}},
      {2, {L"entry[Alpha::One]", L"entry[Alpha::Two]", L"entry[Beta::Three]"}},
      {4, {L"exit[Alpha::One]", L"exit[Alpha::Two]", L"exit[Beta::Three]"}},
  };
  for (const Case &c : cases) {
    winconfig::RegistryClear();
    SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, nullptr);
    module = MakeModule();
    RecordingMonitor monitor;
    module->SetExtMonitor(&monitor, c.flags);
    { CLogFunction trace(module.get(), &gSource, L"N::Alpha::One", 1); }
    { CLogFunction trace(module.get(), &gSource, L"N::Alpha::Two", 1); }
    { CLogFunction trace(module.get(), &gSource, L"N::Beta::Three", 1); }
    EXPECT_EQ(monitor.events, c.events) << c.flags;
    module->SetExtMonitor(nullptr, 0);
    // The last class sent lives in the process's block: the next case sends
    // another first.
    module->LogSimpleString(nullptr, 0, L"", true);
    RecordingMonitor reset;
    module->SetExtMonitor(&reset, 1);
    { CLogFunction trace(module.get(), &gSource, L"N::Other::Reset", 1); }
    module->SetExtMonitor(nullptr, 0);
    module.reset();
  }
}

TEST_F(Monitor, SendEventWithAnEmptyParameterFile) {
  CExtMonitorSettings settings;
  EXPECT_EQ(settings.SendEvent(RVLogging::EXTMON_START, L""), E_NOTIMPL);  // no monitor
  RecordingMonitor monitor;
  settings.monitor = &monitor;
  EXPECT_EQ(settings.SendEvent(RVLogging::EXTMON_START, L""), S_OK);
  EXPECT_EQ(settings.SendEvent(RVLogging::EXTMON_ENTRY, L"x"), E_NOTIMPL);  // flag clear
  EXPECT_EQ(settings.SendEvent(9, L"x"), E_NOTIMPL);
  EXPECT_EQ(settings.SendEvent(RVLogging::EXTMON_STOP, L"proc"), S_OK);
  EXPECT_EQ(settings.monitor, nullptr);
  EXPECT_EQ(monitor.releases, 1);
  EXPECT_EQ(monitor.events, (std::vector<std::wstring>{L"start[][<unknown>]", L"stop[proc]"}));
}

const wchar_t kClsid[] = L"{12345678-9ABC-DEF0-1234-56789ABCDEF0}";

TEST_F(Monitor, AClassInTheMachinesSettingsReplacesTheMonitor) {
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, nullptr);
  module = MakeModule();
  RecordingMonitor old;
  module->SetExtMonitor(&old, 7);
  { CLogFunction trace(module.get(), &gSource, L"A::F", 1); }
  winconfig::RegistrySetString(HKEY_LOCAL_MACHINE, ProcessKey().c_str(), L"ExtMonitorCLSID", kClsid);
  winconfig::RegistrySetDword(HKEY_LOCAL_MACHINE, ProcessKey().c_str(), L"ExtMonitorFlags", 2);
  int created = WinComCreateCount();
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &gSource, L"A::G", 1); }
  // The old monitor heard event 1 and was let go; the new class was asked
  // for (no class is registered here, so none came).
  EXPECT_EQ(WinComCreateCount(), created + 1);
  ASSERT_FALSE(old.events.empty());
  EXPECT_EQ(old.events.back(), L"stop[" + ProcessImageName() + L"]");
  EXPECT_EQ(old.releases, 1);
  // The same class id is not tried again.
  winconfig::AdvanceMonotonicClock(31000);
  { CLogFunction trace(module.get(), &gSource, L"A::H", 1); }
  EXPECT_EQ(WinComCreateCount(), created + 1);
}

TEST_F(Monitor, AClassInTheUsersSettingsIsNeverCreated) {
  SetValues(HKEY_CURRENT_USER, kBaseKey, 0xC00, 0, 0, nullptr);
  winconfig::RegistrySetString(HKEY_CURRENT_USER, ProcessKey().c_str(), L"ExtMonitorCLSID",
                               L"{87654321-9ABC-DEF0-1234-56789ABCDEF0}");
  winconfig::RegistrySetDword(HKEY_CURRENT_USER, ProcessKey().c_str(), L"ExtMonitorFlags", 7);
  int created = WinComCreateCount();
  module = MakeModule();
  RecordingMonitor current;
  module->SetExtMonitor(&current, 7);
  { CLogFunction trace(module.get(), &gSource, L"UserSide::F", 1); }
  EXPECT_EQ(WinComCreateCount(), created);
  // The monitor in place is neither stopped nor replaced.
  EXPECT_EQ(current.releases, 0);
  EXPECT_EQ(current.events, (std::vector<std::wstring>{L"class[UserSide]", L"entry[UserSide::F]",
                                                        L"exit[UserSide::F]"}));
}

}  // namespace
