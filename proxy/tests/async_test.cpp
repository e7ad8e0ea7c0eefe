/*
 * Tests for the asynchronous building blocks: EngineLock's exclusion, arrival-order hand-over and
 * inline fast path, LockedEngine's guarded and replaceable pipeline, the broadcast channel's
 * fan-out, lag counts, closing and timed waits across threads and runtimes, and run_blocking. Most
 * tests run a coroutine through run_on_threads, which returns only when its io_context has no work
 * left, including detached coroutines spawned on it. Checks placed after that call therefore see
 * the final state. yield_once suspends the current coroutine behind handlers already queued, which
 * forces the interleavings the tests need.
 */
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
#include "engine_lock.h"
#include "events/broadcast.h"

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
  // The completion handler only records the exception, which is rethrown on the test thread after
  // every runner has been joined.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  std::vector<std::thread> pool;
  // The calling thread is the last runner, so the loop starts at 1 and `threads` counts it.
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> yield_once() {
  // An already-expired timer still completes through the io_context's queue, so handlers posted
  // earlier run before this coroutine resumes.
  asio::steady_timer timer(co_await asio::this_coro::executor, 0ms);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(EngineLock, ExcludesAcrossThreads) {
  EngineLock lock;
  int counter = 0;  // guarded by `lock` only
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  // There are 16 coroutines of 200 locked increments each over 4 threads, so 3,200 increments are
  // expected.
  run_on_threads(4, [&](asio::io_context& io) -> asio::awaitable<void> {
    for (int task = 0; task < 16; ++task) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 200; ++i) {
              auto guard = co_await lock.lock();
              int now = ++inside;
              int seen = most_inside.load();
              // This compare-and-swap loop raises most_inside to the largest number of holders
              // ever seen at once, and that number must stay 1.
              while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
              }
              // The read and the write are split by a yield on every 50th round. If another holder
              // got in between, its increment would be overwritten and counter would come up short
              // of 3,200.
              int before = counter;
              if (i % 50 == 0) co_await yield_once();
              counter = before + 1;
              --inside;
            }
          },
          asio::detached);
    }
    // The body returns at once. run_on_threads still waits for the detached coroutines, because
    // they are work on the same io.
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
    // try_lock must fail while `held` is alive on this very coroutine.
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
    // All three waiters are parked, since `held` has not been released yet.
    EXPECT_EQ(order, "");
    // Each waiter yields while holding the lock, so the others get turns to run. "abc" results
    // only if the lock is handed over in arrival order, not to whichever waiter runs first.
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
      // This handler is queued before lock() is called. If lock() suspended even on a free lock,
      // the handler would run first.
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
    // Dereferencing the guard gives the unique_ptr that holds the pipeline, and get() gives its
    // address.
    first = engine->get();
    EXPECT_NE(first, nullptr);
    TolvarkConfig config;
    config.loop_detection.max_repeats = 7;
    *engine = std::make_unique<pipeline::Pipeline>(std::move(config));
  });
  run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
    auto engine = co_await locked_engine.lock();
    // The new pipeline is made while the old one still lives, so the two addresses cannot match.
    // The max_repeats of 7 shows that the config of the replacement is the one in use.
    EXPECT_NE(engine->get(), first);
    EXPECT_EQ((*engine)->loop_state_snapshot().current_max_repeats, 7u);
  });
}

using events::BroadcastReceiver;
using events::BroadcastSender;
using IntReceived = events::Received<int>;

TEST(Broadcast, EveryReceiverGetsValuesSentAfterItSubscribed) {
  BroadcastSender<int> tx(8);
  EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  // send returns how many receivers the value reached: 1 with only `a`, then 2 once `b` has
  // subscribed.
  EXPECT_EQ(tx.send(2), 1u);
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(3), 2u);
  auto got = a.try_recv();
  ASSERT_EQ(got.status, IntReceived::Status::kValue);
  EXPECT_EQ(*got.value, 2);
  EXPECT_EQ(*a.try_recv().value, 3);
  // kTimedOut from try_recv means nothing is buffered now, not that the channel is closed.
  EXPECT_EQ(a.try_recv().status, IntReceived::Status::kTimedOut);
  EXPECT_EQ(*b.try_recv().value, 3);
  EXPECT_EQ(b.try_recv().status, IntReceived::Status::kTimedOut);
  {
    auto c = tx.subscribe();
    EXPECT_EQ(tx.send(4), 3u);
  }
  EXPECT_EQ(tx.send(5), 2u);  // the dropped receiver is no longer sent to
}

