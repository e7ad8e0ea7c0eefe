// The loop engine against a plain model that keeps the window as a list,
// scans it for every count and follows the rules word by word, on random
// configurations and call sequences.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loop_detection/canonical.h"
#include "loop_detection/engine_impl.h"
#include "tolvark/config.h"
#include "tolvark/loop_engine.h"

namespace tolvark::loop_detection {
namespace {

// Offers the same calls as LoopEngine: check, record, snapshot and adjusted, plus entries for the
// history. Apart from the adaptive maps it keeps no counters.
class ModelEngine {
 public:
  explicit ModelEngine(LoopDetectionConfig config) : config_(std::move(config)) {
    // The default window is twice max_repeats, computed in 64 bits so the largest 32-bit limit
    // does not wrap; both a zero limit and an explicit zero window end at 1.
    window_ = config_.history_window ? *config_.history_window : std::uint64_t{config_.max_repeats} * 2;
    if (window_ == 0) window_ = 1;
    // Assignment by name makes a later override replace an earlier one of the same name.
    for (const auto& tool : config_.tools) overrides_[tool.name] = tool;
  }

  Verdict check(const std::string& tool, const std::string& args) const {
    if (!config_.enabled) return Verdict::Allow;
    const ToolOverride* o = overrides_.count(tool) ? &overrides_.at(tool) : nullptr;
    // Only the tool's own override lists volatile fields; other tools are canonicalized with none
    // dropped.
    std::string canonical = canonicalize_args(args, o ? o->volatile_fields : std::vector<std::string>{});
    // Limit precedence: the override's max_repeats, then the adapted limit, then the configured
    // one.
    std::uint32_t t = config_.max_repeats;
    if (o && o->max_repeats) {
      t = *o->max_repeats;
    } else if (adjusted_.count(tool)) {
      t = adjusted_.at(tool);
    }
    bool errors_only = (o && o->count_mode ? *o->count_mode : config_.count_mode) == CountMode::ErrorsOnly;
    std::uint32_t n = 0;
    // Counts earlier window entries with the same tool and canonical args; in ErrorsOnly only
    // failed ones count.
    for (const auto& e : entries_) {
      if (e.tool == tool && e.canonical_args == canonical && (!errors_only || e.was_error)) ++n;
    }
    std::uint64_t threshold = t;
    Verdict verdict = Verdict::BlockRetry;
    // Balanced uses t with BlockRetry, Strict t-1 but at least 1 with BlockHalt, Lenient t+1
    // capped at the 32-bit maximum with Warn. With t 3, Strict blocks once 2 earlier copies exist
    // and Lenient warns at 4; Balanced with t 0 blocks every call.
    if (config_.strictness == Strictness::Strict) {
      threshold = t >= 2 ? t - 1 : 1;
      if (threshold == 0) threshold = 1;
      verdict = Verdict::BlockHalt;
    } else if (config_.strictness == Strictness::Lenient) {
      threshold = std::min<std::uint64_t>(std::uint64_t{t} + 1, std::numeric_limits<std::uint32_t>::max());
      verdict = Verdict::Warn;
    }
    return n < threshold ? Verdict::Allow : verdict;
  }

  void record(const std::string& tool, const std::string& args, bool was_error) {
    const ToolOverride* o = overrides_.count(tool) ? &overrides_.at(tool) : nullptr;
    // The oldest entry leaves before the push, so the window never holds more than window_
    // entries.
    if (entries_.size() == window_) entries_.pop_front();
    entries_.push_back({tool, canonicalize_args(args, o ? o->volatile_fields : std::vector<std::string>{}), was_error});
    // The entry is recorded either way; only the adaptive maps depend on the switch.
    if (!config_.adaptive.enabled) return;
    if (was_error) {
      // After count failures the limit is max_repeats minus count times the reduction, 0 if that
      // product is larger, then raised to min_repeats; a reduction or minimum of 0 counts as 1.
      // With 5, 1 and 2, one failure gives 4 and three or more give 2.
      std::uint64_t count = ++errors_[tool];
      std::uint64_t reduction = count * std::max<std::uint32_t>(config_.adaptive.error_reduction, 1);
      std::uint64_t limit = reduction > config_.max_repeats ? 0 : config_.max_repeats - reduction;
      adjusted_[tool] = static_cast<std::uint32_t>(
          std::max<std::uint64_t>(limit, std::max<std::uint32_t>(config_.adaptive.min_repeats, 1)));
    } else {
      // One success clears both, so the failure count starts over at the next failure.
      errors_.erase(tool);
      adjusted_.erase(tool);
    }
  }

