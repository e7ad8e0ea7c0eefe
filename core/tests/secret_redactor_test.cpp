#include "redaction/secret_redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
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

// `text` with its line breaks written as JSON escapes.
std::string json_escaped_newlines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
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
      {"Private Key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----\nnext",
       "[REDACTED]\nnext"},
      {"Private Key", "-----BEGIN  EC\tPRIVATE\nKEY-----", "[REDACTED]"},
      {"Private Key", "-----BEGIN\u00A0PRIVATE\u3000KEY-----\nbody", "[REDACTED]"},
      {"Private Key", "-----BEGIN PRIVATE KEY-----\nbody\nnot base64.", "[REDACTED]\nnot base64."},
      {"Private Key", "-----BEGIN PRIVATE KEY-----\n" + alnum(20) + " then prose", "[REDACTED] then prose"},
      {"Private Key", "-----BEGIN PRIVATE KEY-----\nA:1\n\n" + alnum(8) + "\nNote: kept", "[REDACTED]\nNote: kept"},
      {"", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----"},
      {"Private Key", "-----BEGIN DSA PRIVATE KEY-----", "[REDACTED]"},
      {"", "-----BEGIN CERTIFICATE-----\nMIIEow\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\nMIIEow\n-----END CERTIFICATE-----"},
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

// A private key is taken whole, whatever its label and wherever it stands:
// the BEGIN marker, the armor headers, every line of its body and the END
// marker, as one finding; without an END marker, through its last base64
// line (a carriage return ending it goes with it). What follows the block
// stays.
TEST(SecretPatterns, PrivateKeyBlocksAreTakenWhole) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::vector<std::string> labels = {"RSA PRIVATE KEY", "EC PRIVATE KEY",        "DSA PRIVATE KEY",
                                           "OPENSSH PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "PRIVATE KEY",
                                           "PGP PRIVATE KEY BLOCK"};
  const std::vector<std::string> body = {"MIIEowIBAAKCAQEA" + alnum(48, 1), alnum(40, 2) + "+/", "q0Zt" + alnum(20, 3) + "=="};
  for (const std::string& label : labels) {
    for (const std::string& line_end : {std::string("\n"), std::string("\r\n")}) {
      for (bool headers : {false, true}) {
        for (bool end_marker : {true, false}) {
          std::string block = "-----BEGIN " + label + "-----" + line_end;
          if (headers) block += "Proc-Type: 4,ENCRYPTED" + line_end + "DEK-Info: AES-128-CBC,0A1B2C" + line_end + line_end;
          for (const std::string& line : body) block += line + line_end;
          if (end_marker) block += "-----END " + label + "-----";
          const std::string escaped = json_escaped_newlines(block);
          struct Shape {
            std::string name;
            std::string input;
            std::string output;
          };
          const std::vector<Shape> shapes = {
              {"plain", "key:\n" + block + "\ntail.", "key:\n[REDACTED]" + std::string(end_marker ? "" : "\n") + "\ntail."},
              {"json string", R"({"k": ")" + escaped + R"(", "n": 1})", end_marker ? R"({"k":"[REDACTED]","n":1})" : ""},
              {"escaped in a log line", "log k=\"" + escaped + "\" done", end_marker ? "log k=\"[REDACTED]\" done" : ""},
          };
          for (const Shape& shape : shapes) {
            SCOPED_TRACE(label + " / " + shape.name + (headers ? " / headers" : "") + (end_marker ? "" : " / no end"));
            const RedactionResult result = redactor.redact_content(shape.input);
            if (!shape.output.empty()) {
              EXPECT_EQ(result.text, shape.output);
            }
            for (const std::string& line : body) EXPECT_EQ(result.text.find(line.substr(0, 16)), std::string::npos) << result.text;
            EXPECT_EQ(result.text.find("DEK-Info"), std::string::npos) << result.text;
            EXPECT_EQ(result.text.find("PRIVATE"), std::string::npos) << result.text;
            EXPECT_EQ(result.match_count, 1u) << result.text;
            EXPECT_EQ(redactor.redact_content(result.text).text, result.text);
          }
        }
      }
    }
  }
}

