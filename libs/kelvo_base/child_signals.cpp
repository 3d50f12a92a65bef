/*
 * Starts children with default signal dispositions and an empty mask, through posix_spawn
 * attributes or direct calls after a fork.
 */
#include "kelvo_base/child_signals.hpp"

#include <signal.h>

namespace kelvo_base {

int set_default_child_signals(posix_spawnattr_t& attr, short extra_flags) noexcept {
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0) return rc;
  if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0) return rc;
  // Without these two flags posix_spawn ignores both sets stored above.
  return posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

void reset_signals_in_child() noexcept {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // SIGKILL and SIGSTOP refuse, harmlessly.
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &action, nullptr);
  // Unblocked last, so a pending signal meets the default action, not an inherited handler.
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace kelvo_base
