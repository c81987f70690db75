// Takes a secure job file apart with OpenSSL's tools, independently of the
// library.
#include "support/secure_job_checker.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace rixtest {
namespace {

std::string Trim(const std::string &text) {
  size_t a = text.find_first_not_of(" \t\r\n");
  size_t b = text.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? std::string() : text.substr(a, b - a + 1);
}

std::string BytesOfHex(const std::string &text) {
  std::string out;
  int nibble = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(char(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// "    0:d=0  hl=4 l=1277 cons: SEQUENCE"
bool ParseLine(const std::string &line, DerElement *e) {
  unsigned offset, depth, hl;
  int length;
  char kind[8];
  int used = 0;
  if (sscanf(line.c_str(), " %u:d=%u hl=%u l=%d %7[a-z]:%n", &offset, &depth, &hl, &length, kind,
             &used) < 5) {
    return false;
  }
  e->offset = offset;
  e->depth = depth;
  e->headerLength = hl;
  e->length = uint32_t(length);
  e->constructed = std::string(kind) == "cons";
  std::string rest = line.substr(size_t(used));
  size_t colon = rest.find(':');
  e->type = Trim(colon == std::string::npos ? rest : rest.substr(0, colon));
  e->type = e->type.substr(0, e->type.find("  "));
  e->value = colon == std::string::npos ? "" : Trim(rest.substr(colon + 1));
  return true;
}

}  // namespace

CommandResult RunCommand(const std::string &command) {
  CommandResult result;
  FILE *pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) result.output.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

std::string HexOf(const std::string &bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

std::string ReadHostFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteHostFile(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

SecureJobParts SplitSecureJob(const std::string &file, const std::string &workDir) {
  SecureJobParts parts;
  const std::string start = "@PJL ENTER LANGUAGE=SECUREPRINTSTREAM\n";
  const std::string end = "%%EndOfSecurePrintHeader\n";
  const size_t a = file.find(start);
  const size_t b = file.find(end);
  if (a == std::string::npos || b == std::string::npos || b < a || file.size() < 26) {
    parts.error = "no secure print header";
    return parts;
  }
  parts.prologue = file.substr(0, a);
  parts.header = file.substr(a, b + end.size() - a);
  std::string rest = file.substr(b + end.size(), file.size() - 26 - (b + end.size()));
  parts.trailer = file.substr(file.size() - 26);
  // asn1parse needs whole elements: the encryptedContent's bytes are not in
  // the CMS block, so the ContentInfo is parsed from a copy in which the
  // ciphertext is cut or padded to the declared length.
  const std::string probe = workDir + "/probe.der";
  WriteHostFile(probe, rest);
  CommandResult listing = RunCommand("openssl asn1parse -inform DER -in " + probe);
  std::istringstream lines(listing.output);
  std::string line;
  std::vector<DerElement> elements;
  while (std::getline(lines, line)) {
    DerElement e;
    if (ParseLine(line, &e)) elements.push_back(e);
  }
  if (elements.empty() || !elements[0].constructed) {
    parts.error = "asn1parse found no ContentInfo";
    return parts;
  }
  // The last element is the encryptedContent; its header ends the block.
  // Re-run on a copy padded to the declared size so every element is listed.
  const DerElement &top = elements[0];
  std::string whole = rest;
  whole.resize(top.headerLength + top.length, '\0');
  WriteHostFile(probe, whole);
  listing = RunCommand("openssl asn1parse -inform DER -in " + probe);
  if (listing.status != 0) {
    parts.error = "asn1parse failed on the CMS block";
    return parts;
  }
  elements.clear();
  lines.clear();
  lines.str(listing.output);
  while (std::getline(lines, line)) {
    DerElement e;
    if (ParseLine(line, &e)) elements.push_back(e);
  }
  const DerElement &last = elements.back();
  if (last.constructed || last.type != "OCTET STRING") {
    parts.error = "the CMS block does not end in an OCTET STRING";
    return parts;
  }
  const uint32_t cmsLength = last.offset + last.headerLength;
  parts.cms = rest.substr(0, cmsLength);
  parts.ciphertext = rest.substr(cmsLength);
  parts.declaredLength = last.length;
  parts.elements = elements;
  for (const DerElement &e : elements) {
    if (e.constructed) continue;
    const bool inBlock = e.offset + e.headerLength + e.length <= cmsLength;
    parts.leaves.push_back(
        {e, inBlock ? rest.substr(e.offset + e.headerLength, e.length) : std::string()});
  }
  parts.ok = true;
  return parts;
}

namespace {

std::string Leaf(const SecureJobParts &parts, size_t index) {
  return index < parts.leaves.size() ? parts.leaves[index].second : std::string();
}

bool DecryptContent(const SecureJobParts &parts, const std::string &key, const std::string &iv,
                    const std::string &workDir, DecryptResult *result) {
  const std::string in = workDir + "/cipher.bin", out = workDir + "/plain.bin";
  WriteHostFile(in, parts.ciphertext);
  CommandResult r = RunCommand("openssl enc -d -aes-256-cbc -K " + HexOf(key) + " -iv " +
                               HexOf(iv) + " -in " + in + " -out " + out);
  if (r.status != 0) {
    result->error = "openssl enc could not decrypt the content";
    return false;
  }
  result->plaintext = ReadHostFile(out);
  return true;
}

}  // namespace

DecryptResult DecryptPinJob(const SecureJobParts &parts, const std::u16string &pin,
                            const std::string &workDir) {
  DecryptResult result;
  // Leaves: OID, version, version, kdf OID, salt, count, PRF OID, NULL,
  // PWRI-KEK OID, AES OID, wrap IV, wrapped key, OID, AES OID, IV, content.
  if (parts.leaves.size() != 16) {
    result.error = "unexpected element count";
    return result;
  }
  const std::string salt = Leaf(parts, 4), wrapIv = Leaf(parts, 10), wrapped = Leaf(parts, 11);
  const std::string iv = Leaf(parts, 14);
  const std::string prf = parts.leaves[6].first.value;
  const std::string digest = prf.find("SHA256") != std::string::npos ? "SHA256" : "SHA1";
  std::string password;
  for (char16_t c : pin) {
    password.push_back(char(c & 0xFF));
    password.push_back(char(c >> 8));
  }
  const std::string count = Leaf(parts, 5);
  uint32_t iterations = 0;
  for (unsigned char c : count) iterations = iterations * 256 + c;
  CommandResult kdf = RunCommand(
      "openssl kdf -keylen 32 -kdfopt digest:" + digest + " -kdfopt hexpass:" + HexOf(password) +
      " -kdfopt hexsalt:" + HexOf(salt) + " -kdfopt iter:" + std::to_string(iterations) +
      " PBKDF2");
  result.kek = BytesOfHex(kdf.output);
  if (kdf.status != 0 || result.kek.size() != 32) {
    result.error = "openssl kdf failed";
    return result;
  }
  const std::string in = workDir + "/wrapped.bin", out = workDir + "/block.bin";
  WriteHostFile(in, wrapped);
  CommandResult unwrap = RunCommand("openssl enc -d -aes-256-cbc -nopad -K " + HexOf(result.kek) +
                                    " -iv " + HexOf(wrapIv) + " -in " + in + " -out " + out);
  result.keyBlock = ReadHostFile(out);
  if (unwrap.status != 0 || result.keyBlock.size() != 96) {
    result.error = "openssl enc could not unwrap the key";
    return result;
  }
  result.contentKey = result.keyBlock.substr(4, 32);
  DecryptContent(parts, result.contentKey, iv, workDir, &result);
  return result;
}

DecryptResult DecryptRsaJob(const SecureJobParts &parts, const std::string &privateKeyPem,
                            const std::string &workDir) {
  DecryptResult result;
  // Leaves: OID, version, version, public key, OAEP OID, SHA-256 OID,
  // MGF1 OID, NULL, encrypted key, OID, AES OID, IV, content.
  if (parts.leaves.size() != 13) {
    result.error = "unexpected element count";
    return result;
  }
  const std::string in = workDir + "/rsakey.bin", out = workDir + "/rsaplain.bin";
  WriteHostFile(in, Leaf(parts, 8));
  CommandResult r = RunCommand("openssl pkeyutl -decrypt -inkey " + privateKeyPem +
                               " -pkeyopt rsa_padding_mode:pkcs1 -in " + in + " -out " + out);
  result.contentKey = ReadHostFile(out);
  if (r.status != 0 || result.contentKey.size() != 32) {
    result.error = "openssl pkeyutl could not decrypt the key";
    return result;
  }
  DecryptContent(parts, result.contentKey, Leaf(parts, 11), workDir, &result);
  return result;
}

}  // namespace rixtest
