#include "redaction/secret_redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "tolvark/config.h"

namespace tolvark::redaction {
namespace {

// `n` letters and digits of both cases, different for each `seed`.
std::string alnum(std::size_t n, std::size_t seed = 0) {
  static constexpr std::string_view kChars = "aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[(i * 7 + seed * 3) % kChars.size()];
  return out;
}

const std::string kAwsSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";  // 40 characters

SecurityConfig security(std::vector<std::string> custom = {}) {
  SecurityConfig config;
  config.custom_patterns = std::move(custom);
  return config;
}

struct PatternCase {
  std::string label;  // the one finding expected, or empty for none
  std::string input;
  std::string output;
};

void expect_cases(const SecretRedactor& redactor, const std::vector<PatternCase>& cases) {
  for (const auto& c : cases) {
    const RedactionResult result = redactor.redact_content(c.input);
    EXPECT_EQ(result.text, c.output) << c.input;
    if (c.label.empty()) {
      EXPECT_EQ(result.match_count, 0u) << c.input;
      continue;
    }
    ASSERT_EQ(result.findings.size(), 1u) << c.input;
    EXPECT_EQ(result.findings[0].label, c.label) << c.input;
    EXPECT_EQ(result.findings[0].kind, FindingKind::Pattern);
    EXPECT_EQ(result.match_count, 1u);
  }
}

TEST(SecretPatterns, EachBuiltinMatchesItsShapeAndNotANearMiss) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string fine_grained = "github_pat_" + alnum(22) + "_" + alnum(59, 1);
  const std::string anthropic = "sk-ant-api03-" + alnum(40) + "_" + alnum(30, 2) + "-" + alnum(20, 3) + "AA";
  const std::string openai_project = "sk-proj-" + alnum(30) + "_" + alnum(40, 1) + "-" + alnum(20, 2);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJ_adQssw5c-Ok";
  const std::vector<PatternCase> cases = {
      {"AWS Access Key ID", "id=AKIAIOSFODNN7EXAMPLE;", "id=[REDACTED];"},
      {"", "id=AKIAiosfodnn7example", "id=AKIAiosfodnn7example"},
      {"", "AKIA" + std::string(15, 'Z') + "-", "AKIA" + std::string(15, 'Z') + "-"},
      {"AWS Secret Key", "aws_secret_access_key = " + kAwsSecret + "\n", "[REDACTED]\n"},
      {"AWS Secret Key", "AWS-Secret-AccessKEY:'" + kAwsSecret + "'", "[REDACTED]"},
      {"", "aws secret access key = " + kAwsSecret, "aws secret access key = " + kAwsSecret},
      {"", "aws_secret_access_key=" + kAwsSecret.substr(1), "aws_secret_access_key=" + kAwsSecret.substr(1)},
      {"GitHub PAT", "ghp_" + alnum(36) + " x", "[REDACTED] x"},
      {"", "ghp_" + alnum(35) + "-", "ghp_" + alnum(35) + "-"},
      {"GitHub Fine-Grained PAT", "t " + fine_grained, "t [REDACTED]"},
      {"", "github_pat_" + alnum(81), "github_pat_" + alnum(81)},
      {"GitHub OAuth Token", "gho_" + alnum(36), "[REDACTED]"},
      {"", "gho-" + alnum(36), "gho-" + alnum(36)},
      {"GitHub Refresh Token", "ghr_" + alnum(76), "[REDACTED]"},
      {"", "ghr_" + alnum(75), "ghr_" + alnum(75)},
      {"JWT Token", "Bearer " + jwt, "Bearer [REDACTED]"},
      {"", "eyJhbGciOiJIUzI1NiJ9.payload.", "eyJhbGciOiJIUzI1NiJ9.payload."},
      {"", "eyIhbGci.payload.sig", "eyIhbGci.payload.sig"},
      {"Private Key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----",
       "[REDACTED]\nMIIEow\n-----END RSA PRIVATE KEY-----"},
      {"Private Key", "-----BEGIN  EC\tPRIVATE\nKEY-----", "[REDACTED]"},
      {"Private Key", "-----BEGIN\u00A0PRIVATE\u3000KEY-----\nbody", "[REDACTED]\nbody"},
      {"", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"", "-----BEGIN DSA PRIVATE KEY-----", "-----BEGIN DSA PRIVATE KEY-----"},
      {"", "-----begin private key-----", "-----begin private key-----"},
      {"OpenAI API Key", "key sk-" + alnum(48), "key [REDACTED]"},
      {"OpenAI API Key", "key " + openai_project + " end", "key [REDACTED] end"},
      {"OpenAI API Key", "sk-svcacct-" + alnum(20, 4), "[REDACTED]"},
      {"OpenAI API Key", "sk-admin-" + alnum(10) + "_" + alnum(10, 5), "[REDACTED]"},
      {"", "sk-" + alnum(19), "sk-" + alnum(19)},
      {"", "task-force-alpha-bravo-charlie-delta-echo", "task-force-alpha-bravo-charlie-delta-echo"},
      {"", "sk-team-" + alnum(30), "sk-team-" + alnum(30)},
      {"Anthropic API Key", "x " + anthropic + " y", "x [REDACTED] y"},
      {"", "sk-ant-" + alnum(19), "sk-ant-" + alnum(19)},
      {"Google API Key", "AIza" + alnum(20) + "-_" + alnum(13), "[REDACTED]"},
      {"", "AIza" + alnum(34) + " ", "AIza" + alnum(34) + " "},
      {"Slack Bot Token", "xoxb-1234567890-1234567890123-" + alnum(24), "[REDACTED]"},
      {"", "xoxb-123456789-1234567890-" + alnum(24), "xoxb-123456789-1234567890-" + alnum(24)},
      {"Slack Webhook URL", "https://hooks.slack.com/services/T0123ABCD/B0123ABCD9/" + alnum(24) + "\n",
       "[REDACTED]\n"},
      {"", "https://hooksXslack.com/services/T0123ABCD/B0123ABCD9/" + alnum(24),
       "https://hooksXslack.com/services/T0123ABCD/B0123ABCD9/" + alnum(24)},
      {"Heroku API Key", "HEROKU_API_KEY=01234567-89ab-cdef-0123-456789abcdef", "[REDACTED]"},
      {"Heroku API Key", "export heroku cli auth: \"abcdefghij-klmnopqrst\" ok", "export [REDACTED] ok"},
      {"", "heroku\nauth: abcdefghijklmnopqrstuvwx", "heroku\nauth: abcdefghijklmnopqrstuvwx"},
      {"Generic API Key", "api_key: " + alnum(24), "[REDACTED]"},
      {"Generic API Key", "MY_API-KEY=" + alnum(20) + "!", "MY_[REDACTED]!"},
      {"Generic API Key", "api_secret = '" + alnum(30) + "'", "[REDACTED]"},
      {"", "api_key: " + alnum(19), "api_key: " + alnum(19)},
      {"", "api key = " + alnum(30), "api key = " + alnum(30)},
  };
  expect_cases(redactor, cases);
}

TEST(SecretPatterns, AnthropicKeyIsNotTakenForAnOpenAiKey) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const RedactionResult result = redactor.redact_content("sk-ant-" + alnum(30));
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].label, "Anthropic API Key");
  EXPECT_EQ(result.findings[0].length, 37u);
}

