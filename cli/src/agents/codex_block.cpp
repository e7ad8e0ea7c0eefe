#include "agents/codex_block.h"

#include <array>
#include <vector>

#include <fmt/format.h>

#include "agents/proxy_urls.h"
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

bool is_provider_key(std::string_view key) {
  for (std::string_view name : kProviderKeys) {
    if (key == name) return true;
    if (key.size() == name.size() + 2 && (key.front() == '"' || key.front() == '\'') && key.back() == key.front() &&
        key.substr(1, name.size()) == name) {
      return true;
    }
  }
  return false;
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
    end += kCodexEndMarker.size();
    end += line_end_at(text, end);
    if (text.compare(start + kCodexStartMarker.size(), kCodexLineEndAdded.size(), kCodexLineEndAdded) == 0) {
      start -= line_end_before(text, start);
    }
    text.erase(start, end - start);
    from = start;
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t line_end = text.find('\n', at);
    std::size_t next = line_end == std::string::npos ? text.size() : line_end + 1;
    std::string_view line = std::string_view(text).substr(at, next - at);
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

std::string codex_wrapped_config(const std::optional<std::string>& existing, std::uint16_t port) {
  std::string user = existing ? set_aside_root_provider_keys(strip_codex_block(*existing)) : std::string();
  std::string_view eol = line_end_of(user);
  std::string table = codex_table_block(port);
  if (!user.empty() && !user.ends_with('\n')) {
    // The user's last line gets a line end so that the table starts a line
    // of its own; the marker says so, and the undo takes that line end too.
    table = "\n" + std::string(kCodexStartMarker) + std::string(kCodexLineEndAdded) +
            table.substr(kCodexStartMarker.size());
  }
  return with_line_ends(codex_root_block(port), eol) + user + with_line_ends(table, eol);
}

CliResult<std::string> write_codex_block(std::uint16_t port) {
  if (auto folder = check_agent_folder("CODEX_HOME"); !folder) return std::move(folder).failure();
  return rewrite_agent_config(codex_config_paths(), "Codex",
                              [port](const std::optional<std::string>& existing) -> CliResult<std::string> {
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
