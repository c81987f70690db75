// Takes a secure job file apart with tools independent of the library:
// the header lines by text, the CMS block with `openssl asn1parse`, the key
// derivation with `openssl kdf`, the key unwrap and the content with
// `openssl enc`, the RSA key with `openssl pkeyutl`.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace rixtest {

struct CommandResult {
  int status = -1;
  std::string output;
};
// Runs a shell command and collects its standard output.
CommandResult RunCommand(const std::string &command);

std::string HexOf(const std::string &bytes);
std::string ReadHostFile(const std::string &path);
void WriteHostFile(const std::string &path, const std::string &bytes);

// One element as `openssl asn1parse` lists it.
struct DerElement {
  uint32_t offset = 0;
  uint32_t depth = 0;
  uint32_t headerLength = 0;
  uint32_t length = 0;
  bool constructed = false;
  std::string type;   // "SEQUENCE", "OCTET STRING", "cont [ 3 ]", ...
  std::string value;  // what asn1parse prints after the type, trimmed
};

struct SecureJobParts {
  bool ok = false;
  std::string error;
  std::string prologue;  // up to the "@PJL ENTER LANGUAGE=SECUREPRINTSTREAM" line
  std::string header;    // the header lines
  std::string cms;       // the CMS block (up to the encryptedContent's header)
  std::string ciphertext;
  std::string trailer;   // the last 26 bytes
  uint32_t declaredLength = 0;     // the encryptedContent's length
  std::vector<DerElement> elements;  // asn1parse of the CMS block
  // The primitive elements in order, with their content bytes.
  std::vector<std::pair<DerElement, std::string>> leaves;
};

// Splits a secure job; workDir holds the files the tools read.
SecureJobParts SplitSecureJob(const std::string &file, const std::string &workDir);

// Decrypts a PIN job with openssl: PBKDF2 (SHA-256 or SHA-1 by the PRF
// OID), the one-pass unwrap, the content. Empty `error` on success.
struct DecryptResult {
  std::string error;
  std::string kek;         // 32 bytes
  std::string keyBlock;    // the 96 unwrapped bytes
  std::string contentKey;  // 32 bytes
  std::string plaintext;
};
DecryptResult DecryptPinJob(const SecureJobParts &parts, const std::u16string &pin,
                            const std::string &workDir);
// Decrypts an RSA job with the private key (PEM) and PKCS #1 v1.5.
DecryptResult DecryptRsaJob(const SecureJobParts &parts, const std::string &privateKeyPem,
                            const std::string &workDir);

}  // namespace rixtest
