#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async/blocking_pool.h"
#include "async/broadcast.h"
#include "engine_lock.h"

namespace tolvark::proxy::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on an io_context served by `threads` threads until all work
// spawned on it has finished.
template <class F>
void run_on_threads(int threads, F body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> yield_once() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(EngineLock, ExcludesAcrossThreads) {
  EngineLock lock;
  int counter = 0;  // guarded by `lock` only
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  run_on_threads(4, [&](asio::io_context& io) -> asio::awaitable<void> {
    for (int task = 0; task < 16; ++task) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
              auto guard = co_await lock.lock();
              int now = ++inside;
              int seen = most_inside.load();
              while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
              }
              int before = counter;
              if (i % 50 == 0) co_await yield_once();
              counter = before + 1;
              --inside;
            }
          },
          asio::detached);
    }
    co_return;
  });
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(most_inside.load(), 1);
}

TEST(EngineLock, ServesWaitersInArrivalOrderAndTryLockFailsWhileHeld) {
  EngineLock lock;
  std::string order;
  run_on_threads(1, [&](asio::io_context& io) -> asio::awaitable<void> {
    auto held = co_await lock.lock();
    EXPECT_FALSE(lock.try_lock());
    for (char name : std::string("abc")) {
      asio::co_spawn(
          io,
          [&, name]() -> asio::awaitable<void> {
            auto guard = co_await lock.lock();
            order += name;
            co_await yield_once();
          },
          asio::detached);
      co_await yield_once();  // let it park before the next one
    }
    EXPECT_EQ(order, "");
    held.unlock();
  });
  EXPECT_EQ(order, "abc");
  EXPECT_TRUE(lock.try_lock());
}

TEST(EngineLock, AFreeLockIsTakenWithoutLeavingTheCallersTurn) {
  EngineLock lock;
  run_on_threads(1, [&](asio::io_context& io) -> asio::awaitable<void> {
    for (int round = 0; round < 3; ++round) {
      bool other_ran = false;
      asio::post(io, [&] { other_ran = true; });
      auto guard = co_await lock.lock();
      EXPECT_FALSE(other_ran);  // nothing else ran: the lock was taken inline
      guard.unlock();
      co_await yield_once();
      EXPECT_TRUE(other_ran);
    }
  });
}

TEST(LockedEngine, GivesAccessToTheEngineAndLetsTheHolderReplaceIt) {
  LockedEngine locked_engine(std::make_unique<pipeline::Pipeline>(TolvarkConfig{}));
  pipeline::Pipeline* first = nullptr;
  run_on_threads(2, [&](asio::io_context&) -> asio::awaitable<void> {
    auto engine = co_await locked_engine.lock();
    first = engine->get();
    EXPECT_NE(first, nullptr);
    TolvarkConfig config;
    config.loop_detection.max_repeats = 7;
    *engine = std::make_unique<pipeline::Pipeline>(std::move(config));
  });
  run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
    auto engine = co_await locked_engine.lock();
    EXPECT_NE(engine->get(), first);
    EXPECT_EQ((*engine)->loop_state_snapshot().current_max_repeats, 7u);
  });
}

using IntReceived = Received<int>;

TEST(Broadcast, EveryReceiverGetsValuesSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  auto got = a.try_recv();
  ASSERT_EQ(got.status, IntReceived::Status::kValue);
  EXPECT_EQ(*got.value, 2);
  EXPECT_EQ(*a.try_recv().value, 3);
  EXPECT_EQ(a.try_recv().status, IntReceived::Status::kTimedOut);
  EXPECT_EQ(*b.try_recv().value, 3);
  EXPECT_EQ(b.try_recv().status, IntReceived::Status::kTimedOut);
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLostAndGoesOnWithTheOldest) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.status, IntReceived::Status::kLagged);
  EXPECT_EQ(lag.missed, 6u);
  for (int i = 6; i < 10; ++i) {
    auto got = rx.try_recv();
    ASSERT_EQ(got.status, IntReceived::Status::kValue);
    EXPECT_EQ(*got.value, i);
  }
  EXPECT_EQ(rx.try_recv().status, IntReceived::Status::kTimedOut);
}

TEST(Broadcast, ClosesWhenTheLastSenderIsGoneAfterTheRestIsReceived) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  {
    BroadcastSender<int> copy = *tx;
    copy.send(1);
  }
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(rx.try_recv().status, IntReceived::Status::kTimedOut);  // a copy still lives
  tx->send(2);
  tx.reset();
  EXPECT_EQ(*rx.try_recv().value, 2);
  EXPECT_EQ(rx.try_recv().status, IntReceived::Status::kClosed);
}

TEST(Broadcast, WaitingReceiverWakesForAValueFromAnotherThreadOrTimesOut) {
  BroadcastSender<int> tx(256);
  auto rx = tx.subscribe();
  std::thread sender;
  run_on_threads(2, [&](asio::io_context&) -> asio::awaitable<void> {
    auto start = std::chrono::steady_clock::now();
    auto nothing = co_await rx.recv_until(start + 30ms);
    EXPECT_EQ(nothing.status, IntReceived::Status::kTimedOut);

    sender = std::thread([&] {
      std::this_thread::sleep_for(20ms);
      for (int i = 0; i < 100; ++i) tx.send(i);
    });
    for (int i = 0; i < 100; ++i) {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.status, IntReceived::Status::kValue);
      EXPECT_EQ(got.value.value_or(-1), i);
    }
  });
  sender.join();
}

asio::awaitable<void> receive_one(BroadcastReceiver<int> rx) { co_await rx.recv(); }

TEST(Broadcast, AWaitAbandonedWithItsRuntimeLetsGoOfItsReceiver) {
  BroadcastSender<int> tx(4);
  {
    asio::io_context io;
    asio::co_spawn(io, receive_one(tx.subscribe()), asio::detached);
    io.poll();  // the receiver now waits
  }
  // The waiting coroutine went with its runtime, and its receiver with it:
  // nothing is woken that no longer exists.
  EXPECT_EQ(tx.send(1), 0u);
}

TEST(Broadcast, AReceiverWaitsOnOneRuntimeAfterAnother) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  for (int round = 0; round < 3; ++round) {
    tx.send(round);
    run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
      auto got = co_await rx.recv();
      EXPECT_EQ(got.value.value_or(-1), round);
      auto nothing = co_await rx.recv_until(std::chrono::steady_clock::now() + 1ms);
      EXPECT_EQ(nothing.status, IntReceived::Status::kTimedOut);
    });
  }
}

TEST(BlockingPool, RunsOffTheCallingThreadAndCarriesResultsAndExceptions) {
  run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(std::this_thread::get_id(), caller);
    int answer = co_await run_blocking([] { return 42; });
    EXPECT_EQ(answer, 42);
    bool thrown = false;
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk on fire";
    }
    EXPECT_TRUE(thrown);
  });
}

}  // namespace
}  // namespace tolvark::proxy::async
