// Strings (growth, the fixed form's limit, formatting, replace, code-page
// conversions) and element buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cmn/cmn_buffer.h"
#include "cmn/cmn_string.h"
#include "winapi/codepage.h"
#include "winapi/lasterror.h"

#include "support/iconv_reference.h"

namespace {

typedef cmnStringGeneric<char, wchar_t> StrA;
typedef cmnStringGeneric<wchar_t, char> StrW;
typedef cmnStringGenericFixed<char, wchar_t, 512> FixedA;
typedef cmnStringGenericFixed<wchar_t, char, 512> FixedW;

TEST(CmnString, EmptyStringsHaveNoStorageAndNeverAnswerNull) {
  StrA a;
  StrA b("");
  StrA c(static_cast<const char *>(nullptr));
  StrW w;
  for (StrA *s : {&a, &b, &c}) {
    EXPECT_EQ(0u, s->capacity());
    ASSERT_NE(nullptr, s->c_str());
    EXPECT_STREQ("", s->c_str());
  }
  EXPECT_STREQ(L"", w.c_str());
  EXPECT_EQ(0u, w.byteLength());
  StrW abc(L"abc");
  EXPECT_EQ(6u, abc.byteLength());
  EXPECT_EQ(4u, abc.capacity());
}

TEST(CmnString, FormatGrowsByAtLeast256OrHalfTheCapacity) {
  StrA s;
  s.format("%d-%s", 42, "x");
  EXPECT_STREQ("42-x", s.c_str());
  EXPECT_EQ(256u, s.capacity());

  StrA t(256);
  std::string text(300, 'y');
  t.format("%s", text.c_str());
  EXPECT_EQ(text, t.c_str());
  EXPECT_EQ(512u, t.capacity());

  // Appending formats keep the text before them; half the capacity once it
  // exceeds 512.
  StrA u(1000);
  std::string big(1200, 'z');
  u.format("a%s", "b");
  u.format("%s", big.c_str());
  EXPECT_EQ("ab" + big, u.c_str());
  EXPECT_EQ(1500u, u.capacity());

  StrW w;
  std::wstring wide(700, L'\x20AC');
  w.format(L"%ls|%d", wide.c_str(), 7);
  EXPECT_EQ(wide + L"|7", w.c_str());
  EXPECT_EQ(768u, w.capacity());  // 256, 512, 768
}

TEST(CmnString, BadFormatThrowsTheFormattersCodeWithoutGrowing) {
  StrA s(16);
  int n = 0;
  try {
    s.format("%n", &n);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(87u, e.code);
    EXPECT_STREQ("cmnStringGeneric<char,wchar_t>::formatV: Failed to format string", e.what());
  }
  EXPECT_EQ(16u, s.capacity());
  EXPECT_STREQ("", s.c_str());
}

TEST(CmnString, AppendGrowsAndTerminates) {
  StrW w;
  w.append(L"", 0);
  EXPECT_EQ(256u, w.capacity());
  EXPECT_STREQ(L"", w.c_str());
  std::wstring text(300, L'q');
  w.append(text.c_str(), 300);
  EXPECT_EQ(text, w.c_str());
  EXPECT_EQ(512u, w.capacity());  // the larger of the shortfall (45) and 256
  w.append(L"abc", 2);
  EXPECT_EQ(text + L"ab", w.c_str());
  EXPECT_EQ(604u, w.byteLength());
}

TEST(CmnString, ReplaceTable) {
  struct Case {
    const char *text, *from, *to, *result;
  } cases[] = {
      {"xabyab", "ab", "", "xy"},
      {"aXa", "a", "bb", "bbXbb"},
      {"aaa", "aa", "b", "ba"},
      {"xyz", "x", "x", "xyz"},
      {"ab", "abc", "q", "ab"},
      {"abc", "", "q", "abc"},  // an empty search text replaces nothing
      {"PJL @PJL SET X @PJL", "@PJL", "", "PJL  SET X "},
      {"abab", "ab", "xyz", "xyzxyz"},
      {"nothing", "q", "r", "nothing"},
      {"aaaa", "a", "", ""},
  };
  for (const Case &c : cases) {
    StrA s(c.text);
    EXPECT_TRUE(s.replace(c.from, c.to)) << c.text;
    EXPECT_STREQ(c.result, s.c_str()) << c.text << " " << c.from << " " << c.to;
    EXPECT_EQ(strlen(c.result), s.length());
  }
  // Growing past the capacity.
  StrA g("a-a-a");
  std::string to(100, 'T');
  EXPECT_TRUE(g.replace("a", to.c_str()));
  EXPECT_EQ(to + "-" + to + "-" + to, g.c_str());
  // A fixed string that would have to grow fails.
  FixedA f("xyx");
  std::string huge(300, 'H');
  EXPECT_FALSE(f.replace("x", huge.c_str()));
}

TEST(CmnString, Truncate) {
  StrA s("abc");
  s.truncate(10);
  EXPECT_STREQ("", s.c_str());
  StrA t("abcdef");
  t.truncate(2);
  EXPECT_STREQ("abcd", t.c_str());
  StrA none;
  none.truncate(3);
  EXPECT_STREQ("", none.c_str());
}

TEST(CmnString, CopyTakesTheWholeStorage) {
  StrW a(L"hello");
  StrW b(a);
  EXPECT_STREQ(L"hello", b.c_str());
  EXPECT_EQ(a.capacity(), b.capacity());
  EXPECT_NE(a.c_str(), b.c_str());
  StrW empty;
  StrW c(empty);
  EXPECT_EQ(0u, c.capacity());
}

TEST(CmnStringFixed, LimitIs511Characters) {
  std::string ok(511, 'a');
  FixedA f(ok.c_str());
  EXPECT_EQ(ok, f.c_str());
  EXPECT_EQ(512u, f.capacity());

  std::string tooLong(512, 'a');
  try {
    FixedA g(tooLong.c_str());
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(122u, e.code);
    EXPECT_STREQ(
        "cmnStringGenericFixed<char,wchar_t,512>::cmnStringGenericFixed: The string we're copying "
        "from is larger than the space we were given!Dst Size: (0x00000200)512. Src Size: "
        "(0x00000201)513",
        e.what());
  }

  FixedW w;
  std::wstring text(600, L'x');
  try {
    w.append(text.c_str(), 600);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(8u, e.code);
    EXPECT_STREQ(
        "cmnStringGenericFixed<wchar_t,char,512>::_grow: Cannot increase static string buffer "
        "size.  szUsed: (0x00000200)512, maxSz: (0x00000200)512 growAmt: (0x00000100)256",
        e.what());
  }
  EXPECT_STREQ(L"", w.c_str());
  w.append(text.c_str(), 511);
  EXPECT_EQ(511u, w.length());
  EXPECT_THROW(w.format(L"%d", 1), cmnException);
  EXPECT_EQ(511u, w.length());
}

// iconv's answer for a conversion, as bytes.
std::string Iconv(const char *to, const char *from, const std::string &in) {
  std::string out;
  EXPECT_TRUE(rixtest::Iconv(to, from, in, out)) << from << " -> " << to;
  return out;
}

std::string PackUnits(const wchar_t *text) {
  std::string bytes;
  for (; *text; ++text) {
    bytes += static_cast<char>(*text & 0xFF);
    bytes += static_cast<char>((*text >> 8) & 0xFF);
  }
  return bytes;
}

TEST(CmnString, ConversionsThroughACodePageAgreeWithIconv) {
  const char *utf8Texts[] = {"plain", "h\xC3\xA9llo", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80!",
                             "\xE4\xB8\xAD\xE6\x96\x87"};
  for (const char *utf8 : utf8Texts) {
    StrW w(utf8, CP_UTF8);
    EXPECT_EQ(Iconv("UTF-16LE", "UTF-8", utf8), PackUnits(w.c_str())) << utf8;
    StrA back(w.c_str(), CP_UTF8);
    EXPECT_STREQ(utf8, back.c_str());
    EXPECT_EQ(strlen(utf8), back.length());
  }
  const char *cp1252 = "caf\xE9 \x80 \x93q\x94";
  StrW w(cp1252, CP_ACP);
  EXPECT_EQ(Iconv("UTF-16LE", "CP1252", cp1252), PackUnits(w.c_str()));
  StrA a(w.c_str(), CP_ACP);
  EXPECT_STREQ(cp1252, a.c_str());

  StrA none(static_cast<const wchar_t *>(nullptr), CP_ACP);
  EXPECT_EQ(0u, none.capacity());
  StrW bad("x", 12345);  // unknown code page
  EXPECT_EQ(0u, bad.capacity());
  EXPECT_STREQ(L"", bad.c_str());
}

// ---------------------------------------------------------------------------

TEST(CmnBuffer, SizesAndGrowth) {
  cmnBuffer<unsigned char> empty(0);
  EXPECT_EQ(nullptr, empty.base);
  EXPECT_EQ(nullptr, empty.cursor);
  EXPECT_EQ(0u, empty.capacity);

  cmnBuffer<wchar_t> w(8);
  ASSERT_NE(nullptr, w.base);
  EXPECT_EQ(w.base, w.cursor);
  EXPECT_EQ(0u, w.count);
  for (int i = 0; i < 8; ++i) w.base[i] = L'a' + i;
  w.cursor = w.base + 3;
  ASSERT_TRUE(w.grow(1000));
  EXPECT_EQ(1008u, w.capacity);
  EXPECT_EQ(3, w.cursor - w.base);
  EXPECT_EQ(L'h', w.base[7]);
  w.base[1007] = L'z';  // the whole new size is usable
  EXPECT_FALSE(w.grow(0xFFFFFFFFu));
  EXPECT_EQ(1008u, w.capacity);

  cmnBuffer<char> c(16);
  memcpy(c.base, "0123456789", 10);
  c.cursor = c.base + 4;
  c.count = 6;
  EXPECT_EQ(10u, c.compact());
  EXPECT_EQ(0, memcmp(c.base, "456789", 6));
  EXPECT_EQ(2u, c.consume(4));
}

TEST(CmnBuffer, ElementCountsThatOverflowFailWithCode8) {
  try {
    cmnBuffer<wchar_t> huge(0x40000000u);
    ADD_FAILURE();
  } catch (const cmnException &e) {
    EXPECT_EQ(8u, e.code);
  }
  EXPECT_THROW(cmnBuffer<unsigned char>(0xFFFFFFFFu), cmnException);
}

}  // namespace
