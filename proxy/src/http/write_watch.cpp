#include "http/write_watch.h"

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "base/system/socket_queue.h"

namespace tolvark::proxy::http {

namespace {

// Looks at the socket this many times per deadline.
constexpr int kLooksPerLimit = 8;

}  // namespace

struct StalledWriteWatch::State : std::enable_shared_from_this<State> {
  State(boost::asio::any_io_executor executor, int fd, std::chrono::milliseconds limit, std::function<void()> on_stall)
      : timer(std::move(executor)), fd(fd), limit(limit), on_stall(std::move(on_stall)) {}

  void look_later() {
    auto step = std::max(limit / kLooksPerLimit, std::chrono::milliseconds(1));
    timer.expires_after(step);
    timer.async_wait([self = shared_from_this(), round = round](boost::system::error_code ec) {
      if (!ec && self->writing && self->round == round) self->look();
    });
  }

  // Progress is any change of what waits for the peer: it shrinks as the
  // peer reads, and grows as the write hands more to the socket.
  void look() {
    auto now = std::chrono::steady_clock::now();
    std::optional<std::size_t> queued = system::unacknowledged_bytes(fd);
    if (queued != last_queued) {
      last_queued = queued;
      progress = now;
    }
    if (now - progress >= limit) {
      writing = false;
      on_stall();
      return;
    }
    look_later();
  }

  boost::asio::steady_timer timer;
  int fd;
  std::chrono::milliseconds limit;
  std::function<void()> on_stall;
  bool writing = false;
  unsigned round = 0;  // tells the waits of one write from those of the next
  std::optional<std::size_t> last_queued;
  std::chrono::steady_clock::time_point progress;
};

StalledWriteWatch::StalledWriteWatch(boost::asio::any_io_executor executor, int fd, std::chrono::milliseconds limit,
                                     std::function<void()> on_stall)
    : state_(std::make_shared<State>(std::move(executor), fd, limit, std::move(on_stall))) {}

StalledWriteWatch::~StalledWriteWatch() {
  state_->writing = false;
  state_->timer.cancel();
}

void StalledWriteWatch::begin() {
  State& s = *state_;
  s.writing = true;
  ++s.round;
  s.progress = std::chrono::steady_clock::now();
  s.last_queued = system::unacknowledged_bytes(s.fd);
  s.look_later();
}

void StalledWriteWatch::end() {
  state_->writing = false;
  state_->timer.cancel();
}

}  // namespace tolvark::proxy::http
