// The Ctrl+C watcher: turns the first interrupt or termination signal into a
// shared flag, so that a command can stop its children and put back what it
// changed before it ends.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

namespace tolvark::cli {

// The error of a command that stopped on one of the signals watched here.
inline constexpr std::string_view kInterruptedByUser = "Interrupted by user.";

// Set once by the watcher, never cleared; safe to read from any thread.
using InterruptFlag = std::shared_ptr<std::atomic<bool>>;

InterruptFlag make_interrupt_flag();

// From this call on, SIGINT, SIGTERM and SIGHUP no longer end the front end:
// the first of them writes one line to standard error ("\n  Received Ctrl+C.
// Shutting down...\n", or "SIGTERM" / "SIGHUP" in place of "Ctrl+C") and sets
// `flag`; later ones do nothing. A SIGHUP that the front end was started with
// ignored (nohup) stays ignored. SIGPIPE is ignored from then on, so a closed
// terminal or pipe cannot end the front end half-way through its clean-up.
// Children start with these signals at their default actions.
void watch_ctrl_c(InterruptFlag flag);

// The same for SIGTERM and SIGHUP only: Ctrl+C keeps its default action (for
// `run` and `proxy`, where the terminal interrupts the whole process group).
void watch_termination(InterruptFlag flag);

// The signal that set the flag of the current watch (SIGINT, SIGTERM or
// SIGHUP); 0 while none has arrived.
int received_stop_signal();

// From this call on, Ctrl+C (SIGINT) is ignored by the front end, as a shell
// ignores it while a command runs in the foreground: the terminal hands it to
// the command itself. Children still start with it at its default action.
void ignore_ctrl_c();

// Returns once `flag` is set, checking every 500 ms.
void wait_for_interrupt(const InterruptFlag& flag);

}  // namespace tolvark::cli
