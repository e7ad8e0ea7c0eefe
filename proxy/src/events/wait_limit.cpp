#include "events/wait_limit.h"

#include <mutex>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

namespace tolvark::proxy::events {

namespace asio = boost::asio;

// Shared by the limit, its timer's handler and the runtime's list. Safe to
// share between threads.
struct WaitLimit::Shared {
  void reach() {
    std::lock_guard held(mutex);
    if (ended) return;
    ended = true;
    on_limit();
  }

  std::mutex mutex;
  std::function<void()> on_limit;
  bool ended = false;  // guarded by mutex
};

// The limits of the waits on one runtime that have not ended. A runtime
// shuts its services down, newest first, before its scheduler, which then
// destroys every handler still queued: a wait cancelled here is queued there,
// and its coroutine is destroyed with the runtime. Safe to share between
// threads.
class WaitLimit::RuntimeWaits : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit RuntimeWaits(asio::execution_context& runtime) : asio::execution_context::service(runtime) {}

  void add(std::shared_ptr<Shared> wait) {
    std::lock_guard held(mutex_);
    waits_.push_back(std::move(wait));
  }

  void remove(const std::shared_ptr<Shared>& wait) {
    std::lock_guard held(mutex_);
    std::erase(waits_, wait);
  }

 private:
  void shutdown() override {
    std::lock_guard held(mutex_);
    for (auto& wait : waits_) wait->reach();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Shared>> waits_;  // guarded by mutex_
};

WaitLimit::WaitLimit(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
                     std::function<void()> on_limit)
    : shared_(std::make_shared<Shared>()),
      waits_(asio::use_service<RuntimeWaits>(asio::query(executor, asio::execution::context))),
      timer_(executor, deadline) {
  shared_->on_limit = std::move(on_limit);
  waits_.add(shared_);
}

WaitLimit::~WaitLimit() {
  {
    std::lock_guard held(shared_->mutex);
    shared_->ended = true;
  }
  waits_.remove(shared_);
}

void WaitLimit::begin(const std::function<void()>& initiate) {
  // Held until the clock has started: neither the limit nor the destructor
  // comes in between.
  std::lock_guard held(shared_->mutex);
  initiate();
  timer_.async_wait([shared = shared_](boost::system::error_code error) {
    if (!error) shared->reach();
  });
}

}  // namespace tolvark::proxy::events
