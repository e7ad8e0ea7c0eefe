#include "tolvark/config_reader.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json/writer.h"
#include "config/yaml_document.h"
#include "config/yaml_scalar.h"

namespace tolvark {
namespace {

using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarKind;

// Reading through aliases may cost as much again as the document itself
// weighs, plus this allowance; past that, reading ends with
// kRepetitionLimit. A few lines of nested aliases therefore never expand into
// a configuration of gigabytes.
constexpr std::size_t kAliasAllowance = std::size_t{1} << 20;

constexpr std::string_view kRepetitionLimit = "repetition limit exceeded";
constexpr std::string_view kTaggedAsideValue = "untagged and internally tagged enums do not support enum input";
constexpr std::string_view kTagExpected = "a YAML tag starting with '!'";
constexpr std::string_view kVariantIdentifier = "variant identifier";

class ConfigReader;

// A key of a record, the reader of its value into the record, and whether the
// record is refused without it. Each row carries its own reader, so the order
// of a table is only the order in which absent required keys are reported.
template <class Record>
struct Field {
  using Read = bool (*)(ConfigReader& reader, const yaml::Node& value, Record& out);

  std::string_view key;
  Read read;
  bool required = false;
};

// An enumeration as the reader sees it: its name for messages, its variant
// names in declaration order, and which variants carry fields.
struct EnumSpec {
  std::string_view type_name;
  std::span<const std::string_view> names;
  std::uint32_t with_fields = 0;  // bit per variant

  bool has_fields(std::size_t variant) const { return ((with_fields >> variant) & 1U) != 0; }
};

template <class E, std::size_t N>
std::array<std::string_view, N> names_of() {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = name(static_cast<E>(i));
  return names;
}

template <class Variant, std::size_t... I>
std::array<std::string_view, sizeof...(I)> variant_names(std::index_sequence<I...>) {
  return {name(Variant(std::in_place_index<I>))...};
}

// A bit per alternative of `Variant` that has fields of its own.
template <class Variant, std::size_t... I>
constexpr std::uint32_t alternatives_with_fields(std::index_sequence<I...>) {
  return ((std::uint32_t{!std::is_empty_v<std::variant_alternative_t<I, Variant>>} << I) | ...);
}

template <class Variant, std::size_t... I>
Variant alternative(std::size_t index, std::index_sequence<I...>) {
  static constexpr Variant (*kMake[])() = {[] { return Variant(std::in_place_index<I>); }...};
  return kMake[index]();
}

// Alternative `index` of `Variant`, default-constructed.
template <class Variant>
Variant alternative(std::size_t index) {
  return alternative<Variant>(index, std::make_index_sequence<std::variant_size_v<Variant>>());
}

// The enumerations, with their names taken from the records' own name
// functions; built on first use, so reading works whenever it is called.
struct Enums {
  std::array<std::string_view, 3> strictness_names = names_of<Strictness, 3>();
  std::array<std::string_view, 2> count_mode_names = names_of<CountMode, 2>();
  std::array<std::string_view, 3> rule_action_names = names_of<RuleAction, 3>();
  std::array<std::string_view, 3> healing_mode_names = names_of<HealingMode, 3>();
  std::array<std::string_view, 4> budget_names = names_of<CompressionBudget, 4>();
  std::array<std::string_view, 3> matcher_names =
      variant_names<RuleMatcher>(std::make_index_sequence<std::variant_size_v<RuleMatcher>>());
  std::array<std::string_view, 4> condition_names =
      variant_names<InstinctCondition>(std::make_index_sequence<std::variant_size_v<InstinctCondition>>());

  EnumSpec strictness{"Strictness", strictness_names};
  EnumSpec count_mode{"CountMode", count_mode_names};
  EnumSpec rule_action{"RuleAction", rule_action_names};
  EnumSpec healing_mode{"HealingMode", healing_mode_names};
  EnumSpec budget{"CompressionBudget", budget_names};
  EnumSpec matcher{"RuleMatcher", matcher_names};
  EnumSpec condition{
      "InstinctCondition", condition_names,
      alternatives_with_fields<InstinctCondition>(std::make_index_sequence<std::variant_size_v<InstinctCondition>>())};

