// The ticket copy that the connector reads is left in the user's temporary
// folder, so the values of the secret parameters are taken out of it first:
// every character of a secret ParameterInit's content goes, its markup
// stays. Which parameter is secret is judged on the text as the ticket
// reader sees it -- its white space, the name attribute with its character
// and entity references expanded, any prefix -- so that no name the reader
// takes for a secret hides its value from the filter. The copy keeps its
// bytes and its encoding.
#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/connector.h"
#include "winapi/utf16.h"
#include "xml/xml_reader.h"

namespace {

// Secret parameters, by local name (compared without regard to case).
const char *const kSecretParameters[] = {"JobStoragePIN", "DocumentVOTUserAccessCode",
                                         "JobPasscodeString"};

using View = std::wstring_view;

// The ticket as units of the reader's text, with where each unit's bytes
// begin (and, after the last, where they all end). The units hold the
// secrets too, so they are cleared before they go back to the heap.
struct DecodedTicket {
  std::wstring units;
  std::vector<size_t> at;
  DecodedTicket() = default;
  DecodedTicket(const DecodedTicket &) = delete;
  DecodedTicket &operator=(const DecodedTicket &) = delete;
  ~DecodedTicket() { OPENSSL_cleanse(units.data(), units.capacity() * sizeof(wchar_t)); }
};

void DecodeUtf16(const char *ticket, DecodedTicket &t) {
  size_t size = 0;
  while (ticket[size] != '\0' || ticket[size + 1] != '\0') size += 2;  // up to the zero unit
  t.units.resize(size / 2);
  winapi::Utf16Unpack(ticket, t.units.size(), t.units.data());
  t.at.reserve(t.units.size() + 1);
  for (size_t k = 0; k <= t.units.size(); ++k) t.at.push_back(2 * k);
}

// Only ASCII and the reader's two white-space characters beyond it (U+0085,
// U+2028) can take part in the markup the filter looks at, so every other
// byte of a UTF-8 ticket is one unit of no meaning here. (The reader refuses
// a ticket with a byte sequence that is no UTF-8.)
void DecodeUtf8(const char *ticket, DecodedTicket &t) {
  const size_t size = std::strlen(ticket);
  // Room for every unit at once: growing would free blocks of ticket text.
  t.units.reserve(size);
  t.at.reserve(size + 1);
  size_t at = 0;
  while (at < size) {
    const unsigned char byte = static_cast<unsigned char>(ticket[at]);
    wchar_t unit = byte < 0x80 ? static_cast<wchar_t>(byte) : 0xFFFD;
    size_t length = 1;
    if (std::strncmp(ticket + at, "\xC2\x85", 2) == 0) {
      unit = 0x85;
      length = 2;
    } else if (std::strncmp(ticket + at, "\xE2\x80\xA8", 3) == 0) {
      unit = 0x2028;
      length = 3;
    }
    t.units.push_back(unit);
    t.at.push_back(at);
    at += length;
  }
  t.at.push_back(size);
}

wchar_t Lower(wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool SameNoCase(View a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(static_cast<wchar_t>(static_cast<unsigned char>(b[i])))) return false;
  return true;
}

View LocalPart(View name) {
  const size_t colon = name.rfind(L':');
  return colon == View::npos ? name : name.substr(colon + 1);
}

bool StartsWith(View s, size_t i, View prefix) { return s.substr(i, prefix.size()) == prefix; }

// The end of the tag that starts at i (one past its '>'), quotes in
// attribute values respected; npos when the text ends first.
size_t TagEnd(View s, size_t i) {
  wchar_t quote = 0;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (quote) {
      if (s[j] == quote) quote = 0;
    } else if (s[j] == L'"' || s[j] == L'\'') {
      quote = s[j];
    } else if (s[j] == L'>') {
      return j + 1;
    }
  }
  return View::npos;
}

// The qualified name of a start or end tag.
View TagName(View tag) {
  size_t b = tag[1] == L'/' ? 2 : 1, e = b;
  while (e < tag.size() && !xmlReader::isSpace(tag[e]) && tag[e] != L'/' && tag[e] != L'>') ++e;
  return tag.substr(b, e - b);
}

// The value of the attribute "name" of a start tag as written, or empty.
View NameAttribute(View tag) {
  size_t i = 1 + TagName(tag).size();
  while (i < tag.size()) {
    while (i < tag.size() && xmlReader::isSpace(tag[i])) ++i;
    const size_t b = i;
    while (i < tag.size() && tag[i] != L'=' && !xmlReader::isSpace(tag[i]) && tag[i] != L'>' && tag[i] != L'/')
      ++i;
    const View attr = tag.substr(b, i - b);
    while (i < tag.size() && xmlReader::isSpace(tag[i])) ++i;
    if (i >= tag.size() || tag[i] != L'=') {
      if (i == b) ++i;  // '/' or '>'
      continue;
    }
    ++i;
    while (i < tag.size() && xmlReader::isSpace(tag[i])) ++i;
    if (i >= tag.size() || (tag[i] != L'"' && tag[i] != L'\'')) continue;
    const wchar_t quote = tag[i++];
    const size_t v = i;
    while (i < tag.size() && tag[i] != quote) ++i;
    const View value = tag.substr(v, i - v);
    ++i;
    if (attr == L"name") return value;
  }
  return {};
}

