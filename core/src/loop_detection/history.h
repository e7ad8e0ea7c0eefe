// The call history: a sliding window of the most recent tool calls of all
// tools, oldest first, that the loop engine counts repeats in.
//
// HistoryBackend is the interface; HistoryTracker, kept in memory, is its one
// implementation. Neither locks: the holder serialises writers, and const
// operations may run concurrently only while nobody writes.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/string_map.h"
#include "tolvark/loop_snapshot.h"

namespace tolvark::loop_detection {

// One recorded call.
struct HistoryEntry {
  std::string tool;
  std::string canonical_args;  // canonical text computed with the tool's volatile fields
  bool was_error = false;      // the outcome as the caller reported it

  bool operator==(const HistoryEntry&) const = default;
};

class HistoryBackend {
 public:
  virtual ~HistoryBackend() = default;

  // A readable dump of the store and its entries, for diagnostics.
  virtual std::string debug_text() const = 0;

  // Appends one entry at the newest end, first dropping the oldest entry
  // when the window is already full.
  virtual void record(std::string_view tool, std::string_view canonical_args, bool was_error) = 0;

  // The number of entries whose tool and canonical text equal the arguments
  // byte for byte (and, with `errors_only`, whose was_error is set). Counts
  // beyond the range of the result stay at its largest value.
  virtual std::uint32_t count_matching(std::string_view tool, std::string_view canonical_args,
                                       bool errors_only) const = 0;

  virtual std::uint64_t len() const = 0;
  virtual bool is_empty() const = 0;

  // A copy of all entries, oldest first.
  virtual std::vector<HistoryEntry> entries() const = 0;

  virtual void clear() = 0;

  // Sets the window to `n`, at least 1, and drops the oldest entries until
  // no more than that many remain.
  virtual void set_window(std::uint64_t n) = 0;
  virtual std::uint64_t window() const = 0;

  // How many entries each tool has in the window; tools without entries are
  // absent. Costs the number of distinct tools, not the number of entries.
  virtual ToolCounts tool_counts() const = 0;

  // The number of entries whose was_error is set.
  virtual std::uint64_t error_count() const = 0;
};

// The in-memory history. Counts per (tool, canonical text) and per tool are
// kept up to date as entries enter and leave the window, so counting and
// summarising never walk the entries. Room for entries is taken as the
// window fills, never reserved for the whole window up front, so a huge
// configured window costs nothing until calls arrive.
class HistoryTracker final : public HistoryBackend {
 public:
  // `window` is raised to 1 when 0.
  explicit HistoryTracker(std::uint64_t window);

  HistoryTracker(const HistoryTracker&) = delete;
  HistoryTracker& operator=(const HistoryTracker&) = delete;

  std::string debug_text() const override;
  void record(std::string_view tool, std::string_view canonical_args, bool was_error) override;
  std::uint32_t count_matching(std::string_view tool, std::string_view canonical_args,
                               bool errors_only) const override;
  std::uint64_t len() const override { return ring_.size(); }
  bool is_empty() const override { return ring_.empty(); }
  std::vector<HistoryEntry> entries() const override;
  void clear() override;
  void set_window(std::uint64_t n) override;
  std::uint64_t window() const override { return window_; }
  ToolCounts tool_counts() const override;
  std::uint64_t error_count() const override { return errors_; }

 private:
  struct CallKey {
    std::string tool;
    std::string canonical_args;
  };
  struct CallKeyView {
    std::string_view tool;
    std::string_view canonical_args;
  };
  struct CallKeyHash {
    using is_transparent = void;
    std::size_t operator()(CallKeyView key) const;
    std::size_t operator()(const CallKey& key) const { return (*this)(CallKeyView{key.tool, key.canonical_args}); }
  };
  struct CallKeyEqual {
    using is_transparent = void;
    static CallKeyView view(CallKeyView key) { return key; }
    static CallKeyView view(const CallKey& key) { return {key.tool, key.canonical_args}; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a).tool == view(b).tool && view(a).canonical_args == view(b).canonical_args;
    }
  };
  using ToolMap = StringMap<std::uint64_t>;
  struct CallCounts {
    std::uint64_t all = 0;
    std::uint64_t errors = 0;
    ToolMap::value_type* tool = nullptr;  // this call's tool and its count
  };
  using CallMap = std::unordered_map<CallKey, CallCounts, CallKeyHash, CallKeyEqual>;

  // One position of the window. Elements of unordered maps keep their
  // address until they are erased, so the ring points into the call map
  // instead of holding a copy of the texts.
  struct Slot {
    CallMap::value_type* call;
    bool was_error;
  };

  void drop_oldest();

  std::uint64_t window_;
  std::deque<Slot> ring_;
  CallMap calls_;
  ToolMap tools_;
  std::uint64_t errors_ = 0;
};

}  // namespace tolvark::loop_detection
