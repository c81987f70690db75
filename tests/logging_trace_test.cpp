// Function tracing: entry, exit, duration and result lines, name
// derivation, and the caller's last error kept.
#include <regex>
#include <stdexcept>

#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"
#include "logging_fixture.h"
#include "pal/pal.h"

namespace {

using namespace logtest;
using RVLogging::CLogFunction;
using RVLogging::CLogSourceFile;

CLogSourceFile gSource(L"src\\CredentialManagerLib\\TraceSample.cpp");

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

class Trace : public LogTest {};

TEST_F(Trace, EntryAndExitLinesWithTagsOnly) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"Vantoro::CredentialManagerImpl::SetTargetName", 10);
  }
  EXPECT_EQ(ReadLog(log),
            L"(->) CredentialManagerImpl::SetTargetName\r\n"
            L"(<-) CredentialManagerImpl::SetTargetName\r\n");
}

TEST_F(Trace, ClassAndShortNames) {
  struct Case {
    const wchar_t *qualified;
    const wchar_t *className;
    const wchar_t *shortName;
  };
  const Case cases[] = {
      {L"Vantoro::RSACertificateHelperImpl::GetCertificatePublicKey", L"RSACertificateHelperImpl",
       L"RSACertificateHelperImpl::GetCertificatePublicKey"},
      {L"Vantoro::CredentialManagerImpl::SetTargetName", L"CredentialManagerImpl",
       L"CredentialManagerImpl::SetTargetName"},
      {L"FreeFunction", L"", L"FreeFunction"},
      {L"RVUtils::CDisposable::AddRefImpl", L"CDisposable", L"CDisposable::AddRefImpl"},
      {L"A::Holder<std::map<K::Key, V>>::Get", L"Holder", L"Holder::Get"},
      {L"Outer::Box<T>::Inner<U::V>::Run", L"Inner", L"Inner::Run"},
      {L"::Global", L"", L"Global"},
      {L"Space::Function", L"Space", L"Space::Function"},
  };
  for (const Case &c : cases) {
    CLogFunction trace;  // no module: the names only
    CLogFunction named(nullptr, nullptr, c.qualified, 0);
    EXPECT_EQ(named.ClassName(), c.className) << Narrow(c.qualified);
    EXPECT_EQ(named.ShortName(), c.shortName) << Narrow(c.qualified);
  }
}

TEST_F(Trace, LongNamesAreCutAt255Characters) {
  std::wstring name(300, L'n');
  CLogFunction trace(nullptr, nullptr, name.c_str(), 0);
  EXPECT_EQ(trace.ShortName(), name.substr(0, 255));
  EXPECT_EQ(trace.ClassName(), L"");
}

TEST_F(Trace, TheCallersLastErrorIsKept) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x20000C90, 0x3F000000, 15, log.c_str());
  auto module = MakeModule();
  SetLastError(1234);
  {
    CLogFunction trace(module.get(), &gSource, L"A::F", 1);
    EXPECT_EQ(GetLastError(), 1234u);
    SetLastError(87);
    trace.Log(0x11, 2, L"message %d", 1);
    EXPECT_EQ(GetLastError(), 87u);
    trace.LogSimple(0x80, 3, L"error", true);
    EXPECT_EQ(GetLastError(), 87u);
    trace.LogReturn(E_FAIL);
    EXPECT_EQ(GetLastError(), 87u);
  }
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_NE(ReadLog(log).find(L"A::F"), std::wstring::npos);
}

TEST_F(Trace, DurationOnTheExitLine) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0x400000, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"A::Timed", 1);
    winconfig::AdvanceMonotonicClock(25);
  }
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), 2u);
  std::wsmatch match;
  ASSERT_TRUE(std::regex_match(Narrow(lines[1]), std::regex(R"(\(<-\) A::Timed \(Dur: \d+ us\) )")))
      << Narrow(lines[1]);
  long long us = std::stoll(lines[1].substr(lines[1].find(L"Dur: ") + 5));
  EXPECT_GE(us, 25000);
}

TEST_F(Trace, ExceptionStatesOnTheExitLine) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"A::Handled", 1);
    trace.SetExceptionState(2);
  }
  {
    CLogFunction trace(module.get(), &gSource, L"A::Unhandled", 1);
    trace.SetExceptionState(3);
    trace.SetExceptionState(4);  // ignored
  }
  std::vector<std::wstring> lines = SplitLines(ReadLog(log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], L"(<-) A::Handled(handled exception) ");
  EXPECT_EQ(lines[3], L"(<-) A::Unhandled(*unhandled exception*) ");
}

