// The daemon files that the front end and the proxy's supervisor share: the
// per-port lock file, the PID file, the log and the per-port stop marker.
//
// They live in a directory of the user's own, never in a folder that other
// users can write to: /tmp/tolvark-<uid>, or, when something there is not a
// directory fit for the user's daemon files (another user made it first),
// ~/.cache/tolvark under the home that the user database records. The choice
// depends on no variable that differs between one user's shells (such as
// XDG_RUNTIME_DIR), so every command of the user arrives at the same
// directory. The environment variable TOLVARK_DAEMON_DIR names another
// directory when set to a non-empty value (tests use it so as never to touch
// the files of a real daemon); it is checked the same way.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/system/descriptor.h"

namespace tolvark::system {

inline constexpr const char* kDaemonDirEnvVar = "TOLVARK_DAEMON_DIR";

// The file name of the proxy program. A process named in a lock or PID file is
// acted on only when it runs this program as this user.
inline constexpr std::string_view kProxyProgramName = "tolvark-proxy";

// Where the daemon files live, and why the shared folder's directory was
// passed over when it was.
struct DaemonDirChoice {
  std::string dir;
  // When `dir` is the fallback under the home: what is wrong with the
  // directory in the shared folder, e.g. "Daemon directory /tmp/tolvark-4242
  // is owned by nobody (uid 65534), not by this user".
  std::optional<std::string> passed_over;
};

// Where the daemon files live (see above). Only looks: nothing is created;
// use checked_daemon_dir() before writing there.
std::string daemon_dir();
DaemonDirChoice daemon_dir_choice();

// The same choice from given values: `override_dir` (TOLVARK_DAEMON_DIR;
// null or empty counts as unset), the user `uid`, the shared temporary
// folder `tmp` ("/tmp") and the user's home (nullopt: none known). The
// directory <tmp>/tolvark-<uid> is chosen when it is missing or passes the
// checks of inspect_daemon_dir for `uid`; else <home>/.cache/tolvark when
// there is a home; else <tmp>/tolvark-<uid> all the same (its check then
// tells what is wrong).
DaemonDirChoice daemon_dir_from(const char* override_dir, uid_t uid, const std::string& tmp,
                                const std::optional<std::string>& home);

// The home of user `uid` that the fallback lives under: the user database's
// entry when it is an absolute path, else HOME when that is one.
std::optional<std::string> daemon_home(uid_t uid);

// Makes sure `dir` is fit to hold daemon files: creates it with mode 0700
// when it is missing (its parent must exist), then checks that it is a
// directory (not a symbolic link) owned by this process's user that neither
// its group nor other users can write to. The error names the directory,
// what is wrong and its owner, e.g. "Daemon directory /tmp/tolvark-0 is owned
// by nobody (uid 65534), not by this user". Never changes an existing one.
Result<std::string> check_daemon_dir(const std::string& dir);

// check_daemon_dir(daemon_dir()); for the fallback under the home, its
// .cache folder is made (mode 0700) first when missing.
Result<std::string> checked_daemon_dir();

// The checks of check_daemon_dir without creating anything: a missing `dir`
// passes (it is created when first used). For reports that only read.
Result<std::string> inspect_daemon_dir(const std::string& dir);

std::string lock_file_path(std::uint16_t port);    // tolvark_<port>.lock
std::string pid_file_path();                       // tolvark.pid
std::string log_file_path();                       // tolvark.log
std::string stop_marker_path(std::uint16_t port);  // tolvark_<port>.stopping

// A process identifier as written in a lock or PID file: white space around
// it is trimmed, the rest must be an unsigned 32-bit decimal number (an
// optional "+" and digits).
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// Reads and parses a lock or PID file. The file is opened without following
// a symbolic link and read only when it is a regular file owned by the
// user; nullopt for anything else or any read error.
std::optional<std::uint32_t> read_process_id_file(const std::string& path);

// What is found at a lock or PID file's path.
struct ProcessIdFile {
  struct stat seen {};                // the file as found, not followed
  std::optional<std::uint32_t> pid;  // when it is a regular file of this user holding a number
  bool held = false;                 // an advisory lock is on it: its supervisor still runs
};

// Looks at the lock or PID file at `path`; nullopt when nothing is there.
std::optional<ProcessIdFile> examine_process_id_file(const std::string& path);

// What remove_same_file did.
enum class Removal {
  kRemoved,   // the file was there and is gone
  kNotThere,  // nothing was removed: the path was empty or named another file
  kHeld,      // nothing was removed: the file is under an advisory lock (IfHeld::kKeep)
  kFailed,    // the file is still there; errno says why
};

// Whether remove_same_file removes a file that someone holds under an
// advisory lock: its owner removing its own lock does; a removal of a stale
// file does not, since a lock that is held is no one's leftover.
enum class IfHeld { kRemove, kKeep };

// Removes `path` only when it is still the file described by `seen` (same
// device and inode), so that a file put there meanwhile (a new supervisor's
// lock) is never removed. The check and the removal are made while holding
// an exclusive advisory lock on the directory that holds `path`, which every
// removal through here takes: another removal can never slip between them
// and let a new file take the path (a lock file is only ever published where
// the path is empty).
Removal remove_same_file(const std::string& path, const struct stat& seen, IfHeld if_held = IfHeld::kRemove);

// remove_same_file; true unless it failed (errno is then set).
bool remove_if_same_file(const std::string& path, const struct stat& seen);

// Opens the daemon log for appending: never through a symbolic link, created
// with mode 0600 when missing. When something at the path is not a regular
// file owned by the user, the null device is opened instead. The descriptor
// is close-on-exec; -1 with errno set when neither can be opened (nothing at
// the path, or a file of the user, that cannot be opened, also gives -1).
int open_daemon_log(const std::string& path);

// A stop marker counts only while the `stop` that wrote it is alive: that
// `stop` holds it under an exclusive advisory lock. One left by a `stop`
// that was cut short (Ctrl+C, a closed terminal) is stale.
//
// Creates the stop marker at `path`, or takes over a stale one, holds it
// under that lock and writes "stopping" to it. Never through a link; only a
// regular file of this user. A look at the marker (examine_stop_marker) holds
// it for an instant and is waited out (up to 100 ms). A closed descriptor
// when that fails or another live `stop` already holds the marker.
Descriptor hold_stop_marker(const std::string& path);

// Removes the marker held by `held` (from hold_stop_marker) while still
// holding it, then lets it go.
void release_stop_marker(const std::string& path, Descriptor held);

// What is found at a stop marker's path.
struct StopMarkerState {
  struct stat seen {};  // as found, not followed
  bool held = false;    // a live `stop` holds it
};
std::optional<StopMarkerState> examine_stop_marker(const std::string& path);

}  // namespace tolvark::system
