// The registry as one in-memory tree, with REGEDIT4 text in and out.
#include "winapi/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "winapi/ansi.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"
#include "winapi/winconfig.h"

#define ERROR_KEY_DELETED 1018L

using winapi::SystemHeapScope;

namespace {

bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

std::wstring Fold(std::wstring_view name) {
  std::wstring folded(name);
  for (wchar_t &c : folded)
    if (c >= L'A' && c <= L'Z') c = wchar_t(c + 32);
  return folded;
}

struct Value {
  std::wstring name;
  DWORD type;
  // String types keep their UTF-16 units, the others their bytes; either
  // way the bytes as Windows stores them (units little-endian).
  std::string bytes;
};

// A key's last-write time moves with every change of its values and with
// its creation; it never goes back, and two changes in a row always differ.
uint64_t NextWriteTime(uint64_t previous) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  return ticks > previous ? ticks : previous + 1;
}

struct Key {
  std::wstring name;
  std::map<std::wstring, std::shared_ptr<Key>> subkeys;  // by folded name
  std::vector<Value> values;
  bool deleted = false;
  uint64_t lastWrite = NextWriteTime(0);

  void Touch() { lastWrite = NextWriteTime(lastWrite); }

  Value *FindValue(std::wstring_view valueName) {
    std::wstring folded = Fold(valueName);
    for (Value &v : values)
      if (Fold(v.name) == folded) return &v;
    return nullptr;
  }
};

struct Registry {
  std::recursive_mutex lock;
  std::shared_ptr<Key> machine, user, users;
  bool loaded = false;  // the RIX_REGISTRY file has been read (or is not wanted)
  Registry() { Clear(); }
  void Clear() {
    machine = std::make_shared<Key>();
    machine->name = L"HKEY_LOCAL_MACHINE";
    user = std::make_shared<Key>();
    user->name = L"HKEY_CURRENT_USER";
    users = std::make_shared<Key>();
    users->name = L"HKEY_USERS";
  }
};

Registry &Reg() { return winapi::SystemStatic<Registry>(); }

LONG LoadText(Registry &reg, const std::string &text);

// A whole file of this machine; 0, or the errno of the failed open.
int ReadWholeFile(const char *path, std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errno ? errno : EIO;
  std::stringstream content;
  content << in.rdbuf();
  text = content.str();
  return 0;
}

void EnsureLoaded(Registry &reg) {
  if (reg.loaded) return;
  reg.loaded = true;
  const char *path = getenv("RIX_REGISTRY");
  std::string text;
  if (!path || !*path || ReadWholeFile(path, text) != 0) return;
  LoadText(reg, text);
}

class KeyHandle : public winapi::KernelObject {
 public:
  std::shared_ptr<Key> key;
  REGSAM access = 0;
};

std::vector<std::wstring> SplitPath(std::wstring_view path) {
  std::vector<std::wstring> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find(L'\\', at);
    if (end == std::wstring_view::npos) end = path.size();
    if (end > at) parts.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, std::wstring_view path, bool create,
                          bool *created);

// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes, made on first use.
std::shared_ptr<Key> ClassesRoot(Registry &reg) {
  return Walk(reg.machine, L"SOFTWARE\\Classes", true, nullptr);
}

// The key a handle names, with the access it was opened with; predefined
// roots have every right.
LONG Resolve(Registry &reg, HKEY hkey, std::shared_ptr<Key> &key, REGSAM &access) {
  access = KEY_ALL_ACCESS;
  if (hkey == HKEY_LOCAL_MACHINE) {
    key = reg.machine;
  } else if (hkey == HKEY_CURRENT_USER) {
    key = reg.user;
  } else if (hkey == HKEY_USERS) {
    key = reg.users;
  } else if (hkey == HKEY_CLASSES_ROOT) {
    key = ClassesRoot(reg);
  } else {
    auto handle = winapi::HandleGetAs<KeyHandle>(reinterpret_cast<HANDLE>(hkey));
    if (!handle) return ERROR_INVALID_HANDLE;
    key = handle->key;
    access = handle->access;
  }
  if (key->deleted) return ERROR_KEY_DELETED;
  return ERROR_SUCCESS;
}

