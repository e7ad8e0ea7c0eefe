#include "agents/editor_settings.h"

#include <unistd.h>

#include <cerrno>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agents/agent_config.h"
#include "agents/jsonc_text.h"
#include "agents/proxy_urls.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/system/error_text.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "system/file_io.h"
#include "system/user_dirs.h"

namespace tolvark::cli {

namespace bj = boost::json;

namespace {

// The comment that holds a member of the user's that the wrap set aside
// (its key is one the wrap sets, and a second one would overrule the
// wrap's): the member's bytes as written, with the comma after it.
constexpr std::string_view kSetAsideOpen = "/* tolvark wrap: set aside: ";
constexpr std::string_view kSetAsideClose = " */";

std::size_t byte_order_mark_length(std::string_view text) {
  return text.starts_with(text::kByteOrderMark) ? text::kByteOrderMark.size() : 0;
}

// The position of the settings object's "{", or the text's length when
// the text holds no value (blank, or only comments).
std::size_t settings_start(std::string_view text) { return jsonc_next_token(text, byte_order_mark_length(text)); }

// The value of a settings text as the editors read it: a text without a
// value counts as {}; nullopt when it does not parse.
std::optional<bj::value> settings_value(std::string_view text) {
  std::size_t start = settings_start(text);
  if (start == text.size()) return bj::value(bj::object{});
  auto parsed = parse_jsonc(text.substr(byte_order_mark_length(text)));
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool is_wrap_key(const std::vector<SettingsKey>& keys, std::string_view name) {
  for (const auto& key : keys) {
    if (key.name == name) return true;
  }
  return false;
}

// The span that puts `keys` into an object: the begin comment, each key on
// a line of its own at `indent`, a comma after the last when members
// follow, and the end comment on a line of its own at `end_indent`.
std::string keys_span(std::string_view begin, const std::vector<SettingsKey>& keys, std::string_view eol,
                      std::string_view indent, std::string_view end_indent, bool members_follow) {
  std::string span(begin);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) span += ',';
    span += eol;
    span += indent;
    json::write_string(keys[i].name, span);
    span += ": ";
    json::write_string(keys[i].value, span);
  }
  if (members_follow) span += ',';
  span += eol;
  span += end_indent;
  span += kSettingsSpanEnd;
  return span;
}

// The settings object at `open` with every member named by `keys` turned
// into a set-aside comment (with its comma, when one follows it); nullopt
// when one of them holds "*/" and cannot go into a comment.
std::optional<std::string> with_wrap_keys_set_aside(std::string_view text, std::size_t open,
                                                    const std::vector<SettingsKey>& keys) {
  auto object = jsonc_object_at(text, open);
  if (!object) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  for (const JsoncMember& member : object->members) {
    if (!is_wrap_key(keys, member.key)) continue;
    TextSpan cut{member.key_span.begin, member.value.end};
    std::size_t after = jsonc_next_token(text, cut.end);
    if (after < text.size() && text[after] == ',') cut.end = after + 1;
    std::string_view written = text.substr(cut.begin, cut.end - cut.begin);
    if (written.find("*/") != std::string_view::npos) return std::nullopt;
    out.append(text.substr(from, cut.begin - from));
    out += kSetAsideOpen;
    out += written;
    out += kSetAsideClose;
    from = cut.end;
  }
  out.append(text.substr(from));
  return out;
}

// One past the last byte of `text` that is neither white space nor part of
// a comment; 0 when there is none.
std::size_t past_last_token(std::string_view text) {
  std::vector<TextSpan> comments = jsonc_comments(text);
  std::size_t pos = text.size();
  while (pos > 0) {
    char c = text[pos - 1];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      --pos;
    } else if (!comments.empty() && comments.back().end >= pos) {
      if (comments.back().begin < pos) pos = comments.back().begin;
      comments.pop_back();
    } else {
      return pos;
    }
  }
  return 0;
}

// The members of the span `span` of `text` that are not the wrap's, as
// written, in order; empty when there are none or the span cannot be read.
std::vector<std::string> members_not_the_wraps(std::string_view text, TextSpan span,
                                               const std::vector<SettingsKey>& keys) {
  std::string inner = "{" + std::string(text.substr(span.begin, span.end - span.begin)) + "}";
  auto object = jsonc_object_at(inner, 0);
  std::vector<std::string> kept;
  if (!object) return kept;
  for (const JsoncMember& member : object->members) {
    if (is_wrap_key(keys, member.key)) continue;
    kept.push_back(inner.substr(member.key_span.begin, member.value.end - member.key_span.begin));
  }
  return kept;
}

