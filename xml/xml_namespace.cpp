// Namespaces by URI and ID, the reader's prefix scopes and the writer's
// prefix map.
#include "xml/xml_namespace.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "format/cmn_format.h"
#include "pal/pal.h"
#include "winapi/codepage.h"

// ---------------------------------------------------------------------------
// Small helpers shared by the XML library.

void xmlReport(uint32_t code, uint32_t mode, const char *function, const char *format, ...) {
  char text[cmnException::MessageSize];
  va_list args;
  va_start(args, format);
  if (CmnVsnprintf(text, sizeof text, format, args) < 0) text[0] = 0;
  va_end(args);
  cmnErrorLog::Add(2, code, mode, function, "%s", text);
}

void xmlLogForeignException(const char *function, const std::exception &e) {
  if (dynamic_cast<const cmnException *>(&e) != nullptr) return;
  PalLog(PAL_LOG_ERROR, function, "Exception - %s", e.what());
}

wchar_t *xmlDupString(const wchar_t *text) {
  if (text == nullptr) return nullptr;
  size_t n = wcslen(text) + 1;
  wchar_t *copy = static_cast<wchar_t *>(PalMalloc(n * sizeof(wchar_t)));
  if (copy != nullptr) memcpy(copy, text, n * sizeof(wchar_t));
  return copy;
}

static bool SameText(const wchar_t *a, const wchar_t *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return wcscmp(a, b) == 0;
}

// ---------------------------------------------------------------------------
// xmlNamespace

xmlNamespace::xmlNamespace(uint32_t id, const wchar_t *uri) : m_id(id), m_uri(nullptr) {
  if (uri != nullptr) {
    m_uri = xmlDupString(uri);
    if (m_uri == nullptr) {
      throw cmnException(cmnErrOutOfMemory, "xmlNamespace::xmlNamespace",
                         "Uri duplication failed; uri: %ls", uri);
    }
  }
}

xmlNamespace::xmlNamespace(uint32_t id, const char *uri) : m_id(id), m_uri(nullptr) {
  if (uri != nullptr) {
    size_t n = strlen(uri) + 1;
    m_uri = static_cast<wchar_t *>(PalMalloc(n * sizeof(wchar_t)));
    if (m_uri == nullptr) {
      throw cmnException(cmnErrOutOfMemory, "xmlNamespace::xmlNamespace",
                         "Uri duplication failed; uri: %hs", uri);
    }
    // Meant for ASCII; a byte above 0x7F becomes the character of the same
    // number.
    for (size_t i = 0; i < n; ++i) m_uri[i] = static_cast<unsigned char>(uri[i]);
  }
}

xmlNamespace::~xmlNamespace() { free(m_uri); }

bool xmlNamespace::keyEquals(const wchar_t *key) { return SameText(m_uri, key); }

const wchar_t *xmlNamespace::key() { return m_uri; }

void xmlNamespace::setID(uint32_t id) {
  PalLog(PAL_LOG_WARNING, "xmlNamespace::setID", "Updating namespace ID; oid: %d, nid: %d, uri: %ls",
         m_id, id, m_uri != nullptr ? m_uri : L"<nul>");
  m_id = id;
}

void xmlNamespace::setUri(const wchar_t *uri) {
  wchar_t *copy = nullptr;
  if (uri != nullptr && (copy = xmlDupString(uri)) == nullptr) {
    throw cmnException(cmnErrOutOfMemory, "xmlNamespace::setUri",
                       "Failed to duplicate namespace URI");
  }
  free(m_uri);
  m_uri = copy;
}

// ---------------------------------------------------------------------------
// xmlNamespaceTbl

xmlNamespaceTbl::xmlNamespaceTbl() : m_byUri(32) { _addStandardNamespaces(); }

xmlNamespaceTbl::xmlNamespaceTbl(uint32_t count, const xmlNamespaceEntry *entries)
    : m_byUri(32) {
  _addStandardNamespaces();
  addStandards(count, entries, true);
}