std::shared_ptr<Key> Walk(std::shared_ptr<Key> key, std::wstring_view path, bool create,
                          bool *created) {
  if (created) *created = false;
  for (const std::wstring &part : SplitPath(path)) {
    auto found = key->subkeys.find(Fold(part));
    if (found == key->subkeys.end()) {
      if (!create) return nullptr;
      auto child = std::make_shared<Key>();
      child->name = part;
      key->subkeys[Fold(part)] = child;
      if (created) *created = true;
      key = child;
    } else {
      key = found->second;
    }
  }
  return key;
}

// Runs body(key, access) on the key a handle names, under the registry's
// lock, once the RIX_REGISTRY file is in.
template <class F>
LONG OnKey(HKEY hkey, F body) {
  Registry &reg = Reg();
  std::lock_guard<std::recursive_mutex> guard(reg.lock);
  EnsureLoaded(reg);
  std::shared_ptr<Key> key;
  REGSAM access;
  LONG error = Resolve(reg, hkey, key, access);
  if (error) return error;
  return body(key, access);
}

using Subkeys = std::map<std::wstring, std::shared_ptr<Key>>;

// The key the path parts (at least one) name below key: its parent and its
// entry there; false when it or a key on the way is missing.
bool FindSubkey(std::shared_ptr<Key> key, const std::vector<std::wstring> &parts,
                std::shared_ptr<Key> &parent, Subkeys::iterator &entry) {
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto found = key->subkeys.find(Fold(parts[i]));
    if (found == key->subkeys.end()) return false;
    key = found->second;
  }
  entry = key->subkeys.find(Fold(parts.back()));
  if (entry == key->subkeys.end()) return false;
  parent = std::move(key);
  return true;
}

// Takes a key out of the tree; handles still open on it see it deleted.
void DetachSubkey(Key &parent, Subkeys::iterator entry) {
  entry->second->deleted = true;
  parent.subkeys.erase(entry);
}

bool EraseValue(Key &key, std::wstring_view name) {
  std::wstring folded = Fold(name);
  for (auto it = key.values.begin(); it != key.values.end(); ++it) {
    if (Fold(it->name) == folded) {
      key.values.erase(it);
      return true;
    }
  }
  return false;
}

// A handle on key; the WOW64 view bits are no right of their own.
LONG NewHandle(std::shared_ptr<Key> key, REGSAM access, PHKEY result) {
  auto handle = std::make_shared<KeyHandle>();
  handle->key = std::move(key);
  handle->access = access & ~REGSAM(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  HANDLE h = winapi::HandleInsert(handle);
  if (!h) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(h);
  return ERROR_SUCCESS;
}

// A key or value name of an A function; null is the empty name.
std::wstring AnsiName(const char *name) {
  return name ? winapi::AnsiToWide(name) : std::wstring();
}

template <class T>
LONG Guarded(T body) {
  SystemHeapScope heap;
  try {
    return body();
  } catch (...) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
}

// Copies value data out under Windows' size contract.
LONG CopyOut(const std::string &out, LPBYTE data, LPDWORD dataSize) {
  if (data && !dataSize) return ERROR_INVALID_PARAMETER;
  if (!dataSize) return ERROR_SUCCESS;
  if (!data) {
    *dataSize = DWORD(out.size());
    return ERROR_SUCCESS;
  }
  if (*dataSize < out.size()) {
    *dataSize = DWORD(out.size());
    return ERROR_MORE_DATA;
  }
  if (!out.empty()) memcpy(data, out.data(), out.size());
  *dataSize = DWORD(out.size());
  return ERROR_SUCCESS;
}

// The data as a W function (string units as wchar_t elements) or an A
// function (ANSI bytes) hands it out.
std::string DataForm(const Value &value, bool wide) {
  if (!IsStringType(value.type)) return value.bytes;
  std::wstring units = winapi::Utf16UnpackString(value.bytes.data(), value.bytes.size());
  if (!wide) return winapi::WideToAnsi(units);
  return std::string(reinterpret_cast<const char *>(units.data()), units.size() * sizeof(wchar_t));
}

LONG SetValue(HKEY hkey, std::wstring_view name, DWORD type, std::string bytes) {
  return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM access) -> LONG {
    if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
    if (Value *existing = key->FindValue(name)) {
      existing->type = type;
      existing->bytes = std::move(bytes);
    } else {
      key->values.push_back(Value{std::wstring(name), type, std::move(bytes)});
    }
    key->Touch();
    return ERROR_SUCCESS;
  });
}

