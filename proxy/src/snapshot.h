// A value that is read and replaced whole, never changed in place.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tolvark::proxy {

// Holds the current value of a T as an immutable shared copy. A reader takes
// the pointer and keeps a consistent value for as long as it holds it, however
// often the value is replaced meanwhile; a writer puts a whole new value in
// place. Safe to share between threads.
//
// The pointer is guarded by a mutex held only to copy or swap it, never while
// anything waits. (std::atomic<std::shared_ptr> of libstdc++ 12 gives up its
// internal lock with a relaxed store after a load, so a load and the next
// store are not ordered: ThreadSanitizer rightly reports them as a race.)
template <class T>
class Snapshot {
 public:
  explicit Snapshot(std::shared_ptr<const T> value) : value_(std::move(value)) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  std::shared_ptr<const T> load() const {
    std::lock_guard held(mutex_);
    return value_;
  }

  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard held(mutex_);
      std::swap(value_, value);
    }
    // The old value, if this was its last holder, goes outside the lock.
  }

  // Replaces the value with change(current value); no other load or store
  // comes between reading the current value and storing the new one.
  // `change` must not wait.
  template <class Change>
  void update(Change change) {
    std::shared_ptr<const T> old;
    std::lock_guard held(mutex_);
    old = std::exchange(value_, std::make_shared<const T>(change(*value_)));
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace tolvark::proxy
