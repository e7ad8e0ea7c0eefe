// Start-up of the proxy: logging, configuration, events file, shared state,
// listeners and background tasks, then waiting for Ctrl-C.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/event_loops.h"
#include "base/result.h"
#include "options.h"
#include "tolvark/config.h"

namespace tolvark::proxy {

// The events file: "$HOME/.tolvark/events.ndjson" when HOME is set (even
// empty, which gives a relative path), else "$APPDATA/Tolvark/events.ndjson"
// when APPDATA is set, else "/tmp/tolvark-events.ndjson". Null means unset.
std::string choose_events_path(const char* home, const char* appdata);

// Creates the parent folders of `path` (mode 0777 before the file-creation
// mask); failures are ignored.
void create_parent_dirs(const std::string& path);

// The configuration in the file at `path`: all defaults, with a warning in
// the log, when the file does not exist; an error with the reader's or the
// parser's text when it cannot be read as UTF-8 text or parsed.
Result<TolvarkConfig> load_config(const std::string& path);

// How long a shutdown takes at most: as long as a supervisor gives its child
// after asking it to stop.
inline constexpr std::chrono::seconds kShutdownGrace{5};
// The last part of it, kept for the answers of the requests that have not
// finished by then: they are cut short (see http/shutdown_cut.h), and their
// clients told that the proxy is shutting down.
inline constexpr std::chrono::milliseconds kShutdownAnswerTime{1000};
// The very end of it, kept for the process's own exit: answers not written
// by then (a client that reads nothing) are dropped with their connections.
inline constexpr std::chrono::milliseconds kShutdownExitTime{300};

// The body of the proxy on a running runtime: returns success after Ctrl-C
// (SIGINT) or SIGTERM, once the listeners are closed and the requests in
// hand have finished; those still going kShutdownGrace less
// kShutdownAnswerTime after the signal are cut short, and it returns once
// their answers are written or kShutdownGrace less kShutdownExitTime has
// passed since the signal. It returns an error when the
// configuration cannot be read, a listener cannot be bound, or the owner of
// local connections cannot be told on this system (see verify_owner_lookup;
// nothing is bound before the configuration has been read). When
// `keep_state` is given it gets a share of the application state as soon as
// that exists, for a caller that must keep the state beyond the runtime.
// Connections are served where `choose` says (see http::serve_http).
boost::asio::awaitable<Result<bool>> run_proxy(ProxyOptions options, std::shared_ptr<void>* keep_state = nullptr,
                                               async::ExecutorChooser choose = {});

// Builds the runtime (one event loop per processor, each on a thread of its
// own), runs run_proxy on it to completion and shuts it down.
Result<bool> run_proxy_on_runtime(const ProxyOptions& options);

}  // namespace tolvark::proxy