  Enums() = default;
  Enums(const Enums&) = delete;  // the specs point into this object
  Enums& operator=(const Enums&) = delete;

  static const Enums& get() {
    static const Enums enums;
    return enums;
  }
};

// The position of `word` among the names of `spec`; the count of names when
// it is none of them.
std::size_t find_variant(const EnumSpec& spec, std::string_view word) {
  std::size_t variant = 0;
  while (variant < spec.names.size() && spec.names[variant] != word) ++variant;
  return variant;
}

// The expected part of "unknown variant": "`A` or `B`" for two names, else
// "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const std::string_view> names) {
  std::string text = names.size() == 2 ? "" : "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " or " : ", ";
    text += '`';
    text += names[i];
    text += '`';
  }
  return text;
}

// Appends a path segment for a key and takes it off again at the end of its
// scope.
class PathScope {
 public:
  PathScope(std::string& path, std::string_view key) : path_(path), size_(path.size()) {
    if (!path_.empty()) path_ += '.';
    path_ += key;
  }
  PathScope(std::string& path, std::size_t index) : path_(path), size_(path.size()) {
    path_ += '[';
    path_ += std::to_string(index);
    path_ += ']';
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
  ~PathScope() { path_.resize(size_); }

 private:
  std::string& path_;
  std::size_t size_;
};

// Reads one loaded document into a TolvarkConfig. Every read_* function
// returns false after recording the first error; the reader then stops.
//
// Rules of this reader where several readings were possible:
// - Errors come in reading order: entries in the order written, then the
//   record's absent required keys in declaration order; so the first wrong
//   entry wins over a missing key, and in a rule a missing `tool` wins over
//   everything about its matcher.
// - A missing key is reported at the mapping that lacks it (its path and its
//   position); a duplicated key at the mapping's path and the position of its
//   second occurrence; everything else at the offending node itself.
// - A node read through an alias reports the anchored node's position.
// - What is "found" in a type error: string "text", integer `5`, floating
//   point `2.5`, boolean `true`, sequence or map; a null (an empty plain
//   value, "~" or the word null) is a "unit value"; a node with a tag of its
//   own (not a core-schema tag) where no variant is expected is an "enum".
// - A null is no text: a text field holding one is a type error.
// - Only an empty plain value stands for an empty mapping or list; "~" or
//   null there is a type error.
// - An enumeration is a scalar holding a variant's name (whatever its quoting
//   or resolved kind; so an empty value is the unknown variant ``), or a tag
//   "!" followed by the name: on an empty (or null) value for a variant without
//   fields, on a mapping of the fields for a variant with fields. A variant
//   with fields written as a bare word is a type error ("unit variant").
// - Entries whose key is not a scalar are skipped like unknown keys.
// - Core-schema tags: "!!str" and "!" make a scalar a string; "!!int",
//   "!!float", "!!bool" and "!!null" leave it to be resolved like a plain one.
class ConfigReader {
 public:
  explicit ConfigReader(const yaml::Document& document)
      : doc_(document), budget_(document.weight() + kAliasAllowance) {}

  Result<TolvarkConfig> read() {
    TolvarkConfig config;
    const Node* root = resolve(doc_.root());
    if (root == nullptr || !read_config(*root, config)) return Error{std::move(error_)};
    return config;
  }

 private:
  // ---- nodes and errors ----

  // The node at `index`; an alias gives its anchored node and spends that
  // node's weight from the budget. Null once the budget is spent.
  const Node* resolve(std::size_t index) {
    const Node& node = doc_.node(index);
    if (node.kind != NodeKind::Alias) return &node;
    const Node& target = doc_.node(node.target);
    spent_ += target.weight;
    if (spent_ > budget_) {
      fail(node, kRepetitionLimit);
      return nullptr;
    }
    return &target;
  }

  bool fail(const Node& node, std::string_view message) {
    error_ = path_.empty() ? "" : path_ + ": ";
    error_ += yaml::with_position(std::string(message), node.mark);
    return false;
  }

  bool has_own_tag(const Node& node) const {
    const auto tag = doc_.tag(node);
    return !tag.empty() && !yaml::is_core_tag(tag);
  }

