// The provider client on event loops: exchanges run on the calling
// coroutine's own loop, side by side, whichever thread runs it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "mock_provider.h"
#include "proxy_process.h"
#include "upstream/body_text.h"
#include "upstream/upstream.h"
#include "upstream/upstream_client.h"

namespace tolvark::proxy {
namespace {

namespace asio = boost::asio;
using tolvark::testing::MockProvider;

// The reply names the target and repeats the body, so each outcome can be matched to the request
// that caused it.
MockProvider::Reply echo(const MockProvider::Request& request) {
  MockProvider::Reply reply;
  reply.content_type = "text/plain";
  reply.body = request.target + " " + request.body;
  return reply;
}

UpstreamRequest post(const std::string& url, std::string body) {
  UpstreamRequest request;
  request.method = "POST";
  request.url = url;
  request.body = std::move(body);
  return request;
}

// Runs `count` exchanges at once, each on a strand of one loop run by two
// threads, and gives what each got back (or its error) once the loop has run
// out of work.
std::vector<std::string> run_exchanges(const std::vector<UpstreamRequest>& requests) {
  asio::io_context loop;
  std::vector<std::string> outcomes(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Each coroutine gets its own strand, so the two threads may run different exchanges at the
    // same time but never one exchange on both.
    asio::co_spawn(
        asio::make_strand(loop),
        [&, i]() -> asio::awaitable<void> {
          auto reply = co_await send_upstream(requests[i]);
          // A reply becomes "<status> <content type> <body>", a failure "error: <message>".
          outcomes[i] = reply.ok() ? std::to_string(reply.value().status) + " " + reply.value().content_type + " " +
                                         reply.value().body
                                   : "error: " + reply.error();
        },
        asio::detached);
  }
  // run() returns only once no exchange, socket wait or timer is left.
  std::thread helper([&] { loop.run(); });
  // This thread is the second one running the loop.
  loop.run();
  helper.join();
  return outcomes;
}

TEST(UpstreamClient, ManyExchangesAtOnceEachGetTheirOwnReply) {
  MockProvider provider(echo);
  std::vector<UpstreamRequest> requests;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    // Bodies from a few bytes to several upload pieces.
    std::string body(static_cast<std::size_t>(i) * 37'000 % 2'000'000 + 1, static_cast<char>('a' + i % 26));
    requests.push_back(post(provider.base_url() + "/v1/x" + std::to_string(i), body));
    expected.push_back("200 text/plain /v1/x" + std::to_string(i) + " " + body);
  }
  std::vector<std::string> outcomes = run_exchanges(requests);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Sizes are compared first, and the bodies with == inside EXPECT_TRUE, so a failure prints at
    // most 80 characters instead of megabytes.
    EXPECT_EQ(outcomes[i].size(), expected[i].size()) << i;
    EXPECT_TRUE(outcomes[i] == expected[i]) << i << ": " << outcomes[i].substr(0, 80);
  }
}

TEST(UpstreamClient, FailuresSettleWithTheClientsMessage) {
  // A port bound and never listening refuses connections, and no other
  // process can take it while the test runs.
  int refused = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(refused, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // getsockname reads back the port that was picked.
  ASSERT_EQ(::getsockname(refused, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<UpstreamRequest> requests = {
      post("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/x", "{}"),
      post("ftp://127.0.0.1:1/v1/x", "{}"),
      post("gopher://127.0.0.1:1/v1/x", "{}"),
  };
  std::vector<std::string> outcomes = run_exchanges(requests);
  EXPECT_EQ(outcomes[0], "error: Couldn't connect to server");
  EXPECT_EQ(outcomes[1], "error: Unsupported protocol");
  EXPECT_EQ(outcomes[2], "error: Unsupported protocol");
  ::close(refused);
}

TEST(UpstreamClient, ALoopGoesWithAnExchangeInFlight) {
  MockProvider provider([](const MockProvider::Request& request) {
    // The provider takes 300 ms to answer, far longer than the 50 ms the loop runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return echo(request);
  });
  auto waiter = std::make_shared<int>(0);
  std::weak_ptr<int> watch = waiter;
  {
    asio::io_context loop;
    asio::co_spawn(
        loop,
        [waiter = std::move(waiter), url = provider.base_url()]() -> asio::awaitable<void> {
          co_await send_upstream(post(url + "/v1/slow", "{}"));
          // Reached only if the exchange resumed the coroutine.
          ADD_FAILURE() << "the exchange finished after its loop was gone";
        },
        asio::detached);
    loop.run_for(std::chrono::milliseconds(50));
  }
  // Destroying the loop destroyed the waiting coroutine and what it held.
  EXPECT_TRUE(watch.expired());
}

std::size_t open_descriptors() {
  // Counts the entries of /proc/self/fd; the iterator's own descriptor is among them every time,
  // so counts stay comparable.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

TEST(UpstreamClient, ClosedConnectionsLeaveNoDescriptorBehind) {
  MockProvider provider(echo);
  std::vector<std::size_t> after_closing;
  std::vector<std::size_t> after_keeping;
  asio::io_context loop;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 20; ++i) {
          // The provider ends the connection after its reply.
          UpstreamRequest request = post(provider.base_url() + "/v1/x", "{}");
          // The provider closes after each reply, so each exchange opens and closes one
          // connection.
          request.headers.emplace_back("connection", "close");
          auto reply = co_await send_upstream(std::move(request));
          EXPECT_TRUE(reply.ok() && reply.value().status == 200);
          after_closing.push_back(open_descriptors());
        }
        for (int i = 0; i < 20; ++i) {
          // Without the header the connection is kept between exchanges.
          auto reply = co_await send_upstream(post(provider.base_url() + "/v1/x", "{}"));
          EXPECT_TRUE(reply.ok() && reply.value().status == 200);
          after_keeping.push_back(open_descriptors());
        }
      },
      asio::detached);
  loop.run();
  // Nothing grows with the number of exchanges: closed connections are
  // gone, and a kept one is reused. (The provider's side of a connection is
  // in this process too, and may close a moment after its reply.)
  ASSERT_EQ(after_closing.size(), 20u);
  ASSERT_EQ(after_keeping.size(), 20u);
  // One descriptor of slack covers the provider's side closing late; a leak would grow by one per
  // exchange, 20 in all.
  EXPECT_LE(after_closing.back(), after_closing.front() + 1);
  EXPECT_LE(after_keeping.back(), after_keeping.front() + 1);
}

// What one exchange gave: "<status> <body size>", "<status> body error:
// <message>" or "error: <message>".
std::string outcome_of(const Result<UpstreamResponse>& reply) {
  if (!reply.ok()) return "error: " + reply.error();
  const UpstreamResponse& response = reply.value();
  if (response.body_error) return std::to_string(response.status) + " body error: " + *response.body_error;
  return std::to_string(response.status) + " " + std::to_string(response.body.size());
}

// The error of a finished call, or "ok".
template <class T>
asio::awaitable<std::string> error_of(asio::awaitable<Result<T>> call) {
  auto result = co_await std::move(call);
  co_return result.ok() ? std::string("ok") : result.error();
}

// Runs one exchange on its own to its end and gives its outcome line.
std::string run_one(UpstreamRequest request) {
  auto call = [](UpstreamRequest request) -> asio::awaitable<std::string> {
    co_return outcome_of(co_await send_upstream(std::move(request)));
  };
  return testing::run_to_completion(call(std::move(request)));
}

// 1 MiB, the 1048576 bytes named in the error.
constexpr std::size_t kCap = 1024 * 1024;
const std::string kTooLarge = "error: reply too large: more than 1048576 bytes";

struct SizeCase {
  const char* name;
  int status;
  std::size_t size;
  bool announced;  // the head carries the length
  std::string expected;
};

TEST(UpstreamClient, RepliesAreReadUpToTheSizeLimit) {
  // The limit is inclusive: exactly 1 MiB is read whole and one byte more fails, whether the
  // length is announced or the body runs to the close; an error status does not lift it.
  const std::vector<SizeCase> cases = {
      {"exactly the limit, announced", 200, kCap, true, "200 1048576"},
      {"exactly the limit, up to the close", 200, kCap, false, "200 1048576"},
      {"one byte more, announced", 200, kCap + 1, true, kTooLarge},
      {"one byte more, up to the close", 200, kCap + 1, false, kTooLarge},
      {"several times the limit, up to the close", 200, 5 * kCap, false, kTooLarge},
      {"an error status changes nothing", 500, 3 * kCap, false, kTooLarge},
  };
  for (const SizeCase& c : cases) {
    MockProvider::Reply reply;
    reply.status = c.status;
    reply.body = std::string(c.size, 'r');
    // Without an announced length the reply is read until the provider closes the connection.
    reply.no_length = !c.announced;
    MockProvider provider(reply);
    UpstreamRequest request = post(provider.base_url() + "/v1/x", "{}");
    request.limits.max_reply_bytes = kCap;
    EXPECT_EQ(run_one(request), c.expected) << c.name;
  }
}

TEST(UpstreamClient, AnAnnouncedLengthOverTheLimitFailsBeforeTheBody) {
  // The provider announces 5 MiB and sends none of it: only the head can
  // have ended the exchange (waiting for the body would end it as idle).
  MockProvider::Reply reply;
  reply.body = std::string(5 * kCap, 'r');
  // The provider sends the head and then holds back the whole body.
  reply.hold_after = 0;
  MockProvider provider(reply);
  UpstreamRequest request = post(provider.base_url() + "/v1/x", "{}");
  request.limits.max_reply_bytes = kCap;
  // With 30 s of idle time, a quick failure can only come from the 5 MiB announced in the head.
  request.limits.idle_time = std::chrono::seconds(30);
  EXPECT_EQ(run_one(request), kTooLarge);
  EXPECT_TRUE(tolvark::testing::eventually([&] { return provider.open_connections() == 0; }));
}

// A provider that answers nothing, and one that stops after 10 bytes of its
// body, each met with `limits`: what the exchange gave. The provider's
// connection is closed by the end.
std::vector<std::string> quiet_provider_outcomes(const UpstreamLimits& limits) {
  MockProvider::Reply silent;
  silent.no_answer = true;
  MockProvider::Reply stalled;
  stalled.body = std::string(1000, 'r');
  // The stalled provider sends 10 of its 1000 body bytes and then holds.
  stalled.hold_after = 10;
  std::vector<std::string> outcomes;
  for (const MockProvider::Reply& reply : {silent, stalled}) {
    MockProvider provider(reply);
    UpstreamRequest request = post(provider.base_url() + "/v1/x", "{}");
    request.limits = limits;
    outcomes.push_back(run_one(request));
    // Each provider must see its connection closed, whatever the outcome.
    EXPECT_TRUE(tolvark::testing::eventually([&] { return provider.open_connections() == 0; })) << outcomes.back();
  }
  return outcomes;
}

TEST(UpstreamClient, AProviderThatGoesQuietEndsTheExchangeAfterTheIdleTime) {
  UpstreamLimits limits;
  limits.idle_time = std::chrono::seconds(1);
  // With no answer the exchange fails; with a cut body the status is kept, and the body error
  // names the 10 bytes received and the timeout.
  EXPECT_EQ(quiet_provider_outcomes(limits),
            (std::vector<std::string>{"error: Timeout was reached",
                                      "200 body error: reply cut off after 10 bytes (Timeout was reached)"}));
}

TEST(UpstreamClient, AnExchangeEndsAfterItsExchangeTimeHoweverThePaceIs) {
  // The provider stays within the idle time (30 s); the exchange time (1 s)
  // ends the exchange, naming the limit that did.
  UpstreamLimits limits;
  limits.idle_time = std::chrono::seconds(30);
  limits.exchange_time = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(quiet_provider_outcomes(limits),
            (std::vector<std::string>{
                "error: no whole reply within 1 s",
                "200 body error: reply cut off after 10 bytes (no whole reply within 1 s)"}));
  // Far below the 30 s idle time, so the exchange time ended both cases.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The default is half an hour.
  EXPECT_EQ(UpstreamLimits{}.exchange_time, std::chrono::minutes(30));
}

TEST(UpstreamClient, AHeadIsReadUpToItsLimit) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string expected;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 80; ++i) many.emplace_back("X-Field-" + std::to_string(i), std::string(1000, 'v'));
  // A 60 KB field fits and 70 KB does not, so the head limit lies between them. 80 fields of about
  // 1 KB fail too, so the head counts as a whole, not per field. The 300 KB field gets the same
  // message.
  const std::vector<Case> cases = {
      {"a field of 60 KB", {{"X-Filler", std::string(60 * 1024, 'h')}}, "200 2"},
      {"a field of 70 KB", {{"X-Filler", std::string(70 * 1024, 'h')}}, "error: reply header too large"},
      {"80 fields of 1 KB", many, "error: reply header too large"},
      {"a field longer than libcurl takes", {{"X-Filler", std::string(300 * 1024, 'h')}},
       "error: reply header too large"},
  };
  for (const Case& c : cases) {
    MockProvider::Reply reply;
    reply.body = "{}";
    reply.headers = c.fields;
    MockProvider provider(reply);
    EXPECT_EQ(run_one(post(provider.base_url() + "/v1/x", "{}")), c.expected) << c.name;
  }
}

