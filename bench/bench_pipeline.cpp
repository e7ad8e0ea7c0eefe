// Latency of process_tool_call for results of each kind at 1 KiB, 100 KiB
// and 1 MiB, with the default configuration:
//   cold    - every call brings a result the engine has not seen;
//   cached  - every call brings the same result again, as an agent that
//             re-sends its conversation does.
// Each run reports the median and the 99th percentile of the single calls
// (p50_us, p99_us). BM_IdleEngineMemory reports the heap bytes that one
// engine built from the defaults holds before its first call.
//
// Targets: a cached 100 KiB result at 50 us or less (p50); a cold 100 KiB
// JSON array or log at 2 ms or less (p50); an idle engine in 256 KiB or less.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>


#include <benchmark/benchmark.h>

#include "compression/content_router.h"
#include "hostile_cost.h"
#include "tolvark/pipeline.h"

namespace {

using tolvark::TolvarkConfig;
using tolvark::compression::ContentKind;
using tolvark::pipeline::Logging;
using tolvark::pipeline::Pipeline;
using tolvark::pipeline::ToolCallInput;

// Every result carries this many digits that each cold call rewrites, so the
// text changes but its size and kind do not.
constexpr std::string_view kStamp = "00000000";

// Appends `unit(i)` for i = 0, 1, ... and then `tail` until `size` bytes.
std::string fill(std::size_t size, std::string head, std::string_view tail,
                 const std::function<std::string(int)>& unit) {
  std::string text = std::move(head);
  for (int i = 0; text.size() + tail.size() < size; ++i) text += unit(i);
  text += tail;
  return text;
}

std::string json_array(std::size_t size) {
  return fill(size, "[{\"stamp\":\"" + std::string(kStamp) + "\"},", "{}]", [](int i) {
    const std::string n = std::to_string(i);
    return "{\"file\":\"lib/part_" + std::to_string(i % 29) + "/unit_" + n + ".py\",\"row\":" +
           std::to_string(i * 11 % 900) + ",\"match\":\"return handler_" + n + "(request, " +
           std::to_string(i % 7) + ")\",\"kind\":\"" + (i % 3 ? "call" : "def") + "\",\"hidden\":" +
           (i % 4 ? "false" : "true") + "},";
  });
}

std::string json_object(std::size_t size) {
  return fill(size, "{\"stamp\":\"" + std::string(kStamp) + "\",\"token\":\"abc\",", "\"end\":0}", [](int i) {
    const std::string n = std::to_string(i);
    return "\"entry_" + n + "\":{\"size\":" + std::to_string(i * 37 % 5000) + ",\"owner\":\"user" +
           std::to_string(i % 9) + "\",\"mode\":\"0644\"},";
  });
}

std::string code(std::size_t size) {
  return fill(size, "import sys\n# build " + std::string(kStamp) + "\n\n", "", [](int i) {
    const std::string n = std::to_string(i);
    return "class Worker" + n + ":\n    def __init__(self, queue):\n        self.queue = queue\n\n"
           "    def run(self):\n        for job in self.queue:\n            job.execute()\n\n\n"
           "def start_" + n + "(queue):\n    worker = Worker" + n + "(queue)\n    worker.run()\n    return worker\n\n\n";
  });
}

std::string log_lines(std::size_t size) {
  return fill(size, "2025-03-01 12:00:00 INFO run " + std::string(kStamp) + " starting\n", "", [](int i) {
    const std::string n = std::to_string(i % 50);
    if (i % 40 == 39) return std::string("2025-03-01 12:00:01 ERROR worker-3 failed: timeout after 30s\n");
    return "2025-03-01 12:00:01 INFO worker-" + std::to_string(i % 4) + " handled request " + n + "\n";
  });
}

std::string text(std::size_t size) {
  // The stamp goes last: its digits could form a log marker ("202") among
  // the first lines.
  const std::string tail = "stamp " + std::string(kStamp) + "\n";
  return fill(size, "notes\nthe plan was simple and the team agreed\n", tail, [](int i) {
    return "paragraph " + std::to_string(i) +
           " says how the old parser was kept as the new one was tried on real inputs\n\n";
  });
}

struct Kind {
  const char* name;
  std::string (*make)(std::size_t);
  ContentKind expected;
};

const Kind kKinds[] = {
    {"json_array", json_array, ContentKind::JsonArray},
    {"json_object", json_object, ContentKind::JsonObject},
    {"code", code, ContentKind::Code},
    {"log", log_lines, ContentKind::Log},
    {"text", text, ContentKind::Text},
};

// Writes `n` as eight decimal digits over the stamp.
void restamp(std::string& result, std::size_t at, std::uint64_t n) {
  for (std::size_t i = 0; i < kStamp.size(); ++i, n /= 10) result[at + kStamp.size() - 1 - i] = char('0' + n % 10);
}

double percentile(std::vector<double>& samples, double p) {
  const std::size_t index = std::min(samples.size() - 1, static_cast<std::size_t>(p * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
  return samples[index];
}

// Calls come with one of eight argument texts in turn, so loop detection
// never blocks them and the store keeps at most eight originals.
constexpr int kArgumentTexts = 8;

void BM_ProcessToolCall(benchmark::State& state, const Kind& kind, std::size_t size, bool cold) {
  std::string result = kind.make(size);
  const std::size_t stamp_at = result.find(kStamp);
  if (stamp_at == std::string::npos || tolvark::compression::detect_content_kind(result) != kind.expected) {
    state.SkipWithError("generated input is not of the intended kind");
    return;
  }
  std::vector<std::string> args;
  for (int i = 0; i < kArgumentTexts; ++i) args.push_back("{\"path\":\"file_" + std::to_string(i) + "\"}");

  Pipeline engine(TolvarkConfig{}, Logging::Off);
  std::vector<double> samples;
  std::uint64_t call = 0;
  if (!cold) {
    // The first calls are cold: one per loop state they pass through on the
    // way to the steady one (its compression ratio is part of the cache
    // key). Everything measured repeats them.
    for (; call < kArgumentTexts; ++call) engine.process_tool_call(ToolCallInput{"read", args[call], result, false});
  }
  for (auto _ : state) {
    if (cold) restamp(result, stamp_at, call);
    const ToolCallInput input{"read", args[call % kArgumentTexts], result, false};
    const auto start = std::chrono::steady_clock::now();
    auto outcome = engine.process_tool_call(input);
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(outcome);
    if (outcome.outputs.empty() || outcome.outputs[0].content_type != kind.expected) {
      state.SkipWithError("the call was not compressed as its kind");
      break;
    }
    state.SetIterationTime(elapsed);
    samples.push_back(elapsed * 1e6);
    ++call;
  }
  if (samples.empty()) return;
  state.counters["p50_us"] = percentile(samples, 0.50);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(result.size()));
}

// Heap bytes in use, as the allocator counts them.
std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_IdleEngineMemory(benchmark::State& state) {
  // A first engine initialises what every engine shares (pattern tables,
  // allocator arenas); the one measured is the second.
  { Pipeline warm(TolvarkConfig{}, Logging::Off); }
  std::size_t bytes = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    auto engine = std::make_unique<Pipeline>(TolvarkConfig{}, Logging::Off);
    bytes = heap_in_use() - before;
    benchmark::DoNotOptimize(engine);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// JSON arrays of 16 MiB through process_tool_call, one call per process (run
// each with its own --benchmark_filter). Counters: cpu_s, the process's CPU
// seconds for the call, and peak_per_input, the rise of the peak resident
// memory during the call over the input's size. The bound: 3 s and 10 times
// the input.
using tolvark::bench::kHostileJsonBytes;

// `[` then `unit` repeated, separated by commas, to 16 MiB, then `]`.
std::string array_of(std::string_view unit) {
  std::string text = "[";
  text.reserve(kHostileJsonBytes + unit.size() + 2);
  while (text.size() + unit.size() + 2 <= kHostileJsonBytes) {
    text += unit;
    text += ',';
  }
  text += unit;
  return text + "]";
}

void BM_ProcessHostileJsonArray(benchmark::State& state, std::string_view unit) {
  const std::string input = array_of(unit);
  Pipeline engine(TolvarkConfig{}, Logging::Off);
  tolvark::bench::measure_hostile(state, input, [&] {
    benchmark::DoNotOptimize(engine.process_tool_call(ToolCallInput{"read", "{}", input, false}));
  });
}

int register_benchmarks() {
  struct Size {
    const char* name;
    std::size_t bytes;
    int iterations;
  };
  const Size sizes[] = {{"1KiB", 1 << 10, 5000}, {"100KiB", 100 << 10, 1000}, {"1MiB", 1 << 20, 100}};
  for (const Kind& kind : kKinds) {
    for (const Size& size : sizes) {
      for (bool cold : {true, false}) {
        const std::string name =
            std::string("BM_ProcessToolCall/") + kind.name + "/" + size.name + (cold ? "/cold" : "/cached");
        benchmark::RegisterBenchmark(name.c_str(), BM_ProcessToolCall, kind, size.bytes, cold)
            ->Iterations(size.iterations)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  benchmark::RegisterBenchmark("BM_IdleEngineMemory", BM_IdleEngineMemory)->Iterations(1);
  benchmark::RegisterBenchmark("BM_ProcessHostileJsonArray/zeros", BM_ProcessHostileJsonArray, "0")
      ->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ProcessHostileJsonArray/empty_strings", BM_ProcessHostileJsonArray, "\"\"")
      ->Iterations(1)->Unit(benchmark::kMillisecond);
  return 0;
}

const int registered = register_benchmarks();

}  // namespace