// The begin comments of the spans of a wrap.
const std::vector<std::string_view>& span_begins() {
  static const std::vector<std::string_view> begins = {kSettingsSpanBegin, kSettingsSpanBeginWithBraces,
                                                       kSettingsSpanBeginNewFile};
  return begins;
}

// The keys of any wrap: their names are the same on every port.
std::vector<SettingsKey> all_wrap_keys() {
  std::vector<SettingsKey> keys = cursor_settings_keys(0);
  for (auto& key : cline_settings_keys(0)) keys.push_back(std::move(key));
  return keys;
}

// The port of the first of the wrap's keys that holds a 127.0.0.1 URL.
std::uint16_t port_in(const bj::object& settings, const std::vector<SettingsKey>& keys) {
  for (const auto& key : keys) {
    const bj::value* value = settings.if_contains(key.name);
    if (!value || !value->is_string()) continue;
    if (auto port = loopback_url_port(value->get_string())) return *port;
  }
  return 0;
}

// True when `value` is what a wrap on some port writes under the key at
// `index`; the port of a URL is read from the URL itself.
bool is_wrap_value(SettingsKeysForPort keys_for_port, std::size_t index, const bj::value* value) {
  if (!value || !value->is_string()) return false;
  std::string_view text = value->get_string();
  return keys_for_port(loopback_url_port(text).value_or(0))[index].value == text;
}

// The JSON object of a backup read with read_owned_file; nullopt when it
// is not one.
std::optional<bj::object> backup_object(const OwnedFile& backup) {
  auto value = settings_value(backup.text);
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(value->as_object());
}

// The names of the wrap's keys that `text` still sets to a value a wrap
// writes and that `backup` does not hold too; of a text that does not
// parse, the keys whose quoted names it contains.
std::vector<std::string> keys_left(std::string_view text, SettingsKeysForPort keys_for_port,
                                   const std::optional<bj::object>& backup) {
  const std::vector<SettingsKey> keys = keys_for_port(0);
  std::vector<std::string> left;
  auto current = settings_value(text);
  if (!current || !current->is_object()) {
    for (const auto& key : keys) {
      if (text.find(fmt::format("\"{}\"", key.name)) != std::string_view::npos) left.push_back(key.name);
    }
    return left;
  }
  const bj::object& settings = current->as_object();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const bj::value* value = settings.if_contains(keys[i].name);
    if (!is_wrap_value(keys_for_port, i, value)) continue;
    const bj::value* before = backup ? backup->if_contains(keys[i].name) : nullptr;
    if (before && *before == *value) continue;
    left.push_back(keys[i].name);
  }
  return left;
}

}  // namespace

std::vector<SettingsKey> cursor_settings_keys(std::uint16_t port) {
  return {{"cursor.general.overrideOpenAIBaseURL", openai_base_url(port)},
          {"cursor.general.overrideAnthropicBaseURL", anthropic_base_url(port)}};
}

std::vector<SettingsKey> cline_settings_keys(std::uint16_t port) {
  return {{"cline.apiProvider", "anthropic"},
          {"cline.anthropicBaseUrl", anthropic_base_url(port)},
          {"cline.openAiBaseUrl", openai_base_url(port)},
          {"cline.openAiApiKey", "qv7mort2lbx9fenw"}};
}

std::optional<std::string> cursor_settings_path() {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/.cursor/settings.json";
}

std::optional<std::string> vscode_settings_path() {
#ifdef __APPLE__
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home + "/Library/Application Support/Code/User/settings.json";
#else
  auto config = user_config_directory();
  if (!config) return std::nullopt;
  return *config + "/Code/User/settings.json";
#endif
}