  // The core-schema meaning of a scalar node; a tag of its own (which names
  // a variant) does not change it.
  yaml::Scalar scalar_of(const Node& node) const {
    const auto tag = doc_.tag(node);
    const bool resolvable = yaml::is_core_tag(tag) ? !yaml::is_string_tag(tag)
                                                   : node.style == yaml::ScalarStyle::Plain;
    return resolvable ? yaml::resolve_plain(doc_.value(node)) : yaml::Scalar{};
  }

  // The core-schema meaning of a scalar without a tag of its own; anything
  // else counts as a string here (callers name it properly with found()).
  yaml::Scalar value_of(const Node& node) const {
    return node.kind == NodeKind::Scalar && !has_own_tag(node) ? scalar_of(node) : yaml::Scalar{};
  }

  // Whether the node is a null scalar (its own tag, if any, not considered).
  bool is_null(const Node& node) const {
    return node.kind == NodeKind::Scalar && scalar_of(node).kind == ScalarKind::Null;
  }

  bool is_empty_plain(const Node& node) const {
    return node.kind == NodeKind::Scalar && node.style == yaml::ScalarStyle::Plain && doc_.value(node).empty() &&
           !yaml::is_string_tag(doc_.tag(node));
  }

  // What a node is, as a type error names it.
  std::string found(const Node& node) const { return has_own_tag(node) ? "enum" : found_untagged(node); }

  std::string found_untagged(const Node& node) const {
    if (node.kind == NodeKind::Sequence) return "sequence";
    if (node.kind == NodeKind::Mapping) return "map";
    const auto scalar = scalar_of(node);
    switch (scalar.kind) {
      case ScalarKind::Null: return "unit value";
      case ScalarKind::Bool: return scalar.boolean ? "boolean `true`" : "boolean `false`";
      case ScalarKind::Int: return "integer `" + yaml::integer_text(scalar.integer, doc_.value(node)) + "`";
      case ScalarKind::Float: return "floating point `" + float_text(scalar.number) + "`";
      case ScalarKind::String: break;
    }
    std::string text = "string ";
    json::write_string(doc_.value(node), text);
    return text;
  }

  static std::string float_text(double number) {
    if (std::isnan(number)) return ".nan";
    if (std::isinf(number)) return number < 0 ? "-.inf" : ".inf";
    std::string text;
    json::write_double(number, text);
    return text;
  }

  bool invalid_type(const Node& node, std::string_view expected) {
    return fail(node, "invalid type: " + found(node) + ", expected " + std::string(expected));
  }

  bool invalid_integer(const Node& node, const yaml::Integer& integer, std::string_view expected) {
    return fail(node, "invalid value: integer `" + yaml::integer_text(integer, doc_.value(node)) + "`, expected " +
                          std::string(expected));
  }

  bool unknown_variant(const Node& node, std::string_view word, const EnumSpec& spec) {
    return fail(node, "unknown variant `" + std::string(word) + "`, expected " + expected_variants(spec.names));
  }

  bool missing_field(const Node& node, std::string_view key) {
    return fail(node, "missing field `" + std::string(key) + "`");
  }

  bool duplicate_field(const Node& key_node, std::string_view key) {
    return fail(key_node, "duplicate field `" + std::string(key) + "`");
  }

  // The text of a mapping key, or nothing for a key that is not a scalar.
  std::optional<std::string_view> key_text(std::size_t index) const {
    const Node& key = doc_.follow(index);
    if (key.kind != NodeKind::Scalar) return std::nullopt;
    return doc_.value(key);
  }

  // ---- scalars and lists ----

  bool read_bool(const Node& node, bool& out) {
    const auto scalar = value_of(node);
    if (scalar.kind != ScalarKind::Bool) return invalid_type(node, "a boolean");
    out = scalar.boolean;
    return true;
  }

  template <class T>
  bool read_unsigned(const Node& node, T& out, std::string_view type_name) {
    const auto scalar = value_of(node);
    if (scalar.kind != ScalarKind::Int) return invalid_type(node, type_name);
    const auto& integer = scalar.integer;
    if ((integer.negative && integer.magnitude != 0) || !integer.fits ||
        integer.magnitude > std::numeric_limits<T>::max()) {
      return invalid_integer(node, integer, type_name);
    }
    out = static_cast<T>(integer.magnitude);
    return true;
  }