xmlNamespaceTbl::~xmlNamespaceTbl() {
  // The hash owns every namespace once, however many IDs lead to it.
  m_byId.clear();
  m_byUri.clear();
}

void xmlNamespaceTbl::_addStandardNamespaces() {
  addStandards(3, xmlStandardNamespaceTable, true);
}

void xmlNamespaceTbl::addStandards(uint32_t count, const xmlNamespaceEntry *entries, bool force) {
  for (uint32_t i = 0; i < count; ++i) {
    addStandard(entries[i].uri, entries[i].prefix, entries[i].id, force);
  }
}

xmlNamespace *xmlNamespaceTbl::addStandard(const wchar_t *uri, const wchar_t *prefix, uint32_t id,
                                           bool force) {
  if (id < m_byId.size() && m_byId[id] != nullptr) {
    xmlNamespace *ns = m_byId[id];
    if (!force) return ns;
    if (!ns->keyEquals(uri)) {
      m_byUri.remove(ns);
      try {
        ns->setUri(uri);
      } catch (...) {
        m_byUri.insert(ns);  // keep the table whole: the namespace stays under its old URI
        throw;
      }
      m_byUri.insert(ns);
    }
    m_prefixes[id] = prefix;
    return ns;
  }

  xmlNamespace *made = nullptr;
  try {
    if (m_byId.size() < size_t(id) + 1) {
      m_prefixes.resize(size_t(id) + 1, nullptr);
      m_byId.resize(size_t(id) + 1, nullptr);
    }
    xmlNamespace *known = m_byUri.find(uri);
    if (known != nullptr) {
      // Known under another ID: the namespace moves to this ID, and the old
      // ID keeps leading to it.
      m_byId[id] = known;
      known->setID(id);
    } else {
      made = new xmlNamespace(id, uri);
      m_byId[id] = made;
      m_byUri.insert(made);
      made = nullptr;
    }
    m_prefixes[id] = prefix;
    return m_byId[id];
  } catch (...) {
    delete made;
    if (id < m_byId.size()) m_byId[id] = nullptr;
    throw cmnException(cmnErrGeneral, "xmlNamespaceTbl::addStandard",
                       "Failed to add standard namespace to table; id: %u, uri: %ls", id,
                       uri != nullptr ? uri : L"<nul>");
  }
}

xmlNamespace *xmlNamespaceTbl::add(const wchar_t *uri) {
  try {
    xmlNamespace *known = m_byUri.find(uri);
    if (known != nullptr) return known;
    uint32_t id = static_cast<uint32_t>(m_byId.size());
    xmlNamespace *ns = new xmlNamespace(id, uri);
    try {
      m_byId.push_back(ns);
    } catch (...) {
      delete ns;
      throw;
    }
    m_byUri.insert(ns);
    return ns;
  } catch (const cmnException &) {
    return nullptr;
  } catch (const std::exception &e) {
    PalLog(PAL_LOG_ERROR, "xmlNamespaceTbl::add", "Exception - %s", e.what());
    return nullptr;
  }
}

xmlNamespace *xmlNamespaceTbl::getById(uint32_t id) const {
  return id < m_byId.size() ? m_byId[id] : nullptr;
}

const wchar_t *xmlNamespaceTbl::getPrefix(const xmlNamespace *ns, wchar_t *buffer,
                                          uint32_t capacity) const {
  if (ns == nullptr || buffer == nullptr || capacity == 0) return nullptr;
  uint32_t id = ns->getID();
  uint32_t slots = prefixCount();
  if (id < slots) {
    const wchar_t *prefix = m_prefixes[id];
    if (prefix == nullptr) return nullptr;
    return CmnWcsCopy(buffer, capacity, prefix);
  }
  if (CmnSnwprintf(buffer, capacity, L"ns%04d", static_cast<int>(id - slots)) < 0) return nullptr;
  return buffer;
}