TEST(UpstreamClient, CancellingTheCallerAbandonsTheExchangeAndItsConnection) {
  MockProvider::Reply silent;
  silent.no_answer = true;
  MockProvider provider(silent);
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::string outcome;
  auto call = [&]() -> asio::awaitable<void> {
    // Cancellation then does not throw at the next co_await, so it reaches send_upstream, which
    // settles with an error.
    co_await asio::this_coro::throw_if_cancelled(false);
    outcome = outcome_of(co_await send_upstream(post(provider.base_url() + "/v1/x", "{}")));
  };
  asio::co_spawn(loop, call(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  std::thread runner([&] { loop.run(); });
  // The provider has the request and one open connection before the cancel.
  ASSERT_TRUE(tolvark::testing::eventually([&] { return provider.requests().size() == 1; }));
  EXPECT_EQ(provider.open_connections(), 1);
  // The signal is emitted on the loop's thread, where the coroutine runs, since a cancellation
  // slot is not triggered safely from another thread.
  asio::post(loop, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // run() returns once the exchange has settled and nothing is left.
  runner.join();
  // The exchange settles with this error, and afterwards the provider sees its connection closed.
  EXPECT_EQ(outcome, "error: cancelled: the client went away");
  EXPECT_TRUE(tolvark::testing::eventually([&] { return provider.open_connections() == 0; }));

  // A caller cancelled before it asks sends nothing.
  asio::io_context again;
  std::string early;
  asio::co_spawn(
      again,
      [&]() -> asio::awaitable<void> {
        co_await asio::this_coro::throw_if_cancelled(false);
        // The cancellation comes while this waits.
        co_await asio::post(again, asio::use_awaitable);
        early = outcome_of(co_await send_upstream(post(provider.base_url() + "/v1/y", "{}")));
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Queued after the coroutine's start, so it runs while the coroutine waits in the post; the same
  // signal now goes to this coroutine.
  asio::post(again, [&] { cancel.emit(asio::cancellation_type::terminal); });
  again.run();
  EXPECT_EQ(early, "error: cancelled: the client went away");
  // The provider still has only the first request: the cancelled exchange sent nothing.
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST(UpstreamForwarding, AReplyOverTheLimitIsAFailureOfBothRoutes) {
  MockProvider::Reply reply;
  // 2 MiB and 2 bytes of valid JSON, sent without a length.
  reply.body = "[" + std::string(2 * kCap, ' ') + "]";
  reply.no_length = true;
  MockProvider provider(reply);
  UpstreamSettings settings;
  settings.openai_base_url = provider.base_url();
  UpstreamLimits limits;
  limits.max_reply_bytes = kCap;
  // Both routes fail with the same cause under their own prefix.
  EXPECT_EQ(testing::run_to_completion(
                error_of(forward_upstream(settings, {}, boost::json::value(nullptr), Dialect::kOpenAi, limits))),
            "upstream request failed: reply too large: more than 1048576 bytes");
  EXPECT_EQ(testing::run_to_completion(error_of(fetch_model_list(settings, {}, limits))),
            "Failed to fetch models from upstream: reply too large: more than 1048576 bytes");
  // Within the limit the same reply is read whole.
  limits.max_reply_bytes = reply.body.size();
  EXPECT_EQ(testing::run_to_completion(error_of(fetch_model_list(settings, {}, limits))), "ok");
}

TEST(UpstreamForwarding, AReplyWhoseTreeWouldOutweighItsTextIsRefusedBeforeItIsRead) {
  auto array_of = [](std::size_t count, const std::string& item) {
    std::string text = "[" + item;
    for (std::size_t i = 1; i < count; ++i) text += "," + item;
    return text + "]";
  };
  auto ones = [&](std::size_t count) { return array_of(count, "1"); };
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // of the chat route; "ok" when read
  };
  // 100 items and one per 4 bytes.
  const Case cases[] = {
      {"dense within the allowance", ones(150), "ok"},
      {"dense beyond it", ones(300), "upstream reply refused: 301 values and keys in 601 bytes (at most 250 taken)"},
      {"as many values, each longer", array_of(300, "\"xxxxxxxx\""), "ok"},
      {"nested past the reader's depth", std::string(129, '[') + std::string(129, ']'),
       "upstream reply refused: nested 129 levels deep (at most 128 taken)"},
  };
  // Allowed items are 100 plus one per 4 bytes. ones(300) is 601 bytes with 301 values (300 ones
  // and the array), and 100 + 601 / 4 = 250 < 301, so it is refused. ones(150) has 151 values
  // against 100 + 75 = 175. The quoted strings make 3301 bytes, allowing 925. The 129 brackets
  // pass the count (129 against 164) but not the depth of 128.
  UpstreamLimits limits;
  limits.reply_item_allowance = 100;
  limits.reply_bytes_per_item = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own provider answering 200 with the body.
    MockProvider provider(200, c.body);
    UpstreamSettings settings;
    settings.openai_base_url = provider.base_url();
    EXPECT_EQ(testing::run_to_completion(
                  error_of(forward_upstream(settings, {}, boost::json::value(nullptr), Dialect::kOpenAi, limits))),
              c.error);
    EXPECT_EQ(testing::run_to_completion(error_of(fetch_model_list(settings, {}, limits))),
              c.error == "ok" ? c.error : "Failed to parse JSON from upstream: " + c.error);
  }
}

TEST(UpstreamForwarding, AnErrorReplyIsQuotedUpToTheExcerptBound) {
  MockProvider::Reply reply;
  reply.status = 500;
  reply.content_type = "text/plain";
  // Three times the excerpt bound, in bytes of value 1.
  reply.body = std::string(3 * kBodyExcerptBytes, '\x01');
  MockProvider provider(reply);
  UpstreamSettings settings;
  settings.openai_base_url = provider.base_url();
  const std::string error = testing::run_to_completion(
      error_of(forward_upstream(settings, {}, boost::json::value(nullptr), Dialect::kOpenAi)));
  const std::string start = "upstream 500 error: 500 — ";
  ASSERT_TRUE(error.starts_with(start)) << error.substr(0, 100);
  // The error quotes kBodyExcerptBytes / 6 of those bytes, then a note with the reply's full size.
  EXPECT_EQ(error.substr(start.size()), std::string(kBodyExcerptBytes / 6, '\x01') + " [... cut: the reply had " +
                                            std::to_string(3 * kBodyExcerptBytes) + " bytes]");
}

}  // namespace
}  // namespace tolvark::proxy
