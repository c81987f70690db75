// The print ticket's static name data after loading.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "printticket/ticket_tables.h"

namespace {

bool StartsWith(const wchar_t *text, const wchar_t *prefix) {
  return text != nullptr && wcsncmp(text, prefix, wcslen(prefix)) == 0;
}

TEST(TicketTables, NamespaceUris) {
  EXPECT_STREQ(xmlNamespaceUriTable[0], L"xml");
  EXPECT_STREQ(xmlNamespaceUriTable[1], L"http://www.w3.org/2001/XMLSchema");
  EXPECT_STREQ(xmlNamespaceUriTable[2], L"http://www.w3.org/2001/XMLSchema-instance");
  // Every namespace of the maker's on the maker's one host.
  for (int id : {3, 16, 17, 18, 25, 27, 28, 29}) {
    EXPECT_TRUE(StartsWith(xmlNamespaceUriTable[id], RIX_MAKER_SCHEMA_HOST L"/")) << id;
  }
  EXPECT_STREQ(xmlNamespaceUriTable[16], xmlNamespaceUriTable[25]);
  EXPECT_STREQ(xmlNamespaceUriTable[24], L"http://shemas.openxps.org/oxps/v1.0/documentstructure");
}

TEST(TicketTables, LoadTimeInitialisersFilledTheEntries) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_STREQ(xmlStandardNamespaceTable[i].uri, xmlNamespaceUriTable[i]);
    EXPECT_EQ(RixTicketNamespaceTable[i].uri, xmlNamespaceUriTable[i]);
    EXPECT_EQ(RixTicketNamespaceTable[i].id, uint32_t(i));
  }
  EXPECT_STREQ(RixTicketNamespaceTable[3].prefix, L"qz");
  EXPECT_STREQ(RixTicketNamespaceTable[3].uri, RixTicketNamespaceTable[6].uri);
  EXPECT_STREQ(RixTicketNamespaceTable[4].prefix, L"psf");
  EXPECT_STREQ(RixTicketNamespaceTable[4].uri,
               L"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework");
  EXPECT_STREQ(RixTicketNamespaceTable[5].prefix, L"psk");
  EXPECT_STREQ(RixTicketNamespaceTable[5].uri,
               L"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords");
  EXPECT_EQ(RixTicketNamespaceTable[6].id, 6u);
}

TEST(TicketTables, KeywordGroups) {
  const wchar_t *const prefixes[] = {L"qz",     L"psf",  L"psf2", L"psk", L"pskv11",
                                     L"psk12",  L"mxdw", L"oemupdf", L"oem"};
  uint32_t total = 0;
  for (uint32_t g = 0; g < RIX_KEYWORD_GROUP_COUNT; ++g) {
    const RixKeywordGroup &group = RixKeywordGroups[g];
    EXPECT_EQ(group.first, total) << g;
    EXPECT_TRUE(StartsWith(RixKeywordTable[group.first], L"http://")) << g;
    EXPECT_STREQ(RixKeywordTable[group.first + 1], prefixes[g]);
    total += group.count + 2;
  }
  EXPECT_EQ(total, RixKeywordTableCount);
  EXPECT_EQ(RixKeywordGroups[1].count, 22u);
  // The read keywords are the table's own strings, in their groups.
  auto inGroup = [](const wchar_t *kw, uint32_t group) {
    const RixKeywordGroup &g = RixKeywordGroups[group - 1];
    for (uint32_t i = g.first + 2; i < g.first + 2 + g.count; ++i) {
      if (RixKeywordTable[i] == kw) return true;
    }
    return false;
  };
#define RIX_CHECK_KEYWORD(id, group, text, after)                 \
  EXPECT_TRUE(inGroup(RixKw_##id, group)) << #id;                 \
  EXPECT_STREQ(RixKw_##id, text);
  RIX_READ_KEYWORDS(RIX_CHECK_KEYWORD)
#undef RIX_CHECK_KEYWORD
}

}  // namespace
