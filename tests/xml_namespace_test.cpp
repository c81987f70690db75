// Namespace tables, prefix scopes, resolved names, the writer's prefix map,
// attribute lists and the attribute checker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "cmn/cmn_errorlog.h"
#include "printticket/ticket_tables.h"
#include "support/cmn_log_capture.h"
#include "xml/xml_attributes.h"
#include "xml/xml_namespace.h"
#include "xml/xml_reader.h"

namespace {

std::wstring Uri(const xmlNamespace *ns) { return ns && ns->getUri() ? ns->getUri() : L"<none>"; }

// The standard entries are the reader's constant data: complete at compile
// time, so no initialiser elsewhere has to run first.
static_assert(std::wstring_view(xmlStandardNamespaceTable[1].uri) ==
              L"http://www.w3.org/2001/XMLSchema");

TEST(XmlNamespaceTbl, StandardNamespacesComeFirst) {
  const xmlNamespaceEntry mine[] = {{L"xs", L"urn:replaced-xsd", 1}, {L"a", L"urn:a", 3}};
  xmlNamespaceTbl table(2, mine);
  EXPECT_EQ(Uri(table.getById(0)), L"xml");
  EXPECT_EQ(Uri(table.getById(1)), L"urn:replaced-xsd") << "a forced entry replaces ID 1's URI";
  EXPECT_EQ(Uri(table.getById(2)), L"http://www.w3.org/2001/XMLSchema-instance");
  EXPECT_EQ(table.getById(1)->getID(), 1u);
  EXPECT_EQ(table.findUri(L"http://www.w3.org/2001/XMLSchema"), nullptr);
  EXPECT_EQ(table.findUri(L"urn:replaced-xsd"), table.getById(1));
  wchar_t prefix[32];
  EXPECT_STREQ(table.getPrefix(table.getById(1), prefix, 32), L"xs");
  EXPECT_EQ(table.getById(4), nullptr);
}

TEST(XmlNamespaceTbl, RepeatedUriMovesToTheLaterId) {
  rixtest::LogCapture log;
  xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
  ASSERT_NE(table.getById(6), nullptr);
  EXPECT_EQ(table.getById(3), table.getById(6));
  EXPECT_EQ(table.getById(6)->getID(), 6u);
  EXPECT_EQ(Uri(table.getById(6)), L"http://schemas.verdanel.example/ptpc/2006/1");
  EXPECT_EQ(Uri(table.getById(4)),
            L"http://schemas.microsoft.com/windows/2003/08/printing/printschemaframework");
  EXPECT_EQ(Uri(table.getById(5)),
            L"http://schemas.microsoft.com/windows/2003/08/printing/printschemakeywords");
  EXPECT_EQ(log.count("Updating namespace ID; oid: 3, nid: 6, uri: "
                      "http://schemas.verdanel.example/ptpc/2006/1"),
            1);
  // Destroying the table deletes the shared namespace once (the sanitizer
  // build would report a double delete).
}

TEST(XmlNamespaceTbl, AddedNamespacesGetTheNextIdAndGeneratedPrefixes) {
  xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
  ASSERT_EQ(table.idCount(), 7u);
  xmlNamespace *a = table.add(L"urn:a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getID(), 7u);
  EXPECT_EQ(table.add(L"urn:a"), a);
  xmlNamespace *b = table.add(L"urn:b");
  wchar_t prefix[32];
  EXPECT_STREQ(table.getPrefix(a, prefix, 32), L"ns0000");
  EXPECT_STREQ(table.getPrefix(b, prefix, 32), L"ns0001");
  EXPECT_EQ(table.find("urn:b"), b);
  EXPECT_EQ(table.find("urn:c"), nullptr);
}

TEST(XmlNamespaceHash, ScopesShadowAndRestore) {
  xmlNamespaceTbl table;
  xmlNamespaceHash scopes(&table);
  xmlName_t name{0, nullptr, nullptr};
  ASSERT_TRUE(scopes.resolve(L"xml:lang", name, false, false));
  EXPECT_EQ(name.ns, table.getById(0));
  EXPECT_STREQ(name.name, L"lang");

  xmlNamespace *outer = scopes.addMap(L"p", L"urn:outer");
  xmlNamespace *dflt = scopes.addMap(L"", L"urn:default");
  ASSERT_TRUE(outer && dflt);
  ASSERT_TRUE(scopes.scopePush());
  xmlNamespace *inner = scopes.addMap(L"p", L"urn:inner");
  ASSERT_TRUE(scopes.resolve(L"p:x", name, true, false));
  EXPECT_EQ(name.ns, inner);
  EXPECT_EQ(scopes.findPrefix(outer), std::wstring(L"p"));
  ASSERT_TRUE(scopes.scopePop());
  ASSERT_TRUE(scopes.resolve(L"p:x", name, true, false));
  EXPECT_EQ(name.ns, outer);

  // Unprefixed: elements take the default namespace, attributes none.
  ASSERT_TRUE(scopes.resolve(L"e", name, true, false));
  EXPECT_EQ(name.ns, dflt);
  ASSERT_TRUE(scopes.resolve(L"e", name, false, false));
  EXPECT_EQ(name.ns, nullptr);
}

TEST(XmlNamespaceHash, ResolveSplitsAtTheFirstColon) {
  xmlNamespaceTbl table;
  xmlNamespaceHash scopes(&table);
  xmlNamespace *p = scopes.addMap(L"p", L"urn:p");
  xmlName_t name{0, nullptr, nullptr};
  ASSERT_TRUE(scopes.resolve(L"p:a:b", name, false, true));
  EXPECT_EQ(name.ns, p);
  EXPECT_STREQ(name.name, L"a:b");
  EXPECT_EQ(name.flags & xmlName_t::OwnsName, xmlName_t::OwnsName);
  ASSERT_TRUE(scopes.resolve(L"p:", name, false, false));
  EXPECT_STREQ(name.name, L"");
  name.release();

  // Prefixes of 31 and 32 characters (local buffer, allocated buffer).
  for (size_t n : {31u, 32u, 200u}) {
    std::wstring prefix(n, L'q');
    xmlNamespace *ns = scopes.addMap(prefix.c_str(), (L"urn:" + prefix).c_str());
    ASSERT_TRUE(scopes.resolve((prefix + L":x").c_str(), name, false, false)) << n;
    EXPECT_EQ(name.ns, ns) << n;
  }
}

TEST(XmlNamespaceHash, UndeclaredPrefixFails) {
  xmlNamespaceTbl table;
  xmlNamespaceHash scopes(&table);
  xmlName_t name{0, nullptr, nullptr};
  // Without an error log every report raises; resolve turns that into false.
  EXPECT_FALSE(scopes.resolve(L"nope:x", name, true, false));
  {
    cmnErrorLog log(8);
    EXPECT_FALSE(scopes.resolve(L"nope:x", name, true, false));
    ASSERT_EQ(log.entries.size(), 1u);
    wchar_t text[256];
    uint32_t size = 256;
    ASSERT_TRUE(log.entries[0]->getMessage(text, size));
    EXPECT_STREQ(text, L"Failed to locate namespace in scope matching prefix; pfx: nope;  Error: "
                       L"General");
    cmnErrorLog::setActive(nullptr);
  }
}

TEST(XmlNamespaceMap, WriterPrefixes) {
  xmlNamespaceTbl table(RIX_TICKET_NAMESPACE_COUNT, RixTicketNamespaceTable);
  xmlNamespaceMap map(&table);
  xmlNamespace *psk = table.getById(5);
  cmnStringGeneric<wchar_t, char> out;
  map.appendDeclaration(out, psk);
  EXPECT_STREQ(out.c_str(), L"xmlns=\"http://schemas.microsoft.com/windows/2003/08/printing/"
                            L"printschemakeywords\"");
  ASSERT_TRUE(map.scopePush());
  ASSERT_TRUE(map.addMap(L"psk", psk));
  cmnStringGeneric<wchar_t, char> name;
  map.appendName(name, xmlName_t{0, L"JobDuplex", psk});
  EXPECT_STREQ(name.c_str(), L"psk:JobDuplex");
  ASSERT_TRUE(map.scopePop());
  EXPECT_EQ(map.current(psk), nullptr);
  // A namespace whose ID is beyond the map's first size.
  xmlNamespace *late = table.add(L"urn:late");
  ASSERT_TRUE(map.addMap(L"l", late));
  ASSERT_NE(map.current(late), nullptr);
}

TEST(XmlAttributes, GrowFindAndCopy) {
  xmlNamespaceTbl table;
  xmlNamespace *a = table.add(L"urn:a");
  xmlNamespace *b = table.add(L"urn:b");
  xmlAttributes list(32);
  static const wchar_t *const names[] = {L"n0", L"n1", L"n2", L"n3", L"n4", L"n5"};
  for (uint32_t i = 0; i < 37; ++i) list.add(names[i % 6], i % 2 ? a : nullptr, L"v");
  EXPECT_EQ(list.getCount(), 37u);
  EXPECT_EQ(list.getCapacity(), 64u);  // doubled from 32

  xmlAttributes small(1);
  small.add(L"x", a, L"1");
  small.add(L"x", nullptr, L"2");
  small.add(L"x", a, L"3");
  EXPECT_EQ(small.find(xmlName_t{0, L"x", b}, false), nullptr);
  xmlAttribute_t *first = small.find(xmlName_t{0, L"x", a}, true);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->value, L"1");
  EXPECT_EQ(first->flags, uint32_t(xmlAttribute_t::Used));
  EXPECT_EQ(small[2].flags, 0u);
  EXPECT_STREQ(small.find(xmlName_t{0, L"x", nullptr}, false)->value, L"2");

  xmlAttributes copy(small, true, true);
  ASSERT_EQ(copy.getCount(), 3u);
  EXPECT_NE(copy[0].value, small[0].value);
  EXPECT_EQ(copy[0].flags, uint32_t(xmlAttribute_t::OwnsValue));
  EXPECT_EQ(copy[0].name.flags, uint32_t(xmlName_t::OwnsName));
  copy.clear();  // frees the copies (the sanitizer build checks)
  small.clear();
  EXPECT_EQ(small.getCount(), 0u);
}

struct Record {
  uint32_t width = 0;
  uint32_t height = 0;
};

void ParseUnsigned(xmlReader *, const wchar_t *value, void *field, void *) {
  wchar_t *end = nullptr;
  unsigned long v = wcstoul(value, &end, 10);
  if (end == value || *end != 0) throw std::invalid_argument("not a number");
  *static_cast<uint32_t *>(field) = static_cast<uint32_t>(v);
}

TEST(XmlAttributesDef, ChecksAndParses) {
  static const xmlAttributesDef_t::Definition defs[] = {
      {L"width", xmlAttributesDef_t::NoNamespace, 0, 0, offsetof(Record, width), ParseUnsigned},
      {L"height", xmlAttributesDef_t::NoNamespace, 1, 0, offsetof(Record, height), ParseUnsigned},
      {L"note", xmlAttributesDef_t::NoNamespace, 2, xmlAttributesDef_t::Ignore, 0, nullptr},
  };
  const xmlAttributesDef_t def{3, 0x3, defs};
  xmlNamespaceTbl table;
  xmlReader reader(L"Def", &table);
  cmnErrorLog log(16);
  auto lastMessage = [&log]() {
    wchar_t text[512];
    uint32_t size = 512;
    if (log.entries.empty() || !log.entries.back()->getMessage(text, size)) return std::wstring();
    return std::wstring(text);
  };

  Record r;
  uint32_t seen = 0;
  xmlAttributes ok(4);
  ok.add(L"height", nullptr, L"20");
  ok.add(L"note", nullptr, L"ignored");
  ok.add(L"width", nullptr, L"10");
  ASSERT_TRUE(def.parse(&reader, ok, &r, seen, nullptr));
  EXPECT_EQ(seen, 0x3u);
  EXPECT_EQ(r.width, 10u);
  EXPECT_EQ(r.height, 20u);

  xmlAttributes twice(4);
  twice.add(L"width", nullptr, L"1");
  twice.add(L"width", nullptr, L"2");
  EXPECT_FALSE(def.parse(&reader, twice, &r, seen, nullptr));
  EXPECT_EQ(lastMessage(), L"Def[1]: Duplicate attribute; nm: width;  Error: Invalid Parameters");

  xmlAttributes missing(4);
  missing.add(L"note", nullptr, L"x");
  missing.add(L"width", nullptr, L"5");
  EXPECT_FALSE(def.parse(&reader, missing, &r, seen, nullptr));
  EXPECT_EQ(seen, 0x2u);
  EXPECT_EQ(lastMessage(),
            L"Def[1]: Required attribute missing; nm: height;  Error: Invalid Parameters");

  xmlAttributes unknown(4);
  unknown.add(L"depth", nullptr, L"5");
  EXPECT_FALSE(def.parse(&reader, unknown, &r, seen, nullptr));
  EXPECT_EQ(lastMessage(),
            L"Def[1]: Unexpected attribute; nm: depth, ns: <nul>;  Error: Invalid Parameters");

  xmlAttributes bad(4);
  bad.add(L"width", nullptr, L"wide");
  EXPECT_FALSE(def.parse(&reader, bad, &r, seen, nullptr));
  EXPECT_EQ(lastMessage(),
            L"Def[1]: Attribute parse failed; nm: width;  Error: Invalid Parameters");
  cmnErrorLog::setActive(nullptr);
}

}  // namespace
