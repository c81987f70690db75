// The secure job's DER: the guarded allocator's frame, the CMS builder and
// writer (sizes and bytes checked against `openssl asn1parse`), and the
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

// The CMS block as the writer sizes and writes it.
std::vector<uint8_t> WriteBlock(CmsEnvelopedData *cms) {
  Asn1Node *root = CmsGetRoot(cms, nullptr);
  Asn1ComputeLengths(root, 1);
  std::vector<uint8_t> out(Asn1HeaderBytes(root));
  uint32_t position = uint32_t(out.size());
  EXPECT_EQ(Asn1WriteDer(out.data(), &position, root, 1), 1);
  EXPECT_EQ(position, 0u);
  return out;
}

// The CMS block of a password recipient for `size` input bytes.
std::vector<uint8_t> PasswordBlock(uint32_t size) {
  CmsEnvelopedData cms(kRecipientPassword);
  EXPECT_EQ(CmsBuildEnvelopedData(&cms, kRecipientPassword), 1);
  const std::vector<uint8_t> key = Bytes(96, 1), iv = Bytes(16, 2), wrapIv = Bytes(16, 3),
                             salt = Bytes(4, 4);
  EXPECT_EQ(CmsSetField(&cms, kFieldEncryptedKey, key.data(), 96, 1), 1);
  EXPECT_EQ(CmsSetField(&cms, kFieldEncryptedContent, &kContent, size, 0), 1);
  EXPECT_EQ(CmsSetField(&cms, kFieldContentIv, iv.data(), 16, 1), 1);
  EXPECT_EQ(CmsSetField(&cms, kFieldWrapIv, wrapIv.data(), 16, 1), 1);
  EXPECT_EQ(CmsSetField(&cms, kFieldSalt, salt.data(), 4, 1), 1);
  return WriteBlock(&cms);
}

std::vector<uint8_t> KeyTransportBlock(uint32_t size, bool keyFirst) {
  CmsEnvelopedData cms(kRecipientKeyTransport);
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

// asn1parse's listing of the block completed with `size` content bytes:
// one "depth:type:length" string per element.
std::vector<std::string> Listing(const std::vector<uint8_t> &block, uint32_t size) {
  std::string whole(reinterpret_cast<const char *>(block.data()), block.size());
  whole.append(size, '\0');
  const std::string path = WorkDir() + "/block.der";
  rixtest::WriteHostFile(path, whole);
  rixtest::CommandResult r = rixtest::RunCommand("openssl asn1parse -inform DER -in " + path);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> lines;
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
    std::string type = line.substr(size_t(used));
    type = type.substr(0, type.find(':'));
    type = type.substr(0, type.find("  "));
    while (!type.empty() && type.back() == ' ') type.pop_back();
    while (!type.empty() && type.front() == ' ') type.erase(0, 1);
    lines.push_back(std::to_string(depth) + ":" + type + ":" + std::to_string(length));
  }
  return lines;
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

}  // namespace
