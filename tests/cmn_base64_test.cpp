// Base64 against RFC 4648's test vectors and coreutils' base64.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "cmn/cmn_base64.h"
#include "support/command_output.h"

namespace {

std::string Encode(const std::string &bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(1, CmnBase64Encode(reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<uint32_t>(bytes.size()), out.data(), &size));
  out.resize(size);
  return out;
}

std::string Decode(const std::string &text) {
  std::string out(text.size() / 4 * 3, '\0');
  uint32_t size = static_cast<uint32_t>(out.size());
  EXPECT_EQ(1, CmnBase64Decode(text.data(), static_cast<uint32_t>(text.size()),
                               reinterpret_cast<unsigned char *>(out.data()), &size));
  out.resize(size);
  return out;
}

// What coreutils' base64 makes of the bytes (one line, no wrapping).
std::string CoreutilsEncode(const std::string &bytes) {
  char name[] = "/tmp/rix_b64_XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  FILE *f = fdopen(fd, "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  int status = -1;
  std::string out = rixtest::CommandOutput(std::string("base64 -w0 ") + name, &status);
  EXPECT_EQ(0, status);
  remove(name);
  return out;
}

TEST(CmnBase64, Rfc4648Vectors) {
  const struct {
    const char *plain;
    const char *encoded;
  } vectors[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto &v : vectors) {
    EXPECT_EQ(v.encoded, Encode(v.plain)) << v.plain;
    EXPECT_EQ(v.plain, Decode(v.encoded)) << v.encoded;
  }
}

TEST(CmnBase64, MatchesCoreutilsOnRandomBytes) {
  std::mt19937 rng(18);
  std::vector<size_t> lengths;
  for (size_t n = 1; n <= 40; ++n) lengths.push_back(n);
  lengths.insert(lengths.end(), {255, 256, 257, 4095, 65537});
  std::string all;
  for (size_t n : lengths) {
    std::string bytes(n, '\0');
    for (char &c : bytes) c = static_cast<char>(rng());
    std::string reference = CoreutilsEncode(bytes);
    EXPECT_EQ(reference, Encode(bytes)) << n;
    EXPECT_EQ(bytes, Decode(reference)) << n;
  }
}

TEST(CmnBase64, RefusesWhatDoesNotFit) {
  unsigned char in[4] = {1, 2, 3, 4};
  char out[16];
  unsigned char back[16];
  uint32_t size = 3;  // a 3-byte input needs 4
  EXPECT_EQ(0, CmnBase64Encode(in, 3, out, &size));
  EXPECT_EQ(0u, size);
  size = 16;
  EXPECT_EQ(0, CmnBase64Encode(in, 0, out, &size));
  EXPECT_EQ(0u, size);
  size = 16;
  EXPECT_EQ(0, CmnBase64Encode(nullptr, 3, out, &size));
  EXPECT_EQ(0u, size);
  size = 16;
  EXPECT_EQ(0, CmnBase64Encode(in, 3, nullptr, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, CmnBase64Encode(in, 3, out, nullptr));
  // A length near 4 GiB must not wrap the room it needs to a small number.
  size = 16;
  EXPECT_EQ(0, CmnBase64Encode(in, 0xFFFFFFFFu, out, &size));

  size = 16;
  EXPECT_EQ(0, CmnBase64Decode("Zm9vYg", 6, back, &size));  // not a multiple of 4
  EXPECT_EQ(0u, size);
  size = 16;
  EXPECT_EQ(0, CmnBase64Decode("", 0, back, &size));
  size = 5;  // "Zm9vYmFy" may need 6
  EXPECT_EQ(0, CmnBase64Decode("Zm9vYmFy", 8, back, &size));
  EXPECT_EQ(0u, size);
  EXPECT_EQ(0, CmnBase64Decode("Zm9v", 4, back, nullptr));
}

TEST(CmnBase64, PaddingAndForeignCharacters) {
  // Padding in the middle only shortens its own group.
  EXPECT_EQ(std::string("f") + "foo", Decode("Zg==Zm9v"));
  EXPECT_EQ(std::string("fo"), Decode("Zm8="));
  // A character outside the alphabet counts as padding.
  EXPECT_EQ(std::string("fo"), Decode("Zm8*"));
  EXPECT_EQ(255, CmnBase64CharValue('='));
  EXPECT_EQ(255, CmnBase64CharValue('-'));
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) EXPECT_EQ(i, CmnBase64CharValue(alphabet[i])) << alphabet[i];
}

}  // namespace
