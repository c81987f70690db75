// Access tokens: users named by tokens, impersonation per thread with the
// previous identity coming back, access rights checked per handle.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "pal/pal.h"
#include "winapi/handle.h"
#include "winapi/lasterror.h"
#include "winapi/process.h"
#include "winapi/token.h"
#include "winapi/winconfig.h"

namespace {

class Tokens : public ::testing::Test {
 protected:
  void SetUp() override {
    winconfig::Reset();
    winconfig::SetProcessUser(L"service");
    handlesBefore = winapi::HandleCount();
  }
  void TearDown() override {
    winconfig::Reset();
    EXPECT_EQ(handlesBefore, winapi::HandleCount()) << "a token handle leaked";
  }
  size_t handlesBefore = 0;
};

// The form the credential store and the connector use: a primary duplicate
// of the job user's token, impersonated on the calling thread.
HANDLE DuplicateForJob(HANDLE token) {
  HANDLE duplicate = nullptr;
  if (!DuplicateTokenEx(token, 0x2000F, nullptr, SecurityImpersonation, TokenPrimary, &duplicate))
    return nullptr;
  return duplicate;
}

TEST_F(Tokens, ImpersonationNestsAndEachRevertRestoresThePreviousUser) {
  HANDLE alice = winconfig::MakeUserToken(L"alice");
  HANDLE bob = winconfig::MakeUserToken(L"bob");
  ASSERT_NE(nullptr, alice);
  ASSERT_NE(nullptr, bob);
  EXPECT_EQ(L"service", winapi::CurrentUserName());

  HANDLE aliceCopy = DuplicateForJob(alice);
  ASSERT_NE(nullptr, aliceCopy);
  ASSERT_TRUE(ImpersonateLoggedOnUser(aliceCopy));
  EXPECT_EQ(L"alice", winapi::CurrentUserName());
  ASSERT_TRUE(ImpersonateLoggedOnUser(bob));
  EXPECT_EQ(L"bob", winapi::CurrentUserName());
  EXPECT_EQ(L"service", winapi::ProcessUserName());

  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(L"alice", winapi::CurrentUserName());
  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(L"service", winapi::CurrentUserName());
  EXPECT_TRUE(RevertToSelf()) << "reverting without impersonation is harmless";
  EXPECT_EQ(L"service", winapi::CurrentUserName());

  // The impersonation holds the user, not the handle: closing the token
  // while impersonating keeps the identity until the revert.
  ASSERT_TRUE(ImpersonateLoggedOnUser(aliceCopy));
  EXPECT_TRUE(CloseHandle(aliceCopy));
  EXPECT_EQ(L"alice", winapi::CurrentUserName());
  EXPECT_TRUE(RevertToSelf());
  EXPECT_TRUE(CloseHandle(alice));
  EXPECT_TRUE(CloseHandle(bob));
}

TEST_F(Tokens, ImpersonationBelongsToTheCallingThread) {
  HANDLE alice = winconfig::MakeUserToken(L"alice");
  ASSERT_TRUE(ImpersonateLoggedOnUser(alice));
  std::wstring seenByOther;
  std::wstring seenInsideOther;
  std::thread other([&] {
    seenByOther = winapi::CurrentUserName();
    HANDLE bob = winconfig::MakeUserToken(L"bob");
    ImpersonateLoggedOnUser(bob);
    seenInsideOther = winapi::CurrentUserName();
    RevertToSelf();
    CloseHandle(bob);
  });
  other.join();
  EXPECT_EQ(L"service", seenByOther);
  EXPECT_EQ(L"bob", seenInsideOther);
  EXPECT_EQ(L"alice", winapi::CurrentUserName());
  RevertToSelf();
  CloseHandle(alice);
}

TEST_F(Tokens, ProcessAndThreadTokensNameTheirUsers) {
  HANDLE process = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &process));
  std::wstring user;
  EXPECT_TRUE(winapi::TokenUserName(process, user));
  EXPECT_EQ(L"service", user);

  HANDLE thread = nullptr;
  SetLastError(0);
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread));
  EXPECT_EQ(DWORD(ERROR_NO_TOKEN), GetLastError());
  EXPECT_EQ(nullptr, thread);

  HANDLE carol = winconfig::MakeUserToken(L"carol");
  ASSERT_TRUE(ImpersonateLoggedOnUser(carol));
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &thread));
  EXPECT_TRUE(winapi::TokenUserName(thread, user));
  EXPECT_EQ(L"carol", user);
  RevertToSelf();

  // The thread's token can be set again later (what a file stream opened
  // under a token does), and a null token reverts.
  ASSERT_TRUE(SetThreadToken(nullptr, thread));
  EXPECT_EQ(L"carol", winapi::CurrentUserName());
  ASSERT_TRUE(SetThreadToken(nullptr, nullptr));
  EXPECT_EQ(L"service", winapi::CurrentUserName());

  CloseHandle(thread);
  CloseHandle(carol);
  CloseHandle(process);
}

