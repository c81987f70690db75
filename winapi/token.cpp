// Access tokens and impersonation.
#include "winapi/token.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/utf16.h"

namespace winapi {
namespace {

const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(LONG_PTR(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(LONG_PTR(-2));

// One handle's token: access rights belong to the handle, so every handle
// has its own record (a duplicate is a new token of the same user).
class Token : public KernelObject {
 public:
  Token(std::wstring user_, TOKEN_TYPE type_, SECURITY_IMPERSONATION_LEVEL level_,
        DWORD access_)
      : user(std::move(user_)), type(type_), level(level_), access(access_) {}
  const std::wstring user;
  const TOKEN_TYPE type;
  const SECURITY_IMPERSONATION_LEVEL level;
  const DWORD access;
};

struct ProcessUser {
  std::mutex lock;
  bool fixed = false;
  std::wstring user;
};

ProcessUser &TheProcessUser() { return SystemStatic<ProcessUser>(); }

// One entry per impersonation the thread has not reverted yet.
struct Impersonation {
  std::wstring user;
  SECURITY_IMPERSONATION_LEVEL level;
};

std::vector<Impersonation> &ThreadStack() {
  thread_local std::vector<Impersonation> stack;
  return stack;
}

std::wstring MachineLoginName() {
  std::string name;
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd *found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && found->pw_name[0])
    name = found->pw_name;
  else
    name = "uid" + std::to_string(unsigned(geteuid()));
  std::wstring wide;
  Utf8ToUtf16(name, wide);
  return wide;
}

// All rights a handle can hold, with MAXIMUM_ALLOWED and the generic
// bits read as "everything".
DWORD GrantedAccess(DWORD desired, DWORD fallback) {
  if (desired == 0) return fallback;
  if (desired & (MAXIMUM_ALLOWED | 0xF0000000UL)) return TOKEN_ALL_ACCESS;
  return desired & TOKEN_ALL_ACCESS;
}

bool ValidLevel(SECURITY_IMPERSONATION_LEVEL level) {
  return level >= SecurityAnonymous && level <= SecurityDelegation;
}

// The user is copied here, on the system's heap: a copy made by the
// caller would come from the module's heap and could throw through the API.
BOOL NewHandle(const std::wstring &user, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
               DWORD access, PHANDLE out) {
  SystemHeapScope heap;
  std::shared_ptr<Token> token;
  try {
    token = std::make_shared<Token>(user, type, level, access);
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  HANDLE handle = HandleInsert(std::move(token));
  if (!handle) return FALSE;
  *out = handle;
  return TRUE;
}

BOOL Push(const Token &token) {
  SystemHeapScope heap;
  try {
    ThreadStack().push_back({token.user, token.level});
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

void Pop() {
  std::vector<Impersonation> &stack = ThreadStack();
  if (!stack.empty()) stack.pop_back();
}

// A host in another module (the test host program loads the module with
// dlopen, so each holds its own handle table) names the tokens it hands
// over in RIX_HOST_TOKENS: "HANDLE=user[;HANDLE=user...]", the handle value
// in hexadecimal. Such a handle stands for a primary token of that user
// with every right; it is read once, and the module never closes it.
std::shared_ptr<Token> HostToken(HANDLE handle) {
  struct HostTokens {
    std::mutex lock;
    bool read = false;
    std::vector<std::pair<uintptr_t, std::shared_ptr<Token>>> tokens;
  };
  HostTokens &host = SystemStatic<HostTokens>();
  SystemHeapScope heap;
  std::lock_guard<std::mutex> guard(host.lock);
  if (!host.read) {
    host.read = true;
    const char *text = getenv("RIX_HOST_TOKENS");
    std::string list = text ? text : "";
    size_t at = 0;
    while (at < list.size()) {
      size_t end = list.find(';', at);
      if (end == std::string::npos) end = list.size();
      const std::string entry = list.substr(at, end - at);
      at = end + 1;
      const size_t eq = entry.find('=');
      if (eq == std::string::npos || eq + 1 == entry.size()) continue;
      // Hexadecimal digits only: no sign, no "0x", so no entry can name a
      // pseudo handle such as -1.
      if (eq == 0 || eq > 8 ||
          entry.find_first_not_of("0123456789abcdefABCDEF") < eq)
        continue;
      const unsigned long value = strtoul(entry.substr(0, eq).c_str(), nullptr, 16);
      if (value == 0) continue;
      std::wstring user;
      Utf8ToUtf16(entry.substr(eq + 1), user);
      host.tokens.emplace_back(uintptr_t(value), std::make_shared<Token>(user, TokenPrimary,
                                                                         SecurityImpersonation,
                                                                         TOKEN_ALL_ACCESS));
    }
  }
  for (const auto &entry : host.tokens)
    if (entry.first == reinterpret_cast<uintptr_t>(handle)) return entry.second;
  return nullptr;
}

// The token a handle names: one of this table's, else one the host named.
std::shared_ptr<Token> FindToken(HANDLE handle) {
  std::shared_ptr<Token> token = std::dynamic_pointer_cast<Token>(HandleGet(handle));
  if (!token) token = HostToken(handle);
  if (!token) HandleSetInvalid();
  return token;
}

}  // namespace

std::wstring ProcessUserName() {
  ProcessUser &process = TheProcessUser();
  SystemHeapScope heap;
  std::lock_guard<std::mutex> guard(process.lock);
  if (!process.fixed && process.user.empty()) process.user = MachineLoginName();
  return process.user;
}

std::wstring CurrentUserName() {
  const std::vector<Impersonation> &stack = ThreadStack();
  if (!stack.empty()) {
    SystemHeapScope heap;
    return stack.back().user;
  }
  return ProcessUserName();
}

bool TokenUserName(HANDLE handle, std::wstring &user) {
  std::shared_ptr<Token> token = FindToken(handle);
  if (!token) return false;
  SystemHeapScope heap;
  user = token->user;
  return true;
}

}  // namespace winapi

using winapi::Token;

extern "C" BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != winapi::kCurrentProcess) {
    // Other processes' tokens are not ours to hand out.
    SetLastError(process == nullptr ? ERROR_INVALID_HANDLE : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return winapi::NewHandle(winapi::ProcessUserName(), TokenPrimary, SecurityImpersonation,
                           winapi::GrantedAccess(desiredAccess, TOKEN_ALL_ACCESS), token);
}

extern "C" BOOL WINAPI OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf,
                                       PHANDLE token) {
  (void)openAsSelf;  // the stand-in checks no access to the token object itself
  if (!token) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (thread != winapi::kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const std::vector<winapi::Impersonation> &stack = winapi::ThreadStack();
  if (stack.empty()) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  if (stack.back().level == SecurityAnonymous) {
    SetLastError(ERROR_CANT_OPEN_ANONYMOUS);
    return FALSE;
  }
  return winapi::NewHandle(stack.back().user, TokenImpersonation, stack.back().level,
                           winapi::GrantedAccess(desiredAccess, TOKEN_ALL_ACCESS), token);
}

extern "C" BOOL WINAPI DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess,
                                        struct _SECURITY_ATTRIBUTES *tokenAttributes,
                                        SECURITY_IMPERSONATION_LEVEL impersonationLevel,
                                        TOKEN_TYPE tokenType, PHANDLE newToken) {
  (void)tokenAttributes;  // no security descriptors in the stand-in
  if (!newToken) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<Token> source = winapi::FindToken(existingToken);
  if (!source) return FALSE;
  if (!(source->access & TOKEN_DUPLICATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if ((tokenType != TokenPrimary && tokenType != TokenImpersonation) ||
      !winapi::ValidLevel(impersonationLevel)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // An impersonation token cannot be raised above its own level.
  if (source->type == TokenImpersonation && impersonationLevel > source->level) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  return winapi::NewHandle(source->user, tokenType, impersonationLevel,
                           winapi::GrantedAccess(desiredAccess, source->access), newToken);
}

extern "C" BOOL WINAPI ImpersonateLoggedOnUser(HANDLE token) {
  std::shared_ptr<Token> record = winapi::FindToken(token);
  if (!record) return FALSE;
  DWORD needed = TOKEN_QUERY | (record->type == TokenPrimary ? TOKEN_DUPLICATE : TOKEN_IMPERSONATE);
  if ((record->access & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (record->type == TokenImpersonation && record->level < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  return winapi::Push(*record);
}

extern "C" BOOL WINAPI SetThreadToken(PHANDLE thread, HANDLE token) {
  if (thread != nullptr && *thread != winapi::kCurrentThread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (token == nullptr) {
    winapi::Pop();
    return TRUE;
  }
  std::shared_ptr<Token> record = winapi::FindToken(token);
  if (!record) return FALSE;
  if (record->type != TokenImpersonation) {
    SetLastError(ERROR_BAD_TOKEN_TYPE);
    return FALSE;
  }
  if (!(record->access & TOKEN_IMPERSONATE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (record->level < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  return winapi::Push(*record);
}

extern "C" BOOL WINAPI RevertToSelf(void) {
  winapi::Pop();
  return TRUE;
}

namespace winconfig {

HANDLE MakeUserToken(const wchar_t *user) {
  if (!user || !user[0]) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HANDLE token = nullptr;
  winapi::SystemHeapScope heap;
  try {
    if (!winapi::NewHandle(user, TokenPrimary, SecurityImpersonation, TOKEN_ALL_ACCESS, &token))
      return nullptr;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return token;
}

void SetProcessUser(const std::wstring &user) {
  if (user.empty()) return ClearProcessUser();
  winapi::ProcessUser &process = winapi::TheProcessUser();
  winapi::SystemHeapScope heap;
  std::lock_guard<std::mutex> guard(process.lock);
  process.fixed = true;
  process.user = user;
}

void ClearProcessUser() {
  winapi::ProcessUser &process = winapi::TheProcessUser();
  std::lock_guard<std::mutex> guard(process.lock);
  process.fixed = false;
  process.user.clear();
}

void RevertAllImpersonation() { winapi::ThreadStack().clear(); }

}  // namespace winconfig
