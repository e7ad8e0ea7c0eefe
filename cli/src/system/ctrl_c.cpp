/*
 * Turns the first SIGINT, SIGTERM or SIGHUP into a store to a shared atomic flag. The handler
 * reaches the flag only through the pointer g_target. watch_signals resets the per-watch state and
 * installs the handler. received_stop_signal and wait_for_interrupt read that state afterwards,
 * from ordinary code.
 */
#include "system/ctrl_c.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <thread>

namespace tolvark::cli {
namespace {

// The flag the handler sets. Its owner is kept alive for the whole process.
std::atomic<std::atomic<bool>*> g_target{nullptr};
std::atomic<bool> g_seen{false};
std::atomic<int> g_signal{0};

std::string_view message_for(int signal) {
  switch (signal) {
    case SIGTERM: return "\n  Received SIGTERM. Shutting down...\n";
    case SIGHUP: return "\n  Received SIGHUP. Shutting down...\n";
    default: return "\n  Received Ctrl+C. Shutting down...\n";
  }
}

void on_stop_signal(int signal) {
  // The exchange lets exactly one signal per watch print and set the flag; any later one returns
  // at once.
  if (g_seen.exchange(true)) return;
  g_signal.store(signal);
  std::string_view message = message_for(signal);
  // write is used because it may be called from a signal handler, unlike buffered output.
  ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
  (void)ignored;
  if (std::atomic<bool>* target = g_target.load()) target->store(true);
}

bool ignored_at_start(int signal) {
  struct sigaction current {};
  return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void watch_signals(InterruptFlag flag, std::initializer_list<int> signals) {
  static InterruptFlag owner;
  static_assert(std::atomic<bool>::is_always_lock_free);
  // The handler is unpublished before the owner is replaced, so a signal that arrives meanwhile
  // cannot store into a flag that is being released.
  g_target.store(nullptr);
  owner = std::move(flag);
  g_seen.store(false);
  g_signal.store(0);
  g_target.store(owner.get());
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Masking every watched signal while the handler runs keeps a second one from interrupting the
  // first.
  for (int signal : signals) sigaddset(&action.sa_mask, signal);
  action.sa_flags = SA_RESTART;
  for (int signal : signals) {
    // A SIGHUP inherited as ignored, as under nohup, keeps being ignored.
    if (signal == SIGHUP && ignored_at_start(SIGHUP)) continue;
    sigaction(signal, &action, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

void watch_ctrl_c(InterruptFlag flag) { watch_signals(std::move(flag), {SIGINT, SIGTERM, SIGHUP}); }

void watch_termination(InterruptFlag flag) { watch_signals(std::move(flag), {SIGTERM, SIGHUP}); }

int received_stop_signal() { return g_signal.load(); }

void ignore_ctrl_c() { signal(SIGINT, SIG_IGN); }

void wait_for_interrupt(const InterruptFlag& flag) {
  while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace tolvark::cli
