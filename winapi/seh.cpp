// Structured exceptions: the per-thread translator setting, and the guarded
// call, which turns an illegal-instruction fault (SIGILL) inside it into
// EXCEPTION_ILLEGAL_INSTRUCTION by a jump back from the signal handler.
#include "winapi/seh.h"

#include <setjmp.h>
#include <signal.h>

#include <cerrno>
#include <mutex>

#include "winapi/file_path.h"
#include "winapi/lasterror.h"

namespace {

thread_local _se_translator_function tTranslator = nullptr;

// The SIGILL disposition is the process's: one guard holds it at a time
// (nested guarded calls of one thread share it), and the disposition it
// replaced is kept for the faults that are not a guarded call's.
std::recursive_mutex gGuardLock;
int gGuardDepth = 0;
struct sigaction gPrevious;

// Where a fault of this thread's innermost guarded call jumps; null outside
// one. Set before the handler can run, so the handler never makes the
// thread's slot.
thread_local sigjmp_buf *tGuard = nullptr;

void OnIllegalInstruction(int signal, siginfo_t *info, void *ucontext) {
  // si_code > 0: raised by the processor, not sent by kill or raise.
  if (tGuard != nullptr && info != nullptr && info->si_code > 0) siglongjmp(*tGuard, 1);
  // Not ours: as if the guard were not there. A handler of the process's
  // own is called in its place, so the guard stays for the guarded call.
  if (gPrevious.sa_flags & SA_SIGINFO) {
    gPrevious.sa_sigaction(signal, info, ucontext);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  // The default action (or ignoring) is the process's end for a fault
  // either way: the disposition goes back, a fault comes again when the
  // instruction runs again on return, and a sent signal is sent again.
  sigaction(SIGILL, &gPrevious, nullptr);
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

}  // namespace

_se_translator_function _set_se_translator(_se_translator_function translator) {
  _se_translator_function previous = tTranslator;
  tTranslator = translator;
  return previous;
}

BOOL SehGuardedCall(void (*call)(void *context), void *context, DWORD *exception) {
  if (call == nullptr || exception == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::recursive_mutex> lock(gGuardLock);
  if (gGuardDepth == 0) {
    struct sigaction guard = {};
    guard.sa_sigaction = OnIllegalInstruction;
    guard.sa_flags = SA_SIGINFO;
    sigemptyset(&guard.sa_mask);
    if (sigaction(SIGILL, &guard, &gPrevious) != 0) {
      SetLastError(winapi::ErrorFromErrno(errno));
      return FALSE;
    }
  }
  ++gGuardDepth;
  sigjmp_buf here;
  sigjmp_buf *const outer = tGuard;
  // The signal mask is saved with the jump target: the jump back leaves the
  // handler's blocking of SIGILL behind. Nothing local changes between the
  // two returns of sigsetjmp, so nothing is clobbered by the jump.
  if (sigsetjmp(here, 1) == 0) {
    tGuard = &here;
    call(context);
    *exception = 0;
  } else {
    *exception = EXCEPTION_ILLEGAL_INSTRUCTION;
  }
  tGuard = outer;
  if (--gGuardDepth == 0) sigaction(SIGILL, &gPrevious, nullptr);
  return TRUE;
}