  bool read_u32(const Node& node, std::uint32_t& out) { return read_unsigned(node, out, "u32"); }
  bool read_u64(const Node& node, std::uint64_t& out) { return read_unsigned(node, out, "u64"); }

  bool read_f64(const Node& node, double& out) {
    const auto scalar = value_of(node);
    if (scalar.kind == ScalarKind::Int) {
      out = yaml::integer_to_double(scalar.integer, doc_.value(node));
    } else if (scalar.kind == ScalarKind::Float) {
      out = scalar.number;
    } else {
      return invalid_type(node, "f64");
    }
    return true;
  }

  bool read_text(const Node& node, std::string& out) {
    if (node.kind != NodeKind::Scalar || has_own_tag(node) || is_null(node)) return invalid_type(node, "a string");
    out = doc_.value(node);
    return true;
  }

  // A null or empty value leaves `out` absent; anything else is read by
  // `read_value` into a present value.
  template <class T, class ReadValue>
  bool read_optional(const Node& node, std::optional<T>& out, ReadValue read_value) {
    if (!has_own_tag(node) && is_null(node)) {
      out.reset();
      return true;
    }
    T value{};
    if (!read_value(node, value)) return false;
    out = std::move(value);
    return true;
  }

  bool read_optional_u32(const Node& node, std::optional<std::uint32_t>& out) {
    return read_optional(node, out, [this](const Node& n, std::uint32_t& v) { return read_u32(n, v); });
  }

  bool read_optional_text(const Node& node, std::optional<std::string>& out) {
    return read_optional(node, out, [this](const Node& n, std::string& v) { return read_text(n, v); });
  }

  template <class T, class ReadEntry>
  bool read_list(const Node& node, std::vector<T>& out, ReadEntry read_entry) {
    out.clear();
    if (!has_own_tag(node) && is_empty_plain(node)) return true;
    if (node.kind != NodeKind::Sequence || has_own_tag(node)) return invalid_type(node, "a sequence");
    const auto items = doc_.children(node);
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      PathScope scope(path_, i);
      const Node* item = resolve(items[i]);
      if (item == nullptr) return false;
      T value{};
      if (!read_entry(*item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }

  bool read_texts(const Node& node, std::vector<std::string>& out) {
    return read_list(node, out, [this](const Node& item, std::string& text) { return read_text(item, text); });
  }

  // ---- records ----

  // Whether `node` may be read as a record: a mapping or an empty plain
  // value. `tag_allowed` is set where the node's tag named a variant.
  bool record_shape(const Node& node, std::string_view expected, bool tag_allowed = false) {
    const bool tag_ok = tag_allowed || !has_own_tag(node);
    if (tag_ok && (node.kind == NodeKind::Mapping || is_empty_plain(node))) return true;
    return tag_allowed ? fail(node, "invalid type: " + found_untagged(node) + ", expected " + std::string(expected))
                       : invalid_type(node, expected);
  }

  // Reads a record in one pass over its entries: the value of each key in
  // `fields` is read by that row's reader into `out`; other keys are skipped;
  // then the first absent required field is reported.
  template <class Record>
  bool read_record(const Node& node, std::string_view expected,
                   std::type_identity_t<std::span<const Field<Record>>> fields, Record& out, bool tag_allowed = false) {
    if (!record_shape(node, expected, tag_allowed)) return false;
    std::uint64_t seen = 0;
    if (node.kind == NodeKind::Mapping) {
      const auto entries = doc_.children(node);
      for (std::size_t e = 0; e + 1 < entries.size(); e += 2) {
        const auto key = key_text(entries[e]);
        if (!key) continue;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].key != *key) ++i;
        if (i == fields.size()) continue;
        if ((seen >> i) & 1U) return duplicate_field(doc_.follow(entries[e]), *key);
        seen |= std::uint64_t{1} << i;
        PathScope scope(path_, *key);
        const Node* value = resolve(entries[e + 1]);
        if (value == nullptr || !fields[i].read(*this, *value, out)) return false;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && ((seen >> i) & 1U) == 0) return missing_field(node, fields[i].key);
    }
    return true;
  }

