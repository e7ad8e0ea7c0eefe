#include "redaction/builtin_patterns.h"

namespace tolvark::redaction {
namespace {

// The 25 Unicode White_Space characters; RE2's \s covers ASCII only.
constexpr std::string_view kWhiteSpace =
    R"([\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000}])";

// `word` with every ASCII letter written as a class of its two cases.
std::string nocase(std::string_view word) {
  std::string out;
  for (char c : word) {
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower >= 'a' && lower <= 'z') {
      out += '[';
      out += static_cast<char>(lower - 32);
      out += lower;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// Optional white space, ":" or "=", optional white space.
std::string assignment() {
  std::string ws(kWhiteSpace);
  return ws + "*[:=]" + ws + "*";
}

// `value`, optionally preceded by a single or double quote; a closing quote is
// taken only after an opening quote of the same kind, so a value that ends a
// JSON string leaves the string's own closing quote in place.
std::string quoted(std::string_view value) {
  std::string v(value);
  return "(?:\"" + v + "\"|'" + v + "'|[\"']?" + v + ")";
}

// The marker line of a PEM private-key block with the given edge word
// ("BEGIN" or "END"): any label of upper-case words that ends in PRIVATE KEY,
// and the OpenPGP armor's PRIVATE KEY BLOCK, with white space between words.
std::string private_key_marker(std::string_view edge) {
  const std::string ws(kWhiteSpace);
  return "-----" + std::string(edge) + ws + "+(?:[A-Z0-9]+" + ws + "+)*PRIVATE" + ws + "+KEY(?:" + ws + "+BLOCK)?-----";
}

// What may stand between the pieces of a private key whose lines were
// joined: white space, a line break or tab written as an escape (with any
// number of backslashes), an HTML line break, or the joint of a list or a
// sum of quoted strings (', ' or " + " ...), its quotes perhaps escaped.
std::string joined_key_separator() {
  const std::string ws(kWhiteSpace);
  const std::string quote = R"((?:\\*['"]))";
  return "(?:" + ws + R"(|\\+[nrt]|<[Bb][Rr])" + ws + "*/?>|" + quote + ws + "*[,+]?" + ws + "*" + quote + ")";
}

// A whole private-key block: the BEGIN marker, its armor headers (such as
// "Proc-Type: 4,ENCRYPTED"), its base64, then the END marker.
//
// When an END marker follows, the block runs to it through base64 and armor
// headers with anything joined_key_separator() takes between them, so a key
// whose lines were joined (by blanks, tabs, carriage returns, HTML line
// breaks, into one run, or as a list of quoted lines) is taken whole. None of
// these can hold "--", so an attempt never reads past the next marker.
//
// Without an END marker, the block ends with its last base64 line: a whole
// line, or a run of at least 16 base64 characters that other text follows on
// its line or that follows the block's separators. Lines are broken by line
// feeds or, where the block sits in a JSON string not decoded, by \n escapes
// (with any number of backslashes), so that the body never outlives its
// marker.
std::string private_key_block() {
  const std::string ws(kWhiteSpace);
  const std::string real_break = R"((?:\r?\n))";
  const std::string escaped_break = R"((?:(?:\\+r)?\\+n))";
  const std::string any_break = "(?:" + real_break + "|" + escaped_break + ")";
  const std::string base64 = R"((?:[A-Za-z0-9+/=]|\\+/))";
  const std::string separator = joined_key_separator();
  // A header's name and a one-word value, with single hyphens only.
  const std::string word = "[A-Za-z0-9+/=,._:@()]+(?:-[A-Za-z0-9+/=,._:@()]+)*";
  const std::string joined_header = "[A-Za-z][A-Za-z0-9]*(?:-[A-Za-z0-9]+)*:" + ws + "*" + word;
  const std::string to_end = "(?:" + separator + "|" + base64 + "|" + joined_header + ")*" + private_key_marker("END");
  const std::string header = R"([ \t]*[A-Za-z][A-Za-z0-9-]*:[^\r\n\\]*)";
  const std::string line = "(?:" + real_break + R"(+[ \t]*(?:)" + base64 + R"(+[ \t]*\r?(?m:$)|)" + base64 + "{16,})|" +
                           escaped_break + R"(+[ \t]*)" + base64 + "+|" + separator + "*" + base64 + "{16,})";
  const std::string truncated =
      "(?:" + any_break + header + ")*" + line + "*(?:" + any_break + R"(+[ \t]*)" + private_key_marker("END") + ")?";
  return private_key_marker("BEGIN") + "(?:" + to_end + "|" + truncated + ")";
}

std::vector<BuiltinPattern> make_patterns() {
  const std::string ws(kWhiteSpace);
  const std::string joint = "[_-]?";
  return {
      {"AWS Access Key ID", "AKIA[A-Z0-9]{16}", {{"AKIA", false, 0}}},
      {"AWS Secret Key",
       nocase("aws") + joint + nocase("secret") + joint + nocase("access") + joint + nocase("key") + assignment() +
           quoted("[A-Za-z0-9/+=]{40}"),
       {{"awssecret", true, 1}, {"aws_secret", true, 1}, {"aws-secret", true, 1}}},
      {"GitHub PAT", "ghp_[A-Za-z0-9]{36}", {{"ghp_", false, 0}}},
      {"GitHub Fine-Grained PAT", "github_pat_[A-Za-z0-9_]{82}", {{"github_pat_", false, 0}}},
      {"GitHub OAuth Token", "gho_[A-Za-z0-9]{36}", {{"gho_", false, 0}}},
      {"GitHub Refresh Token", "ghr_[A-Za-z0-9]{76}", {{"ghr_", false, 0}}},
      {"JWT Token", R"(eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)", {{"eyJ", false, 1}}, true},
      {kPrivateKeyLabel, private_key_block(), {{std::string(kPrivateKeyPrefix), false, 4}}},
      // The plain form stops at the first character that is not a letter or a
      // digit, so "sk-ant-..." is left to the next pattern.
      {"OpenAI API Key", "sk-(?:(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,}|[A-Za-z0-9]{20,})", {{"sk-", false, 1}}},
      {"Anthropic API Key", "sk-ant-[A-Za-z0-9_-]{20,}", {{"sk-ant-", false, 1}}},
      {"Google API Key", "AIza[A-Za-z0-9_-]{35}", {{"AIza", false, 1}}},
      {"Slack Bot Token", "xoxb-[0-9]{10,13}-[0-9]{10,13}-[A-Za-z0-9]{24}", {{"xoxb-", false, 2}}},
      {"Slack Webhook URL",
       R"(https://hooks\.slack\.com/services/T[A-Za-z0-9]{8,10}/B[A-Za-z0-9]{8,10}/[A-Za-z0-9]{24})",
       {{"https://hooks.slack.com/services/T", false, 7}}},
      {"Heroku API Key",
       nocase("heroku") + "(?:.*" + nocase("api") + ".*" + nocase("key") + "|.*" + nocase("auth") + ")" + assignment() +
           quoted("[A-Za-z0-9-]{20,}"),
       {{"heroku", true, 4}},
       true},
      {"Generic API Key",
       "(?:" + nocase("api") + joint + nocase("key") + "|" + nocase("api_secret") + ")" + assignment() +
           quoted("[A-Za-z0-9]{20,}"),
       {{"apikey", true, 2}, {"api_key", true, 2}, {"api-key", true, 2}, {"api_secret", true, 2}}},
  };
}

}  // namespace

const std::vector<BuiltinPattern>& builtin_patterns() {
  static const std::vector<BuiltinPattern> patterns = make_patterns();
  return patterns;
}

}  // namespace tolvark::redaction
