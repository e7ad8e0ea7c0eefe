// Free memory gathered beyond what the allocator may keep goes back to the
// system, including blocks that lie below a block still in use.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "memory_release.h"

namespace tolvark::proxy {
namespace {

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long size = 0;
  long resident = 0;
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = 0;
  std::fclose(statm);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(MemoryRelease, FreedBlocksBelowALiveOneGoBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own allocator stands in for the C library's";
#endif
  // As the proxy has it: megabyte blocks come from the arena and stay there.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  constexpr std::size_t kBlocks = 96;
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
    std::memset(blocks.back(), 1, kBlock);
  }
  // A block still in use above them: the arena's top cannot shrink past it.
  char* live = static_cast<char*>(std::malloc(4096));
  std::memset(live, 1, 4096);
  for (char* block : blocks) std::free(block);
  std::size_t kept = resident_bytes();

  // Less free than may be kept: nothing happens.
  EXPECT_FALSE(release_free_memory(kBlocks * kBlock * 2));
  EXPECT_TRUE(release_free_memory(32 << 20));
  std::size_t released = resident_bytes();
  EXPECT_LT(released + kBlocks * kBlock / 2, kept) << kept << " -> " << released;
  // Nothing has changed since: no second walk over the arena.
  EXPECT_FALSE(release_free_memory(32 << 20));
  std::free(live);
}

}  // namespace
}  // namespace tolvark::proxy
