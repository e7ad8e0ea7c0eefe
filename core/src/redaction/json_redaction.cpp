#include "redaction/json_redaction.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <boost/json/object.hpp>

#include "base/json/escapes.h"
#include "base/json/writer.h"
#include "base/text/utf8.h"

namespace tolvark::redaction {
namespace {

constexpr std::array<std::string_view, 38> kSensitiveKeys = {
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "api_secret",
    "api_key_secret",
    "access_token",
    "access_token_secret",
    "refresh_token",
    "auth_token",
    "private_key",
    "privatekey",
    "client_secret",
    "client_secret_value",
    "session_key",
    "session_secret",
    "encryption_key",
    "encryption_key_id",
    "connection_string",
    "conn_string",
    "db_password",
    "db_passwd",
    "ssh_key",
    "ssh_private_key",
    "pem",
    "certificate_private_key",
    "jwt",
    "jwt_token",
    "authorization",
    "authorization_token",
    "bearer",
    "bearer_token",
    "oauth_token",
    "oauth_secret",
    "consumer_key",
    "consumer_secret",
};

// What a field rule replaces a sensitive string value by, with its finding.
void redact_field(std::string_view key, std::string& value, std::vector<RedactionFinding>& findings) {
  findings.push_back({"field: " + std::string(key), value.size(), FindingKind::Field});
  value = std::string(kRedacted);
}

using KeyRenames = std::vector<std::pair<std::string, std::string>>;

// The names that the keys in `renames` (old key, new key, in the order of
// their old keys) take in an object whose keys are `names`: each new key, or
// when another member already has it, that key with " (n)" appended, the
// first n from 2 that is free. Unchanged keys keep their names. Near-linear
// in the keys: a name once taken stays taken, so the search for each new key
// goes on from where its last search stopped.
std::vector<std::string> chosen_key_names(const std::vector<std::string>& names, const KeyRenames& renames) {
  std::unordered_set<std::string_view> old_keys;
  old_keys.reserve(renames.size());
  for (const auto& rename : renames) old_keys.insert(rename.first);
  std::unordered_set<std::string> taken;
  taken.reserve(names.size() + renames.size());
  for (const std::string& name : names) {
    if (!old_keys.contains(name)) taken.insert(name);
  }
  // Per new key, the first number whose name may be free; 1 is the key itself.
  std::unordered_map<std::string_view, std::size_t> next_number;
  auto numbered = [](const std::string& key, std::size_t n) {
    return n == 1 ? key : key + " (" + std::to_string(n) + ")";
  };
  std::vector<std::string> chosen;
  chosen.reserve(renames.size());
  for (const auto& rename : renames) {
    const std::string& new_key = rename.second;
    std::size_t& n = next_number.try_emplace(new_key, 1).first->second;
    std::string name = numbered(new_key, n);
    while (taken.contains(name)) name = numbered(new_key, ++n);
    ++n;
    taken.insert(name);
    chosen.push_back(std::move(name));
  }
  return chosen;
}

// `object` with the keys in `renames` changed as chosen_key_names says.
void rename_keys(boost::json::object& object, const KeyRenames& renames) {
  std::vector<std::string> names;
  names.reserve(object.size());
  for (const auto& member : object) names.emplace_back(member.key());
  const std::vector<std::string> chosen = chosen_key_names(names, renames);
  std::unordered_map<std::string_view, std::string_view> chosen_for;  // old key -> its new name
  chosen_for.reserve(renames.size());
  for (std::size_t i = 0; i < renames.size(); ++i) chosen_for.emplace(renames[i].first, chosen[i]);
  boost::json::object renamed(object.storage());
  renamed.reserve(object.size());
  for (auto& member : object) {
    const auto found = chosen_for.find(std::string_view(member.key()));
    renamed.emplace(found == chosen_for.end() ? std::string_view(member.key()) : found->second,
                    std::move(member.value()));
  }
  object = std::move(renamed);
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), key) != kSensitiveKeys.end();
}