xmlNamespace *xmlNamespaceTbl::find(const char *uri) {
  cmnStringGeneric<wchar_t, char> wide(uri, CP_ACP);
  return m_byUri.find(wide.c_str());
}

// ---------------------------------------------------------------------------
// xmlName_t

bool xmlName_t::setName(const wchar_t *localName, xmlNamespace *nameSpace, bool copy) {
  release();
  ns = nameSpace;
  if (copy && localName != nullptr) {
    wchar_t *dup = xmlDupString(localName);
    if (dup == nullptr) {
      name = nullptr;
      xmlReport(cmnErrOutOfMemory, cmnErrorLog::ModeLog, "xmlName_t::setName",
                "Failed to duplicate the given name; nm: %ls", localName);
      return false;
    }
    name = dup;
    flags |= OwnsName;
  } else {
    name = localName;
  }
  return true;
}

void xmlName_t::release() {
  if ((flags & OwnsName) != 0) free(const_cast<wchar_t *>(name));
  flags = 0;
  name = nullptr;
}

bool xmlName_t::operator==(const xmlName_t &other) const {
  return ns == other.ns && name != nullptr && other.name != nullptr &&
         wcscmp(name, other.name) == 0;
}

// ---------------------------------------------------------------------------
// xmlNamespaceHash

xmlNamespaceHash::scopeTrack::~scopeTrack() { free(prefix); }

bool xmlNamespaceHash::scopeTrack::keyEquals(const wchar_t *key) { return SameText(prefix, key); }

xmlNamespaceHash::xmlNamespaceHash(xmlNamespaceTbl *table) : m_table(table), m_hash(32) {
  if (!scopePush()) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlNamespaceHash::xmlNamespaceHash",
              "Failed to push initial scope");
  }
  wchar_t prefix[32];
  xmlNamespace *xml = table != nullptr ? table->getById(0) : nullptr;
  const wchar_t *p = table != nullptr ? table->getPrefix(xml, prefix, 32) : nullptr;
  if (xml == nullptr || p == nullptr || !addMap(p, xml)) {
    scopePop();
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlNamespaceHash::xmlNamespaceHash",
              "Failed to make 'xml' namespace mapping");
  }
}

xmlNamespaceHash::~xmlNamespaceHash() {
  while (scopePop()) {
  }
}

bool xmlNamespaceHash::scopePush() {
  try {
    m_scopes.push_back(nullptr);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool xmlNamespaceHash::scopePop() {
  if (m_scopes.empty()) return false;
  scopeTrack *track = m_scopes.back();
  while (track != nullptr) {
    scopeTrack *next = track->nextInScope;
    m_hash.remove(track);
    delete track;
    track = next;
  }
  m_scopes.pop_back();
  return true;
}

xmlNamespace *xmlNamespaceHash::addMap(const wchar_t *prefix, const wchar_t *uri) {
  xmlNamespace *ns = m_table->findUri(uri);
  if (ns == nullptr) ns = m_table->add(uri);
  if (ns == nullptr) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlNamespaceHash::addMap",
              "Failed to create namespace; uri: %ls", uri != nullptr ? uri : L"<nul>");
    return nullptr;
  }
  if (!addMap(prefix, ns)) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlNamespaceHash::addMap",
              "Mapping from namespace reference failed; uri: %ls", uri != nullptr ? uri : L"<nul>");
    return nullptr;
  }
  return ns;
}

bool xmlNamespaceHash::addMap(const wchar_t *prefix, xmlNamespace *ns) {
  try {
    if (m_scopes.empty()) return false;
    wchar_t *copy = nullptr;
    if (prefix != nullptr && *prefix != 0) {
      copy = xmlDupString(prefix);
      if (copy == nullptr) {
        xmlReport(cmnErrOutOfMemory, cmnErrorLog::ModeThrow, "xmlNamespaceHash::addMap",
                  "Failed to duplicate prefix; pfx: %ls", prefix);
      }
    }
    scopeTrack *track = new (std::nothrow) scopeTrack(copy, ns);
    if (track == nullptr) {
      free(copy);
      throw std::bad_alloc();
    }
    m_hash.insert(track);
    track->nextInScope = m_scopes.back();
    m_scopes.back() = track;
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    PalLog(PAL_LOG_ERROR, "xmlNamespaceHash::addMap", "Exception - %s", e.what());
    return false;
  }
}

