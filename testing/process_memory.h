// What tests and benchmarks read of another process's memory (Linux /proc).
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tolvark::testing {

// The resident size of process `pid` now, in bytes; 0 when it cannot be read.
std::size_t resident_bytes(pid_t pid);

// The largest resident size process `pid` has had, in bytes; 0 when it
// cannot be read.
std::size_t peak_resident_bytes(pid_t pid);

// Starts the peak figure of process `pid` again from its resident size now,
// so that peak_resident_bytes tells the peak of what follows.
void restart_peak_resident(pid_t pid);

}  // namespace tolvark::testing