// An attribute value with its references expanded as the reader expands
// them; one the reader refuses stays as written (the reader then refuses
// the whole ticket).
std::wstring Expanded(View value) {
  std::wstring out;
  const wchar_t *end = value.data() + value.size();
  for (const wchar_t *r = value.data(); r < end;) {
    wchar_t units[2];
    const wchar_t *past = nullptr;
    const uint32_t n = *r == L'&' ? xmlReader::decodeReference(r, end, units, &past) : 0;
    if (n != 0) {
      out.append(units, n);
      r = past;
    } else {
      out.push_back(*r++);
    }
  }
  return out;
}

bool IsSecretParameter(View tag) {
  if (!SameNoCase(LocalPart(TagName(tag)), "ParameterInit")) return false;
  const std::wstring name = Expanded(NameAttribute(tag));
  for (const char *secret : kSecretParameters)
    if (SameNoCase(LocalPart(name), secret)) return true;
  return false;
}

// Ranges of units [first, end) to take out, in order.
class Cuts {
 public:
  void Add(size_t first, size_t end) {
    if (first >= end) return;
    if (!ranges_.empty() && ranges_.back().second == first) {
      ranges_.back().second = end;
    } else {
      ranges_.emplace_back(first, end);
    }
  }
  const std::vector<std::pair<size_t, size_t>> &ranges() const { return ranges_; }

 private:
  std::vector<std::pair<size_t, size_t>> ranges_;
};

// The content of every secret parameter: its text, comments and unfinished
// tags; the tags of elements inside it stay.
Cuts SecretContent(View in) {
  Cuts cuts;
  std::wstring secret;  // the open secret element's qualified name
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != L'<') {
      size_t next = in.find(L'<', i);
      if (next == View::npos) next = in.size();
      if (!secret.empty()) cuts.Add(i, next);
      i = next;
      continue;
    }
    // Markup. A construct the text does not close runs to its end.
    auto upTo = [&](View close) {
      const size_t at = in.find(close, i);
      return at == View::npos ? in.size() : at + close.size();
    };
    if (StartsWith(in, i, L"<![CDATA[")) {
      const size_t end = upTo(L"]]>");
      if (!secret.empty()) cuts.Add(i, end);
      i = end;
      continue;
    }
    size_t end = StartsWith(in, i, L"<!--") ? upTo(L"-->")
                 : StartsWith(in, i, L"<?") ? upTo(L"?>")
                 : StartsWith(in, i, L"<!")  ? upTo(L">")
                                             : TagEnd(in, i);
    if (end == View::npos) end = in.size();
    const View tag = in.substr(i, end - i);
    const bool element = tag.size() > 1 && tag[1] != L'!' && tag[1] != L'?';
    if (element && tag.back() == L'>') {
      const bool closing = tag[1] == L'/';
      const bool empty = tag.size() >= 2 && tag[tag.size() - 2] == L'/';
      if (secret.empty()) {
        if (!closing && !empty && IsSecretParameter(tag)) secret = std::wstring(TagName(tag));
      } else if (closing && TagName(tag) == View(secret)) {
        secret.clear();
      }
    } else if (!secret.empty()) {
      cuts.Add(i, end);  // an unfinished tag inside a secret goes with it
    }
    i = end;
  }
  return cuts;
}

// The ticket's bytes without those of the cut units.
std::string WithoutSecrets(const char *ticket, const DecodedTicket &t) {
  std::string out;
  out.reserve(t.at.back());  // the copy never grows, so it frees no text
  size_t kept = 0;  // the bytes before it are done
  const Cuts cuts = SecretContent(t.units);
  for (const auto &[first, end] : cuts.ranges()) {
    out.append(ticket + kept, t.at[first] - kept);
    kept = t.at[end];
  }
  out.append(ticket + kept, t.at.back() - kept);
  return out;
}

}  // namespace

std::string ConnectorTicketWithoutSecrets(const char *ticket) {
  if (ticket == nullptr) return {};
  DecodedTicket t;
  DecodeUtf8(ticket, t);
  return WithoutSecrets(ticket, t);
}

std::string ConnectorTicketWithoutSecretsUtf16(const char *ticket) {
  if (ticket == nullptr) return {};
  DecodedTicket t;
  DecodeUtf16(ticket, t);
  return WithoutSecrets(ticket, t);
}
