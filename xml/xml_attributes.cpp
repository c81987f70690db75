// Attribute records, the reader's attribute list and the attribute checker.
#include "xml/xml_attributes.h"

#include <cstdlib>
#include <cwchar>

#include "cmn/cmn_error.h"
#include "cmn/cmn_errorlog.h"
#include "pal/pal.h"
#include "xml/xml_reader.h"

// ---------------------------------------------------------------------------
// xmlAttribute_t

bool xmlAttribute_t::init(const wchar_t *localName, xmlNamespace *ns, const wchar_t *newValue,
                          bool copyName, bool copyValue) {
  flags = 0;
  name.flags = 0;
  name.name = nullptr;
  value = nullptr;
  if (!name.setName(localName, ns, copyName)) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlAttribute_t::init",
              "Failed to construct XML name");
    return false;
  }
  if (!copyValue) {
    value = newValue;
    return true;
  }
  wchar_t *dup = xmlDupString(newValue);
  if (dup == nullptr) {
    name.release();
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlAttribute_t::init",
              "Failed to duplicate value");
    return false;
  }
  value = dup;
  flags |= OwnsValue;
  return true;
}

bool xmlAttribute_t::setValue(const wchar_t *newValue, bool copy) {
  if ((flags & OwnsValue) != 0) {
    free(const_cast<wchar_t *>(value));
    flags &= ~OwnsValue;
  }
  value = nullptr;
  if (!copy) {
    value = newValue;
    return true;
  }
  wchar_t *dup = xmlDupString(newValue);
  if (dup == nullptr) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeLog, "xmlAttribute_t::setValue",
              "Failed to duplicate value");
    return false;
  }
  value = dup;
  flags |= OwnsValue;
  return true;
}

void xmlAttribute_t::release() {
  if ((flags & OwnsValue) != 0) free(const_cast<wchar_t *>(value));
  value = nullptr;
  flags = 0;
  name.release();
}

// ---------------------------------------------------------------------------
// xmlAttributes

xmlAttributes::xmlAttributes(uint32_t capacity) : m_capacity(0), m_count(0), m_items(nullptr) {
  if (capacity != 0) {
    m_items = static_cast<xmlAttribute_t *>(PalRealloc(nullptr, sizeof(xmlAttribute_t) * capacity));
    if (m_items == nullptr) {
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlAttributes::xmlAttributes",
                "Failed to allocate attribute array; cnt: %u", capacity);
    }
  }
  m_capacity = capacity;
}

xmlAttributes::xmlAttributes(const xmlAttributes &other, bool copyNames, bool copyValues)
    : m_capacity(0), m_count(0), m_items(nullptr) {
  uint32_t n = other.m_count;
  if (n != 0) {
    m_items = static_cast<xmlAttribute_t *>(PalRealloc(nullptr, sizeof(xmlAttribute_t) * n));
    if (m_items == nullptr) {
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlAttributes::xmlAttributes",
                "Failed to allocate attribute array; cnt: %u", n);
    }
  }
  m_capacity = n;
  for (uint32_t i = 0; i < n; ++i) {
    const xmlAttribute_t &from = other.m_items[i];
    bool ok;
    try {
      ok = m_items[i].init(from.name.name, from.name.ns, from.value, copyNames, copyValues);
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      clear();
      PalFree(m_items);
      m_items = nullptr;
      m_capacity = 0;
      xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlAttributes::xmlAttributes",
                "Failed to duplicate attribute");
    }
    m_count = i + 1;
  }
}

xmlAttributes::~xmlAttributes() {
  clear();
  PalFree(m_items);
}

bool xmlAttributes::grow(uint32_t n) {
  uint64_t capacity = uint64_t(m_capacity) + n;
  if (capacity * sizeof(xmlAttribute_t) > 0x7FFFFFFF) return false;
  void *block = PalRealloc(m_items, static_cast<size_t>(capacity) * sizeof(xmlAttribute_t));
  if (block == nullptr) return false;
  m_items = static_cast<xmlAttribute_t *>(block);
  m_capacity = static_cast<uint32_t>(capacity);
  return true;
}