bool xmlNamespaceHash::_lookup(const wchar_t *prefix, xmlNamespace *&ns) {
  scopeTrack *track = m_hash.find(prefix);
  ns = track != nullptr ? track->ns : nullptr;
  return track != nullptr;
}

bool xmlNamespaceHash::resolve(const wchar_t *qname, xmlName_t &out, bool useDefault, bool copy) {
  wchar_t local[32];
  wchar_t *allocated = nullptr;
  try {
    if (qname == nullptr) qname = L"";
    const wchar_t *colon = wcschr(qname, L':');
    bool ok;
    if (colon == nullptr) {
      ok = resolve(qname, qname, out, useDefault, copy);
    } else {
      size_t n = static_cast<size_t>(colon - qname);
      wchar_t *prefix = local;
      if (n >= 32) {
        allocated = static_cast<wchar_t *>(PalMalloc((n + 1) * sizeof(wchar_t)));
        if (allocated == nullptr) {
          throw cmnException(cmnErrOutOfMemory, "xmlNamespaceHash::resolve",
                             "Failed to allocate space for namespace prefix");
        }
        prefix = allocated;
      }
      memcpy(prefix, qname, n * sizeof(wchar_t));
      prefix[n] = 0;
      ok = resolve(prefix, colon + 1, out, useDefault, copy);
    }
    free(allocated);
    return ok;
  } catch (const cmnException &) {
    free(allocated);
    return false;
  } catch (const std::exception &e) {
    free(allocated);
    PalLog(PAL_LOG_ERROR, "xmlNamespaceHash::resolve", "Exception - %s", e.what());
    return false;
  }
}

bool xmlNamespaceHash::resolve(const wchar_t *prefix, const wchar_t *localName, xmlName_t &out,
                               bool useDefault, bool copy) {
  try {
    bool prefixed = prefix != localName;
    xmlNamespace *ns = nullptr;
    if (prefixed || useDefault) {
      const wchar_t *key = prefixed ? prefix : nullptr;
      if (key != nullptr && *key == 0) key = nullptr;
      if (!_lookup(key, ns) && prefixed) {
        xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlNamespaceHash::resolve",
                  "Failed to locate namespace in scope matching prefix; pfx: %ls", prefix);
        return false;
      }
    }
    if (!out.setName(localName, ns, copy)) {
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlNamespaceHash::resolve",
                "Failed to initialize name with resolution result; nm: %ls, ns: %ls",
                localName != nullptr ? localName : L"<nul>",
                ns != nullptr && ns->getUri() != nullptr ? ns->getUri() : L"<nul>");
      return false;
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    PalLog(PAL_LOG_ERROR, "xmlNamespaceHash::resolve", "Exception - %s", e.what());
    return false;
  }
}

xmlNamespace *xmlNamespaceHash::findNamespace(const wchar_t *prefix) {
  if (prefix != nullptr && *prefix == 0) prefix = nullptr;
  xmlNamespace *ns = nullptr;
  _lookup(prefix, ns);
  return ns;
}