  LoopSnapshot snapshot() const {
    LoopSnapshot s;
    std::uint64_t errors = 0;
    for (const auto& e : entries_) {
      ++s.tool_counts[e.tool];
      errors += e.was_error;
    }
    s.total_calls = entries_.size();
    // An empty window reports a rate of 0 rather than dividing by zero.
    s.error_rate = entries_.empty() ? 0.0 : static_cast<double>(errors) / static_cast<double>(entries_.size());
    // The snapshot always reports the configured limit, never an adapted one.
    s.current_max_repeats = config_.max_repeats;
    return s;
  }

  std::optional<std::uint32_t> adjusted(const std::string& tool) const {
    if (!adjusted_.count(tool)) return std::nullopt;
    return adjusted_.at(tool);
  }

  std::vector<HistoryEntry> entries() const { return {entries_.begin(), entries_.end()}; }

 private:
  LoopDetectionConfig config_;
  std::uint64_t window_;
  std::deque<HistoryEntry> entries_;
  std::map<std::string, ToolOverride> overrides_;
  std::map<std::string, std::uint32_t> errors_;
  std::map<std::string, std::uint32_t> adjusted_;
};

// pick(n) yields 0 to n-1, so zero limits, zero windows and zero reductions come up often. The
// engine is enabled in 9 rounds out of 10, and each tool gets an override about one round in
// three.
LoopDetectionConfig random_config(std::mt19937& random, const std::vector<std::string>& tools) {
  auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
  LoopDetectionConfig config;
  config.enabled = pick(10) != 0;
  config.max_repeats = pick(5);
  if (pick(2)) config.history_window = pick(9);
  config.strictness = static_cast<Strictness>(pick(3));
  config.count_mode = static_cast<CountMode>(pick(2));
  config.adaptive.enabled = pick(3) != 0;
  config.adaptive.error_reduction = pick(3);
  config.adaptive.min_repeats = pick(4);
  for (const auto& tool : tools) {
    if (pick(3) != 0) continue;
    ToolOverride o;
    o.name = tool;
    if (pick(2)) o.max_repeats = pick(4);
    if (pick(2)) o.count_mode = static_cast<CountMode>(pick(2));
    if (pick(2)) o.volatile_fields = {"ts"};
    config.tools.push_back(o);
  }
  return config;
}

TEST(LoopEngineModel, AgreesOnRandomCallSequences) {
  const std::vector<std::string> tools = {"read", "write", "sh", "read_file"};
  // The args hold layout and key-order variants of one object, ts variants for the volatile field,
  // 1 against 1.0, and two texts that are not JSON.
  const std::vector<std::string> args = {
      "{}", R"({"x":1})", R"({ "x" : 1 })", R"({"x":1,"ts":2})", R"({"ts":3,"x":1})",
      R"({"x":1.0})", "ls", "[1]", "",
  };
  // A fixed seed makes every run replay the same 400 configurations.
  std::mt19937 random(20240611);
  for (int round = 0; round < 400; ++round) {
    LoopDetectionConfig config = random_config(random, tools);
    LoopEngine engine(config, Logging::Off);
    ModelEngine model(config);
    for (int step = 0; step < 120; ++step) {
      const std::string& tool = tools[random() % tools.size()];
      const std::string& text = args[random() % args.size()];
      bool was_error = random() % 3 == 0;
      // Each verdict is compared before the call is recorded, the order the per-call routine uses.
      ASSERT_EQ(engine.check_tool_call(tool, text), model.check(tool, text))
          << "round " << round << " step " << step << " " << tool << " " << text;
      engine.record_tool_call(tool, text, was_error);
      model.record(tool, text, was_error);

      LoopSnapshot got = engine.loop_state_snapshot();
      LoopSnapshot want = model.snapshot();
      ASSERT_EQ(got.tool_counts, want.tool_counts) << "round " << round << " step " << step;
      ASSERT_EQ(got.total_calls, want.total_calls);
      // An exact comparison works because both sides divide the same two integers.
      ASSERT_EQ(got.error_rate, want.error_rate);
      ASSERT_EQ(got.current_max_repeats, want.current_max_repeats);
      // Every tool is checked, including those not yet called, so a stray adapted limit shows up
      // at once.
      for (const auto& t : tools) ASSERT_EQ(engine.adjusted_limit(t), model.adjusted(t)) << t;
    }
    // At the end of each round the whole history must match, canonical args and error flags
    // included.
    ASSERT_EQ(engine.impl().history->entries(), model.entries()) << "round " << round;
  }
}

}  // namespace
}  // namespace tolvark::loop_detection
