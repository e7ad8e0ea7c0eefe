#include "redaction/secret_redactor.h"

#include <algorithm>
#include <array>
#include <utility>
#include <boost/json/value.hpp>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"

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

// Replaces, in place, the string values of sensitive fields anywhere in
// `root` and appends one finding per value, visiting object members in sorted
// key order, depth first. Uses its own stack, so depth costs no recursion.
void redact_fields(boost::json::value& root, std::vector<RedactionFinding>& findings) {
  struct Item {
    boost::json::value* value;
    std::string_view key;  // set for a sensitive field whose string is replaced
    bool replace;
  };
  std::vector<Item> stack{{&root, {}, false}};
  std::vector<boost::json::key_value_pair*> members;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.replace) {
      findings.push_back({"field: " + std::string(item.key), item.value->get_string().size(), FindingKind::Field});
      *item.value = boost::json::string(kRedacted);
    } else if (auto* array = item.value->if_array()) {
      for (auto it = array->rbegin(); it != array->rend(); ++it) stack.push_back({&*it, {}, false});
    } else if (auto* object = item.value->if_object()) {
      members.clear();
      for (auto& member : *object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      for (auto it = members.rbegin(); it != members.rend(); ++it) {
        const std::string_view key((*it)->key());
        const bool replace = (*it)->value().is_string() && is_sensitive_key(key);
        stack.push_back({&(*it)->value(), key, replace});
      }
    }
  }
}

}  // namespace

bool is_sensitive_key(std::string_view key) {
  return std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), key) != kSensitiveKeys.end();
}

SecretRedactor::SecretRedactor(const SecurityConfig& config, InvalidPatternReport report)
    : redaction_enabled_(config.redaction_enabled),
      context_detection_(config.context_detection),
      audit_log_(config.audit_log),
      patterns_(config.custom_patterns, report) {}

void SecretRedactor::redact_revealed(std::string& rewritten, RedactionResult& result, JsonPass& json_pass) const {
  const std::size_t findings_before = result.findings.size();
  std::string redacted = patterns_.redact(rewritten, result.findings);
  const std::size_t matches = result.findings.size() - findings_before;
  if (matches == 0) return;
  result.match_count += matches;
  rewritten = std::move(redacted);
  // A match may cross the JSON syntax (a custom pattern can take in a quote),
  // so the value handed on is what the new text reads as, if anything.
  auto reparsed = json::parse_json(rewritten);
  if (reparsed.ok()) {
    json_pass.value = std::move(reparsed).value();
  } else {
    json_pass.value.reset();
  }
}

RedactionResult SecretRedactor::redact_content(std::string_view text) const {
  JsonPass json_pass;
  return redact_content(text, json_pass);
}

RedactionResult SecretRedactor::redact_content(std::string_view text, JsonPass& json_pass) const {
  json_pass = JsonPass{};
  RedactionResult result;
  if (!redaction_enabled_) {
    result.text = std::string(text);
    return result;
  }
  result.text = patterns_.redact(text, result.findings);
  result.match_count = result.findings.size();
  if (context_detection_) {
    json_pass.ran = true;
    auto parsed = json::parse_json(result.text);
    if (parsed.ok()) {
      redact_fields(parsed.value(), result.findings);
      result.field_count = result.findings.size() - result.match_count;
      std::string rewritten = json::to_compact(parsed.value());
      json_pass.value = std::move(parsed).value();
      if (rewritten != result.text) redact_revealed(rewritten, result, json_pass);
      result.text = std::move(rewritten);
    }
  }
  result.finding_count = result.findings.size();
  if (!audit_log_) result.findings.clear();
  return result;
}

}  // namespace tolvark::redaction
