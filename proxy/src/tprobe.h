/*
 * Times phases of work. Each lap records, for slot 0 to 15, the microseconds since the calling
 * thread's previous lap, and restarts that thread's clock. dump appends the median and 90th
 * percentile of each non-empty slot to a file and then empties the slot.
 */
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>
namespace tprobe {
inline std::chrono::steady_clock::time_point& mark() { thread_local std::chrono::steady_clock::time_point t; return t; }
inline std::vector<double> samples[16];
inline void lap(int i) { auto now = std::chrono::steady_clock::now(); samples[i].push_back(std::chrono::duration<double, std::micro>(now - mark()).count()); mark() = now; }
/* For ten samples, p50 is v[5] and p90 is v[9] of the sorted copy. */
inline void dump() { FILE* f = std::fopen("/tmp/tprobe.txt", "a"); for (int i=0;i<16;++i) if (!samples[i].empty()) { auto v = samples[i]; std::sort(v.begin(), v.end()); std::fprintf(f, "phase %d: p50 %.1f us p90 %.1f (%zu)\n", i, v[v.size()/2], v[v.size()*9/10], v.size()); samples[i].clear(); } std::fclose(f); }
}
