// The secure job's DER: the guarded allocator's frame, the CMS builder and
// writer (sizes and bytes checked against `openssl asn1parse`), the tree
// routines for other shapes (parameters, OIDs, a password recipient put
// together piece by piece, replaced subtrees, the root's tag), and the
// bounded parser and validator on damaged input.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/asn1_der.h"
#include "Libs/SecurePrintLib/cms_enveloped.h"
#include "Libs/SecurePrintLib/guarded_alloc.h"
#include "support/secure_job_checker.h"
#include "support/test_paths.h"
#include "winapi/winapi.h"

using namespace secureprint;

namespace {

std::string WorkDir() {
  std::string dir = std::string(rixtest::BinaryDir()) + "/secureprint_der_work";
  std::filesystem::create_directories(dir);
  return dir;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 3);
  return v;
}

const uint8_t kContent = 0;

// A tree as the writer sizes and writes it: up to the header of any
// element whose content is not written.
std::vector<uint8_t> WriteNode(Asn1Node *root) {
  Asn1ComputeLengths(root, 1);
  std::vector<uint8_t> out(Asn1HeaderBytes(root));
  uint32_t position = uint32_t(out.size());
  EXPECT_EQ(Asn1WriteDer(out.data(), &position, root, 1), 1);
  EXPECT_EQ(position, 0u);
  return out;
}

// The CMS block as the writer sizes and writes it.
std::vector<uint8_t> WriteBlock(CmsEnvelopedData *cms) {
  return WriteNode(CmsGetRoot(cms, nullptr));
}

// A password recipient built and filled as the PIN road fills it, for
// `size` input bytes.
void FillPassword(CmsEnvelopedData *cms, uint32_t size) {
  EXPECT_EQ(CmsBuildEnvelopedData(cms, kRecipientPassword), 1);
  const std::vector<uint8_t> key = Bytes(96, 1), iv = Bytes(16, 2), wrapIv = Bytes(16, 3),
                             salt = Bytes(4, 4);
  EXPECT_EQ(CmsSetField(cms, kFieldEncryptedKey, key.data(), 96, 1), 1);
  EXPECT_EQ(CmsSetField(cms, kFieldEncryptedContent, &kContent, size, 0), 1);
  EXPECT_EQ(CmsSetField(cms, kFieldContentIv, iv.data(), 16, 1), 1);
  EXPECT_EQ(CmsSetField(cms, kFieldWrapIv, wrapIv.data(), 16, 1), 1);
  EXPECT_EQ(CmsSetField(cms, kFieldSalt, salt.data(), 4, 1), 1);
}

// The CMS block of a password recipient for `size` input bytes.
std::vector<uint8_t> PasswordBlock(uint32_t size) {
  CmsEnvelopedData cms(kRecipientPassword);
  FillPassword(&cms, size);
  return WriteBlock(&cms);
}

std::vector<uint8_t> KeyTransportBlock(uint32_t size, bool keyFirst,
                                       int leaveOutContentInfo = 0) {
  CmsEnvelopedData cms(kRecipientKeyTransport, leaveOutContentInfo);
  EXPECT_EQ(CmsBuildEnvelopedData(&cms, kRecipientKeyTransport), 1);
  const std::vector<uint8_t> pub = Bytes(14, 0x40), key = Bytes(8, 0x80), iv = Bytes(16, 2);
  EXPECT_EQ(CmsSetField(&cms, kFieldEncryptedContent, &kContent, size, 0), 1);
  if (keyFirst) {
    EXPECT_EQ(CmsSetField(&cms, kFieldEncryptedKey, key.data(), 8, 1), 1);
    EXPECT_EQ(CmsSetField(&cms, kFieldPublicKey, pub.data(), 14, 1), 1);
  } else {
    EXPECT_EQ(CmsSetField(&cms, kFieldPublicKey, pub.data(), 14, 1), 1);
    EXPECT_EQ(CmsSetField(&cms, kFieldEncryptedKey, key.data(), 8, 1), 1);
  }
  EXPECT_EQ(CmsSetField(&cms, kFieldContentIv, iv.data(), 16, 1), 1);
  return WriteBlock(&cms);
}

std::string Hex(const std::vector<uint8_t> &v, size_t from, size_t n) {
  return rixtest::HexOf(std::string(reinterpret_cast<const char *>(v.data()) + from, n));
}

