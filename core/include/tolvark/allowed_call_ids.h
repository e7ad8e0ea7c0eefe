// AllowedCallIds: the identifiers of the tool calls an engine has judged and
// allowed. Agents re-send their whole conversation with every request; a call
// whose identifier is here has already run its course through the engine and
// is not judged, recorded or counted again.
//
// Bounded: past its capacity the oldest identifier is forgotten first.
// Not thread-safe: its owner serialises all use (the engine's holder does).
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace tolvark::pipeline {

// Identifiers an engine keeps before it forgets the oldest.
inline constexpr std::size_t kAllowedCallIdCapacity = 100'000;

class AllowedCallIds {
 public:
  explicit AllowedCallIds(std::size_t capacity = kAllowedCallIdCapacity);
  AllowedCallIds(const AllowedCallIds&) = delete;
  AllowedCallIds& operator=(const AllowedCallIds&) = delete;

  bool contains(std::string_view id) const { return index_.contains(id); }

  // Keeps `id` (an identifier already kept stays where it is); when the
  // capacity is then exceeded, forgets the oldest identifier. A capacity of
  // 0 keeps nothing.
  void remember(std::string_view id);

  std::size_t size() const { return order_.size(); }
  std::size_t capacity() const { return capacity_; }

 private:
  std::size_t capacity_;
  // Oldest first. Elements never move while held, so the views in index_
  // stay valid until their element is popped.
  std::deque<std::string> order_;
  std::unordered_set<std::string_view> index_;
};

}  // namespace tolvark::pipeline
