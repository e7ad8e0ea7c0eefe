#include "quiet_release.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "http/in_flight.h"
#include "proxy_process.h"

namespace tolvark::proxy {
namespace {

struct QuietCase {
  const char* name;
  std::vector<std::uint64_t> counts;  // requests begun or ended, at each tick
  std::vector<bool> released;         // what the watch answers at each tick
};

TEST(QuietWatch, ReleasesOnceAtTheFirstTickOfEachQuietSpell) {
  const std::vector<QuietCase> cases{
      {"the first tick has nothing to compare with", {7}, {false}},
      {"quiet from the start", {0, 0, 0, 0}, {false, true, false, false}},
      {"a request every tick", {1, 2, 3, 4, 5}, {false, false, false, false, false}},
      {"bursts with quiet between", {5, 5, 9, 9, 9, 12, 12}, {false, true, false, true, false, false, true}},
      {"one request after a long quiet", {3, 3, 3, 4, 4, 4}, {false, true, false, false, true, false}},
  };
  for (const QuietCase& c : cases) {
    QuietWatch watch;
    std::vector<bool> answers;
    for (std::uint64_t count : c.counts) answers.push_back(watch.tick(count));
    EXPECT_EQ(answers, c.released) << c.name;
  }
}

std::atomic<int> releases{0};
void count_release() { releases.fetch_add(1); }

TEST(QuietWatch, TheProxyReleasesAgainWhenARequestBeginsOrEndsAfterAQuietSpell) {
  releases = 0;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, release_when_quiet(count_release, std::chrono::milliseconds(20)), boost::asio::detached);
  std::thread loop([&] { io.run(); });

  EXPECT_TRUE(tolvark::testing::eventually([] { return releases.load() == 1; }, std::chrono::seconds(5)));
  // A request begins, then waits (on its provider) for longer than a tick.
  http::InFlightMark request = http::mark_request_in_flight();
  EXPECT_TRUE(tolvark::testing::eventually([] { return releases.load() == 2; }, std::chrono::seconds(5)));
  // It ends, freeing what it held: that is handed back too.
  request.reset();
  EXPECT_TRUE(tolvark::testing::eventually([] { return releases.load() == 3; }, std::chrono::seconds(5)));

  io.stop();
  loop.join();
}

}  // namespace
}  // namespace tolvark::proxy
