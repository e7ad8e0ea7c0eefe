#include "redaction/json_redaction.h"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <memory>
#include <numeric>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/escapes.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/utf8.h"

namespace tolvark::redaction {
namespace {

constexpr std::string_view kFieldLabelStart = "field: ";

// The label of a field finding, for each of the 38 sensitive keys: "field: "
// and the key.
constexpr std::array<std::string_view, 38> kFieldLabels = {
    "field: password",
    "field: passwd",
    "field: secret",
    "field: token",
    "field: api_key",
    "field: apikey",
    "field: api_secret",
    "field: api_key_secret",
    "field: access_token",
    "field: access_token_secret",
    "field: refresh_token",
    "field: auth_token",
    "field: private_key",
    "field: privatekey",
    "field: client_secret",
    "field: client_secret_value",
    "field: session_key",
    "field: session_secret",
    "field: encryption_key",
    "field: encryption_key_id",
    "field: connection_string",
    "field: conn_string",
    "field: db_password",
    "field: db_passwd",
    "field: ssh_key",
    "field: ssh_private_key",
    "field: pem",
    "field: certificate_private_key",
    "field: jwt",
    "field: jwt_token",
    "field: authorization",
    "field: authorization_token",
    "field: bearer",
    "field: bearer_token",
    "field: oauth_token",
    "field: oauth_secret",
    "field: consumer_key",
    "field: consumer_secret",
};

// What a field rule replaces a sensitive string value by, with its finding.
void redact_field(std::string_view label, std::string& value, std::vector<RedactionFinding>& findings) {
  findings.push_back({label, value.size(), FindingKind::Field});
  value = std::string(kRedacted);
}

// For each key length, which of kFieldLabels have a key of that length.
constexpr std::array<std::uint64_t, 24> kLabelsOfLength = [] {
  std::array<std::uint64_t, 24> labels{};
  for (std::size_t i = 0; i < kFieldLabels.size(); ++i) {
    labels[kFieldLabels[i].size() - kFieldLabelStart.size()] |= std::uint64_t{1} << i;
  }
  return labels;
}();

// The label of the field findings of `key`, empty when it is not sensitive.
std::string_view field_label(std::string_view key) {
  if (key.size() >= kLabelsOfLength.size()) return {};
  for (std::uint64_t labels = kLabelsOfLength[key.size()]; labels != 0; labels &= labels - 1) {
    const std::string_view label = kFieldLabels[static_cast<std::size_t>(std::countr_zero(labels))];
    if (label.substr(kFieldLabelStart.size()) == key) return label;
  }
  return {};
}

// Whether the three bytes at `at` are a surrogate in the form UTF-8 would
// give it, as a lone surrogate escape is decoded.
bool surrogate_at(std::string_view text, std::size_t at) {
  return at + 3 <= text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
         static_cast<unsigned char>(text[at + 1]) >= 0xA0 && (static_cast<unsigned char>(text[at + 2]) & 0xC0) == 0x80;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The length of the escape at `text[pos]` (a backslash) by the JSON grammar:
// 2, or 6 for any \u escape, a lone surrogate included; 0 when there is none.
std::size_t escape_length(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 2) return 0;
  switch (text[pos + 1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return 2;
    case 'u': break;
    default: return 0;
  }
  if (text.size() - pos < 6) return 0;
  for (std::size_t i = 2; i < 6; ++i) {
    if (hex_digit(text[pos + i]) < 0) return 0;
  }
  return 6;
}

// Appends what the escape at `text[pos]` (a backslash) stands for and
// returns its length: 12 for a surrogate pair; a surrogate alone becomes its
// three UTF-8-like bytes. 0 when escape_length() is.
std::size_t decode_escape(std::string_view text, std::size_t pos, std::string& out) {
  if (const std::size_t length = json::decode_escape(text, pos, out); length != 0) return length;
  // What the JSON grammar takes and the decoding above does not is a
  // surrogate alone.
  if (escape_length(text, pos) != 6) return 0;
  unsigned unit = 0;
  for (std::size_t i = 2; i < 6; ++i) unit = unit << 4 | static_cast<unsigned>(hex_digit(text[pos + i]));
  out += static_cast<char>(0xE0 | (unit >> 12));
  out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (unit & 0x3F));
  return 6;
}

// The length of the raw sequence at `text[pos]` (a byte of 0x80 or above)
// that a string of a text from `source` may hold, or 0.
std::size_t raw_sequence_length(std::string_view text, std::size_t pos, JsonSource source) {
  bool valid = false;
  const auto* at = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t length = text::scan_sequence(at, at + (text.size() - pos), valid);
  if (valid) return length;
  return source == JsonSource::Decoded && surrogate_at(text, pos) ? 3 : 0;
}

// The first byte at or after `pos` that a string may not hold as it is: a
// quote, a backslash, a control character or a byte of 0x80 or above; or
// the end of `text`.
std::size_t next_special(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__SSE2__)
  // Compared as signed bytes, 0x80 and above are below 0x20 too.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (text.size() - pos >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(block, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)));
    if (const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special)); mask != 0) {
      return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    pos += 16;
  }