// A private key whose lines are the strings of a JSON list (a whole result,
// in a log line, quoted a level down) is one secret across those strings and
// goes whole; the JSON stays JSON. A BEGIN and an END marker whose span would
// cross a key are left to the walk of each string instead.
TEST(SecretPatterns, PrivateKeyLinesAsTheStringsOfAJsonList) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string body = "MIIEowIBAAKCAQEA" + alnum(48, 1);
  const std::string list = R"(["-----BEGIN RSA PRIVATE KEY-----", ")" + body + R"(", "-----END RSA PRIVATE KEY-----"])";
  std::string quoted_list;
  json::write_string(list, quoted_list);
  struct Case {
    std::string name;
    std::string input;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"whole result", list, R"(["[REDACTED]"])"},
      {"in an object", R"({"lines": )" + list + R"(, "n": 1})", R"({"lines":["[REDACTED]"],"n":1})"},
      {"in a log line", "read: " + list + " ok", R"(read: ["[REDACTED]"] ok)"},
      {"quoted a level down", R"({"out": )" + quoted_list + "}", R"({"out":"[\"[REDACTED]\"]"})"},
      {"across a key", R"({"a": "-----BEGIN RSA PRIVATE KEY-----", ")" + body + R"( -----END RSA PRIVATE KEY-----": 1})",
       R"({")" + body + R"( -----END RSA PRIVATE KEY-----":1,"a":"[REDACTED]"})"},
  };
  // With custom patterns beside the built-in ones, too.
  SecurityConfig with_custom = security();
  for (int i = 0; i < 20; ++i) with_custom.custom_patterns.push_back("zz" + std::to_string(i) + "qq");
  const SecretRedactor custom_redactor(with_custom, InvalidPatternReport::Silent);
  for (const SecretRedactor* r : {&redactor, &custom_redactor}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (r == &redactor ? "" : " / custom patterns"));
      const RedactionResult result = r->redact_content(c.input);
      EXPECT_EQ(result.text, c.output);
      if (c.name != "across a key") EXPECT_EQ(result.text.find(body.substr(0, 16)), std::string::npos);
      if (c.input.front() == '[' || c.input.front() == '{') {
        EXPECT_TRUE(json::parse_json(result.text).ok()) << result.text;
      }
    }
  }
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
    // The decoded secret is found before the fields, and counted.
    EXPECT_EQ(result.findings.front().label, c.label);
    EXPECT_EQ(result.findings.front().length, c.length);
    EXPECT_EQ(result.findings.front().kind, FindingKind::Pattern);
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
  std::vector<std::string_view> labels;
  for (const auto& finding : result.findings) labels.push_back(finding.label);
  EXPECT_EQ(labels, (std::vector<std::string_view>{"AWS Access Key ID", "Custom Pattern 1", "Custom Pattern 4"}));
  EXPECT_EQ(silent.patterns().size(), 15u);
  EXPECT_EQ(redactor.patterns().size(), 18u);
}

// A finding names its pattern or field without holding the redactor: the
// result stays readable after the redactor that made it is gone.
TEST(SecretRedactor, FindingsOutliveTheirRedactor) {
  RedactionResult result;
  {
    const SecretRedactor redactor(security({"internal-[0-9]{4}"}), InvalidPatternReport::Silent);
    result = redactor.redact_content(R"({"password":"x","note":"internal-1234 AKIAIOSFODNN7EXAMPLE"})");
  }
  std::vector<std::string> labels;
  for (const auto& finding : result.findings) labels.emplace_back(finding.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"AWS Access Key ID", "Custom Pattern 1", "field: password"}));
}

TEST(SecretRedactor, EmptyCustomMatchesMoveOnByOneCodePoint) {
  const SecretRedactor redactor(security({"x*"}), InvalidPatternReport::Silent);
  const std::string r(kRedacted);
  EXPECT_EQ(redactor.redact_content("ab\xC3\xA9xxc").text, r + "a" + r + "b" + r + "\xC3\xA9" + r + "c" + r);
  EXPECT_EQ(redactor.redact_content("").text, r);
}

}  // namespace
}  // namespace tolvark::redaction

