#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_detection/history.h"

namespace tolvark::loop_detection {
namespace {

TEST(HistoryTracker, SlidesAndCounts) {
  HistoryTracker history(3);
  EXPECT_TRUE(history.is_empty());
  history.record("a", "1", false);
  history.record("a", "1", true);
  history.record("b", "1", true);
  EXPECT_EQ(history.count_matching("a", "1", false), 2u);
  EXPECT_EQ(history.count_matching("a", "1", true), 1u);
  EXPECT_EQ(history.count_matching("a", "2", false), 0u);
  EXPECT_EQ(history.count_matching("b", "2", false), 0u);
  history.record("a", "2", false);  // pushes out the first entry
  EXPECT_EQ(history.len(), 3u);
  EXPECT_EQ(history.count_matching("a", "1", false), 1u);
  EXPECT_EQ(history.entries(), (std::vector<HistoryEntry>{{"a", "1", true}, {"b", "1", true}, {"a", "2", false}}));
  EXPECT_EQ(history.tool_counts(), (ToolCounts{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(history.error_count(), 2u);
}

TEST(HistoryTracker, ToolAndArgumentsAreNotJoined) {
  HistoryTracker history(10);
  history.record("ab", "c", false);
  EXPECT_EQ(history.count_matching("a", "bc", false), 0u);
  EXPECT_EQ(history.count_matching("ab", "c", false), 1u);
}

TEST(HistoryTracker, WindowChangesAndClear) {
  HistoryTracker history(0);
  EXPECT_EQ(history.window(), 1u);
  history.set_window(4);
  for (const char* args : {"1", "2", "3", "4"}) history.record("t", args, false);
  history.set_window(2);
  EXPECT_EQ(history.window(), 2u);
  EXPECT_EQ(history.entries(), (std::vector<HistoryEntry>{{"t", "3", false}, {"t", "4", false}}));
  history.set_window(0);
  EXPECT_EQ(history.window(), 1u);
  EXPECT_EQ(history.len(), 1u);
  history.clear();
  EXPECT_TRUE(history.is_empty());
  EXPECT_TRUE(history.tool_counts().empty());
  EXPECT_EQ(history.count_matching("t", "4", false), 0u);
}

TEST(HistoryTracker, DebugText) {
  HistoryTracker history(2);
  EXPECT_EQ(history.debug_text(), "HistoryTracker { window: 2, entries: [] }");
  history.record("read", R"({"p":"a\"b"})", false);
  history.record("sh", "ls", true);
  EXPECT_EQ(history.debug_text(),
            R"(HistoryTracker { window: 2, entries: [HistoryEntry { tool: "read", canonical_args: "{\"p\":\"a\\\"b\"}", was_error: false }, HistoryEntry { tool: "sh", canonical_args: "ls", was_error: true }] })");
}

// The tracker against a plain window that is scanned on every question.
TEST(HistoryTracker, AgreesWithAScannedWindow) {
  const std::vector<std::string> tools = {"a", "b", "ab", ""};
  const std::vector<std::string> args = {"", "c", "bc", "{}"};
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::uint64_t window = random() % 8;
    HistoryTracker history(window);
    std::deque<HistoryEntry> model;
    window = std::max<std::uint64_t>(window, 1);
    for (int step = 0; step < 300; ++step) {
      unsigned op = random() % 100;
      if (op == 0) {
        history.clear();
        model.clear();
      } else if (op < 4) {
        window = random() % 8;
        history.set_window(window);
        window = std::max<std::uint64_t>(window, 1);
        while (model.size() > window) model.pop_front();
      } else {
        HistoryEntry entry{tools[random() % tools.size()], args[random() % args.size()], random() % 3 == 0};
        history.record(entry.tool, entry.canonical_args, entry.was_error);
        if (model.size() == window) model.pop_front();
        model.push_back(entry);
      }
      ASSERT_EQ(history.entries(), std::vector<HistoryEntry>(model.begin(), model.end()));
      ASSERT_EQ(history.len(), model.size());
      ToolCounts counts;
      std::uint64_t errors = 0;
      for (const auto& e : model) {
        ++counts[e.tool];
        errors += e.was_error;
      }
      ASSERT_EQ(history.tool_counts(), counts);
      ASSERT_EQ(history.error_count(), errors);
      for (const auto& tool : tools) {
        for (const auto& text : args) {
          for (bool errors_only : {false, true}) {
            std::uint32_t expected = 0;
            for (const auto& e : model) {
              expected += e.tool == tool && e.canonical_args == text && (!errors_only || e.was_error);
            }
            ASSERT_EQ(history.count_matching(tool, text, errors_only), expected);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolvark::loop_detection