#endif
  while (pos < text.size() && p[pos] >= 0x20 && p[pos] < 0x80 && p[pos] != '"' && p[pos] != '\\') ++pos;
  return pos;
}

// Reads the JSON string whose opening quote is at `text[pos]`: true with
// `pos` past its closing quote, or false with `pos` where it broke. The
// decoded string is appended to `decoded` unless that is null. A raw control
// character is taken as itself when `controls` is true; otherwise reading
// stops there with `control` set.
bool read_string(std::string_view text, std::size_t& pos, JsonSource source, bool controls, bool& control,
                 std::string* decoded) {
  std::size_t run = ++pos;  // start of the bytes not yet copied
  for (;;) {
    pos = next_special(text, pos);
    if (pos == text.size()) return false;
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      if (decoded != nullptr) decoded->append(text.substr(run, pos - run));
      ++pos;
      return true;
    }
    if (c < 0x20 && !controls) {
      control = true;
      return false;
    }
    if (c == '\\') {
      // Escapes come in runs in text quoted several times.
      if (decoded != nullptr) decoded->append(text.substr(run, pos - run));
      do {
        const std::size_t length =
            decoded != nullptr ? decode_escape(text, pos, *decoded) : escape_length(text, pos);
        if (length == 0) return false;
        pos += length;
      } while (pos < text.size() && text[pos] == '\\');
      run = pos;
    } else if (c >= 0x80) {
      const std::size_t length = raw_sequence_length(text, pos, source);
      if (length == 0) return false;
      pos += length;
    } else {
      ++pos;  // a raw control character
    }
  }
}

// The end of the number or literal at `text[pos]`, or npos.
std::size_t scalar_end(std::string_view text, std::size_t pos) {
  for (std::string_view word : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (text[pos] == word[0]) return text.substr(pos, word.size()) == word ? pos + word.size() : std::string_view::npos;
  }
  auto digits = [&] {
    const std::size_t from = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
    return pos - from;
  };
  if (text[pos] == '-') ++pos;
  if (pos < text.size() && text[pos] == '0') {
    ++pos;
  } else if (digits() == 0) {
    return std::string_view::npos;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (digits() == 0) return std::string_view::npos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (digits() == 0) return std::string_view::npos;
  }
  return pos;
}