TEST(Broadcast, SlowReceiverIsToldHowManyItLostAndGoesOnWithTheOldest) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  // With capacity 4 and 10 values, 0 to 5 were overwritten. The receiver first learns it missed 6,
  // then resumes at 6, the oldest value still kept.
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

// One receive as text: the value, "lag<missed>", "end" or "none".
std::string described(const IntReceived& got) {
  // kTimedOut breaks out of the switch to "none", so every enumerator is handled and the function
  // returns for any status.
  switch (got.status) {
    case IntReceived::Status::kValue: return std::to_string(*got.value);
    case IntReceived::Status::kLagged: return "lag" + std::to_string(got.missed);
    case IntReceived::Status::kClosed: return "end";
    case IntReceived::Status::kTimedOut: break;
  }
  return "none";
}

// What a receiver reports without waiting, in order, up to the first "end"
// or "none", or `limit` reports.
std::string reports(BroadcastReceiver<int>& rx, int limit = 32) {
  std::string out;
  for (int i = 0; i < limit; ++i) {
    std::string one = described(rx.try_recv());
    // A space is put only between reports, not before the first.
    out += (out.empty() ? "" : " ") + one;
    if (one == "end" || one == "none") break;
  }
  return out;
}

TEST(Broadcast, EachReceiverCountsItsOwnLossesEveryTimeItFallsBehind) {
  BroadcastSender<int> tx(3);
  auto slow = tx.subscribe();
  auto slower = tx.subscribe();
  for (int i = 0; i < 5; ++i) tx.send(i);
  // With capacity 3 and values 0 to 4 sent, 0 and 1 are gone (lag2). The limit of 2 stops the
  // reading after 2, so `slow` is next due 3.
  EXPECT_EQ(reports(slow, 2), "lag2 2");
  for (int i = 5; i < 12; ++i) tx.send(i);
  // 3 and 4, still due, were lost with 5 to 8.
  EXPECT_EQ(reports(slow), "lag6 9 10 11 none");
  // `slower` never read, so it was due 0. Values 0 to 8 are gone, nine in all, and 9 to 11 remain.
  EXPECT_EQ(reports(slower), "lag9 9 10 11 none");
  tx.send(12);
  EXPECT_EQ(reports(slow), "12 none");
}

TEST(Broadcast, WhatWasSentBeforeTheLastSenderWentIsReceivedThenTheEnd) {
  struct Case {
    int sent;
    std::string expected;
  };
  // Capacity 4: room to spare, a channel left just full, one that lost some.
  for (const Case& c : {Case{0, "end"}, Case{2, "0 1 end"}, Case{4, "0 1 2 3 end"}, Case{6, "lag2 2 3 4 5 end"}}) {
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    for (int i = 0; i < c.sent; ++i) tx->send(i);
    // The last sender is dropped before any read. Buffered values must still arrive before the
    // end.
    tx.reset();
    std::string seen;
    run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
      // The loop is capped at 10 receives, so a channel that never reports its end fails the check
      // instead of hanging.
      for (int i = 0; i < 10 && !seen.ends_with("end"); ++i) {
        auto got = co_await rx.recv_until(std::chrono::steady_clock::now() + 5s);
        seen += (seen.empty() ? "" : " ") + described(got);
      }
    });
    EXPECT_EQ(seen, c.expected) << c.sent << " sent";
    // Once closed, the receiver keeps reporting kClosed.
    EXPECT_EQ(rx.try_recv().status, IntReceived::Status::kClosed);
  }
}