namespace tolvark::redaction {
namespace {

const std::string kKeyId = "AKIAIOSFODNN7EXAMPLE";
const std::string kKeyIdEscaped = R"(AKIA\u0049OSFODNN7EXAMPLE)";

struct TextCase {
  std::string name;
  std::string input;
  std::string output;
};

void expect_outputs(const SecretRedactor& redactor, const std::vector<TextCase>& cases) {
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = redactor.redact_content(c.input).text;
    EXPECT_EQ(once, c.output);
    EXPECT_EQ(redactor.redact_content(once).text, once);
  }
}

// A JSON encoder writes a quote inside a string as \", which the patterns'
// optional quotes never saw in the raw text; each string is now matched as
// it reads once decoded.
TEST(SecretRedactor, QuotedSecretsInsideJsonStrings) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  expect_outputs(redactor, {
      {"generic key", R"({"content": "API_KEY=\"abcdefghijklmnopqrstuvwx12\""})", R"({"content":"[REDACTED]"})"},
      {"aws secret", R"({"content": "AWS_SECRET_ACCESS_KEY=\")" + kAwsSecret + R"(\"\nnext"})",
       R"({"content":"[REDACTED]\nnext"})"},
      {"heroku", R"({"content": "heroku_api_key: \"abcdefghijklmnopqrstuvwxyz\""})", R"({"content":"[REDACTED]"})"},
      {"pem marker with tabs", R"({"key": "-----BEGIN\tRSA\tPRIVATE KEY-----\nMIIE"})", R"({"key":"[REDACTED]"})"},
      {".env file", R"(["A=1\nAPI_KEY=\"abcdefghijklmnopqrstuvwx12\"\nB=2\n"])", R"(["A=1\n[REDACTED]\nB=2\n"])"},
  });
  // The same result through the per-call routine's redaction.
  const RedactionResult result = redactor.redact_content(R"({"content": "API_KEY=\"abcdefghijklmnopqrstuvwx12\""})");
  EXPECT_EQ(result.match_count, 1u);
  ASSERT_EQ(result.findings.size(), 1u);
  EXPECT_EQ(result.findings[0].label, "Generic API Key");
  EXPECT_EQ(result.findings[0].length, 36u);
}

// A match can no longer run from one string into the next or begin inside
// an escape, so the JSON stays valid and the field walk always runs.
TEST(SecretRedactor, PatternsStayInsideOneJsonString) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  expect_outputs(redactor, {
      {"heroku across a quote", R"({"heroku_app":"auth=abcdefghijklmnopqrstuvwxyz","password":"hunter2"})",
       R"({"heroku_app":"auth=abcdefghijklmnopqrstuvwxyz","password":"[REDACTED]"})"},
      {"match from inside an escape", R"({"a":"\u00aapi_key=abcdefghijklmnopqrstu","password":"hunter2"})",
       "{\"a\":\"\xC2\xAApi_key=abcdefghijklmnopqrstu\",\"password\":\"[REDACTED]\"}"},
      {"two keys that redact alike", "{\"" + kKeyIdEscaped + "\":1,\"AKIA\\u0049OSFODNN7EXAMPLF\":2}",
       R"x({"[REDACTED]":1,"[REDACTED] (2)":2})x"},
      {"a redacted key meets a key already so named", "{\"[REDACTED]\":0,\"" + kKeyId + "\":{\"" + kKeyId + "\":1}}",
       R"x({"[REDACTED]":0,"[REDACTED] (2)":{"[REDACTED]":1}})x"},
      {"secret in a key and its value", "{\"" + kKeyId + "\":\"token " + kKeyIdEscaped + "\"}",
       R"({"[REDACTED]":"token [REDACTED]"})"},
  });
}

