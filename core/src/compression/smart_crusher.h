// The JSON smart crusher: shrinks a JSON array to a few representative items.
//
// Every item is described by a set of feature texts (its keys, the words of
// its strings, its numbers, booleans and nulls). Items are then picked
// greedily, each pick taking the item that adds the most features not yet
// covered, until the target share of items is reached; the picks are written
// as a compact JSON array in their input order. Only the first
// kMaxConsideredItems items are ever looked at.
//
// crush_json_content (tolvark/compressors.h) is built from the steps below.
// All functions keep no state and are safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/result.h"
#include "compression/json_scan.h"
#include "tolvark/compressors.h"

namespace tolvark::compression {

// Items after this many are never considered and never kept.
inline constexpr std::size_t kMaxConsideredItems = 200;

using FeatureSet = std::unordered_set<std::string>;

// The feature set of one item:
//   null -> "null"; boolean -> "bool:true" / "bool:false";
//   number -> "num:" and the number as the JSON writer prints it;
//   string -> "word:" and each run of non-white-space characters;
//   array -> "[array]" and the features of every element;
//   object -> "key:" and each key, and the features of every member value.
// Nesting is walked without recursion.
FeatureSet item_features(const boost::json::value& item);

// The same for an item given as JSON text the reader takes, read without
// building its tree (of an object's members with equal keys only the last
// counts, as in the value the reader builds). Empty for text the reader
// refuses.
FeatureSet item_features(std::string_view item_text);

// How many of `features` are not in `covered`.
std::size_t count_new_features(const FeatureSet& features, const FeatureSet& covered);

// How many items a ratio keeps out of `considered` items:
// min(n, ceil(max(ratio * n, 1))), so at least 1 and at most n. A ratio that
// is not a number counts as 0 (one item is kept).
std::size_t target_item_count(std::size_t considered, double ratio);

// The indexes of the items the greedy selection picks from `items` (at
// least its first kMaxConsideredItems items, or all of them), in the order
// they were picked (not sorted). Every pick takes, among the remaining
// considered items, the one with the most features not yet covered; among
// equal counts the lowest index wins, so the result depends on the input
// alone. The items are read from their text without building a tree; time is
// linear in the text of the considered items plus their features (and a scan
// of the at most kMaxConsideredItems counts per pick), memory a small
// multiple of that text. Returns all indexes in order when there are 2 items
// or fewer.
std::vector<std::size_t> pick_representative_indexes(const ArrayItems& items, double ratio);

// The representative items of `items` (as array_items() gives them, at least
// the first kMaxConsideredItems) as a compact JSON array (keys sorted), in
// the order they have in the array; each item is written from its own text,
// numbers as written. With 2 items or fewer the whole array is written out.
// The system's JSON writer cannot fail, so the result always holds a text.
Result<std::string> select_representative_items(const ArrayItems& items, double ratio);

}  // namespace tolvark::compression
