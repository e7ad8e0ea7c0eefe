/*
 * Installs counting wrappers as tree-sitter's allocator and lets per-thread ParseMemoryBudget
 * objects watch the totals they keep. Each wrapper moves the thread's held_bytes by the block's
 * malloc_usable_size. After every allocation, the new total goes to the innermost active budget,
 * which sets its flag once its own share passes the limit. Budgets nest: each remembers the budget
 * active before it and restores that one on destruction, so budgets must end in the reverse order
 * of their creation.
 */
#include "compression/parse_memory.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

#include <tree_sitter/api.h>

namespace tolvark::compression {
namespace {

// Bytes the thread's tree-sitter allocations hold (frees of blocks another
// thread allocated count here too, so only differences mean anything).
thread_local long long held_bytes = 0;
thread_local ParseMemoryBudget* active_budget = nullptr;

void note_allocated(void* block) {
  held_bytes += static_cast<long long>(malloc_usable_size(block));
  if (active_budget != nullptr) active_budget->note(held_bytes);
}

void note_freed(void* block) { held_bytes -= static_cast<long long>(malloc_usable_size(block)); }

void* counted_malloc(std::size_t size) {
  void* block = std::malloc(size);
  if (block != nullptr) note_allocated(block);
  return block;
}

void* counted_calloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  if (block != nullptr) note_allocated(block);
  return block;
}

void* counted_realloc(void* block, std::size_t size) {
  // The old size is read before realloc, which may move or free the block. If realloc fails for a
  // nonzero size, the old block survives and the count is left unchanged.
  const long long before = block != nullptr ? static_cast<long long>(malloc_usable_size(block)) : 0;
  void* moved = std::realloc(block, size);
  if (moved == nullptr) {
    if (size == 0) held_bytes -= before;  // the block was freed
    return nullptr;
  }
  held_bytes -= before;
  note_allocated(moved);
  return moved;
}

void counted_free(void* block) {
  if (block == nullptr) return;
  note_freed(block);
  std::free(block);
}

}  // namespace

void count_parse_memory() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(counted_malloc, counted_calloc, counted_realloc, counted_free); });
}

ParseMemoryBudget::ParseMemoryBudget(std::size_t budget)
    : outer_(active_budget), start_(held_bytes), budget_(budget) {
  active_budget = this;
}

ParseMemoryBudget::~ParseMemoryBudget() { active_budget = outer_; }

// Usage counts from the total at construction. For example, with start_ at 1000 and held at 5000,
// used is 4000; a total below the start is ignored.
void ParseMemoryBudget::note(long long held) {
  const long long used = held - start_;
  if (used <= 0) return;
  const auto bytes = static_cast<std::size_t>(used);
  if (bytes > peak_) peak_ = bytes;
  if (bytes > budget_) flag_ = 1;
}

}  // namespace tolvark::compression
