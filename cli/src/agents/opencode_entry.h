// The OpenCode provider entry: the `tolvark` provider that `wrap opencode`
// registers in OpenCode's opencode.json and hands OpenCode inline, the model
// maps it offers, and the undo of an OpenCode wrap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

// The file a wrap writes: the `existing` text (none counts as blank) with
// the entry added as provider.tolvark, edited as text: one span, marked by a
// begin and an end comment, is put in right after the "{" of the `provider`
// object (or of the root object, holding a new `provider`, when there is
// none), laid out on lines of its own with the file's line ends. Every other
// byte stays as written. A span left by an earlier wrap is taken out first.
// Errors, each naming `path` and saying the file was left unchanged: those
// of read_opencode_config, a `provider` that is not an object, a provider
// named "tolvark" of the user's own, and a layout the scanner cannot place
// the span in safely (the new text is parsed back and must hold the entry
// and give `existing` back without the span).
CliResult<std::string> opencode_config_with_provider(const std::optional<std::string>& existing,
                                                     const boost::json::object& entry, const std::string& path);

// The text an undo leaves when it does not restore the backup: nullopt when
// `text` holds neither marker or no addition of a wrap is found; else the
// text without the wrap's spans, every other byte as written (or, when the
// spans are gone because another program laid the file out anew, without
// a provider.tolvark named "Tolvark Proxy", and without `provider` when
// nothing else was in it); an empty text when what is left is blank or an
// empty object.
std::optional<std::string> opencode_config_without_provider(std::string_view text);

// `text` without the wrap's addition, as opencode_config_without_provider
// finds it, or `text` itself when it holds none: a file and its backup
// give the same result exactly when nothing but the addition tells them
// apart.
std::string opencode_config_for_comparing(std::string_view text);

// The value of an opencode.json text read as OpenCode reads it (comments
// and trailing commas allowed, blank text an empty object); nullopt when it
// does not parse.
std::optional<boost::json::value> opencode_config_value(std::string_view text);

// Backs up opencode.json once, then writes opencode_config_with_provider;
// a file that it refuses is left as it is, with its error, and gets no
// backup. Other errors: those of the backup, "Failed to read OpenCode
// config", "Failed to write OpenCode config". Gives the configuration path.
CliResult<std::string> write_opencode_provider(const boost::json::object& entry);

// Undoes an OpenCode wrap (undo_agent_config): restores the backup when the
// file without the wrap's addition equals the backup byte for byte;
// else cleans the file with opencode_config_without_provider (Cleaned, or
// Removed when nothing remains), keeping the backup; else Noop. Errors:
// those of undo_agent_config.
CliResult<UnwrapOutcome> unwrap_opencode();

}  // namespace tolvark::cli