TEST_F(Trace, ExitWhileAStructuredExceptionIsOnItsWay) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xC00, 0, 0, log.c_str());
  auto module = MakeModule();
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO;
  EXCEPTION_POINTERS pointers = {&record, nullptr};
  try {
    CLogFunction trace(module.get(), &gSource, L"A::Faulting", 1);
    RVUtils::TranslateStructuredException(record.ExceptionCode, &pointers);
  } catch (const RVUtils::CWin32Exception &error) {
    EXPECT_STREQ(error.GetDescription(), L"Division by zero");
  }
  EXPECT_EQ(ReadLog(log),
            L"(->) A::Faulting\r\n(<-) A::Faulting   *** UNHANDLED EXCEPTION PENDING ***\r\n");
}

TEST_F(Trace, ReturnValuesAndTheErrorTextOfAFailingResult) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x30000C00, 0, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"A::Fails", 1);
    trace.LogReturn(E_FAIL);
  }
  {
    CLogFunction trace(module.get(), &gSource, L"A::Counts", 1);
    trace.LogReturn(7L);
  }
  {
    CLogFunction trace(module.get(), &gSource, L"A::Succeeds", 1);
    trace.LogReturn(true);
  }
  EXPECT_EQ(ReadLog(log),
            L"(->) A::Fails\r\n"
            L"Return: 0x80004005\r\n"
            L"(<-) A::Fails\r\n"
            L"(**) [Err: 0x80004005] Unspecified error\r\n"
            L"(->) A::Counts\r\n"
            L"Return: 7\r\n"
            L"(<-) A::Counts\r\n"
            // No text for 7: the look-up's own failure is shown.
            L"(**) [Err: 0x00000007] , [GLE: 0x0000013D] The system cannot find message text "
            L"for message number 0x%1 in the message file for %2.\r\n"
            L"(->) A::Succeeds\r\n"
            L"Return: TRUE\r\n"
            L"(<-) A::Succeeds\r\n");
}

TEST_F(Trace, ErrorTextFromTheModulesFormatter) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x20000C00, 0, 0, log.c_str());
  auto module = MakeModule();
  module->SetErrorTextFormatter([](DWORD code, wchar_t *buffer, DWORD chars) -> int {
    return swprintf(buffer, chars, L"own text of %u", unsigned(code));
  });
  {
    CLogFunction trace(module.get(), &gSource, L"A::F", 1);
    trace.LogReturn(false);
  }
  EXPECT_EQ(ReadLog(log), L"(->) A::F\r\n(<-) A::F\r\n(**) [Err: 0x00000001] own text of 1\r\n");
}

TEST_F(Trace, InputParametersOnTheEntryLine) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x04000C00, 0, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"A::WithArgs", 1, 0, false, L"uSize=%u, pName=%ls",
                       12u, L"target");
  }
  {
    CLogFunction trace(module.get(), &gSource, L"A::PlainText", 1, 0, false, L" (no args)");
  }
  EXPECT_EQ(ReadLog(log),
            L"(->) (IP) A::WithArgs, uSize=12, pName=target\r\n"
            L"(<-) A::WithArgs\r\n"
            L"(->) A::PlainText (no args)\r\n"
            L"(<-) A::PlainText\r\n");
}

TEST_F(Trace, TextAddedWithoutWriteJoinsTheNextLine) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  {
    CLogFunction trace(module.get(), &gSource, L"A::F", 1);
    trace.LogSimple(0x80, 2, L"first half, ", false);
    trace.LogSimple(0x80, 3, L"second half", true);
  }
  EXPECT_EQ(ReadLog(log), L"(##) first half, second half\r\n");
}

// A dumper that logs two lines through the scope it is handed, then
// throws what it was given (nothing, a structured or an ordinary exception).
class SampleDumper : public RVLogging::ILogDumper {
 public:
  explicit SampleDumper(int throws) : throws_(throws) {}
  void Dump(CLogFunction *scope) override {
    scope->Log(0x80, 0, L"  field a: %d", 1);
    scope->Log(0x80, 0, L"  field b: %ls", L"two");
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    if (throws_ == 1) throw RVUtils::CAccessViolation(record);
    if (throws_ == 2) throw std::runtime_error("dumper");
  }

 private:
  int throws_;
};