// Appends `text` as a quoted JSON string, a surrogate in it written as the
// escape it was decoded from.
void write_json_string(std::string_view text, std::string& out) {
  std::size_t at = text.find('\xED');
  while (at != std::string_view::npos && !surrogate_at(text, at)) at = text.find('\xED', at + 1);
  if (at == std::string_view::npos) {
    json::write_string(text, out);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t from = 0;  // of the bytes not yet written
  for (;;) {
    const std::size_t end = at == std::string_view::npos ? text.size() : at;
    if (end > from) {
      // The writer's own escaping, without its quotes.
      const std::size_t quote = out.size();
      json::write_string(text.substr(from, end - from), out);
      out.pop_back();
      out.erase(quote, 1);
    }
    if (at == std::string_view::npos) break;
    const unsigned unit = (static_cast<unsigned char>(text[at]) & 0x0Fu) << 12 |
                          (static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6 |
                          (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
    from = at + 3;
    at = text.find('\xED', from);
    while (at != std::string_view::npos && !surrogate_at(text, at)) at = text.find('\xED', at + 1);
  }
  out += '"';
}

// Reads one JSON value at `pos` by the JSON grammar, in one pass with no
// recursion, and tells `reader` of each token as it is read:
//   depth(), in_object(): the containers open and whether the innermost is an
//     object;
//   open(pos): an object or an array opens at `pos`; false refuses it
//     (NotCompact);
//   close(at): the innermost one closes at `at`;
//   comma(): a comma between two values or members;
//   string(pos, key): reads the string at `pos` (its opening quote) and moves
//     `pos` past it, false when it is not one;
//   scalar(pos): the same for a number or a literal;
//   failure(): what a string that is not one makes of the reading.
// Returns Done with `pos` past the value and the blanks after it, else what
// broke the reading, with `pos` where it broke.
template <typename Reader>
JsonWalk read_json_value(std::string_view text, std::size_t& pos, Reader& reader) {
  // What may come next.
  enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };
  Expect expect = Expect::Value;
  for (;;) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    if (expect == Expect::CommaOrClose && reader.depth() == 0) return JsonWalk::Done;
    if (pos == text.size()) return JsonWalk::NotJson;
    const char c = text[pos];
    const bool may_close = expect == Expect::CommaOrClose || expect == Expect::KeyOrClose ||
                           expect == Expect::ValueOrClose;
    if (may_close && c == (reader.in_object() ? '}' : ']')) {
      ++pos;
      reader.close(pos - 1);
      expect = Expect::CommaOrClose;
      continue;
    }
    switch (expect) {
      case Expect::CommaOrClose:
        if (c != ',') return JsonWalk::NotJson;
        ++pos;
        reader.comma();
        expect = reader.in_object() ? Expect::Key : Expect::Value;
        break;
      case Expect::Key:
      case Expect::KeyOrClose:
        if (c != '"') return JsonWalk::NotJson;
        if (!reader.string(pos, true)) return reader.failure();
        while (pos < text.size() && is_blank(text[pos])) ++pos;
        if (pos == text.size() || text[pos] != ':') return JsonWalk::NotJson;
        ++pos;
        expect = Expect::Value;
        break;
      case Expect::Value:
      case Expect::ValueOrClose:
        if (c == '{' || c == '[') {
          if (!reader.open(pos)) return JsonWalk::NotCompact;
          ++pos;
          expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
        } else if (c == '"') {
          if (!reader.string(pos, false)) return reader.failure();
          expect = Expect::CommaOrClose;
        } else {
          if (!reader.scalar(pos)) return JsonWalk::NotJson;
          expect = Expect::CommaOrClose;
        }
        break;
    }
  }
}

// Reads JSON values by the walk's grammar without decoding them.
class ValueReader {
 public:
  ValueReader(std::string_view text, JsonLayout layout, JsonSource source)
      : text_(text), compact_(layout == JsonLayout::Compact), source_(source) {}

  // Reads the value at `pos` (not a blank) as read_json_value() does. With
  // `closed`, keeps there the spans of the outermost objects and arrays that
  // closed and hold a string, so that after Done it holds the value itself
  // when that is one.
  JsonWalk read(std::size_t& pos, std::vector<TextSpan>* closed) {
    open_.clear();
    starts_.clear();
    closed_ = closed;
    return read_json_value(text_, pos, *this);
  }

  std::size_t depth() const { return open_.size(); }
  bool in_object() const { return (open_.back() & kObject) != 0; }

  bool open(std::size_t pos) {
    if (compact_ && open_.size() == json::kMaxJsonDepth) return false;
    if (closed_ != nullptr && open_.size() < kTrackedDepth) starts_.push_back(pos);
    open_.push_back(text_[pos] == '{' ? kObject : 0);
    return true;
  }

  void close(std::size_t at) {
    const bool holds_string = (open_.back() & kHoldsString) != 0;
    open_.pop_back();
    if (holds_string && !open_.empty()) open_.back() |= kHoldsString;
    if (closed_ == nullptr || starts_.size() <= open_.size()) return;
    const std::size_t start = starts_.back();
    starts_.pop_back();
    if (!holds_string) return;
    while (!closed_->empty() && closed_->back().start >= start) closed_->pop_back();
    closed_->push_back({start, at + 1});
  }

  void comma() {}

  bool string(std::size_t& pos, bool /*key*/) {
    if (!read_string(text_, pos, source_, !compact_, control_, nullptr)) return false;
    if (!open_.empty()) open_.back() |= kHoldsString;
    return true;
  }

  bool scalar(std::size_t& pos) {
    const std::size_t end = scalar_end(text_, pos);
    if (end == std::string_view::npos) return false;
    pos = end;
    return true;
  }

  JsonWalk failure() {
    if (!control_) return JsonWalk::NotJson;
    control_ = false;
    return JsonWalk::NotCompact;
  }

 private:
  static constexpr std::uint8_t kObject = 1;
  static constexpr std::uint8_t kHoldsString = 2;

  std::string_view text_;
  bool compact_;
  JsonSource source_;
  bool control_ = false;  // reading stopped at a raw control character
  std::vector<std::uint8_t> open_;  // kObject and kHoldsString of each open container
  std::vector<std::size_t> starts_;  // of the open containers, up to kTrackedDepth
  std::vector<TextSpan>* closed_ = nullptr;
};

// Names kept in blocks that never move, for the views that point at them.
class NameStore {
 public:
  std::string_view keep(std::string_view name) {
    if (blocks_.empty() || free_ < name.size()) {
      const std::size_t size = std::max(kBlockSize, name.size());
      blocks_.push_back(std::make_unique<char[]>(size));
      free_ = size;
      next_ = blocks_.back().get();
    }
    std::copy(name.begin(), name.end(), next_);
    const std::string_view kept(next_, name.size());
    next_ += name.size();
    free_ -= name.size();
    return kept;
  }

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  std::size_t free_ = 0;
};

// The names an object's members have taken, for the one that closes: a
// table with open addressing that holds views, no copies and no node per
// name. With each name goes the first number n from which "name (n)" may be
// free, for a changed key that meets a name already taken.
class TakenNames {
 public:
  // `most`: how many names it will hold at most.
  explicit TakenNames(std::size_t most) : slots_(std::bit_ceil(most + most / 2 + 1)) {}

  struct Slot {
    std::string_view name;  // data() null while the slot is free
    std::size_t next = 0;   // 0 until the name has been numbered from
    bool free() const { return name.data() == nullptr; }
  };

  // The slot holding `name`, or the free one where it would go.
  Slot& find(std::string_view name) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(name) & mask;
    while (!slots_[i].free() && slots_[i].name != name) i = (i + 1) & mask;
    return slots_[i];
  }

  // Takes `name` unless it is taken; returns its slot.
  Slot& take(std::string_view name) {
    Slot& slot = find(name);
    if (slot.free()) slot.name = name.data() != nullptr ? name : std::string_view("");
    return slot;
  }

 private:
  std::vector<Slot> slots_;
};

}  // namespace

