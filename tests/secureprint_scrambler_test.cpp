// The string scrambler: round trips, the stored text checked with
// coreutils' base64, and the edge cases of short or foreign input.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Libs/SecurePrintLib/string_scrambler.h"
#include "support/command_output.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

namespace {

std::string CoreutilsDecode(const std::string &base64) {
  int status = -1;
  std::string out = rixtest::CommandOutput("printf '%s' '" + base64 + "' | base64 -d", &status);
  EXPECT_EQ(0, status);
  return out;
}

std::string Narrow(const std::wstring &text) {
  std::string out;
  for (wchar_t c : text) out += static_cast<char>(c);
  return out;
}

std::string XorWith(std::string bytes, const std::string &key) {
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
  return bytes;
}

class Scrambler : public ::testing::Test {
 protected:
  void TearDown() override { winconfig::RegistryDeleteTree(HKEY_LOCAL_MACHINE, L"Software\\QZ"); }
};

const std::wstring kTexts[] = {
    L"p",
    L"secret",
    L"pass word 12345",
    L"Gr\u00FC\u00DFe \u20AC",
    std::wstring(L"x") + wchar_t(0xD83D) + wchar_t(0xDE00) + L"y",  // a surrogate pair
    std::wstring(700, L'q'),
};

TEST_F(Scrambler, RoundTripsAndStoresBase64) {
  for (const std::wstring &text : kTexts) {
    SCOPED_TRACE(Narrow(text.substr(0, 20)));
    std::vector<wchar_t> scrambled(4 * text.size() + 8, L'#');
    ScrambleString(text.c_str(), scrambled.data(), int32_t(scrambled.size()));
    std::wstring stored(scrambled.data());
    ASSERT_EQ(4 * ((2 * text.size() + 2) / 3), stored.size());
    EXPECT_EQ(std::wstring::npos,
              stored.find_first_not_of(
                  L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    // Decoded by coreutils and XORed with the default key: the text's
    // UTF-16LE bytes.
    std::string bytes = CoreutilsDecode(Narrow(stored));
    EXPECT_EQ(winapi::Utf16PackString(text), XorWith(bytes, "QZ-Lantern"));
    EXPECT_NE(winapi::Utf16PackString(text), bytes);

    // Room for the text and its terminator is enough.
    std::vector<wchar_t> back(text.size() + 1, L'#');
    UnscrambleString(stored.c_str(), back.data(), int32_t(back.size()));
    EXPECT_EQ(text, std::wstring(back.data(), text.size()));
    for (size_t i = text.size(); i < back.size(); ++i) EXPECT_EQ(0, back[i]) << i;
  }
}

TEST_F(Scrambler, BytesScrambleTwiceToThemselves) {
  unsigned char bytes[25];
  for (int i = 0; i < 25; ++i) bytes[i] = static_cast<unsigned char>(i * 9);
  unsigned char copy[25];
  memcpy(copy, bytes, 25);
  ScrambleBytes(bytes, 25);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(copy), 25),
            XorWith(std::string(reinterpret_cast<char *>(bytes), 25), "QZ-Lantern"));
  ScrambleBytes(bytes, 25);
  EXPECT_EQ(0, memcmp(bytes, copy, 25));
  ScrambleBytes(bytes, 0);
  ScrambleBytes(bytes, -4);
  ScrambleBytes(nullptr, 4);
  EXPECT_EQ(0, memcmp(bytes, copy, 25));
}

TEST_F(Scrambler, EdgeCases) {
  wchar_t out[16];
  // The empty text leaves the output as it was.
  wmemset(out, L'#', 16);
  ScrambleString(L"", out, 16);
  EXPECT_EQ(L'#', out[0]);
  ScrambleString(nullptr, out, 16);
  ScrambleString(L"abc", out, 0);
  EXPECT_EQ(L'#', out[0]);
  // A result that does not fit is not cut off: the output is left empty.
  ScrambleString(L"abcdef", out, 16);  // needs 16 + 1
  EXPECT_EQ(0, out[0]);
  ScrambleString(L"abcd", out, 16);  // 12 and the terminator
  EXPECT_EQ(12u, wcslen(out));

  // Not a multiple of 4: all zero.
  wmemset(out, L'#', 16);
  UnscrambleString(L"YWJjZA=", out, 16);
  for (wchar_t c : out) EXPECT_EQ(0, c);
  // An output too small for the decoded text stays all zero: the 24
  // characters decode to 16 bytes, 8 characters and the terminator.
  wmemset(out, L'#', 16);
  UnscrambleString(L"YWJjZGVmZ2hpamtsbW5vcA==", out, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(0, out[i]);
  EXPECT_EQ(L'#', out[8]);
  UnscrambleString(L"YWJjZGVmZ2hpamtsbW5vcA==", out, 9);
  EXPECT_NE(0, out[0]);
  EXPECT_EQ(8u, wcslen(out));  // 16 bytes: 8 characters
  UnscrambleString(nullptr, out, 4);
  UnscrambleString(L"AAAA", nullptr, 4);
}

TEST_F(Scrambler, TheKeyIsASetting) {
  const std::wstring text = L"same key both ways";
  ASSERT_EQ(ERROR_SUCCESS, winconfig::RegistrySetString(HKEY_LOCAL_MACHINE,
                                                        L"Software\\QZ\\SecurePrint",
                                                        L"ScramblerKey", L"AB-Cabcdef"));
  wchar_t stored[64];
  ScrambleString(text.c_str(), stored, 64);
  EXPECT_EQ(winapi::Utf16PackString(text), XorWith(CoreutilsDecode(Narrow(stored)), "AB-Cabcdef"));
  wchar_t back[64];
  UnscrambleString(stored, back, 64);
  EXPECT_EQ(text, std::wstring(back));
  // A value of another length is not a key: the default serves.
  ASSERT_EQ(ERROR_SUCCESS, winconfig::RegistrySetString(HKEY_LOCAL_MACHINE,
                                                        L"Software\\QZ\\SecurePrint",
                                                        L"ScramblerKey", L"short"));
  ScrambleString(text.c_str(), stored, 64);
  EXPECT_EQ(winapi::Utf16PackString(text), XorWith(CoreutilsDecode(Narrow(stored)), "QZ-Lantern"));
}

}  // namespace