TEST(SecretPatterns, UnicodeWhiteSpaceAroundTheAssignment) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::vector<PatternCase> cases = {
      {"AWS Secret Key", "aws_secret_access_key\u2003:\u2028" + kAwsSecret, "[REDACTED]"},
      {"Heroku API Key", "heroku_api_key\u3000=\u00A0" + alnum(25), "[REDACTED]"},
      {"Generic API Key", "apikey\u0085=\u205F" + alnum(25) + "\u3000.", "[REDACTED]\u3000."},
      // U+200B is not white space.
      {"", "apikey\u200B=" + alnum(25), "apikey\u200B=" + alnum(25)},
  };
  expect_cases(redactor, cases);
}

TEST(SecretPatterns, ClosingQuoteOnlyAfterAnOpeningQuoteOfTheSameKind) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string v = alnum(24);
  const std::vector<PatternCase> cases = {
      {"Generic API Key", "API_KEY='" + v + "' x", "[REDACTED] x"},
      {"Generic API Key", "API_KEY=\"" + v + "\" x", "[REDACTED] x"},
      {"Generic API Key", "API_KEY=\"" + v + "' x", "[REDACTED]' x"},
      {"Generic API Key", "API_KEY=" + v + "\" x", "[REDACTED]\" x"},
      {"Generic API Key", "API_KEY='" + v, "[REDACTED]"},
      {"AWS Secret Key", "aws_secret_access_key=\"" + kAwsSecret + "\"", "[REDACTED]"},
      {"AWS Secret Key", "aws_secret_access_key=" + kAwsSecret + "'", "[REDACTED]'"},
      {"Heroku API Key", "heroku_auth='" + alnum(22) + "\"", "[REDACTED]\""},
  };
  expect_cases(redactor, cases);
}

