// Namespaces of the XML library. Every namespace a reader or writer knows
// has a small whole number, its namespace ID, so that consumers test an
// element's namespace with one comparison instead of comparing URIs.
//
//   xmlNamespaceTbl   the namespaces one reader (or writer) knows, by URI and
//                     by ID; IDs 0 to 2 are always xml, xsd and xsi
//   xmlNamespaceHash  the reader's stack of prefix scopes
//   xmlNamespaceMap   the writer's record of the prefix each namespace has
//   xmlName_t         a resolved name: local name and namespace
//
// All strings are zero-terminated UTF-16 (one code unit per wchar_t).
// Copies a class owns come from PalMalloc and go back through free.
#pragma once

#include <cstdint>
#include <vector>

#include "cmn/cmn_hash.h"
#include "cmn/cmn_string.h"
#include "xml/xml_namespace_entry.h"

class xmlNamespace : public cmnHashNode<const wchar_t *> {
 public:
  xmlNamespace(uint32_t id, const wchar_t *uri);
  // Widens each byte of an ASCII URI to one code unit.
  xmlNamespace(uint32_t id, const char *uri);
  ~xmlNamespace() override;
  xmlNamespace(const xmlNamespace &) = delete;
  xmlNamespace &operator=(const xmlNamespace &) = delete;

  bool keyEquals(const wchar_t *key) override;
  const wchar_t *key() override;

  // Logs the change as a warning, then takes the new ID.
  void setID(uint32_t id);
  void setUri(const wchar_t *uri);
  const wchar_t *getUri() const { return m_uri; }
  uint32_t getID() const { return m_id; }

 private:
  uint32_t m_id;
  wchar_t *m_uri;
};

CMN_HASH_NAMES(xmlNamespace, "class xmlNamespace");
typedef cmnHash<xmlNamespace, const wchar_t *> xmlNamespaceUriHash;

class xmlNamespaceTbl {
 public:
  // The standard namespaces (xml, xsd, xsi) only.
  xmlNamespaceTbl();
  // The standard namespaces, then the given entries in order, each added
  // with force.
  xmlNamespaceTbl(uint32_t count, const xmlNamespaceEntry *entries);
  ~xmlNamespaceTbl();
  xmlNamespaceTbl(const xmlNamespaceTbl &) = delete;
  xmlNamespaceTbl &operator=(const xmlNamespaceTbl &) = delete;

  void addStandards(uint32_t count, const xmlNamespaceEntry *entries, bool force);
  // The namespace known under the URI, or a new one with the next free ID
  // (and no table prefix); null on failure.
  xmlNamespace *add(const wchar_t *uri);
  xmlNamespace *addStandard(const wchar_t *uri, const wchar_t *prefix, uint32_t id, bool force);

  xmlNamespace *getById(uint32_t id) const;
  // The namespace's table prefix, or "ns%04d" numbered from the first ID
  // without a prefix slot, copied into buffer; null when it cannot be.
  const wchar_t *getPrefix(const xmlNamespace *ns, wchar_t *buffer, uint32_t capacity) const;
  // The prefix slot of the namespace's ID, unchecked.
  const wchar_t *prefixAt(const xmlNamespace *ns) const { return m_prefixes[ns->getID()]; }
  // By an 8-bit URI (ANSI code page).
  xmlNamespace *find(const char *uri);
  xmlNamespace *findUri(const wchar_t *uri) { return m_byUri.find(uri); }

  uint32_t idCount() const { return static_cast<uint32_t>(m_byId.size()); }
  uint32_t prefixCount() const { return static_cast<uint32_t>(m_prefixes.size()); }

 private:
  void _addStandardNamespaces();

  std::vector<const wchar_t *> m_prefixes;  // the callers' strings, not copied
  xmlNamespaceUriHash m_byUri;              // owns the namespaces
  std::vector<xmlNamespace *> m_byId;       // two IDs may share a namespace
};

// A resolved name. Kept a plain record (it lives in arrays the attribute
// list reallocates): bit 0 of flags says that the local name is an owned
// copy, which release frees.
struct xmlName_t {
  enum : uint32_t { OwnsName = 0x1 };

  uint32_t flags;
  const wchar_t *name;  // local name
  xmlNamespace *ns;     // null for no namespace

