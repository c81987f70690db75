// The ticket copy that the connector reads is left in the user's temporary
// folder, so the values of the secret parameters are taken out of it first:
// every character of a secret ParameterInit's content goes, its markup stays.
// A UTF-16 ticket is scanned unit by unit and written back in UTF-16.
#include <cstring>
#include <string>
#include <string_view>

#include "core/connector.h"
#include "winapi/utf16.h"

namespace {

// Secret parameters, by local name (compared without regard to case).
const char *const kSecretParameters[] = {"JobStoragePIN", "DocumentVOTUserAccessCode",
                                         "JobPasscodeString"};

template <typename Ch>
using View = std::basic_string_view<Ch>;

template <typename Ch>
View<Ch> LocalPart(View<Ch> name) {
  size_t colon = name.rfind(Ch(':'));
  return colon == View<Ch>::npos ? name : name.substr(colon + 1);
}

template <typename Ch>
Ch Lower(Ch c) {
  return c >= Ch('A') && c <= Ch('Z') ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}

template <typename Ch>
bool SameNoCase(View<Ch> a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(static_cast<Ch>(static_cast<unsigned char>(b[i])))) return false;
  return true;
}

// The text at i begins with the ASCII prefix.
template <typename Ch>
bool StartsWith(View<Ch> s, size_t i, const char *prefix) {
  const size_t n = std::strlen(prefix);
  if (s.size() - i < n) return false;
  for (size_t k = 0; k < n; ++k)
    if (s[i + k] != static_cast<Ch>(static_cast<unsigned char>(prefix[k]))) return false;
  return true;
}

// Where the ASCII text next occurs from i on, or npos.
template <typename Ch>
size_t Find(View<Ch> s, size_t i, const char *text) {
  for (; i < s.size(); ++i)
    if (StartsWith(s, i, text)) return i;
  return View<Ch>::npos;
}

template <typename Ch>
bool IsSpace(Ch c) {
  return c == Ch(' ') || c == Ch('\t') || c == Ch('\r') || c == Ch('\n');
}

// The end of the tag that starts at i (one past its '>'), quotes in
// attribute values respected; npos when the text ends first.
template <typename Ch>
size_t TagEnd(View<Ch> s, size_t i) {
  Ch quote = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (quote) {
      if (s[j] == quote) quote = 0;
    } else if (s[j] == Ch('"') || s[j] == Ch('\'')) {
      quote = s[j];
    } else if (s[j] == Ch('>')) {
      return j + 1;
    }
  }
  return View<Ch>::npos;
}

// The qualified name of a start or end tag.
template <typename Ch>
View<Ch> TagName(View<Ch> tag) {
  size_t b = tag[1] == Ch('/') ? 2 : 1, e = b;
  while (e < tag.size() && !IsSpace(tag[e]) && tag[e] != Ch('/') && tag[e] != Ch('>')) ++e;
  return tag.substr(b, e - b);
}

// The value of the attribute "name" of a start tag, or empty.
template <typename Ch>
View<Ch> NameAttribute(View<Ch> tag) {
  size_t i = 1 + TagName(tag).size();
  while (i < tag.size()) {
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    size_t b = i;
    while (i < tag.size() && tag[i] != Ch('=') && !IsSpace(tag[i]) && tag[i] != Ch('>') &&
           tag[i] != Ch('/'))
      ++i;
    View<Ch> attr = tag.substr(b, i - b);
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != Ch('=')) {
      if (i == b) ++i;  // '/' or '>'
      continue;
    }
    ++i;
    while (i < tag.size() && IsSpace(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != Ch('"') && tag[i] != Ch('\''))) continue;
    Ch quote = tag[i++];
    size_t v = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    View<Ch> value = tag.substr(v, i - v);
    ++i;
    if (attr.size() == 4 && StartsWith(attr, 0, "name")) return value;
  }
  return {};
}

template <typename Ch>
bool IsSecretParameter(View<Ch> tag) {
  if (!SameNoCase(LocalPart(TagName(tag)), "ParameterInit")) return false;
  View<Ch> name = LocalPart(NameAttribute(tag));
  for (const char *secret : kSecretParameters)
    if (SameNoCase(name, secret)) return true;
  return false;
}

template <typename Ch>
std::basic_string<Ch> WithoutSecrets(View<Ch> in) {
  std::basic_string<Ch> out;
  out.reserve(in.size());
  std::basic_string<Ch> secret;  // the open secret element's qualified name
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != Ch('<')) {
      size_t next = in.find(Ch('<'), i);
      if (next == View<Ch>::npos) next = in.size();
      if (secret.empty()) out.append(in.substr(i, next - i));
      i = next;
      continue;
    }
    // Markup. A construct the text does not close runs to its end.
    auto upTo = [&](const char *close) {
      size_t at = Find(in, i, close);
      return at == View<Ch>::npos ? in.size() : at + std::strlen(close);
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
    if (end == View<Ch>::npos) end = in.size();
    View<Ch> tag = in.substr(i, end - i);
    const bool element = tag.size() > 1 && tag[1] != Ch('!') && tag[1] != Ch('?');
    if (element && tag.back() == Ch('>')) {
      const bool closing = tag[1] == Ch('/');
      const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == Ch('/');
      if (secret.empty()) {
        if (!closing && !empty && IsSecretParameter(tag)) secret = std::basic_string<Ch>(TagName(tag));
      } else if (closing && TagName(tag) == View<Ch>(secret)) {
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

}  // namespace

std::string ConnectorTicketWithoutSecrets(const char *ticket) {
  return WithoutSecrets(View<char>(ticket != nullptr ? ticket : ""));
}

std::string ConnectorTicketWithoutSecretsUtf16(const char *ticket) {
  if (ticket == nullptr) return {};
  size_t bytes = 0;
  while (ticket[bytes] != '\0' || ticket[bytes + 1] != '\0') bytes += 2;  // up to the zero unit
  const std::wstring units = winapi::Utf16UnpackString(ticket, bytes);
  return winapi::Utf16PackString(WithoutSecrets(View<wchar_t>(units)));
}
