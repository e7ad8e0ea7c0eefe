/*
 * A bounded set of call identifiers, evicted oldest first.
 */
#include "tolvark/allowed_call_ids.h"

namespace tolvark::pipeline {

AllowedCallIds::AllowedCallIds(std::size_t capacity) : capacity_(capacity) {}

void AllowedCallIds::remember(std::string_view id) {
  // Capacity 0 keeps nothing, and a known id is neither added again nor refreshed.
  if (capacity_ == 0 || index_.contains(id)) return;
  order_.emplace_back(id);
  index_.insert(std::string_view(order_.back()));
  if (order_.size() > capacity_) {
    // Erased before pop_front, because the view points into that string.
    index_.erase(std::string_view(order_.front()));
    order_.pop_front();
  }
}

}  // namespace tolvark::pipeline