TEST(SecretRedactor, SecretInsideAJsonStringKeepsTheJsonValid) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const RedactionResult result =
      redactor.redact_content(R"({"password":"hunter2","cmd":"export API_KEY=abcdefghijklmnopqrstuvwx"})");
  EXPECT_EQ(result.text, R"({"cmd":"export [REDACTED]","password":"[REDACTED]"})");
  EXPECT_EQ(result.match_count, 1u);
  EXPECT_EQ(result.field_count, 1u);
  ASSERT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(result.findings[0].label, "Generic API Key");
  EXPECT_EQ(result.findings[1].label, "field: password");
  EXPECT_EQ(result.findings[1].length, 7u);
}

// `text` with every "/" written as the JSON escape "\/".
std::string escape_slashes(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
  return out;
}

// `text` with its first character (ASCII) written as a "\u00XX" JSON escape.
std::string escape_first(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[0]);
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 15] + text.substr(1);
}

// Escapes hide a secret from the patterns in the raw text; writing the JSON
// back decodes them, and the patterns then see the secret.
TEST(SecretRedactor, SecretsSpelledWithJsonEscapesAreRedactedOnceDecoded) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string webhook = "https://hooks.slack.com/services/T12345678/B12345678/abcdefghijklmnopqrstuvwx";
  const std::string key_id = "AKIAIOSFODNN7EXAMPLE";
  const std::string pat = "ghp_" + alnum(36);
  struct Case {
    std::string label;
    std::string input;
    std::string output;
    std::uint64_t length;  // of the decoded secret
  };
  const std::vector<Case> cases = {
      {"Slack Webhook URL", R"({"webhook":")" + escape_slashes(webhook) + R"("})", R"({"webhook":"[REDACTED]"})",
       webhook.size()},
      {"AWS Access Key ID", R"({"id": ")" + escape_first(key_id) + R"(", "n": 1})", R"({"id":"[REDACTED]","n":1})",
       key_id.size()},
      {"AWS Secret Key", R"(["aws_secret_access_key=)" + escape_slashes(kAwsSecret) + R"( set"])",
       R"(["[REDACTED] set"])", 22 + kAwsSecret.size()},
      {"GitHub PAT", R"({"log": ["pushed with )" + escape_first(pat) + R"(\u0021"]})",
       R"({"log":["pushed with [REDACTED]!"]})", pat.size()},
      {"Slack Webhook URL", R"({"u":")" + escape_first(escape_slashes(webhook)) + R"(","password":"pw"})",
       R"({"password":"[REDACTED]","u":"[REDACTED]"})", webhook.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const RedactionResult result = redactor.redact_content(c.input);
    EXPECT_EQ(result.text, c.output);
    ASSERT_FALSE(result.findings.empty());
    // The decoded secret is found after the fields: last, and counted.
    EXPECT_EQ(result.findings.back().label, c.label);
    EXPECT_EQ(result.findings.back().length, c.length);
    EXPECT_EQ(result.findings.back().kind, FindingKind::Pattern);
    EXPECT_EQ(result.match_count, 1u);
    EXPECT_EQ(result.finding_count, result.findings.size());
    EXPECT_EQ(result.finding_count, result.match_count + result.field_count);
    EXPECT_EQ(redactor.redact_content(result.text).text, result.text);
  }
  // The same secrets with the audit log off: no list, but still counted.
  SecurityConfig quiet = security();
  quiet.audit_log = false;
  const RedactionResult quiet_result =
      SecretRedactor(quiet, InvalidPatternReport::Silent).redact_content(cases[0].input);
  EXPECT_EQ(quiet_result.text, cases[0].output);
  EXPECT_TRUE(quiet_result.findings.empty());
  EXPECT_EQ(quiet_result.finding_count, 1u);
  // Without the JSON pass nothing is decoded, and the raw text stays.
  SecurityConfig no_context = security();
  no_context.context_detection = false;
  EXPECT_EQ(SecretRedactor(no_context, InvalidPatternReport::Silent).redact_content(cases[0].input).text,
            cases[0].input);
}

