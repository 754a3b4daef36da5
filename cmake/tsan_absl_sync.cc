// ThreadSanitizer builds only: teaches TSan the lock semantics of absl::Mutex and absl::CondVar.
// Debian's abseil is built without TSan, so its locks are plain atomics and futex calls that TSan
// never sees; every access guarded by an absl::Mutex would be reported as a race. The build links
// with -Wl,--wrap=<symbol> for each entry point below (see the top CMakeLists.txt), so calls from
// this project's code reach __wrap_<symbol> here, which tells TSan what the call does to the lock
// and then calls the library's own __real_<symbol>. The pre/post annotations also make TSan ignore
// the memory accesses made inside the call, such as condition functions the library evaluates on
// behalf of a waiting thread while it holds the lock.
// Waiting calls (Await, CondVar::Wait) are modelled for writer locks, the only way this project
// waits; a reader-held wait would show up as a TSan mutex-misuse report.
#include <sanitizer/tsan_interface.h>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

using absl::Condition;
using absl::CondVar;
using absl::Duration;
using absl::Mutex;
using absl::Time;

namespace {

constexpr unsigned kRead = __tsan_mutex_read_lock;

void Locked(Mutex* mu, unsigned flags) { __tsan_mutex_post_lock(mu, flags, 0); }
void PreLock(Mutex* mu, unsigned flags) { __tsan_mutex_pre_lock(mu, flags); }
void PreUnlock(Mutex* mu, unsigned flags) { __tsan_mutex_pre_unlock(mu, flags); }
void Unlocked(Mutex* mu, unsigned flags) { __tsan_mutex_post_unlock(mu, flags); }

// The lock is let go for the wait and held again when the call returns.
void BeginWait(Mutex* mu) {
  PreUnlock(mu, 0);
  Unlocked(mu, 0);
  PreLock(mu, 0);
}

}  // namespace

// One wrapper per symbol: WRAP(symbol, return type, parameters...) declares __real_<symbol> and
// defines __wrap_<symbol> from the body that follows.
#define AGENT_TSAN_WRAP(sym, ret, ...)      \
  extern "C" ret __real_##sym(__VA_ARGS__); \
  extern "C" ret __wrap_##sym(__VA_ARGS__)

// absl::Mutex::Lock / ReaderLock / TryLock / ReaderTryLock / Unlock / ReaderUnlock / ~Mutex.
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex4LockEv, void, Mutex* mu) {
  PreLock(mu, 0);
  __real__ZN4absl7debian35Mutex4LockEv(mu);
  Locked(mu, 0);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex10ReaderLockEv, void, Mutex* mu) {
  PreLock(mu, kRead);
  __real__ZN4absl7debian35Mutex10ReaderLockEv(mu);
  Locked(mu, kRead);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex7TryLockEv, bool, Mutex* mu) {
  PreLock(mu, __tsan_mutex_try_lock);
  bool ok = __real__ZN4absl7debian35Mutex7TryLockEv(mu);
  Locked(mu, ok ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed);
  return ok;
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex13ReaderTryLockEv, bool, Mutex* mu) {
  PreLock(mu, kRead | __tsan_mutex_try_lock);
  bool ok = __real__ZN4absl7debian35Mutex13ReaderTryLockEv(mu);
  Locked(mu, kRead | (ok ? __tsan_mutex_try_lock
                         : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed));
  return ok;
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex6UnlockEv, void, Mutex* mu) {
  PreUnlock(mu, 0);
  __real__ZN4absl7debian35Mutex6UnlockEv(mu);
  Unlocked(mu, 0);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex12ReaderUnlockEv, void, Mutex* mu) {
  PreUnlock(mu, kRead);
  __real__ZN4absl7debian35Mutex12ReaderUnlockEv(mu);
  Unlocked(mu, kRead);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35MutexD1Ev, void, Mutex* mu) {
  __real__ZN4absl7debian35MutexD1Ev(mu);
  __tsan_mutex_destroy(mu, 0);
}

// Conditional locking: the lock is held when the call returns, whatever the result.
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE, void, Mutex* mu,
                const Condition& c) {
  PreLock(mu, 0);
  __real__ZN4absl7debian35Mutex8LockWhenERKNS0_9ConditionE(mu, c);
  Locked(mu, 0);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE, bool,
                Mutex* mu, const Condition& c, Duration d) {
  PreLock(mu, 0);
  bool ok =
      __real__ZN4absl7debian35Mutex19LockWhenWithTimeoutERKNS0_9ConditionENS0_8DurationE(mu, c, d);
  Locked(mu, 0);
  return ok;
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE, void, Mutex* mu,
                const Condition& c) {
  BeginWait(mu);
  __real__ZN4absl7debian35Mutex5AwaitERKNS0_9ConditionE(mu, c);
  Locked(mu, 0);
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE, bool,
                Mutex* mu, const Condition& c, Duration d) {
  BeginWait(mu);
  bool ok =
      __real__ZN4absl7debian35Mutex16AwaitWithTimeoutERKNS0_9ConditionENS0_8DurationE(mu, c, d);
  Locked(mu, 0);
  return ok;
}
AGENT_TSAN_WRAP(_ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE, bool,
                Mutex* mu, const Condition& c, Time t) {
  BeginWait(mu);
  bool ok = __real__ZN4absl7debian35Mutex17AwaitWithDeadlineERKNS0_9ConditionENS0_4TimeE(mu, c, t);
  Locked(mu, 0);
  return ok;
}

// absl::CondVar waits let the lock go and take it again.
AGENT_TSAN_WRAP(_ZN4absl7debian37CondVar4WaitEPNS0_5MutexE, void, CondVar* cv, Mutex* mu) {
  BeginWait(mu);
  __real__ZN4absl7debian37CondVar4WaitEPNS0_5MutexE(cv, mu);
  Locked(mu, 0);
}
AGENT_TSAN_WRAP(_ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE, bool,
                CondVar* cv, Mutex* mu, Duration d) {
  BeginWait(mu);
  bool timedOut =
      __real__ZN4absl7debian37CondVar15WaitWithTimeoutEPNS0_5MutexENS0_8DurationE(cv, mu, d);
  Locked(mu, 0);
  return timedOut;
}
AGENT_TSAN_WRAP(_ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE, bool,
                CondVar* cv, Mutex* mu, Time t) {
  BeginWait(mu);
  bool timedOut =
      __real__ZN4absl7debian37CondVar16WaitWithDeadlineEPNS0_5MutexENS0_4TimeE(cv, mu, t);
  Locked(mu, 0);
  return timedOut;
}