// Text that is not one JSON value: lines that are JSON values are walked
// like JSON, the rest is matched as written and with its escapes decoded.
// JSON that the reader refuses only for its depth or number limits is
// walked too, keeping its layout.
TEST(SecretRedactor, EscapedSecretsOutsideOneJsonValue) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string deep = std::string(200, '[') + "{\"id\":\"" + kKeyIdEscaped + "\",\"password\":\"pw\"}" +
                           std::string(200, ']');
  const std::string deep_out =
      std::string(200, '[') + R"({"id":"[REDACTED]","password":"[REDACTED]"})" + std::string(200, ']');
  expect_outputs(redactor, {
      {"ndjson", "{\"id\": \"" + kKeyIdEscaped + "\"}\n{\"password\": \"pw\", \"n\": 1}\n",
       "{\"id\": \"[REDACTED]\"}\n{\"password\": \"[REDACTED]\", \"n\": 1}\n"},
      {"ndjson among log lines",
       "start\n  {\"url\": \"https:\\/\\/hooks.slack.com\\/services\\/T12345678\\/B12345678\\/abcdefghijklmnopqrstuvwx\"}\r\nend",
       "start\n  {\"url\": \"[REDACTED]\"}\r\nend"},
      {"json in a log line", "2025-01-01 INFO sent {\"id\":\"" + kKeyIdEscaped + "\",\"password\":\"pw\"} ok",
       "2025-01-01 INFO sent {\"id\":\"[REDACTED]\",\"password\":\"[REDACTED]\"} ok"},
      {"escaped quote in a log line", R"(env: {"line": "API_KEY=\"abcdefghijklmnopqrstuvwx12\""})",
       R"(env: {"line": "[REDACTED]"})"},
      {"escaped backslash is not an escape's start", R"(path C:\\u0041KIAIOSFODNN7EXAMPLE)",
       R"(path C:\\u0041KIAIOSFODNN7EXAMPLE)"},
      {"nested deeper than the reader takes", deep, deep_out},
      {"two keys that redact alike, nested deeper than the reader takes",
       std::string(200, '[') + "{\"AKIA\\u0049OSFODNN7EXAMPLF\": 1, \"" + kKeyId + "\": 2}" + std::string(200, ']'),
       std::string(200, '[') + R"x({"[REDACTED] (2)": 1, "[REDACTED]": 2})x" + std::string(200, ']')},
      {"a redacted key meets a key already so named, nested deeper than the reader takes",
       std::string(200, '[') + "{\"[REDACTED]\":0,\"" + kKeyIdEscaped + "\":{\"" + kKeyId + "\":1,\"[REDACTED]\":2,\"[REDACTED] (2)\":3}}" +
           std::string(200, ']'),
       std::string(200, '[') + R"x({"[REDACTED]":0,"[REDACTED] (2)":{"[REDACTED] (3)":1,"[REDACTED]":2,"[REDACTED] (2)":3}})x" +
           std::string(200, ']')},
      {"a number beyond the double range", "{\"n\": 1e999, \"id\": \"" + kKeyIdEscaped + "\", \"token\": \"t\"}",
       R"({"id":"[REDACTED]","n":1e999,"token":"[REDACTED]"})"},
      {"a lone surrogate elsewhere", "{\"s\": \"\\ud800\", \"id\": \"" + kKeyIdEscaped + "\"}",
       R"({"id":"[REDACTED]","s":"\ud800"})"},
      {"plain secret in plain text", "x " + kKeyId + " y", "x [REDACTED] y"},
      // The raw match takes in the quotes that kept the line from being
      // JSON; the line is then walked, field rule included.
      {"a line that a replacement makes JSON", "log\n{\"password\":\"jwt API_KEY=\"abcdefghijklmnopqrstuvwx12\"x\"}",
       "log\n{\"password\":\"[REDACTED]\"}"},
  });
  // One finding per match, as for plain text.
  const RedactionResult result = redactor.redact_content("{\"id\": \"" + kKeyIdEscaped + "\"}\nplain " + kKeyId);
  EXPECT_EQ(result.match_count, 2u);
  ASSERT_EQ(result.findings.size(), 2u);
  EXPECT_EQ(result.findings[0].length, 20u);
  EXPECT_EQ(result.findings[1].length, 20u);
}

