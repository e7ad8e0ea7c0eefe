#include "compression/smart_crusher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/string_map.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "redaction/json_redaction.h"

namespace tolvark::compression {
namespace {

namespace bj = boost::json;

// The text of each item of the JSON array `text`, in order, without the
// white space around it; empty when `text` is not an array. `text` is JSON
// the reader took, so only strings need care while scanning.
std::vector<std::string_view> array_item_texts(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t pos = 0;
  while (pos < text.size() && text[pos] != '[') {
    if (!redaction::is_blank(text[pos])) return {};
    ++pos;
  }
  if (pos == text.size()) return {};
  std::size_t depth = 0;
  std::size_t start = std::string_view::npos;
  std::size_t end = 0;  // one past the last byte of the current item so far
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (redaction::is_blank(c)) continue;
    if (depth == 0 && (c == ',' || c == ']')) {
      if (start != std::string_view::npos) items.push_back(text.substr(start, end - start));
      start = std::string_view::npos;
      if (c == ']') return items;
      continue;
    }
    if (start == std::string_view::npos) start = pos;
    if (c == '"') {
      for (++pos; pos < text.size() && text[pos] != '"'; ++pos) {
        if (text[pos] == '\\') ++pos;
      }
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
    end = pos + 1;
  }
  return {};
}

// Calls `visit(word)` for each non-empty run between white-space characters.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t here = pos;
    if (text::is_white_space(text::decode_next(text, pos))) {
      if (word_start != std::string_view::npos) visit(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  if (word_start != std::string_view::npos) visit(text.substr(word_start));
}

// Calls `visit(feature)` for every feature of `item`, duplicates included.
// The view passed to `visit` is only valid during the call.
template <class Visit>
void for_each_feature(const bj::value& item, Visit&& visit) {
  std::vector<const bj::value*> pending{&item};
  std::string feature;
  auto emit = [&](std::string_view prefix, std::string_view rest) {
    feature.assign(prefix);
    feature.append(rest);
    visit(std::string_view(feature));
  };
  while (!pending.empty()) {
    const bj::value& value = *pending.back();
    pending.pop_back();
    switch (value.kind()) {
      case bj::kind::null:
        visit(std::string_view("null"));
        break;
      case bj::kind::bool_:
        visit(std::string_view(value.get_bool() ? "bool:true" : "bool:false"));
        break;
      case bj::kind::int64:
      case bj::kind::uint64:
      case bj::kind::double_:
        feature.assign("num:");
        json::write_compact(value, feature);
        visit(std::string_view(feature));
        break;
      case bj::kind::string:
        for_each_word(value.get_string(), [&](std::string_view word) { emit("word:", word); });
        break;
      case bj::kind::array:
        visit(std::string_view("[array]"));
        for (const auto& element : value.get_array()) pending.push_back(&element);
        break;
      case bj::kind::object:
        for (const auto& member : value.get_object()) {
          emit("key:", member.key());
          pending.push_back(&member.value());
        }
        break;
    }
  }
}

// The considered items with their features replaced by small integers: each
// item's list holds every distinct feature once, and `holders` lists for each
// feature the items that have it.
struct FeatureIndex {
  std::vector<std::vector<std::uint32_t>> item_features;
  std::vector<std::vector<std::uint32_t>> holders;
};

FeatureIndex index_features(const bj::array& items, std::size_t considered) {
  FeatureIndex index;
  index.item_features.resize(considered);
  StringMap<std::uint32_t> ids;
  // last_item[id] is the last item that listed feature `id`, to drop repeats.
  std::vector<std::uint32_t> last_item;
  for (std::uint32_t i = 0; i < considered; ++i) {
    for_each_feature(items[i], [&](std::string_view feature) {
      auto found = ids.find(feature);
      std::uint32_t id;
      if (found == ids.end()) {
        id = static_cast<std::uint32_t>(index.holders.size());
        ids.emplace(std::string(feature), id);
        index.holders.emplace_back();
        last_item.push_back(i);
      } else {
        id = found->second;
        if (last_item[id] == i) return;
        last_item[id] = i;
      }
      index.item_features[i].push_back(id);
      index.holders[id].push_back(i);
    });
  }
  return index;
}

}  // namespace

FeatureSet item_features(const bj::value& item) {
  FeatureSet features;
  for_each_feature(item, [&](std::string_view feature) { features.emplace(feature); });
  return features;
}

std::size_t count_new_features(const FeatureSet& features, const FeatureSet& covered) {
  return static_cast<std::size_t>(std::count_if(
      features.begin(), features.end(), [&](const std::string& f) { return !covered.contains(f); }));
}

std::size_t target_item_count(std::size_t considered, double ratio) {
  double wanted = ratio * static_cast<double>(considered);
  // Written so that a ratio that is not a number keeps one item.
  if (!(wanted >= 1.0)) wanted = 1.0;
  wanted = std::ceil(wanted);
  if (wanted >= static_cast<double>(considered)) return considered;
  return static_cast<std::size_t>(wanted);
}

std::vector<std::size_t> pick_representative_indexes(const bj::array& items, double ratio) {
  std::vector<std::size_t> picks;
  if (items.size() <= 2) {
    for (std::size_t i = 0; i < items.size(); ++i) picks.push_back(i);
    return picks;
  }
  const std::size_t considered = std::min(items.size(), kMaxConsideredItems);
  const std::size_t wanted = target_item_count(considered, ratio);
  FeatureIndex index = index_features(items, considered);

  // new_count[i] is how many features of item i are not covered yet. Covering
  // a feature lowers the count of each item that holds it, once, so all
  // updates together cost the total number of features.
  std::vector<std::size_t> new_count(considered);
  for (std::size_t i = 0; i < considered; ++i) new_count[i] = index.item_features[i].size();
  std::vector<bool> covered(index.holders.size(), false);
  std::vector<bool> remaining(considered, true);

  picks.reserve(wanted);
  while (picks.size() < wanted) {
    // Ties go to the lowest index: the scan runs upwards and only a strictly
    // higher count replaces the best so far.
    std::size_t best = considered;
    for (std::size_t i = 0; i < considered; ++i) {
      if (remaining[i] && (best == considered || new_count[i] > new_count[best])) best = i;
    }
    if (best == considered) break;
    picks.push_back(best);
    remaining[best] = false;
    for (std::uint32_t feature : index.item_features[best]) {
      if (covered[feature]) continue;
      covered[feature] = true;
      for (std::uint32_t holder : index.holders[feature]) --new_count[holder];
    }
  }
  return picks;
}

Result<std::string> select_representative_items(std::string_view text, const bj::array& items, double ratio) {
  std::vector<std::size_t> picks = pick_representative_indexes(items, ratio);
  std::sort(picks.begin(), picks.end());
  std::vector<std::string_view> written = array_item_texts(text);
  const bool as_written = written.size() == items.size();
  const redaction::StringRedaction unchanged = [](std::string_view, std::string&, std::vector<redaction::RedactionFinding>&) {
    return false;
  };
  std::vector<redaction::RedactionFinding> none;
  std::string out = "[";
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (i > 0) out += ',';
    // An item is written from its own text, so that its numbers keep the
    // digits they were written with; the parsed value has them as doubles
    // beyond 64 bits.
    std::string item;
    if (as_written && redaction::redact_json_text(written[picks[i]], redaction::JsonLayout::Compact, false, unchanged,
                                                  item, none, none) == redaction::JsonWalk::Done) {
      out += item;
    } else {
      json::write_compact(items[picks[i]], out);
    }
  }
  out += ']';
  return out;
}

Result<std::string> crush_json_content(std::string_view text, double ratio) {
  auto parsed = json::parse_json(text);
  if (!parsed.ok()) return Error{"parse error: " + parsed.error()};
  const bj::value& value = parsed.value();
  if (value.is_array()) {
    const bj::array& items = value.get_array();
    if (items.size() >= 3) return select_representative_items(text, items, ratio);
    return std::string(text);
  }
  if (value.is_object()) return std::string(text);
  return Error{"unsupported type for smart crusher"};
}

}  // namespace tolvark::compression