// What `openssl asn1parse` lists for whole DER bytes, one element a line.
std::vector<rixtest::DerElement> Elements(const std::string &der) {
  const std::string path = WorkDir() + "/block.der";
  rixtest::WriteHostFile(path, der);
  rixtest::CommandResult r = rixtest::RunCommand("openssl asn1parse -inform DER -in " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<rixtest::DerElement> elements;
  size_t at = 0;
  while (at < r.output.size()) {
    size_t end = r.output.find('\n', at);
    std::string line = r.output.substr(at, end - at);
    at = end == std::string::npos ? r.output.size() : end + 1;
    unsigned offset, depth, hl;
    int length, used = 0;
    char kind[8];
    if (sscanf(line.c_str(), " %u:d=%u hl=%u l=%d %7[a-z]:%n", &offset, &depth, &hl, &length,
               kind, &used) < 5) {
      continue;
    }
    rixtest::DerElement e;
    e.offset = offset;
    e.depth = depth;
    e.headerLength = hl;
    e.length = uint32_t(length);
    e.constructed = std::string(kind) == "cons";
    const std::string rest = line.substr(size_t(used));
    const size_t colon = rest.find(':');
    std::string type = rest.substr(0, colon);
    type = type.substr(0, type.find("  "));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    while (!type.empty() && type.front() == ' ') type.erase(0, 1);
    e.type = type;
    if (colon != std::string::npos) e.value = rest.substr(colon + 1);
    while (!e.value.empty() && e.value.back() == ' ') e.value.pop_back();
    elements.push_back(e);
  }
  return elements;
}

std::vector<rixtest::DerElement> Elements(const std::vector<uint8_t> &der) {
  return Elements(std::string(reinterpret_cast<const char *>(der.data()), der.size()));
}

// "depth:type:length" of each element.
std::vector<std::string> Listing(const std::vector<rixtest::DerElement> &elements) {
  std::vector<std::string> lines;
  for (const rixtest::DerElement &e : elements) {
    lines.push_back(std::to_string(e.depth) + ":" + e.type + ":" + std::to_string(e.length));
  }
  return lines;
}

// asn1parse's listing of the block completed with `size` content bytes.
std::vector<std::string> Listing(const std::vector<uint8_t> &block, uint32_t size) {
  std::string whole(reinterpret_cast<const char *>(block.data()), block.size());
  whole.append(size, '\0');
  return Listing(Elements(whole));
}

TEST(GuardedAlloc, FramesTheBlockAndNumbersIt) {
  void *a = nullptr, *b = nullptr;
  const uint32_t serial = GuardedNextSerial();
  ASSERT_EQ(GuardedAlloc(&a, 4, 0, kSiteSalt), 1);
  ASSERT_EQ(GuardedAlloc(&b, 4, 0, kSiteSalt), 1);
  uint32_t head[6], tail[3], headB[6];
  memcpy(head, static_cast<uint8_t *>(a) - 24, 24);
  memcpy(tail, static_cast<uint8_t *>(a) + 4, 12);
  memcpy(headB, static_cast<uint8_t *>(b) - 24, 24);
  EXPECT_EQ(head[0], uint32_t(kSiteSalt));
  EXPECT_EQ(head[1], serial);
  EXPECT_EQ(head[2], 4u);
  EXPECT_EQ(headB[1], serial + 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(head[3 + i], 0xDEADBEEFu);
    EXPECT_EQ(tail[i], 0xDEADBEEFu);
  }
  EXPECT_EQ(GuardedFree(a), 1);
  EXPECT_EQ(GuardedFree(b), 1);
  EXPECT_EQ(GuardedFree(nullptr), 1);
  void *c = &a;
  EXPECT_EQ(GuardedAlloc(&c, SIZE_MAX - 8, 0, 1), 0);
  EXPECT_EQ(c, nullptr);
}

TEST(DerLength, ShortAndLongForms) {
  struct Case {
    uint32_t length;
    std::vector<uint8_t> bytes;
  } cases[] = {{0, {0x04, 0x00}},
               {127, {0x04, 0x7F}},
               {128, {0x04, 0x81, 0x80}},
               {129, {0x04, 0x81, 0x81}},
               {256, {0x04, 0x82, 0x01, 0x00}},
               {100000, {0x04, 0x83, 0x01, 0x86, 0xA0}},
               {0x01000000, {0x04, 0x84, 0x01, 0x00, 0x00, 0x00}}};
  for (const Case &c : cases) {
    uint8_t out[8] = {};
    EXPECT_EQ(Asn1HeaderLength(c.length), c.bytes.size());
    Asn1WriteHeader(out, c.length, 0x04);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes) << c.length;
    EXPECT_EQ(Asn1PeekLength(c.bytes.data(), uint32_t(c.bytes.size())), c.length);
  }
  const uint8_t bad[][3] = {{0x04, 0x80, 0}, {0x04, 0x85, 0}, {0x03, 0x01, 0}, {0x01, 0x01, 0}};
  for (const auto &b : bad) EXPECT_EQ(Asn1PeekLength(b, 3), 0u);
  const uint8_t cut[] = {0x30, 0x82, 0x01};
  EXPECT_EQ(Asn1PeekLength(cut, 3), 0u);
}

TEST(CmsPassword, SizesAndBytesForGivenInputs) {
  std::vector<uint8_t> block = PasswordBlock(1000);
  ASSERT_EQ(block.size(), 281u);
  EXPECT_EQ(Hex(block, 0, 4), "308204fd");
  EXPECT_EQ(Hex(block, block.size() - 4, 4), "048203e8");
  block = PasswordBlock(100000);
  EXPECT_EQ(Hex(block, 0, 5), "30830187b9");
}

