// The raster decision by document name.
//
// Patterns and names are outside input, so the matcher is RE2: it runs in
// time linear in the name and never recurses over it, whatever the pattern.
// It reads ECMAScript's common syntax (classes, escapes, greedy and lazy
// quantifiers, groups, alternation, anchors); what it cannot express
// (back-references, look-around) fails to compile and counts as no match.
//
// Linear per token is not enough for a list: the list has no bound, and
// thousands of tokens that each cost much against a long name would hold
// the job begin for minutes. The list as a whole gets a budget of work,
// counted from what each token turned out to cost (its compiled size, the
// name's length); the tokens past it count as no match.
#include "core/doc_name_match.h"

#include <re2/re2.h>

#include <cstdint>
#include <string>

#include "host/host_services.h"
#include "winapi/codepage.h"

namespace {

constexpr size_t kMaxPatternChars = 256;
constexpr size_t kMaxDocumentNameChars = 1024;
// Memory for one compiled pattern; a pattern needing more does not compile.
constexpr int64_t kMaxPatternMemory = 1 << 20;

// Work, in units of one compiled instruction run over one character of the
// name (some 20 ns at worst, so the whole budget is about a second of the
// slowest matching). Compiling an instruction costs about as much as
// running it over 20 characters; a compile that ran out of memory had built
// the largest program before it failed. The charge is the slow road's even
// for tokens that take the fast one, so the budget leaves room for some
// thousands of ordinary tokens against a name of the longest kind.
constexpr uint64_t kMaxListWork = uint64_t(1) << 26;
constexpr uint64_t kTokenWork = 256;
constexpr uint64_t kCompileWork = 32;
constexpr uint64_t kTooLargeWork = (kMaxPatternMemory / 16) * kCompileWork;

class MatchBudget {
 public:
  // False, and nothing left, when the work does not fit.
  bool Spend(uint64_t work) {
    if (work > left_) {
      left_ = 0;
      return false;
    }
    left_ -= work;
    return true;
  }

 private:
  uint64_t left_ = kMaxListWork;
};

enum class TokenResult { NoMatch, Match, OutOfBudget };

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

int HexValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

// The code unit of an ECMAScript "\uXXXX" escape at `at`, or -1.
long UnitEscape(const std::wstring &pattern, size_t at) {
  if (at + 6 > pattern.size() || pattern[at] != L'\\' || pattern[at + 1] != L'u') return -1;
  long unit = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(pattern[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// ECMAScript writes a character by its code unit as "\uXXXX" (a pair of
// them for a surrogate pair), which RE2 spells "\x{...}"; every other
// escape is left as it stands.
std::wstring ToRe2Escapes(const std::wstring &pattern) {
  std::wstring out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != L'\\') {
      out += pattern[i];
      continue;
    }
    long unit = UnitEscape(pattern, i);
    if (unit < 0) {
      out += pattern[i];
      if (i + 1 < pattern.size()) out += pattern[++i];
      continue;
    }
    i += 5;
    const long low = unit >= 0xD800 && unit < 0xDC00 ? UnitEscape(pattern, i + 1) : -1;
    if (low >= 0xDC00 && low < 0xE000) {
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    }
    std::wstring hex;
    for (; unit != 0 || hex.empty(); unit >>= 4) hex.insert(hex.begin(), L"0123456789ABCDEF"[unit & 15]);
    out += L"\\x{" + hex + L"}";
  }
  return out;
}

// One token against the whole name, paid for from the list's budget. The
// pattern's text is the ticket's and stays out of the log; the token's
// place and RE2's error code say enough.
TokenResult PatternMatches(const std::wstring &pattern, const std::string &name, unsigned token,
                           MatchBudget &budget) {
  if (pattern.empty() || pattern.size() > kMaxPatternChars) return TokenResult::NoMatch;
  if (!budget.Spend(kTokenWork + pattern.size())) return TokenResult::OutOfBudget;
  std::string utf8;
  if (!ToUtf8(ToRe2Escapes(pattern), &utf8)) return TokenResult::NoMatch;
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(kMaxPatternMemory);
  const RE2 re(utf8, options);
  if (!re.ok()) {
    HostLog(RIX_LOG_WARNING, "RixDocumentNameWantsRaster",
            "Document name pattern not usable; token: %u, error: %d", token,
            static_cast<int>(re.error_code()));
    if (re.error_code() == RE2::ErrorPatternTooLarge && !budget.Spend(kTooLargeWork))
      return TokenResult::OutOfBudget;
    return TokenResult::NoMatch;
  }
  const uint64_t program = static_cast<uint64_t>(re.ProgramSize());
  if (!budget.Spend(program * (kCompileWork + name.size() + 1))) return TokenResult::OutOfBudget;
  return RE2::FullMatch(name, re) ? TokenResult::Match : TokenResult::NoMatch;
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
    MatchBudget budget;
    size_t start = 0;
    unsigned token = 0;
    while (start <= list.size()) {
      size_t end = list.find(L';', start);
      if (end == std::wstring::npos) end = list.size();
      switch (PatternMatches(list.substr(start, end - start), name, token, budget)) {
        case TokenResult::Match:
          return true;
        case TokenResult::OutOfBudget:
          HostLog(RIX_LOG_WARNING, "RixDocumentNameWantsRaster",
                  "Document name patterns need more work than a list may take; token: %u", token);
          return false;
        case TokenResult::NoMatch:
          break;
      }
      start = end + 1;
      ++token;
    }
  } catch (...) {
  }
  return false;
}
