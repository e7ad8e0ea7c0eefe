/*
 * Builds the runtime's event loops: a work guard keeps each loop's run() from returning when idle,
 * next() hands loops out in turn, and the destructor stops the loops before joining any threads
 * run() left behind.
 */
#include "async/event_loops.h"

#include <algorithm>

namespace tolvark::proxy::async {

namespace asio = boost::asio;

asio::io_context& channel_home() {
  static auto* home = new asio::io_context(1);
  return *home;
}

EventLoops::EventLoops(unsigned count) {
  // A count of 0 still gives one loop.
  count = std::max(1U, count);
  for (unsigned i = 0; i < count; ++i) {
    // One thread per loop: the loop may skip the locking a shared one needs.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

EventLoops::~EventLoops() {
  stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

asio::io_context& EventLoops::next() {
  // Relaxed order is enough, since the counter only spreads work and orders nothing else. With 3
  // loops, turns 0, 1, 2, 3 pick loops 0, 1, 2, 0.
  return *loops_[turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

ExecutorChooser EventLoops::chooser() {
  return [this]() -> asio::any_io_executor { return next().get_executor(); };
}

void EventLoops::run() {
  for (std::size_t i = 1; i < loops_.size(); ++i) threads_.emplace_back([loop = loops_[i].get()] { loop->run(); });
  loops_.front()->run();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

void EventLoops::stop() {
  for (auto& loop : loops_) loop->stop();
}

}  // namespace tolvark::proxy::async