TEST_F(Trace, StructuresAreTheTitleThenTheDumpersLines) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x80, 0, 0, log.c_str());
  auto module = MakeModule();
  struct Case {
    int throws;
    const wchar_t *debug;  // what reaches the debugger output
  };
  const Case cases[] = {
      {0, nullptr},
      {1, L"Exception Exit: InternalLogStructure (Access violation)\r\n"},
      {2, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.throws);
    winconfig::TakeDebugOutput();
    DeleteFileW(log.c_str());
    {
      CLogFunction trace(module.get(), &gSource, L"A::Dumps", 1);
      SampleDumper dumper(c.throws);
      // Whatever the dumper throws stays inside the logging.
      trace.LogStructure(0x80, 5, L"Sample:", &dumper);
    }
    EXPECT_EQ(ReadLog(log), L"(##) Sample:\r\n(##)   field a: 1\r\n(##)   field b: two\r\n");
    std::vector<std::wstring> debug = winconfig::TakeDebugOutput();
    if (c.debug) {
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(debug[0], c.debug);
    } else {
      EXPECT_TRUE(debug.empty());
    }
  }
}

TEST_F(Trace, WithoutAModuleNothingHappens) {
  CLogFunction trace;
  trace.Log(0x80, 1, L"%d", 1);
  trace.LogSimple(0x80, 1, L"x", true);
  EXPECT_FALSE(trace.IsEnabled(0x80));
  RVLogging::CLogModule never;
  EXPECT_FALSE(never.IsInitialized());
  never.LogSimpleString(nullptr, 0x80, L"x", true);
  CLogFunction scoped(&never, &gSource, L"A::F", 1);
  EXPECT_FALSE(scoped.IsEnabled(0x80));
}

TEST_F(Trace, SourceFileNames) {
  EXPECT_EQ(CLogSourceFile(L"src\\CredentialManagerLib\\CryptEncrypt.cpp").Name(), L"cryptencrypt.cpp");
  EXPECT_EQ(CLogSourceFile(L"Plain.CPP").Name(), L"plain.cpp");
  EXPECT_EQ(CLogSourceFile(L"\\Rooted.cpp").Name(), L"\\rooted.cpp");
}

// Scopes are made in destructors too, where an exception ends the process:
// a scope whose names or entry line cannot be allocated writes less, and
// throws nothing.
TEST_F(Trace, AScopeThatCannotAllocateThrowsNothing) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0xFFFFFFFF, 0x3F400000, 15, log.c_str());
  auto module = MakeModule();
  const wchar_t *name = L"Vantoro::CredentialManagerImpl::~CredentialManagerImpl";
  for (uint32_t n = 0;; ++n) {
    uint32_t start = PalGetAllocCount();
    PalSetAllocFailAt(start + n);
    try {
      CLogFunction trace(module.get(), &gSource, name, 1);
      trace.Log(0x10, 2, L"message %d", 1);
    } catch (const std::exception &e) {
      ADD_FAILURE() << "allocation " << n << ": " << e.what();
    }
    PalSetAllocFailAt(0);
    if (PalGetAllocCount() - start <= n) break;  // no allocation failed: all were tried
  }
  // Afterwards scopes trace in full again.
  { CLogFunction trace(module.get(), &gSource, name, 3); }
  std::wstring text = ReadLog(log);
  EXPECT_NE(std::wstring::npos, text.rfind(L"(<-) CredentialManagerImpl::~CredentialManagerImpl"));
}

}  // namespace

// Trace scopes open inside destructors too (a worker's or a provider's),
// where an escaping exception stops the process: whichever allocation of the
// entry line fails, the line is dropped and nothing is thrown.
TEST_F(Trace, NoMemoryForTheEntryLineThrowsNothing) {
  std::wstring log = LogPath();
  SetValues(HKEY_LOCAL_MACHINE, kBaseKey, 0x04000C00, 0, 0, log.c_str());
  auto module = MakeModule();
  for (int form = 0; form < 3; ++form) {
    for (uint32_t k = 1;; ++k) {
      SCOPED_TRACE(std::to_string(form) + "/" + std::to_string(k));
      const uint32_t first = PalGetAllocCount();
      PalSetAllocFailAt(first + k - 1);
      bool threw = false;
      try {
        if (form == 0) {
          CLogFunction trace(module.get(), &gSource, L"A::Plain", 1);
        } else if (form == 1) {
          CLogFunction trace(module.get(), &gSource, L"A::Text", 1, 0, false, L" (no args)");
        } else {
          CLogFunction trace(module.get(), &gSource, L"A::WithArgs", 1, 0, false, L"uSize=%u", 12u);
        }
      } catch (...) {
        threw = true;
      }
      const bool reached = PalGetAllocCount() >= first + k;
      PalSetAllocFailAt(0);
      EXPECT_FALSE(threw);
      if (!reached) break;
    }
  }
  // Nor does a line that failed half-written leave the log file open.
  HANDLE file = CreateFileW(log.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(file, INVALID_HANDLE_VALUE) << "the log file is not held open";
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
}