TEST(CmsPassword, StructureAsOpensslListsIt) {
  const std::vector<uint8_t> block = PasswordBlock(1000);
  const std::vector<std::string> want = {
      "0:SEQUENCE:1277", "1:OBJECT:9", "1:cont [ 0 ]:1262", "2:SEQUENCE:1258", "3:INTEGER:1",
      "3:SET:200", "4:cont [ 3 ]:197", "5:SEQUENCE:194", "6:INTEGER:1", "6:cont [ 0 ]:43",
      "7:SEQUENCE:41", "8:OBJECT:11", "8:SEQUENCE:26", "9:OCTET STRING:4", "9:INTEGER:4",
      "9:SEQUENCE:12", "10:OBJECT:8", "10:NULL:0", "6:SEQUENCE:46", "7:OBJECT:11",
      "7:SEQUENCE:31", "8:OBJECT:9", "8:SEQUENCE:18", "9:OCTET STRING:16", "6:OCTET STRING:96",
      "3:SEQUENCE:1048", "4:OBJECT:9", "4:SEQUENCE:31", "5:OBJECT:9", "5:SEQUENCE:18",
      "6:OCTET STRING:16", "4:OCTET STRING:1000"};
  EXPECT_EQ(Listing(block, 1000), want);
  // The constant bytes: versions, the 11-byte key-derivation OID, the
  // four-byte iteration count, the PRF and the OIDs of the wrap.
  const std::string hex = Hex(block, 0, block.size());
  EXPECT_NE(hex.find("06092a864886f70d010703a0"), std::string::npos);
  EXPECT_NE(hex.find("060b2a864886f70d010510010c"), std::string::npos);
  EXPECT_NE(hex.find("0204000003e8300c06082a864886f70d02090500"), std::string::npos);
  EXPECT_NE(hex.find("060b2a864886f70d0109100309"), std::string::npos);
}

TEST(CmsPassword, WithoutSha256ThePrfIsSha1AndLengthsStay) {
  winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_W, true);
  winconfig::CryptSetProviderNoSha256(MS_ENH_RSA_AES_PROV_XP_W, true);
  const std::vector<uint8_t> block = PasswordBlock(1000);
  winconfig::CryptResetConfig();
  ASSERT_EQ(block.size(), 281u);
  EXPECT_EQ(Hex(block, 0, 4), "308204fd");
  EXPECT_NE(Hex(block, 0, block.size()).find("06082a864886f70d02070500"), std::string::npos);
}

TEST(CmsKeyTransport, SizesStructureAndFieldOrder) {
  std::vector<uint8_t> block = KeyTransportBlock(1000, false);
  ASSERT_EQ(block.size(), 152u);
  EXPECT_EQ(Hex(block, 0, 6), "3082047c0609");
  const std::vector<std::string> want = {
      "0:SEQUENCE:1148", "1:OBJECT:9", "1:SEQUENCE:1133", "2:INTEGER:1", "2:SET:76",
      "3:cont [ 0 ]:74", "4:SEQUENCE:72", "5:INTEGER:1", "5:cont [ 0 ]:16",
      "6:OCTET STRING:14", "5:SEQUENCE:49", "6:OBJECT:9", "6:SEQUENCE:26", "7:SEQUENCE:24",
      "8:OBJECT:9", "8:OBJECT:9", "8:NULL:0", "6:OCTET STRING:8", "2:SEQUENCE:1048",
      "3:OBJECT:9", "3:SEQUENCE:31", "4:OBJECT:9", "4:SEQUENCE:18", "5:OCTET STRING:16",
      "3:OCTET STRING:1000"};
  EXPECT_EQ(Listing(block, 1000), want);
  // The identifier takes the first value set: an encrypted key set first
  // lands in the recipient identifier.
  block = KeyTransportBlock(1000, true);
  const std::string hex = Hex(block, 0, block.size());
  EXPECT_NE(hex.find("a00a0408" + Hex(Bytes(8, 0x80), 0, 8)), std::string::npos);
}

TEST(CmsSetField, RefusesBadArguments) {
  CmsEnvelopedData cms(kRecipientPassword);
  ASSERT_EQ(CmsBuildEnvelopedData(&cms, kRecipientPassword), 1);
  const uint8_t v[4] = {1, 2, 3, 4};
  EXPECT_EQ(CmsSetField(&cms, kFieldKeyDerivation, v, 4, 1), 0);
  EXPECT_EQ(CmsSetField(&cms, 7, v, 4, 1), 0);
  EXPECT_EQ(CmsSetField(&cms, kFieldSalt, v, 0, 1), 0);
  EXPECT_EQ(CmsSetField(&cms, kFieldSalt, nullptr, 4, 1), 0);
  CmsEnvelopedData other(kRecipientPassword);
  EXPECT_EQ(CmsBuildEnvelopedData(&other, 1), 0);
  EXPECT_EQ(CmsBuildEnvelopedData(&other, kRecipientKeyTransport), 0);
}

// Parses a block (its content bytes absent, as a reader sees the head).
Asn1Node *Parse(const std::vector<uint8_t> &block, Asn1ParseContext *ctx) {
  ctx->buffer = block.data();
  ctx->bufferLength = uint32_t(block.size());
  Asn1Node *root = nullptr;
  if (!Asn1ParseDer(ctx, Asn1PeekLength(block.data(), uint32_t(block.size())), &root, 1)) {
    return nullptr;
  }
  return root;
}

