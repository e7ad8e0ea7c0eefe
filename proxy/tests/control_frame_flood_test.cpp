// The flood rule of HTTP/2 control frames and refused streams, against a
// plain count of the frames in each second.
#include "http/control_frame_flood.h"

#include <chrono>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace tolvark::proxy::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ControlFrameFlood, MoreThanTheLimitWithinASecondWithoutARequestIsAFlood) {
  struct Case {
    const char* name;
    std::size_t frames;
    Clock::duration gap;          // between two frames
    std::size_t request_every;    // a request after this many frames; 0: none
    std::size_t first_flood;      // the frame (1-based) found a flood; 0: none
  };
  const Case cases[] = {
      {"the limit at once", 10, 0ms, 0, 0},
      {"one over the limit at once", 11, 0ms, 0, 11},
      {"many at once", 50, 0ms, 0, 11},
      {"within the second", 11, 90ms, 0, 11},
      {"spread over more than a second", 40, 110ms, 0, 0},
      {"a request between", 40, 0ms, 10, 0},
      {"a request too late", 40, 0ms, 11, 11},
  };
  for (const auto& c : cases) {
    ControlFrameFlood flood(10);
    Clock::time_point now{};
    std::size_t first = 0;
    for (std::size_t i = 1; i <= c.frames; ++i) {
      if (flood.frame(now) && first == 0) first = i;
      if (c.request_every != 0 && i % c.request_every == 0) flood.request();
      now += c.gap;
    }
    EXPECT_EQ(first, c.first_flood) << c.name;
  }
}

// Refused streams are counted on their own: requests do not clear them,
// and control frames do not add to them.
TEST(ControlFrameFlood, MoreRefusedStreamsThanTheLimitWithinASecondAreAFloodWhateverCameBetween) {
  struct Case {
    const char* name;
    std::size_t refused;
    Clock::duration gap;       // between two refusals
    bool request_between;      // a request and a control frame after each
    std::size_t first_flood;   // the refusal (1-based) found a flood; 0: none
  };
  const Case cases[] = {
      {"the limit at once", 10, 0ms, false, 0},
      {"one over the limit at once", 11, 0ms, false, 11},
      {"requests between", 11, 0ms, true, 11},
      {"spread over more than a second", 40, 110ms, true, 0},
      {"within the second", 11, 90ms, true, 11},
  };
  for (const auto& c : cases) {
    ControlFrameFlood flood(10);
    Clock::time_point now{};
    std::size_t first = 0;
    for (std::size_t i = 1; i <= c.refused; ++i) {
      if (flood.refused(now) && first == 0) first = i;
      if (c.request_between) {
        flood.request();
        EXPECT_FALSE(flood.frame(now)) << c.name;
      }
      now += c.gap;
    }
    EXPECT_EQ(first, c.first_flood) << c.name;
  }
}

}  // namespace
}  // namespace tolvark::proxy::http