const wchar_t *xmlNamespaceHash::findPrefix(const xmlNamespace *ns) {
  if (ns == nullptr) return nullptr;
  for (size_t i = m_scopes.size(); i-- > 0;) {
    for (scopeTrack *t = m_scopes[i]; t != nullptr; t = t->nextInScope) {
      if (t->prefix != nullptr && t->ns != nullptr && t->ns->getID() == ns->getID()) {
        return t->prefix;
      }
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// xmlNamespaceMap

xmlNamespaceMap::xmlNamespaceMap(xmlNamespaceTbl *table) : m_table(table) {
  try {
    uint32_t ids = table != nullptr ? table->idCount() : 0;
    m_current.assign(ids != 0 ? ids : 1, nullptr);
    if (!scopePush()) {
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlNamespaceMap::xmlNamespaceMap",
                "Failed to push initial scope");
    }
    wchar_t prefix[32];
    xmlNamespace *xml = table != nullptr ? table->getById(0) : nullptr;
    const wchar_t *p = table != nullptr ? table->getPrefix(xml, prefix, 32) : nullptr;
    if (xml == nullptr || p == nullptr || !addMap(p, xml)) {
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlNamespaceMap::xmlNamespaceMap",
                "Failed to create mapping for 'xml' namespace");
    }
  } catch (...) {
    _popAll();
    throw;
  }
}

xmlNamespaceMap::~xmlNamespaceMap() { _popAll(); }

void xmlNamespaceMap::_popAll() {
  while (scopePop()) {
  }
}

bool xmlNamespaceMap::scopePush() {
  try {
    m_scopes.push_back(nullptr);
    return true;
  } catch (const std::exception &) {
    return false;
  }
}

bool xmlNamespaceMap::scopePop() {
  if (m_scopes.empty()) return false;
  scopeTrack *t = m_scopes.back();
  while (t != nullptr) {
    scopeTrack *next = t->next;
    if (t->ns != nullptr && t->ns->getID() < m_current.size()) m_current[t->ns->getID()] = nullptr;
    free(t->prefix);
    delete t;
    t = next;
  }
  m_scopes.pop_back();
  return true;
}

bool xmlNamespaceMap::addMap(const wchar_t *prefix, xmlNamespace *ns) {
  try {
    if (ns == nullptr || m_scopes.empty()) return false;
    uint32_t id = ns->getID();
    if (m_current.size() < size_t(id) + 1) m_current.resize(size_t(id) + 1, nullptr);
    wchar_t *copy = nullptr;
    if (prefix != nullptr && *prefix != 0) {
      copy = xmlDupString(prefix);
      if (copy == nullptr) {
        xmlReport(cmnErrOutOfMemory, cmnErrorLog::ModeThrow, "xmlNamespaceMap::addMap",
                  "Failed to duplicate prefix; pfx: %ls", prefix);
      }
    }
    scopeTrack *t = new (std::nothrow) scopeTrack{copy, ns, m_scopes.back()};
    if (t == nullptr) {
      free(copy);
      throw std::bad_alloc();
    }
    m_scopes.back() = t;
    m_current[id] = t;
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &e) {
    PalLog(PAL_LOG_ERROR, "xmlNamespaceMap::addMap", "Exception - %s", e.what());
    return false;
  }
}

const xmlNamespaceMap::scopeTrack *xmlNamespaceMap::current(const xmlNamespace *ns) const {
  if (ns == nullptr || ns->getID() >= m_current.size()) return nullptr;
  return m_current[ns->getID()];
}

void xmlNamespaceMap::appendName(cmnStringGeneric<wchar_t, char> &out,
                                 const xmlName_t &name) const {
  const scopeTrack *t = current(name.ns);
  if (t != nullptr && t->prefix != nullptr) {
    out.append(t->prefix, static_cast<uint32_t>(wcslen(t->prefix)));
    out.append(L":", 1);
  }
  if (name.name != nullptr) out.append(name.name, static_cast<uint32_t>(wcslen(name.name)));
}

void xmlNamespaceMap::appendDeclaration(cmnStringGeneric<wchar_t, char> &out,
                                        const xmlNamespace *ns) const {
  const scopeTrack *t = current(ns);
  const wchar_t *uri = ns != nullptr && ns->getUri() != nullptr ? ns->getUri() : L"";
  if (t == nullptr || t->prefix == nullptr) {
    out.format(L"xmlns=\"%ls\"", uri);
  } else {
    out.format(L"xmlns:%ls=\"%ls\"", t->prefix, uri);
  }
}
