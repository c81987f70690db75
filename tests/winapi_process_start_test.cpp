// The process-start, environment-block, shell-folder and path stand-ins:
// command lines split by the Windows rules, a real program started with
// that argument vector and environment, profile folders per user.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/planted_program.h"
#include "winapi/utf16.h"
#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace {

std::string Utf8(const std::wstring &w) {
  std::string s;
  winapi::Utf16ToUtf8(w, s);
  return s;
}

TEST(SplitCommandLine, WindowsRules) {
  struct Row {
    const wchar_t *line;
    std::vector<std::wstring> args;
  };
  const Row rows[] = {
      {L"prog a b", {L"prog", L"a", L"b"}},
      {L"\"C:\\a b\\p.exe\" x", {L"C:\\a b\\p.exe", L"x"}},
      {L"p \"y z\"\tq", {L"p", L"y z", L"q"}},
      {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},     // 3 backslashes, quote: \ and a literal quote
      {L"p \"c\\\\\" d", {L"p", L"c\\", L"d"}},  // 2 backslashes, quote: \ and the group ends
      {L"p a\\b \\\\x", {L"p", L"a\\b", L"\\\\x"}},  // backslashes without a quote stay
      {L"p \"x\"\"y\"", {L"p", L"x\"y"}},        // a doubled quote inside a group
      {L"p a\"b c\"d", {L"p", L"ab cd"}},        // a group inside an argument
      {L"p   ", {L"p"}},
      {L"p \"\"", {L"p", L""}},
      {L"C:\\x\\p.exe\\\" a", {L"C:\\x\\p.exe\\\"", L"a"}},  // no escapes in the program name
      {L"", {L""}},
  };
  for (const Row &r : rows) EXPECT_EQ(winapi::SplitCommandLine(r.line), r.args) << Utf8(r.line);
}

class ProcessStart : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::ClearProcessLaunches();
    token_ = winconfig::MakeUserToken(L"alice");
  }
  void TearDown() override {
    winconfig::RevertAllImpersonation();
    CloseHandle(token_);
    winconfig::ClearProcessLaunches();
  }
  HANDLE token_ = nullptr;
};

TEST_F(ProcessStart, StartsTheProgramWithTheParsedArgumentsAndTheBlock) {
  const std::wstring program = L"C:\\Program Files\\Rix Tools\\recorder.exe";
  const std::string out = rixtest::PlantArgvRecorder(program, {"USERNAME", "LOCALAPPDATA"});
  ASSERT_FALSE(out.empty());
  LPVOID env = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&env, token_, FALSE));
  std::wstring line = L"\"" + program + L"\" plain \"with blank\" q\\\"uote \"trail\\\\\"";
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessAsUserW(token_, program.c_str(), buffer.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, env, nullptr,
                                   &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
  DestroyEnvironmentBlock(env);
  EXPECT_EQ(rixtest::ReadRecordedStrings(out),
            (std::vector<std::string>{"plain", "with blank", "q\"uote", "trail\\",
                                      "alice", "C:\\Users\\alice\\AppData\\Local"}));
  auto launches = winconfig::ProcessLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_TRUE(launches[0].started);
  EXPECT_EQ(launches[0].user, L"alice");
  EXPECT_EQ(launches[0].applicationName, program);
  EXPECT_EQ(launches[0].argv.size(), 5u);
  EXPECT_EQ(launches[0].hostPath, winconfig::HostPath(program.c_str()));
  EXPECT_EQ(winconfig::WaitProcessLaunch(0, 20000), 0);
}

