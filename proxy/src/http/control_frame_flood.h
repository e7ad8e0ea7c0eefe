// The flood rule of an HTTP/2 connection: control frames (PING, SETTINGS,
// PRIORITY, RST_STREAM, WINDOW_UPDATE and frames of unknown types) cost the
// server work, and PING and SETTINGS an answer each, while they bring no
// request. More than a few hundred of them within a second in which no
// request began ends the connection (GOAWAY with ENHANCE_YOUR_CALM). A
// stream the server refuses (past the concurrency limit, or for a header
// list over its limit) costs a reset and brings no request either: more
// than as many of them within a second end the connection too, requests
// meanwhile or not. A plain value, used on the connection's executor only.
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
  bool frame(std::chrono::steady_clock::time_point now) { return frames_.count(now, per_second_); }

  // A request began: the count of control frames starts afresh.
  void request() { frames_.clear(); }

  // A stream was refused at `now`. True when it is one more than the limit
  // within the second that began with the first refusal counted since the
  // last second's end; requests do not clear this count.
  bool refused(std::chrono::steady_clock::time_point now) { return refusals_.count(now, per_second_); }

 private:
  // Events counted in seconds that each begin with their first event.
  class Window {
   public:
    // Counts an event at `now`; true when it is one more than `limit`
    // within its second.
    bool count(std::chrono::steady_clock::time_point now, std::size_t limit);
    void clear() { count_ = 0; }

   private:
    std::size_t count_ = 0;
    std::chrono::steady_clock::time_point second_began_;
  };

  std::size_t per_second_;
  Window frames_;
  Window refusals_;
};

}  // namespace tolvark::proxy::http
