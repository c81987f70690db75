// Differential libFuzzer target: every document libxml2's SAX2 parser takes
// without complaint, and that stays inside what the reader supports (no
// document type, no CDATA section, ASCII names, an encoding declaration of
// UTF-8 or UTF-16), must give the reader's parse result 1 and the very same
// event sequence. Built by fuzz/build.sh when libxml2 is installed.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/xml_libxml2_sax.h"
#include "tests/xml_test_util.h"

namespace {

bool Outside(const std::string &bytes) {
  // Constructs the reader leaves out by design.
  if (bytes.find("<!DOCTYPE") != std::string::npos) return true;
  if (bytes.find("<![CDATA[") != std::string::npos) return true;
  for (unsigned char c : bytes) {
    if (c >= 0x80 || c == 0) return true;  // keep to ASCII so that names are ASCII
  }
  return false;
}

// libxml2 normalises white space in attribute values, the reader hands
// them as written: compare start tags with every white space as a blank.
void BlankStartTags(std::vector<std::string> &events) {
  for (std::string &e : events) {
    if (e.rfind("begin ", 0) != 0) continue;
    for (char &c : e) {
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
  }
}

// The reader stops when the root element closes; what follows it (comments,
// instructions) is never read.
void CutAfterRoot(std::vector<std::string> &events) {
  int depth = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind("begin ", 0) == 0) ++depth;
    if (events[i].rfind("end ", 0) == 0 && --depth == 0) {
      events.resize(i + 1);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::string bytes(reinterpret_cast<const char *>(data), size);
  if (Outside(bytes)) return 0;
  xmltest::Libxml2Events expected = xmltest::ParseWithLibxml2(bytes);
  if (expected.failed) return 0;
  xmltest::RecordingConsumer ours;
  xmltest::ParseOutcome out = xmltest::Parse(bytes, ours);
  if (out.result != 1) {
    // The reader checks the declared encoding, which libxml2 does not
    // restrict to UTF-8 and UTF-16.
    if (out.failure.find("Unrecognized encoding") != std::string::npos) return 0;
    fprintf(stderr, "reader refused (%u): %s\n", out.result, out.failure.c_str());
    abort();
  }
  CutAfterRoot(expected.events);
  BlankStartTags(ours.events);
  BlankStartTags(expected.events);
  if (ours.events != expected.events) {
    size_t n = std::max(ours.events.size(), expected.events.size());
    for (size_t i = 0; i < n; ++i) {
      fprintf(stderr, "%-40s | %s\n", i < ours.events.size() ? ours.events[i].c_str() : "-",
              i < expected.events.size() ? expected.events[i].c_str() : "-");
    }
    abort();
  }
  return 0;
}