  // Reads which variant of `spec` the node names. A variant with fields can
  // only be named by a tag, and then the node itself holds its fields.
  bool read_variant(const Node& node, const EnumSpec& spec, std::size_t& variant) {
    const bool tagged = has_own_tag(node);
    std::string_view word;
    if (tagged) {
      word = doc_.tag(node);
      if (word.starts_with('!')) word.remove_prefix(1);
    } else if (node.kind == NodeKind::Scalar) {
      word = doc_.value(node);
    } else {
      return invalid_type(node, kTagExpected);
    }
    variant = find_variant(spec, word);
    if (variant == spec.names.size()) return unknown_variant(node, word, spec);
    const std::string qualified = std::string(spec.type_name) + "::" + std::string(word);
    if (!tagged && spec.has_fields(variant)) {
      return fail(node, "invalid type: unit variant, expected struct variant " + qualified);
    }
    if (tagged && !spec.has_fields(variant) && !is_null(node)) {
      return fail(node, "invalid type: " + found_untagged(node) + ", expected unit variant " + qualified);
    }
    return true;
  }

  template <class E>
  bool read_enum(const Node& node, const EnumSpec& spec, E& out) {
    std::size_t variant = 0;
    if (!read_variant(node, spec, variant)) return false;
    out = static_cast<E>(variant);
    return true;
  }

  // The rows of the tables below are generic lambdas; each converts to its
  // table's Field<Record>::Read, which fixes the types of `r` (this reader),
  // `v` (the value's node) and `rec` (the record being read).

  bool read_config(const Node& node, TolvarkConfig& out) {
    // A present section starts from the per-key defaults, not from the
    // default of an absent section.
    static constexpr Field<TolvarkConfig> kFields[] = {
        {"loop_detection",
         [](auto& r, auto& v, auto& rec) { return r.read_loop_detection(v, rec.loop_detection = {}); }},
        {"compression", [](auto& r, auto& v, auto& rec) { return r.read_compression(v, rec.compression = {}); }},
        {"loop_compression_coupling",
         [](auto& r, auto& v, auto& rec) { return r.read_coupling(v, rec.loop_compression_coupling = {}); }},
        {"security", [](auto& r, auto& v, auto& rec) { return r.read_security(v, rec.security = {}); }},
        {"self_healing", [](auto& r, auto& v, auto& rec) { return r.read_self_healing(v, rec.self_healing = {}); }},
    };
    return read_record(node, "struct TolvarkConfig", kFields, out);
  }