TEST(CmsReader, ParsesAndValidatesWhatTheWriterMakes) {
  for (bool password : {true, false}) {
    const std::vector<uint8_t> block = password ? PasswordBlock(1000) : KeyTransportBlock(1000, false);
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(block, &ctx);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(CmsValidate(root), 1);
    Asn1Node *content = CmsGetField(root, kFieldEncryptedContent);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->contentLength, 1000u);
    EXPECT_EQ(uint32_t(content->content - block.data()), block.size());
    Asn1Node *key = CmsGetField(root, kFieldEncryptedKey);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->contentLength, password ? 96u : 8u);
    Asn1FreeTree(root);
  }
}

TEST(CmsReader, DamagedBlocksFail) {
  const std::vector<uint8_t> good = PasswordBlock(1000);
  const std::string hex = Hex(good, 0, good.size());
  struct Case {
    const char *what;
    std::string from, to;  // hex to replace
  } cases[] = {
      {"version 2", "a08204ee308204ea020103", "a08204ee308204ea020102"},
      {"recipient tagged [2]", "3181c8a381c5", "3181c8a281c5"},
  };
  for (const Case &c : cases) {
    std::string changed = hex;
    const size_t at = changed.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.what;
    changed.replace(at, c.from.size(), c.to);
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < changed.size(); i += 2) {
      bytes.push_back(uint8_t(std::stoi(changed.substr(i, 2), nullptr, 16)));
    }
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(bytes, &ctx);
    EXPECT_EQ(root ? CmsValidate(root) : 0, 0) << c.what;
    Asn1FreeTree(root);
  }
  // Every cut of the block: the parse or the check fails, nothing is read
  // past the bytes given (the sanitizers watch).
  for (size_t n = 1; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(cut, &ctx);
    EXPECT_EQ(root ? CmsValidate(root) : 0, 0) << n;
    Asn1FreeTree(root);
  }
}

TEST(Asn1Parse, DepthAndCountLimits) {
  // 21 nested SEQUENCEs around a NULL fail; 20 parse.
  for (int depth : {20, 21}) {
    std::vector<uint8_t> der = {0x05, 0x00};
    for (int i = 0; i < depth; ++i) {
      der.insert(der.begin(), {0x30, uint8_t(der.size())});
    }
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(der, &ctx);
    EXPECT_EQ(root != nullptr, depth == 20) << depth;
    Asn1FreeTree(root);
  }
  // A SEQUENCE of 499 NULLs is 500 elements; 500 NULLs are one too many.
  for (int count : {499, 500}) {
    std::vector<uint8_t> der = {0x30, 0x82, uint8_t((2 * count) >> 8), uint8_t(2 * count)};
    for (int i = 0; i < count; ++i) der.insert(der.end(), {0x05, 0x00});
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(der, &ctx);
    EXPECT_EQ(root != nullptr, count == 499) << count;
    Asn1FreeTree(root);
  }
  // A child that claims more than its parent holds, an indefinite length.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x30, 0x04, 0x04, 0x05, 0x00, 0x00}, {0x30, 0x80, 0x05, 0x00}, {0x30, 0x03, 0x07, 0x01, 0x00}};
  for (const auto &der : bad) {
    Asn1ParseContext ctx;
    Asn1Node *root = Parse(der, &ctx);
    EXPECT_EQ(root, nullptr);
  }
}

// "depth:type:value" of each element: what asn1parse reads in the bytes.
std::vector<std::string> Values(const std::vector<rixtest::DerElement> &elements) {
  std::vector<std::string> lines;
  for (const rixtest::DerElement &e : elements) {
    lines.push_back(std::to_string(e.depth) + ":" + e.type + ":" + e.value);
  }
  return lines;
}

// The elements from `from` on, one level up: a subtree listed as if it
// stood alone.
std::vector<std::string> Lifted(const std::vector<rixtest::DerElement> &elements, size_t from,
                                size_t count, uint32_t levels) {
  std::vector<rixtest::DerElement> part(elements.begin() + long(from),
                                        elements.begin() + long(from + count));
  for (rixtest::DerElement &e : part) e.depth -= levels;
  return Listing(part);
}