bool is_sensitive_key(std::string_view key) { return !field_label(key).empty(); }

namespace {

// Reads one JSON text by the reader's grammar, without its number limits,
// redacts each string as it is read and writes the text back in one of the
// two layouts.
class JsonTextRedactor {
 public:
  JsonTextRedactor(std::string_view text, JsonLayout layout, JsonSource source, bool may_match,
                   const StringRedaction& strings)
      : text_(text), compact_(layout == JsonLayout::Compact), source_(source), may_match_(may_match),
        strings_(strings) {}

  JsonWalk run() {
    if (text_.starts_with(text::kByteOrderMark)) {
      if (compact_) return JsonWalk::NotCompact;
      pos_ = text::kByteOrderMark.size();
    }
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    const JsonWalk read = read_json_value(text_, pos_, *this);
    if (read != JsonWalk::Done) return read;
    return pos_ == text_.size() ? JsonWalk::Done : JsonWalk::NotJson;
  }

  // What read_json_value() tells of the tokens; `pos` is pos_.
  std::size_t depth() const { return open_.size(); }
  bool in_object() const { return open_.back() == '{'; }

  bool open(std::size_t /*pos*/) {
    const char c = text_[pos_];
    if (compact_ && open_.size() == json::kMaxJsonDepth) return false;
    open_.push_back(c);
    if (c == '{') {
      objects_.push_back({members_.size(), out_.size(), findings_.size(), field_findings_.size(), arena_.size()});
    }
    if (compact_) out_ += c;
    field_label_ = {};
    return true;
  }

  void close(std::size_t /*at*/) {
    if (open_.back() == '{') {
      close_object();
    } else if (compact_) {
      out_ += ']';
    }
    open_.pop_back();
  }

  void comma() {
    if (compact_ && open_.back() == '[') out_ += ',';
  }

  bool string(std::size_t& /*pos*/, bool key) { return string(key); }
  bool scalar(std::size_t& /*pos*/) { return scalar(); }

  JsonWalk failure() const { return not_compact_ ? JsonWalk::NotCompact : JsonWalk::NotJson; }