  bool read_loop_detection(const Node& node, LoopDetectionConfig& out) {
    static constexpr Field<LoopDetectionConfig> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"max_repeats", [](auto& r, auto& v, auto& rec) { return r.read_u32(v, rec.max_repeats); }},
        {"history_window", [](auto& r, auto& v, auto& rec) { return r.read_optional_u32(v, rec.history_window); }},
        {"strictness", [](auto& r, auto& v, auto& rec) { return r.read_enum(v, r.enums_.strictness, rec.strictness); }},
        {"count_mode", [](auto& r, auto& v, auto& rec) { return r.read_enum(v, r.enums_.count_mode, rec.count_mode); }},
        {"adaptive", [](auto& r, auto& v, auto& rec) { return r.read_adaptive(v, rec.adaptive); }},
        {"tools", [](auto& r, auto& v, auto& rec) { return r.read_tools(v, rec.tools); }},
        {"rules", [](auto& r, auto& v, auto& rec) { return r.read_rules(v, rec.rules); }},
        {"history_backend", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.history_backend); }},
        {"history_path", [](auto& r, auto& v, auto& rec) { return r.read_optional_text(v, rec.history_path); }},
    };
    return read_record(node, "struct LoopDetectionConfig", kFields, out);
  }

  bool read_adaptive(const Node& node, AdaptiveConfig& out) {
    static constexpr Field<AdaptiveConfig> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"error_reduction", [](auto& r, auto& v, auto& rec) { return r.read_u32(v, rec.error_reduction); }},
        {"min_repeats", [](auto& r, auto& v, auto& rec) { return r.read_u32(v, rec.min_repeats); }},
    };
    return read_record(node, "struct AdaptiveConfig", kFields, out);
  }

  bool read_tools(const Node& node, std::vector<ToolOverride>& out) {
    return read_list(node, out, [this](const Node& n, ToolOverride& v) { return read_tool(n, v); });
  }

  bool read_tool(const Node& node, ToolOverride& out) {
    static constexpr Field<ToolOverride> kFields[] = {
        {"name", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.name); }, true},
        {"max_repeats", [](auto& r, auto& v, auto& rec) { return r.read_optional_u32(v, rec.max_repeats); }},
        {"count_mode", [](auto& r, auto& v, auto& rec) { return r.read_optional_count_mode(v, rec.count_mode); }},
        {"volatile_fields", [](auto& r, auto& v, auto& rec) { return r.read_texts(v, rec.volatile_fields); }},
    };
    return read_record(node, "struct ToolOverride", kFields, out);
  }

  bool read_optional_count_mode(const Node& node, std::optional<CountMode>& out) {
    return read_optional(node, out, [this](const Node& n, CountMode& v) { return read_enum(n, enums_.count_mode, v); });
  }

  bool read_rules(const Node& node, std::vector<RuleConfig>& out) {
    return read_list(node, out, [this](const Node& n, RuleConfig& v) { return read_rule(n, v); });
  }

  // A rule holds `tool`, `on_match` and its matcher's keys side by side. The
  // entries other than `tool` and `on_match` are kept aside in one pass (none
  // of them may carry a tag of its own); then `tool` must be there, then the
  // matcher is read from the kept entries: `type` once, then the chosen
  // variant's own key once. Other kept keys, also another variant's, are
  // ignored.
  bool read_rule(const Node& node, RuleConfig& out) {
    if (!record_shape(node, "struct RuleConfig")) return false;
    struct Entry {
      std::string_view key;
      std::size_t key_index;
      std::size_t value_index;
    };
    std::vector<Entry> aside;
    bool has_tool = false;
    bool has_on_match = false;
    const auto entries = node.kind == NodeKind::Mapping ? doc_.children(node) : std::span<const std::size_t>();
    for (std::size_t e = 0; e + 1 < entries.size(); e += 2) {
      const auto key = key_text(entries[e]);
      if (!key) continue;
      const bool is_tool = *key == "tool";
      if (is_tool || *key == "on_match") {
        bool& seen = is_tool ? has_tool : has_on_match;
        if (seen) return duplicate_field(doc_.follow(entries[e]), *key);
        seen = true;
        PathScope scope(path_, *key);
        const Node* value = resolve(entries[e + 1]);
        if (value == nullptr) return false;
        if (!(is_tool ? read_text(*value, out.tool) : read_enum(*value, enums_.rule_action, out.on_match))) return false;
        continue;
      }
      if (has_own_tag(doc_.follow(entries[e + 1]))) {
        PathScope scope(path_, *key);
        return fail(doc_.follow(entries[e + 1]), kTaggedAsideValue);
      }
      aside.push_back({*key, entries[e], entries[e + 1]});
    }
    if (!has_tool) return missing_field(node, "tool");

    // Finds the one kept entry under `key`.
    const Entry* found_entry = nullptr;
    auto find_once = [&](std::string_view key) {
      found_entry = nullptr;
      for (const Entry& entry : aside) {
        if (entry.key != key) continue;
        if (found_entry != nullptr) return duplicate_field(doc_.follow(entry.key_index), key);
        found_entry = &entry;
      }
      return found_entry != nullptr || missing_field(node, key);
    };

    if (!find_once("type")) return false;
    std::size_t variant = 0;
    {
      PathScope scope(path_, "type");
      const Node* value = resolve(found_entry->value_index);
      if (value == nullptr || !read_matcher_type(*value, variant)) return false;
    }
    out.matcher = alternative<RuleMatcher>(variant);
    const std::string_view key = std::visit([](const auto& matcher) { return matcher_key(matcher); }, out.matcher);
    if (!find_once(key)) return false;
    PathScope scope(path_, key);
    const Node* value = resolve(found_entry->value_index);
    return value != nullptr && std::visit([&](auto& matcher) { return read_matcher(*value, matcher); }, out.matcher);
  }

  // The one key of each matcher beside `type`, and the reader of its value.
  static std::string_view matcher_key(const RegexMatcher&) { return "pattern"; }
  static std::string_view matcher_key(const ExactMatcher&) { return "value"; }
  static std::string_view matcher_key(const RequiredFieldsMatcher&) { return "fields"; }
  bool read_matcher(const Node& node, RegexMatcher& out) { return read_text(node, out.pattern); }
  bool read_matcher(const Node& node, ExactMatcher& out) { return read_text(node, out.value); }
  bool read_matcher(const Node& node, RequiredFieldsMatcher& out) { return read_texts(node, out.fields); }

  // The matcher's `type`: a variant name, or its number as a plain integer.
  // Any other scalar is taken as a (wrong) name.
  bool read_matcher_type(const Node& node, std::size_t& variant) {
    if (node.kind != NodeKind::Scalar) return invalid_type(node, kVariantIdentifier);
    const auto scalar = scalar_of(node);
    if (scalar.kind == ScalarKind::Int) {
      const auto& integer = scalar.integer;
      const std::size_t count = enums_.matcher_names.size();
      if ((integer.negative && integer.magnitude != 0) || !integer.fits || integer.magnitude >= count) {
        return invalid_integer(node, integer, "variant index 0 <= i < " + std::to_string(count));
      }
      variant = static_cast<std::size_t>(integer.magnitude);
      return true;
    }
    const std::string_view word = doc_.value(node);
    variant = find_variant(enums_.matcher, word);
    return variant < enums_.matcher.names.size() || unknown_variant(node, word, enums_.matcher);
  }

  bool read_compression(const Node& node, CompressionConfig& out) {
    static constexpr Field<CompressionConfig> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"content_router", [](auto& r, auto& v, auto& rec) { return r.read_content_router(v, rec.content_router); }},
        {"compressors", [](auto& r, auto& v, auto& rec) { return r.read_compressors(v, rec.compressors); }},
        {"ccr", [](auto& r, auto& v, auto& rec) { return r.read_ccr(v, rec.ccr); }},
    };
    return read_record(node, "struct CompressionConfig", kFields, out);
  }

  bool read_content_router(const Node& node, ContentRouterConfig& out) {
    static constexpr Field<ContentRouterConfig> kFields[] = {
        {"max_input_tokens", [](auto& r, auto& v, auto& rec) { return r.read_u64(v, rec.max_input_tokens); }},
        {"append_only", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.append_only); }},
    };
    return read_record(node, "struct ContentRouterConfig", kFields, out);
  }

  bool read_compressors(const Node& node, CompressorsConfig& out) {
    static constexpr Field<CompressorsConfig> kFields[] = {
        {"smart_crusher", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.smart_crusher); }},
        {"code_compressor", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.code_compressor); }},
        {"log_compressor", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.log_compressor); }},
        {"text_compressor", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.text_compressor); }},
    };
    return read_record(node, "struct CompressorsConfig", kFields, out);
  }

  bool read_ccr(const Node& node, CcrConfig& out) {
    static constexpr Field<CcrConfig> kFields[] = {
        {"backend", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.backend); }},
        {"ttl_seconds", [](auto& r, auto& v, auto& rec) { return r.read_u64(v, rec.ttl_seconds); }},
        {"path", [](auto& r, auto& v, auto& rec) { return r.read_optional_text(v, rec.path); }},
    };
    return read_record(node, "struct CcrConfig", kFields, out);
  }

  bool read_coupling(const Node& node, LoopCompressionCoupling& out) {
    static constexpr Field<LoopCompressionCoupling> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"on_detected", [](auto& r, auto& v, auto& rec) { return r.read_coupling_action(v, rec.on_detected); }},
        {"on_error_loop", [](auto& r, auto& v, auto& rec) { return r.read_coupling_action(v, rec.on_error_loop); }},
    };
    return read_record(node, "struct LoopCompressionCoupling", kFields, out);
  }

  bool read_coupling_action(const Node& node, LoopCouplingAction& out) {
    static constexpr Field<LoopCouplingAction> kFields[] = {
        {"compression_budget",
         [](auto& r, auto& v, auto& rec) { return r.read_enum(v, r.enums_.budget, rec.compression_budget); }, true},
        {"inject_hint", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.inject_hint); }, true},
        {"hint_template", [](auto& r, auto& v, auto& rec) { return r.read_optional_text(v, rec.hint_template); }},
    };
    return read_record(node, "struct LoopCouplingAction", kFields, out);
  }

  bool read_security(const Node& node, SecurityConfig& out) {
    static constexpr Field<SecurityConfig> kFields[] = {
        {"redaction_enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.redaction_enabled); }},
        {"context_detection", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.context_detection); }},
        {"audit_log", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.audit_log); }},
        {"custom_patterns", [](auto& r, auto& v, auto& rec) { return r.read_texts(v, rec.custom_patterns); }},
    };
    return read_record(node, "struct SecurityConfig", kFields, out);
  }

  bool read_self_healing(const Node& node, SelfHealingConfig& out) {
    static constexpr Field<SelfHealingConfig> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"mode", [](auto& r, auto& v, auto& rec) { return r.read_enum(v, r.enums_.healing_mode, rec.mode); }},
        {"instincts", [](auto& r, auto& v, auto& rec) { return r.read_instincts(v, rec.instincts); }},
    };
    return read_record(node, "struct SelfHealingConfig", kFields, out);
  }

  bool read_instincts(const Node& node, InstinctsConfig& out) {
    static constexpr Field<InstinctsConfig> kFields[] = {
        {"enabled", [](auto& r, auto& v, auto& rec) { return r.read_bool(v, rec.enabled); }},
        {"rules", [](auto& r, auto& v, auto& rec) { return r.read_instinct_rules(v, rec.rules); }},
    };
    return read_record(node, "struct InstinctsConfig", kFields, out);
  }

  bool read_instinct_rules(const Node& node, std::vector<InstinctRuleDef>& out) {
    return read_list(node, out, [this](const Node& n, InstinctRuleDef& v) { return read_instinct_rule(n, v); });
  }

  bool read_instinct_rule(const Node& node, InstinctRuleDef& out) {
    static constexpr Field<InstinctRuleDef> kFields[] = {
        {"tool", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.tool); }, true},
        {"condition", [](auto& r, auto& v, auto& rec) { return r.read_condition(v, rec.condition); }, true},
        {"action", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.action); }, true},
        {"confidence", [](auto& r, auto& v, auto& rec) { return r.read_f64(v, rec.confidence); }},
    };
    return read_record(node, "struct InstinctRuleDef", kFields, out);
  }

  // A condition: its variant, then the fields of a variant that has them,
  // read from the node itself.
  bool read_condition(const Node& node, InstinctCondition& out) {
    std::size_t variant = 0;
    if (!read_variant(node, enums_.condition, variant)) return false;
    out = alternative<InstinctCondition>(variant);
    return std::visit([&](auto& condition) { return read_condition_fields(node, condition); }, out);
  }

  bool read_condition_fields(const Node&, AlwaysCondition&) { return true; }
  bool read_condition_fields(const Node&, OnErrorCondition&) { return true; }

  bool read_condition_fields(const Node& node, ParamExceedsCondition& out) {
    static constexpr Field<ParamExceedsCondition> kFields[] = {
        {"param", [](auto& r, auto& v, auto& rec) { return r.read_text(v, rec.param); }, true},
        {"threshold", [](auto& r, auto& v, auto& rec) { return r.read_f64(v, rec.threshold); }, true},
    };
    return read_record(node, "struct variant InstinctCondition::ParamExceeds", kFields, out, true);
  }

  bool read_condition_fields(const Node& node, OnRepeatCondition& out) {
    static constexpr Field<OnRepeatCondition> kFields[] = {
        {"min_repeats", [](auto& r, auto& v, auto& rec) { return r.read_u32(v, rec.min_repeats); }, true},
    };
    return read_record(node, "struct variant InstinctCondition::OnRepeat", kFields, out, true);
  }

  const Enums& enums_ = Enums::get();
  const yaml::Document& doc_;
  const std::size_t budget_;
  std::size_t spent_ = 0;
  std::string path_;
  std::string error_;
};

}  // namespace

Result<TolvarkConfig> parse_config_yaml(std::string_view text) {
  auto document = yaml::load_document(text);
  if (!document) return Error{document.error()};
  return ConfigReader(document.value()).read();
}

}  // namespace tolvark
