/*
 * Process and file helpers for the command-line tests. run_program forks a child with standard
 * output and standard error on two pipes and sets up how the child starts: process group, user,
 * working folder, descriptors and signal state. It then reads both pipes under one deadline until
 * they close or the child has ended, and it can send at most one interrupt once a given text shows
 * up in standard error. wait_child and kill_child only act on processes that waitpid still reports
 * as running children, and adopt_orphans lets this process become the parent of descendants whose
 * own parent has ended. read_record and record_starts turn a file of JSON lines into objects.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/json/reader.h"
#include "base/system/error_text.h"
#include "base/system/process.h"
#include "ports.h"

namespace tolvark::cli::testing {

void copy_program(const std::string& from, const std::string& to) {
  // The mode is replaced by owner_all after the copy, whatever mode the source had, so the copy
  // can always be run by its owner.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

std::uint16_t free_port() { return tolvark::testing::claim_port_pair(); }

std::string read_file(const std::string& path) {
  // A file that cannot be opened gives an empty string and raises no error, and read_record relies
  // on this when a record is missing.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text, int mode) {
  // The temporary stream is destroyed, and so flushed and closed, at the end of this statement,
  // before chmod runs. chmod then sets the mode on new and existing files alike, for example 0755
  // for the scripts the tests put on PATH.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool exists(const std::string& path) {
  struct stat info {};
  // lstat is used here, not stat, so a symbolic link counts as present even when its target is
  // missing.
  return lstat(path.c_str(), &info) == 0;
}

// In the child, exit codes 125, 126 and 127 mean that changing user, changing folder or running
// the program failed. The caller sees them in exit_code like any other exit code.
RunResult run_program(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  // Both pipes are close-on-exec, so only the copies placed on descriptors 1, 2 and optionally 5
  // reach the program.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_texts{program};
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts =
      system::environment_with(std::vector<system::EnvChange>(options.env.begin(), options.env.end()));
  std::vector<char*> argv = system::c_string_array(argv_texts);
  std::vector<char*> envp = system::c_string_array(env_texts);

  pid_t pid = fork();
  if (pid == 0) {
    if (options.own_process_group) setpgid(0, 0);
    // The order matters: once setuid has dropped root, the process can no longer clear its
    // supplementary groups or change its group.
    if (options.uid && (setgroups(0, nullptr) != 0 || setgid(*options.uid) != 0 || setuid(*options.uid) != 0)) {
      _exit(125);
    }
    if (options.cwd && chdir(options.cwd->c_str()) != 0) _exit(126);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (options.extra_stdout_descriptor) dup2(out_pipe[1], 5);  // dup2 clears close-on-exec
    // This runs after the dup2 calls, so closing 1 or 2 here undoes the redirection for that
    // stream.
    for (int fd : options.closed_streams) close(fd);
    if (options.hostile_signal_state) {
      // Ignored signal dispositions and the blocked signal mask both survive execve, so the
      // program starts with them.
      signal(SIGINT, SIG_IGN);
      signal(SIGPIPE, SIG_IGN);
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGUSR1);
      sigprocmask(SIG_BLOCK, &blocked, nullptr);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);

  RunResult result;
  bool interrupt_sent = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.deadline_seconds);
  pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  int status = 0;
  bool ended = false;
  // The loop ends when both pipes reach end of file, when the deadline passes, on a poll error
  // other than EINTR, or when the child has ended and its pipes are drained.
  while (open_streams > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Once the program has ended, whatever it wrote is already in the pipes.
    if (options.stop_when_ended && !ended) ended = waitpid(pid, &status, WNOHANG) == pid;
    // For example, with stop_when_ended set, poll waits at most 20 ms between checks on the child.
    // Once the child has ended it waits 0 ms. Otherwise it waits the whole remaining time, such as
    // 59990 ms.
    int wait_ms = ended ? 0 : options.stop_when_ended ? 20 : static_cast<int>(left.count());
    int ready = poll(streams, 2, std::min(wait_ms, static_cast<int>(left.count())));
    if (ready < 0 && errno != EINTR) break;
    // A poll with zero timeout that finds nothing ready after the child ended means its output is
    // drained, even if a leftover process still holds the pipes open.
    if (ready == 0 && ended) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
        // The search covers all of standard error so far, so the text may span two reads. The flag
        // limits it to one signal.
        if (options.interrupt_when_err_has && !interrupt_sent &&
            result.err.find(*options.interrupt_when_err_has) != std::string::npos) {
          // A negative pid signals the whole process group whose id is pid. That group exists only
          // when own_process_group was set.
          kill(options.interrupt_group ? -pid : pid, options.interrupt_signal);
          interrupt_sent = true;
        }
      } else {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (auto& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  // If the loop already collected the child, its status is kept. Otherwise a child that ran past
  // the deadline is killed first, so the blocking wait cannot hang.
  if (!ended) {
    if (result.timed_out) kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
  return result;
}

// Spawns /bin/true and waits for it, so the id returned belongs to a process that has ended and
// been collected. A failed spawn throws with its numbered error text.
std::uint32_t ended_process_id() {
  system::ChildOptions child_options;
  child_options.program = "/bin/true";
  auto child = system::spawn_child(child_options);
  if (!child.ok()) throw std::runtime_error(system::numbered_error_text(child.failure()));
  std::uint32_t id = child->id();
  child->wait();
  return id;
}

// With the subreaper flag set, descendants orphaned by their parent's end are handed to this
// process, so waitpid here can collect them.
void adopt_orphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

// Checks every 20 ms. If waitpid fails, for example because pid is not a child, it returns nullopt
// at once. At the deadline it kills and collects the child through kill_child. With seconds set to
// 0, a child still running is killed at the first check.
std::optional<int> wait_child(pid_t pid, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_child(pid);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void kill_child(pid_t pid) {
  int status = 0;
  // Only a child that has not been collected can be signalled safely: its
  // identifier cannot have been reused.
  if (waitpid(pid, &status, WNOHANG) != 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

std::vector<boost::json::object> read_record(const std::string& path) {
  std::vector<boost::json::object> lines;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    auto value = json::parse_json(line);
    // Lines that fail to parse or are not JSON objects are skipped.
    if (value && value->is_object()) lines.push_back(value->as_object());
  }
  return lines;
}

std::vector<boost::json::object> record_starts(const std::string& path) {
  std::vector<boost::json::object> starts;
  for (auto& line : read_record(path)) {
    // operator[] adds a null "event" to a line that has none, and that null fails the comparison.
    // Matching lines are moved out of the temporary vector.
    if (line["event"] == "start") starts.push_back(std::move(line));
  }
  return starts;
}

std::vector<std::string> strings_of(const boost::json::value& array) {
  std::vector<std::string> out;
  // as_array and as_string throw when the value is not an array or an item is not a string.
  for (const auto& item : array.as_array()) out.emplace_back(item.as_string());
  return out;
}

std::string text_at(const boost::json::object& object, const char* key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->as_string()) : "<none>";
}

}  // namespace tolvark::cli::testing
