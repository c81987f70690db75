// Attributes of a start tag, and the table-driven attribute checker.
//
// The reader hands every start tag's attributes to its consumer as one
// xmlAttributes list. The list belongs to the reader and is reused for each
// tag; the names and values the reader adds point into its parse buffer and
// are valid only while the consumer's beginElement call runs.
#pragma once

#include <cstdint>

#include "xml/xml_namespace.h"

class xmlReader;

struct xmlAttribute_t {
  enum : uint32_t { Used = 0x1, OwnsValue = 0x2 };

  uint32_t flags;
  xmlName_t name;
  const wchar_t *value;

  bool init(const wchar_t *localName, xmlNamespace *ns, const wchar_t *value, bool copyName,
            bool copyValue);
  bool setValue(const wchar_t *value, bool copy);
  // Frees the owned parts (flags must be valid).
  void release();
};

class xmlAttributes {
 public:
  explicit xmlAttributes(uint32_t capacity);
  xmlAttributes(const xmlAttributes &other, bool copyNames, bool copyValues);
  ~xmlAttributes();
  xmlAttributes &operator=(const xmlAttributes &) = delete;

  // Nothing is copied; the list grows by 4 entries when full.
  void add(const wchar_t *localName, xmlNamespace *ns, const wchar_t *value);
  // The first entry with the same namespace object and an equal local name.
  xmlAttribute_t *find(const xmlName_t &name, bool mark);
  bool grow(uint32_t n);
  void clear();

  uint32_t getCount() const { return m_count; }
  uint32_t getCapacity() const { return m_capacity; }
  xmlAttribute_t &operator[](uint32_t i) { return m_items[i]; }
  const xmlAttribute_t &operator[](uint32_t i) const { return m_items[i]; }

 private:
  uint32_t m_capacity;
  uint32_t m_count;
  xmlAttribute_t *m_items;  // PalRealloc; only the first m_count are valid
};

// A checker and parser of an attribute list into a caller's record. Each
// definition names one attribute; its callback parses the value into the
// record at the definition's offset and signals a bad value by throwing.
struct xmlAttributesDef_t {
  enum : uint32_t { NoNamespace = 0xFFFFFFFF, Ignore = 0x1 };

  typedef void (*ParseFn)(xmlReader *reader, const wchar_t *value, void *field, void *context);

  struct Definition {
    const wchar_t *name;
    uint32_t namespaceId;  // NoNamespace for an attribute without namespace
    uint32_t bit;          // 0 to 31
    uint32_t flags;
    uint32_t fieldOffset;
    ParseFn parse;
  };

  uint32_t count;
  uint32_t requiredMask;
  const Definition *definitions;

  bool parse(xmlReader *reader, const xmlAttributes &attributes, void *record, uint32_t &seen,
             void *context) const;
};