  // The written text; only after run() returned Done.
  std::string take_output() {
    if (compact_) return std::move(out_);
    out_.append(text_.substr(copied_));
    if (suffixes_.empty()) return std::move(out_);
    std::sort(suffixes_.begin(), suffixes_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Each suffix goes in at its place, last first: the text after it moves
    // right by the length of the suffixes up to it, in place.
    std::size_t end = out_.size();
    std::size_t size = end;
    for (const auto& [at, suffix] : suffixes_) size += suffix.size();
    out_.resize(size);
    for (auto it = suffixes_.rbegin(); it != suffixes_.rend(); ++it) {
      const auto& [at, suffix] = *it;
      std::copy_backward(out_.begin() + at, out_.begin() + end, out_.begin() + size);
      size -= end - at + suffix.size();
      std::copy(suffix.begin(), suffix.end(), out_.begin() + size);
      end = at;
    }
    return std::move(out_);
  }
  std::vector<RedactionFinding>& findings() { return findings_; }
  std::vector<RedactionFinding>& field_findings() { return field_findings_; }

 private:
  // A member of an open object, kept until the object closes. Its findings
  // and its value's text end where the next member's begin, or for the last
  // member where the lists and the text stand when the object closes.
  struct Member {
    // The key as read: in text_ when it holds no escape, else in arena_.
    std::size_t key_at = 0;
    std::size_t key_size = 0;
    bool key_in_text = false;
    // The key as `strings_` changed it, in arena_.
    bool renamed = false;
    std::size_t new_key_at = 0;
    std::size_t new_key_size = 0;
    // AsWritten: the closing quote of the rewritten key in out_. Compact: the
    // start of the value's text in out_.
    std::size_t place = 0;
    // Compact: the key's findings, then the value's; the value's field findings.
    std::size_t pattern_begin = 0;
    std::size_t key_findings_end = 0;
    std::size_t field_begin = 0;
  };
  // Where an open object's members, text, findings and keys begin.
  struct OpenObject {
    std::size_t members_begin;
    std::size_t out_begin;
    std::size_t findings_begin;
    std::size_t field_findings_begin;
    std::size_t arena_begin;
  };

  // A number or a literal at pos_, written as it stands.
  bool scalar() {
    field_label_ = {};
    const std::size_t start = pos_;
    const std::size_t end = scalar_end(text_, pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end;
    if (compact_) out_.append(text_.substr(start, pos_ - start));
    return true;
  }

  // The string at pos_ (its opening quote), decoded into decoded_. A raw
  // control character is taken as itself in the AsWritten layout.
  bool decode_string() {
    decoded_.clear();
    return read_string(text_, pos_, source_, !compact_, not_compact_, &decoded_);
  }

  std::string_view arena_view(std::size_t at, std::size_t size) const { return std::string_view(arena_).substr(at, size); }

  bool string(bool key) {
    const std::size_t start = pos_;
    if (!decode_string()) return false;
    const std::string_view value_field_label = key ? std::string_view() : field_label_;
    field_label_ = key ? field_label(decoded_) : std::string_view();
    const bool field = !value_field_label.empty();
    const std::size_t findings_before = findings_.size();
    const bool changed = may_match_ && strings_(decoded_, redacted_, findings_);
    if (key) {
      // Without a possible match no key changes and none needs a new name,
      // unless the keys are to be sorted.
      if (may_match_ || compact_) add_member(start, changed, findings_before);
      if (compact_) return true;  // written when the object closes
    }
    if (field) {
      if (!changed) redacted_ = decoded_;
      redact_field(value_field_label, redacted_, compact_ ? field_findings_ : findings_);
    }
    if (compact_) {
      write_json_string(changed || field ? redacted_ : decoded_, out_);
      return true;
    }
    if (!changed && !field) return true;
    out_.append(text_.substr(copied_, start - copied_));
    write_json_string(redacted_, out_);
    copied_ = pos_;
    if (key) members_.back().place = out_.size() - 1;
    return true;
  }

  // `start`: the opening quote of the key, which ends at pos_.
  void add_member(std::size_t start, bool changed, std::size_t findings_before) {
    Member member;
    member.key_size = decoded_.size();
    // An escape is always longer than what it stands for.
    member.key_in_text = decoded_.size() == pos_ - start - 2;
    if (member.key_in_text) {
      member.key_at = start + 1;
    } else {
      member.key_at = arena_.size();
      arena_ += decoded_;
    }
    member.renamed = changed;
    if (changed) {
      member.new_key_at = arena_.size();
      member.new_key_size = redacted_.size();
      arena_ += redacted_;
    }
    member.pattern_begin = findings_before;
    member.key_findings_end = findings_.size();
    member.field_begin = field_findings_.size();
    member.place = out_.size();
    members_.push_back(member);
  }

  // Where the findings and the value's text of member `m` (of the object
  // that closes) end.
  std::size_t pattern_end(std::size_t m) const {
    return m + 1 < members_.size() ? members_[m + 1].pattern_begin : findings_.size();
  }
  std::size_t field_end(std::size_t m) const {
    return m + 1 < members_.size() ? members_[m + 1].field_begin : field_findings_.size();
  }
  std::size_t value_end(std::size_t m) const { return m + 1 < members_.size() ? members_[m + 1].place : out_.size(); }
  std::string_view key_of(std::size_t m) const {
    const Member& member = members_[m];
    return member.key_in_text ? text_.substr(member.key_at, member.key_size)
                              : arena_view(member.key_at, member.key_size);
  }
  std::string_view new_key_of(std::size_t m) const {
    const Member& member = members_[m];
    return member.renamed ? arena_view(member.new_key_at, member.new_key_size) : key_of(m);
  }

  // A member of the object that closes under the name it is written with.
  struct Named {
    std::string_view name;
    std::size_t member;
  };

  // Gives the keys of the object that ends here their new names: " (n)" goes
  // in before the closing quote of a changed key that meets another key of
  // the object. In the Compact layout the object's members are then written
  // anew in sorted key order and their findings put in that order.
  void close_object() {
    const OpenObject object = objects_.back();
    objects_.pop_back();
    const auto members = members_.begin() + static_cast<std::ptrdiff_t>(object.members_begin);
    if (!compact_ && std::none_of(members, members_.end(), [](const Member& m) { return m.renamed; })) {
      members_.resize(object.members_begin);
      arena_.resize(object.arena_begin);
      return;
    }
    std::vector<std::size_t> order(members_.size() - object.members_begin);
    std::iota(order.begin(), order.end(), object.members_begin);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key_of(a) < key_of(b); });
    if (compact_) {
      // Of equal keys the last one stays.
      const auto kept = std::unique(order.rbegin(), order.rend(),
                                    [&](std::size_t a, std::size_t b) { return key_of(a) == key_of(b); });
      order.erase(order.begin(), kept.base());
    }
    NameStore local;
    std::vector<Named> named = final_names(order, compact_ ? local : numbered_);
    order = {};
    if (compact_) {
      write_sorted(object, named);
    } else {
      for (const Named& entry : named) {
        const Member& member = members_[entry.member];
        if (member.renamed && entry.name.size() > member.new_key_size) {
          suffixes_.emplace_back(member.place, entry.name.substr(member.new_key_size));
        }
      }
    }
    members_.resize(object.members_begin);
    arena_.resize(object.arena_begin);
  }

