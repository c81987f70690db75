// OpenSSL's command-line tool as an independent check: certificates and
// keys made by `openssl req`, and what `openssl x509` / `asn1parse` say.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

// Runs "openssl <arguments>" through the shell with its standard error
// discarded; true when it exits with 0. output receives standard output.
bool RunOpenssl(const std::string &arguments, std::string *output = nullptr);

// A fresh folder for one test's files (below the build tree).
std::string FixtureFolder(const std::string &name);

std::vector<uint8_t> ReadBytes(const std::string &path);

// A self-signed certificate with an RSA key of the given size made by
// `openssl req`, as DER bytes; its path in derPath. Empty on failure.
std::vector<uint8_t> MakeRsaCertificate(const std::string &folder, int bits,
                                        std::string *derPath = nullptr);

}  // namespace rixtest