std::string Upper(const std::vector<uint8_t> &v) {
  std::string hex = Hex(v, 0, v.size());
  for (char &c : hex) c = char(toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(CmsTree, KeyTransportWithoutContentInfo) {
  const std::vector<uint8_t> with = KeyTransportBlock(1000, false);
  const std::vector<uint8_t> without = KeyTransportBlock(1000, false, 1);
  // The EnvelopedData alone, byte for byte what stood inside the ContentInfo.
  ASSERT_EQ(without.size(), 152u - 15u);
  EXPECT_EQ(Hex(without, 0, 7), "3082046d020100");
  EXPECT_EQ(Hex(without, 0, without.size()), Hex(with, 15, with.size() - 15));
  std::string whole(reinterpret_cast<const char *>(with.data()), with.size());
  whole.append(1000, '\0');
  const std::vector<rixtest::DerElement> full = Elements(whole);
  ASSERT_EQ(full.size(), 25u);
  EXPECT_EQ(Listing(without, 1000), Lifted(full, 2, full.size() - 2, 1));
  // The flag belongs to the key-transport form.
  CmsEnvelopedData password(kRecipientPassword, 1);
  FillPassword(&password, 1000);
  EXPECT_EQ(WriteBlock(&password), PasswordBlock(1000));
}

TEST(CmsTree, RootTagIsNinetyPlusN) {
  struct Case {
    uint32_t n;
    bool ok;
    const char *type;  // as asn1parse names the identifier
    bool constructed;
  } cases[] = {
      {0, true, "cont [ 16 ]", false},  {3, true, "cont [ 19 ]", false},
      {14, true, "cont [ 30 ]", false}, {15, false, "", false},  // 0x9F: a long tag number
      {16, true, "cont [ 0 ]", true},   {0x6E, true, "priv [ 30 ]", true},
      {0x6F, false, "", false},         {0x70, false, "", false},  // past one octet
  };
  for (const Case &c : cases) {
    CmsEnvelopedData cms(kRecipientPassword);
    FillPassword(&cms, 1000);
    EXPECT_EQ(CmsSetRootTag(&cms, c.n), c.ok ? 1 : 0) << c.n;
    const std::vector<uint8_t> block = WriteBlock(&cms);
    ASSERT_EQ(block.size(), 281u);
    EXPECT_EQ(block[0], c.ok ? 0x90 + c.n : 0x30) << c.n;
    if (!c.ok) continue;
    std::string whole(reinterpret_cast<const char *>(block.data()), block.size());
    whole.append(1000, '\0');
    const std::vector<rixtest::DerElement> elements = Elements(whole);
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements[0].type, c.type) << c.n;
    EXPECT_EQ(elements[0].length, 1277u) << c.n;
    EXPECT_EQ(elements[0].constructed, c.constructed) << c.n;
  }
}

TEST(CmsTree, ParametersTheirChildrenAndOids) {
  CmsAlgorithmId kdf;
  ASSERT_EQ(CmsBuildAlgorithmId(&kdf, 2), 1);
  // A salt block the tree owns and frees (the leak checker watches), set
  // twice: the second time it is the content already there.
  void *salt = nullptr;
  ASSERT_EQ(DerGuardedAlloc(&salt, 4, 0, kSiteContent + 2), 1);
  memcpy(salt, "\x0a\x0b\x0c\x0d", 4);
  const uint8_t *saltBytes = static_cast<const uint8_t *>(salt);
  EXPECT_EQ(CmsSetParamContent(&kdf, 1, saltBytes, 4, 1), 1);
  EXPECT_EQ(CmsSetParamContent(&kdf, 1, saltBytes, 4, 1), 1);
  const uint8_t iterations[4] = {0, 0, 3, 0xE8}, extra[2] = {1, 0};
  EXPECT_EQ(CmsSetParamContent(&kdf, 2, iterations, 4, 0), 1);
  EXPECT_EQ(CmsSetParamChildContent(&kdf, 3, 1, kOidHmacSha1, 8, 0), 1);
  EXPECT_EQ(CmsAddParam(&kdf, 0x02, extra, 2), 1);
  EXPECT_EQ(kdf.paramCount, 4u);
  EXPECT_EQ(kdf.cursor, Asn1Child(Asn1Child(kdf.root, 1), 3));
  struct Refused {
    const char *what;
    bool child;
    uint32_t n, m;
  } refused[] = {{"parameter 0", false, 0, 0},   {"past the last", false, 5, 0},
                 {"child 0", true, 3, 0},        {"past the children", true, 3, 3},
                 {"a leaf's child", true, 1, 1}, {"parameter 0's child", true, 0, 1}};
  for (const Refused &r : refused) {
    const int got = r.child ? CmsSetParamChildContent(&kdf, r.n, r.m, extra, 2, 0)
                            : CmsSetParamContent(&kdf, r.n, extra, 2, 0);
    EXPECT_EQ(got, 0) << r.what;
  }
  EXPECT_EQ(CmsSetParamContent(&kdf, 2, nullptr, 4, 0), 0);
  const std::vector<std::string> want = {
      "0:SEQUENCE:", "1:OBJECT:1.2.840.113549.1.5.16.1.12", "1:SEQUENCE:",
      // The format's four-byte count is not minimal, and asn1parse says so.
      "2:OCTET STRING:0A0B0C0D", "2:INTEGER:BAD INTEGER:[000003E8]", "2:SEQUENCE:",
      "3:OBJECT:hmacWithSHA1", "3:NULL:", "2:INTEGER:0100"};
  EXPECT_EQ(Values(Elements(WriteNode(kdf.root))), want);
  // The cursor from the first parameter: the next one read is the second.
  ASSERT_EQ(CmsFirstParam(&kdf), 1);
  EXPECT_EQ(kdf.cursor, Asn1Child(Asn1Child(kdf.root, 1), 0));
  const uint8_t *content = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(CmsNextParam(&kdf, &content, &length), 1);
  EXPECT_EQ(std::vector<uint8_t>(content, content + length),
            std::vector<uint8_t>(iterations, iterations + 4));
  // The OID of the identifier, and of a record whose first child is one.
  CmsAlgorithmId aes;
  ASSERT_EQ(CmsBuildAlgorithmId(&aes, 0), 1);
  EXPECT_EQ(CmsSetAlgorithmOid(&aes, kOidSha256, 9), 1);
  EXPECT_EQ(CmsSetRecordOid(Asn1Child(kdf.root, 1), kOidSha256, 9), 0);  // starts with the salt
  EXPECT_EQ(CmsSetAlgorithmOid(&aes, kOidSha256, 0), 0);
  EXPECT_EQ(Values(Elements(WriteNode(aes.root)))[1], "1:OBJECT:sha256");
  // Freed parameters: an empty parameters SEQUENCE, and no cursor.
  EXPECT_EQ(CmsFreeParams(&kdf), 1);
  EXPECT_EQ(kdf.paramCount, 0u);
  EXPECT_EQ(CmsFirstParam(&kdf), 0);
  EXPECT_EQ(kdf.cursor, nullptr);
  EXPECT_EQ(Listing(Elements(WriteNode(kdf.root))),
            (std::vector<std::string>{"0:SEQUENCE:15", "1:OBJECT:11", "1:SEQUENCE:0"}));
  CmsAlgorithmId empty;
  EXPECT_EQ(CmsFreeParams(&empty), 0);
  EXPECT_EQ(CmsAddParam(&empty, 0x05, nullptr, 0), 1);  // the skeleton comes with it
  EXPECT_EQ(Listing(Elements(WriteNode(empty.root))),
            (std::vector<std::string>{"0:SEQUENCE:6", "1:OBJECT:0", "1:SEQUENCE:2", "2:NULL:0"}));
}

// A recipientInfos SET with a password recipient put together piece by
// piece: version, an empty [0], the key encryption, the encrypted key.
Asn1Node *PieceByPieceRecipients(const std::vector<uint8_t> &iv, const std::vector<uint8_t> &key) {
  Asn1Node *set = Asn1AddChild(nullptr, 0x31, kSiteNode + 2);
  Asn1Node *recipient = Asn1AddChild(set, 0xA3, kSiteNode + 16);
  Asn1AddChild(recipient, 0x30, kSiteNode + 17);
  static const uint8_t kZero = 0;  // referenced, not copied
  EXPECT_EQ(CmsPwriSetEncryptedKey(recipient, key.data(), uint32_t(key.size()), 1), 0);
  EXPECT_EQ(CmsPwriAddContent(recipient, 0x02, &kZero, 1), 1);
  EXPECT_EQ(CmsPwriAddContent(recipient, 0xA0, nullptr, 0), 1);
  // The first identifier brings the SEQUENCE and the OID; the second takes
  // the first one's place (which is freed) and adds no second OID.
  for (int round = 0; round < 2; ++round) {
    CmsAlgorithmId aes;
    EXPECT_EQ(CmsBuildAlgorithmId(&aes, 0), 1);
    EXPECT_EQ(CmsSetParamContent(&aes, 1, round ? iv.data() : key.data(), 16, 0), 1);
    EXPECT_EQ(CmsPwriSetKeyEncryption(recipient, &aes), 1);
    EXPECT_EQ(aes.owned, 0);
    EXPECT_EQ(CmsPwriSetKeyEncryption(recipient, &aes), 0);  // now in the tree
  }
  EXPECT_EQ(CmsPwriSetEncryptedKey(recipient, key.data(), uint32_t(key.size()), 1), 1);
  EXPECT_EQ(CmsPwriAddContent(set, 0x04, &kZero, 1), 0);  // not a [3] recipient
  return set;
}

TEST(CmsTree, PasswordRecipientPieceByPiece) {
  const std::vector<uint8_t> iv = Bytes(16, 0x80), key = Bytes(96, 0x81);
  Asn1Node *set = PieceByPieceRecipients(iv, key);
  const std::vector<std::string> want = {
      "0:SET:", "1:cont [ 3 ]:", "2:SEQUENCE:", "3:INTEGER:00", "3:cont [ 0 ]:",
      "3:SEQUENCE:", "4:OBJECT:id-alg-PWRI-KEK", "4:SEQUENCE:", "5:OBJECT:aes-256-cbc",
      "5:SEQUENCE:", "6:OCTET STRING:" + Upper(iv), "3:OCTET STRING:" + Upper(key)};
  EXPECT_EQ(Values(Elements(WriteNode(set))), want);
  // A keyEncryptionAlgorithm that lacks its OID gets one in front.
  Asn1Node *keyEncryption = Asn1Child(set->firstChild->firstChild, 2);
  Asn1Node *oid = keyEncryption->firstChild;
  keyEncryption->firstChild = oid->next;
  oid->next->previous = nullptr;
  oid->next = nullptr;
  Asn1FreeTree(oid);
  CmsAlgorithmId aes;
  ASSERT_EQ(CmsBuildAlgorithmId(&aes, 0), 1);
  EXPECT_EQ(CmsPwriSetKeyEncryption(set->firstChild, &aes), 1);
  const std::vector<std::string> values = Values(Elements(WriteNode(set)));
  ASSERT_EQ(values.size(), want.size());
  EXPECT_EQ(values[6], "4:OBJECT:id-alg-PWRI-KEK");
  EXPECT_EQ(values[10], "6:OCTET STRING:");  // the new identifier, empty IV
  Asn1FreeTree(set);
}

TEST(CmsTree, ReplacedSubtreesFreedOrHandedBack) {
  const std::vector<uint8_t> original = PasswordBlock(1000);
  std::string whole(reinterpret_cast<const char *>(original.data()), original.size());
  whole.append(1000, '\0');
  const std::vector<rixtest::DerElement> before = Elements(whole);
  ASSERT_EQ(before.size(), 32u);
  // Elements 5 to 24 are the recipientInfos SET, 25 on the EncryptedContentInfo.
  ASSERT_EQ(before[5].type, "SET");
  ASSERT_EQ(before[25].depth, 3u);
  const std::vector<uint8_t> iv = Bytes(16, 0x80), key = Bytes(96, 0x81), content = Bytes(5, 9);
  for (int freeOld : {1, 0}) {
    CmsEnvelopedData cms(kRecipientPassword);
    FillPassword(&cms, 1000);
    Asn1Node *set = PieceByPieceRecipients(iv, key);
    const std::vector<std::string> setListing = Listing(Elements(WriteNode(set)));
    Asn1Node *old = nullptr;
    ASSERT_EQ(CmsReplaceRecipientInfos(&cms, set, freeOld, &old), 1);
    EXPECT_EQ(cms.recipients, set);
    // A new EncryptedContentInfo whose content is written: id-data, an AES
    // identifier whose IV field 4 still reaches, five content bytes.
    Asn1Node *eci = Asn1AddChild(nullptr, 0x30, kSiteNode + 3);
    Asn1AddChild(eci, 0x06, kSiteNode + 8);
    Asn1Node *algorithm = Asn1AddChild(eci, 0x30, kSiteNode + 11);
    Asn1AddChild(algorithm, 0x06, kSiteNode + 12);
    Asn1AddChild(Asn1AddChild(algorithm, 0x30, kSiteNode + 13), 0x04, kSiteNode + 14);
    Asn1AddChild(eci, 0x04, kSiteNode + 10);
    static const uint8_t kOidData[9] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
    ASSERT_EQ(CmsSetRecordOid(eci, kOidData, 9), 1);
    ASSERT_EQ(CmsSetRecordOid(algorithm, kOidAes256Cbc, 9), 1);
    ASSERT_EQ(CmsSetEncryptedContent(eci, content.data(), 5, 1), 1);
    Asn1Node *oldEci = nullptr;
    ASSERT_EQ(CmsReplaceEncryptedContentInfo(&cms, eci, freeOld, &oldEci), 1);
    EXPECT_EQ(cms.contentAlgorithm.root, algorithm);
    ASSERT_EQ(CmsSetField(&cms, kFieldContentIv, iv.data(), 16, 1), 1);
    const std::vector<rixtest::DerElement> after = Elements(WriteBlock(&cms));
    // The head as it was, the new SET in the old one's place, then the new
    // EncryptedContentInfo with its content.
    ASSERT_EQ(after.size(), 5 + setListing.size() + 7);
    const std::vector<std::string> values = Values(after);
    EXPECT_EQ(values[1], "1:OBJECT:pkcs7-envelopedData");
    EXPECT_EQ(Lifted(after, 5, setListing.size(), 3), setListing);
    const std::vector<std::string> tail(values.begin() + long(5 + setListing.size()),
                                        values.end());
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "3:SEQUENCE:", "4:OBJECT:pkcs7-data", "4:SEQUENCE:",
                        "5:OBJECT:aes-256-cbc", "5:SEQUENCE:", "6:OCTET STRING:" + Upper(iv),
                        "4:OCTET STRING:" + Upper(content)}));
    if (freeOld) {
      // Freed: nothing handed back (and nothing leaks).
      EXPECT_EQ(old, nullptr);
      EXPECT_EQ(oldEci, nullptr);
      continue;
    }
    // Handed back whole and alone: they list as they stood in the tree.
    ASSERT_NE(old, nullptr);
    ASSERT_NE(oldEci, nullptr);
    EXPECT_TRUE(!old->parent && !old->next && !old->previous);
    EXPECT_TRUE(!oldEci->parent && !oldEci->next && !oldEci->previous);
    EXPECT_EQ(Listing(Elements(WriteNode(old))), Lifted(before, 5, 20, 3));
    std::string eciBytes;
    for (uint8_t b : WriteNode(oldEci)) eciBytes.push_back(char(b));
    eciBytes.append(1000, '\0');
    EXPECT_EQ(Listing(Elements(eciBytes)), Lifted(before, 25, 7, 3));
    Asn1FreeTree(old);
    Asn1FreeTree(oldEci);
  }
}

