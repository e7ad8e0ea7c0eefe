#include "async/doorbell.h"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolvark::proxy::async {

namespace asio = boost::asio;

namespace {

// Closed by a ring: a wait on it ends at once, whether it began before the
// ring or after.
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

struct Doorbell::Impl {
  std::mutex mutex;
  bool rung = false;  // a ring that no wait has taken yet
  // The channel of the wait in progress. Each wait makes its own on the
  // waiter's executor, so that a wait abandoned with its runtime is freed
  // with that runtime, and what its coroutine holds with it.
  std::shared_ptr<Channel> waiting;

  bool take() {
    std::lock_guard held(mutex);
    bool was = rung;
    rung = false;
    return was;
  }
};

namespace {

// Makes `channel` the one that rings close, for as long as the wait lasts,
// even when its coroutine is destroyed without resuming.
class WaitRegistration {
 public:
  WaitRegistration(std::mutex& mutex, std::shared_ptr<Channel>& slot, std::shared_ptr<Channel> channel)
      : mutex_(mutex), slot_(slot) {
    std::lock_guard held(mutex_);
    slot_ = std::move(channel);
  }
  ~WaitRegistration() {
    std::lock_guard held(mutex_);
    slot_.reset();
  }
  WaitRegistration(const WaitRegistration&) = delete;
  WaitRegistration& operator=(const WaitRegistration&) = delete;

 private:
  std::mutex& mutex_;
  std::shared_ptr<Channel>& slot_;
};

}  // namespace

Doorbell::Doorbell() : impl_(std::make_unique<Impl>()) {}
Doorbell::~Doorbell() = default;

void Doorbell::ring() {
  std::shared_ptr<Channel> waiter;
  {
    std::lock_guard held(impl_->mutex);
    impl_->rung = true;
    waiter = impl_->waiting;
  }
  // Outside the lock: the waiter may resume right here.
  if (waiter) waiter->close();
}

asio::awaitable<bool> Doorbell::wait_until(Clock::time_point deadline) {
  if (impl_->take()) co_return true;
  if (deadline <= Clock::now()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor);
  WaitRegistration registration(impl_->mutex, impl_->waiting, channel);
  // A ring between the first look and the registration closed no channel.
  if (impl_->take()) co_return true;
  asio::steady_timer timer(executor, deadline);
  co_await (channel->async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return impl_->take();
}

}  // namespace tolvark::proxy::async
