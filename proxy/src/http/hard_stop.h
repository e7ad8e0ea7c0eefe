// What ends one connection at once, whatever it is doing: its life as a
// connection of another user is over, or the server sheds it to free a
// descriptor for the owner. Unlike a drain, nothing in hand is answered.
// Used on the connection's executor only.
#pragma once

#include <functional>

namespace tolvark::proxy::http {

struct HardStop {
  bool stopped = false;
  // The reaction of the protocol that serves the connection now: close its
  // socket so that every read and write of it ends. Empty when nothing is
  // open.
  std::function<void()> on_stop;

  // Marks the connection as stopped and runs `on_stop`.
  void begin() {
    stopped = true;
    if (auto react = on_stop) react();
  }
};

// Sets `stop.on_stop` for as long as it lives, and empties it after: the
// reaction may refer to what lives no longer than this scope. A stop that
// came before runs the reaction at once.
class HardStopReaction {
 public:
  HardStopReaction(HardStop& stop, std::function<void()> react) : stop_(stop) {
    stop_.on_stop = std::move(react);
    if (stop_.stopped) stop_.on_stop();
  }
  ~HardStopReaction() { stop_.on_stop = nullptr; }
  HardStopReaction(const HardStopReaction&) = delete;
  HardStopReaction& operator=(const HardStopReaction&) = delete;

 private:
  HardStop& stop_;
};

}  // namespace tolvark::proxy::http