LONG QueryValue(HKEY hkey, std::wstring_view name, LPDWORD type, LPBYTE data, LPDWORD dataSize,
                bool wide) {
  return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM access) -> LONG {
    if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (data && !dataSize) return ERROR_INVALID_PARAMETER;
    Value *value = key->FindValue(name);
    if (!value) return ERROR_FILE_NOT_FOUND;
    if (type) *type = value->type;
    return CopyOut(DataForm(*value, wide), data, dataSize);
  });
}

}  // namespace

extern "C" LSTATUS WINAPI RegOpenKeyExW(HKEY hkey, LPCWSTR subKey, DWORD, REGSAM access,
                                        PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &parent, REGSAM) -> LONG {
      std::shared_ptr<Key> key = Walk(parent, subKey ? subKey : L"", false, nullptr);
      if (!key) return ERROR_FILE_NOT_FOUND;
      return NewHandle(key, access, result);
    });
  });
}

extern "C" LSTATUS WINAPI RegOpenKeyExA(HKEY hkey, LPCSTR subKey, DWORD options, REGSAM access,
                                        PHKEY result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    return RegOpenKeyExW(hkey, AnsiName(subKey).c_str(), options, access, result);
  });
}

extern "C" LSTATUS WINAPI RegCreateKeyExW(HKEY hkey, LPCWSTR subKey, DWORD, LPWSTR, DWORD,
                                          REGSAM access, struct _SECURITY_ATTRIBUTES *,
                                          PHKEY result, LPDWORD disposition) {
  if (!result || !subKey) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM parentAccess) -> LONG {
      bool created = false;
      std::shared_ptr<Key> existing = Walk(key, subKey, false, nullptr);
      if (!existing) {
        if (!(parentAccess & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
        existing = Walk(key, subKey, true, &created);
      }
      if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
      return NewHandle(existing, access, result);
    });
  });
}

extern "C" LSTATUS WINAPI RegQueryValueExW(HKEY hkey, LPCWSTR valueName, LPDWORD, LPDWORD type,
                                           LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LONG {
    return QueryValue(hkey, valueName ? valueName : L"", type, data, dataSize, true);
  });
}

extern "C" LSTATUS WINAPI RegQueryValueExA(HKEY hkey, LPCSTR valueName, LPDWORD, LPDWORD type,
                                           LPBYTE data, LPDWORD dataSize) {
  return Guarded([&]() -> LONG {
    return QueryValue(hkey, AnsiName(valueName), type, data, dataSize, false);
  });
}

// RegSetValueEx of either form: the caller's data as kept, string types as
// the UTF-16 units that units makes of it, other types as they are.
template <class Units>
LONG SetValueData(HKEY hkey, std::wstring_view name, DWORD type, const BYTE *data,
                  DWORD dataSize, Units units) {
  if (!data && dataSize) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    std::string bytes;
    if (IsStringType(type)) {
      bytes = winapi::Utf16PackString(units());
    } else if (dataSize) {
      bytes.assign(reinterpret_cast<const char *>(data), dataSize);
    }
    return SetValue(hkey, name, type, std::move(bytes));
  });
}

extern "C" LSTATUS WINAPI RegSetValueExW(HKEY hkey, LPCWSTR valueName, DWORD, DWORD type,
                                         const BYTE *data, DWORD dataSize) {
  return SetValueData(hkey, valueName ? valueName : L"", type, data, dataSize, [&] {
    return std::wstring_view(reinterpret_cast<const wchar_t *>(data), dataSize / sizeof(wchar_t));
  });
}

extern "C" LSTATUS WINAPI RegSetValueExA(HKEY hkey, LPCSTR valueName, DWORD, DWORD type,
                                         const BYTE *data, DWORD dataSize) {
  return Guarded([&]() -> LONG {
    return SetValueData(hkey, AnsiName(valueName), type, data, dataSize, [&] {
      return winapi::AnsiToWide(std::string_view(reinterpret_cast<const char *>(data), dataSize));
    });
  });
}

