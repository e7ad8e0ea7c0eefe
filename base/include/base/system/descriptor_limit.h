// The process's limit on open descriptors (RLIMIT_NOFILE). Safe from any
// thread; the limit itself is process-wide.
#pragma once

#include <cstdint>

namespace tolvark::system {

// Raises the soft limit of open descriptors to the hard limit, so that many
// idle clients do not leave a server unable to take the next connection.
// Returns the soft limit in force afterwards: unchanged when raising it
// fails; 0 when it cannot be read.
std::uint64_t raise_open_file_limit();

}  // namespace tolvark::system