std::optional<SettingsWithoutKeys> settings_without_keys(std::string_view text) {
  std::vector<TextSpan> spans = jsonc_marked_spans(text, span_begins(), kSettingsSpanEnd);
  SettingsWithoutKeys without;
  bool found = false;
  std::string& rest = without.rest;
  std::size_t from = 0;
  const std::vector<SettingsKey> keys = all_wrap_keys();
  for (TextSpan span : spans) {
    found = true;
    std::string_view begin = text.substr(span.begin);
    bool braces = !begin.starts_with(kSettingsSpanBegin);
    if (begin.starts_with(kSettingsSpanBeginNewFile)) without.created_by_wrap = true;
    // Members that the editor or the user added inside the span stay.
    std::vector<std::string> kept = members_not_the_wraps(text, span, keys);
    std::string_view lead, tail;  // around kept members in place of a span on lines of its own
    if (braces && span.begin > 0 && text[span.begin - 1] == '{' && text.substr(span.end, 1) == "}") {
      --span.begin;
      ++span.end;
    } else {
      braces = false;
      // A span on lines of its own goes with its indent and its last line end.
      std::size_t line_start = span.begin;
      while (line_start > from && (text[line_start - 1] == ' ' || text[line_start - 1] == '\t')) --line_start;
      bool own_lines = line_start == 0 || text[line_start - 1] == '\n';
      std::size_t after = line_end_at(text, span.end);
      if (own_lines && after > 0) {
        lead = text.substr(line_start, span.begin - line_start);
        tail = text.substr(span.end, after);
        span.begin = line_start;
        span.end += after;
      }
    }
    rest.append(text.substr(from, span.begin - from));
    from = span.end;
    if (kept.empty()) continue;
    std::string members;
    for (const auto& member : kept) members += (members.empty() ? "" : ", ") + member;
    if (braces) {
      rest += "{" + members + "}";
    } else {
      std::size_t next = jsonc_next_token(text, span.end);
      bool follow = next < text.size() && text[next] != '}';
      if (tail.empty()) {
        rest += members + (follow ? ", " : "");
      } else {
        rest += std::string(lead) + members + (follow ? "," : "") + std::string(tail);
      }
    }
  }
  rest.append(text.substr(from));
  // Members set aside go back as they were written, with a comma between
  // one and a member written next to it meanwhile (the editor appends a
  // setting after it, or drops the trailing comma before it).
  std::string restored;
  std::size_t done = 0;
  std::size_t last = std::string::npos;  // one past the last token put back so far
  bool comma_after_last = false;         // that token needs a comma when a member follows
  auto put_text = [&](std::string_view piece) {
    std::size_t first = jsonc_next_token(piece, 0);
    if (first < piece.size()) {
      if (comma_after_last && piece[first] != '}' && piece[first] != ',') restored.insert(last, ",");
      std::size_t end = past_last_token(piece);
      last = restored.size() + end;
      comma_after_last = piece[end - 1] != '{' && piece[end - 1] != ',';
    }
    restored += piece;
  };
  for (const TextSpan& comment : jsonc_comments(rest)) {
    std::string_view body = std::string_view(rest).substr(comment.begin, comment.end - comment.begin);
    if (!body.starts_with(kSetAsideOpen) || !body.ends_with(kSetAsideClose) ||
        body.size() < kSetAsideOpen.size() + kSetAsideClose.size()) {
      continue;
    }
    put_text(std::string_view(rest).substr(done, comment.begin - done));
    if (comma_after_last) restored.insert(last, ",");
    std::string_view member =
        body.substr(kSetAsideOpen.size(), body.size() - kSetAsideOpen.size() - kSetAsideClose.size());
    restored += member;
    last = restored.size();
    comma_after_last = !member.ends_with(',');
    done = comment.end;
    found = true;
  }
  put_text(std::string_view(rest).substr(done));
  rest = std::move(restored);
  if (!found) return std::nullopt;
  return without;
}

