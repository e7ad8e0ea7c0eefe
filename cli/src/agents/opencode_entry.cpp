#include "agents/opencode_entry.h"

#include <algorithm>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "agents/jsonc_text.h"
#include "agents/proxy_urls.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/text/unicode.h"
#include "proxy_control.h"

namespace tolvark::cli {
namespace {

namespace bj = boost::json;

struct ModelRow {
  std::string_view id;
  std::string_view name;
  std::int64_t context;
  std::int64_t output;
};

constexpr ModelRow kDefaultModels[] = {
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", 200000, 16384},
    {"gpt-4o", "GPT-4o", 128000, 16384},
    {"deepseek-v4-flash", "DeepSeek v4 Flash", 128000, 16384},
    {"llama-3.3-70b-versatile", "Llama 3.3 70B", 128000, 8192},
};

constexpr ModelRow kInlineModels[] = {
    {"claude-sonnet-4-6", "Claude Sonnet 4.6", 200000, 16384},
    {"claude-opus-4-6", "Claude Opus 4.6", 200000, 16384},
    {"gpt-4o", "GPT-4o", 128000, 16384},
};

constexpr std::int64_t kFetchedContext = 128000;
constexpr std::int64_t kFetchedOutput = 16384;

bj::object model_description(std::string_view name, std::int64_t context, std::int64_t output) {
  return bj::object{{"name", name}, {"limit", bj::object{{"context", context}, {"output", output}}}};
}

template <std::size_t N>
bj::object model_map(const ModelRow (&rows)[N]) {
  bj::object map;
  for (const auto& row : rows) map[row.id] = model_description(row.name, row.context, row.output);
  return map;
}

bj::object base_url_options(std::uint16_t port) {
  return bj::object{{"options", bj::object{{"baseURL", openai_base_url(port)}}}};
}

// The value of an opencode.json text; blank text counts as an empty object.
Result<bj::value> opencode_value(std::string_view text) {
  if (text::trim(text).empty()) return bj::value(bj::object{});
  return parse_jsonc(text);
}

const char* json_kind_name(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::array: return "an array";
    case bj::kind::string: return "a string";
    case bj::kind::bool_: return "a boolean";
    case bj::kind::null: return "null";
    case bj::kind::object: return "an object";
    default: return "a number";
  }
}

// The comments that open and close the text a wrap puts into the file.
constexpr std::string_view kSpanBegin = "/* tolvark wrap opencode: begin */";
constexpr std::string_view kSpanEnd = "/* tolvark wrap opencode: end */";

// The wrap's spans in `text`: each from a begin comment through the first
// end comment after it.
std::vector<TextSpan> wrap_spans(std::string_view text) { return jsonc_marked_spans(text, {kSpanBegin}, kSpanEnd); }

// `value` as pretty JSON whose lines after the first begin with `indent`
// and end with `eol`.
std::string pretty_lines(const bj::value& value, std::string_view eol, std::string_view indent) {
  return with_line_ends(json::to_pretty(value), std::string(eol) + std::string(indent));
}

// The wrap's span that adds the member `key`: `value` to `object`, to be
// put right after its "{": a begin comment, the member on lines of its own
// indented one step deeper than the line of the "{", a comma when members
// follow, and an end comment.
std::string member_span(std::string_view text, const JsoncObject& object, std::string_view key,
                        const bj::value& value) {
  std::string_view eol = line_end_of(text);
  std::string indent = std::string(line_indent(text, object.open)) + "  ";
  std::string span(kSpanBegin);
  span += eol;
  span += indent;
  json::write_string(key, span);
  span += ": ";
  span += pretty_lines(value, eol, indent);
  if (!object.members.empty()) span += ',';
  span += eol;
  span += indent;
  span += kSpanEnd;
  return span;
}

// `text` without the member at `index` of `object` and the comma that
// separated it from its neighbour; nullopt when that comma is not where the
// layout says it is.
std::optional<std::string> without_member(std::string_view text, const JsoncObject& object, std::size_t index) {
  const JsoncMember& member = object.members[index];
  TextSpan cut{member.key_span.begin, member.value.end};
  std::size_t after = jsonc_next_token(text, member.value.end);
  if (after < text.size() && text[after] == ',') {
    cut.end = after + 1;
  } else if (index > 0) {
    std::size_t comma = jsonc_next_token(text, object.members[index - 1].value.end);
    if (comma >= text.size() || text[comma] != ',') return std::nullopt;
    cut.begin = comma;
  }
  return without_spans(text, {cut});
}

// The root object of a text that holds one, and its provider object when
// `provider` names one object.
struct ProviderPlace {
  JsoncObject root;
  std::optional<JsoncObject> providers;
};

std::optional<ProviderPlace> find_provider_place(std::string_view text) {
  auto root = jsonc_object_at(text, jsonc_next_token(text, 0));
  if (!root) return std::nullopt;
  ProviderPlace place{std::move(*root), std::nullopt};
  if (const JsoncMember* provider = place.root.find("provider")) {
    place.providers = jsonc_object_at(text, provider->value.begin);
  }
  return place;
}

// `text` without a provider.tolvark of an earlier wrap that has lost the
// comments around it (a file laid out anew by another program, or written
// by an older wrap): the member goes when it is an object named "Tolvark
// Proxy", and `provider` with it when nothing else is left in it. Nullopt
// when there is no such member or it cannot be taken out cleanly.
std::optional<std::string> without_bare_entry(std::string_view text) {
  auto place = find_provider_place(text);
  if (!place || !place->providers || place->root.count("provider") != 1 || place->providers->count("tolvark") != 1) {
    return std::nullopt;
  }
  const JsoncObject& providers = *place->providers;
  std::size_t index = 0;
  while (providers.members[index].key != "tolvark") ++index;
  const TextSpan& value = providers.members[index].value;
  auto entry = parse_jsonc(text.substr(value.begin, value.end - value.begin));
  const bj::object* object = entry ? entry->if_object() : nullptr;
  const bj::value* name = object ? object->if_contains("name") : nullptr;
  if (!name || !name->is_string() || name->as_string() != kOpenCodeProviderName) return std::nullopt;
  if (providers.members.size() > 1) return without_member(text, providers, index);
  std::size_t root_index = 0;
  while (place->root.members[root_index].key != "provider") ++root_index;
  return without_member(text, place->root, root_index);
}

// Whether `text` parses as it stood before.
bool parses(std::string_view text) { return opencode_value(text).ok(); }

// `text` without the wrap's addition: its spans when it has any and the rest
// still parses, else a bare entry (without_bare_entry); nullopt when
// neither is there.
std::optional<std::string> without_wrap_addition(std::string_view text) {
  std::vector<TextSpan> spans = wrap_spans(text);
  if (!spans.empty()) {
    std::string rest = without_spans(text, spans);
    if (parses(rest) || !parses(text)) return rest;
  }
  return without_bare_entry(text);
}

// Whether `text` holds nothing but white space, or an empty object and white space.
bool blank_or_empty_object(std::string_view text) {
  std::string solid;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') solid += c;
  }
  return solid.empty() || solid == "{}";
}

