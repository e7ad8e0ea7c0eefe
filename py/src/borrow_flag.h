// The borrow flag of a Tolvark object: any number of shared borrows or one
// exclusive borrow at a time. A conflict is refused at once, never waited
// for: with the interpreter lock held throughout every call, a conflict can
// only come from a call that re-enters the same object.
//
// Safe to use from several threads; every change is one atomic operation.
#pragma once

#include <atomic>
#include <cstdint>

namespace tolvark::python {

class BorrowFlag {
 public:
  // 0: free; n > 0: n shared borrows; -1: one exclusive borrow.
  static constexpr std::intptr_t kExclusive = -1;

  BorrowFlag() = default;
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  // Adds a shared borrow; false (and no change) while an exclusive one is held.
  bool try_share() {
    std::intptr_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_share() { state_.fetch_sub(1, std::memory_order_release); }

  // Takes the exclusive borrow; false (and no change) while any borrow is held.
  bool try_exclusive() {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

  std::intptr_t value() const { return state_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::intptr_t> state_{0};
};

}  // namespace tolvark::python
