// A small shell script planted as a program below the stand-in root, reporting
// its arguments and environment.
#include "support/planted_program.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace rixtest {

namespace {

// Writes the script at the Windows path (its folders made) and returns the
// host path of the file beside it with the given name, removed; empty when
// the path has no host path.
std::string PlantScript(const std::wstring &windowsPath, const std::string &script,
                        const std::string &besideName) {
  // Folders first, one component at a time.
  for (size_t at = windowsPath.find(L'\\', 3); at != std::wstring::npos;
       at = windowsPath.find(L'\\', at + 1))
    CreateDirectoryW(windowsPath.substr(0, at).c_str(), nullptr);
  const std::string host = winconfig::HostPath(windowsPath.c_str());
  if (host.empty()) return std::string();
  {
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f << script;
  }
  chmod(host.c_str(), 0700);
  const std::string beside = host.substr(0, host.rfind('/')) + "/" + besideName;
  std::remove(beside.c_str());
  return beside;
}

}  // namespace

std::string PlantArgvRecorder(const std::wstring &windowsPath,
                              const std::vector<std::string> &reportVariables) {
  // Only shell built-ins: the environment the program gets may have no PATH.
  std::string script = "#!/bin/sh\nout=\"${0%/*}/argv.bin\"\nprintf '%s\\0' \"$@\"";
  for (const std::string &v : reportVariables) script += " \"$" + v + "\"";
  script += " > \"$out\"\n";
  return PlantScript(windowsPath, script, "argv.bin");
}

std::string PlantHangingProgram(const std::wstring &windowsPath) {
  // exec keeps the process id, so the id written is the sleeper's.
  return PlantScript(windowsPath,
                     "#!/bin/sh\nexec </dev/null >/dev/null 2>&1\n"
                     "printf '%s\\0' \"$$\" > \"${0%/*}/pid\"\nexec /bin/sleep 600\n",
                     "pid");
}

pid_t PlantedProgramPid(const std::string &pidFile) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    const std::vector<std::string> got = ReadRecordedStrings(pidFile);
    if (!got.empty()) return static_cast<pid_t>(std::atoi(got[0].c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR *tasks = opendir("/proc/self/task")) {
    while (const dirent *e = readdir(tasks))
      if (e->d_name[0] != '.') ++n;
    closedir(tasks);
  }
  return n;
}

bool HasChildProcess() {
  // A look only: nothing is reaped.
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 || errno != ECHILD;
}

std::vector<std::string> ReadRecordedStrings(const std::string &hostPath) {
  std::ifstream f(hostPath, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i] == '\0') {
      out.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

}  // namespace rixtest
