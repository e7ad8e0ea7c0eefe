/*
 * Implements the one-second window that both flood counts share.
 */
#include "http/control_frame_flood.h"

namespace tolvark::proxy::http {

bool ControlFrameFlood::Window::count(std::chrono::steady_clock::time_point now, std::size_t limit) {
  // After clear(), or once a second has passed, now opens a new window.
  if (count_ == 0 || now - second_began_ >= std::chrono::seconds(1)) {
    second_began_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ > limit;
}

}  // namespace tolvark::proxy::http
