// Function tracing: entry, exit, duration and result lines, name
// derivation, and the caller's last error kept.
#include "logging_fixture.h"

#include "Shared/Common/Utils/UtilsLib/Win32Exception.h"

namespace {

using namespace logtest;
using RVLogging::CLogFunction;
using RVLogging::CLogSourceFile;

CLogSourceFile gSource(L"src\\CredentialManagerLib\\TraceSample.cpp");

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

}  // namespace
