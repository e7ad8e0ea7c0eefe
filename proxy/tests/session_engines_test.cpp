// The bounded map of session engines, against a plain model of its order of
// use, and the choice of the serving engine over it.
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_state_fixture.h"
#include "chat/session_engines.h"
#include "chat/session_map.h"

namespace tolvark::proxy::testing {
namespace {

std::shared_ptr<LockedEngine> new_engine() {
  return std::make_shared<LockedEngine>(std::make_unique<pipeline::Pipeline>(TolvarkConfig{}));
}

TEST(SessionEngines, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  SessionEngines map(3);
  auto a = new_engine(), b = new_engine(), c = new_engine(), d = new_engine();
  map.insert("a", a);
  map.insert("b", b);
  map.insert("c", c);
  EXPECT_EQ(map.find("a"), a);  // a is now the most recent, b the least
  map.insert("d", d);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(map.find("c"), c);
  EXPECT_EQ(map.find("a"), a);
  EXPECT_EQ(map.find("d"), d);
  // Replacing an engine keeps the count and makes it the most recent.
  auto c2 = new_engine();
  map.insert("c", c2);
  map.insert("e", new_engine());
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.find("a"), nullptr);
  EXPECT_EQ(map.find("c"), c2);
}

TEST(SessionEngines, AgreesWithAPlainModelOfItsOrder) {
  constexpr std::size_t kCapacity = 4;
  SessionEngines map(kCapacity);
  std::vector<std::string> model;  // most recently used first
  std::map<std::string, std::shared_ptr<LockedEngine>> engines;
  std::mt19937 random(23);
  for (int step = 0; step < 3000; ++step) {
    std::string id = "s" + std::to_string(random() % 9);
    auto at = std::find(model.begin(), model.end(), id);
    if (random() % 3 == 0) {
      auto engine = new_engine();
      map.insert(id, engine);
      engines[id] = engine;
      if (at != model.end()) model.erase(at);
      model.insert(model.begin(), id);
      if (model.size() > kCapacity) model.pop_back();
    } else {
      auto found = map.find(id);
      if (at == model.end()) {
        ASSERT_EQ(found, nullptr) << "step " << step;
      } else {
        ASSERT_EQ(found, engines[id]) << "step " << step;
        model.erase(at);
        model.insert(model.begin(), id);
      }
    }
    ASSERT_EQ(map.size(), model.size()) << "step " << step;
  }
}

TEST(SessionEngine, ADroppedSessionStartsAfreshFromTheCurrentConfiguration) {
  auto state = make_app_state();
  state->sessions = std::make_shared<SessionEngines>(2);
  auto engine_of = [&](std::optional<std::string> id) { return session_engine(*state, id); };
  EXPECT_EQ(engine_of(std::nullopt), state->pipeline);
  auto a = engine_of("a");
  auto b = engine_of("b");
  EXPECT_NE(a, b);
  EXPECT_EQ(engine_of("a"), a);
  TolvarkConfig changed;
  changed.loop_detection.max_repeats = 9;
  state->config->store(std::make_shared<const TolvarkConfig>(std::move(changed)));
  auto c = engine_of("c");  // b was used least recently
  EXPECT_EQ(engine_of("a"), a);
  auto b2 = engine_of("b");  // a fresh engine, which drops c
  EXPECT_NE(b2, b);
  EXPECT_EQ(run_to_completion([](std::shared_ptr<LockedEngine> e) -> boost::asio::awaitable<std::uint32_t> {
              auto locked = co_await e->lock();
              co_return (*locked)->config().loop_detection.max_repeats;
            }(b2)),
            9u);
  EXPECT_EQ(engine_of("a"), a);
  EXPECT_NE(engine_of("c"), c);
  EXPECT_EQ(state->sessions->size(), 2u);
}

}  // namespace
}  // namespace tolvark::proxy::testing
