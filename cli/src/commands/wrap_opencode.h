// The OpenCode wrap: registers the `tolvark` provider in OpenCode's
// opencode.json (with the upstream's model list when it can be fetched),
// hands OpenCode an inline configuration in OPENCODE_CONFIG_CONTENT, runs it
// through a proxy child, and puts opencode.json back when OpenCode ends.
#pragma once

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "cli_error.h"
#include "command_line.h"

namespace tolvark::cli {

// The models the upstream offers, asked once with GET at models_url (3 s
// limit, the API key as bearer authorisation when given); the default model
// map without an upstream URL, or when the request fails or the reply names
// no model.
boost::json::object fetch_model_map(const std::optional<std::string>& upstream_url,
                                    const std::optional<std::string>& api_key);

// The `wrap opencode` command once the proxy program `proxy` has been found.
CliStatus wrap_opencode(const WrapOptions& options, const std::string& proxy);

}  // namespace tolvark::cli
