// The DER node tree of the secure job's CMS block: building nodes, computing
// lengths, writing backwards and the bounded parser.
#include "Libs/SecurePrintLib/asn1_der.h"

#include <cstring>

#include "Libs/SecurePrintLib/guarded_alloc.h"

namespace secureprint {

Asn1ParseContext::Asn1ParseContext()
    : root(nullptr), count(0), cursor(nullptr), buffer(nullptr), bufferLength(0) {}

Asn1Node *Asn1NewNode(uint32_t site) {
  void *block = nullptr;
  if (!DerGuardedAlloc(&block, sizeof(Asn1Node), 0, site)) return nullptr;
  Asn1Node *node = static_cast<Asn1Node *>(block);
  memset(node, 0, sizeof(*node));
  node->internal = 1;
  node->site = site;
  return node;
}

static void FreeContent(Asn1Node *node) {
  if (node->ownsContent) DerGuardedFree(const_cast<uint8_t *>(node->content));
  node->content = nullptr;
  node->contentLength = 0;
  node->ownsContent = 0;
}

void Asn1FreeTree(Asn1Node *node) {
  while (node) {
    Asn1Node *next = node->next;
    for (Asn1Node *child = node->firstChild; child; child = child->next) child->parent = nullptr;
    Asn1FreeTree(node->firstChild);
    FreeContent(node);
    DerGuardedFree(node);
    node = next;
  }
}

Asn1Node *Asn1AddChild(Asn1Node *parent, uint32_t tag, uint32_t site) {
  Asn1Node *node = Asn1NewNode(site);
  if (!node) return nullptr;
  node->tag = tag;
  if (!parent) return node;
  node->parent = parent;
  if (!parent->firstChild) {
    parent->firstChild = node;
    return node;
  }
  Asn1Node *last = parent->firstChild;
  while (last->next) last = last->next;
  last->next = node;
  node->previous = last;
  return node;
}

void Asn1Unlink(Asn1Node *node) {
  if (!node) return;
  if (node->parent && node->parent->firstChild == node) node->parent->firstChild = node->next;
  if (node->previous) node->previous->next = node->next;
  if (node->next) node->next->previous = node->previous;
  node->parent = node->previous = node->next = nullptr;
}

int Asn1SetContent(Asn1Node *node, const uint8_t *value, uint32_t length, int copy) {
  if (!node) return 0;
  if (!copy) {
    FreeContent(node);
    node->content = value;
    node->contentLength = length;
    return 1;
  }
  void *block = nullptr;
  if (length > 0) {
    if (!value || !DerGuardedAlloc(&block, length, 0, kSiteContent + 1)) return 0;
    memcpy(block, value, length);
  }
  FreeContent(node);
  node->content = static_cast<const uint8_t *>(block);
  node->contentLength = length;
  node->ownsContent = block != nullptr;
  return 1;
}

int Asn1SetRawContent(Asn1Node *node, const uint8_t *content, uint32_t length, int owns) {
  if (!node || (!content && length)) return 0;
  if (node->content != content) FreeContent(node);
  node->content = content;
  node->contentLength = length;
  node->ownsContent = owns && content ? 1 : 0;
  return 1;
}

Asn1Node *Asn1Child(const Asn1Node *node, uint32_t index) {
  if (!node) return nullptr;
  Asn1Node *child = node->firstChild;
  while (child && index > 0) {
    child = child->next;
    --index;
  }
  return child;
}

uint32_t Asn1ChildCount(const Asn1Node *node) {
  uint32_t count = 0;
  for (Asn1Node *child = node ? node->firstChild : nullptr; child; child = child->next) ++count;
  return count;
}

uint32_t Asn1HeaderLength(uint32_t contentLength) {
  uint32_t header = 2;
  if (contentLength >= 128) {
    for (uint32_t rest = contentLength; rest; rest >>= 8) ++header;
  }
  return header;
}

static uint32_t NodeLengths(Asn1Node *node, int store) {
  uint32_t content = node->contentLength;
  if (node->firstChild) content += Asn1ComputeLengths(node->firstChild, store);
  const uint32_t header = Asn1HeaderLength(content);
  node->headerLength = header;
  if (store) node->totalLength = header + content;
  return header + content;
}

uint32_t Asn1ComputeLengths(Asn1Node *node, int storeTotals) {
  if (!node) return 0;
  while (node->previous) node = node->previous;
  uint32_t sum = 0;
  for (; node; node = node->next) sum += NodeLengths(node, storeTotals);
  return sum;
}

static uint32_t ExternalContent(const Asn1Node *node) {
  uint32_t sum = 0;
  for (; node; node = node->next) {
    if (!node->internal) sum += node->contentLength;
    sum += ExternalContent(node->firstChild);
  }
  return sum;
}

uint32_t Asn1HeaderBytes(Asn1Node *root) {
  if (!root) return 0;
  return root->totalLength - ExternalContent(root);
}

int Asn1WriteHeader(uint8_t *destination, uint32_t contentLength, uint8_t identifier) {
  const uint32_t header = Asn1HeaderLength(contentLength);
  destination[0] = identifier;
  if (header == 2) {
    destination[1] = uint8_t(contentLength);
    return 1;
  }
  const uint32_t n = header - 2;
  destination[1] = uint8_t(0x80 + n);
  for (uint32_t i = 0; i < n; ++i) destination[2 + i] = uint8_t(contentLength >> (8 * (n - 1 - i)));
  return 1;
}

int Asn1WriteDer(uint8_t *buffer, uint32_t *position, Asn1Node *root, uint32_t depth) {
  if (!buffer || !position || !root || depth > kAsn1MaxDepth) return 0;
  Asn1Node *node = root;
  while (node->next) node = node->next;
  for (; node; node = node->previous) {
    if (node->firstChild && !Asn1WriteDer(buffer, position, node->firstChild, depth + 1)) {
      return 0;
    }
    if (!node->firstChild && node->internal && node->contentLength) {
      if (*position < node->contentLength || !node->content) return 0;
      *position -= node->contentLength;
      memcpy(buffer + *position, node->content, node->contentLength);
    }
    const uint32_t contentLength = node->totalLength - node->headerLength;
    if (*position < node->headerLength) return 0;
    *position -= node->headerLength;
    Asn1WriteHeader(buffer + *position, contentLength, uint8_t(node->tag));
  }
  return 1;
}

static bool AcceptedIdentifier(uint8_t tag) {
  if (tag >= 0xA0 && tag <= 0xA5) return true;
  switch (tag & 0x5F) {
    case 2: case 4: case 5: case 6: case 16: case 17: return true;
    default: return false;
  }
}

// Reads one header at offset; false when it is not within the bytes read
// or not acceptable.
static bool ReadHeader(const uint8_t *buffer, uint64_t length, uint64_t offset, uint8_t *tag,
                       uint32_t *header, uint32_t *content) {
  if (offset + 2 > length) return false;
  *tag = buffer[offset];
  if (!AcceptedIdentifier(*tag)) return false;
  const uint8_t first = buffer[offset + 1];
  if (first < 0x80) {
    *header = 2;
    *content = first;
    return true;
  }
  const uint32_t n = first & 0x7F;
  if (n < 1 || n > 4 || offset + 2 + n > length) return false;
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) value = (value << 8) | buffer[offset + 2 + i];
  *header = 2 + n;
  *content = value;
  return true;
}