Result<std::string, SettingsChange> settings_with_keys(const std::optional<std::string>& existing,
                                                       const std::vector<SettingsKey>& keys) {
  std::string user = existing.value_or("");
  bool created = !existing;
  if (auto without = existing ? settings_without_keys(*existing) : std::nullopt) {
    user = std::move(without->rest);
    created = without->created_by_wrap;
  }
  auto value = settings_value(user);
  if (!value) return SettingsChange::NotJson;
  if (!value->is_object()) return SettingsChange::NotAnObject;

  std::string_view eol = line_end_of(user);
  std::size_t open = settings_start(user);
  std::string text;
  if (open == user.size()) {
    std::string_view begin = created ? kSettingsSpanBeginNewFile : kSettingsSpanBeginWithBraces;
    text = user;
    open = byte_order_mark_length(user);
    text.insert(open, "{" + keys_span(begin, keys, eol, "  ", "", false) + "}");
  } else {
    auto set_aside = with_wrap_keys_set_aside(user, open, keys);
    if (!set_aside) return SettingsChange::Unplaceable;
    text = std::move(*set_aside);
    auto object = jsonc_object_at(text, open);
    if (!object) return SettingsChange::Unplaceable;
    // The user's indent, when the first member stands on a line of its own.
    std::string indent = std::string(line_indent(text, open)) + "  ";
    if (!object->members.empty()) {
      std::size_t first = object->members.front().key_span.begin;
      if (text.substr(open, first - open).find('\n') != std::string::npos) indent = line_indent(text, first);
    }
    bool follow = !object->members.empty();
    // After a "{" that ends its line the span is lines of its own, so that
    // every line of the user's stays whole; else it follows the "{".
    std::size_t line_end = open + 1;
    while (line_end < text.size() && (text[line_end] == ' ' || text[line_end] == '\t')) ++line_end;
    if (std::size_t eol_size = line_end_at(text, line_end); eol_size > 0) {
      text.insert(line_end + eol_size,
                  indent + keys_span(kSettingsSpanBegin, keys, eol, indent, indent, follow) + std::string(eol));
    } else {
      text.insert(open + 1, keys_span(kSettingsSpanBegin, keys, eol, indent, indent, follow));
    }
  }
  // The scanner is checked against the parser: the editors must find the
  // wrap's keys in the new text, and the undo must give the user's back.
  auto written = settings_value(text);
  const bj::object* object = written ? written->if_object() : nullptr;
  if (!object) return SettingsChange::Unplaceable;
  for (const auto& key : keys) {
    const bj::value* set = object->if_contains(key.name);
    if (!set || !set->is_string() || set->as_string() != key.value) return SettingsChange::Unplaceable;
  }
  auto without = settings_without_keys(text);
  if (!without || without->rest != user) return SettingsChange::Unplaceable;
  return text;
}

CliResult<SettingsChange> apply_editor_settings(const std::string& path, const std::vector<SettingsKey>& keys) {
  if (auto folder = create_config_folder(path); !folder) return std::move(folder).failure();
  auto text = read_file_if_present(path);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", path), text.error());
  auto wrapped = settings_with_keys(*text, keys);
  if (!wrapped) return wrapped.failure();
  if (*text == *wrapped) return SettingsChange::Written;
  auto written = write_user_file(path, *wrapped);
  if (!written) return error_with_cause(fmt::format("Failed to write {}", path), written.error());
  return SettingsChange::Written;
}

CliResult<SettingsUndo> restore_editor_settings(const std::string& path, SettingsKeysForPort keys_for_port) {
  AgentConfigPaths paths{path, path + std::string(kBackupSuffix)};
  auto text = read_file_if_present(path);
  if (!text) return error_with_cause(fmt::format("Failed to read {}", path), text.error());
  if (!*text) return SettingsUndo{};
  SettingsUndo undo;
  // A backup that is not a regular file of this user is never read or put back.
  auto backup_file = read_owned_file(paths.backup);
  std::optional<bj::object> backup;
  if (backup_file && *backup_file) backup = backup_object(**backup_file);

  if (auto without = settings_without_keys(**text)) {
    if (!settings_value(without->rest) && settings_value(**text)) {
      undo.left = keys_left(**text, keys_for_port, backup);
      return undo;
    }
    if (without->created_by_wrap && without->rest.empty() && !is_linked(path)) {
      if (unlink(path.c_str()) != 0) {
        return error_with_cause(fmt::format("Failed to write {}", path), system::numbered_error_text(errno));
      }
      undo.status = SettingsUndo::Status::Removed;
      return undo;
    }
    auto written = write_user_file(path, without->rest);
    if (!written) return error_with_cause(fmt::format("Failed to write {}", path), written.error());
    undo.status = SettingsUndo::Status::Cleaned;
    undo.left = keys_left(without->rest, keys_for_port, backup);
    return undo;
  }

  auto current = settings_value(**text);
  if (backup && current && current->is_object()) {
    const bj::object& settings = current->as_object();
    bj::object wrapped = *backup;
    for (const auto& key : keys_for_port(port_in(settings, keys_for_port(0)))) wrapped[key.name] = key.value;
    if (wrapped == settings) {
      if (auto put = put_backup_back(paths, **backup_file); !put) return std::move(put).failure();
      undo.status = SettingsUndo::Status::Restored;
      return undo;
    }
  }
  undo.left = keys_left(**text, keys_for_port, backup);
  return undo;
}

std::string settings_keys_by_hand(const std::vector<SettingsKey>& keys) {
  std::string lines;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    lines += "    ";
    json::write_string(keys[i].name, lines);
    lines += ": ";
    json::write_string(keys[i].value, lines);
    if (i + 1 < keys.size()) lines += ',';
    lines += '\n';
  }
  return lines;
}

}  // namespace tolvark::cli
