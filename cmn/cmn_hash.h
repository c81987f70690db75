// A chained hash table with intrusive nodes: each node derives from
// cmnHashNode and carries its own key and chain links, so the table keeps
// only bucket heads. The bucket count is a power of two. A wide-string key
// hashes with 32-bit FNV-1a over its UTF-16 code units (each unit as its two
// bytes, low byte first), which spreads keys that differ in any unit; the
// table doubles its buckets when it holds more than four nodes a bucket, so
// chains stay short however many keys a document brings.
//
// The table owns the nodes inserted into it and deletes them when cleared
// or destroyed; remove hands a node back to its caller. A later node with
// an equal key shadows an earlier one (newest first).
//
// Messages name the instance as "cmnHash<class xmlNamespace,wchar_t const *>
// ::cmnHash"; an instance's names come from cmnHashNames, which the node's
// owner spells with CMN_HASH_NAMES(NodeType, "class NodeType").
#pragma once
#include <cstdint>

#include "cmn/cmn_error.h"
#include "cmn/cmn_memmgr.h"
#include "pal/pal.h"

template <class Key>
class cmnHashNode {
 public:
  cmnHashNode() : next(nullptr), prev(nullptr) {}
  virtual ~cmnHashNode() {}
  virtual bool keyEquals(Key key) = 0;
  virtual Key key() = 0;

  cmnHashNode *next;  // next node of the same bucket chain
  cmnHashNode *prev;  // null for a chain head and for a node in no table
};

template <class Node>
struct cmnHashNames {
  static constexpr const char *ctor = "cmnHash::cmnHash";
  static constexpr const char *remove = "cmnHash::remove";
};

#define CMN_HASH_NAMES(NodeType, Spelled)                                              \
  template <>                                                                          \
  struct cmnHashNames<NodeType> {                                                      \
    static constexpr const char *ctor = "cmnHash<" Spelled ",wchar_t const *>::cmnHash"; \
    static constexpr const char *remove = "cmnHash<" Spelled ",wchar_t const *>::remove"; \
  }

// FNV-1a of the code units up to the terminator; a null key hashes like
// the empty key.
inline uint32_t cmnHashKey(const wchar_t *key) {
  uint32_t h = 2166136261u;
  if (key != nullptr) {
    for (; *key != 0; ++key) {
      const uint32_t unit = static_cast<uint32_t>(*key) & 0xFFFF;
      h = (h ^ (unit & 0xFF)) * 16777619u;
      h = (h ^ (unit >> 8)) * 16777619u;
    }
  }
  return h;
}

template <class Node, class Key>
class cmnHash {
  typedef cmnHashNode<Key> Link;

 public:
  explicit cmnHash(uint32_t bucketCount) : count(0), bucketCount(bucketCount), buckets(nullptr) {
    // No bucket at all would leave the mask without a bucket to index.
    if (bucketCount == 0) {
      throw cmnException(cmnErrInvalidParameters, cmnHashNames<Node>::ctor,
                         "Could not allocate buckets; cnt: %u", bucketCount);
    }
    if (bucketCount > UINT32_MAX / sizeof(Link *)) {
      throw cmnException(cmnErrOutOfMemory, cmnHashNames<Node>::ctor,
                         "Could not allocate buckets; cnt: %u", bucketCount);
    }
    buckets = static_cast<Link **>(cmnMemMgr::Allocate(size_t(bucketCount) * sizeof(Link *)));
    if (buckets == nullptr) {
      throw cmnException(cmnErrOutOfMemory, cmnHashNames<Node>::ctor,
                         "Could not allocate buckets; cnt: %u", bucketCount);
    }
    for (uint32_t i = 0; i < bucketCount; ++i) buckets[i] = nullptr;
  }

  cmnHash(const cmnHash &) = delete;
  cmnHash &operator=(const cmnHash &) = delete;

  ~cmnHash() {
    clear();
    cmnMemMgr::Free(buckets);
  }

  uint32_t bucketOf(Key key) const { return cmnHashKey(key) & (bucketCount - 1); }

  // At the head of its bucket; no duplicate check.
  Node *insert(Node *node) {
    if (count >= kMaxLoad * bucketCount && bucketCount <= UINT32_MAX / (2 * sizeof(Link *)))
      grow(bucketCount * 2);
    Link *link = node;
    uint32_t b = bucketOf(link->key());
    link->next = buckets[b];
    if (buckets[b] != nullptr) buckets[b]->prev = link;
    buckets[b] = link;
    link->prev = nullptr;
    ++count;
    return node;
  }

  // The newest node whose key equals the given key, or null.
  Node *find(Key key) const {
    for (Link *link = buckets[bucketOf(key)]; link != nullptr; link = link->next) {
      if (link->keyEquals(key)) return static_cast<Node *>(link);
    }
    return nullptr;
  }

  // Unlinks the node and hands it back. A node that is in no table (its
  // prev is null and it is not its bucket's head) is reported and left
  // alone.
  Node *remove(Node *node) {
    Link *link = node;
    if (link->prev == nullptr) {
      uint32_t b = bucketOf(link->key());
      if (buckets[b] != link) {
        PalLog(PAL_LOG_WARNING, cmnHashNames<Node>::remove, "Double remove detected! nd: 0x%p",
               static_cast<void *>(node));
        return node;
      }
      buckets[b] = link->next;
    } else {
      link->prev->next = link->next;
    }
    if (link->next != nullptr) link->next->prev = link->prev;
    link->next = link->prev = nullptr;
    --count;
    return node;
  }

  // Deletes every node.
  void clear() {
    for (uint32_t i = 0; i < bucketCount; ++i) {
      while (Link *head = buckets[i]) {
        buckets[i] = head->next;
        head->next = head->prev = nullptr;
        delete static_cast<Node *>(head);
      }
    }
    count = 0;
  }

  uint32_t count;
  uint32_t bucketCount;
  Link **buckets;

 private:
  enum : uint32_t { kMaxLoad = 4 };

  // Moves every node to a table of n buckets, keeping the order of each
  // chain (equal keys share a chain, so the newest still shadows the rest).
  // Without memory the table stays as it is: growing only keeps it fast.
  void grow(uint32_t n) {
    Link **grown = static_cast<Link **>(cmnMemMgr::Allocate(size_t(n) * sizeof(Link *)));
    if (grown == nullptr) return;
    for (uint32_t i = 0; i < n; ++i) grown[i] = nullptr;
    for (uint32_t i = 0; i < bucketCount; ++i) {
      Link *tail = buckets[i];
      while (tail != nullptr && tail->next != nullptr) tail = tail->next;
      while (tail != nullptr) {
        Link *before = tail->prev;
        const uint32_t b = cmnHashKey(tail->key()) & (n - 1);
        tail->next = grown[b];
        if (grown[b] != nullptr) grown[b]->prev = tail;
        tail->prev = nullptr;
        grown[b] = tail;
        tail = before;
      }
    }
    cmnMemMgr::Free(buckets);
    buckets = grown;
    bucketCount = n;
  }
};