  // The name of each member in `order` (sorted by the keys as read), in that
  // order: an unchanged key keeps its name; a changed key takes its new key,
  // or when another member of the object already has that name, the new key
  // with " (n)" appended, the first n from 2 that is free. Numbered names
  // are kept in `numbered`. Near-linear in the keys: a name once taken stays
  // taken, so the search for each new key goes on from where its last search
  // stopped.
  std::vector<Named> final_names(const std::vector<std::size_t>& order, NameStore& numbered) const {
    std::vector<Named> named;
    named.reserve(order.size());
    const bool renames = std::any_of(order.begin(), order.end(), [&](std::size_t m) { return members_[m].renamed; });
    // A lone member cannot meet another key.
    if (!renames || order.size() == 1) {
      for (std::size_t m : order) named.push_back({new_key_of(m), m});
      return named;
    }
    // Every member takes one name.
    TakenNames taken(order.size());
    for (std::size_t m : order) {
      if (!members_[m].renamed) taken.take(key_of(m));
    }
    std::string name;
    for (std::size_t m : order) {
      if (!members_[m].renamed) {
        named.push_back({key_of(m), m});
        continue;
      }
      const std::string_view new_key = new_key_of(m);
      TakenNames::Slot& base = taken.find(new_key);
      if (base.free()) {
        base.name = new_key;
        base.next = 2;
        named.push_back({new_key, m});
        continue;
      }
      std::size_t n = std::max<std::size_t>(base.next, 2);
      for (;; ++n) {
        name.assign(new_key).append(" (").append(std::to_string(n)).append(")");
        if (taken.find(name).free()) break;
      }
      base.next = n + 1;
      named.push_back({taken.take(numbered.keep(name)).name, m});
    }
    return named;
  }

