#include <string>

#include <gtest/gtest.h>

#include "tolvark/allowed_call_ids.h"
#include "tolvark/config.h"
#include "tolvark/pipeline.h"

namespace tolvark::pipeline {
namespace {

TEST(AllowedCallIds, ForgetsTheOldestPastItsCapacity) {
  AllowedCallIds ids(3);
  for (std::string id : {"a", "b", "c"}) ids.remember(id);
  ids.remember("b");  // already kept: does not move or grow
  EXPECT_EQ(ids.size(), 3u);
  ids.remember("d");
  EXPECT_FALSE(ids.contains("a"));
  for (std::string id : {"b", "c", "d"}) EXPECT_TRUE(ids.contains(id)) << id;
  ids.remember("e");
  EXPECT_FALSE(ids.contains("b"));
  EXPECT_TRUE(ids.contains("e"));
  EXPECT_EQ(ids.size(), 3u);
}

TEST(AllowedCallIds, KeepsLongAndShortIdentifiersIntactAcrossManyEvictions) {
  // Short texts live inside the string object itself; the index must still
  // find them after thousands of pushes and pops around them.
  AllowedCallIds ids(1000);
  for (int i = 0; i < 20'000; ++i) ids.remember((i % 2 ? "call_" : "toolu_long_identifier_") + std::to_string(i));
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_FALSE(ids.contains("toolu_long_identifier_18998"));
  EXPECT_TRUE(ids.contains("toolu_long_identifier_19000"));
  EXPECT_TRUE(ids.contains("call_19999"));
  EXPECT_FALSE(ids.contains(""));
}

TEST(AllowedCallIds, ZeroCapacityKeepsNothing) {
  AllowedCallIds ids(0);
  ids.remember("a");
  EXPECT_FALSE(ids.contains("a"));
  EXPECT_EQ(ids.size(), 0u);
}

TEST(AllowedCallIds, AnEngineStartsWithNoneAndKeepsAtLeastAHundredThousand) {
  Pipeline engine{TolvarkConfig{}};
  EXPECT_EQ(engine.allowed_call_ids().size(), 0u);
  EXPECT_GE(engine.allowed_call_ids().capacity(), 100'000u);
}

}  // namespace
}  // namespace tolvark::pipeline
