#include "process_memory.h"

#include <fstream>
#include <string>

namespace tolvark::testing {

namespace {

// The value, in kB, of the line `key` ("VmRSS:") of /proc/<pid>/status, in bytes.
std::size_t status_bytes(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      std::size_t kilobytes = 0;
      status >> kilobytes;
      return kilobytes * 1024;
    }
  }
  return 0;
}

}  // namespace

std::size_t resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

std::size_t peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

void restart_peak_resident(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

}  // namespace tolvark::testing
