// The bounded formatters against the texts the module's native runtime
// produces, their error contract, and the temporary-name and conversion
// helpers beside them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdarg>
#include <regex>
#include <string>
#include <vector>
#include <cstdio>

#include "format/cmn_format.h"
#include "winapi/codepage.h"
#include "winapi/file.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

namespace {

struct Result {
  int count;
  std::string text;
  DWORD error;
};

Result Narrow(size_t size, const char *format, ...) {
  std::string buffer(size ? size : 1, '\x7f');
  va_list args;
  va_start(args, format);
  SetLastError(0);
  int n = CmnVsnprintf(size ? buffer.data() : nullptr, size, format, args);
  va_end(args);
  DWORD error = GetLastError();
  return {n, n >= 0 ? std::string(buffer.c_str()) : std::string(buffer.c_str()), error};
}

struct WideResult {
  int count;
  std::wstring text;
  DWORD error;
};

WideResult Wide(size_t size, const wchar_t *format, ...) {
  std::wstring buffer(size ? size : 1, L'\x7f');
  va_list args;
  va_start(args, format);
  SetLastError(0);
  int n = CmnVsnwprintf(buffer.data(), size, format, args);
  va_end(args);
  return {n, std::wstring(buffer.c_str()), GetLastError()};
}

int CmnSnprintfForTest(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int n = CmnVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

#define EXPECT_FMT(expected, ...)                                   \
  do {                                                              \
    Result r = Narrow(256, __VA_ARGS__);                            \
    EXPECT_EQ(r.text, std::string(expected)) << "format " << #__VA_ARGS__; \
    EXPECT_EQ(r.count, int(std::string(expected).size())) << #__VA_ARGS__; \
  } while (0)

#define EXPECT_WFMT(expected, ...)                                  \
  do {                                                              \
    WideResult r = Wide(256, __VA_ARGS__);                          \
    EXPECT_TRUE(r.text == std::wstring(expected)) << "format " << #__VA_ARGS__; \
    EXPECT_EQ(r.count, int(std::wstring(expected).size())) << #__VA_ARGS__; \
  } while (0)

TEST(CmnFormat, IntegersFlagsWidthAndPrecision) {
  EXPECT_FMT("42", "%d", 42);
  EXPECT_FMT("-1", "%i", -1);
  EXPECT_FMT("   42", "%5d", 42);
  EXPECT_FMT("42   |", "%-5d|", 42);
  EXPECT_FMT("-0042", "%05d", -42);
  EXPECT_FMT("+5", "%+d", 5);
  EXPECT_FMT(" 5", "% d", 5);
  EXPECT_FMT("007", "%.3d", 7);
  EXPECT_FMT("  007", "%05.3d", 7);  // a precision turns "0" off
  EXPECT_FMT("", "%.0d", 0);
  EXPECT_FMT("4294967295", "%u", 4294967295u);
  EXPECT_FMT("ff FF 0xff 0XFF 0", "%x %X %#x %#X %#x", 255, 255, 255, 255, 0);
  EXPECT_FMT("10 010 0", "%o %#o %#o", 8, 8, 0);
  EXPECT_FMT("   42", "%*d", 5, 42);
  EXPECT_FMT("1   |", "%*d|", -4, 1);
  EXPECT_FMT("5", "%.*d", -1, 5);
  EXPECT_FMT("-2147483648", "%d", int(0x80000000u));
}

TEST(CmnFormat, NativeSizePrefixes) {
  EXPECT_FMT("-1234567890123", "%I64d", -1234567890123LL);
  EXPECT_FMT("18446744073709551615", "%I64u", 18446744073709551615ULL);
  EXPECT_FMT("1234567890abcdef 1234567890ABCDEF", "%I64x %I64X", 0x1234567890ABCDEFULL,
             0x1234567890ABCDEFULL);
  EXPECT_FMT("-9223372036854775808", "%lld", (long long)(0x8000000000000000ULL));
  EXPECT_FMT("12345678901", "%llu", 12345678901ULL);
  // "%I" is the pointer width: 32 bits on this target, so the next
  // argument is not swallowed.
  EXPECT_FMT("4000000000 -5 beef 7", "%Iu %Id %Ix %d", 4000000000u, -5, 0xBEEFu, 7);
  EXPECT_FMT("-3", "%I32d", -3);
  EXPECT_FMT("-7", "%ld", -7L);
  EXPECT_FMT("4464 1 44", "%hd %hu %hhd", 70000, 65537, 300);
  EXPECT_FMT("000012AB 00000000", "%p %p", reinterpret_cast<void *>(0x12AB), nullptr);
  EXPECT_FMT("  0000BEEF|", "%10p|", reinterpret_cast<void *>(0xBEEF));
}

TEST(CmnFormat, TextOfBothWidthsInNarrowOutput) {
  EXPECT_FMT("abc", "%s", "abc");
  EXPECT_FMT("wide", "%S", L"wide");
  EXPECT_FMT("n w w", "%hs %ls %ws", "n", L"w", L"w");
  EXPECT_FMT("ab", "%.2s", "abcdef");
  EXPECT_FMT("   ab|ab   |", "%5s|%-5s|", "ab", "ab");
  EXPECT_FMT("(null)", "%s", static_cast<const char *>(nullptr));
  EXPECT_FMT("\xE9", "%S", L"\u00E9");  // the C locale: Latin-1
  EXPECT_FMT("A B x y   z", "%c %C %lc %hc %3c", 'A', L'B', L'x', 'y', 'z');
  EXPECT_FMT("100%", "100%%");
  // A wide character the C locale cannot write narrow fails the call.
  Result r = Narrow(64, "x%Sy", L"\u20AC");
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(r.text, "");
}

TEST(CmnFormat, TextOfBothWidthsInWideOutput) {
  EXPECT_WFMT(L"wide", L"%s", L"wide");
  EXPECT_WFMT(L"narrow", L"%S", "narrow");
  EXPECT_WFMT(L"n w", L"%hs %ls", "n", L"w");
  EXPECT_WFMT(L"\u00E9", L"%S", "\xE9");
  EXPECT_WFMT(L"\u20AC a", L"%c %C", L'\u20AC', 'a');
  EXPECT_WFMT(L"\xD83D\xDE00", L"%s", L"\xD83D\xDE00");  // surrogates pass as units
  EXPECT_WFMT(L"000000FF -12 3.50", L"%p %I64d %.2f", reinterpret_cast<void *>(0xFF), -12LL, 3.5);
  wchar_t buffer[8];
  EXPECT_EQ(CmnSnwprintf(buffer, 8, L"%s-%d", L"ab", 12), 5);
  EXPECT_TRUE(std::wstring(buffer) == L"ab-12");
}

TEST(CmnFormat, Doubles) {
  EXPECT_FMT("3.141590", "%f", 3.14159);
  EXPECT_FMT("2.67", "%.2f", 2.675);  // 2.675 is 2.67499999... in binary
  EXPECT_FMT("1.234568e+04 1.234568E+04", "%e %E", 12345.678, 12345.678);
  EXPECT_FMT("0.0001 1e-05 1.23457e+08 1E-10", "%g %g %g %G", 0.0001, 0.00001, 123456789.0,
             1e-10);
  EXPECT_FMT("100000 1e+06 1.00000", "%g %g %#g", 100000.0, 1e6, 1.0);
  EXPECT_FMT("    -1.500|-00001.500", "%10.3f|%010.3f", -1.5, -1.5);
  EXPECT_FMT("+2.0 3.", "%+.1f %#.0f", 2.0, 3.0);
  EXPECT_FMT("inf -inf INF nan", "%f %f %F %f", INFINITY, -INFINITY, INFINITY, NAN);
  EXPECT_FMT("0x1.0000000000000p+0 0x1.80p+1", "%a %.2a", 1.0, 3.0);
  EXPECT_FMT("1e+300", "%g", 1e300);
}

// Leaves digits in the stack below the caller, where the formatter's work
// buffers will lie.
__attribute__((noinline)) void FillStackWithDigits() {
  volatile char junk[16384];
  for (size_t i = 0; i < sizeof(junk); ++i) junk[i] = char('0' + i % 10);
  (void)junk[0];
}

// %e, %f and %g at every precision, for values from the smallest subnormal
// to the largest double, against the C library (whose digits are exact like
// the native runtime's), with the stack full of digits before each call.
TEST(CmnFormat, DoublesAtEveryPrecisionMatchTheCLibrary) {
  const double values[] = {0.1,      123456.0, 0.0,     1.0,         2.5,    1e308, 1.7976931348623157e308,
                           4.9e-324, 1e-5,     9.99999, 0.000123456, 1e100,  -3.75, 123456789012345678.0};
  const char *forms[] = {"%.*e", "%.*f", "%.*g", "%#.*g", "%#.*e"};
  const int precisions[] = {0, 1, 5, 6, 17, 30, 34, 35, 40, 100, 340, 341, 500, 767, 768, 1074, 1100};
  std::vector<char> mine(8192), theirs(8192);
  for (double v : values)
    for (const char *form : forms)
      for (int p : precisions) {
        const int n = std::snprintf(theirs.data(), theirs.size(), form, p, v);
        ASSERT_GT(n, 0);
        FillStackWithDigits();
        const int m = CmnSnprintfForTest(mine.data(), mine.size(), form, p, v);
        ASSERT_EQ(std::string(mine.data(), m > 0 ? size_t(m) : 0), std::string(theirs.data(), size_t(n)))
            << form << " precision " << p << " value " << v;
      }
  FillStackWithDigits();
  EXPECT_FMT("0.1 123456", "%g %g", 0.1, 123456.0);
  FillStackWithDigits();
  EXPECT_FMT("1.234560e+05 1e-01 1.23456e+05", "%e %.0e %.5e", 123456.0, 0.1, 123456.0);
}

TEST(CmnFormat, BadFormatsAreRefusedWithInvalidParameter) {
  int n = 0;
  const char *bad[] = {"%n", "%y", "abc%", "%k", "%I65d", "%1$d"};
  for (const char *format : bad) {
    Result r = Narrow(64, format, &n, 1, 2);
    EXPECT_EQ(r.count, -1) << format;
    EXPECT_EQ(r.error, DWORD(ERROR_INVALID_PARAMETER)) << format;
    EXPECT_EQ(r.text, "") << format;
  }
  WideResult w = Wide(64, L"%n", &n);
  EXPECT_EQ(w.count, -1);
  EXPECT_EQ(w.error, DWORD(ERROR_INVALID_PARAMETER));
  // No buffer is a bad argument, not an overflow.
  Result none = Narrow(0, "x");
  EXPECT_EQ(none.count, -1);
  EXPECT_EQ(none.error, DWORD(ERROR_INVALID_PARAMETER));
}

TEST(CmnFormat, TruncationGivesEmptyTextAndInsufficientBuffer) {
  Result r = Narrow(4, "%s", "abcdefghij");
  EXPECT_EQ(r.count, -1);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
  Result fits = Narrow(4, "%s", "abc");  // exactly fills but for the terminator
  EXPECT_EQ(fits.count, 3);
  EXPECT_EQ(fits.text, "abc");
  EXPECT_EQ(Narrow(4, "abcd").count, -1);
  WideResult w = Wide(3, L"%d", 1234);
  EXPECT_EQ(w.count, -1);
  EXPECT_TRUE(w.text.empty());
  EXPECT_EQ(w.error, DWORD(ERROR_INSUFFICIENT_BUFFER));
  // A bad conversion after the overflow still reads as a bad format.
  EXPECT_EQ(Narrow(2, "abc%y").error, DWORD(ERROR_INVALID_PARAMETER));
}

class TempNames : public ::testing::Test {
 protected:
  void TearDown() override { winconfig::Reset(); }
};

std::string Utf8(const wchar_t *wide) {
  std::string out;
  winapi::Utf16ToUtf8(wide, out);
  return out;
}

TEST_F(TempNames, NameIsFolderPrefixGuidAndTmp) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, folder);
  ASSERT_GT(n, 0u);
  wchar_t name[MAX_PATH];
  ASSERT_EQ(CmnGetTempFileName(name, MAX_PATH, L"SPT"), 0u);
  std::string text = Utf8(name);
  std::string expectedFolder = Utf8(folder);
  ASSERT_EQ(text.compare(0, expectedFolder.size(), expectedFolder), 0) << text;
  std::regex pattern("SPT[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.tmp");
  EXPECT_TRUE(std::regex_match(text.substr(expectedFolder.size()), pattern)) << text;
  EXPECT_EQ(GetFileAttributesW(name), INVALID_FILE_ATTRIBUTES);  // not created
  ASSERT_EQ(CmnGetTempFileName(name, MAX_PATH, nullptr), 0u);
  EXPECT_TRUE(std::regex_match(Utf8(name).substr(expectedFolder.size()),
                               std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\.tmp")));
}

TEST_F(TempNames, NeverNamesAnExistingFile) {
  GUID taken = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
  GUID free = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
  winconfig::SetFixedGuids({taken});
  wchar_t name[MAX_PATH];
  ASSERT_EQ(CmnGetTempFileName(name, MAX_PATH, L"x"), 0u);
  HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  std::wstring existing = name;
  winconfig::SetFixedGuids({taken, free});
  ASSERT_EQ(CmnGetTempFileName(name, MAX_PATH, L"x"), 0u);
  EXPECT_FALSE(existing == name);
  EXPECT_NE(Utf8(name).find("xAAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE.tmp"), std::string::npos);
  // A source that only repeats taken names ends with an error, not a hang.
  winconfig::SetFixedGuids({taken});
  EXPECT_EQ(CmnGetTempFileName(name, MAX_PATH, L"x"), DWORD(ERROR_FILE_EXISTS));
  DeleteFileW(existing.c_str());
}

TEST_F(TempNames, BufferThatCannotHoldTheNameGivesInsufficientBuffer) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, folder);
  wchar_t name[MAX_PATH];
  SetLastError(0);
  EXPECT_EQ(CmnGetTempFileName(name, n + 42 + 2, L"abc"), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(CmnGetTempFileName(name, n + 42 + 3, L"abc"), 0u);
  EXPECT_EQ(CmnGetTempFileName(name, n - 1, nullptr), DWORD(ERROR_INSUFFICIENT_BUFFER));
}

TEST(CmnFormatHelpers, WideCopyAndConversion) {
  wchar_t dest[4];
  EXPECT_EQ(CmnWcsCopy(dest, 4, L"abc"), dest);
  EXPECT_TRUE(std::wstring(dest) == L"abc");
  EXPECT_EQ(CmnWcsCopy(dest, 4, L"abcd"), nullptr);
  EXPECT_EQ(dest[0], 0);
  EXPECT_EQ(CmnWcsCopy(dest, 4, nullptr), nullptr);

  DWORD count = 99;
  char small[3];
  EXPECT_EQ(CmnWideToMultiByte(&count, small, sizeof(small), L"abc", CP_UTF8),
            DWORD(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(count, 0u);
  char big[8];
  EXPECT_EQ(CmnWideToMultiByte(&count, big, sizeof(big), L"a\u00E9", CP_UTF8), 0u);
  EXPECT_EQ(count, 4u);  // "a", two bytes, terminator
  EXPECT_STREQ(big, "a\xC3\xA9");
  EXPECT_EQ(CmnErrorFromWin32(122), 122u);
}

}  // namespace
