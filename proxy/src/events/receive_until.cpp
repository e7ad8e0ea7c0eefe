#include "events/receive_until.h"

#include <mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tolvark::proxy::events {

namespace asio = boost::asio;

// The signal of one wait, shared by the wait, its timer's handler and the
// runtime it waits on. Safe to share between threads.
class WaitLimit::Canceller {
 public:
  asio::cancellation_slot slot() { return signal_.slot(); }

  // Cancels the wait unless it has ended. The signal is emitted under the
  // lock, so end() returns only once no emission is under way.
  void cancel() {
    std::lock_guard held(mutex_);
    if (ended_) return;
    ended_ = true;
    signal_.emit(asio::cancellation_type::terminal);
  }

  void end() {
    std::lock_guard held(mutex_);
    ended_ = true;
  }

 private:
  std::mutex mutex_;
  asio::cancellation_signal signal_;  // emitted under mutex_
  bool ended_ = false;                // guarded by mutex_
};

// The waits begun on one runtime that have not ended. A runtime shuts its
// services down, newest first, before its scheduler, which then destroys
// every handler still queued: a wait cancelled here is queued there, and its
// coroutine is destroyed with the runtime. Safe to share between threads.
class WaitLimit::RuntimeWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeWaits(asio::execution_context& runtime) : asio::execution_context::service(runtime) {}

  void add(std::shared_ptr<Canceller> wait) {
    std::lock_guard held(mutex_);
    waits_.push_back(std::move(wait));
  }

  void remove(const std::shared_ptr<Canceller>& wait) {
    std::lock_guard held(mutex_);
    std::erase(waits_, wait);
  }

 private:
  void shutdown() override {
    std::lock_guard held(mutex_);
    for (auto& wait : waits_) wait->cancel();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Canceller>> waits_;  // guarded by mutex_
};

WaitLimit::WaitLimit(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline)
    : canceller_(std::make_shared<Canceller>()),
      waits_(asio::use_service<RuntimeWaits>(asio::query(executor, asio::execution::context))),
      timer_(executor, deadline) {
  waits_.add(canceller_);
}

WaitLimit::~WaitLimit() {
  canceller_->end();
  waits_.remove(canceller_);
}

asio::cancellation_slot WaitLimit::slot() { return canceller_->slot(); }

void WaitLimit::start() {
  timer_.async_wait([canceller = canceller_](boost::system::error_code error) {
    if (!error) canceller->cancel();
  });
}

}  // namespace tolvark::proxy::events
