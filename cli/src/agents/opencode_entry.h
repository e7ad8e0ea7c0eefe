// The OpenCode provider entry: the `tolvark` provider that `wrap opencode`
// registers in OpenCode's opencode.json and hands OpenCode inline, the model
// maps it offers, and the undo of an OpenCode wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agents/agent_config.h"
#include "cli_error.h"

namespace tolvark::cli {

// Texts whose presence in opencode.json shows a wrap's entry.
inline constexpr std::string_view kOpenCodeProviderName = "Tolvark Proxy";
inline constexpr std::string_view kOpenCodeWrapMarker = "tolvark wrap opencode";

// The OpenCode folder (OPENCODE_HOME, else ~/.config/opencode) with
// "opencode.json" and "opencode.json.tolvark-backup".
AgentConfigPaths opencode_config_paths();

// The four models offered when no list is fetched.
boost::json::object default_model_map();

// The three models of the inline configuration, whatever was fetched.
boost::json::object inline_model_map();

// The model-list address for an upstream URL, trailing "/" removed: one
// ending in "/chat/completions" has every "/chat/completions" replaced by
// "/models"; one ending in "/models" is kept; others get "/models" appended.
std::string models_url(std::string_view upstream_url);

// The models named in a model-list reply body: every object of its `data`
// list with a text `id`, named after the identifier, context 128000, output
// 16384. Nullopt when the body is not JSON, has no `data` list, or no
// element of it qualifies.
std::optional<boost::json::object> model_map_from_reply(std::string_view body);

// The provider entry: `models`, `name` "Tolvark Proxy", `npm`
// "@ai-sdk/openai-compatible", `options.baseURL` the proxy's OpenAI base.
boost::json::object opencode_provider_entry(std::uint16_t port, boost::json::object models);

// OPENCODE_CONFIG_CONTENT: compact JSON with the providers `anthropic` and
// `openai` (each only options.baseURL) and `tolvark` (with the inline
// model map), every baseURL the proxy's OpenAI base.
std::string opencode_inline_config(std::uint16_t port);

// The user's opencode.json text read as OpenCode reads it: JSON with
// comments and trailing commas, blank text counting as an empty object.
// Errors, for a text that a wrap must leave alone: "{path} is not valid JSON,
// even with comments and trailing commas; left it unchanged" with the
// parser's message and position as the cause, and "{path} holds {an array,
// a string...}, not a JSON object; left it unchanged".
CliResult<boost::json::object> read_opencode_config(std::string_view text, const std::string& path);

// The file a wrap writes: `existing` read as read_opencode_config reads it
// (callers refuse what that refuses; here it counts as an empty object, as
// does no file) with provider.tolvark set to `entry` (a `provider` that is
// not an object is replaced), as pretty JSON.
std::string opencode_config_with_provider(const std::optional<std::string>& existing, boost::json::object entry);

// The text an undo leaves when it does not restore the backup: nullopt when
// `text` holds neither marker or does not parse (comments and trailing
// commas are allowed); else the value without provider.tolvark (and without
// `provider` when that is left empty) as pretty JSON, or an empty text when
// an object is left empty.
std::optional<std::string> opencode_config_without_provider(std::string_view text);

// The value of an opencode.json text (as read_opencode_config reads it, any
// JSON kind) without provider.tolvark, as compact JSON with sorted keys: two
// texts give the same result exactly when only the Tolvark provider, layout
// and comments tell them apart. Nullopt when the text does not parse.
std::optional<std::string> opencode_config_for_comparing(std::string_view text);

// Backs up opencode.json once, then rewrites it with the entry; a file that
// read_opencode_config refuses is left as it is, with its error, and gets no
// backup. Other errors: those of the backup, "Failed to read OpenCode
// config", "Failed to write OpenCode config". Gives the configuration path.
CliResult<std::string> write_opencode_provider(const boost::json::object& entry);

// Undoes an OpenCode wrap (undo_agent_config): restores the backup when the
// file and the backup are equal as opencode_config_for_comparing sees them;
// else cleans the file with opencode_config_without_provider (Cleaned, or
// Removed when nothing remains), keeping the backup; else Noop. Errors:
// those of undo_agent_config.
CliResult<UnwrapOutcome> unwrap_opencode();

}  // namespace tolvark::cli