TEST(CmsTree, ReplacementsRefusedLeaveTheObjectAlone) {
  CmsEnvelopedData cms(kRecipientPassword);
  FillPassword(&cms, 1000);
  const std::vector<uint8_t> block = WriteBlock(&cms);
  Asn1Node *sequence = Asn1AddChild(nullptr, 0x30, kSiteNode + 3);
  Asn1Node *set = Asn1AddChild(nullptr, 0x31, kSiteNode + 2);
  Asn1Node *inTree = Asn1AddChild(set, 0x31, kSiteNode + 2);
  Asn1Node *old = nullptr;
  EXPECT_EQ(CmsReplaceRecipientInfos(&cms, sequence, 1, &old), 0);     // not a SET
  EXPECT_EQ(CmsReplaceRecipientInfos(&cms, inTree, 1, &old), 0);       // in another tree
  EXPECT_EQ(CmsReplaceRecipientInfos(&cms, cms.recipients, 1, &old), 0);  // itself
  EXPECT_EQ(CmsReplaceRecipientInfos(&cms, nullptr, 1, &old), 0);
  EXPECT_EQ(CmsReplaceRecipientInfos(&cms, set, 0, nullptr), 0);  // nowhere to hand it
  EXPECT_EQ(CmsReplaceEncryptedContentInfo(&cms, set, 1, &old), 0);
  EXPECT_EQ(CmsReplaceEncryptedContentInfo(&cms, cms.encryptedContentInfo, 1, &old), 0);
  EXPECT_EQ(old, nullptr);
  EXPECT_EQ(WriteBlock(&cms), block);
  Asn1FreeTree(sequence);
  Asn1FreeTree(set);
  // Before the build the object's own parts stand alone: none of them may
  // take another's place (the object would free it twice).
  CmsEnvelopedData unbuilt(kRecipientPassword);
  EXPECT_EQ(CmsReplaceEncryptedContentInfo(&unbuilt, unbuilt.root, 1, nullptr), 0);
  EXPECT_EQ(CmsReplaceRecipientInfos(&unbuilt, unbuilt.recipients, 1, nullptr), 0);
}

