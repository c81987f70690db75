// The intrusive hash table: bucket choice, shadowing, removal, the
// double-remove warning and ownership of the nodes.
#include <gtest/gtest.h>

#include <cwchar>
#include <string>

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

TEST(CmnHash, KeysHashToTheSumOfTheirUnits) {
  EXPECT_EQ(0u, cmnHashKey(nullptr));
  EXPECT_EQ(0u, cmnHashKey(L""));
  EXPECT_EQ(0x61u + 0x62u, cmnHashKey(L"ab"));
  EXPECT_EQ(0xD83Du + 0xDE00u, cmnHashKey(L"\xD83D\xDE00"));
  Table t(32);
  EXPECT_EQ(0u, t.bucketOf(nullptr));
  EXPECT_EQ(0u, t.bucketOf(L""));
  EXPECT_EQ(t.bucketOf(L"ab"), t.bucketOf(L"ba"));
  EXPECT_EQ((0x61u + 0x62u) & 31u, t.bucketOf(L"ab"));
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
