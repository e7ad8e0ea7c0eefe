#include "compression/smart_crusher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "redaction/json_redaction.h"

namespace tolvark::compression {
namespace {

namespace bj = boost::json;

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

// Feature texts by small integers, each feature's text stored once: a tag
// byte for its kind, then its text. Far smaller than a set of strings, so
// that a text of distinct words costs a small multiple of itself.
class FeatureIds {
 public:
  // The id of the feature (`tag`, `text`); a new one gets the next id.
  std::uint32_t id(char tag, std::string_view text) {
    if ((ids_count() + 1) * 2 > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const auto hashed = static_cast<std::uint32_t>(hash(tag, text));
    for (std::size_t slot = hashed & mask;; slot = (slot + 1) & mask) {
      const std::uint64_t held = slots_[slot];
      if (held == 0) {
        const auto id = static_cast<std::uint32_t>(ids_count());
        starts_.push_back(bytes_.size());
        bytes_ += tag;
        bytes_.append(text);
        slots_[slot] = (std::uint64_t{hashed} << 32) | (id + 1);
        return id;
      }
      if (held >> 32 != hashed) continue;
      const auto id = static_cast<std::uint32_t>(held) - 1;
      const std::string_view stored = feature(id);
      if (stored.size() == text.size() + 1 && stored[0] == tag && stored.substr(1) == text) return id;
    }
  }

  std::size_t ids_count() const { return starts_.size(); }

  // Room for about `bytes` of feature text, to spare copies as it grows.
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

 private:
  static std::size_t hash(char tag, std::string_view text) {
    return std::hash<std::string_view>()(text) * 31 + static_cast<unsigned char>(tag);
  }
  // The tag and text of feature `id`.
  std::string_view feature(std::uint32_t id) const {
    const std::size_t end = id + 1 < starts_.size() ? starts_[id + 1] : bytes_.size();
    return std::string_view(bytes_).substr(starts_[id], end - starts_[id]);
  }
  void grow() {
    std::vector<std::uint64_t> slots(std::max<std::size_t>(64, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint64_t held : slots_) {
      if (held == 0) continue;
      std::size_t slot = (held >> 32) & mask;
      while (slots[slot] != 0) slot = (slot + 1) & mask;
      slots[slot] = held;
    }
    slots_ = std::move(slots);
  }

  std::string bytes_;
  std::vector<std::size_t> starts_;   // where each feature begins in bytes_
  // Open addressing: the feature's hash in the high half, its id + 1 in the
  // low half; 0 when free.
  std::vector<std::uint64_t> slots_;
};

// Calls `visit(tag, text)` for every feature of the JSON text `item`, in
// document order, duplicates included, with the features of an object
// member's value that a later member with the same key replaces left out.
// The view passed to `visit` is only valid during the call. False when the
// reader refuses the text.
//
// The features go into `log` as they are read; the members of each open
// object are remembered by the span of the log their values filled, and a
// key met again drops the span of the member it replaces.
template <class Intern>
bool item_feature_ids(std::string_view item, Intern&& intern, std::vector<std::uint32_t>& log,
                      std::vector<std::uint32_t>& out) {
  struct Member {
    std::uint32_t key;
    std::size_t start;  // of the value's features in `log`
    std::size_t end;
  };
  struct Span {
    std::size_t start;
    std::size_t end;
  };
  std::vector<std::vector<Member>> objects;  // the members of each open object
  std::size_t open_objects = 0;
  std::vector<Span> dropped;
  // Where the current member's value began: a feature right after another
  // equal one is not logged again, unless a member boundary lies between.
  std::size_t boundary = 0;
  log.clear();
  auto add = [&](char tag, std::string_view text) {
    const std::uint32_t id = intern(tag, text);
    if (log.size() > boundary && log.back() == id) return;
    log.push_back(id);
  };
  auto close_member = [&] {
    std::vector<Member>& members = objects[open_objects - 1];
    if (!members.empty()) members.back().end = log.size();
  };
  const bool read = for_each_json_event(item, [&](const JsonEvent& event) {
    switch (event.kind) {
      case JsonEvent::Kind::Null: add('n', ""); break;
      case JsonEvent::Kind::Bool: add('b', event.text); break;
      case JsonEvent::Kind::Number: add('#', event.text); break;
      case JsonEvent::Kind::String:
        for_each_word(event.text, [&](std::string_view word) { add('w', word); });
        break;
      case JsonEvent::Kind::ArrayBegin: add('a', ""); break;
      case JsonEvent::Kind::ObjectBegin:
        if (objects.size() == open_objects) objects.emplace_back();
        objects[open_objects++].clear();
        break;
      case JsonEvent::Kind::Key: {
        close_member();
        const std::uint32_t key = intern('k', event.text);
        log.push_back(key);
        objects[open_objects - 1].push_back(Member{key, log.size(), log.size()});
        boundary = log.size();
        break;
      }
      case JsonEvent::Kind::ObjectEnd: {
        close_member();
        std::vector<Member>& members = objects[--open_objects];
        if (members.size() > 1) {
          std::stable_sort(members.begin(), members.end(),
                           [](const Member& a, const Member& b) { return a.key < b.key; });
          for (std::size_t m = 0; m + 1 < members.size(); ++m) {
            if (members[m].key == members[m + 1].key) dropped.push_back(Span{members[m].start, members[m].end});
          }
        }
        boundary = log.size();
        break;
      }
    }
  });
  if (!read) return false;
  std::sort(dropped.begin(), dropped.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::size_t next = 0;
  for (std::size_t at = 0; at < log.size();) {
    while (next < dropped.size() && dropped[next].end <= at) ++next;
    if (next < dropped.size() && dropped[next].start <= at) {
      at = dropped[next].end;
      continue;
    }
    out.push_back(log[at++]);
  }
  return true;
}

// The considered items with their features replaced by small integers: each
// item's features, every distinct feature once, and for each feature held by
// more than one item, the items that hold it.
struct FeatureIndex {
  std::vector<std::uint32_t> features;      // of all items, item after item
  std::vector<std::size_t> item_starts;     // where item i's begin in `features`; one more at the end
  std::vector<std::uint32_t> holder_starts;  // where feature f's holders begin in `holders`; one more at the end
  std::vector<std::uint32_t> holders;
};

FeatureIndex index_features(const std::vector<std::string_view>& items) {
  FeatureIndex index;
  FeatureIds ids;
  std::size_t text_bytes = 0;
  for (std::string_view item : items) text_bytes += item.size();
  ids.reserve(text_bytes);
  auto intern = [&](char tag, std::string_view text) { return ids.id(tag, text); };
  // last_item[id] is the last item that listed feature `id` plus one, to
  // drop repeats; holder_count[id] how many items hold it.
  std::vector<std::uint32_t> last_item;
  std::vector<std::uint32_t> log;
  std::vector<std::uint32_t> read;
  index.item_starts.push_back(0);
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    read.clear();
    // A considered item is JSON the reader took as part of its array.
    item_feature_ids(items[i], intern, log, read);
    last_item.resize(ids.ids_count(), 0);
    for (std::uint32_t id : read) {
      if (last_item[id] == i + 1) continue;
      last_item[id] = i + 1;
      index.features.push_back(id);
    }
    index.item_starts.push_back(index.features.size());
  }
  // Holders, only of features more than one item holds: covering a feature
  // only one item holds changes no other item's count.
  std::vector<std::uint32_t>& counts = last_item;
  std::fill(counts.begin(), counts.end(), 0);
  for (std::uint32_t id : index.features) ++counts[id];
  index.holder_starts.assign(counts.size() + 1, 0);
  for (std::size_t id = 0; id < counts.size(); ++id) {
    index.holder_starts[id + 1] = index.holder_starts[id] + (counts[id] > 1 ? counts[id] : 0);
  }
  index.holders.resize(index.holder_starts.back());
  std::vector<std::uint32_t>& filled = counts;
  std::fill(filled.begin(), filled.end(), 0);
  for (std::uint32_t i = 0; i < items.size(); ++i) {
    for (std::size_t at = index.item_starts[i]; at < index.item_starts[i + 1]; ++at) {
      const std::uint32_t id = index.features[at];
      if (index.holder_starts[id + 1] == index.holder_starts[id]) continue;
      index.holders[index.holder_starts[id] + filled[id]++] = i;
    }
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

FeatureSet item_features(std::string_view item_text) {
  FeatureIds ids;
  std::vector<std::string> texts;  // by id
  auto intern = [&](char tag, std::string_view text) {
    const std::uint32_t id = ids.id(tag, text);
    if (id < texts.size()) return id;
    switch (tag) {
      case 'n': texts.emplace_back("null"); break;
      case 'b': texts.push_back("bool:" + std::string(text)); break;
      case '#': texts.push_back("num:" + std::string(text)); break;
      case 'w': texts.push_back("word:" + std::string(text)); break;
      case 'a': texts.emplace_back("[array]"); break;
      default: texts.push_back("key:" + std::string(text)); break;
    }
    return id;
  };
  std::vector<std::uint32_t> log;
  std::vector<std::uint32_t> read;
  if (!item_feature_ids(item_text, intern, log, read)) return {};
  FeatureSet features;
  for (std::uint32_t id : read) features.insert(texts[id]);
  return features;
}

std::vector<std::size_t> pick_representative_indexes(const ArrayItems& items, double ratio) {
  std::vector<std::size_t> picks;
  if (items.count <= 2) {
    for (std::size_t i = 0; i < items.count; ++i) picks.push_back(i);
    return picks;
  }
  const std::size_t considered = std::min({items.count, items.first.size(), kMaxConsideredItems});
  const std::size_t wanted = target_item_count(considered, ratio);
  FeatureIndex index =
      index_features(std::vector<std::string_view>(items.first.begin(), items.first.begin() + considered));

  // new_count[i] is how many features of item i are not covered yet. Covering
  // a feature lowers the count of each item that holds it, once, so all
  // updates together cost the total number of features.
  std::vector<std::size_t> new_count(considered);
  for (std::size_t i = 0; i < considered; ++i) new_count[i] = index.item_starts[i + 1] - index.item_starts[i];
  std::vector<bool> covered(index.holder_starts.size() - 1, false);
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
    for (std::size_t at = index.item_starts[best]; at < index.item_starts[best + 1]; ++at) {
      const std::uint32_t feature = index.features[at];
      if (covered[feature]) continue;
      covered[feature] = true;
      for (std::size_t h = index.holder_starts[feature]; h < index.holder_starts[feature + 1]; ++h) {
        --new_count[index.holders[h]];
      }
    }
  }
  return picks;
}

Result<std::string> select_representative_items(const ArrayItems& items, double ratio) {
  std::vector<std::size_t> picks = pick_representative_indexes(items, ratio);
  std::sort(picks.begin(), picks.end());
  const redaction::StringRedaction unchanged = [](std::string_view, std::string&, std::vector<redaction::RedactionFinding>&) {
    return false;
  };
  std::vector<redaction::RedactionFinding> none;
  std::string out = "[";
  std::string item;
  for (std::size_t i = 0; i < picks.size(); ++i) {
    if (i > 0) out += ',';
    // An item is written from its own text, so that its numbers keep the
    // digits they were written with; the reader has them as doubles beyond
    // 64 bits.
    const std::string_view text = items.first[picks[i]];
    item.clear();
    if (redaction::redact_json_text(text, redaction::JsonLayout::Compact, false, unchanged, item, none, none) ==
        redaction::JsonWalk::Done) {
      out += item;
    } else if (auto parsed = json::parse_json(text); parsed.ok()) {
      json::write_compact(parsed.value(), out);
    }
  }
  out += ']';
  return out;
}

Result<std::string> crush_json_content(std::string_view text, double ratio) {
  JsonScan scan = scan_json(text);
  switch (scan.shape) {
    case JsonShape::NotJson: return Error{"parse error: " + scan.error};
    case JsonShape::Array: {
      ArrayItems items = array_items(text, kMaxConsideredItems);
      if (items.count >= 3) return select_representative_items(items, ratio);
      return std::string(text);
    }
    case JsonShape::Other: break;
  }
  std::size_t first = 0;
  while (first < text.size() && redaction::is_blank(text[first])) ++first;
  if (first < text.size() && text[first] == '{') return std::string(text);
  return Error{"unsupported type for smart crusher"};
}

}  // namespace tolvark::compression
