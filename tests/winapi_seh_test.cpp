// The guarded call of the structured-exception stand-in: an illegal
// instruction inside it ends the call as EXCEPTION_ILLEGAL_INSTRUCTION, and
// outside the call SIGILL is what it was before (the process's handler, or
// the default that ends the process).
#include <gtest/gtest.h>
#include <signal.h>

#include "winapi/lasterror.h"
#include "winapi/seh.h"

namespace {

void Ud2() { __asm__ volatile("ud2"); }

struct Steps {
  int before = 0, after = 0;
};

void FaultBetween(void *context) {
  Steps *steps = static_cast<Steps *>(context);
  ++steps->before;
  Ud2();
  ++steps->after;
}

void RunsToItsEnd(void *context) { ++static_cast<Steps *>(context)->after; }

// A handler of the process's own, to see what reaches it.
volatile sig_atomic_t gOwnHandlerRuns = 0;
void OwnHandler(int) { gOwnHandlerRuns = gOwnHandlerRuns + 1; }

class GuardedCall : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction own = {};
    own.sa_handler = OwnHandler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGILL, &own, &saved_), 0);
    gOwnHandlerRuns = 0;
  }
  void TearDown() override { sigaction(SIGILL, &saved_, nullptr); }
  static void (*HandlerNow())(int) {
    struct sigaction now = {};
    sigaction(SIGILL, nullptr, &now);
    return now.sa_handler;
  }
  struct sigaction saved_ = {};
};

TEST_F(GuardedCall, AnIllegalInstructionEndsTheCallAsTheException) {
  Steps steps;
  DWORD exception = 1;
  ASSERT_TRUE(SehGuardedCall(RunsToItsEnd, &steps, &exception));
  EXPECT_EQ(exception, 0u);
  EXPECT_EQ(steps.after, 1);

  steps = {};
  ASSERT_TRUE(SehGuardedCall(FaultBetween, &steps, &exception));
  EXPECT_EQ(exception, DWORD(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_EQ(steps.before, 1);
  EXPECT_EQ(steps.after, 0) << "the call ends at the faulting instruction";
  EXPECT_EQ(gOwnHandlerRuns, 0) << "the guard's fault is not the process's";
  EXPECT_EQ(HandlerNow(), &OwnHandler) << "the process's handler is back";

  // Again, so the signal mask that the jump back restored lets the next
  // fault through.
  steps = {};
  ASSERT_TRUE(SehGuardedCall(FaultBetween, &steps, &exception));
  EXPECT_EQ(exception, DWORD(EXCEPTION_ILLEGAL_INSTRUCTION));
}

TEST_F(GuardedCall, NestedCallsEachTakeTheirOwnFault) {
  struct Outer {
    DWORD inner = 1;
    int afterInner = 0;
  } outer;
  DWORD exception = 1;
  ASSERT_TRUE(SehGuardedCall(
      [](void *context) {
        Outer *o = static_cast<Outer *>(context);
        Steps steps;
        SehGuardedCall(FaultBetween, &steps, &o->inner);
        ++o->afterInner;
        Ud2();
        ++o->afterInner;
      },
      &outer, &exception));
  EXPECT_EQ(outer.inner, DWORD(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_EQ(outer.afterInner, 1);
  EXPECT_EQ(exception, DWORD(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_EQ(HandlerNow(), &OwnHandler);
}

TEST_F(GuardedCall, ASentSigillGoesToTheProcessHandler) {
  DWORD exception = 1;
  ASSERT_TRUE(SehGuardedCall([](void *) { raise(SIGILL); }, nullptr, &exception));
  EXPECT_EQ(exception, 0u) << "kill and raise are no fault of the call";
  EXPECT_EQ(gOwnHandlerRuns, 1);
  EXPECT_EQ(HandlerNow(), &OwnHandler);
}

// A signal that is not the call's is handed to the process's handler
// without taking the guard down: a fault later in the same call is still
// the call's.
TEST_F(GuardedCall, AFaultAfterASentSigillIsStillTheCalls) {
  Steps steps;
  DWORD exception = 0;
  ASSERT_TRUE(SehGuardedCall(
      [](void *context) {
        raise(SIGILL);
        FaultBetween(context);
      },
      &steps, &exception));
  EXPECT_EQ(exception, DWORD(EXCEPTION_ILLEGAL_INSTRUCTION));
  EXPECT_EQ(steps.after, 0);
  EXPECT_EQ(gOwnHandlerRuns, 1);
  EXPECT_EQ(HandlerNow(), &OwnHandler);
}

TEST(GuardedCallDeathTest, AFaultAfterTheCallIsNotCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGILL, SIG_DFL);
        Steps steps;
        DWORD exception = 0;
        SehGuardedCall(FaultBetween, &steps, &exception);
        Ud2();
      },
      ::testing::KilledBySignal(SIGILL), "");
}

TEST(GuardedCallArguments, NullCallOrResultIsRefused) {
  DWORD exception = 7;
  SetLastError(0);
  EXPECT_FALSE(SehGuardedCall(nullptr, nullptr, &exception));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(exception, 7u);
  Steps steps;
  SetLastError(0);
  EXPECT_FALSE(SehGuardedCall(RunsToItsEnd, &steps, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(steps.after, 0) << "a refused call is not made";
}

}  // namespace