TEST(CmsTree, ReplacedBeforeTheBuild) {
  // An EncryptedContentInfo skeleton of one's own: the build fills it.
  CmsEnvelopedData cms(kRecipientPassword);
  Asn1Node *eci = Asn1AddChild(nullptr, 0x30, kSiteNode + 3);
  Asn1AddChild(eci, 0x06, kSiteNode + 8);
  Asn1AddChild(eci, 0x30, kSiteNode + 9);
  Asn1AddChild(eci, 0x04, kSiteNode + 10)->internal = 0;
  Asn1Node *old = nullptr;
  ASSERT_EQ(CmsReplaceEncryptedContentInfo(&cms, eci, 0, &old), 1);
  Asn1FreeTree(old);
  FillPassword(&cms, 1000);
  EXPECT_EQ(Listing(WriteBlock(&cms), 1000), Listing(PasswordBlock(1000), 1000));
  // One without the algorithm's place fails the build instead of crashing;
  // the object still frees everything (the leak checker watches).
  CmsEnvelopedData bare(kRecipientPassword);
  ASSERT_EQ(CmsReplaceEncryptedContentInfo(&bare, Asn1AddChild(nullptr, 0x30, kSiteNode + 3), 1,
                                           nullptr),
            1);
  EXPECT_EQ(CmsBuildEnvelopedData(&bare, kRecipientPassword), 0);
}