// A decoded JSON string gets what a plain text gets: the patterns, the
// decoded-escape view, and a walk when it is JSON itself (the walk keeps
// its layout); a text that is JSON but for a byte-order mark or raw control
// characters is walked as JSON; numbers keep the text they were written with.
TEST(SecretRedactor, JsonInsideJsonStringsAndNearJson) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string hook = "https:\\\\/\\\\/hooks.slack.com\\\\/services\\\\/T0123ABCD\\\\/B0123ABCD9\\\\/" + alnum(24);
  expect_outputs(redactor, {
      {"escaped json in mcp content",
       R"({"content":[{"type":"text","text":"log {\"url\":\")" + hook + R"(\"}"}]})",
       R"({"content":[{"text":"log {\"url\":\"[REDACTED]\"}","type":"text"}]})"},
      {"escape inside a decoded string", R"({"stdout":"API_KEY=\\u0061bcdefghijklmnopqrstuvwx12"})",
       R"({"stdout":"[REDACTED]"})"},
      {"field rule inside json held in a string", R"({"stdout":"{\"password\": \"pw\", \"n\": 1}"})",
       R"({"stdout":"{\"password\": \"[REDACTED]\", \"n\": 1}"})"},
      {"json held in a string keeps its layout", R"({"stdout":"{\"b\": 1.50, \"a\": 2}"})",
       R"({"stdout":"{\"b\": 1.50, \"a\": 2}"})"},
      {"ndjson held in a string", R"({"out":"{\"id\": \"AKIAIOSFODNN7EXAMPLE\"}\n{\"token\": \"t\"}\n"})",
       R"({"out":"{\"id\": \"[REDACTED]\"}\n{\"token\": \"[REDACTED]\"}\n"})"},
      {"two levels of quoting", R"(["{\"x\": \"{\\\"k\\\": \\\"AKIAIOSFODNN7EXAMPLE\\\"}\"}"])",
       R"(["{\"x\": \"{\\\"k\\\": \\\"[REDACTED]\\\"}\"}"])"},
      {"a string that is a json string holding json",
       R"(["\"{\\\"k\\\": \\\"AKIA\\\\u0049OSFODNN7EXAMPLE\\\"}\""])",
       R"(["\"{\\\"k\\\": \\\"[REDACTED]\\\"}\""])"},
      {"the same between blanks", R"({"out": " \"{\\\"k\\\": \\\"AKIA\\\\u0049OSFODNN7EXAMPLE\\\"}\"\n"})",
       R"({"out":" \"{\\\"k\\\": \\\"[REDACTED]\\\"}\"\n"})"},
      {"byte-order mark", "\xEF\xBB\xBF{\"password\": \"hunter2\", \"n\": 1.0}",
       "\xEF\xBB\xBF{\"password\": \"[REDACTED]\", \"n\": 1.0}"},
      {"raw tab, keys that redact alike",
       "{\"a\":\"x\ty\",\"AKIAIOSFODNN7EXAMPLE\":\"two\",\"AKIAIOSFODNN7EXAMPLF\":\"three\",\"password\":\"hunter2\"}",
       "{\"a\":\"x\ty\",\"[REDACTED]\":\"two\",\"[REDACTED] (2)\":\"three\",\"password\":\"[REDACTED]\"}"},
      {"numbers as written",
       R"({"b": 123456789012345678901234567890, "a": [18446744073709551616, -0, 1e400, 1.0, 0.1e-999]})",
       R"({"a":[18446744073709551616,-0,1e400,1.0,0.1e-999],"b":123456789012345678901234567890})"},
  });
}

// `text` as the value of a member of an object, that object's text as the
// value of another, and so on, `levels` times; each object written compact
// with sorted keys, so that redaction keeps the layout of every level.
std::string quoted_levels(std::string text, std::size_t levels) {
  for (std::size_t i = 0; i < levels; ++i) {
    std::string quoted;
    json::write_string(text, quoted);
    text = "{\"n\":1,\"v\":" + quoted + "}";  // compact already
  }
  return text;
}

// Caught in plain text, caught inside JSON strings at every level of quoting
// that is walked; beyond it the text still comes back whole and stable.
TEST(SecretRedactor, SecretsAreCaughtAtEveryLevelOfQuoting) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  for (const std::string& plain : {"k=" + kKeyId, std::string(R"({"password":"hunter2"})"),
                                   "API_KEY=\"" + alnum(24) + "\""}) {
    for (std::size_t levels = 1; levels <= kMaxQuotingDepth + 2; ++levels) {
      SCOPED_TRACE(plain + " at " + std::to_string(levels));
      const std::string input = quoted_levels(plain, levels);
      const std::string once = redactor.redact_content(input).text;
      if (levels <= kMaxQuotingDepth) {
        EXPECT_EQ(once, quoted_levels(redactor.redact_content(plain).text, levels));
      }
      EXPECT_TRUE(json::parse_json(once).ok()) << once;
      EXPECT_EQ(redactor.redact_content(once).text, once);
    }
  }
}

// JSON quoted inside JSON `secrets.size()` levels deep, `innermost` at the
// bottom. In the TextAfter shape each level is `{"k": "<next level>"} x`
// and a line holding that level's secret, so no level is one JSON value; in
// the WholeJson shape each level is an object holding the next level and
// that level's secret. `secrets[0]` stands in the outermost text.
enum class Shape { TextAfter, WholeJson };

std::string quoted_with_secrets(const std::vector<std::string>& secrets, const std::string& innermost, Shape shape) {
  std::string text = innermost;
  for (std::size_t level = secrets.size(); level-- > 0;) {
    std::string quoted;
    json::write_string(text, quoted);
    text = shape == Shape::TextAfter ? "{\"k\": " + quoted + "} x\n" + secrets[level]
                                     : "{\"k\": " + quoted + ", \"s\": \"" + secrets[level] + "\"}";
  }
  return text;
}

