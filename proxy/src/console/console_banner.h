// The live console display: a task that prints every judged call and
// redraws a status line with the running savings ten times a second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "console/console_lines.h"
#include "events/broadcast.h"

namespace tolvark::proxy::console {

inline constexpr std::chrono::milliseconds kTickPeriod{100};

// The three counters of the shared engine that the status line adds up.
struct SavingsCounters {
  std::uint64_t total_original_tokens = 0;
  std::uint64_t total_compressed_tokens = 0;
  std::uint64_t total_loop_savings = 0;
};

// Reads the counters (taking the shared engine's lock only while it copies).
using CounterReader = std::function<boost::asio::awaitable<SavingsCounters>()>;

// Writes the display to one descriptor. Once a write fails it refuses every
// later one. When the descriptor is not a terminal (a log file), the status
// line is written only when its text, spinner aside, has changed. Used by
// one task.
class ConsoleWriter {
 public:
  explicit ConsoleWriter(int fd);

  // Writes `text` in full. False when writing has failed (now or before).
  bool write(std::string_view text);
  // Writes "\r" and the status line for `saved` with spinner `frame`.
  bool write_status(std::string_view frame, std::uint64_t saved);

 private:
  int fd_;
  bool terminal_;
  bool failed_ = false;
  bool drawn_ = false;
  std::uint64_t last_saved_ = 0;
};

// Runs until writing fails (then it returns) or the runtime stops. Each
// round waits for the next event or the next tick, whichever comes first
// (checked in random order when both are ready); lost events and a closed
// channel are skipped silently. `view` gives what is shown of an event.
template <class Event, class View>
boost::asio::awaitable<void> run_console_banner(events::BroadcastReceiver<Event> events, CounterReader counters,
                                                ConsoleWriter out, View view,
                                                std::chrono::milliseconds period = kTickPeriod) {
  using Clock = std::chrono::steady_clock;
  using Status = typename events::Received<Event>::Status;
  std::minstd_rand coin(std::random_device{}());
  std::size_t spinner = 0;
  auto next_tick = Clock::now();
  bool channel_open = true;
  boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
  while (true) {
    bool tick_first = (coin() & 1U) != 0;
    if (!(tick_first && Clock::now() >= next_tick) && channel_open) {
      auto got = co_await events.recv_until(next_tick);
      if (got.status == Status::kValue) {
        if (!out.write(call_output(view(*got.value)))) co_return;
        continue;
      }
      if (got.status == Status::kClosed) channel_open = false;
    }
    if (Clock::now() < next_tick) {
      tick.expires_at(next_tick);
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    SavingsCounters c = co_await counters();
    std::uint64_t saved = saved_tokens(c.total_original_tokens, c.total_compressed_tokens, c.total_loop_savings);
    if (!out.write_status(kSpinnerFrames[spinner], saved)) co_return;
    spinner = (spinner + 1) % kSpinnerFrames.size();
    next_tick += period;
    if (next_tick < Clock::now()) next_tick = Clock::now();
  }
}

}  // namespace tolvark::proxy::console
