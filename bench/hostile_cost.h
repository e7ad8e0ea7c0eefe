// What one call on a hostile input of 16 MiB costs, for the benchmarks that
// run one such call per process (each with its own --benchmark_filter).
// Counters: cpu_s, the process's CPU seconds for the call; peak_per_input,
// the rise of the peak resident memory during the call over the input's
// size; within_bound, 1 when the call took at most 3 s and 10 times the
// input.
#pragma once

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include <benchmark/benchmark.h>

#include "process_memory.h"

namespace tolvark::bench {

inline constexpr std::size_t kHostileJsonBytes = std::size_t{16} << 20;

inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `call` once per iteration, memory freed before handed back first so
// that the rise is the call's own, and sets the counters above.
template <class Call>
void measure_hostile(benchmark::State& state, const std::string& input, Call&& call) {
  double cpu = 0;
  double rise = 0;
  for (auto _ : state) {
    ::malloc_trim(0);
    testing::restart_peak_resident(::getpid());
    const std::size_t before = testing::resident_bytes(::getpid());
    const double start = process_cpu_seconds();
    call();
    cpu = process_cpu_seconds() - start;
    rise = static_cast<double>(testing::peak_resident_bytes(::getpid()) - before);
  }
  state.counters["cpu_s"] = cpu;
  state.counters["peak_per_input"] = rise / static_cast<double>(input.size());
  state.counters["within_bound"] = cpu <= 3 && rise <= 10.0 * static_cast<double>(input.size()) ? 1 : 0;
}

}  // namespace tolvark::bench