  // Writes the members of `object` in the order of their names and puts
  // their findings in sorted key order (the order of `named` on entry).
  void write_sorted(const OpenObject& object, std::vector<Named>& named) {
    if (!in_document_order(object, named)) put_findings_in_order(object, named);
    std::sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });
    // Each name is written into `name` first, so that `written` grows by no
    // more than what goes in.
    std::string name;
    std::size_t size = out_.size() - object.out_begin + 1;  // the values, '{' and '}'
    for (const Named& entry : named) size += entry.name.size() + 4;
    std::string written;
    written.reserve(size);
    written += '{';
    for (const Named& entry : named) {
      if (written.size() > 1) written += ',';
      name.clear();
      write_json_string(entry.name, name);
      written += name;
      written += ':';
      const std::size_t begin = members_[entry.member].place;
      written.append(out_, begin, value_end(entry.member) - begin);
    }
    written += '}';
    if (object.out_begin == 0) {
      out_ = std::move(written);
    } else {
      out_.resize(object.out_begin);
      out_ += written;
    }
  }

  // Whether the findings of `object` are in sorted key order as they were
  // made: `named` is every member as read, and no value before the last key
  // with findings has findings of its own.
  bool in_document_order(const OpenObject& object, const std::vector<Named>& named) const {
    std::size_t keys_with_findings = 0;  // up to the last such key
    for (std::size_t i = 0; i < named.size(); ++i) {
      const std::size_t m = named[i].member;
      if (m != object.members_begin + i) return false;
      if (members_[m].key_findings_end != members_[m].pattern_begin) keys_with_findings = i + 1;
    }
    for (std::size_t i = 0; i + 1 < keys_with_findings; ++i) {
      const std::size_t m = named[i].member;
      if (pattern_end(m) != members_[m].key_findings_end) return false;
    }
    return true;
  }

  // Puts the findings of `object`'s members in sorted key order (that of
  // `named`): every key's, then every value's.
  void put_findings_in_order(const OpenObject& object, const std::vector<Named>& named) {
    std::vector<RedactionFinding> patterns;
    std::vector<RedactionFinding> fields;
    auto move_range = [](std::vector<RedactionFinding>& from, std::size_t begin, std::size_t end,
                         std::vector<RedactionFinding>& to) {
      for (std::size_t f = begin; f < end; ++f) to.push_back(std::move(from[f]));
    };
    for (const Named& entry : named) {
      move_range(findings_, members_[entry.member].pattern_begin, members_[entry.member].key_findings_end, patterns);
    }
    for (const Named& entry : named) {
      const std::size_t m = entry.member;
      move_range(findings_, members_[m].key_findings_end, pattern_end(m), patterns);
      move_range(field_findings_, members_[m].field_begin, field_end(m), fields);
    }
    findings_.resize(object.findings_begin);
    std::move(patterns.begin(), patterns.end(), std::back_inserter(findings_));
    field_findings_.resize(object.field_findings_begin);
    std::move(fields.begin(), fields.end(), std::back_inserter(field_findings_));
  }

  std::string_view text_;
  bool compact_;
  JsonSource source_;
  bool may_match_;
  const StringRedaction& strings_;
  bool not_compact_ = false;  // a raw control character was met
  std::size_t pos_ = 0;
  std::vector<char> open_;  // '{' or '[' of each open container
  std::size_t copied_ = 0;  // AsWritten: bytes of text_ already in out_ or replaced
  std::string out_;
  std::string decoded_;
  std::string redacted_;
  // The field label of the last key read when it is sensitive and its value
  // comes next, else empty.
  std::string_view field_label_;
  std::vector<RedactionFinding> findings_;
  std::vector<RedactionFinding> field_findings_;
  // The objects open at pos_, innermost last, and the members of each, one
  // after the other, with their keys in arena_.
  // Deques, so that deep nesting and big objects grow them without copies.
  std::deque<OpenObject> objects_;
  std::deque<Member> members_;
  std::string arena_;
  // AsWritten: what goes in at a place of out_ once the text is read: a
  // " (n)" before the closing quote of a renamed key. Until then out_ is only
  // appended to, so the places hold.
  std::vector<std::pair<std::size_t, std::string_view>> suffixes_;
  NameStore numbered_;  // AsWritten: the numbered keys the suffixes come from
};

