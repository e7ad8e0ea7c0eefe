// The prefiltered pattern pass against the plain one: one full search per
// pattern, in order, on generated texts crowded with prefixes, near misses,
// quotes, white space and earlier replacements.
#include "redaction/secret_patterns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "redaction/builtin_patterns.h"
#include "redaction/prefix_scanner.h"
#include "redaction/secret_redactor.h"
#include "tolvark/config.h"

namespace tolvark::redaction {
namespace {

class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : random_(seed) {}

  std::string text() {
    std::string out;
    const int pieces = pick(60) + 1;
    for (int i = 0; i < pieces; ++i) out += piece();
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string run(std::string_view alphabet, int max) {
    std::string out;
    const int n = pick(max) + 1;
    for (int i = 0; i < n; ++i) out += alphabet[pick(static_cast<int>(alphabet.size()))];
    return out;
  }

  // A word in random letter case.
  std::string mixed_case(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z' && pick(2)) c = static_cast<char>(c - 32);
    }
    return out;
  }

  // Exactly `n` characters of `alphabet`, give or take one.
  std::string about(std::string_view alphabet, int n) {
    std::string out;
    const int length = n + pick(3) - 1;
    for (int i = 0; i < length; ++i) out += alphabet[pick(static_cast<int>(alphabet.size()))];
    return out;
  }

  std::string white_space() {
    static const std::vector<std::string> kSpaces = {"", " ", "  ", "\t", "\n", "\u00A0", "\u3000", "\u2029"};
    return kSpaces[pick(static_cast<int>(kSpaces.size()))];
  }

  std::string assignment() { return white_space() + (pick(2) ? "=" : ":") + white_space(); }

  std::string quote() {
    static const std::vector<std::string> kQuotes = {"", "", "\"", "'"};
    return kQuotes[pick(static_cast<int>(kQuotes.size()))];
  }

  std::string joint() {
    static const std::vector<std::string> kJoints = {"", "_", "-", " "};
    return kJoints[pick(static_cast<int>(kJoints.size()))];
  }

  // Something shaped like one of the secrets, often a little off.
  std::string secret() {
    static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::string_view kKey = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/+=";
    static constexpr std::string_view kUrl = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
    static constexpr std::string_view kHeroku = "abcdefghijklmnopqrstuvwxyz0123456789-";
    static constexpr std::string_view kDigits = "0123456789";
    switch (pick(14)) {
      case 0: return "AKIA" + about(kUpper, 16);
      case 1:
        return mixed_case("aws") + joint() + mixed_case("secret") + joint() + mixed_case("access") + joint() +
               mixed_case("key") + assignment() + quote() + about(kKey, 40) + quote();
      case 2: return (pick(2) ? "ghp_" : "gho_") + about(kAlnum, 36);
      case 3: return "github_pat_" + about(kAlnum, 22) + "_" + about(kAlnum, 59);
      case 4: return "ghr_" + about(kAlnum, 76);
      case 5: return "eyJ" + about(kUrl, 10) + "." + about(kUrl, 20) + (pick(4) ? "." : "") + about(kUrl, 8);
      case 6: {
        static const std::vector<std::string> kKinds = {"", "RSA ", "EC ", "DSA ", "rsa "};
        const std::string& kind = kKinds[pick(5)];
        std::string block = "-----BEGIN" + white_space() + kind + "PRIVATE" + white_space() + "KEY-----";
        // Sometimes a body of joined lines and an END marker.
        for (int lines = pick(3); lines > 0; --lines) block += white_space() + about(kKey, 16);
        if (pick(2)) block += white_space() + "-----END " + kind + "PRIVATE KEY-----";
        return block;
      }
      case 7: {
        static const std::vector<std::string> kKinds = {"", "proj-", "svcacct-", "admin-", "ant-", "ant-api03-", "x-"};
        return "sk-" + kKinds[pick(7)] + about(pick(2) ? kAlnum : kUrl, 21);
      }
      case 8: return "AIza" + about(kUrl, 35);
      case 9: return "xoxb-" + about(kDigits, 12) + "-" + about(kDigits, 12) + "-" + about(kAlnum, 24);
      case 10:
        return "https://hooks.slack.com/services/T" + about(kAlnum, 9) + "/B" + about(kAlnum, 9) + "/" +
               about(kAlnum, 24);
      case 11:
        return mixed_case("heroku") + run(" _-.abc", 6) + (pick(2) ? mixed_case("api") + joint() + "key" : "auth") +
               assignment() + quote() + about(kHeroku, 21) + quote();
      case 12:
        return (pick(3) ? mixed_case("api") + joint() + mixed_case("key") : mixed_case("api_secret")) + assignment() +
               quote() + about(kAlnum, 21) + quote();
      default: return "{\"cmd\":\"export API_KEY=" + about(kAlnum, 24) + "\"}";
    }
  }