// Over secrets of every built-in kind, written plainly and with JSON escapes,
// in plain text and in JSON of several shapes: no secret comes out readable,
// and redacting the output again changes nothing.
TEST(SecretRedactor, RedactingTwiceChangesNothingAndNoSecretSurvives) {
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJ_adQssw5c-Ok";
  const std::vector<std::string> secrets = {
      "AKIAIOSFODNN7EXAMPLE",
      "aws_secret_access_key=" + kAwsSecret,
      "ghp_" + alnum(36),
      "github_pat_" + alnum(22) + "_" + alnum(59, 1),
      jwt,
      "sk-" + alnum(48),
      "sk-ant-api03-" + alnum(40),
      "AIza" + alnum(35),
      "xoxb-1234567890-1234567890123-" + alnum(24),
      "https://hooks.slack.com/services/T0123ABCD/B0123ABCD9/" + alnum(24),
      "HEROKU_API_KEY=01234567-89ab-cdef-0123-456789abcdef",
      "api_key: " + alnum(24),
  };
  const SecretRedactor redactor(security({"internal-[0-9]{4}"}), InvalidPatternReport::Silent);
  for (const std::string& secret : secrets) {
    for (const std::string& spelled : {secret, escape_slashes(secret), escape_first(secret),
                                       escape_first(escape_slashes(secret))}) {
      // Plain text is not decoded: escapes there stay as they are.
      const std::string plain = "see " + spelled + " here";
      const std::vector<std::string> json_inputs = {
          R"({"a": ")" + spelled + R"(", "token": "t"})",
          "[\n  \"" + spelled + "\",\n  {\"b\": [\"x " + spelled + " y\"]}\n]",
          R"({"note": "internal-1234 )" + spelled + R"("})",
      };
      for (const std::string& input : json_inputs) {
        SCOPED_TRACE(input);
        const std::string once = redactor.redact_content(input).text;
        EXPECT_EQ(redactor.redact_content(once).text, once);
        // Not even the last 20 characters of the secret's value are left.
        EXPECT_EQ(once.find(secret.substr(secret.size() - 20)), std::string::npos) << once;
      }
      const std::string once = redactor.redact_content(plain).text;
      EXPECT_EQ(redactor.redact_content(once).text, once);
      EXPECT_EQ(once.find(secret), std::string::npos) << once;
    }
  }
}

TEST(SecretRedactor, WalksJsonInSortedKeyOrderDepthFirst) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const RedactionResult result = redactor.redact_content(R"({
    "pem": 42, "jwt": null, "bearer": {"token": "inner"},
    "b": [{"token": "t1"}, {"x": {"password": "pw", "db_password": true}}],
    "a": {"secret": "s\u00e9"}, "Password": "keep", "token": ["list", "stays"]
  })");
  EXPECT_EQ(result.text, R"({"Password":"keep","a":{"secret":"[REDACTED]"},"b":[{"token":"[REDACTED]"},)"
                         R"({"x":{"db_password":true,"password":"[REDACTED]"}}],"bearer":{"token":"[REDACTED]"},)"
                         R"("jwt":null,"pem":42,"token":["list","stays"]})");
  struct Expected {
    std::string label;
    std::uint64_t length;
  };
  const std::vector<Expected> expected = {
      {"field: secret", 3}, {"field: token", 2}, {"field: password", 2}, {"field: token", 5}};
  ASSERT_EQ(result.findings.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.findings[i].label, expected[i].label) << i;
    EXPECT_EQ(result.findings[i].length, expected[i].length) << i;
    EXPECT_EQ(result.findings[i].kind, FindingKind::Field);
  }
  EXPECT_EQ(result.field_count, 4u);
  EXPECT_EQ(result.match_count, 0u);
  EXPECT_EQ(result.finding_count, 4u);
}

TEST(SecretRedactor, AllThirtyEightSensitiveKeys) {
  const std::vector<std::string> keys = {"password",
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
                                         "consumer_secret"};
  ASSERT_EQ(keys.size(), 38u);
  for (const auto& key : keys) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
    std::string upper = key;
    upper[0] = static_cast<char>(upper[0] - 32);
    EXPECT_FALSE(is_sensitive_key(upper)) << upper;
  }
  for (const char* other : {"passwords", "user", "key", "api-key", ""}) EXPECT_FALSE(is_sensitive_key(other));
}

