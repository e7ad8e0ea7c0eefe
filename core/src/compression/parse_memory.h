// A memory budget for tree-sitter parses. Tree-sitter's allocations go
// through counting wrappers around malloc, and each thread counts the bytes
// its parses hold; while a budget is active on a thread, its parse is told to
// stop (through the parser's cancellation flag, which the parser reads with
// its clock) once it holds more than the budget. Some texts make a parse
// pile up far more memory than their size, and freeing that is itself slow:
// the budget bounds both, where the time limit alone bounds neither.
//
// The wrappers are installed once, before the first parser is made, and stay
// for the life of the process; they only count. A budget belongs to the
// thread that made it.
#pragma once

#include <cstddef>

namespace tolvark::compression {

// Puts the counting wrappers in place; later calls do nothing. Call before
// any tree-sitter object is made.
void count_parse_memory();

class ParseMemoryBudget {
 public:
  // Starts counting the calling thread's tree-sitter allocations against
  // `budget` bytes, from what the thread holds now.
  explicit ParseMemoryBudget(std::size_t budget);
  ~ParseMemoryBudget();
  ParseMemoryBudget(const ParseMemoryBudget&) = delete;
  ParseMemoryBudget& operator=(const ParseMemoryBudget&) = delete;

  // The flag to hand to ts_parser_set_cancellation_flag: set once the
  // budget is passed.
  const std::size_t* flag() const { return &flag_; }
  bool exceeded() const { return flag_ != 0; }
  // The most bytes held at once since the budget started.
  std::size_t peak() const { return peak_; }

  // Called by the wrappers with the thread's bytes held now.
  void note(long long held);

 private:
  ParseMemoryBudget* outer_;
  long long start_;
  std::size_t budget_;
  std::size_t peak_ = 0;
  std::size_t flag_ = 0;
};

}  // namespace tolvark::compression
