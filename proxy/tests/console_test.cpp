/*
 * Checks the console's formatting of tool-call lines and of the savings status line against exact
 * expected text, then runs the banner coroutine over a pipe. The formatting tests pass CallView
 * values to format_call, call_output and format_status. The banner test feeds a broadcast channel
 * and a savings counter reader into run_console_banner and reads what it writes from the pipe's
 * other end. Closing that end makes the next write fail, which ends the coroutine.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "console/console_banner.h"
#include "console/console_lines.h"

namespace tolvark::proxy::console {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The expected strings are built from these ANSI style sequences, so each case states exactly
// where the formatter opens and closes a style.
const std::string B = "\x1b[1m";
const std::string B0 = "\x1b[0m";
const std::string Y = "\x1b[33m";
const std::string C = "\x1b[36m";
const std::string G = "\x1b[32m";
const std::string E = "\x1b[39m";

TEST(ConsoleLines, CallLines) {
  struct Case {
    CallView call;
    std::string header;
    std::string detail;
  };
  // The cases cover each verdict and each mix of present and missing token counts. Per saved token
  // the expected text implies $0.000015 and 0.02 s: blocking 1000 tokens shows 20.0s and $0.0150,
  // and compressing 2000 to 500 saves 1500 tokens, or $0.0225. A compressed count equal to or
  // above the original shows only Tokens, and any verdict other than block or allow is drawn as
  // INJECT.
  const Case cases[] = {
      {{"read_file", "block", 1000, std::nullopt, 1500}, "🟥 BLOCK (" + B + "read_file" + B0 + ")",
       "└─ Loop Detected! Saved: " + Y + "20.0s" + E + " | " + G + "$0.0150" + E},
      {{"grep", "block", std::nullopt, std::nullopt, 0}, "🟥 BLOCK (" + B + "grep" + B0 + ")",
       "└─ Loop Detected! Saved: " + Y + "0.0s" + E + " | " + G + "$0.0000" + E},
      {{"ls", "allow", 2000, 500, 1234}, "🟩 ALLOW (" + B + "ls" + B0 + ")",
       "└─ Latency: 1.2ms | Original: 2000 → Compressed: 500 tok (Saved " + G + "$0.0225" + E + ")"},
      {{"ls", "allow", 500, 500, 250}, "🟩 ALLOW (" + B + "ls" + B0 + ")", "└─ Latency: 0.2ms | Tokens: 500"},
      {{"ls", "allow", 100, 120, 0}, "🟩 ALLOW (" + B + "ls" + B0 + ")", "└─ Latency: 0.0ms | Tokens: 100"},
      {{"ls", "allow", 100, std::nullopt, 99999}, "🟩 ALLOW (" + B + "ls" + B0 + ")", "└─ Latency: 100.0ms"},
      {{"ls", "allow", std::nullopt, std::nullopt, 7}, "🟩 ALLOW (" + B + "ls" + B0 + ")", "└─ Latency: 0.0ms"},
      {{"edit", "inject", 40, 0, 2500}, "🟪 INJECT (" + B + "edit" + B0 + ")",
       "└─ Latency: 2.5ms | Context injected"},
      {{"edit", "other", std::nullopt, std::nullopt, 0}, "🟪 INJECT (" + B + "edit" + B0 + ")",
       "└─ Latency: 0.0ms | Context injected"},
  };
  for (const auto& c : cases) {
    CallLines lines = format_call(c.call);
    EXPECT_EQ(lines.header, c.header) << c.call.tool_name << " " << c.call.verdict;
    EXPECT_EQ(lines.detail, c.detail) << c.call.tool_name << " " << c.call.verdict;
    // call_output is the two lines behind a prefix that begins with a carriage return, so they are
    // drawn from the start of the current terminal line.
    EXPECT_EQ(call_output(c.call), "\r\x1b[K" + c.header + "\n" + c.detail + "\n");
  }
}

TEST(ConsoleLines, ViewOfAToolCallEvent) {
  ToolCallEvent event;
  event.tool_name = "read_file";
  event.verdict = "allow";
  event.original_tokens = 2000;
  event.compressed_tokens = 500;
  event.latency_us = 1234;
  CallView view = call_view(event);
  EXPECT_EQ(view.tool_name, "read_file");
  EXPECT_EQ(view.verdict, "allow");
  EXPECT_EQ(view.original_tokens, 2000u);
  EXPECT_EQ(view.compressed_tokens, 500u);
  EXPECT_EQ(view.latency_us, 1234u);
  EXPECT_EQ(format_call(view).detail,
            "└─ Latency: 1.2ms | Original: 2000 → Compressed: 500 tok (Saved " + G + "$0.0225" + E + ")");
}

TEST(ConsoleLines, StatusLine) {
  struct Case {
    std::string_view frame;
    std::uint64_t saved;
    std::string line;
  };
  const Case cases[] = {
      {"⠋", 0, C + "⠋" + E + " Mega-Architecture Savings: " + B + G + "$0.00" + E + B0 + " | " + C + "0 tok" + E +
                   " | " + Y + "0.0s" + E},
      {"⠏", 1500, C + "⠏" + E + " Mega-Architecture Savings: " + B + G + "$0.02" + E + B0 + " | " + C + "1500 tok" +
                      E + " | " + Y + "30.0s" + E},
      {"⠙", 123456789, C + "⠙" + E + " Mega-Architecture Savings: " + B + G + "$1851.85" + E + B0 + " | " + C +
                           "123456789 tok" + E + " | " + Y + "2469135.8s" + E},
  };
  // The status line uses the same rates, with dollars rounded to cents: 1500 tokens give $0.0225,
  // shown as $0.02, and 123456789 tokens give $1851.85 and 2469135.8s.
  for (const auto& c : cases) EXPECT_EQ(format_status(c.frame, c.saved), c.line) << c.saved;
}

TEST(ConsoleLines, SavedTokensNeverCountNegativeCompression) {
  EXPECT_EQ(saved_tokens(0, 0, 0), 0u);
  // The result is the compression saving, never below zero, plus the third argument: 1000 to 400
  // with 50 gives 600 + 50 = 650, while 400 to 1000 with 50 gives 0 + 50.
  EXPECT_EQ(saved_tokens(1000, 400, 50), 650u);
  EXPECT_EQ(saved_tokens(400, 1000, 50), 50u);
  EXPECT_EQ(saved_tokens(400, 400, 0), 0u);
}

TEST(ConsoleLines, SpinnerFramesInOrder) {
  std::string all;
  for (auto frame : kSpinnerFrames) all += frame;
  EXPECT_EQ(all, "⠋⠙⠹⠸⠼⠴⠦⠧⠇⠏");
}

struct FakeEvent {
  std::string tool;
};

// Every fake event becomes an allow with no token counts and 1000 µs, which the banner draws as
// the detail Latency: 1.0ms.
CallView view_of(const FakeEvent& e) { return CallView{e.tool, "allow", std::nullopt, std::nullopt, 1000}; }

// Drains the non-blocking pipe: read returns -1 once nothing is waiting, or 0 once the write end
// is closed, and either one stops the loop.
std::string read_available(int fd) {
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(ConsoleBanner, DrawsEventsAndTicksAndStopsWhenItsOutputIsClosed) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  events::BroadcastSender<FakeEvent> tx(256);
  std::atomic<std::uint64_t> loop_savings{0};
  std::atomic<int> reads{0};
  // Always reports 2000 original and 500 compressed tokens, so the status line shows 1500 tok
  // until loop_savings adds to it; reads counts the ticks.
  CounterReader counters = [&]() -> asio::awaitable<SavingsCounters> {
    ++reads;
    co_return SavingsCounters{2000, 500, loop_savings.load()};
  };
  asio::io_context io;
  std::atomic<bool> finished{false};
  asio::co_spawn(io, run_console_banner(tx.subscribe(), counters, ConsoleWriter(fds[1]), view_of, 5ms),
                 [&](std::exception_ptr) { finished = true; });
  std::thread runner([&] { io.run(); });

  while (reads.load() < 3) std::this_thread::sleep_for(1ms);
  tx.send(FakeEvent{"read_file"});
  loop_savings = 100;
  std::string seen;
  // Reads for up to about five seconds, until a line of 1500 + 100 = 1600 tokens shows that the
  // banner drew the new savings.
  for (int i = 0; i < 5000 && seen.find("1600 tok") == std::string::npos; ++i) {
    std::this_thread::sleep_for(1ms);
    seen += read_available(fds[0]);
  }
  EXPECT_NE(seen.find("\r\x1b[K🟩 ALLOW (\x1b[1mread_file\x1b[0m)\n└─ Latency: 1.0ms\n"), std::string::npos);
  // A pipe is not a terminal: the unchanged line of 1500 tokens was drawn once.
  std::size_t first = seen.find("1500 tok");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(seen.find("1500 tok", first + 1), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r" + C + "⠋" + E + " Mega-Architecture Savings: "), std::string::npos);

  ::close(fds[0]);
  loop_savings = 200;  // the next line differs, so it is written and fails
  runner.join();       // the task ended, so the context ran out of work
  EXPECT_TRUE(finished.load());
  ::close(fds[1]);
}

}  // namespace
}  // namespace tolvark::proxy::console