  // Frees an owned local name first (flags must be valid).
  bool setName(const wchar_t *localName, xmlNamespace *nameSpace, bool copy);
  void release();
  bool operator==(const xmlName_t &other) const;
};

class xmlNamespaceHash {
 public:
  class scopeTrack : public cmnHashNode<const wchar_t *> {
   public:
    // Takes ownership of the prefix copy (null for the default namespace).
    scopeTrack(wchar_t *prefix, xmlNamespace *ns) : prefix(prefix), ns(ns), nextInScope(nullptr) {}
    ~scopeTrack() override;
    bool keyEquals(const wchar_t *key) override;
    const wchar_t *key() override { return prefix; }

    wchar_t *prefix;
    xmlNamespace *ns;           // not owned
    scopeTrack *nextInScope;    // newest first
  };
  typedef cmnHash<scopeTrack, const wchar_t *> scopeHash;

  explicit xmlNamespaceHash(xmlNamespaceTbl *table);
  ~xmlNamespaceHash();
  xmlNamespaceHash(const xmlNamespaceHash &) = delete;
  xmlNamespaceHash &operator=(const xmlNamespaceHash &) = delete;

  bool scopePush();
  bool scopePop();
  uint32_t scopeDepth() const { return static_cast<uint32_t>(m_scopes.size()); }

  // Maps the prefix to the namespace of the URI (added to the table when
  // new) in the innermost scope.
  xmlNamespace *addMap(const wchar_t *prefix, const wchar_t *uri);
  // An empty prefix is the default namespace.
  bool addMap(const wchar_t *prefix, xmlNamespace *ns);

  // Splits at the first ':'. Elements pass useDefault (an unprefixed name
  // takes the default namespace), attributes do not.
  bool resolve(const wchar_t *qname, xmlName_t &out, bool useDefault, bool copy);
  // The already split form: prefix == localName means no prefix.
  bool resolve(const wchar_t *prefix, const wchar_t *localName, xmlName_t &out, bool useDefault,
               bool copy);

  xmlNamespace *findNamespace(const wchar_t *prefix);
  const wchar_t *findPrefix(const xmlNamespace *ns);

  xmlNamespaceTbl *table() const { return m_table; }

 private:
  bool _lookup(const wchar_t *prefix, xmlNamespace *&ns);

  xmlNamespaceTbl *m_table;  // not owned
  scopeHash m_hash;
  std::vector<scopeTrack *> m_scopes;  // list head of each scope
};

CMN_HASH_NAMES(xmlNamespaceHash::scopeTrack, "class xmlNamespaceHash::scopeTrack");

class xmlNamespaceMap {
 public:
  struct scopeTrack {
    wchar_t *prefix;  // owned
    xmlNamespace *ns;
    scopeTrack *next;  // same scope, newest first
  };

  explicit xmlNamespaceMap(xmlNamespaceTbl *table);
  ~xmlNamespaceMap();
  xmlNamespaceMap(const xmlNamespaceMap &) = delete;
  xmlNamespaceMap &operator=(const xmlNamespaceMap &) = delete;

  bool addMap(const wchar_t *prefix, xmlNamespace *ns);
  bool scopePush();
  bool scopePop();
  // The namespace's current mapping, or null.
  const scopeTrack *current(const xmlNamespace *ns) const;

  // Appends the qualified name (prefix and ':' when mapped with a prefix).
  void appendName(cmnStringGeneric<wchar_t, char> &out, const xmlName_t &name) const;
  // Appends xmlns="uri" or xmlns:prefix="uri" by the namespace's mapping.
  void appendDeclaration(cmnStringGeneric<wchar_t, char> &out, const xmlNamespace *ns) const;

  xmlNamespaceTbl *table() const { return m_table; }

 private:
  void _popAll();

  xmlNamespaceTbl *m_table;
  std::vector<scopeTrack *> m_current;  // by namespace ID
  std::vector<scopeTrack *> m_scopes;
};

// Reporting helper of the XML library: formats the text and hands it to the
// thread's error log (mode 1 logged, 2 raised).
void xmlReport(uint32_t code, uint32_t mode, const char *function, const char *format, ...);
// The caught-exception rule: a cmnException passes silently, another
// std::exception is logged as "Exception - %s".
void xmlLogForeignException(const char *function, const std::exception &e);
// A PalMalloc copy of a wide string (null for null); throws nothing.
wchar_t *xmlDupString(const wchar_t *text);