bool holds_marker(std::string_view text) {
  return text.find(kOpenCodeProviderName) != std::string_view::npos ||
         text.find(kOpenCodeWrapMarker) != std::string_view::npos;
}

}  // namespace

AgentConfigPaths opencode_config_paths() {
  return agent_config_paths(env_dir_or_home("OPENCODE_HOME", ".config/opencode"), "opencode.json");
}

bj::object default_model_map() { return model_map(kDefaultModels); }

bj::object inline_model_map() { return model_map(kInlineModels); }

std::string models_url(std::string_view upstream_url) {
  std::string url(upstream_url);
  while (url.ends_with('/')) url.pop_back();
  constexpr std::string_view kChat = "/chat/completions";
  constexpr std::string_view kModels = "/models";
  if (url.ends_with(kChat)) {
    std::string replaced;
    std::size_t from = 0;
    for (std::size_t at; (at = url.find(kChat, from)) != std::string::npos; from = at + kChat.size()) {
      replaced.append(url, from, at - from);
      replaced += kModels;
    }
    replaced.append(url, from);
    return replaced;
  }
  if (url.ends_with(kModels)) return url;
  return url + std::string(kModels);
}

std::optional<bj::object> model_map_from_reply(std::string_view body) {
  auto reply = json::parse_json(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  const bj::value* data = reply->as_object().if_contains("data");
  if (!data || !data->is_array()) return std::nullopt;
  bj::object map;
  for (const bj::value& item : data->as_array()) {
    const bj::object* model = item.if_object();
    const bj::value* id = model ? model->if_contains("id") : nullptr;
    if (!id || !id->is_string()) continue;
    std::string_view name = id->as_string();
    map[name] = model_description(name, kFetchedContext, kFetchedOutput);
  }
  if (map.empty()) return std::nullopt;
  return map;
}

bj::object opencode_provider_entry(std::uint16_t port, bj::object models) {
  bj::object entry = base_url_options(port);
  entry["models"] = std::move(models);
  entry["name"] = kOpenCodeProviderName;
  entry["npm"] = "@ai-sdk/openai-compatible";
  return entry;
}

std::string opencode_inline_config(std::uint16_t port) {
  bj::object providers{{"anthropic", base_url_options(port)},
                       {"openai", base_url_options(port)},
                       {"tolvark", opencode_provider_entry(port, inline_model_map())}};
  return json::to_compact(bj::object{{"provider", std::move(providers)}});
}

CliResult<bj::object> read_opencode_config(std::string_view text, const std::string& path) {
  auto value = opencode_value(text);
  if (!value) {
    return error_with_cause(
        fmt::format("{} is not valid JSON, even with comments and trailing commas; left it unchanged", path),
        value.error());
  }
  if (!value->is_object()) {
    return CliError{fmt::format("{} holds {}, not a JSON object; left it unchanged", path, json_kind_name(*value)), {}};
  }
  return std::move(value->as_object());
}

CliResult<std::string> opencode_config_with_provider(const std::optional<std::string>& existing,
                                                     const bj::object& entry, const std::string& path) {
  std::string user = existing ? without_spans(*existing, wrap_spans(*existing)) : std::string();
  auto config = read_opencode_config(user, path);
  if (!config) return std::move(config).failure();
  auto refuse = [&](std::string_view why) { return CliError{fmt::format("{} {}; left it unchanged", path, why), {}}; };
  if (const bj::value* provider = config->if_contains("provider")) {
    if (!provider->is_object())
      return refuse(fmt::format("sets `provider` to {}, where the wrap adds a provider", json_kind_name(*provider)));
    if (provider->as_object().contains("tolvark")) {
      return refuse(
          "already has a provider named \"tolvark\" (rename it, or run `tolvark unwrap opencode` when an earlier "
          "wrap left it)");
    }
  }

  std::string text = user;
  if (text::trim(user).empty()) {
    std::string_view eol = line_end_of(user);
    text += kSpanBegin;
    text += eol;
    text += pretty_lines(bj::object{{"provider", bj::object{{"tolvark", entry}}}}, eol, "");
    text += eol;
    text += kSpanEnd;
  } else {
    auto place = find_provider_place(user);
    if (!place || place->root.count("provider") > 1)
      return refuse("has a layout where the wrap cannot add its provider safely");
    if (place->providers) {
      text.insert(place->providers->open + 1, member_span(user, *place->providers, "tolvark", entry));
    } else {
      text.insert(place->root.open + 1, member_span(user, place->root, "provider", bj::object{{"tolvark", entry}}));
    }
  }
  // The scanner is checked against the parser: the new text must hold the
  // entry where OpenCode looks for it, and give the user's text back.
  auto written = opencode_value(text);
  const bj::object* root = written ? written->if_object() : nullptr;
  const bj::value* provider = root ? root->if_contains("provider") : nullptr;
  const bj::value* added = provider && provider->is_object() ? provider->as_object().if_contains("tolvark") : nullptr;
  if (!added || *added != entry || without_wrap_addition(text) != user)
    return refuse("has a layout where the wrap cannot add its provider safely");
  return text;
}

CliResult<std::string> write_opencode_provider(const bj::object& entry) {
  if (auto folder = check_agent_folder("OPENCODE_HOME"); !folder) return std::move(folder).failure();
  AgentConfigPaths paths = opencode_config_paths();
  return rewrite_agent_config(paths, "OpenCode", [&](const std::optional<std::string>& existing) {
    return opencode_config_with_provider(existing, entry, paths.config);
  });
}

std::optional<std::string> opencode_config_without_provider(std::string_view text) {
  if (!holds_marker(text)) return std::nullopt;
  auto rest = without_wrap_addition(text);
  if (!rest) return std::nullopt;
  if (blank_or_empty_object(*rest)) return std::string();
  return rest;
}

std::string opencode_config_for_comparing(std::string_view text) {
  return without_wrap_addition(text).value_or(std::string(text));
}

std::optional<bj::value> opencode_config_value(std::string_view text) {
  auto value = opencode_value(text);
  if (!value) return std::nullopt;
  return std::move(value).value();
}

CliResult<UnwrapOutcome> unwrap_opencode() {
  if (auto folder = check_agent_folder("OPENCODE_HOME"); !folder) return std::move(folder).failure();
  WrapAddition provider;
  provider.clean = [](const std::string& text) { return opencode_config_without_provider(text); };
  provider.without_addition = [](const std::string& text) -> std::optional<std::string> {
    return opencode_config_for_comparing(text);
  };
  return undo_agent_config(opencode_config_paths(), provider);
}

}  // namespace tolvark::cli