void xmlAttributes::add(const wchar_t *localName, xmlNamespace *ns, const wchar_t *value) {
  // The array doubles (at least 4 more), so adding n attributes costs O(n).
  if (m_count >= m_capacity && !grow(m_capacity > 4 ? m_capacity : 4)) {
    xmlReport(cmnErrGeneral, cmnErrorLog::ModeThrow, "xmlAttributes::add",
              "Failed to grow attributes array to accomodate addition; max: %u", m_capacity);
  }
  xmlAttribute_t &a = m_items[m_count];
  a.flags = 0;
  a.name.flags = 0;
  a.name.name = localName;
  a.name.ns = ns;
  a.value = value;
  ++m_count;
}

xmlAttribute_t *xmlAttributes::find(const xmlName_t &name, bool mark) {
  if (name.name == nullptr) return nullptr;
  for (uint32_t i = 0; i < m_count; ++i) {
    xmlAttribute_t &a = m_items[i];
    if (a.name.ns == name.ns && a.name.name != nullptr && wcscmp(a.name.name, name.name) == 0) {
      if (mark) a.flags |= xmlAttribute_t::Used;
      return &a;
    }
  }
  return nullptr;
}

void xmlAttributes::clear() {
  for (uint32_t i = 0; i < m_count; ++i) m_items[i].release();
  m_count = 0;
}

// ---------------------------------------------------------------------------
// xmlAttributesDef_t

bool xmlAttributesDef_t::parse(xmlReader *reader, const xmlAttributes &attributes, void *record,
                               uint32_t &seen, void *context) const {
  static const char *const kName = "xmlAttributesDef_t::parse";
  const wchar_t *source = reader != nullptr ? reader->getSourceName() : L"";
  uint32_t line = reader != nullptr ? reader->getLine() : 0;
  seen = 0;
  const wchar_t *current = nullptr;
  try {
    for (uint32_t i = 0; i < attributes.getCount(); ++i) {
      const xmlAttribute_t &a = attributes[i];
      uint32_t nsId = a.name.ns != nullptr ? a.name.ns->getID() : NoNamespace;
      const Definition *def = nullptr;
      for (uint32_t d = 0; d < count; ++d) {
        if (definitions[d].namespaceId == nsId && a.name.name != nullptr &&
            definitions[d].name != nullptr && wcscmp(definitions[d].name, a.name.name) == 0) {
          def = &definitions[d];
          break;
        }
      }
      if (def == nullptr) {
        xmlReport(cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                  "%ls[%u]: Unexpected attribute; nm: %ls, ns: %ls", source, line,
                  a.name.name != nullptr ? a.name.name : L"<nul>",
                  a.name.ns != nullptr && a.name.ns->getUri() != nullptr ? a.name.ns->getUri()
                                                                         : L"<nul>");
        return false;
      }
      if ((def->flags & Ignore) != 0) continue;
      uint32_t bit = 1u << (def->bit & 31);
      if ((seen & bit) != 0) {
        xmlReport(cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                  "%ls[%u]: Duplicate attribute; nm: %ls", source, line, a.name.name);
        return false;
      }
      current = a.name.name;
      if (def->parse != nullptr) {
        def->parse(reader, a.value, static_cast<unsigned char *>(record) + def->fieldOffset,
                   context);
      }
      current = nullptr;
      seen |= bit;
    }
    uint32_t missing = requiredMask & ~seen;
    if (missing != 0) {
      seen = missing;
      for (uint32_t b = 0; b < count && b < 32; ++b) {
        if ((missing & (1u << b)) == 0) continue;
        const wchar_t *nm = L"<nul>";
        for (uint32_t d = 0; d < count; ++d) {
          if (definitions[d].bit == b) {
            nm = definitions[d].name;
            break;
          }
        }
        xmlReport(cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                  "%ls[%u]: Required attribute missing; nm: %ls", source, line, nm);
        break;
      }
      return false;
    }
    return true;
  } catch (const cmnException &) {
    return false;
  } catch (const std::exception &) {
    if (current == nullptr) return false;
    try {
      xmlReport(cmnErrInvalidParameters, cmnErrorLog::ModeLog, kName,
                "%ls[%u]: Attribute parse failed; nm: %ls", source, line, current);
    } catch (const std::exception &) {
    }
    return false;
  }
}
