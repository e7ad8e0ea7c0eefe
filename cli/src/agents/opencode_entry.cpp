#include "agents/opencode_entry.h"

#include <algorithm>

#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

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

// `text` parsed as OpenCode parses its file: JSON with comments and trailing
// commas. The error says what is wrong and where: "syntax error at line 3,
// column 5".
Result<bj::value> parse_json_with_comments(std::string_view text) {
  bj::parse_options options;
  options.allow_comments = true;
  options.allow_trailing_commas = true;
  options.max_depth = json::kMaxJsonDepth;
  bj::stream_parser parser({}, options);
  bj::error_code error;
  std::size_t used = parser.write(text.data(), text.size(), error);
  if (!error) parser.finish(error);
  if (!error) return parser.release();
  std::string_view read = text.substr(0, used);
  std::size_t line_start = read.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  return Error{fmt::format("{} at line {}, column {}", error.message(), 1 + std::count(read.begin(), read.end(), '\n'),
                           used - line_start + 1)};
}

// The value of an opencode.json text; blank text counts as an empty object.
Result<bj::value> opencode_value(std::string_view text) {
  if (text::trim(text).empty()) return bj::value(bj::object{});
  return parse_json_with_comments(text);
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

// `value` without provider.tolvark, and without `provider` when that is
// left empty.
void remove_tolvark_provider(bj::value& value) {
  bj::object* root = value.if_object();
  if (!root) return;
  if (bj::value* provider = root->if_contains("provider"); provider && provider->is_object()) {
    provider->as_object().erase("tolvark");
    if (provider->as_object().empty()) root->erase("provider");
  }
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

std::string opencode_config_with_provider(const std::optional<std::string>& existing, bj::object entry) {
  bj::object config;
  if (existing) {
    if (auto parsed = opencode_value(*existing); parsed && parsed->is_object()) config = std::move(parsed->as_object());
  }
  bj::value& provider = config["provider"];
  if (!provider.is_object()) provider = bj::object{};
  provider.as_object()["tolvark"] = std::move(entry);
  return json::to_pretty(config);
}

CliResult<std::string> write_opencode_provider(const bj::object& entry) {
  AgentConfigPaths paths = opencode_config_paths();
  return rewrite_agent_config(paths, "OpenCode",
                              [&](const std::optional<std::string>& existing) -> CliResult<std::string> {
                                if (existing) {
                                  if (auto config = read_opencode_config(*existing, paths.config); !config)
                                    return std::move(config).failure();
                                }
                                return opencode_config_with_provider(existing, entry);
                              });
}

std::optional<std::string> opencode_config_without_provider(std::string_view text) {
  if (!holds_marker(text)) return std::nullopt;
  auto parsed = parse_json_with_comments(text);
  if (!parsed) return std::nullopt;
  remove_tolvark_provider(*parsed);
  if (parsed->is_object() && parsed->as_object().empty()) return std::string();
  return json::to_pretty(*parsed);
}

std::optional<std::string> opencode_config_for_comparing(std::string_view text) {
  auto parsed = opencode_value(text);
  if (!parsed) return std::nullopt;
  remove_tolvark_provider(*parsed);
  return json::to_compact(*parsed);
}

CliResult<UnwrapOutcome> unwrap_opencode() {
  return undo_agent_config(opencode_config_paths(),
                           WrapAddition{opencode_config_without_provider, opencode_config_for_comparing});
}

}  // namespace tolvark::cli
