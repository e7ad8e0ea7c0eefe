/*
 * Builds the set of SIGINT and SIGTERM and blocks or unblocks it in the calling thread through
 * pthread_sigmask, so a hold must come before its release.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

namespace tolvark::proxy {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void hold_stop_signals() {
  sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void release_stop_signals() {
  sigset_t set = stop_signals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tolvark::proxy
