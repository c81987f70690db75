// The raster decision by document name.
#include "core/doc_name_match.h"

#include <regex>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxPatternChars = 256;
constexpr size_t kMaxDocumentNameChars = 1024;

bool IsQuantifier(wchar_t c) { return c == L'*' || c == L'+' || c == L'?' || c == L'{'; }

// The regular-expression engine backtracks, so a quantified group that
// itself holds a quantifier or an alternation ("(a+)+", "(a|a)*") can take
// time exponential in the name's length. Such patterns are refused.
bool MayBacktrackWithoutBound(const std::wstring &pattern) {
  struct Group {
    bool inner = false;
  };
  std::vector<Group> groups;
  bool inClass = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    wchar_t c = pattern[i];
    if (c == L'\\') {
      ++i;
      continue;
    }
    if (inClass) {
      if (c == L']') inClass = false;
      continue;
    }
    if (c == L'[') {
      inClass = true;
    } else if (c == L'(') {
      groups.push_back(Group());
    } else if (c == L')') {
      bool inner = !groups.empty() && groups.back().inner;
      if (!groups.empty()) groups.pop_back();
      bool quantified = i + 1 < pattern.size() && IsQuantifier(pattern[i + 1]);
      if (quantified && inner) return true;
      if (!groups.empty() && (inner || quantified)) groups.back().inner = true;
    } else if ((IsQuantifier(c) || c == L'|') && !groups.empty()) {
      groups.back().inner = true;
    }
  }
  return false;
}

bool PatternMatches(const std::wstring &pattern, const std::wstring &name) {
  if (pattern.empty() || pattern.size() > kMaxPatternChars) return false;
  if (MayBacktrackWithoutBound(pattern)) return false;
  try {
    std::wregex re(pattern, std::regex_constants::ECMAScript | std::regex_constants::icase);
    return std::regex_match(name, re);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool RixDocumentNameWantsRaster(const wchar_t *patterns, const wchar_t *document) {
  if (!patterns || !document) return false;
  try {
    std::wstring name(document);
    if (name.size() > kMaxDocumentNameChars) return false;
    std::wstring list(patterns);
    size_t start = 0;
    while (start <= list.size()) {
      size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      if (PatternMatches(list.substr(start, end - start), name)) return true;
      start = end + 1;
    }
  } catch (...) {
  }
  return false;
}

