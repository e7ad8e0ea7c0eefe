// The Ctrl+C watcher: turns the first interrupt signal into a shared flag.
#pragma once

#include <atomic>
#include <memory>

namespace tolvark::cli {

// Set once by the watcher, never cleared; safe to read from any thread.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

InterruptFlag make_interrupt_flag();

// From this call on, SIGINT no longer ends the front end: the first one writes
// "\n  Received Ctrl+C. Shutting down...\n" to standard error and sets `flag`;
// later ones do nothing. Children still receive the signal from the terminal
// and start with its default action.
void watch_ctrl_c(InterruptFlag flag);

// Returns once `flag` is set, checking every 500 ms.
void wait_for_interrupt(const InterruptFlag& flag);

}  // namespace tolvark::cli
