// Disposables, structured-exception classes and file version information.
#include "Shared/Common/Utils/UtilsLib/Disposable.h"
#include "Shared/Common/Utils/UtilsLib/FileVersionInfo.h"
#include "Shared/Common/Utils/UtilsLib/IDisposableImpl.h"
#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"
#include "logging_fixture.h"

namespace {

using namespace logtest;
using RVUtils::CDisposableSet;

int gDestroyed = 0;

class Sample : public IDisposableImpl {
 public:
  ~Sample() override { ++gDestroyed; }
};

class Disposables : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    gDestroyed = 0;
  }
};

TEST_F(Disposables, TheLastReleaseDeletes) {
  IDisposable *object = new Sample;
  EXPECT_TRUE(CDisposableSet::Instance().Contains(object));
  EXPECT_EQ(object->AddRef(), 1);
  EXPECT_EQ(static_cast<const IDisposable *>(object)->AddRef(), 2);
  EXPECT_EQ(static_cast<const IDisposable *>(object)->Dispose(), 1);
  EXPECT_EQ(gDestroyed, 0);
  EXPECT_EQ(object->Dispose(), 0);
  EXPECT_EQ(gDestroyed, 1);
  EXPECT_FALSE(CDisposableSet::Instance().Contains(object));
}

TEST_F(Disposables, KeepAliveKeepsTheObjectInTheSet) {
  Sample *object = new Sample;
  EXPECT_TRUE(object->SetKeepAlive(true));
  EXPECT_TRUE(object->GetKeepAlive());
  object->AddRef();
  EXPECT_EQ(object->Dispose(), 0);
  EXPECT_EQ(gDestroyed, 0);
  const IDisposable *key = object;  // the virtual base, taken while the object lives
  EXPECT_TRUE(CDisposableSet::Instance().Contains(key));
  delete object;
  EXPECT_FALSE(CDisposableSet::Instance().Contains(key));
}

TEST_F(Disposables, ReferenceMessagesAndTheExitReport) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, ModuleKey(L"Utils"), 0x90, 0, 1, log.c_str());
  Sample *object = new Sample;
  object->AddRef();
  object->AddRef();
  object->Dispose();
  CDisposableSet::Instance().ReportRemaining();
  std::wstring text = ReadLog(log);
  wchar_t address[16];
  swprintf(address, 16, L"%08X", unsigned(reinterpret_cast<uintptr_t>(static_cast<IDisposable *>(object))));
  const std::wstring type = L"<GetTypeName(): class identification disabled, refer to IDisposableImpl.h>";
  std::wstring expected = L"(I1) " + type + L" (" + address + L") ref is 1\r\n" +
                          L"(I1) " + type + L" (" + address + L") ref is 2\r\n" +
                          L"(I1) " + type + L" (" + address + L") ref is 1\r\n";
  EXPECT_EQ(text.substr(0, expected.size()), expected);
  std::wstring remains = L"(##) " + type + L" (" + address + L") remains in object set with ref count of 1\r\n";
  EXPECT_NE(text.find(remains), std::wstring::npos);
  object->SetKeepAlive(false);
  object->Dispose();
  EXPECT_EQ(gDestroyed, 1);
}

TEST(StructuredExceptions, TranslationByCode) {
  EXCEPTION_RECORD record = {};
  record.ExceptionAddress = reinterpret_cast<PVOID>(0x1234);
  record.NumberParameters = 2;
  record.ExceptionInformation[0] = 1;
  record.ExceptionInformation[1] = 0xDEAD;
  EXCEPTION_POINTERS pointers = {&record, nullptr};
  struct Case {
    DWORD code;
    const wchar_t *description;
    bool accessViolation;
  };
  for (Case c : {Case{0xC0000005, L"Access violation", true}, Case{0xC0000094, L"Division by zero", false},
                 Case{0xC00000FD, L"Win32 exception", false}}) {
    record.ExceptionCode = c.code;
    try {
      RVUtils::TranslateStructuredException(c.code, &pointers);
      ADD_FAILURE() << "nothing thrown";
    } catch (const RVUtils::CAccessViolation &error) {
      EXPECT_TRUE(c.accessViolation);
      EXPECT_TRUE(error.IsWrite());
      EXPECT_EQ(error.DataAddress(), 0xDEADu);
      EXPECT_STREQ(error.GetDescription(), c.description);
      EXPECT_EQ(RVUtils::CWin32Exception::LiveCount(), 1);
    } catch (const RVUtils::CWin32Exception &error) {
      EXPECT_FALSE(c.accessViolation);
      EXPECT_STREQ(error.GetDescription(), c.description);
      EXPECT_EQ(error.Code(), c.code);
      EXPECT_EQ(error.Address(), reinterpret_cast<PVOID>(0x1234));
    }
    EXPECT_EQ(RVUtils::CWin32Exception::LiveCount(), 0);
  }
  record.ExceptionInformation[0] = 0;
  record.ExceptionCode = 0xC0000005;
  try {
    RVUtils::TranslateStructuredException(0xC0000005, &pointers);
  } catch (const RVUtils::CAccessViolation &error) {
    EXPECT_FALSE(error.IsWrite());
  }
}

TEST(StructuredExceptions, TheGuardInstallsAndRestores) {
  RVUtils::CStructuredExceptionGuard guard;
  _se_translator_function before = _set_se_translator(nullptr);
  _se_translator_function previous = guard.Install();
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(_set_se_translator(nullptr), &RVUtils::TranslateStructuredException);
  guard.Restore(before);
  EXPECT_EQ(_set_se_translator(before), before);
}

TEST(FileVersion, StringsOfAFileThatHasThem) {
  winconfig::SetFileVersion(L"c:\\bin\\tool.dll", L"2.5.0.17");
  RVUtils::CFileVersionInfo info(L"C:\\BIN\\Tool.dll");
  ASSERT_NE(info.FileVersion(), nullptr);
  EXPECT_STREQ(info.FileVersion(), L"2.5.0.17");
  EXPECT_STREQ(info.ProductVersion(), L"2.5.0.17");
  EXPECT_EQ(info.FileDescription(), nullptr);
  EXPECT_EQ(info.QueryString(nullptr), nullptr);
  ASSERT_NE(info.FixedInfo(), nullptr);
  EXPECT_EQ(info.FixedInfo()->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info.FixedInfo()->dwFileVersionMS, 0x00020005u);
  EXPECT_EQ(info.FixedInfo()->dwFileVersionLS, 0x00000011u);
  winconfig::ClearFileVersions();
}

TEST(FileVersion, AFileWithoutVersionInformationIsEmpty) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  RVUtils::CFileVersionInfo info(exe);
  EXPECT_EQ(info.FileVersion(), nullptr);
  EXPECT_EQ(info.FixedInfo(), nullptr);
  RVUtils::CFileVersionInfo none(nullptr);
  EXPECT_EQ(none.CompanyName(), nullptr);
}

}  // namespace
