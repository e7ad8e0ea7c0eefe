// Helpers for the front end's tests: free ports, running a program with
// captured output, and the fake proxy's record.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "temp_dir.h"

namespace tolvark::cli::testing {

using tolvark::testing::TempDir;

// A TCP port on 127.0.0.1 that no other test takes, with the one after it
// (see claim_port_pair in testing/ports.h).
std::uint16_t free_port();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text, int mode = 0644);
bool exists(const std::string& path);
// Copies a program, replacing what is at `to`, executable by its owner.
void copy_program(const std::string& from, const std::string& to);

struct RunOptions {
  // Variables to set (a value) or remove (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  // The child leads a process group of its own.
  bool own_process_group = false;
  // The child also gets its standard output pipe as descriptor 5, like a
  // shell that passes more than the standard streams.
  bool extra_stdout_descriptor = false;
  // The child starts with SIGINT and SIGPIPE ignored and SIGUSR1 blocked.
  bool hostile_signal_state = false;
  // Output must end (every holder of the pipes closed) within this many seconds.
  int deadline_seconds = 60;
  // Stop reading once the program has ended and its output is drained, even
  // while a process it left running still holds the pipes.
  bool stop_when_ended = false;
  // The child's working directory (default: this process's).
  std::optional<std::string> cwd;
  // When set, the child gets one `interrupt_signal` (SIGINT: like Ctrl+C) as
  // soon as its standard error holds this text.
  std::optional<std::string> interrupt_when_err_has;
  int interrupt_signal = SIGINT;
  // The signal goes to the child's whole process group, as a terminal's
  // Ctrl+C does (use with own_process_group).
  bool interrupt_group = false;
  // Standard descriptors (0, 1, 2) the child starts with closed; what it
  // writes to a closed one is not captured.
  std::vector<int> closed_streams;
  // The user (and group of the same number) the child runs as; the test
  // must be root to give it.
  std::optional<uid_t> uid;
};

struct RunResult {
  int exit_code = -1;   // -1 when ended by a signal
  int term_signal = 0;  // the signal, when ended by one
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `program` with `args` to completion, capturing standard output and error.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

// The identifier of a process that has just ended.
std::uint32_t ended_process_id();

// Makes this process adopt orphaned descendants (such as daemons whose
// starter has ended), so that the tests can wait for them.
void adopt_orphans();

// Waits up to `seconds` for child `pid` to end and gives its wait status;
// nullopt when it did not end (it is then killed and collected) or is not a
// child of this process.
std::optional<int> wait_child(pid_t pid, int seconds = 10);

// Kills and collects `pid` when it is a still-running child of this process.
void kill_child(pid_t pid);

// The JSON lines of the fake proxy's record (empty when the file is missing).
std::vector<boost::json::object> read_record(const std::string& path);
// The "start" lines only.
std::vector<boost::json::object> record_starts(const std::string& path);

std::vector<std::string> strings_of(const boost::json::value& array);

// The text under `key`, or "<none>" when it is missing or not a string.
std::string text_at(const boost::json::object& object, const char* key);

}  // namespace tolvark::cli::testing
