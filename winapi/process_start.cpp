// Starting programs: the program is started by an intermediate child that
// exits at once, so it is left to the system and nothing of this process
// (no thread, no child, no zombie) waits for it; a pidfd lets its handles
// wait for its end all the same.
#include "winapi/process_start.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>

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

// Waits up to the time for the pidfd to report the end of its process.
bool PollEnd(int fd, DWORD milliseconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      timeout = left.count() <= 0 ? 0 : left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && timeout == 0) return false;
  }
}

// What the handles and the launch record know of one started program. The
// program is no child of ours, so its end is learnt through a pidfd, which
// is closed once the end has been seen.
struct ChildState {
  std::mutex lock;
  int pidfd = -1;
  bool ended = false;

  explicit ChildState(int fd) : pidfd(fd) {}
  ~ChildState() {
    if (pidfd >= 0) close(pidfd);
  }
  ChildState(const ChildState &) = delete;
  ChildState &operator=(const ChildState &) = delete;

  // True when the program has ended within the time (0: only a look).
  bool WaitEnd(DWORD milliseconds) {
    int fd = -1;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (ended) return true;
      // A copy is polled, so that the lock is not held while waiting and
      // another waiter may close the original meanwhile.
      if (pidfd < 0 || (fd = fcntl(pidfd, F_DUPFD_CLOEXEC, 0)) < 0) return false;
    }
    const bool done = PollEnd(fd, milliseconds);
    close(fd);
    if (done) {
      std::lock_guard<std::mutex> hold(lock);
      ended = true;
      if (pidfd >= 0) close(pidfd);
      pidfd = -1;
    }
    return done;
  }
};

// The process and thread handles both wait for the program's end.
class ChildObject : public WaitableObject {
 public:
  explicit ChildObject(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  DWORD Wait(DWORD milliseconds) override {
    if (state_->WaitEnd(milliseconds)) return WAIT_OBJECT_0;
    std::lock_guard<std::mutex> hold(state_->lock);
    return state_->pidfd >= 0 ? WAIT_TIMEOUT : WAIT_FAILED;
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
  // Programs seen to have ended give their pidfds back, so that only the
  // programs still running hold one.
  for (const std::shared_ptr<ChildState> &c : l.children)
    if (c) c->WaitEnd(0);
  l.records.push_back(std::move(launch));
  l.children.push_back(std::move(child));
}

// What the starting children tell the starter on the status pipe, each
// message written whole (far below PIPE_BUF).
struct StartReport {
  int32_t kind;
  int32_t value;
};
enum : int32_t { ReportProgram = 1, ReportError = 2 };

// Async-signal-safe: only used between fork and exec.
void SendReport(int fd, int32_t kind, int32_t value) {
  const StartReport r{kind, value};
  while (write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// 1 for a report, 0 at the end of the pipe, -1 on a failed read.
int ReadReport(int fd, StartReport &r) {
  ssize_t n;
  while ((n = read(fd, &r, sizeof r)) < 0 && errno == EINTR) {
  }
  if (n == 0) return 0;
  return n == static_cast<ssize_t>(sizeof r) ? 1 : -1;
}

void CloseBoth(int (&fds)[2]) {
  for (int &fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Starts the program as a grandchild: the intermediate child starts it and
// exits at once and is reaped here, leaving the program to the system. The
// program waits, before its exec, until its pidfd is open here, so the pidfd
// names it and no process that took its number later; an exec that fails
// comes back on the status pipe, which the exec closes. Returns 0 or the
// errno of the failed start.
int StartLeftToTheSystem(const char *path, char *const argv[], char *const envp[], const char *folder,
                         pid_t &program, int &pidfd) {
  program = 0;
  pidfd = -1;
  int status[2] = {-1, -1}, go[2] = {-1, -1};
  if (pipe2(status, O_CLOEXEC) != 0) return errno;
  if (pipe2(go, O_CLOEXEC) != 0) {
    const int err = errno;
    CloseBoth(status);
    return err;
  }
  // No handler of this process may run in the children before the exec.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t helper = _Fork();
  if (helper == 0) {
    close(status[0]);
    close(go[1]);
    const pid_t child = _Fork();
    if (child < 0) {
      SendReport(status[1], ReportError, errno);
      _exit(1);
    }
    if (child == 0) {
      char byte = 0;
      ssize_t n;
      while ((n = read(go[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) _exit(127);  // the starter gave up
      if (folder != nullptr && chdir(folder) != 0) {
        SendReport(status[1], ReportError, errno);
        _exit(127);
      }
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
      execve(path, argv, envp);
      SendReport(status[1], ReportError, errno);
      _exit(127);
    }
    SendReport(status[1], ReportProgram, child);
    _exit(0);
  }
  const int forkError = helper < 0 ? errno : 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(status[1]);
  close(go[0]);
  status[1] = go[0] = -1;
  if (helper < 0) {
    CloseBoth(status);
    CloseBoth(go);
    return forkError;
  }
  // The intermediate child ends at once. A host that ignores SIGCHLD has it
  // reaped by the system (ECHILD), after its end all the same.
  while (waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Its report is in the pipe now, or it never came: the program, if any,
  // then finds its go pipe closed and ends.
  pollfd ready{status[0], POLLIN, 0};
  StartReport report{};
  int got = poll(&ready, 1, 0) == 1 ? ReadReport(status[0], report) : -1;
  int err = 0;
  if (got != 1) {
    err = ECHILD;
  } else if (report.kind != ReportProgram) {
    err = report.value;
  } else {
    program = report.value;
    pidfd = pidfd_open(program, 0);  // -1 leaves the handles unable to wait
    const char byte = 'g';
    while (write(go[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  CloseBoth(go);
  if (err == 0) {
    got = ReadReport(status[0], report);
    if (got != 0) {
      err = got == 1 && report.kind == ReportError ? report.value : EIO;
      if (pidfd >= 0) close(pidfd);
      pidfd = -1;
    }
  }
  CloseBoth(status);
  return err;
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

  pid_t pid = 0;
  int pidfd = -1;
  const int err = StartLeftToTheSystem(launch.hostPath.c_str(), argv.data(),
                                       launch.environmentGiven ? envp.data() : environ,
                                       folder.empty() ? nullptr : folder.c_str(), pid, pidfd);
  if (err != 0) return fail(ErrorFromErrno(err));

  auto child = std::make_shared<ChildState>(pidfd);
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
  return child && child->WaitEnd(milliseconds) ? 0 : -1;
}

}  // namespace winconfig
