// libxml2's SAX2 events in the reader test's notation.
#include "xml_libxml2_sax.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>

namespace xmltest {
namespace {

std::string Str(const xmlChar *s) { return s != nullptr ? reinterpret_cast<const char *>(s) : ""; }

std::string Name(const xmlChar *uri, const xmlChar *local) {
  std::string u = Str(uri);
  return (u.empty() ? "" : "{" + u + "}") + Str(local);
}


void StartElementNs(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *uri,
                    int nbNamespaces, const xmlChar **namespaces, int nbAttributes, int,
                    const xmlChar **attributes) {
  auto *r = static_cast<Libxml2Events *>(ctx);
  std::string e = "begin " + Name(uri, localname);
  for (int i = 0; i < nbNamespaces; ++i) e += " xmlns=" + Str(namespaces[2 * i + 1]);
  for (int i = 0; i < nbAttributes; ++i) {
    const xmlChar **a = attributes + 5 * i;
    e += " " + Name(a[2], a[0]) + "=\"" +
         std::string(reinterpret_cast<const char *>(a[3]), a[4] - a[3]) + "\"";
  }
  r->events.push_back(e);
}

void EndElementNs(void *ctx, const xmlChar *localname, const xmlChar *, const xmlChar *uri) {
  static_cast<Libxml2Events *>(ctx)->events.push_back("end " + Name(uri, localname));
}

void Characters(void *ctx, const xmlChar *ch, int len) {
  auto *r = static_cast<Libxml2Events *>(ctx);
  std::string t(reinterpret_cast<const char *>(ch), len);
  if (!r->events.empty() && r->events.back().rfind("text ", 0) == 0) {
    r->events.back() += t;
  } else {
    r->events.push_back("text " + t);
  }
}

void Comment(void *ctx, const xmlChar *value) {
  static_cast<Libxml2Events *>(ctx)->events.push_back("comment " + Str(value));
}

void Instruction(void *ctx, const xmlChar *target, const xmlChar *data) {
  static_cast<Libxml2Events *>(ctx)->events.push_back("pi " + Str(target) + " " + Str(data));
}

void Error(void *ctx, const char *, ...) { static_cast<Libxml2Events *>(ctx)->failed = true; }

void StructuredError(void *ctx, xmlErrorPtr error) {
  // Warnings (such as a relative namespace URI) are not failures.
  if (error != nullptr && error->level >= XML_ERR_ERROR) {
    static_cast<Libxml2Events *>(ctx)->failed = true;
  }
}

}  // namespace

Libxml2Events ParseWithLibxml2(const std::string &bytes) {
  xmlSAXHandler sax = {};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = StartElementNs;
  sax.endElementNs = EndElementNs;
  sax.characters = Characters;
  sax.ignorableWhitespace = Characters;
  sax.comment = Comment;
  sax.processingInstruction = Instruction;
  sax.error = Error;
  sax.fatalError = Error;
  sax.serror = StructuredError;
  Libxml2Events events;
  // Without substitution SAX2 hands attribute values with '&' kept as
  // "&#38;"; the reader hands them expanded.
  xmlSubstituteEntitiesDefault(1);
  if (xmlSAXUserParseMemory(&sax, &events, bytes.data(), static_cast<int>(bytes.size())) != 0) {
    events.failed = true;
  }
  return events;
}

}  // namespace xmltest