TEST(SecretRedactor, SwitchesAndPlainCases) {
  const std::string mixed = R"({"password": "pw", "id": "AKIAIOSFODNN7EXAMPLE"})";
  {
    SecurityConfig off = security();
    off.redaction_enabled = false;
    const RedactionResult result = SecretRedactor(off, InvalidPatternReport::Silent).redact_content(mixed);
    EXPECT_EQ(result.text, mixed);
    EXPECT_TRUE(result.findings.empty());
    EXPECT_EQ(result.finding_count + result.match_count + result.field_count, 0u);
  }
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  {
    const RedactionResult result = redactor.redact_content(mixed);
    EXPECT_EQ(result.text, R"({"id":"[REDACTED]","password":"[REDACTED]"})");
    ASSERT_EQ(result.findings.size(), 2u);
    EXPECT_EQ(result.findings[0].label, "AWS Access Key ID");
    EXPECT_EQ(result.findings[0].length, 20u);
  }
  EXPECT_EQ(redactor.redact_content("").text, "");
  EXPECT_EQ(redactor.redact_content("x [REDACTED] [REDACTED]").match_count, 0u);
  EXPECT_EQ(redactor.redact_content("[1, {\"b\": 2, \"a\": 1}]\n").text, R"([1,{"a":1,"b":2}])");
  {
    SecurityConfig no_context = security();
    no_context.context_detection = false;
    const std::string pretty = "{\n  \"b\": 2,\n  \"password\": \"pw\"\n}";
    EXPECT_EQ(SecretRedactor(no_context, InvalidPatternReport::Silent).redact_content(pretty).text, pretty);
  }
  {
    SecurityConfig quiet = security();
    quiet.audit_log = false;
    const RedactionResult result = SecretRedactor(quiet, InvalidPatternReport::Silent).redact_content(mixed);
    EXPECT_EQ(result.text, R"({"id":"[REDACTED]","password":"[REDACTED]"})");
    EXPECT_TRUE(result.findings.empty());
    EXPECT_EQ(result.finding_count, 2u);
    EXPECT_EQ(result.match_count, 1u);
    EXPECT_EQ(result.field_count, 1u);
  }
}

TEST(SecretRedactor, FirstPatternInTableOrderReportsSharedCharacters) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  // The access-key identifier is replaced first, so the secret-key pattern no
  // longer finds its 40 characters.
  const RedactionResult result =
      redactor.redact_content("aws_secret_access_key=AKIAIOSFODNN7EXAMPLE" + std::string(20, 'x'));
  EXPECT_EQ(result.text, "aws_secret_access_key=[REDACTED]" + std::string(20, 'x'));
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].label, "AWS Access Key ID");
}

TEST(SecretRedactor, CustomPatternsRunLastAndBadOnesAreLeftOut) {
  std::vector<std::string> logged;
  log::Options options;
  options.capture = [&](log::Level level, std::string_view target, std::string_view message) {
    if (level == log::Level::Warn) logged.push_back(std::string(target) + ": " + std::string(message));
  };
  log::install(options);
  const SecretRedactor silent(security({"([unclosed"}), InvalidPatternReport::Silent);
  EXPECT_TRUE(logged.empty());
  const SecretRedactor redactor(security({"internal-[0-9]{4}", "([unclosed", "AKIA[A-Z0-9]+", "ID[0-9]+"}),
                                InvalidPatternReport::Warn);
  log::uninstall();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("tolvark_core::redaction: "), std::string::npos);
  EXPECT_NE(logged[0].find("'([unclosed'"), std::string::npos);

  const RedactionResult result = redactor.redact_content("internal-1234 ID77 AKIAIOSFODNN7EXAMPLE");
  EXPECT_EQ(result.text, "[REDACTED] [REDACTED] [REDACTED]");
  std::vector<std::string> labels;
  for (const auto& finding : result.findings) labels.push_back(finding.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"AWS Access Key ID", "Custom Pattern 1", "Custom Pattern 4"}));
  EXPECT_EQ(silent.patterns().size(), 15u);
  EXPECT_EQ(redactor.patterns().size(), 18u);
}

TEST(SecretRedactor, EmptyCustomMatchesMoveOnByOneCodePoint) {
  const SecretRedactor redactor(security({"x*"}), InvalidPatternReport::Silent);
  const std::string r(kRedacted);
  EXPECT_EQ(redactor.redact_content("ab\xC3\xA9xxc").text, r + "a" + r + "b" + r + "\xC3\xA9" + r + "c" + r);
  EXPECT_EQ(redactor.redact_content("").text, r);
}

}  // namespace
}  // namespace tolvark::redaction
