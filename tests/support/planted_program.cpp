#include "support/planted_program.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "winapi/winapi.h"
#include "winapi/winconfig.h"

namespace rixtest {

std::string PlantArgvRecorder(const std::wstring &windowsPath,
                              const std::vector<std::string> &reportVariables) {
  // Folders first, one component at a time.
  for (size_t at = windowsPath.find(L'\\', 3); at != std::wstring::npos;
       at = windowsPath.find(L'\\', at + 1))
    CreateDirectoryW(windowsPath.substr(0, at).c_str(), nullptr);
  const std::string host = winconfig::HostPath(windowsPath.c_str());
  if (host.empty()) return std::string();
  // Only shell built-ins: the environment the program gets may have no PATH.
  std::string script = "#!/bin/sh\nout=\"${0%/*}/argv.bin\"\nprintf '%s\\0' \"$@\"";
  for (const std::string &v : reportVariables) script += " \"$" + v + "\"";
  script += " > \"$out\"\n";
  {
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f << script;
  }
  chmod(host.c_str(), 0700);
  const std::string out = host.substr(0, host.rfind('/')) + "/argv.bin";
  std::remove(out.c_str());
  return out;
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