  std::string piece() {
    static const std::vector<std::string> kFragments = {
        "AKIA",        "aws",        "_secret",
        "-access",     "access",     "_key",
        "key",         "secret",     "ghp_",
        "github_pat_", "gho_",       "ghr_",
        "eyJ",         ".",          "-----BEGIN",
        " RSA",        " EC",        " PRIVATE",
        " KEY-----",   "sk-",        "sk-ant-",
        "proj-",       "svcacct-",   "admin-",
        "AIza",        "xoxb-",      "https://hooks.slack.com/services/T",
        "/B",          "/",          "heroku",
        "api",         "_api",       "auth",
        "api_secret",  "apikey",     "[REDACTED]",
        "[",           "]",          "=",
        ":",           " = ",        "\"",
        "'",           " ",          "\t",
        "\n",          "\r\n",       "\u00A0",
        "\u3000",      "\u2028",     "\u0085",
        "\xC3\xA9",    "\xFF",       "-",
        "_",           "internal-7", "-----END",
        "<br>",        "', '",
    };
    static constexpr std::string_view kAlnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr std::string_view kKeyChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/+=";
    switch (pick(6)) {
      case 0:
      case 1: {
        const std::string& fragment = kFragments[pick(static_cast<int>(kFragments.size()))];
        return pick(3) == 0 ? mixed_case(fragment) : fragment;
      }
      case 2: return secret();
      case 3: return run(kKeyChars, 45);
      default: return run(kAlnum, 25);
    }
  }

  std::mt19937 random_;
};

bool same_findings(const std::vector<RedactionFinding>& a, const std::vector<RedactionFinding>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].label != b[i].label || a[i].length != b[i].length || a[i].kind != b[i].kind) return false;
  }
  return true;
}

TEST(SecretPatternsFastPath, GivesExactlyTheSequentialResults) {
  const SecretPatterns patterns({"internal-[0-9]+", "(?i)z[0-9]{2}"}, InvalidPatternReport::Silent);
  ASSERT_EQ(patterns.size(), 17u);
  TextGenerator generator(20240611);
  std::map<std::string, int> matched;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = generator.text();
    std::vector<RedactionFinding> fast, plain;
    const std::string fast_text = patterns.redact(text, fast);
    const std::string plain_text = patterns.redact_sequentially(text, plain);
    ASSERT_EQ(fast_text, plain_text) << text;
    ASSERT_TRUE(same_findings(fast, plain)) << text;
    for (const auto& finding : fast) ++matched[std::string(finding.label)];
  }
  // The inputs reach every built-in pattern, so the comparison covers them all.
  for (const BuiltinPattern& builtin : builtin_patterns()) {
    EXPECT_GT(matched[std::string(builtin.name)], 0) << builtin.name;
  }
}

TEST(SecretPatternsFastPath, LongRunsOfOnePrefixGiveTheSequentialResults) {
  const SecretPatterns patterns({}, InvalidPatternReport::Silent);
  const std::vector<std::string> units = {
      "AKIA",
      "aws_secret_access_key ",
      "ghp_",
      "github_pat_",
      "eyJ",
      "eyJa.",
      "eyJa.b",
      "-----BEGIN ",
      "sk-",
      "sk-proj-",
      "sk-ant-",
      "AIza",
      "xoxb-1",
      "https://hooks.slack.com/services/T",
      "heroku ",
      "heroku api ",
      "herokuauth=",
      "api_key=",
      "apikey:\"",
      "api_secret",
      "heroku api key: 0123456789abcdefghijk ",
  };
  for (const std::string& unit : units) {
    std::string text;
    while (text.size() < 8192) text += unit;
    std::vector<RedactionFinding> fast, plain;
    EXPECT_EQ(patterns.redact(text, fast), patterns.redact_sequentially(text, plain)) << unit;
    EXPECT_TRUE(same_findings(fast, plain)) << unit;
  }
}

