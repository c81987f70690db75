// The DER node tree of the secure job's CMS block: building, length
// computation, the backwards writer and the bounded parser.
#pragma once
#include <cstddef>
#include <cstdint>

namespace secureprint {

constexpr uint32_t kAsn1MaxDepth = 20;
constexpr uint32_t kAsn1MaxNodes = 500;
constexpr uint32_t kSiteNode = 0x81000000;     // plus a number per site
constexpr uint32_t kSiteContent = 0x80000000;  // plus a number per site

struct Asn1Node {
  uint32_t tag;       // identifier octet in the low byte
  int32_t internal;   // 1: content is written; 0: only the header is
  uint32_t totalLength;
  uint32_t headerLength;
  const uint8_t *content;
  uint32_t contentLength;
  int32_t ownsContent;
  uint32_t site;
  Asn1Node *previous;
  Asn1Node *next;
  Asn1Node *firstChild;
  Asn1Node *parent;
  int32_t truncated;  // parsed: the content runs past the bytes read
};

Asn1Node *Asn1NewNode(uint32_t site);
// Frees the node, its later siblings and all their children.
void Asn1FreeTree(Asn1Node *node);
// A new node with that tag appended as the last child of parent (null on
// failure; parent may be null for a lone node).
Asn1Node *Asn1AddChild(Asn1Node *parent, uint32_t tag, uint32_t site);
// Unlinks a node (and its subtree) from its parent and siblings.
void Asn1Unlink(Asn1Node *node);
// Points the node at bytes (copy 0) or at an owned copy (copy 1); 1 / 0.
int Asn1SetContent(Asn1Node *node, const uint8_t *value, uint32_t length, int copy);
// Sets content, length and owns-content flag as given: an owned block must
// come from DerGuardedAlloc, and the tree frees it. The block the node
// owned before is freed unless it is the new content. 1 / 0.
int Asn1SetRawContent(Asn1Node *node, const uint8_t *content, uint32_t length, int owns);
// The n-th child (0-based), or null.
Asn1Node *Asn1Child(const Asn1Node *node, uint32_t index);
uint32_t Asn1ChildCount(const Asn1Node *node);

// Identifier and length octets for a content length.
uint32_t Asn1HeaderLength(uint32_t contentLength);
uint32_t Asn1ComputeLengths(Asn1Node *node, int storeTotals);
uint32_t Asn1HeaderBytes(Asn1Node *root);
int Asn1WriteDer(uint8_t *buffer, uint32_t *position, Asn1Node *root, uint32_t depth);
// Writes identifier and length forwards at destination; 1.
int Asn1WriteHeader(uint8_t *destination, uint32_t contentLength, uint8_t identifier);

struct Asn1ParseContext {
  Asn1Node *root;
  uint32_t count;
  Asn1Node *cursor;
  const uint8_t *buffer;  // the bytes actually read
  uint32_t bufferLength;
  Asn1ParseContext();
};

// The content length in the first DER header of the buffer (at most
// `available` bytes are looked at); 0 for an identifier it does not accept
// or a bad length.
uint32_t Asn1PeekLength(const uint8_t *buffer, uint32_t available);
// Parses the elements of ctx's buffer, the first one declared with
// `declaredLength` content bytes; 1 and the tree in *root, or 0.
int Asn1ParseDer(Asn1ParseContext *ctx, uint32_t declaredLength, Asn1Node **root,
                 uint32_t depth);

}  // namespace secureprint