TEST_F(ProcessStart, RefusesBadTokensAndMissingPrograms) {
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  wchar_t line[] = L"\"C:\\nowhere\\p.exe\"";
  SetLastError(0);
  EXPECT_FALSE(CreateProcessAsUserW(nullptr, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_TRUE(winconfig::ProcessLaunches().empty());
  EXPECT_FALSE(CreateProcessAsUserW(token_, nullptr, line, nullptr, nullptr, FALSE, 0, nullptr,
                                    nullptr, &startup, &info));
  EXPECT_NE(GetLastError(), 0u);
  auto launches = winconfig::ProcessLaunches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_FALSE(launches[0].started);
  EXPECT_EQ(launches[0].argv, std::vector<std::wstring>{L"C:\\nowhere\\p.exe"});
  EXPECT_EQ(winconfig::WaitProcessLaunch(0, 0), -1);
}

// A start that fails in the program's own process (no such file, no right
// to run it, no such current folder) is reported as before, and leaves
// nothing behind in this process.
TEST_F(ProcessStart, FailedStartsAreReportedAndLeaveNothing) {
  const std::wstring folder = L"C:\\Program Files\\Rix Tools";
  rixtest::PlantArgvRecorder(folder + L"\\recorder.exe");
  const std::wstring locked = folder + L"\\locked.exe";
  rixtest::PlantArgvRecorder(locked);
  ASSERT_EQ(chmod(winconfig::HostPath(locked.c_str()).c_str(), 0600), 0);
  struct Row {
    std::wstring program;
    const wchar_t *currentDirectory;
    DWORD error;
  };
  const Row rows[] = {
      {folder + L"\\missing.exe", nullptr, ERROR_FILE_NOT_FOUND},
      {locked, nullptr, ERROR_ACCESS_DENIED},
      {folder + L"\\recorder.exe", L"C:\\no such folder", ERROR_FILE_NOT_FOUND},
  };
  const size_t threads = rixtest::ThreadCount();
  for (const Row &r : rows) {
    SCOPED_TRACE(Utf8(r.program));
    winconfig::ClearProcessLaunches();
    std::wstring line = L"\"" + r.program + L"\"";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup{};
    PROCESS_INFORMATION info{};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessAsUserW(token_, r.program.c_str(), buffer.data(), nullptr, nullptr,
                                      FALSE, 0, nullptr, r.currentDirectory, &startup, &info));
    EXPECT_EQ(GetLastError(), r.error);
    auto launches = winconfig::ProcessLaunches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_FALSE(launches[0].started);
    EXPECT_EQ(launches[0].error, r.error);
    EXPECT_FALSE(rixtest::HasChildProcess());
    EXPECT_EQ(rixtest::ThreadCount(), threads);
  }
}

// The handles of a program left to the system still wait for its end.
TEST_F(ProcessStart, HandlesWaitForAProgramThatIsNoChild) {
  const std::wstring program = L"C:\\Program Files\\Rix Tools\\hang.exe";
  const std::string pidFile = rixtest::PlantHangingProgram(program);
  ASSERT_FALSE(pidFile.empty());
  wchar_t line[] = L"hang";
  STARTUPINFOW startup{};
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessAsUserW(token_, program.c_str(), line, nullptr, nullptr, FALSE, 0,
                                   nullptr, nullptr, &startup, &info));
  const pid_t pid = rixtest::PlantedProgramPid(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(static_cast<pid_t>(info.dwProcessId), pid);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_TIMEOUT);
  EXPECT_EQ(winconfig::WaitProcessLaunch(0, 0), -1);
  EXPECT_FALSE(rixtest::HasChildProcess());
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitForSingleObject(info.hThread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 0), WAIT_OBJECT_0);
  EXPECT_EQ(winconfig::WaitProcessLaunch(0, 0), 0);
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
}

TEST_F(ProcessStart, EnvironmentBlockOfTheTokensUser) {
  LPVOID env = nullptr;
  ASSERT_TRUE(CreateEnvironmentBlock(&env, token_, FALSE));
  std::vector<std::wstring> vars;
  for (const wchar_t *p = static_cast<const wchar_t *>(env); *p; p += wcslen(p) + 1) vars.push_back(p);
  EXPECT_TRUE(DestroyEnvironmentBlock(env));
  auto has = [&](const std::wstring &v) { return std::find(vars.begin(), vars.end(), v) != vars.end(); };
  EXPECT_TRUE(has(L"USERNAME=alice"));
  EXPECT_TRUE(has(L"USERPROFILE=C:\\Users\\alice"));
  EXPECT_TRUE(has(L"TEMP=C:\\Users\\alice\\AppData\\Local\\Temp"));
  EXPECT_FALSE(std::any_of(vars.begin(), vars.end(), [](const std::wstring &v) { return v.rfind(L"HOME=", 0) == 0; }));
  // With inherit, this process's variables come too (the user's win).
  setenv("RIX_TEST_INHERITED", "yes", 1);
  setenv("USERNAME", "someone-else", 1);
  ASSERT_TRUE(CreateEnvironmentBlock(&env, token_, TRUE));
  vars.clear();
  for (const wchar_t *p = static_cast<const wchar_t *>(env); *p; p += wcslen(p) + 1) vars.push_back(p);
  DestroyEnvironmentBlock(env);
  unsetenv("RIX_TEST_INHERITED");
  unsetenv("USERNAME");
  EXPECT_TRUE(has(L"RIX_TEST_INHERITED=yes"));
  EXPECT_TRUE(has(L"USERNAME=alice"));
  EXPECT_FALSE(has(L"USERNAME=someone-else"));
  // A bad token, and a user whose name is no folder name.
  SetLastError(0);
  EXPECT_FALSE(CreateEnvironmentBlock(&env, nullptr, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE odd = winconfig::MakeUserToken(L"..\\admin");
  EXPECT_FALSE(CreateEnvironmentBlock(&env, odd, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
  CloseHandle(odd);
}

TEST_F(ProcessStart, LocalAppDataOfTheImpersonatedUserAndPathExists) {
  wchar_t path[MAX_PATH];
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\" + winapi::ProcessUserName() + L"\\AppData\\Local");
  ASSERT_TRUE(ImpersonateLoggedOnUser(token_));
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\alice\\AppData\\Local");
  RevertToSelf();
  EXPECT_TRUE(PathFileExistsW(path));
  EXPECT_TRUE(PathFileExistsW((std::wstring(path) + L"\\Temp").c_str()));
  EXPECT_FALSE(PathFileExistsW((std::wstring(path) + L"\\nothing.txt").c_str()));
  EXPECT_FALSE(PathFileExistsW(L""));
  // A token names the user directly; unknown folders are refused.
  HANDLE bob = winconfig::MakeUserToken(L"bob");
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, bob, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::wstring(path), L"C:\\Users\\bob\\AppData\\Local");
  CloseHandle(bob);
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x25, nullptr, SHGFP_TYPE_CURRENT, path), E_INVALIDARG);
}

}  // namespace