// Every position where a prefix of the group begins, by trying them all.
std::vector<std::vector<std::size_t>> naive_starts(std::string_view text,
                                                   const std::vector<std::vector<LiteralPrefix>>& groups) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  std::vector<std::vector<std::size_t>> starts(groups.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const LiteralPrefix& prefix : groups[g]) {
        if (at + prefix.text.size() > text.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < prefix.text.size() && same; ++i) {
          same = prefix.ignore_case ? fold(text[at + i]) == fold(prefix.text[i]) : text[at + i] == prefix.text[i];
        }
        if (same && (starts[g].empty() || starts[g].back() != at)) starts[g].push_back(at);
      }
    }
  }
  return starts;
}

TEST(PrefixScanner, BothMethodsFindExactlyThePrefixesAndWhetherAnyOccurs) {
  std::vector<std::vector<LiteralPrefix>> groups;
  for (const BuiltinPattern& builtin : builtin_patterns()) groups.push_back(builtin.prefixes);
  const PrefixScanner fastest(groups, PrefixScanner::Method::Fastest);
  const PrefixScanner portable(groups, PrefixScanner::Method::Portable);
  TextGenerator generator(7);
  std::size_t found = 0;
  std::size_t without = 0;  // texts where no prefix occurs
  for (int i = 0; i < 3000; ++i) {
    // Shifted copies move prefixes across the sixteen-byte blocks and the tail.
    const std::string whole = generator.text();
    const std::string text = whole.substr(std::min(whole.size(), static_cast<std::size_t>(i % 17)));
    const auto expected = naive_starts(text, groups);
    std::vector<std::vector<std::size_t>> starts;
    fastest.scan(text, starts);
    ASSERT_EQ(starts, expected) << text;
    portable.scan(text, starts);
    ASSERT_EQ(starts, expected) << text;
    const bool any = std::any_of(expected.begin(), expected.end(), [](const auto& list) { return !list.empty(); });
    ASSERT_EQ(fastest.occurs(text), any) << text;
    ASSERT_EQ(portable.occurs(text), any) << text;
    without += !any;
    for (const auto& list : expected) found += list.size();
  }
  EXPECT_GT(found, 3000u);
  EXPECT_GT(without, 100u);
}

TEST(SecretPatternsFastPath, ReplacementsCannotCreatePrefixes) {
  // The fast path relies on this: a prefix never contains a bracket, and none
  // occurs inside "[REDACTED]" in any letter case.
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
  };
  const std::string redacted = lower(kRedacted);
  for (const BuiltinPattern& builtin : builtin_patterns()) {
    ASSERT_FALSE(builtin.prefixes.empty()) << builtin.name;
    for (const LiteralPrefix& prefix : builtin.prefixes) {
      EXPECT_EQ(prefix.text.find_first_of("[]"), std::string::npos) << prefix.text;
      EXPECT_EQ(redacted.find(lower(prefix.text)), std::string::npos) << prefix.text;
      EXPECT_LT(prefix.pair + 1, prefix.text.size()) << prefix.text;
    }
  }
}

// `n` letters and digits of both cases, different for each `seed`.
std::string letters_and_digits(std::size_t n, std::size_t seed) {
  static constexpr std::string_view kChars = "aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += kChars[(i * 7 + seed * 3) % kChars.size()];
  return out;
}

// How a tool may hand back a private key whose lines were joined: what
// stands before the first line, between two lines and after the last.
struct Joining {
  std::string name;
  std::string open;
  std::string between;
  std::string close;
};

const std::vector<Joining>& joinings() {
  static const std::vector<Joining> kJoinings = {
      {"blanks (echo $KEY)", "", " ", ""},       {"tabs", "", "\t", ""},
      {"carriage returns", "", "\r", ""},        {"html line breaks", "<p>", "<br>", "</p>"},
      {"xhtml line breaks", "", "<br />\n", ""}, {"no separator", "", "", ""},
      {"python list", "['", "', '", "']"},       {"python list of read lines", "['", "\\n', '", "\\n']"},
      {"json list", "[\"", "\",\"", "\"]"},      {"string sum", "key = \"", "\\n\" +\n    \"", "\\n\";"},
  };
  return kJoinings;
}

struct KeyBlock {
  std::string label;
  std::vector<std::string> lines;  // between the markers
};

