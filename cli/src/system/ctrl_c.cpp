#include "system/ctrl_c.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace tolvark::cli {
namespace {

constexpr std::string_view kMessage = "\n  Received Ctrl+C. Shutting down...\n";

// The flag the handler sets. Its owner is kept alive for the whole process.
std::atomic<std::atomic<bool>*> g_target{nullptr};
std::atomic<bool> g_seen{false};

void on_interrupt(int) {
  if (g_seen.exchange(true)) return;
  ssize_t ignored = write(STDERR_FILENO, kMessage.data(), kMessage.size());
  (void)ignored;
  if (std::atomic<bool>* target = g_target.load()) target->store(true);
}

}  // namespace

InterruptFlag make_interrupt_flag() { return std::make_shared<std::atomic<bool>>(false); }

void watch_ctrl_c(InterruptFlag flag) {
  static InterruptFlag owner;
  static_assert(std::atomic<bool>::is_always_lock_free);
  g_target.store(nullptr);
  owner = std::move(flag);
  g_seen.store(false);
  g_target.store(owner.get());
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

void wait_for_interrupt(const InterruptFlag& flag) {
  while (!flag->load()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

}  // namespace tolvark::cli