extern "C" LSTATUS WINAPI RegDeleteValueW(HKEY hkey, LPCWSTR valueName) {
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM access) -> LONG {
      if (!(access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
      if (!EraseValue(*key, valueName ? valueName : L"")) return ERROR_FILE_NOT_FOUND;
      key->Touch();
      return ERROR_SUCCESS;
    });
  });
}

extern "C" LSTATUS WINAPI RegDeleteKeyW(HKEY hkey, LPCWSTR subKey) {
  if (!subKey) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM) -> LONG {
      std::vector<std::wstring> parts = SplitPath(subKey);
      if (parts.empty()) return ERROR_INVALID_PARAMETER;
      std::shared_ptr<Key> parent;
      Subkeys::iterator entry;
      if (!FindSubkey(key, parts, parent, entry)) return ERROR_FILE_NOT_FOUND;
      if (!entry->second->subkeys.empty()) return ERROR_ACCESS_DENIED;
      DetachSubkey(*parent, entry);
      return ERROR_SUCCESS;
    });
  });
}

extern "C" LSTATUS WINAPI RegEnumKeyExW(HKEY hkey, DWORD index, LPWSTR name, LPDWORD nameLength,
                                        LPDWORD, LPWSTR keyClass, LPDWORD classLength,
                                        PFILETIME lastWriteTime) {
  if (!name || !nameLength) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM access) -> LONG {
      if (!(access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
      if (index >= key->subkeys.size()) return ERROR_NO_MORE_ITEMS;
      auto it = key->subkeys.begin();
      std::advance(it, index);
      const std::wstring &subName = it->second->name;
      if (*nameLength < subName.size() + 1) return ERROR_MORE_DATA;
      memcpy(name, subName.c_str(), (subName.size() + 1) * sizeof(wchar_t));
      *nameLength = DWORD(subName.size());
      if (keyClass && classLength && *classLength) keyClass[0] = 0;
      if (classLength) *classLength = 0;
      if (lastWriteTime) {
        uint64_t ticks = it->second->lastWrite;
        *lastWriteTime = FILETIME{DWORD(ticks), DWORD(ticks >> 32)};
      }
      return ERROR_SUCCESS;
    });
  });
}