// Each level of quoting from 1 to 9 holds a secret of its own, written so
// that only the text of that level shows it (its prefix or its quotes are
// escapes there): every one is caught once, at every level that is walked
// and the one below, whatever the shape; JSON in gives JSON out.
TEST(SecretRedactor, ASecretAtEachLevelOfQuoting) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  for (Shape shape : {Shape::TextAfter, Shape::WholeJson}) {
    for (std::size_t levels = 1; levels <= kMaxQuotingDepth + 1; ++levels) {
      SCOPED_TRACE(std::to_string(levels) + (shape == Shape::TextAfter ? " levels, text after" : " levels, json"));
      std::vector<std::string> secrets;
      std::vector<std::string> bodies;  // what must not come out
      for (std::size_t level = 0; level < levels; ++level) {
        bodies.push_back(alnum(36, level + 1));
        secrets.push_back(level % 2 == 0 ? "ghp\\u005f" + bodies.back()
                                         : "API_KEY=\\\"" + bodies.back().substr(0, 24) + "\\\"");
        if (level % 2 == 1) bodies.back().resize(24);
      }
      bodies.push_back(alnum(36, 40));
      const std::string input = quoted_with_secrets(secrets, "token ghp_" + bodies.back(), shape);
      const RedactionResult result = redactor.redact_content(input);
      for (const std::string& body : bodies) EXPECT_EQ(result.text.find(body), std::string::npos) << body;
      EXPECT_EQ(result.match_count, levels + 1) << result.text;
      EXPECT_EQ(redactor.redact_content(result.text).text, result.text);
      if (shape == Shape::WholeJson) {
        EXPECT_TRUE(json::parse_json(result.text).ok()) << result.text;
      }
    }
  }
}

// A log line that carries JSON whose string holds JSON: the line's JSON is
// walked as any JSON, so a quoted secret two levels down is caught as it is
// in the same payload alone, and the line keeps its layout.
TEST(SecretRedactor, QuotedSecretsTwoLevelsDownInALogLine) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::vector<std::string> payloads = {
      "API_KEY=\"" + alnum(24) + "\"",
      "aws_secret_access_key=\"" + kAwsSecret + "\"",
      "HEROKU_API_KEY=\"01234567-89ab-cdef-0123-456789abcdef\"",
  };
  // `inner` as a string of an object in a log line.
  auto log_line = [](const std::string& inner) {
    std::string quoted;
    json::write_string(inner, quoted);
    return "2025-01-01T10:00:00Z INFO tool result {\"stdout\": " + quoted + ", \"code\": 0} done";
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload);
    ASSERT_EQ(redactor.redact_content(payload).text, "[REDACTED]");
    std::string env;
    json::write_string(payload, env);
    const std::string line = log_line("{\"env\": " + env + "}");
    const std::string expected = log_line("{\"env\": \"[REDACTED]\"}");
    for (const auto& [input, output] : std::vector<std::pair<std::string, std::string>>{
             {line, expected}, {"start\n" + line + "\r\nend", "start\n" + expected + "\r\nend"}}) {
      EXPECT_EQ(redactor.redact_content(input).text, output);
      EXPECT_EQ(redactor.redact_content(output).text, output);
    }
  }
}

// `text` with each lone surrogate escape made an ordinary one, so that the
// reader, which refuses lone surrogates, can say whether the rest is JSON.
// An escaped backslash before one stays valid JSON either way.
std::string with_lone_surrogates_plain(std::string text) {
  for (std::size_t at = text.find("\\u"); at != std::string::npos; at = text.find("\\u", at + 1)) {
    if (at + 6 <= text.size() && (text[at + 2] | 0x20) == 'd' &&
        std::string_view("89abcdefABCDEF").find(text[at + 3]) != std::string_view::npos) {
      text.replace(at + 2, 4, "0058");
    }
  }
  return text;
}

