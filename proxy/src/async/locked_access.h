// Access to a value while a lock guard is held.
#pragma once

#include <utility>

namespace tolvark::proxy::async {

// Holds `Guard` and reaches the value through it. Move-only.
template <class Guard, class Ref>
class LockedAccess {
 public:
  LockedAccess(Guard guard, Ref* value) : guard_(std::move(guard)), value_(value) {}
  Ref& operator*() const { return *value_; }
  Ref* operator->() const { return value_; }
  // Gives the lock back early; the value must not be reached afterwards.
  void unlock() { guard_.unlock(); }

 private:
  Guard guard_;
  Ref* value_;
};

}  // namespace tolvark::proxy::async
