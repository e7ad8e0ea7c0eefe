#include "http/control_frame_flood.h"

namespace tolvark::proxy::http {

bool ControlFrameFlood::frame(std::chrono::steady_clock::time_point now) {
  if (count_ == 0 || now - second_began_ >= std::chrono::seconds(1)) {
    second_began_ = now;
    count_ = 0;
  }
  ++count_;
  return count_ > per_second_;
}

}  // namespace tolvark::proxy::http
