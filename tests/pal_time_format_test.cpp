// PalFormatTime and PalFormatTimeW answer alike: the same text, and the same
// failures outside the native conversion's years (1970 to 3000), for a
// missing buffer or format, and for text that does not fit.
#include <gtest/gtest.h>

#include <string>

#include "pal/pal.h"

namespace {

struct TimeCase {
  const char *what;
  int64_t timeMs;
  DWORD result;
  const char *text;  // expected text on success
};

TEST(PalTimeFormat, NarrowAndWideAnswerAlike) {
  const TimeCase cases[] = {
      {"epoch", 0, 0, "1970-01-01 00:00:00"},
      {"last millisecond of a second", 999, 0, "1970-01-01 00:00:00"},
      {"before 1970", -1, ERROR_GEN_FAILURE, ""},
      {"last second of 3000", 32535215999000LL, 0, "3000-12-31 23:59:59"},
      {"3001", 32535216000000LL, ERROR_GEN_FAILURE, ""},
      {"leap day", 951782400000LL, 0, "2000-02-29 00:00:00"},
  };
  for (const TimeCase &c : cases) {
    char narrow[32] = "x";
    wchar_t wide[32] = L"x";
    EXPECT_EQ(PalFormatTime(narrow, sizeof(narrow), "%Y-%m-%d %H:%M:%S", c.timeMs, nullptr),
              c.result)
        << c.what;
    EXPECT_EQ(PalFormatTimeW(wide, 32, L"%Y-%m-%d %H:%M:%S", c.timeMs, nullptr), c.result)
        << c.what;
    EXPECT_STREQ(narrow, c.text) << c.what;
    EXPECT_EQ(std::wstring(wide), std::wstring(c.text, c.text + std::char_traits<char>::length(c.text)))
        << c.what;
  }
  // A bias moves the time before formatting: one hour east of UTC.
  int32_t bias[2] = {-3600000, 0};
  char narrow[8];
  wchar_t wide[8];
  EXPECT_EQ(PalFormatTime(narrow, sizeof(narrow), "%H", 0, bias), 0u);
  EXPECT_STREQ(narrow, "01");
  EXPECT_EQ(PalFormatTimeW(wide, 8, L"%H", 0, bias), 0u);
  EXPECT_TRUE(std::wstring(wide) == L"01");
  // No room, no buffer, no format.
  EXPECT_EQ(PalFormatTime(narrow, 3, "%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTimeW(wide, 3, L"%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTime(nullptr, 8, "%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTimeW(nullptr, 8, L"%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTime(narrow, 0, "%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTimeW(wide, 0, L"%Y", 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTime(narrow, sizeof(narrow), nullptr, 0, nullptr), DWORD(ERROR_GEN_FAILURE));
  EXPECT_EQ(PalFormatTimeW(wide, 8, nullptr, 0, nullptr), DWORD(ERROR_GEN_FAILURE));
}

}  // namespace
