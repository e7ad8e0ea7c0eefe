// Cost of judging and recording one call, and of a snapshot, with a window
// that is already full, for small and large windows.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tolvark/config.h"
#include "tolvark/loop_engine.h"

namespace {

using tolvark::LoopDetectionConfig;
using tolvark::loop_detection::Logging;
using tolvark::loop_detection::LoopEngine;

// Makes n argument texts that differ only in the file number; i = 3 names /src/file_3.cpp.
std::vector<std::string> call_args(int n) {
  std::vector<std::string> args;
  for (int i = 0; i < n; ++i) {
    args.push_back(R"({"path": "/src/file_)" + std::to_string(i) + R"(.cpp", "offset": 0, "limit": 200})");
  }
  return args;
}

// Records exactly `window` calls before any timing. Names alternate between grep for even i and
// read_file for odd i, arguments cycle through args, and the flag is true when i % 7 == 0.
LoopEngine full_engine(std::uint32_t window, const std::vector<std::string>& args) {
  LoopDetectionConfig config;
  config.history_window = window;
  LoopEngine engine(config, Logging::Off);
  for (std::uint32_t i = 0; i < window; ++i) {
    engine.record_tool_call(i % 2 ? "read_file" : "grep", args[i % args.size()], i % 7 == 0);
  }
  return engine;
}

// Each iteration checks and then records one read_file call. The arguments cycle through 1000
// texts, so the same text comes back every 1000 iterations.
void BM_CheckAndRecord(benchmark::State& state) {
  auto args = call_args(1000);
  LoopEngine engine = full_engine(static_cast<std::uint32_t>(state.range(0)), args);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& text = args[i++ % args.size()];
    benchmark::DoNotOptimize(engine.check_tool_call("read_file", text));
    engine.record_tool_call("read_file", text, false);
  }
}
// The window sizes are 6, 1000 and 100000.
BENCHMARK(BM_CheckAndRecord)->Arg(6)->Arg(1000)->Arg(100000);

void BM_Snapshot(benchmark::State& state) {
  auto args = call_args(1000);
  LoopEngine engine = full_engine(static_cast<std::uint32_t>(state.range(0)), args);
  for (auto _ : state) benchmark::DoNotOptimize(engine.loop_state_snapshot());
}
BENCHMARK(BM_Snapshot)->Arg(6)->Arg(1000)->Arg(100000);

}  // namespace