// JSON that the grammar takes, with lone surrogate escapes in keys, values
// and strings that hold JSON: walked like any JSON, each such escape kept,
// no replacement past a string's closing quote, valid JSON out.
TEST(SecretRedactor, LoneSurrogatesAnywhereInJson) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  expect_outputs(redactor, {
      {"in a value beside a field", R"({"files": ["report\udcff.txt"], "db_password": "hunter2secret"})",
       R"({"db_password":"[REDACTED]","files":["report\udcff.txt"]})"},
      {"beside json held in a string", R"({"s": "\ud800", "out": "{\"api_key\": \"hunter2secret\"}"})",
       R"({"out":"{\"api_key\": \"[REDACTED]\"}","s":"\ud800"})"},
      {"beside keys that redact alike",
       "{\"\\ud800\": 0, \"" + kKeyId + "\": 1, \"AKIA\\u0049OSFODNN7EXAMPLF\": 2}",
       R"x({"[REDACTED]":1,"[REDACTED] (2)":2,"\ud800":0})x"},
      {"a quote that must not be taken", R"({"x":"\ud800","k":"API_KEY=\"abcdefghijklmnopqrstuvwx12"})",
       R"({"k":"[REDACTED]","x":"\ud800"})"},
      {"in a key beside a secret", "{\"\\udc80" + kKeyId + "\": \"\\uDFFF\"}", R"({"\udc80[REDACTED]":"\udfff"})"},
      {"around a secret", "[\"\\ud800" + kKeyId + "\\udc00\"]", R"(["\ud800[REDACTED]\udc00"])"},
      {"escaped in json held in a string", R"(["{\"s\": \"\\ud800\", \"token\": \"t\"}"])",
       R"(["{\"s\": \"\\ud800\", \"token\": \"[REDACTED]\"}"])"},
      {"raw in json held in a string", R"(["{\"s\": \"\ud800\", \"token\": \"t\"}"])",
       R"(["{\"s\": \"\ud800\", \"token\": \"[REDACTED]\"}"])"},
      {"json in a log line", R"(log {"s": "\ud800", "k": "API_KEY=\"abcdefghijklmnopqrstuvwx12"} end)",
       R"(log {"s": "\ud800", "k": "[REDACTED]"} end)"},
      {"json lines", "{\"s\": \"\\udbff\"}\n{\"password\": \"pw\"}", "{\"s\": \"\\udbff\"}\n{\"password\": \"[REDACTED]\"}"},
  });
}

// `text` written inside a JSON string by an encoder of the given style.
enum class Escaping { Plain, Quotes, Slashes, LowerUnicode, UpperUnicode, AllUnicode };

