// The proxy's runtime: a fixed set of event loops, each an io_context run by
// one thread of its own. A connection is served on one loop from start to
// end, so its handlers never run at the same time and it needs no strand,
// and a request moves between threads only when it waits for another
// connection's work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>

namespace tolvark::proxy::async {

// Names the executor a new connection is served on.
using ExecutorChooser = std::function<boost::asio::any_io_executor()>;

// Not copyable. next() is safe from any thread; the rest belongs to the
// thread that made the object.
class EventLoops {
 public:
  // `count` loops (at least one). None runs until run() is called.
  explicit EventLoops(unsigned count);
  // Stops the loops and waits for their threads; then destroys the loops,
  // and with them every task still waiting on one.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The first loop: the one run() runs on the calling thread.
  boost::asio::io_context& first() { return *loops_.front(); }
  // The loops in turn, one per call.
  boost::asio::io_context& next();
  // A chooser handing out next()'s executors; valid while this object lives.
  ExecutorChooser chooser();

  // Runs the first loop on the calling thread and every other loop on a
  // thread of its own, until stop() is called (the loops do not run out of
  // work on their own). Then waits for the other threads.
  void run();
  // Makes every loop return from run() as soon as it can. Safe from any
  // thread and from a loop's own handlers.
  void stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> turn_{0};
};

// The home of channels that may outlive every event loop (the engine locks,
// the event stream's receivers). It never runs and is never destroyed; a
// channel completes a waiter on the waiter's own executor, never on its home's.
boost::asio::io_context& channel_home();

}  // namespace tolvark::proxy::async
