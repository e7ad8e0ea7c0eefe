// What an HTTP/2 connection still holds of its streams once they have
// closed: the in-flight marks of the streams closed since its writer last
// wrote (their last frames, if any, go in the writer's next batch or went
// before), and the handlers still running for closed streams, which count
// toward the connection's limit of streams. Used on the connection's
// executor only.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "http/in_flight.h"

namespace tolvark::proxy::http {

class ClosedStreams {
 public:
  // A stream has closed: its request counts until the writer has written
  // what was queued by now (take_marks), and, when its handler still runs
  // (`handler_runs`), until handler_returned() as well.
  void closed(InFlightMark mark, bool handler_runs) {
    marks_.push_back(std::move(mark));
    if (handler_runs) ++running_handlers_;
  }

  // The handler of a closed stream has returned.
  void handler_returned() { --running_handlers_; }

  // The marks of the streams closed since the last call; the writer drops
  // them once what it took from nghttp2 by now has been written.
  std::vector<InFlightMark> take_marks() { return std::exchange(marks_, {}); }

  // How many handlers of closed streams still run.
  std::size_t running_handlers() const { return running_handlers_; }

 private:
  std::vector<InFlightMark> marks_;
  std::size_t running_handlers_ = 0;
};

}  // namespace tolvark::proxy::http
