// OpenSSL's command-line tool as an independent check of certificates, keys and
// DER.
#include "support/openssl_tool.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "support/test_paths.h"

namespace rixtest {

bool RunOpenssl(const std::string &arguments, std::string *output) {
  std::string command = "openssl " + arguments + " 2>/dev/null";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return false;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  int status = pclose(pipe);
  if (output) *output = text;
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string FixtureFolder(const std::string &name) {
  std::string folder = std::string(BinaryDir()) + "/tests/fixtures-" + name;
  std::string command = "rm -rf '" + folder + "' && mkdir -p '" + folder + "'";
  if (system(command.c_str()) != 0) return std::string();
  return folder;
}

std::vector<uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> MakeRsaCertificate(const std::string &folder, int bits,
                                        std::string *derPath) {
  std::string base = folder + "/rsa" + std::to_string(bits);
  std::string arguments = "req -x509 -newkey rsa:" + std::to_string(bits) +
                          " -nodes -keyout '" + base + ".key' -outform DER -out '" + base +
                          ".der' -days 30 -subj '/CN=printer test " + std::to_string(bits) + "'";
  if (!RunOpenssl(arguments)) return {};
  if (derPath) *derPath = base + ".der";
  return ReadBytes(base + ".der");
}

}  // namespace rixtest
