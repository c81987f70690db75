// The ticket copy that the connector reads is left in the user's temporary
// folder, so the values of the secret parameters are taken out of it first:
// every character of a secret ParameterInit's content goes, its markup stays.
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector.h"

namespace {

// Secret parameters, by local name (compared without regard to case).
const char *const kSecretParameters[] = {"JobStoragePIN", "DocumentVOTUserAccessCode",
                                         "JobPasscodeString"};

std::string_view LocalPart(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool SameNoCase(std::string_view a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the tag that starts at i (one past its '>'), quotes in
// attribute values respected; npos when the text ends first.
size_t TagEnd(std::string_view s, size_t i) {
  char quote = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (quote) {
      if (s[j] == quote) quote = 0;
    } else if (s[j] == '"' || s[j] == '\'') {
      quote = s[j];
    } else if (s[j] == '>') {
      return j + 1;
    }
  }
  return std::string_view::npos;
}

// The qualified name of a start or end tag.
std::string_view TagName(std::string_view tag) {
  size_t b = tag[1] == '/' ? 2 : 1, e = b;
  while (e < tag.size() && !IsSpace(tag[e]) && tag[e] != '/' && tag[e] != '>') ++e;
  return tag.substr(b, e - b);
}

// The value of the attribute "name" of a start tag, or empty.
std::string_view NameAttribute(std::string_view tag) {
  size_t i = 1 + TagName(tag).size();
  while (i < tag.size()) {
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    size_t b = i;
    while (i < tag.size() && tag[i] != '=' && !IsSpace(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
    std::string_view attr = tag.substr(b, i - b);
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != '=') {
      if (i == b) ++i;  // '/' or '>'
      continue;
    }
    ++i;
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    char quote = tag[i++];
    size_t v = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    std::string_view value = tag.substr(v, i - v);
    ++i;
    if (attr == "name") return value;
  }
  return {};
}

bool IsSecretParameter(std::string_view tag) {
  if (!SameNoCase(LocalPart(TagName(tag)), "ParameterInit")) return false;
  std::string_view name = LocalPart(NameAttribute(tag));
  for (const char *secret : kSecretParameters)
    if (SameNoCase(name, secret)) return true;
  return false;
}

bool StartsWith(std::string_view s, size_t i, const char *prefix) {
  return s.compare(i, std::strlen(prefix), prefix) == 0;
}

}  // namespace

std::string ConnectorTicketWithoutSecrets(const char *ticket) {
  std::string_view in = ticket != nullptr ? ticket : "";
  std::string out;
  out.reserve(in.size());
  std::string secret;  // the open secret element's qualified name
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '<') {
      size_t next = in.find('<', i);
      if (next == std::string_view::npos) next = in.size();
      if (secret.empty()) out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    // Markup. A construct the text does not close runs to its end.
    auto upTo = [&](const char *close) {
      size_t at = in.find(close, i);
      return at == std::string_view::npos ? in.size() : at + std::strlen(close);
    };
    if (StartsWith(in, i, "<![CDATA[")) {
      size_t end = upTo("]]>");
      if (secret.empty()) out.append(in.substr(i, end - i));
      i = end;
      continue;
    }
    size_t end = StartsWith(in, i, "<!--") ? upTo("-->")
                 : StartsWith(in, i, "<?") ? upTo("?>")
                 : StartsWith(in, i, "<!")  ? upTo(">")
                                            : TagEnd(in, i);
    if (end == std::string_view::npos) end = in.size();
    std::string_view tag = in.substr(i, end - i);
    const bool element = tag.size() > 1 && tag[1] != '!' && tag[1] != '?';
    if (element && tag.back() == '>') {
      const bool closing = tag[1] == '/';
      const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == '/';
      if (secret.empty()) {
        if (!closing && !empty && IsSecretParameter(tag)) secret = std::string(TagName(tag));
      } else if (closing && TagName(tag) == secret) {
        secret.clear();
      }
    } else if (!secret.empty()) {
      i = end;  // an unfinished tag inside a secret is dropped with it
      continue;
    }
    out.append(tag);
    i = end;
  }
  return out;
}
