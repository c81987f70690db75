// libxml2's SAX2 parser as an independent reference for the XML reader's
// tests. Kept apart from the reader's headers: libxml2 has names of its own
// (xmlNode, xmlAttr) that would clash with the reader's.
#pragma once

#include <string>
#include <vector>

namespace xmltest {

struct Libxml2Events {
  // The reader test's event lines: "begin {uri}local xmlns=uri a=\"v\"",
  // "end ...", "text ..." (adjacent runs merged), "comment ...", "pi target data".
  std::vector<std::string> events;
  bool failed = false;  // an error or fatal error was reported
};

Libxml2Events ParseWithLibxml2(const std::string &bytes);

}  // namespace xmltest
