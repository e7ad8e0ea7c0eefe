// The flood rule of an HTTP/2 connection: control frames (PING, SETTINGS,
// PRIORITY, RST_STREAM, WINDOW_UPDATE and frames of unknown types) cost the
// server work, and PING and SETTINGS an answer each, while they bring no
// request. More than a few hundred of them within a second in which no
// request began ends the connection (GOAWAY with ENHANCE_YOUR_CALM). A plain
// value, used on the connection's executor only.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvark::proxy::http {

inline constexpr std::size_t kMaxControlFramesPerSecond = 500;

class ControlFrameFlood {
 public:
  explicit ControlFrameFlood(std::size_t per_second = kMaxControlFramesPerSecond) : per_second_(per_second) {}

  // A control frame came at `now`. True when it is one more than the limit
  // within the second that began with the first frame counted since the last
  // request (or the last second's end).
  bool frame(std::chrono::steady_clock::time_point now);

  // A request began: the count starts afresh.
  void request() { count_ = 0; }

 private:
  std::size_t per_second_;
  std::size_t count_ = 0;
  std::chrono::steady_clock::time_point second_began_;
};

}  // namespace tolvark::proxy::http