TEST(CmsTree, EncryptedContentCopiedOrReferenced) {
  const std::vector<uint8_t> bytes = Bytes(200, 7);
  for (int copy : {1, 0}) {
    CmsEnvelopedData cms(kRecipientPassword);
    FillPassword(&cms, 1000);
    ASSERT_EQ(CmsSetEncryptedContent(cms.encryptedContentInfo, bytes.data(), 200, copy), 1);
    const std::vector<uint8_t> block = WriteBlock(&cms);
    if (copy) {
      // Written in the block: asn1parse reads the whole ContentInfo.
      const std::vector<std::string> values = Values(Elements(block));
      ASSERT_EQ(values.size(), 32u);
      EXPECT_EQ(values.back(), "4:OCTET STRING:" + Upper(bytes));
    } else {
      // Only its header: the block ends where the ciphertext would follow.
      EXPECT_EQ(Hex(block, block.size() - 3, 3), "0481c8");
      std::string whole(reinterpret_cast<const char *>(block.data()), block.size());
      whole.append(200, '\0');
      const std::vector<rixtest::DerElement> elements = Elements(whole);
      ASSERT_EQ(elements.size(), 32u);
      EXPECT_EQ(elements[0].headerLength + elements[0].length, block.size() + 200);
      EXPECT_EQ(Listing(elements).back(), "4:OCTET STRING:200");
    }
  }
  CmsEnvelopedData cms(kRecipientPassword);
  FillPassword(&cms, 1000);
  EXPECT_EQ(CmsSetEncryptedContent(cms.encryptedContentInfo, nullptr, 5, 1), 0);
  EXPECT_EQ(CmsSetEncryptedContent(cms.encryptedContentInfo, bytes.data(), 0, 1), 0);
  EXPECT_EQ(CmsSetEncryptedContent(nullptr, bytes.data(), 5, 1), 0);
}

}  // namespace
