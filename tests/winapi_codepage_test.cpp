// Code-page conversions against glibc's iconv for valid text, and
// Windows' answers where iconv refuses the bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "winapi/codepage.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"

#include "support/iconv_reference.h"

namespace {

using rixtest::Iconv;

std::wstring ToWide(UINT codePage, DWORD flags, const std::string &in, DWORD *error = nullptr) {
  SetLastError(0);
  int n = MultiByteToWideChar(codePage, flags, in.data(), int(in.size()), nullptr, 0);
  if (error) *error = GetLastError();
  if (n <= 0) return L"<fail>";
  std::wstring out(size_t(n), L'\0');
  EXPECT_EQ(MultiByteToWideChar(codePage, flags, in.data(), int(in.size()), out.data(), n), n);
  return out;
}

std::string ToNarrow(UINT codePage, DWORD flags, const std::wstring &in, BOOL *usedDefault = nullptr,
                     DWORD *error = nullptr) {
  SetLastError(0);
  int n = WideCharToMultiByte(codePage, flags, in.data(), int(in.size()), nullptr, 0, nullptr,
                              usedDefault);
  if (error) *error = GetLastError();
  if (n <= 0) return "<fail>";
  std::string out(size_t(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(codePage, flags, in.data(), int(in.size()), out.data(), n,
                                nullptr, usedDefault),
            n);
  return out;
}

const std::string kSample =
    "plain ASCII, Latin-1 \xC3\xA9\xC3\xBC\xC3\x9F, Greek \xCE\xB1\xCE\xB2, CJK "
    "\xE6\x97\xA5\xE6\x9C\xAC, euro \xE2\x82\xAC, emoji \xF0\x9F\x98\x80, max "
    "\xF4\x8F\xBF\xBF, nul in the middle";

TEST(CodePage, Utf8AgreesWithIconvForValidText) {
  std::string sample = kSample;
  sample += '\0';
  sample += "tail";
  std::string utf16;
  ASSERT_TRUE(Iconv("UTF-16LE", "UTF-8", sample, utf16));
  std::wstring expected = winapi::Utf16UnpackString(utf16.data(), utf16.size());
  std::wstring wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, sample);
  EXPECT_TRUE(wide == expected);
  EXPECT_EQ(ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, wide), sample);
}

TEST(CodePage, Windows1252AgreesWithIconvAndAnswersForTheFiveOpenBytes) {
  for (int b = 0; b < 256; ++b) {
    std::string byte(1, char(b));
    std::wstring wide = ToWide(1252, MB_ERR_INVALID_CHARS, byte);
    ASSERT_EQ(wide.size(), 1u) << b;
    std::string utf16;
    if (Iconv("UTF-16LE", "CP1252", byte, utf16)) {
      EXPECT_EQ(uint32_t(wide[0]), uint32_t(uint8_t(utf16[0]) | (uint8_t(utf16[1]) << 8))) << b;
    } else {
      // glibc leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined; Windows
      // maps them to the C1 controls of the same number.
      EXPECT_TRUE(b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) << b;
      EXPECT_EQ(uint32_t(wide[0]), uint32_t(b));
    }
    EXPECT_EQ(ToNarrow(CP_ACP, 0, wide), byte) << b;  // round trip
  }
}

TEST(CodePage, Windows1252EncodingAgreesWithIconv) {
  for (uint32_t c = 0; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::wstring one(1, wchar_t(c));
    BOOL usedDefault = TRUE;
    std::string ours = ToNarrow(1252, 0, one, &usedDefault);
    std::string utf16 = winapi::Utf16PackString(one), theirs;
    bool mapped = Iconv("CP1252", "UTF-16LE", utf16, theirs);
    bool c1 = c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D;
    if (mapped) {
      ASSERT_EQ(ours, theirs) << std::hex << c;
      ASSERT_FALSE(usedDefault) << std::hex << c;
    } else if (c1) {
      ASSERT_EQ(ours, std::string(1, char(c)));
    } else {
      ASSERT_EQ(ours, "?") << std::hex << c;
      ASSERT_TRUE(usedDefault) << std::hex << c;
    }
  }
}