extern "C" LSTATUS WINAPI RegEnumValueW(HKEY hkey, DWORD index, LPWSTR valueName,
                                        LPDWORD valueNameLength, LPDWORD, LPDWORD type,
                                        LPBYTE data, LPDWORD dataSize) {
  if (!valueName || !valueNameLength) return ERROR_INVALID_PARAMETER;
  return Guarded([&]() -> LONG {
    return OnKey(hkey, [&](const std::shared_ptr<Key> &key, REGSAM access) -> LONG {
      if (!(access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
      if (index >= key->values.size()) return ERROR_NO_MORE_ITEMS;
      const Value &value = key->values[index];
      if (*valueNameLength < value.name.size() + 1) return ERROR_MORE_DATA;
      LONG copied = CopyOut(DataForm(value, true), data, dataSize);
      if (copied != ERROR_SUCCESS && copied != ERROR_MORE_DATA) return copied;
      memcpy(valueName, value.name.c_str(), (value.name.size() + 1) * sizeof(wchar_t));
      *valueNameLength = DWORD(value.name.size());
      if (type) *type = value.type;
      return copied;
    });
  });
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY hkey) {
  ULONG_PTR value = reinterpret_cast<ULONG_PTR>(hkey);
  if (value >= 0x80000000UL && value <= 0x80000006UL) return ERROR_SUCCESS;
  if (!winapi::HandleGetAs<KeyHandle>(reinterpret_cast<HANDLE>(hkey))) return ERROR_INVALID_HANDLE;
  return winapi::HandleRemove(reinterpret_cast<HANDLE>(hkey)) ? ERROR_SUCCESS
                                                              : ERROR_INVALID_HANDLE;
}

// ---------------------------------------------------------------------------
// REGEDIT4 text.

namespace {

std::shared_ptr<Key> RootByName(Registry &reg, std::wstring_view name) {
  std::wstring folded = Fold(name);
  if (folded == L"hkey_local_machine" || folded == L"hklm") return reg.machine;
  if (folded == L"hkey_current_user" || folded == L"hkcu") return reg.user;
  if (folded == L"hkey_users" || folded == L"hku") return reg.users;
  if (folded == L"hkey_classes_root" || folded == L"hkcr") return ClassesRoot(reg);
  return nullptr;
}

// The file's text as wide units: UTF-16 with its mark, UTF-8 (with or
// without its mark) when it decodes as such, else Windows-1252.
std::wstring DecodeText(const std::string &raw) {
  if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE)
    return winapi::Utf16UnpackString(raw.data() + 2, raw.size() - 2);
  std::string_view body(raw);
  if (body.size() >= 3 && body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
  std::wstring wide;
  if (winapi::Utf8ToUtf16(body, wide, true)) return wide;
  return winapi::AnsiToWide(body);
}

// Bytes of narrow text inside hex(N) of a REGEDIT4 file, as UTF-16 units.
std::string NarrowHexToUnits(const std::string &bytes) {
  std::wstring wide;
  if (!winapi::Utf8ToUtf16(bytes, wide, true)) wide = winapi::AnsiToWide(bytes);
  return winapi::Utf16PackString(wide);
}

bool ParseQuoted(std::wstring_view line, size_t &at, std::wstring &out) {
  if (at >= line.size() || line[at] != L'"') return false;
  ++at;
  out.clear();
  while (at < line.size()) {
    wchar_t c = line[at++];
    if (c == L'"') return true;
    if (c == L'\\' && at < line.size()) c = line[at++];
    out += c;
  }
  return false;
}

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

bool ParseHexBytes(std::wstring_view text, std::string &out) {
  out.clear();
  int pending = -1;
  for (wchar_t c : text) {
    if (c == L',' || c == L' ' || c == L'\t') {
      if (pending >= 0) out += char(pending);
      pending = -1;
      continue;
    }
    int d = HexDigit(c);
    if (d < 0) return false;
    if (pending < 0) {
      pending = d;
    } else if (pending < 16) {
      pending = pending * 16 + d + 0x100;  // mark two digits seen
    } else {
      return false;
    }
  }
  if (pending >= 0) out += char(pending);
  return true;
}

LONG LoadText(Registry &reg, const std::string &raw) {
  std::wstring text = DecodeText(raw);
  // Lines, with "\" continuations of hex data joined.
  std::vector<std::wstring> lines;
  std::wstring current;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(L'\n', at);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    if (!current.empty()) {
      size_t first = line.find_first_not_of(L" \t");
      line = first == std::wstring::npos ? std::wstring() : line.substr(first);
    }
    current += line;
    if (!current.empty() && current.back() == L'\\' && current.find(L"=hex") != std::wstring::npos) {
      current.pop_back();
      continue;
    }
    lines.push_back(std::move(current));
    current.clear();
  }
  size_t first = 0;
  while (first < lines.size() && lines[first].find_first_not_of(L" \t") == std::wstring::npos)
    ++first;
  if (first >= lines.size()) return ERROR_INVALID_DATA;
  bool version5;
  if (lines[first] == L"REGEDIT4")
    version5 = false;
  else if (lines[first] == L"Windows Registry Editor Version 5.00")
    version5 = true;
  else
    return ERROR_INVALID_DATA;
  std::shared_ptr<Key> key;
  LONG result = ERROR_SUCCESS;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    std::wstring_view line = lines[i];
    size_t lead = line.find_first_not_of(L" \t");
    if (lead == std::wstring_view::npos) continue;
    line.remove_prefix(lead);
    if (line[0] == L';') continue;
    if (line[0] == L'[') {
      size_t close = line.rfind(L']');
      if (close == std::wstring_view::npos) return ERROR_INVALID_DATA;
      std::wstring_view path = line.substr(1, close - 1);
      bool remove = !path.empty() && path[0] == L'-';
      if (remove) path.remove_prefix(1);
      size_t slash = path.find(L'\\');
      std::shared_ptr<Key> root = RootByName(reg, path.substr(0, slash));
      if (!root) {
        key = nullptr;
        result = ERROR_BADKEY;
        continue;
      }
      std::wstring_view rest = slash == std::wstring_view::npos ? std::wstring_view() : path.substr(slash + 1);
      if (remove) {
        std::vector<std::wstring> parts = SplitPath(rest);
        key = nullptr;
        std::shared_ptr<Key> parent;
        Subkeys::iterator entry;
        if (!parts.empty() && FindSubkey(root, parts, parent, entry)) DetachSubkey(*parent, entry);
        continue;
      }
      bool created;
      key = Walk(root, rest, true, &created);
      continue;
    }
    if (!key) continue;  // values of a key that was refused or removed
    std::wstring name;
    size_t pos = 0;
    if (line[0] == L'@') {
      pos = 1;
    } else if (!ParseQuoted(line, pos, name)) {
      return ERROR_INVALID_DATA;
    }
    while (pos < line.size() && line[pos] == L' ') ++pos;
    if (pos >= line.size() || line[pos] != L'=') return ERROR_INVALID_DATA;
    ++pos;
    while (pos < line.size() && line[pos] == L' ') ++pos;
    std::wstring_view data = line.substr(pos);
    Value value{name, REG_SZ, {}};
    if (data == L"-") {
      EraseValue(*key, name);
      continue;
    }
    if (!data.empty() && data[0] == L'"') {
      size_t q = 0;
      std::wstring text;
      if (!ParseQuoted(data, q, text)) return ERROR_INVALID_DATA;
      text += L'\0';
      value.bytes = winapi::Utf16PackString(text);
    } else if (data.substr(0, 6) == L"dword:") {
      std::wstring_view digits = data.substr(6);
      if (digits.empty() || digits.size() > 8) return ERROR_INVALID_DATA;
      uint32_t number = 0;
      for (wchar_t c : digits) {
        int d = HexDigit(c);
        if (d < 0) return ERROR_INVALID_DATA;
        number = number * 16 + uint32_t(d);
      }
      value.type = REG_DWORD;
      value.bytes.assign(reinterpret_cast<const char *>(&number), 4);
    } else if (data.substr(0, 3) == L"hex") {
      std::wstring_view rest = data.substr(3);
      DWORD type = REG_BINARY;
      if (!rest.empty() && rest[0] == L'(') {
        size_t close = rest.find(L')');
        if (close == std::wstring_view::npos) return ERROR_INVALID_DATA;
        type = 0;
        for (wchar_t c : rest.substr(1, close - 1)) {
          int d = HexDigit(c);
          if (d < 0) return ERROR_INVALID_DATA;
          type = type * 16 + DWORD(d);
        }
        rest.remove_prefix(close + 1);
      }
      if (rest.empty() || rest[0] != L':') return ERROR_INVALID_DATA;
      std::string bytes;
      if (!ParseHexBytes(rest.substr(1), bytes)) return ERROR_INVALID_DATA;
      value.type = type;
      value.bytes = (IsStringType(type) && !version5) ? NarrowHexToUnits(bytes) : bytes;
    } else {
      return ERROR_INVALID_DATA;
    }
    if (Value *existing = key->FindValue(name)) {
      *existing = std::move(value);
    } else {
      key->values.push_back(std::move(value));
    }
    key->Touch();
  }
  return result;
}

std::string Utf8Of(std::wstring_view wide) {
  std::string out;
  winapi::Utf16ToUtf8(wide, out);
  return out;
}

std::string Quote(std::wstring_view text) {
  std::string out = "\"";
  for (char c : Utf8Of(text)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char kHex[] = "0123456789abcdef";

std::string HexList(const std::string &bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ',';
    out += kHex[uint8_t(bytes[i]) >> 4];
    out += kHex[uint8_t(bytes[i]) & 15];
  }
  return out;
}

void SaveKey(const Key &key, const std::wstring &path, std::string &out) {
  out += "[" + Utf8Of(path) + "]\r\n";
  for (const Value &value : key.values) {
    out += value.name.empty() ? std::string("@") : Quote(value.name);
    out += "=";
    std::wstring units = winapi::Utf16UnpackString(value.bytes.data(), value.bytes.size());
    if (value.type == REG_SZ && !units.empty() && units.back() == 0 &&
        units.find(L'\0') == units.size() - 1) {
      units.pop_back();
      out += Quote(units);
    } else if (value.type == REG_DWORD && value.bytes.size() == 4) {
      uint32_t number;
      memcpy(&number, value.bytes.data(), 4);
      out += "dword:";
      for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(number >> shift) & 15];
    } else if (value.type == REG_BINARY) {
      out += "hex:" + HexList(value.bytes);
    } else {
      out += "hex(";
      out += kHex[value.type & 15];
      out += "):";
      // Narrow text in a REGEDIT4 file; UTF-8 keeps every character.
      out += HexList(IsStringType(value.type) ? Utf8Of(units) : value.bytes);
    }
    out += "\r\n";
  }
  out += "\r\n";
  for (const auto &entry : key.subkeys) SaveKey(*entry.second, path + L"\\" + entry.second->name, out);
}

}  // namespace

