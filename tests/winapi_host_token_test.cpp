// Tokens a host in another module hands over: RIX_HOST_TOKENS names them
// (read once per process, so this test has a process of its own).
#include <gtest/gtest.h>

#include <cstdlib>

#include "winapi/winapi.h"

namespace {

TEST(HostTokens, NamedHandlesStandForTheirUsers) {
  setenv("RIX_HOST_TOKENS", "7ffe0000=alice;bogus;7ffe0010=;zz=bob;7ffe0020=B\xC3\xB6rje;-1=mallory;0x7ffe0030=eve", 1);
  const HANDLE alice = reinterpret_cast<HANDLE>(0x7ffe0000);
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  EXPECT_EQ(winapi::CurrentUserName(), L"alice");
  HANDLE copy = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(alice, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                               TokenImpersonation, &copy));
  std::wstring user;
  EXPECT_TRUE(winapi::TokenUserName(copy, user));
  EXPECT_EQ(user, L"alice");
  CloseHandle(copy);
  RevertToSelf();
  EXPECT_NE(winapi::CurrentUserName(), L"alice");

  EXPECT_TRUE(winapi::TokenUserName(reinterpret_cast<HANDLE>(0x7ffe0020), user));
  EXPECT_EQ(user, L"B\u00f6rje");
  // Entries without a user or a plain hexadecimal handle name nothing.
  for (uintptr_t value : {uintptr_t(0x7ffe0010), uintptr_t(0x7ffe0030), ~uintptr_t(0)}) {
    SetLastError(0);
    EXPECT_FALSE(ImpersonateLoggedOnUser(reinterpret_cast<HANDLE>(value)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  }
}

}  // namespace