std::vector<KeyBlock> key_blocks() {
  const std::vector<std::string> body = {"MIIEowIBAAKCAQEA" + letters_and_digits(48, 1),
                                         letters_and_digits(62, 2) + "+/", "q0Zt" + letters_and_digits(20, 3) + "=="};
  std::vector<std::string> encrypted = {"Proc-Type: 4,ENCRYPTED", "DEK-Info: AES-128-CBC,0A1B2C3D4E5F6071", ""};
  encrypted.insert(encrypted.end(), body.begin(), body.end());
  std::vector<std::string> armored = {"Version: GnuPG-2.4.1", ""};
  armored.insert(armored.end(), body.begin(), body.end());
  return {{"RSA PRIVATE KEY", body},
          {"OPENSSH PRIVATE KEY", body},
          {"PRIVATE KEY", body},
          {"RSA PRIVATE KEY", encrypted},
          {"PGP PRIVATE KEY BLOCK", armored}};
}

std::string joined(const Joining& joining, const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? joining.between : "") + lines[i];
  return out;
}

// A private key whose lines were joined goes whole, as one finding, from its
// BEGIN marker to its END marker; what stands around it stays. So it does
// when the joined key is a JSON string.
TEST(PrivateKeyPattern, JoinedLinesAreTakenWholeToTheEndMarker) {
  const SecretRedactor redactor(SecurityConfig{}, InvalidPatternReport::Silent);
  for (const KeyBlock& key : key_blocks()) {
    for (const Joining& joining : joinings()) {
      SCOPED_TRACE(key.label + " / " + joining.name);
      std::vector<std::string> lines = {"-----BEGIN " + key.label + "-----"};
      lines.insert(lines.end(), key.lines.begin(), key.lines.end());
      lines.push_back("-----END " + key.label + "-----");
      const std::string block = joined(joining, lines);
      const std::string input = "out: " + joining.open + block + joining.close + " done.";
      const std::string output = "out: " + joining.open + "[REDACTED]" + joining.close + " done.";
      const RedactionResult plain = redactor.redact_content(input);
      EXPECT_EQ(plain.text, output);
      ASSERT_EQ(plain.findings.size(), 1u);
      EXPECT_EQ(plain.findings[0].label, "Private Key");
      EXPECT_EQ(plain.findings[0].length, block.size());

      std::string json_input = "{\"out\":", json_output = "{\"out\":";
      json::write_string(input, json_input);
      json::write_string(output, json_output);
      const RedactionResult in_json = redactor.redact_content(json_input + "}");
      EXPECT_EQ(in_json.text, json_output + "}");
      EXPECT_EQ(in_json.match_count, 1u);

      // Two blocks one after the other are two findings.
      const RedactionResult twice = redactor.redact_content(block + joining.between + block);
      EXPECT_EQ(twice.text, "[REDACTED]" + joining.between + "[REDACTED]");
      EXPECT_EQ(twice.match_count, 2u);
    }
  }
}

// Without an END marker a joined key loses its runs of base64 (16 characters
// or more), and no more: the words after it, and a later marker, stay.
TEST(PrivateKeyPattern, AJoinedKeyWithoutEndMarkerKeepsWhatFollowsIt) {
  const SecretRedactor redactor(SecurityConfig{}, InvalidPatternReport::Silent);
  const std::vector<std::string> body = key_blocks()[0].lines;
  for (const Joining& joining : joinings()) {
    SCOPED_TRACE(joining.name);
    std::vector<std::string> lines = {"-----BEGIN RSA PRIVATE KEY-----"};
    lines.insert(lines.end(), body.begin(), body.end());
    const std::string block = joined(joining, lines);
    const std::string after = joining.between.empty() ? " " : joining.between;
    const std::string input = block + after + "cut here" + after + "-----BEGIN PUBLIC KEY-----";
    const RedactionResult result = redactor.redact_content(input);
    EXPECT_EQ(result.text, "[REDACTED]" + after + "cut here" + after + "-----BEGIN PUBLIC KEY-----");
    EXPECT_EQ(result.match_count, 1u);
  }
  // A marker alone keeps the short words after it, as prose.
  const RedactionResult prose = redactor.redact_content("-----BEGIN PRIVATE KEY----- goes first, then the body.");
  EXPECT_EQ(prose.text, "[REDACTED] goes first, then the body.");
}

}  // namespace
}  // namespace tolvark::redaction
