// The raster decision by document name.
//
// Patterns and names are outside input, so the matcher is RE2: it runs in
// time linear in the name and never recurses over it, whatever the pattern.
// It reads ECMAScript's common syntax (classes, escapes, greedy and lazy
// quantifiers, groups, alternation, anchors); what it cannot express
// (back-references, look-around) fails to compile and counts as no match.
#include "core/doc_name_match.h"

#include <re2/re2.h>

#include <string>

#include "host/host_services.h"
#include "winapi/codepage.h"

namespace {

constexpr size_t kMaxPatternChars = 256;
constexpr size_t kMaxDocumentNameChars = 1024;
// Memory for one compiled pattern; a pattern needing more does not compile.
constexpr int64_t kMaxPatternMemory = 1 << 20;

// The UTF-8 form of wide text (UTF-16 units, surrogate pairs combined);
// false when it does not convert.
bool ToUtf8(const std::wstring &wide, std::string *out) {
  out->clear();
  if (wide.empty()) return true;
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                    nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out->data(),
                             n, nullptr, nullptr) == n;
}

// One token against the whole name. The pattern's text is the ticket's and
// stays out of the log; the token's place and RE2's error code say enough.
bool PatternMatches(const std::wstring &pattern, const std::string &name, unsigned token) {
  if (pattern.empty() || pattern.size() > kMaxPatternChars) return false;
  std::string utf8;
  if (!ToUtf8(pattern, &utf8)) return false;
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(kMaxPatternMemory);
  const RE2 re(utf8, options);
  if (!re.ok()) {
    HostLog(RIX_LOG_WARNING, "RixDocumentNameWantsRaster",
            "Document name pattern not usable; token: %u, error: %d", token,
            static_cast<int>(re.error_code()));
    return false;
  }
  return RE2::FullMatch(name, re);
}

}  // namespace

bool RixDocumentNameWantsRaster(const wchar_t *patterns, const wchar_t *document) {
  if (!patterns || !document) return false;
  try {
    const std::wstring wide(document);
    if (wide.size() > kMaxDocumentNameChars) return false;
    std::string name;
    if (!ToUtf8(wide, &name)) return false;
    const std::wstring list(patterns);
    size_t start = 0;
    unsigned token = 0;
    while (start <= list.size()) {
      size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      if (PatternMatches(list.substr(start, end - start), name, token)) return true;
      start = end + 1;
      ++token;
    }
  } catch (...) {
  }
  return false;
}
