// What a fuzz target's call allocates: the sanitizer's allocator reports
// every malloc and free (operator new included, and the C libraries' own
// allocations), and while a call is measured the bytes it holds, their peak
// and all the bytes it allocated are counted. A call whose peak passes a
// fixed multiple of its input plus a constant aborts, so the fuzzer reports
// the input: a cost that grows faster than the input is a fault like a
// crash. The bytes allocated in all bound the work of a call that allocates
// and frees again and again.
//
// One call measured at a time (fuzz targets run their calls one after
// another; allocations of other threads during a call count too).
#pragma once

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace tolvark::fuzzing {

class AllocationMeter {
 public:
  AllocationMeter() {
    static const bool installed = [] {
      __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
      return true;
    }();
    (void)installed;
  }

  struct Cost {
    // The most bytes held at once, counted from what was held when the call
    // started (memory it frees that was allocated before counts against it).
    long long peak = 0;
    // All bytes allocated.
    long long allocated = 0;
  };

  template <class Call>
  Cost cost_of(Call&& call) {
    held().store(0);
    peak().store(0);
    allocated().store(0);
    counting().store(true);
    call();
    counting().store(false);
    return Cost{peak().load(), allocated().load()};
  }

  // A bound of `per_byte` times the input's bytes plus `constant`.
  struct Bound {
    long long per_byte;
    long long constant;
    long long of(std::size_t input_bytes) const { return per_byte * static_cast<long long>(input_bytes) + constant; }
  };

  // Runs `call` twice and aborts when the second run's peak passes
  // `peak_bound` or the bytes it allocated pass `allocated_bound` for
  // `input_bytes`, naming the figures. The first run is not counted: what
  // the first call of a kind builds once for the process (tables, a
  // thread's parser) is no cost of the input.
  template <class Call>
  void bound(const char* what, std::size_t input_bytes, Bound peak_bound, Bound allocated_bound, Call&& call) {
    call();
    const Cost cost = cost_of(call);
    if (cost.peak > peak_bound.of(input_bytes) || cost.allocated > allocated_bound.of(input_bytes)) {
      std::fprintf(stderr, "%s: peak %lld bytes (limit %lld), allocated %lld bytes (limit %lld), for %zu bytes of input\n",
                   what, cost.peak, peak_bound.of(input_bytes), cost.allocated, allocated_bound.of(input_bytes),
                   input_bytes);
      std::abort();
    }
  }

 private:
  static std::atomic<bool>& counting() {
    static std::atomic<bool> flag{false};
    return flag;
  }
  static std::atomic<long long>& held() {
    static std::atomic<long long> bytes{0};
    return bytes;
  }
  static std::atomic<long long>& peak() {
    static std::atomic<long long> bytes{0};
    return bytes;
  }
  static std::atomic<long long>& allocated() {
    static std::atomic<long long> bytes{0};
    return bytes;
  }
  static void on_malloc(const volatile void*, std::size_t size) {
    if (!counting().load(std::memory_order_relaxed)) return;
    allocated().fetch_add(static_cast<long long>(size));
    const long long now = held().fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
    long long seen = peak().load();
    while (now > seen && !peak().compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* pointer) {
    if (!counting().load(std::memory_order_relaxed) || pointer == nullptr) return;
    held().fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(const_cast<const void*>(pointer))));
  }
};

}  // namespace tolvark::fuzzing
