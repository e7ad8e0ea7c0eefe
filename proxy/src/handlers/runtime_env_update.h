// The body of a runtime-settings update: which upstream settings and which
// repeat limit to replace, read from JSON, and its form in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/result.h"

namespace tolvark::proxy {

// What one update replaces; an absent field changes nothing. A plain value.
struct RuntimeEnvUpdate {
  std::optional<std::uint32_t> max_repeats;
  std::optional<std::string> openai_base_url;
  std::optional<std::string> anthropic_base_url;
  std::optional<std::string> api_key;
  std::optional<bool> force_sse;
};

// Number of fields, and of values in the array form of the body.
inline constexpr std::size_t kRuntimeEnvFields = 5;

// Reads an update from the parsed body `value` and the text it was parsed
// from (`text`, which shows keys written twice; the parsed object keeps only
// the last). Two forms are accepted:
//   - an object: the five keys by name, each optional; null is the same as
//     absent; other keys are ignored; one of the five written twice is an
//     error;
//   - an array of exactly five values, the fields in declaration order, null
//     for those left unchanged. Fewer or more values are an error.
// Any other value, a value of the wrong type, or a repeat limit that is not
// an integer from 0 to 4294967295 is an error. The error's text describes the
// fault, such as "invalid length 3, expected struct RuntimeEnvUpdate with 5
// elements".
Result<RuntimeEnvUpdate> read_runtime_env_update(const boost::json::value& value, std::string_view text);

// The update as the log shows it:
//   RuntimeEnvUpdate { max_repeats: Some(5), openai_base_url: None, ... }
// with texts quoted and escaped, a base URL's user information and query
// values replaced by "[REDACTED]" (see redact_url_secrets), and the API key
// never shown: Some("[REDACTED]").
std::string describe_runtime_env_update(const RuntimeEnvUpdate& update);

// `url` with the user information of its authority (the "user:password" of
// "scheme://user:password@host"), if any, and the value of each query
// parameter ("?key=[REDACTED]&b=[REDACTED]"; a parameter without "=" is all
// value, an empty value stays empty) replaced by "[REDACTED]". The scheme,
// host, port, path, parameter names and fragment are kept.
std::string redact_url_secrets(std::string_view url);

}  // namespace tolvark::proxy
