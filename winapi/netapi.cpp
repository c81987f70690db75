// Domain membership of the local computer.
#include "winapi/netapi.h"

#include <cstdlib>
#include <mutex>

namespace {

struct JoinAnswer {
  NET_API_STATUS result = NERR_Success;
  NETSETUP_JOIN_STATUS status = NetSetupWorkgroupName;
  std::wstring name = L"WORKGROUP";
};

std::mutex g_lock;
JoinAnswer g_answer;

}  // namespace

extern "C" NET_API_STATUS WINAPI NetGetJoinInformation(LPCWSTR server, LPWSTR *name,
                                                       PNETSETUP_JOIN_STATUS status) {
  if (name == nullptr || status == nullptr) return ERROR_INVALID_PARAMETER;
  if (server != nullptr && server[0] != L'\0') return NERR_InvalidComputer;
  JoinAnswer answer;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    answer = g_answer;
  }
  if (answer.result != NERR_Success) return answer.result;
  auto *copy = static_cast<wchar_t *>(std::malloc((answer.name.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  answer.name.copy(copy, answer.name.size());
  copy[answer.name.size()] = L'\0';
  *name = copy;
  *status = answer.status;
  return NERR_Success;
}

extern "C" NET_API_STATUS WINAPI NetApiBufferFree(LPVOID buffer) {
  std::free(buffer);
  return NERR_Success;
}

namespace winconfig {

void SetJoinInformation(NET_API_STATUS result, NETSETUP_JOIN_STATUS status,
                        const std::wstring &name) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answer.result = result;
  g_answer.status = status;
  g_answer.name = name;
}

void ClearJoinInformation() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_answer = JoinAnswer();
}

}  // namespace winconfig