uint32_t Asn1PeekLength(const uint8_t *buffer, uint32_t available) {
  uint8_t tag;
  uint32_t header, content;
  if (!buffer || !ReadHeader(buffer, available, 0, &tag, &header, &content)) return 0;
  return content;
}

static bool Enterable(uint8_t tag) {
  switch (tag) {
    case 0x10: case 0x11: case 0x30: case 0x31: case 0xA0: case 0xA1: case 0xA3: return true;
    default: return false;
  }
}

// Parses the list of elements in [offset, end) as children of parent.
static bool ParseList(Asn1ParseContext *ctx, uint64_t offset, uint64_t end, Asn1Node *parent,
                      Asn1Node **first, uint32_t depth) {
  if (depth > kAsn1MaxDepth) return false;
  Asn1Node *last = nullptr;
  while (end - offset >= 2) {
    uint8_t tag;
    uint32_t header, length;
    if (!ReadHeader(ctx->buffer, ctx->bufferLength, offset, &tag, &header, &length)) return false;
    const uint64_t start = offset + header;
    if (start + length > end) return false;
    if (++ctx->count > kAsn1MaxNodes) return false;
    Asn1Node *node = Asn1NewNode(kSiteNode + 0x20);
    if (!node) return false;
    node->tag = tag;
    node->headerLength = header;
    node->totalLength = header + length;
    node->content = ctx->buffer + start;
    node->contentLength = length;
    node->parent = parent;
    node->previous = last;
    if (last) {
      last->next = node;
    } else {
      *first = node;
    }
    last = node;
    if (Enterable(tag) && length > 2) {
      if (!ParseList(ctx, start, start + length, node, &node->firstChild, depth + 1)) {
        return false;
      }
    } else {
      // A leaf may run past the bytes read (the encrypted content does);
      // its content is then never looked at.
      node->truncated = start + length > ctx->bufferLength;
    }
    offset = start + length;
  }
  return true;
}

int Asn1ParseDer(Asn1ParseContext *ctx, uint32_t declaredLength, Asn1Node **root,
                 uint32_t depth) {
  if (!ctx || !ctx->buffer || !root) return 0;
  *root = nullptr;
  uint8_t tag;
  uint32_t header, length;
  if (!ReadHeader(ctx->buffer, ctx->bufferLength, 0, &tag, &header, &length)) return 0;
  Asn1Node *first = nullptr;
  if (!ParseList(ctx, 0, uint64_t(header) + declaredLength, nullptr, &first, depth)) {
    Asn1FreeTree(first);
    return 0;
  }
  if (!first) return 0;
  ctx->root = first;
  *root = first;
  return 1;
}

}  // namespace secureprint