TEST_F(Tokens, RefusedRequestsSetTheErrorsWindowsGives) {
  HANDLE full = winconfig::MakeUserToken(L"alice");
  HANDLE queryOnly = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(full, TOKEN_QUERY, nullptr, SecurityImpersonation, TokenPrimary,
                               &queryOnly));
  HANDLE identify = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(full, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                               TokenImpersonation, &identify));
  HANDLE closed = winconfig::MakeUserToken(L"gone");
  ASSERT_TRUE(CloseHandle(closed));
  HANDLE out = nullptr;

  struct Case {
    const char *what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"duplicate of a closed token",
       [&] { return DuplicateTokenEx(closed, 0, nullptr, SecurityImpersonation, TokenPrimary, &out); },
       ERROR_INVALID_HANDLE},
      {"duplicate of a handle that is no token",
       [&] {
         return DuplicateTokenEx(reinterpret_cast<HANDLE>(0x1234), 0, nullptr,
                                 SecurityImpersonation, TokenPrimary, &out);
       },
       ERROR_INVALID_HANDLE},
      {"duplicate without TOKEN_DUPLICATE",
       [&] {
         return DuplicateTokenEx(queryOnly, 0, nullptr, SecurityImpersonation, TokenPrimary, &out);
       },
       ERROR_ACCESS_DENIED},
      {"duplicate to an unknown type",
       [&] { return DuplicateTokenEx(full, 0, nullptr, SecurityImpersonation, TOKEN_TYPE(7), &out); },
       ERROR_INVALID_PARAMETER},
      {"duplicate raising an impersonation level",
       [&] {
         return DuplicateTokenEx(identify, 0, nullptr, SecurityDelegation, TokenImpersonation,
                                 &out);
       },
       ERROR_BAD_IMPERSONATION_LEVEL},
      {"duplicate without an out-parameter",
       [&] {
         return DuplicateTokenEx(full, 0, nullptr, SecurityImpersonation, TokenPrimary, nullptr);
       },
       ERROR_INVALID_PARAMETER},
      {"impersonation without TOKEN_DUPLICATE", [&] { return ImpersonateLoggedOnUser(queryOnly); },
       ERROR_ACCESS_DENIED},
      {"impersonation at identification level", [&] { return ImpersonateLoggedOnUser(identify); },
       ERROR_BAD_IMPERSONATION_LEVEL},
      {"impersonation of a closed token", [&] { return ImpersonateLoggedOnUser(closed); },
       ERROR_INVALID_HANDLE},
      {"impersonation of no token", [&] { return ImpersonateLoggedOnUser(nullptr); },
       ERROR_INVALID_HANDLE},
      {"thread token from a primary token", [&] { return SetThreadToken(nullptr, full); },
       ERROR_BAD_TOKEN_TYPE},
      {"thread token for another thread",
       [&] {
         HANDLE thread = reinterpret_cast<HANDLE>(0x1234);
         return SetThreadToken(&thread, identify);
       },
       ERROR_INVALID_HANDLE},
      {"another process's token",
       [&] { return OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), 0, &out); },
       ERROR_ACCESS_DENIED},
      {"a test token without a user",
       [&] { return BOOL(winconfig::MakeUserToken(L"") != nullptr); }, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(L"service", winapi::CurrentUserName()) << "a refused impersonation changed the user";
  CloseHandle(identify);
  CloseHandle(queryOnly);
  CloseHandle(full);
}

}  // namespace

namespace {

// The token calls are system calls: what they allocate is the system's,
// so a failing allocation of the module's own heap never reaches them (nor
// escapes from them as an exception).
TEST_F(Tokens, TokenCallsTakeNothingFromTheModulesHeap) {
  HANDLE user = winconfig::MakeUserToken(L"a user with a long name");
  ASSERT_NE(nullptr, user);
  HANDLE duplicate = nullptr, thread = nullptr, process = nullptr;
  struct Case {
    const char *what;
    std::function<BOOL()> call;
  } cases[] = {
      {"DuplicateTokenEx",
       [&] {
         return DuplicateTokenEx(user, 0x2000F, nullptr, SecurityImpersonation, TokenPrimary,
                                 &duplicate);
       }},
      {"ImpersonateLoggedOnUser", [&] { return ImpersonateLoggedOnUser(duplicate); }},
      {"OpenThreadToken",
       [&] { return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &thread); }},
      {"OpenProcessToken",
       [&] { return OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &process); }},
      {"RevertToSelf", [&] { return RevertToSelf(); }},
      {"a test token", [&] { return CloseHandle(winconfig::MakeUserToken(L"another long name")); }},
  };
  for (const Case &c : cases) {
    uint32_t next = PalGetAllocCount();
    PalSetAllocFailAt(next);
    BOOL done = FALSE;
    try {
      done = c.call();
    } catch (const std::exception &e) {
      ADD_FAILURE() << c.what << " threw " << e.what();
    }
    PalSetAllocFailAt(0);
    EXPECT_TRUE(done) << c.what;
    EXPECT_EQ(next, PalGetAllocCount()) << c.what << " took from the module's heap";
  }
  CloseHandle(process);
  CloseHandle(thread);
  CloseHandle(duplicate);
  CloseHandle(user);
}

}  // namespace