// The patterns alone over each decoded string.
StringRedaction patterns_only(const SecretPatterns& patterns, SecretPatterns::Scratch& scratch) {
  return [&patterns, &scratch](std::string_view decoded, std::string& out, std::vector<RedactionFinding>& findings) {
    return patterns.may_match(decoded) && patterns.redact_into(decoded, out, findings, scratch);
  };
}

// Moves `from` to the end of `to`, without a copy of the list when `to` is
// empty.
void append_findings(std::vector<RedactionFinding>& from, std::vector<RedactionFinding>& to) {
  if (to.empty()) {
    to.swap(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

bool may_match_in(const SecretPatterns& patterns, std::string_view text) {
  // Escapes can spell out a prefix that the text does not show.
  return text.find('\\') != std::string_view::npos || patterns.may_match(text);
}

}  // namespace

JsonWalk redact_json_text(std::string_view text, JsonLayout layout, bool may_match, const StringRedaction& strings,
                          std::string& out, std::vector<RedactionFinding>& findings,
                          std::vector<RedactionFinding>& field_findings, JsonSource source) {
  JsonTextRedactor redactor(text, layout, source, may_match, strings);
  const JsonWalk walk = redactor.run();
  if (walk != JsonWalk::Done) return walk;
  out = redactor.take_output();
  append_findings(redactor.findings(), findings);
  append_findings(redactor.field_findings(), field_findings);
  return JsonWalk::Done;
}

JsonWalk check_json_text(std::string_view text, JsonLayout layout, JsonSource source) {
  std::size_t pos = 0;
  if (text.starts_with(text::kByteOrderMark)) {
    if (layout == JsonLayout::Compact) return JsonWalk::NotCompact;
    pos = text::kByteOrderMark.size();
  }
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  if (pos == text.size()) return JsonWalk::NotJson;
  ValueReader reader(text, layout, source);
  if (const JsonWalk read = reader.read(pos, nullptr); read != JsonWalk::Done) return read;
  while (pos < text.size() && is_blank(text[pos])) ++pos;
  return pos == text.size() ? JsonWalk::Done : JsonWalk::NotJson;
}

bool opens_container_at(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size() || (text[at] != '{' && text[at] != '[')) return false;
  const char open = text[at++];
  while (at < text.size() && is_blank(text[at])) ++at;
  if (at == text.size()) return false;
  const char next = text[at];
  if (open == '{') return next == '"' || next == '}';
  return std::string_view("]{[\"-0123456789tfn").find(next) != std::string_view::npos;
}

void find_json_values(std::string_view text, JsonSource source, const std::function<bool(TextSpan)>& found) {
  ValueReader reader(text, JsonLayout::AsWritten, source);
  std::vector<TextSpan> closed;
  // The next brace and the next bracket, each found with a search of its
  // own: ordinary text has few of either.
  std::size_t brace = text.find('{');
  std::size_t bracket = text.find('[');
  for (;;) {
    const std::size_t at = std::min(brace, bracket);
    if (at == std::string_view::npos) return;
    std::size_t next = at + 1;
    if (opens_container_at(text, at)) {
      std::size_t pos = at;
      closed.clear();
      reader.read(pos, &closed);
      for (const TextSpan& span : closed) {
        if (!found(span)) return;
      }
      next = std::max(pos, next);
    }
    if (brace < next) brace = text.find('{', next);
    if (bracket < next) bracket = text.find('[', next);
  }
}

bool redact_json_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                      std::vector<RedactionFinding>& findings) {
  SecretPatterns::Scratch scratch;
  const bool may_match = may_match_in(patterns, text);
  std::vector<RedactionFinding> fields;  // stays empty in this layout
  return redact_json_text(text, JsonLayout::AsWritten, may_match, patterns_only(patterns, scratch), out, findings,
                          fields) == JsonWalk::Done;
}

JsonWalk redact_json_compact(const SecretPatterns& patterns, std::string_view text, std::string& out,
                             std::vector<RedactionFinding>& findings) {
  SecretPatterns::Scratch scratch;
  const bool may_match = may_match_in(patterns, text);
  std::vector<RedactionFinding> fields;
  const JsonWalk walk =
      redact_json_text(text, JsonLayout::Compact, may_match, patterns_only(patterns, scratch), out, findings, fields);
  append_findings(fields, findings);
  return walk;
}

}  // namespace tolvark::redaction