namespace winconfig {

LONG RegistrySetValue(HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD type,
                      const void *data, DWORD bytes) {
  HKEY key;
  LONG error = RegCreateKeyExW(root, subKey ? subKey : L"", 0, nullptr, 0, KEY_ALL_ACCESS,
                               nullptr, &key, nullptr);
  if (error) return error;
  error = RegSetValueExW(key, name, 0, type, static_cast<const BYTE *>(data), bytes);
  RegCloseKey(key);
  return error;
}

LONG RegistrySetString(HKEY root, const wchar_t *subKey, const wchar_t *name,
                       const wchar_t *value) {
  return RegistrySetValue(root, subKey, name, REG_SZ, value,
                          DWORD((wcslen(value) + 1) * sizeof(wchar_t)));
}

LONG RegistrySetDword(HKEY root, const wchar_t *subKey, const wchar_t *name, DWORD value) {
  return RegistrySetValue(root, subKey, name, REG_DWORD, &value, sizeof(value));
}

LONG RegistryDeleteTree(HKEY root, const wchar_t *subKey) {
  return Guarded([&]() -> LONG {
    return OnKey(root, [&](const std::shared_ptr<Key> &key, REGSAM) -> LONG {
      std::vector<std::wstring> parts = SplitPath(subKey ? subKey : L"");
      if (parts.empty()) {
        key->subkeys.clear();
        key->values.clear();
        return ERROR_SUCCESS;
      }
      std::shared_ptr<Key> parent;
      Subkeys::iterator entry;
      if (!FindSubkey(key, parts, parent, entry)) return ERROR_FILE_NOT_FOUND;
      DetachSubkey(*parent, entry);
      return ERROR_SUCCESS;
    });
  });
}

void RegistryClear() {
  SystemHeapScope heap;
  Registry &reg = Reg();
  std::lock_guard<std::recursive_mutex> guard(reg.lock);
  for (auto *root : {&reg.machine, &reg.user, &reg.users}) (*root)->deleted = true;
  reg.Clear();
  reg.loaded = true;
}

// Back to a fresh process: empty, and the RIX_REGISTRY file loads again.
void RegistryReset() {
  RegistryClear();
  Registry &reg = Reg();
  std::lock_guard<std::recursive_mutex> guard(reg.lock);
  reg.loaded = false;
}

LONG RegistryLoadText(const std::string &text) {
  return Guarded([&]() -> LONG {
    Registry &reg = Reg();
    std::lock_guard<std::recursive_mutex> guard(reg.lock);
    EnsureLoaded(reg);
    return LoadText(reg, text);
  });
}

LONG RegistryLoadFile(const char *hostPath) {
  return Guarded([&]() -> LONG {
    if (!hostPath) return ERROR_INVALID_PARAMETER;
    std::string text;
    if (int error = ReadWholeFile(hostPath, text))
      return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_CANTREAD;
    return RegistryLoadText(text);
  });
}

std::string RegistrySaveText() {
  SystemHeapScope heap;
  Registry &reg = Reg();
  std::lock_guard<std::recursive_mutex> guard(reg.lock);
  EnsureLoaded(reg);
  std::string out = "REGEDIT4\r\n\r\n";
  for (const auto &root : {reg.machine, reg.user, reg.users})
    for (const auto &entry : root->subkeys)
      SaveKey(*entry.second, root->name + L"\\" + entry.second->name, out);
  return out;
}

LONG RegistrySaveFile(const char *hostPath) {
  return Guarded([&]() -> LONG {
    if (!hostPath) return ERROR_INVALID_PARAMETER;
    std::string text = RegistrySaveText();
    int fd = open(hostPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return ERROR_CANTWRITE;
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        close(fd);
        return ERROR_CANTWRITE;
      }
      done += size_t(n);
    }
    close(fd);
    return ERROR_SUCCESS;
  });
}

}  // namespace winconfig