TEST(CodePage, IllFormedUtf8GetsWindowsAnswers) {
  struct Case {
    const char *bytes;
    std::wstring expected;
  } cases[] = {
      {"\x80", L"\xFFFD"},
      {"\xFF", L"\xFFFD"},
      {"\xC0\x80", L"\xFFFD\xFFFD"},  // overlong NUL
      {"\xE0\x80\x80", L"\xFFFD\xFFFD\xFFFD"},
      {"\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},  // an encoded surrogate
      {"\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},  // above U+10FFFF
      {"a\xE2\x82" "b", L"a\xFFFD" L"b"},  // truncated: one replacement
      {"\xF0\x9F\x98", L"\xFFFD"},
  };
  for (const Case &c : cases) {
    std::string in = c.bytes;
    std::string ignored;
    EXPECT_FALSE(Iconv("UTF-16LE", "UTF-8", in, ignored)) << c.bytes;
    EXPECT_TRUE(ToWide(CP_UTF8, 0, in) == c.expected) << c.bytes;
    DWORD error = 0;
    EXPECT_TRUE(ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, in, &error) == L"<fail>");
    EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION));
  }
}

TEST(CodePage, LoneSurrogatesToUtf8) {
  std::wstring lone = L"a";
  lone += wchar_t(0xD800);
  lone += L"b";
  EXPECT_EQ(ToNarrow(CP_UTF8, 0, lone), "a\xEF\xBF\xBD" "b");
  DWORD error = 0;
  EXPECT_EQ(ToNarrow(CP_UTF8, WC_ERR_INVALID_CHARS, lone, nullptr, &error), "<fail>");
  EXPECT_EQ(error, DWORD(ERROR_NO_UNICODE_TRANSLATION));
  // A pair is one character: one default character in Windows-1252.
  BOOL usedDefault = FALSE;
  EXPECT_EQ(ToNarrow(1252, 0, L"\xD83D\xDE00", &usedDefault), "?");
  EXPECT_TRUE(usedDefault);
}

TEST(CodePage, ResultConventionsAndErrors) {
  wchar_t wide[8];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, nullptr, 0), 3);  // with the terminator
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 8), 3);
  EXPECT_EQ(wide[2], 0);
  struct Bad {
    int result;
    DWORD error;
  };
  auto call = [](int result) { return Bad{result, GetLastError()}; };
  Bad b = call(MultiByteToWideChar(CP_UTF8, 0, "ab", 0, wide, 8));
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_PARAMETER));
  b = call(MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, wide, 3));
  EXPECT_EQ(b.result, 0);
  EXPECT_EQ(b.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
  b = call(MultiByteToWideChar(12345, 0, "a", 1, wide, 8));
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_PARAMETER));
  b = call(MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, wide, 8));
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_FLAGS));
  b = call(MultiByteToWideChar(CP_UTF8, 0, nullptr, 1, wide, 8));
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_PARAMETER));
  char narrow[8];
  BOOL used;
  b = call(WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 8, nullptr, &used));
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_PARAMETER));
  b = call(WideCharToMultiByte(1252, WC_ERR_INVALID_CHARS, L"a", 1, narrow, 8, nullptr, nullptr));
  EXPECT_EQ(b.error, DWORD(ERROR_INVALID_FLAGS));
  EXPECT_EQ(WideCharToMultiByte(1252, 0, L"\u0100x", 2, narrow, 8, "#", &used), 2);
  EXPECT_EQ(std::string(narrow, 2), "#x");
  EXPECT_TRUE(used);
  EXPECT_EQ(GetACP(), 1252u);
}

TEST(Utf16Helper, PacksLittleEndianAndRoundTrips) {
  std::wstring units = L"A\u00E9\u20AC\xD83D\xDE00";
  std::string bytes = winapi::Utf16PackString(units);
  EXPECT_EQ(bytes, std::string("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE", 10));
  EXPECT_TRUE(winapi::Utf16UnpackString(bytes.data(), bytes.size()) == units);
  EXPECT_TRUE(winapi::Utf16UnpackString(bytes.data(), bytes.size() + 0).size() == 5);
  std::string utf8;
  EXPECT_TRUE(winapi::Utf16ToUtf8(units, utf8, true));
  EXPECT_EQ(utf8, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  std::wstring back;
  EXPECT_TRUE(winapi::Utf8ToUtf16(utf8, back, true));
  EXPECT_TRUE(back == units);
  EXPECT_FALSE(winapi::Utf8ToUtf16("\xC0\x80", back, true));
}

}  // namespace
