// Taking a Tolvark object's borrow for the length of one method call.
#pragma once

#include "borrow_flag.h"

namespace tolvark::python {

enum class BorrowKind { Shared, Exclusive };

// Holds one borrow of `flag` from construction to destruction, so that the
// borrow is given back however the method ends (return, Python error, C++
// exception). When the borrow is refused, held() is false, nothing is held
// and RuntimeError is set: "Already mutably borrowed" for a shared borrow
// during an exclusive one, "Already borrowed" for an exclusive borrow during
// any other. Needs the interpreter lock.
class Borrow {
 public:
  Borrow(BorrowFlag& flag, BorrowKind kind);
  ~Borrow();

  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;

  bool held() const { return held_; }

 private:
  BorrowFlag& flag_;
  BorrowKind kind_;
  bool held_;
};

}  // namespace tolvark::python
