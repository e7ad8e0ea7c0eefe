#include "agents/codex_block.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "agents/proxy_urls.h"
#include "base/text/utf8.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

constexpr std::array<std::string_view, 2> kProviderKeys = {"model_provider", "openai_base_url"};

std::vector<std::string_view> split_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_toml_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_toml_blanks(std::string_view text) {
  while (!text.empty() && is_toml_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_toml_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Where a TOML value being read stands at the end of a line: inside a
// multi-line string, or inside `depth` open arrays or inline tables.
struct TomlValueState {
  enum class Mode { Plain, MultiLineBasic, MultiLineLiteral };
  Mode mode = Mode::Plain;
  int depth = 0;

  // True when the next line begins a new statement (or header or comment).
  bool at_statement_start() const { return mode == Mode::Plain && depth == 0; }
};

// Past a closing delimiter of three quotes `q` at `pos`, with the up to two
// quotes that TOML lets precede it as content.
std::size_t past_closing_quotes(std::string_view line, std::size_t pos, char q) {
  pos += 3;
  for (int extra = 0; extra < 2 && pos < line.size() && line[pos] == q; ++extra) ++pos;
  return pos;
}

// Follows the value text of `line` from `pos` on, updating `state`.
void follow_value(std::string_view line, std::size_t pos, TomlValueState& state) {
  using Mode = TomlValueState::Mode;
  while (pos < line.size()) {
    char c = line[pos];
    if (state.mode == Mode::MultiLineBasic) {
      if (c == '\\') {
        pos += 2;
      } else if (line.substr(pos, 3) == "\"\"\"") {
        pos = past_closing_quotes(line, pos, '"');
        state.mode = Mode::Plain;
      } else {
        ++pos;
      }
      continue;
    }
    if (state.mode == Mode::MultiLineLiteral) {
      if (line.substr(pos, 3) == "'''") {
        pos = past_closing_quotes(line, pos, '\'');
        state.mode = Mode::Plain;
      } else {
        ++pos;
      }
      continue;
    }
    if (c == '#') return;
    if (line.substr(pos, 3) == "\"\"\"") {
      state.mode = Mode::MultiLineBasic;
      pos += 3;
    } else if (line.substr(pos, 3) == "'''") {
      state.mode = Mode::MultiLineLiteral;
      pos += 3;
    } else if (c == '"') {
      for (++pos; pos < line.size() && line[pos] != '"'; ++pos) {
        if (line[pos] == '\\') ++pos;
      }
      ++pos;
    } else if (c == '\'') {
      std::size_t end = line.find('\'', pos + 1);
      pos = end == std::string_view::npos ? line.size() : end + 1;
    } else {
      if (c == '[' || c == '{') ++state.depth;
      if ((c == ']' || c == '}') && state.depth > 0) --state.depth;
      ++pos;
    }
  }
}

struct KeyValueStart {
  std::string_view key;   // trimmed, quotes kept
  std::size_t value = 0;  // the position just after "="
};

// The key of a "key = value" line; nullopt when no "=" stands outside quotes
// before a comment.
std::optional<KeyValueStart> split_key(std::string_view line) {
  for (std::size_t pos = 0; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"' || c == '\'') {
      std::size_t end = line.find(c, pos + 1);
      if (end == std::string_view::npos) return std::nullopt;
      pos = end;
    } else if (c == '#') {
      return std::nullopt;
    } else if (c == '=') {
      return KeyValueStart{trim_toml_blanks(line.substr(0, pos)), pos + 1};
    }
  }
  return std::nullopt;
}

// The value of `count` hexadecimal digits at `pos`; nullopt when they are not.
std::optional<char32_t> hex_value(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<char32_t>(digit);
  }
  return value;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The simple keys of the dotted key that begins `text`, decoded (`a . "b.c"`
// gives a and b.c), and the position after it; nullopt when no key begins
// there.
struct KeyPath {
  std::vector<std::string> parts;
  std::size_t end = 0;
};

std::optional<KeyPath> read_key_path(std::string_view text) {
  KeyPath path;
  std::size_t pos = 0;
  auto skip_blanks = [&] {
    while (pos < text.size() && is_toml_blank(text[pos])) ++pos;
  };
  while (true) {
    skip_blanks();
    if (pos >= text.size()) return std::nullopt;
    std::string part;
    if (text[pos] == '"') {
      for (++pos;;) {
        if (pos >= text.size()) return std::nullopt;
        char c = text[pos++];
        if (c == '"') break;
        if (c != '\\') {
          part += c;
          continue;
        }
        if (pos >= text.size()) return std::nullopt;
        char escape = text[pos++];
        switch (escape) {
          case 'b': part += '\b'; break;
          case 't': part += '\t'; break;
          case 'n': part += '\n'; break;
          case 'f': part += '\f'; break;
          case 'r': part += '\r'; break;
          case '"': part += '"'; break;
          case '\\': part += '\\'; break;
          case 'u':
          case 'U': {
            std::size_t digits = escape == 'u' ? 4 : 8;
            auto code_point = hex_value(text, pos, digits);
            if (!code_point) return std::nullopt;
            text::append_utf8(*code_point, part);
            pos += digits;
            break;
          }
          default: return std::nullopt;
        }
      }
    } else if (text[pos] == '\'') {
      std::size_t close = text.find('\'', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      part = text.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    } else {
      std::size_t start = pos;
      while (pos < text.size() && is_bare_key_char(text[pos])) ++pos;
      if (pos == start) return std::nullopt;
      part = text.substr(start, pos - start);
    }
    path.parts.push_back(std::move(part));
    skip_blanks();
    if (pos >= text.size() || text[pos] != '.') {
      path.end = pos;
      return path;
    }
    ++pos;
  }
}

// A name that a TOML statement or table header defines, with its whole path.
struct TomlDefinition {
  enum class Kind { Table, ArrayOfTables, Value, InlineTable };
  std::vector<std::string> path;
  Kind kind;
};

// Every table header and every key that `text` defines, in order, with the
// path from the root (a key under a header is prefixed by the header's path).
// Statements that cannot be read are skipped.
std::vector<TomlDefinition> toml_definitions(std::string_view text) {
  std::vector<TomlDefinition> definitions;
  std::vector<std::string> table;
  TomlValueState state;
  for (std::string_view line : split_at_line_feeds(text)) {
    if (!state.at_statement_start()) {
      follow_value(line, 0, state);
      continue;
    }
    std::string_view body = trim_toml_blanks(line);
    if (body.empty() || body.starts_with('#')) continue;
    if (body.starts_with('[')) {
      bool array = body.starts_with("[[");
      auto path = read_key_path(body.substr(array ? 2 : 1));
      if (!path) continue;
      table = path->parts;
      definitions.push_back({table, array ? TomlDefinition::Kind::ArrayOfTables : TomlDefinition::Kind::Table});
      continue;
    }
    auto statement = split_key(line);
    if (!statement) continue;
    follow_value(line, statement->value, state);
    auto path = read_key_path(statement->key);
    if (!path || path->end != statement->key.size()) continue;
    std::vector<std::string> whole = table;
    whole.insert(whole.end(), path->parts.begin(), path->parts.end());
    std::string_view value = trim_toml_blanks(line.substr(statement->value));
    definitions.push_back(
        {std::move(whole), value.starts_with('{') ? TomlDefinition::Kind::InlineTable : TomlDefinition::Kind::Value});
  }
  return definitions;
}

// Whether `key`, a key of a root-level statement, sets one of the root keys
// of the wrap's block (or a table under one).
bool is_provider_key(std::string_view key) {
  auto path = read_key_path(key);
  if (!path || path->end != key.size()) return false;
  return std::find(kProviderKeys.begin(), kProviderKeys.end(), path->parts.front()) != kProviderKeys.end();
}

std::string_view without_byte_order_mark(std::string_view text) {
  if (text.starts_with(text::kByteOrderMark)) text.remove_prefix(text::kByteOrderMark.size());
  return text;
}

// Whether `line` (without its line end and indent) is one that the wrap
// writes into its blocks, on the port of the URL it holds.
bool is_wrap_line(std::string_view line) {
  std::uint16_t port = 0;
  if (std::size_t url = line.find("\"http://"); url != std::string_view::npos) {
    port = loopback_url_port(line.substr(url + 1)).value_or(0);
  }
  const std::string blocks = codex_root_block(port) + codex_table_block(port);
  for (std::string_view written : split_at_line_feeds(blocks)) {
    if (written == line) return true;
  }
  return false;
}

// The lines between the markers of a block that the wrap did not write, with
// their line ends: Codex writes settings of its own into config.toml, and a
// TOML editor puts a root key that it adds after the wrap's root keys and a
// table that it adds after the wrap's table, both before the end marker.
// Lines inside the wrap's table belong to that table and go with it.
std::string lines_not_the_wraps(std::string_view inner) {
  std::string kept;
  bool in_wraps_table = false;
  bool at_root = true;        // no table header seen yet
  bool in_wraps_key = false;  // the statement being read sets a root key of the wrap's
  TomlValueState state;
  while (!inner.empty()) {
    std::size_t end = inner.find('\n');
    end = end == std::string_view::npos ? inner.size() : end + 1;
    std::string_view line = inner.substr(0, end);
    inner.remove_prefix(end);
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    if (!state.at_statement_start()) {
      follow_value(body, 0, state);
      if (!in_wraps_table && !in_wraps_key) kept += line;
      continue;
    }
    body = trim_toml_blanks(body);
    in_wraps_key = false;
    if (body.starts_with('[')) {
      in_wraps_table = body == "[model_providers.tolvark]";
      at_root = false;
    } else if (auto key = split_key(body); key && !body.starts_with('#')) {
      // A root key of the wrap's is the wrap's whatever its value now is.
      in_wraps_key = at_root && is_provider_key(key->key);
      follow_value(body, key->value, state);
    }
    if (!in_wraps_table && !in_wraps_key && !is_wrap_line(body) && !body.starts_with(kCodexStartMarker)) {
      kept += line;
    }
  }
  return kept;
}

}  // namespace

AgentConfigPaths codex_config_paths() {
  return agent_config_paths(env_dir_or_home("CODEX_HOME", ".codex"), "config.toml");
}

std::string codex_root_block(std::uint16_t port) {
  return fmt::format("{}\nmodel_provider = \"tolvark\"\nopenai_base_url = \"{}\"\n{}\n", kCodexStartMarker,
                     openai_base_url(port), kCodexEndMarker);
}

std::string codex_table_block(std::uint16_t port) {
  return fmt::format(
      "{}\n"
      "[model_providers.tolvark]\n"
      "name = \"OpenAI via Tolvark proxy\"\n"
      "base_url = \"{}\"\n"
      "supports_websockets = true\n"
      "\n"
      "# Per-project savings header\n"
      "env_http_headers = {{ \"X-Brindlet-Project\" = \"TOLVARK_PROJECT\" }}\n"
      "{}\n",
      kCodexStartMarker, openai_base_url(port), kCodexEndMarker);
}

std::string strip_codex_block(std::string_view input) {
  std::string text(input);
  for (std::size_t from = 0;;) {
    std::size_t start = text.find(kCodexStartMarker, from);
    if (start == std::string::npos) break;
    std::size_t end = text.find(kCodexEndMarker, start + kCodexStartMarker.size());
    if (end == std::string::npos) break;
    std::size_t inner = text.find('\n', start);
    inner = inner == std::string::npos || inner > end ? end : inner + 1;
    std::string kept = lines_not_the_wraps(std::string_view(text).substr(inner, end - inner));
    end += kCodexEndMarker.size();
    end += line_end_at(text, end);
    // The line end the wrap added after the user's last line stays when
    // lines are kept or text was written after the block.
    if (kept.empty() && end == text.size() &&
        text.compare(start + kCodexStartMarker.size(), kCodexLineEndAdded.size(), kCodexLineEndAdded) == 0) {
      start -= line_end_before(text, start);
    }
    text.replace(start, end - start, kept);
    from = start + kept.size();
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t line_end = text.find('\n', at);
    std::size_t next = line_end == std::string::npos ? text.size() : line_end + 1;
    std::string_view line = std::string_view(text).substr(at, next - at);
    if (at == 0 && line.starts_with(text::kByteOrderMark)) {
      out += text::kByteOrderMark;
      line.remove_prefix(text::kByteOrderMark.size());
    }
    if (line.starts_with(kCodexSetAsidePrefix)) line.remove_prefix(kCodexSetAsidePrefix.size());
    out += line;
    at = next;
  }
  return out;
}

std::string set_aside_root_provider_keys(std::string_view user_text) {
  std::vector<std::string_view> pieces = split_at_line_feeds(user_text);
  std::vector<std::string> lines;
  TomlValueState state;
  bool setting_aside = false;
  std::size_t i = 0;
  for (; i < pieces.size(); ++i) {
    std::string_view line = pieces[i];
    if (state.at_statement_start()) {
      setting_aside = false;
      std::string_view body = trim_toml_blanks(line);
      if (body.starts_with('[')) break;  // the first table header ends the root level
      if (auto statement = split_key(line); statement && !body.starts_with('#')) {
        setting_aside = is_provider_key(statement->key);
        follow_value(line, statement->value, state);
      }
    } else {
      follow_value(line, 0, state);
    }
    lines.push_back(setting_aside ? std::string(kCodexSetAsidePrefix) + std::string(line) : std::string(line));
  }
  for (; i < pieces.size(); ++i) lines.emplace_back(pieces[i]);
  return join_lines(lines);
}

std::optional<std::string> codex_config_conflict(std::string_view user_text) {
  using Kind = TomlDefinition::Kind;
  for (const TomlDefinition& definition : toml_definitions(without_byte_order_mark(user_text))) {
    const std::vector<std::string>& path = definition.path;
    if (path.size() >= 2 && path[0] == "model_providers" && path[1] == "tolvark") {
      return "already defines a model provider named \"tolvark\" (rename it, or run `tolvark unwrap codex` when an "
             "earlier wrap left it)";
    }
    if (path.size() == 1 && path[0] == "model_providers" && definition.kind != Kind::Table) {
      return "defines `model_providers` as a value of its own (such as an inline table), where the wrap adds the "
             "table [model_providers.tolvark]";
    }
    bool table = definition.kind == Kind::Table || definition.kind == Kind::ArrayOfTables;
    if (table && std::find(kProviderKeys.begin(), kProviderKeys.end(), path.front()) != kProviderKeys.end()) {
      return fmt::format("defines `{}` as a table, where the wrap sets it to a text", path.front());
    }
  }
  return std::nullopt;
}

std::string codex_wrapped_config(const std::optional<std::string>& existing, std::uint16_t port) {
  std::string stripped = existing ? strip_codex_block(*existing) : std::string();
  // A byte-order mark stays the first thing in the file.
  std::string_view mark =
      std::string_view(stripped).substr(0, stripped.size() - without_byte_order_mark(stripped).size());
  std::string user = set_aside_root_provider_keys(without_byte_order_mark(stripped));
  std::string_view eol = line_end_of(user);
  std::string table = codex_table_block(port);
  if (!user.empty() && !user.ends_with('\n')) {
    // The user's last line gets a line end so that the table starts a line
    // of its own; the marker says so, and the undo takes that line end too.
    table = "\n" + std::string(kCodexStartMarker) + std::string(kCodexLineEndAdded) +
            table.substr(kCodexStartMarker.size());
  }
  return std::string(mark) + with_line_ends(codex_root_block(port), eol) + user + with_line_ends(table, eol);
}

CliResult<std::string> write_codex_block(std::uint16_t port) {
  if (auto folder = check_agent_folder("CODEX_HOME"); !folder) return std::move(folder).failure();
  AgentConfigPaths paths = codex_config_paths();
  return rewrite_agent_config(
      paths, "Codex", [&](const std::optional<std::string>& existing) -> CliResult<std::string> {
        if (existing) {
          if (auto conflict = codex_config_conflict(strip_codex_block(*existing))) {
            return CliError{fmt::format("{} {}; left it unchanged", paths.config, *conflict), {}};
          }
        }
        return codex_wrapped_config(existing, port);
      });
}

CliResult<UnwrapOutcome> unwrap_codex() {
  if (auto folder = check_agent_folder("CODEX_HOME"); !folder) return std::move(folder).failure();
  WrapAddition block;
  block.clean = [](const std::string& text) -> std::optional<std::string> {
    if (text.find(kCodexStartMarker) == std::string::npos) return std::nullopt;
    return strip_codex_block(text);
  };
  block.without_addition = [](const std::string& text) -> std::optional<std::string> {
    return strip_codex_block(text);
  };
  return undo_agent_config(codex_config_paths(), block);
}

}  // namespace tolvark::cli