void redact_json_value(const SecretPatterns& patterns, std::string_view source, boost::json::value& root,
                       std::vector<RedactionFinding>& pattern_findings,
                       std::vector<RedactionFinding>& field_findings) {
  SecretPatterns::Scratch scratch;
  // Escapes can spell out a prefix that the source does not show.
  const bool may_match = source.find('\\') != std::string_view::npos || patterns.may_match(source, scratch);
  auto redact = [&](std::string_view text, std::string& out) {
    return may_match && patterns.may_match(text, scratch) && patterns.redact_into(text, out, pattern_findings, scratch);
  };
  struct Pending {
    boost::json::value* value;
    std::string_view key;  // for an object member
    bool member;
  };
  // Renamed keys per object, in the order the objects were reached: an
  // object is reached before the objects inside it.
  std::vector<std::pair<boost::json::object*, KeyRenames>> renames;
  std::vector<Pending> stack{{&root, {}, false}};
  std::vector<boost::json::key_value_pair*> members;
  std::string redacted;
  while (!stack.empty()) {
    const Pending pending = stack.back();
    stack.pop_back();
    if (auto* string = pending.value->if_string()) {
      const bool changed = redact(*string, redacted);
      if (pending.member && is_sensitive_key(pending.key)) {
        if (!changed) redacted = std::string(*string);
        redact_field(pending.key, redacted, field_findings);
      } else if (!changed) {
        continue;
      }
      *string = redacted;
    } else if (auto* array = pending.value->if_array()) {
      for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back({&*it, {}, false});
    } else if (auto* object = pending.value->if_object()) {
      members.clear();
      for (auto& member : *object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      for (const auto* member : members) {
        if (!redact(member->key(), redacted)) continue;
        if (renames.empty() || renames.back().first != object) renames.push_back({object, {}});
        renames.back().second.emplace_back(std::string(member->key()), std::move(redacted));
      }
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        stack.push_back({&(*it)->value(), std::string_view((*it)->key()), true});
      }
    }
  }
  // Inner objects first: renaming an object moves the values it holds.
  for (auto it = renames.rbegin(); it != renames.rend(); ++it) rename_keys(*it->first, it->second);
}

namespace {

// Reads one JSON text by the reader's grammar, without its depth and number
// limits, and redacts each string as it is read.
class JsonTextRedactor {
 public:
  JsonTextRedactor(const SecretPatterns& patterns, std::string_view text)
      : patterns_(patterns),
        text_(text),
        may_match_(text.find('\\') != std::string_view::npos || patterns.may_match(text, scratch_)) {}

  // False when the text is not one JSON value.
  bool run() {
    // What may come next.
    enum class Expect : std::uint8_t { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };
    Expect expect = Expect::Value;
    std::vector<char> open;  // '{' or '[' of each open container
    for (;;) {
      skip_blanks();
      if (expect == Expect::CommaOrClose && open.empty()) return pos_ == text_.size();
      if (pos_ == text_.size()) return false;
      const char c = text_[pos_];
      const bool may_close = expect == Expect::CommaOrClose || expect == Expect::KeyOrClose ||
                             expect == Expect::ValueOrClose;
      if (may_close && c == (open.back() == '{' ? '}' : ']')) {
        ++pos_;
        if (open.back() == '{') close_object();
        open.pop_back();
        expect = Expect::CommaOrClose;
        continue;
      }
      switch (expect) {
        case Expect::CommaOrClose:
          if (c != ',') return false;
          ++pos_;
          expect = open.back() == '{' ? Expect::Key : Expect::Value;
          break;
        case Expect::Key:
        case Expect::KeyOrClose:
          if (c != '"' || !string(true)) return false;
          skip_blanks();
          if (pos_ == text_.size() || text_[pos_] != ':') return false;
          ++pos_;
          expect = Expect::Value;
          break;
        case Expect::Value:
        case Expect::ValueOrClose:
          if (c == '{' || c == '[') {
            ++pos_;
            open.push_back(c);
            if (c == '{') objects_.emplace_back();
            sensitive_key_ = false;
            expect = c == '{' ? Expect::KeyOrClose : Expect::ValueOrClose;
          } else if (!(c == '"' ? string(false) : scalar())) {
            return false;
          } else {
            expect = Expect::CommaOrClose;
          }
          break;
      }
    }
  }

  // The redacted text; only after run() returned true.
  std::string take_output() {
    out_.append(text_.substr(copied_));
    if (suffixes_.empty()) return std::move(out_);
    std::sort(suffixes_.begin(), suffixes_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t size = out_.size();
    for (const auto& [at, suffix] : suffixes_) size += suffix.size();
    std::string output;
    output.reserve(size);
    std::size_t from = 0;
    for (const auto& [at, suffix] : suffixes_) {
      output.append(out_, from, at - from).append(suffix);
      from = at;
    }
    output.append(out_, from);
    return output;
  }
  std::vector<RedactionFinding>& findings() { return findings_; }

 private:
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::size_t digits() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ - from;
  }

