// Starting programs over posix_spawn.
#include "winapi/process_start.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <thread>

#include "winapi/file_path.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/sync.h"
#include "winapi/token.h"
#include "winapi/utf16.h"

extern char **environ;

namespace winapi {

namespace {

bool Blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// What the reaper learns about one child.
struct ChildState {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;
  int status = -1;

  bool WaitEnd(DWORD milliseconds) {
    std::unique_lock<std::mutex> hold(lock);
    if (milliseconds == INFINITE) {
      ended.wait(hold, [this] { return done; });
      return true;
    }
    return ended.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return done; });
  }
};

// The process and thread handles both wait for the child's end.
class ChildObject : public WaitableObject {
 public:
  explicit ChildObject(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  DWORD Wait(DWORD milliseconds) override {
    return state_->WaitEnd(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

 private:
  std::shared_ptr<ChildState> state_;
};

struct Launches {
  std::mutex lock;
  std::vector<winconfig::ProcessLaunch> records;
  std::vector<std::shared_ptr<ChildState>> children;  // null where nothing started
};

Launches &TheLaunches() { return SystemStatic<Launches>(); }

void Record(winconfig::ProcessLaunch &&launch, std::shared_ptr<ChildState> child) {
  Launches &l = TheLaunches();
  std::lock_guard<std::mutex> hold(l.lock);
  l.records.push_back(std::move(launch));
  l.children.push_back(std::move(child));
}

std::vector<std::wstring> BlockStrings(const void *block, bool unicode) {
  std::vector<std::wstring> out;
  if (unicode) {
    for (const wchar_t *p = static_cast<const wchar_t *>(block); *p != L'\0'; p += std::wcslen(p) + 1)
      out.emplace_back(p);
  } else {
    for (const char *p = static_cast<const char *>(block); *p != '\0'; p += std::strlen(p) + 1)
      out.emplace_back(p, p + std::strlen(p));  // the block's code page is ASCII here
  }
  return out;
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> args;
  size_t i = 0;
  // The program name.
  std::wstring program;
  if (i < line.size() && line[i] == L'"') {
    for (++i; i < line.size() && line[i] != L'"'; ++i) program.push_back(line[i]);
    if (i < line.size()) ++i;
  } else {
    for (; i < line.size() && !Blank(line[i]); ++i) program.push_back(line[i]);
  }
  args.push_back(program);
  // The arguments.
  while (true) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i >= line.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !Blank(line[i]))) {
      if (line[i] == L'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == L'\\') ++n, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2) {
            arg.push_back(L'"');
            ++i;
          }
          // An even count leaves the quote to group below.
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (line[i] == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg.push_back(L'"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(line[i++]);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace winapi

extern "C" BOOL WINAPI CreateProcessAsUserW(HANDLE token, LPCWSTR applicationName,
                                            LPWSTR commandLine, struct _SECURITY_ATTRIBUTES *,
                                            struct _SECURITY_ATTRIBUTES *, BOOL,
                                            DWORD creationFlags, LPVOID environment,
                                            LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                            LPPROCESS_INFORMATION info) {
  using namespace winapi;
  std::wstring user;
  if (!TokenUserName(token, user)) return FALSE;  // last error 6
  if ((applicationName == nullptr && commandLine == nullptr) || startupInfo == nullptr ||
      info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SystemHeapScope heap;
  winconfig::ProcessLaunch launch;
  launch.user = user;
  launch.applicationName = applicationName ? applicationName : L"";
  launch.commandLine = commandLine ? commandLine : L"";
  launch.argv = SplitCommandLine(launch.commandLine);
  launch.creationFlags = creationFlags;
  launch.startFlags = startupInfo->dwFlags;
  launch.showWindow = startupInfo->wShowWindow;
  launch.desktop = startupInfo->lpDesktop ? startupInfo->lpDesktop : L"";
  launch.currentDirectory = currentDirectory ? currentDirectory : L"";
  if (environment != nullptr) {
    launch.environment = BlockStrings(environment, (creationFlags & CREATE_UNICODE_ENVIRONMENT) != 0);
    launch.environmentGiven = true;
  }

  auto fail = [&](DWORD error) {
    launch.error = error;
    Record(std::move(launch), nullptr);
    SetLastError(error);
    return FALSE;
  };
  const std::wstring program = applicationName ? launch.applicationName : launch.argv[0];
  DWORD rc = HostPathOf(program, launch.hostPath);
  if (rc != 0) return fail(rc);
  std::string folder;
  if (currentDirectory != nullptr && (rc = HostPathOf(currentDirectory, folder)) != 0)
    return fail(rc);

  // The child's argument and environment strings in UTF-8.
  std::vector<std::string> args, env;
  for (const std::wstring &a : launch.argv) {
    std::string s;
    if (!Utf16ToUtf8(a, s)) return fail(ERROR_NO_UNICODE_TRANSLATION);
    args.push_back(std::move(s));
  }
  if (launch.environmentGiven) {
    for (const std::wstring &e : launch.environment) {
      std::string s;
      if (!Utf16ToUtf8(e, s)) return fail(ERROR_NO_UNICODE_TRANSLATION);
      env.push_back(std::move(s));
    }
  }
  std::vector<char *> argv, envp;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  int err = posix_spawn(&pid, launch.hostPath.c_str(), &actions, nullptr, argv.data(),
                        launch.environmentGiven ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail(ErrorFromErrno(err));

  auto child = std::make_shared<ChildState>();
  std::thread([pid, child] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> hold(child->lock);
    child->done = true;
    child->status = status;
    child->ended.notify_all();
  }).detach();
  info->hProcess = HandleInsert(std::make_shared<ChildObject>(child));
  info->hThread = HandleInsert(std::make_shared<ChildObject>(child));
  info->dwProcessId = static_cast<DWORD>(pid);
  info->dwThreadId = static_cast<DWORD>(pid);
  launch.started = true;
  Record(std::move(launch), child);
  SetLastError(0);
  return TRUE;
}

namespace winconfig {

std::vector<ProcessLaunch> ProcessLaunches() {
  winapi::Launches &l = winapi::TheLaunches();
  std::lock_guard<std::mutex> hold(l.lock);
  return l.records;
}

void ClearProcessLaunches() {
  winapi::Launches &l = winapi::TheLaunches();
  std::lock_guard<std::mutex> hold(l.lock);
  winapi::SystemHeapScope heap;
  l.records.clear();
  l.children.clear();
}

int WaitProcessLaunch(size_t index, DWORD milliseconds) {
  std::shared_ptr<winapi::ChildState> child;
  {
    winapi::Launches &l = winapi::TheLaunches();
    std::lock_guard<std::mutex> hold(l.lock);
    if (index >= l.children.size()) return -1;
    child = l.children[index];
  }
  if (!child || !child->WaitEnd(milliseconds)) return -1;
  std::lock_guard<std::mutex> hold(child->lock);
  return child->status;
}

}  // namespace winconfig