std::string json_escaped(std::string_view text, Escaping style) {
  static constexpr char kLower[] = "0123456789abcdef";
  static constexpr char kUpper[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '/' && style == Escaping::Slashes) {
      out += "\\/";
    } else if ((style == Escaping::AllUnicode || ((style == Escaping::LowerUnicode || style == Escaping::UpperUnicode) &&
                                                  i % 3 == 1)) && c < 0x80) {
      const char* digits = style == Escaping::UpperUnicode ? kUpper : kLower;
      out += "\\u00";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether `text` is JSON by the grammar, lone surrogate escapes included.
bool is_json(const std::string& text) { return json::parse_json(with_lone_surrogates_plain(text)).ok(); }

// Over every built-in kind, written plain and JSON-escaped in each way an
// encoder writes, as a value and as a key, with a character outside the
// basic plane (a surrogate pair) or a lone surrogate beside it, in keys,
// values and strings that hold JSON: a secret caught in plain text is caught
// inside a JSON string, valid JSON gives valid JSON, redacting again changes
// nothing, and a sensitive field at any depth is replaced.
TEST(SecretRedactor, PropertiesOverEveryKindAndEscaping) {
  const SecretRedactor redactor(security(), InvalidPatternReport::Silent);
  const std::string jwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJ_adQssw5c-Ok";
  const std::vector<std::string> secrets = {
      kKeyId,
      "aws_secret_access_key=\"" + kAwsSecret + "\"",
      "ghp_" + alnum(36),
      "github_pat_" + alnum(22) + "_" + alnum(59, 1),
      "gho_" + alnum(36),
      "ghr_" + alnum(76),
      jwt,
      "-----BEGIN\tEC PRIVATE KEY-----",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n" + alnum(64) + "\n-----END OPENSSH PRIVATE KEY-----",
      "-----BEGIN ENCRYPTED PRIVATE KEY-----\r\nMIIFHDBOBgkqhkiG9w0BBQ0w\r\n-----END ENCRYPTED PRIVATE KEY-----",
      "-----BEGIN DSA PRIVATE KEY-----\nMIIBuwIBAAKBgQD" + alnum(40),  // no END marker
      "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0B\n-----END PRIVATE KEY-----",
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: DES-EDE3-CBC,AB12\n\nMIIE" + alnum(40) +
          "\n-----END RSA PRIVATE KEY-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----\nVersion: 1\n\nlQOYBF" + alnum(40) + "\n=ab12\n-----END PGP PRIVATE KEY BLOCK-----",
      "sk-" + alnum(48),
      "sk-ant-api03-" + alnum(40),
      "AIza" + alnum(35),
      "xoxb-1234567890-1234567890123-" + alnum(24),
      "https://hooks.slack.com/services/T0123ABCD/B0123ABCD9/" + alnum(24),
      "heroku_api_key: \"01234567-89ab-cdef-0123-456789abcdef\"",
      "API_KEY='" + alnum(24) + "'",
  };
  ASSERT_EQ(secrets.size(), 21u);
  const std::vector<Escaping> styles = {Escaping::Plain,        Escaping::Quotes,       Escaping::Slashes,
                                        Escaping::LowerUnicode, Escaping::UpperUnicode, Escaping::AllUnicode};
  // A pair, a lone high and a lone low surrogate, one per escaping style in
  // turn.
  const std::vector<std::string> besides = {"\\ud83d\\ude00", "\\ud800", "\\uDC80"};
  for (const std::string& secret : secrets) {
    const std::string plain = redactor.redact_content("see " + secret + " here").text;
    ASSERT_EQ(plain, "see [REDACTED] here") << secret;
    for (std::size_t s = 0; s < styles.size(); ++s) {
      const Escaping style = styles[s];
      const std::string& beside = besides[s % besides.size()];
      const std::string spelled = json_escaped("see " + secret + " here", style);
      std::vector<std::string> inputs = {
          "{\"a\": \"" + spelled + "\", \"e\": \"" + beside + "\"}",
          "[[{\"" + spelled + "\": [1, \"" + beside + "\"], \"" + beside + "k\": 2}]]",
          "{\"d\": {\"e\": [\"" + beside + spelled + "\"]}}",
      };
      // JSON text held in a JSON string, at one and two levels of quoting,
      // as a tool result shaped as MCP content and as captured output.
      const std::string inner =
          "{\"v\": \"" + spelled + "\", \"n\": 18446744073709551616, \"" + beside + "\": \"" + beside + "\"}";
      const std::string nested = "{\"content\":[{\"type\":\"text\",\"text\":\"" +
                                 json_escaped(inner, Escaping::Plain) + "\"}]}";
      inputs.push_back(nested);
      inputs.push_back("[\"" + json_escaped(nested, Escaping::Plain) + "\"]");
      inputs.push_back("{\"stdout\": \"" + json_escaped(inner + "\n[1]\n" + inner + "\n", Escaping::Plain) + "\"}");
      // The escape in the outer string: the JSON it holds has the surrogate
      // itself in a string.
      inputs.push_back("{\"text\": \"" + json_escaped("{\"v\": \"" + spelled + "\", \"b\": \"", Escaping::Plain) + beside +
                       json_escaped("\"}", Escaping::Plain) + "\"}");
      for (const std::string& input : inputs) {
        SCOPED_TRACE(input);
        ASSERT_TRUE(is_json(input));
        const std::string once = redactor.redact_content(input).text;
        EXPECT_TRUE(is_json(once)) << once;
        EXPECT_NE(once.find("see [REDACTED] here"), std::string::npos) << once;
        EXPECT_EQ(redactor.redact_content(once).text, once);
      }
      // JSON but for a byte-order mark or a raw tab: walked as JSON, every
      // member kept and the field rule applied, numbers as written.
      for (const std::string& input :
           {"\xEF\xBB\xBF{\"a\": \"" + spelled + "\", \"password\": \"hunter2\", \"n\": 123456789012345678901234567890}",
            "{\"t\": \"x\ty\", \"" + spelled + "\": 1, \"password\": \"hunter2\", \"n\": -0}"}) {
        SCOPED_TRACE(input);
        const std::string once = redactor.redact_content(input).text;
        EXPECT_NE(once.find("see [REDACTED] here"), std::string::npos) << once;
        EXPECT_EQ(once.find("hunter2"), std::string::npos) << once;
        EXPECT_TRUE(once.find("123456789012345678901234567890") != std::string::npos ||
                    once.find(": -0}") != std::string::npos)
            << once;
        EXPECT_EQ(redactor.redact_content(once).text, once);
      }
    }
  }
  // Sensitive fields at every depth, in JSON the reader takes and beyond.
  for (int depth : {0, 1, 5, 127, 128, 129, 300}) {
    SCOPED_TRACE(depth);
    const std::string input = std::string(static_cast<std::size_t>(depth), '[') +
                              R"({"password": "hunter2", "x": {"token": "t"}})" +
                              std::string(static_cast<std::size_t>(depth), ']');
    const std::string once = redactor.redact_content(input).text;
    EXPECT_EQ(once.find("hunter2"), std::string::npos) << once;
    EXPECT_EQ(once.find("\"t\""), std::string::npos) << once;
    EXPECT_EQ(redactor.redact_content(once).text, once);
  }
}

}  // namespace
}  // namespace tolvark::redaction