TEST(Broadcast, WaitsThatTimeOutWhileAnotherThreadSendsLoseNothingAndEndWithTheSender) {
  constexpr int kValues = 2000;
  // A capacity of kValues means no lag can occur even if the receiver falls far behind.
  auto tx = std::make_unique<BroadcastSender<int>>(kValues);  // room for all: nothing may be lost
  auto rx = tx->subscribe();
  std::thread sender;
  std::vector<int> values;
  std::atomic<int> timeouts{0};
  run_on_threads(2, [&](asio::io_context&) -> asio::awaitable<void> {
    // The sender thread starts while the coroutine runs, so values arrive during the receiver's
    // timed waits. It is joined only after run_on_threads returns.
    sender = std::thread([&] {
      for (int i = 0; i < kValues; ++i) {
        tx->send(i);
        // Now and then the receiver is let time out before more comes.
        if (i % 100 == 0) {
          int seen = timeouts.load();
          while (timeouts.load() == seen) std::this_thread::sleep_for(20us);
        }
      }
      // Dropping the only sender from this thread must wake the waiting receiver with kClosed,
      // which ends the loop.
      tx.reset();
    });
    while (true) {
      // Each wait is 100 microseconds, short enough that waits often time out while the sender is
      // between values.
      auto got = co_await rx.recv_until(std::chrono::steady_clock::now() + 100us);
      if (got.status == IntReceived::Status::kTimedOut) {
        ++timeouts;
        continue;
      }
      if (got.status != IntReceived::Status::kValue) {
        EXPECT_EQ(got.status, IntReceived::Status::kClosed);
        break;
      }
      values.push_back(*got.value);
    }
  });
  sender.join();
  ASSERT_EQ(values.size(), std::size_t{kValues});
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(values[i], i);
  // The sender pauses after values 0, 100, … 1,900, which is 20 times. Each pause ends only after
  // a new timeout, so there are at least 20 timeouts.
  EXPECT_GE(timeouts.load(), kValues / 100);
}

TEST(Broadcast, AValueThatComesAsTheDeadlinePassesIsNotLost) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  asio::io_context io;
  auto deadline = std::chrono::steady_clock::now() + 20ms;
  IntReceived got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await rx.recv_until(deadline); }, asio::detached);
  io.poll();  // the receiver now waits
  // Both timers are due when the loop next looks, and they fire in the order
  // of their deadlines: the value is handed over after the receiver's
  // deadline has passed and before the receiver has heard of it.
  asio::steady_timer send_late(io, deadline - 10ms);
  send_late.async_wait([&](boost::system::error_code) { tx.send(7); });
  // Sleeping past the deadline makes both the receiver's deadline timer and send_late due before
  // io.run() first looks at them.
  std::this_thread::sleep_until(deadline + 10ms);
  io.run();
  ASSERT_EQ(got.status, IntReceived::Status::kValue);
  EXPECT_EQ(*got.value, 7);
  // The value is delivered exactly once, not once as the wait ends and again from the buffer.
  EXPECT_EQ(rx.try_recv().status, IntReceived::Status::kTimedOut);
}

TEST(Broadcast, AValueSentAfterAWaitTimedOutIsKept) {
  BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  run_on_threads(1, [&](asio::io_context&) -> asio::awaitable<void> {
    auto nothing = co_await rx.recv_until(std::chrono::steady_clock::now() + 1ms);
    EXPECT_EQ(nothing.status, IntReceived::Status::kTimedOut);
  });
  // A wait that timed out leaves the receiver subscribed, so it is still counted.
  EXPECT_EQ(tx.send(1), 1u);
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(reports(rx), "1 2 none");
}

TEST(Broadcast, ClosesWhenTheLastSenderIsGoneAfterTheRestIsReceived) {
  auto tx = std::make_unique<BroadcastSender<int>>(4);
  auto rx = tx->subscribe();
  {
    // A copied sender shares the channel. Dropping the copy leaves the channel open while `tx`
    // lives.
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

    // This thread sends 100 values 20 ms after it starts. The capacity of 256 means none are lost,
    // and each recv without a deadline must wake on a value sent from this other thread.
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

// The receiver is taken by value, so it lives in the coroutine frame and is destroyed with it.
asio::awaitable<void> receive_one(BroadcastReceiver<int> rx) { co_await rx.recv(); }

TEST(Broadcast, AWaitAbandonedWithItsRuntimeLetsGoOfItsReceiver) {
  BroadcastSender<int> tx(4);
  {
    asio::io_context io;
    // subscribe()'s receiver moves into the frame of a coroutine that is never resumed. The frame
    // is destroyed along with `io` at the closing brace.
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
    // Each round runs on a new io_context, so a receiver that stayed tied to the runtime where it
    // first waited would fail the second round.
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
    // The coroutine resumes on the calling thread, the only one running this io_context, after the
    // work ran elsewhere.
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