  // A number or a literal at pos_.
  bool scalar() {
    sensitive_key_ = false;
    switch (text_[pos_]) {
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: break;
    }
    if (text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return false;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return false;
    }
    return true;
  }

  // The string at pos_ (its opening quote), decoded into decoded_.
  bool decode_string() {
    decoded_.clear();
    std::size_t run = ++pos_;  // start of the bytes not yet copied
    for (;;) {
      if (pos_ == text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        decoded_.append(text_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        decoded_.append(text_.substr(run, pos_ - run));
        const std::size_t length = json::decode_escape(text_, pos_, decoded_);
        if (length == 0) return false;
        pos_ += length;
        run = pos_;
      } else if (c >= 0x80) {
        bool valid = false;
        const auto* at = reinterpret_cast<const unsigned char*>(text_.data()) + pos_;
        pos_ += text::scan_sequence(at, at + (text_.size() - pos_), valid);
        if (!valid) return false;
      } else {
        ++pos_;
      }
    }
  }

  bool string(bool key) {
    const std::size_t start = pos_;
    if (!decode_string()) return false;
    const bool field = !key && sensitive_key_;
    sensitive_key_ = key && is_sensitive_key(decoded_);
    if (key) {
      key_ = decoded_;
      // Without a possible match no key changes, and none needs a new name.
      if (may_match_) objects_.back().keys.push_back(decoded_);
    }
    const bool changed = may_match_ && patterns_.redact_into(decoded_, redacted_, findings_, scratch_);
    if (!changed) {
      if (!field) return true;
      redacted_ = decoded_;
    }
    if (field) redact_field(key_, redacted_, findings_);
    out_.append(text_.substr(copied_, start - copied_));
    json::write_string(redacted_, out_);
    copied_ = pos_;
    if (key) objects_.back().renamed.push_back({decoded_, redacted_, out_.size() - 1});
    return true;
  }

  // Gives the keys of the object that ends here the names redact_json_value
  // gives them: a " (n)" goes in before the closing quote of a changed key
  // that meets another key of the object, once the whole text is read.
  void close_object() {
    OpenObject object = std::move(objects_.back());
    objects_.pop_back();
    if (object.renamed.empty()) return;
    std::stable_sort(object.renamed.begin(), object.renamed.end(),
                     [](const RenamedKey& a, const RenamedKey& b) { return a.old_key < b.old_key; });
    KeyRenames renames;
    renames.reserve(object.renamed.size());
    for (const RenamedKey& key : object.renamed) renames.emplace_back(key.old_key, key.new_key);
    const std::vector<std::string> chosen = chosen_key_names(object.keys, renames);
    for (std::size_t i = 0; i < chosen.size(); ++i) {
      std::string suffix = chosen[i].substr(renames[i].second.size());
      if (!suffix.empty()) suffixes_.emplace_back(object.renamed[i].closing_quote, std::move(suffix));
    }
  }

  struct RenamedKey {
    std::string old_key;
    std::string new_key;
    std::size_t closing_quote;  // its place in out_
  };
  struct OpenObject {
    std::vector<std::string> keys;  // every key read so far, as decoded
    std::vector<RenamedKey> renamed;
  };

  const SecretPatterns& patterns_;
  std::string_view text_;
  SecretPatterns::Scratch scratch_;
  bool may_match_;
  std::size_t pos_ = 0;
  std::size_t copied_ = 0;  // bytes of text_ already in out_ or replaced
  std::string out_;
  std::string decoded_;
  std::string redacted_;
  std::string key_;             // the last key read
  bool sensitive_key_ = false;  // it is sensitive and its value comes next
  std::vector<RedactionFinding> findings_;
  std::vector<OpenObject> objects_;  // the objects open at pos_, innermost last
  // What goes in at a place of out_ once the text is read: a " (n)" before
  // the closing quote of a renamed key. Until then out_ is only appended to,
  // so the places hold.
  std::vector<std::pair<std::size_t, std::string>> suffixes_;
};

}  // namespace

bool redact_json_text(const SecretPatterns& patterns, std::string_view text, std::string& out,
                      std::vector<RedactionFinding>& findings) {
  JsonTextRedactor redactor(patterns, text);
  if (!redactor.run()) return false;
  out = redactor.take_output();
  findings.insert(findings.end(), redactor.findings().begin(), redactor.findings().end());
  return true;
}

}  // namespace tolvark::redaction
