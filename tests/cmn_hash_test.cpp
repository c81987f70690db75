// The intrusive hash table: bucket choice, shadowing, removal, the
// double-remove warning and ownership of the nodes.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

#include "cmn/cmn_hash.h"
#include "support/cmn_log_capture.h"

namespace {

int g_deleted = 0;

class NameNode : public cmnHashNode<const wchar_t *> {
 public:
  NameNode(const wchar_t *name, int tag) : name_(name), tag(tag) {}
  ~NameNode() override { ++g_deleted; }
  bool keyEquals(const wchar_t *key) override {
    return key != nullptr ? name_ == key : name_.empty();
  }
  const wchar_t *key() override { return name_.c_str(); }

 private:
  std::wstring name_;

 public:
  int tag;
};

}  // namespace

CMN_HASH_NAMES(NameNode, "class NameNode");

namespace {

typedef cmnHash<NameNode, const wchar_t *> Table;

// 32-bit FNV-1a over bytes, from its published description.
uint32_t Fnv1a(const std::string &bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
  return h;
}

std::string Utf16LeBytes(const std::wstring &units) {
  std::string out;
  for (wchar_t u : units) {
    out.push_back(char(u & 0xFF));
    out.push_back(char((u >> 8) & 0xFF));
  }
  return out;
}

// Keys hash with FNV-1a over their UTF-16 code units, low byte first, so
// keys that differ in order or in one unit land apart.
TEST(CmnHash, KeysHashWithFnv1aOverTheirUnits) {
  ASSERT_EQ(0xE40C292Cu, Fnv1a("a"));  // the published test vectors
  ASSERT_EQ(0xBF9CF968u, Fnv1a("foobar"));
  EXPECT_EQ(Fnv1a(""), cmnHashKey(nullptr));
  EXPECT_EQ(Fnv1a(""), cmnHashKey(L""));
  for (const wchar_t *key : {L"ab", L"ba", L"\xD83D\xDE00", L"urn:x:0001", L"\x00E9t\x00E9"})
    EXPECT_EQ(Fnv1a(Utf16LeBytes(key)), cmnHashKey(key)) << std::wstring(key).size();
  Table t(32);
  EXPECT_EQ(t.bucketOf(nullptr), t.bucketOf(L""));
  EXPECT_EQ(Fnv1a(Utf16LeBytes(L"ab")) & 31u, t.bucketOf(L"ab"));
  EXPECT_NE(cmnHashKey(L"ab"), cmnHashKey(L"ba"));
}

// Many keys: the table doubles its buckets, every key is still found, a
// newer node still shadows an older one of the same key, and removal and
// clearing see every node.
TEST(CmnHash, GrowsAndKeepsShadowingOrder) {
  g_deleted = 0;
  {
    Table t(32);
    std::vector<std::wstring> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back(L"urn:x:" + std::to_wstring(i));
    for (int i = 0; i < 5000; ++i) t.insert(new NameNode(keys[i].c_str(), i));
    t.insert(new NameNode(L"urn:x:17", -17));  // shadows the first
    EXPECT_EQ(5001u, t.count);
    EXPECT_GE(t.bucketCount, 5000u / 4);
    EXPECT_EQ(0u, t.bucketCount & (t.bucketCount - 1));
    for (int i = 0; i < 5000; ++i) {
      NameNode *n = t.find(keys[i].c_str());
      ASSERT_NE(nullptr, n) << i;
      EXPECT_EQ(i == 17 ? -17 : i, n->tag);
    }
    uint32_t longest = 0;
    for (uint32_t b = 0; b < t.bucketCount; ++b) {
      uint32_t n = 0;
      for (auto *l = t.buckets[b]; l != nullptr; l = l->next) ++n;
      longest = n > longest ? n : longest;
    }
    EXPECT_LE(longest, 32u) << "the keys spread";
    NameNode *shadow = t.find(L"urn:x:17");
    delete t.remove(shadow);
    EXPECT_EQ(17, t.find(L"urn:x:17")->tag);
  }
  EXPECT_EQ(5001, g_deleted);
}

// Nodes of one key that were shadowing each other before the table grew
// keep their order through every doubling: the newest is found, and each
// removal uncovers the next older one.
TEST(CmnHash, ShadowingSurvivesGrowth) {
  Table t(2);
  for (int generation = 0; generation < 3; ++generation) t.insert(new NameNode(L"p", generation));
  std::vector<std::wstring> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(L"k" + std::to_wstring(i));
  for (const std::wstring &k : keys) t.insert(new NameNode(k.c_str(), -1));
  EXPECT_GE(t.bucketCount, 512u);
  for (int generation = 2; generation >= 0; --generation) {
    NameNode *n = t.find(L"p");
    ASSERT_NE(nullptr, n);
    EXPECT_EQ(generation, n->tag);
    delete t.remove(n);
  }
  EXPECT_EQ(nullptr, t.find(L"p"));
}

TEST(CmnHash, FindTellsCollidingKeysApart) {
  Table t(32);
  NameNode *ab = t.insert(new NameNode(L"ab", 1));
  NameNode *ba = t.insert(new NameNode(L"ba", 2));
  EXPECT_EQ(ab, t.find(L"ab"));
  EXPECT_EQ(ba, t.find(L"ba"));
  EXPECT_EQ(nullptr, t.find(L"aa"));
  EXPECT_EQ(nullptr, t.find(L"abc"));
  EXPECT_EQ(2u, t.count);
}

TEST(CmnHash, NewerNodesShadowOlderOnesUntilRemoved) {
  Table t(32);
  NameNode *outer = t.insert(new NameNode(L"p", 1));
  NameNode *middle = t.insert(new NameNode(L"p", 2));
  NameNode *inner = t.insert(new NameNode(L"p", 3));
  EXPECT_EQ(inner, t.find(L"p"));
  // Removing from the middle of a chain keeps the order of the rest.
  EXPECT_EQ(middle, t.remove(middle));
  EXPECT_EQ(inner, t.find(L"p"));
  EXPECT_EQ(inner, t.remove(inner));
  EXPECT_EQ(outer, t.find(L"p"));
  EXPECT_EQ(1u, t.count);
  delete middle;
  delete inner;
}

TEST(CmnHash, DoubleRemoveIsReportedOnceAndChangesNothing) {
  rixtest::LogCapture log;
  Table t(32);
  NameNode *a = t.insert(new NameNode(L"a", 1));
  NameNode *b = t.insert(new NameNode(L"a", 2));
  t.remove(b);
  EXPECT_EQ(1u, t.count);
  EXPECT_EQ(b, t.remove(b));
  EXPECT_EQ(1u, t.count);
  EXPECT_EQ(a, t.find(L"a"));
  char address[16];
  snprintf(address, sizeof address, "%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(b)));
  EXPECT_EQ(1, log.count(2, std::string("cmnHash<class NameNode,wchar_t const *>::remove: "
                                        "Double remove detected! nd: 0x") + address));
  // A node that was never inserted is refused the same way.
  NameNode stray(L"zz", 9);
  EXPECT_EQ(&stray, t.remove(&stray));
  EXPECT_EQ(1u, t.count);
  EXPECT_EQ(2, log.count("Double remove detected!"));
  delete b;
}

TEST(CmnHash, ClearAndDestructionDeleteTheNodes) {
  g_deleted = 0;
  {
    Table t(4);
    t.clear();
    EXPECT_EQ(0u, t.count);
    EXPECT_EQ(0, g_deleted);
    for (int i = 0; i < 10; ++i) t.insert(new NameNode(std::to_wstring(i).c_str(), i));
    t.insert(new NameNode(L"", 10));
    EXPECT_EQ(11u, t.count);
    EXPECT_NE(nullptr, t.find(L""));
    t.clear();
    EXPECT_EQ(11, g_deleted);
    EXPECT_EQ(0u, t.count);
    EXPECT_EQ(nullptr, t.find(L"3"));
    t.insert(new NameNode(L"left", 0));
  }
  EXPECT_EQ(12, g_deleted);
}

TEST(CmnHash, NoBucketsIsRefused) {
  EXPECT_THROW(Table t(0), cmnException);
}

}  // namespace
