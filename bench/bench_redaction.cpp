// Throughput of secret redaction, the content router and the log and text
// compressors on 1 MiB inputs, and redaction of hostile shapes at 16 MiB.
// The redaction target: 1 MiB of secret-free text (BM_RedactCleanText) at
// 1 GB/s or more.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/json/writer.h"
#include "process_memory.h"

#include "compression/content_router.h"
#include "redaction/secret_redactor.h"
#include "tolvark/compressors.h"
#include "tolvark/config.h"

namespace {

using tolvark::compression::compress_log_content;
using tolvark::compression::compress_text_content;
using tolvark::compression::detect_content;
using tolvark::redaction::InvalidPatternReport;
using tolvark::redaction::RedactionFinding;
using tolvark::redaction::SecretRedactor;

constexpr std::size_t kMiB = 1 << 20;

// Common English and programming words: secret-free text as tool results
// carry it.
const std::vector<std::string> kCleanWords = {
    "the",        "of",          "and",       "to",
    "in",         "is",          "that",      "for",
    "it",         "as",          "was",       "with",
    "be",         "by",          "on",        "not",
    "this",       "are",         "or",        "from",
    "at",         "which",       "but",       "have",
    "an",         "they",        "you",       "were",
    "there",      "been",        "one",       "all",
    "we",         "has",         "would",     "when",
    "if",         "can",         "more",      "will",
    "so",         "no",          "out",       "up",
    "into",       "do",          "time",      "about",
    "than",       "other",       "some",      "could",
    "them",       "these",       "may",       "then",
    "now",        "over",        "only",      "also",
    "new",        "after",       "first",     "way",
    "use",        "many",        "most",      "make",
    "like",       "back",        "work",      "int",
    "return",     "value",       "const",     "std::vector<int>",
    "size_t",     "nullptr",     "else",      "while",
    "error",      "result",      "config",    "request",
    "response",   "user",        "id",        "name",
    "path",       "file",        "line",      "test",
    "build",      "src/main.rs", "42",        "0",
    "1",          "true",        "false",     "=",
    "==",         "(x)",         "{",         "}",
    ";",          ",",           ".",         ":",
    "->",         "user_id",     "get_value", "https://example.com/docs",
    "2024-05-01", "ok",          "failed",    "warning",
    "INFO",
};

// Words that share letters with secret prefixes ("aws", "AKA", "task-force",
// "api_version", ...) mixed in at a high rate, so that many places need a
// closer look and some reach the regular expressions.
const std::vector<std::string> kNearMissWords = {
    "the",
    "request",
    "returned",
    "an",
    "error",
    "while",
    "reading",
    "config",
    "file",
    "API",
    "api",
    "rapid",
    "capital",
    "keys",
    "secret",
    "token",
    "value",
    "function",
    "return",
    "const",
    "auto",
    "std::string",
    "hero",
    "heroes",
    "eye",
    "skip-list",
    "task-force",
    "github",
    "aws",
    "region",
    "us-east-1",
    "bucket",
    "AKA",
    "Google",
    "slack",
    "hooks",
    "https://example.com/path",
    "BEGIN",
    "-----",
    "=",
    ":",
    "x86_64",
    "user_id",
    "42",
    "3.14",
    "and",
    "of",
    "to",
    "in",
    "is",
    "that",
    "for",
    "with",
    "as",
    "on",
    "by",
    "this",
    "be",
    "are",
    "from",
    "at",
};

std::string words(const std::vector<std::string>& vocabulary, std::size_t bytes, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
  std::string out;
  std::size_t line = 0;
  while (out.size() < bytes) {
    out += vocabulary[pick(random)];
    out += (++line % 12 == 0) ? '\n' : ' ';
  }
  out.resize(bytes);
  return out;
}

std::string secret_dense(std::size_t bytes) {
  const std::vector<std::string> secrets = {
      "AKIAIOSFODNN7EXAMPLE",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "ghp_aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gSaZ3k",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.SflKxwRJ_adQssw5c-Ok",
      "sk-proj-aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS_aZ3kQ9mB1x",
      "sk-ant-api03-aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS-aZ3kAA",
      "AIzaSyA-aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6g",
      "xoxb-1234567890-1234567890123-aZ3kQ9mB1xR7pL0vT5nC2wY8",
      "HEROKU_API_KEY=01234567-89ab-cdef-0123-456789abcdef",
      "api_key: \"aZ3kQ9mB1xR7pL0vT5nC2wY8\"",
  };
  const std::string filler = words(kCleanWords, kMiB, 7);
  std::string out;
  std::size_t at = 0;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out.append(filler, at, 150);
    at = (at + 150) % (filler.size() - 200);
    out += ' ';
    out += secrets[i % secrets.size()];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

std::string pretty_json(std::size_t bytes) {
  std::string out = "[\n";
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",\n";
    out += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"user " + std::to_string(i) +
           "\",\n    \"email\": \"user" + std::to_string(i) +
           "@example.com\",\n    \"tags\": [\"alpha\", \"beta\"],\n    \"active\": true\n  }";
  }
  out += "\n]";
  return out;
}

std::string log_text(std::size_t bytes) {
  const std::vector<std::string> lines = {
      "2025-01-01T10:00:00Z INFO  server: request handled in 12ms",
      "2025-01-01T10:00:01Z DEBUG pool: connection reused",
      "2025-01-01T10:00:02Z WARN  cache: miss for key users",
      "2025-01-01T10:00:03Z ERROR db: timeout after 30s",
      "    at handler (server.js:42)",
  };
  std::mt19937 random(3);
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += lines[i % lines.size()];
    if (i % 3 == 0) out += " #" + std::to_string(random() % 5000);
    out += '\n';
  }
  return out;
}

std::string code_text(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "fn item_" + std::to_string(i) + "(x: u32) -> u32 {\n    let y = x + " + std::to_string(i) +
           ";\n    y * 2\n}\n\n";
  }
  return out;
}

std::string plain_text(std::size_t bytes) {
  std::string out = words(kCleanWords, bytes, 11);
  for (std::size_t i = 500; i + 20 < out.size(); i += 4000) out.replace(i, 12, "\n\n\n\n-----\n  \n");
  return out;
}

void run_redaction(benchmark::State& state, const std::string& input) {
  const SecretRedactor redactor(tolvark::SecurityConfig{}, InvalidPatternReport::Silent);
  for (auto _ : state) benchmark::DoNotOptimize(redactor.redact_content(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// A JSON tool result as an agent's tools write it: an array of records whose
// strings hold escaped line breaks, quotes and slashes, with one secret in
// every `secret_every` records (none when 0).
std::string escaped_json(std::size_t bytes, std::size_t secret_every) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ",";
    out += "{\"path\":\"src\\/module_" + std::to_string(i % 37) + ".rs\",\"line\":" + std::to_string(i) +
           ",\"text\":\"fn main() {\\n    println!(\\\"hello {}\\\", " + std::to_string(i) +
           ");\\n}\\n\",\"tags\":[\"a\",\"b\"]";
    if (secret_every != 0 && i % secret_every == 0) out += ",\"env\":\"API_KEY=\\\"aZ3kQ9mB1xR7pL0vT5nC2wY8\\\"\"";
    out += "}";
  }
  out += "]";
  return out;
}

void BM_RedactCleanText(benchmark::State& state) { run_redaction(state, words(kCleanWords, kMiB, 1)); }
void BM_RedactNearMissText(benchmark::State& state) { run_redaction(state, words(kNearMissWords, kMiB, 1)); }
void BM_RedactSecretDenseText(benchmark::State& state) { run_redaction(state, secret_dense(kMiB)); }
void BM_RedactPrettyJson(benchmark::State& state) { run_redaction(state, pretty_json(kMiB)); }
void BM_RedactEscapedJson(benchmark::State& state) { run_redaction(state, escaped_json(kMiB, 0)); }
void BM_RedactEscapedJsonWithSecrets(benchmark::State& state) { run_redaction(state, escaped_json(kMiB, 50)); }

// Log lines that carry a JSON object after a prefix, so that the text is not
// JSON and the escapes of its strings are decoded for the patterns; one line
// in `secret_every` holds a secret seen only there (none when 0).
std::string escaped_log(std::size_t bytes, std::size_t secret_every) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += R"(2025-01-01T10:00:00Z INFO tool: {"path":"src\/module_)" + std::to_string(i % 37) +
           R"(.rs","text":"fn main() {\n    println!(\")" + std::to_string(i) + R"(\");\n}")";
    if (secret_every != 0 && i % secret_every == 0) out += R"(,"id":"AKIA\u0049OSFODNN7EXAMPLE")";
    out += "}\n";
  }
  return out;
}

void BM_RedactEscapedLogText(benchmark::State& state) { run_redaction(state, escaped_log(kMiB, 0)); }
void BM_RedactEscapedLogTextWithSecrets(benchmark::State& state) { run_redaction(state, escaped_log(kMiB, 50)); }

// One prefix over and over on a single line: every position needs a closer
// look, and the Heroku pattern's ".*" could read to the end of the line from
// each of them. The work must stay linear.
std::string repeated(std::string_view unit) {
  std::string out;
  while (out.size() < kMiB) out += unit;
  return out;
}
void BM_RedactRepeatedHerokuPrefix(benchmark::State& state) { run_redaction(state, repeated("heroku ")); }
void BM_RedactRepeatedJwtPrefix(benchmark::State& state) { run_redaction(state, repeated("eyJ")); }

// Hostile shapes at 4 and 16 MiB (the Python module takes any size): each
// must stay near-linear, 16 MiB within 3 s of CPU and ten times its size in
// extra memory. Counters: peak_rss_mb, the rise of the process's peak
// resident memory during one redaction, and rss_per_input_byte.
std::size_t hostile_bytes(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)) * kMiB; }

void run_hostile(benchmark::State& state, const std::string& input) {
  const SecretRedactor redactor(tolvark::SecurityConfig{}, InvalidPatternReport::Silent);
  double peak_rise = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Memory an earlier run freed but the allocator kept would be reused
    // unseen; it goes back first, so the rise is this run's own.
    ::malloc_trim(0);
    tolvark::testing::restart_peak_resident(::getpid());
    const std::size_t before = tolvark::testing::resident_bytes(::getpid());
    state.ResumeTiming();
    benchmark::DoNotOptimize(redactor.redact_content(input));
    state.PauseTiming();
    peak_rise = static_cast<double>(tolvark::testing::peak_resident_bytes(::getpid()) - before);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
  state.counters["peak_rss_mb"] = peak_rise / (1024.0 * 1024.0);
  state.counters["rss_per_input_byte"] = peak_rise / static_cast<double>(input.size());
}

// A word, then nothing but backslashes: every pair is an escape.
void BM_RedactHostileBackslashes(benchmark::State& state) {
  run_hostile(state, "x " + std::string(hostile_bytes(state) - 2, '\\'));
}

// The n-th key of an object of access-key identifiers.
std::string key_id(std::size_t n) {
  char key[32];
  std::snprintf(key, sizeof key, "AKIA%016zu", n);
  return key;
}

// One object of about 600,000 keys that all redact to "[REDACTED]".
void BM_RedactHostileKeysThatRedactAlike(benchmark::State& state) {
  std::string input = "{";
  for (std::size_t i = 0; input.size() < hostile_bytes(state); ++i) {
    input += (i > 0 ? ",\"" : "\"") + key_id(i) + "\":" + std::to_string(i % 10);
  }
  input += "}";
  run_hostile(state, input);
}

// The same keys, each holding the next object, nested far past the reader's
// depth limit.
void BM_RedactHostileKeysNestedPastTheDepthLimit(benchmark::State& state) {
  std::string input;
  std::size_t depth = 0;
  for (; input.size() < hostile_bytes(state); ++depth) input += "{\"" + key_id(depth) + "\":";
  input += "0" + std::string(depth, '}');
  run_hostile(state, input);
}

// JSON text held in JSON strings eight levels deep, the innermost holding
// 16 MiB of records with a secret in every fiftieth: every level is walked.
void BM_RedactHostileJsonQuotedEightLevels(benchmark::State& state) {
  std::string input = escaped_json(hostile_bytes(state) / 4, 50);
  for (int level = 0; level < 8 && input.size() < hostile_bytes(state); ++level) {
    std::string quoted;
    tolvark::json::write_string(input, quoted);
    input = "{\"content\":[{\"type\":\"text\",\"text\":" + quoted + "}]}";
  }
  run_hostile(state, input);
}

// 16 MiB of plain words with a token spelled with an escape, as the one
// string of an object quoted eight levels deep: each level's text is about
// as long as the input, and every level and the decoded-escape view below
// the last one hold their own copy at once.
std::string plain_text_quoted_eight_levels(std::size_t bytes) {
  std::string text = "{\"note\": \"" + words(kCleanWords, bytes, 6) + " ghp\\u005faZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gSaZ3k\"}";
  std::replace(text.begin(), text.end(), '\n', ' ');
  for (int level = 0; level < 8; ++level) {
    std::string quoted;
    tolvark::json::write_string(text, quoted);
    text = "{\"k\": " + quoted + "}";
  }
  return text;
}

void BM_RedactHostilePlainTextQuotedEightLevels(benchmark::State& state) {
  run_hostile(state, plain_text_quoted_eight_levels(hostile_bytes(state)));
}

// The same without its last byte: the text opens as JSON and breaks only at
// its end, after every level below was read.
void BM_RedactHostilePlainTextQuotedEightLevelsCut(benchmark::State& state) {
  std::string text = plain_text_quoted_eight_levels(hostile_bytes(state));
  text.pop_back();
  run_hostile(state, text);
}

// JSON quoted inside JSON `levels` deep, about `bytes` in all: each level is
// `{"k": "<the next level>"} x`, junk words to the line's end, then a token
// that only the decoded-escape view of that level shows. No level is one
// JSON value, so each is searched for the JSON it holds.
std::string quoted_levels_with_junk(std::size_t levels, std::size_t bytes) {
  const std::string token = "ghp\\u005f" + std::string("aZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gSaZ3k");
  std::string junk = words(kCleanWords, bytes / levels, 5);
  std::replace(junk.begin(), junk.end(), '\n', ' ');
  std::string text = token;
  for (std::size_t level = 0; level < levels; ++level) {
    std::string quoted;
    tolvark::json::write_string(text, quoted);
    text = "{\"k\": " + quoted + "} x " + junk + "\n" + token;
  }
  return text;
}

// Levels of quoting (first argument) at about 5 KiB, 16 KiB and 1 MiB
// (second argument, in KiB): the work must grow with the bytes and the
// levels, not with a power of the levels.
void BM_RedactQuotedLevelsWithJunk(benchmark::State& state) {
  run_hostile(state, quoted_levels_with_junk(static_cast<std::size_t>(state.range(0)),
                                             static_cast<std::size_t>(state.range(1)) * 1024));
}

// Text holding JSON values wherever it stands, each walked on its own:
// small objects among words, and one array of small arrays that never closes
// (each inner array is found once the outer one breaks at the end).
void BM_RedactHostileJsonValuesInText(benchmark::State& state) {
  std::string input;
  while (input.size() < hostile_bytes(state)) input += "x {\"k\": \"v\\u0041\"} ";
  run_hostile(state, input);
}
void BM_RedactHostileUnclosedArrayOfArrays(benchmark::State& state) {
  std::string input = "log [";
  while (input.size() < hostile_bytes(state)) input += "[\"a\\u0041\"],";
  run_hostile(state, input);
}

// Escaped line breaks ("a\n" over and over) with an access-key identifier
// whose fifth character is written as a \u escape, once at the end or once in
// every `every` bytes: the decoded-escape view and its way back to the text
// are built, and the secret is only seen there.
std::string escaped_breaks_with_secrets(std::size_t bytes, std::size_t every) {
  const std::string secret = R"(AKIA\u0049OSFODNN7EXAMPLE)";
  std::string input;
  input.reserve(bytes + secret.size());
  std::size_t since_secret = 0;
  while (input.size() + secret.size() < bytes) {
    input += "a\\n";
    since_secret += 3;
    if (every != 0 && since_secret + secret.size() >= every) {
      input += secret;
      since_secret = 0;
    }
  }
  input += secret;
  return input;
}

void BM_RedactHostileEscapedBreaksThenSecret(benchmark::State& state) {
  run_hostile(state, escaped_breaks_with_secrets(hostile_bytes(state), 0));
}

void BM_RedactHostileEscapedBreaksSecretEvery1000Bytes(benchmark::State& state) {
  run_hostile(state, escaped_breaks_with_secrets(hostile_bytes(state), 1000));
}

// Backslashes that begin no escape ("\q" over and over), then an escaped
// secret: each backslash is tried as an escape and kept as a plain byte.
void BM_RedactHostileInvalidEscapes(benchmark::State& state) {
  std::string input;
  while (input.size() < hostile_bytes(state)) input += "\\q";
  run_hostile(state, input + R"(\n AKIA\u0049OSFODNN7EXAMPLE)");
}

// Private-key BEGIN markers, each followed by base64 runs and short words
// joined in the ways a key's lines are, and no END marker anywhere: every
// marker's search for its END marker reads on to the next marker and fails,
// and its block ends at the first short word. `block` bytes per marker (one
// marker when 0).
std::string joined_keys_without_end(std::size_t bytes, std::size_t block) {
  const std::vector<std::string> separators = {" ", "\t", "\r", "<br>", "', '", "\\n", "", "\n"};
  const std::vector<std::string> pieces = {"MIIEowIBAAKCAQEAaZ3kQ9mB1xR7pL0vT5nC2wY8hJ4dF6gS", "is", "the", "key"};
  std::string input;
  std::size_t since_marker = block;
  for (std::size_t i = 0; input.size() < bytes; ++i) {
    if (since_marker >= block && (block != 0 || i == 0)) {
      input += "-----BEGIN RSA PRIVATE KEY-----";
      since_marker = 0;
    }
    const std::size_t before = input.size();
    input += separators[i % separators.size()];
    input += pieces[i % pieces.size()];
    since_marker += input.size() - before;
  }
  return input;
}

void BM_RedactHostileJoinedKeyWithoutEnd(benchmark::State& state) {
  run_hostile(state, joined_keys_without_end(hostile_bytes(state), 0));
}

void BM_RedactHostileJoinedKeysWithoutEndEvery4KiB(benchmark::State& state) {
  run_hostile(state, joined_keys_without_end(hostile_bytes(state), 4096));
}

// The patterns alone, one full search per pattern: what the prefilter saves.
void BM_PatternsSequentialCleanText(benchmark::State& state) {
  const SecretRedactor redactor(tolvark::SecurityConfig{}, InvalidPatternReport::Silent);
  const std::string input = words(kCleanWords, kMiB, 1);
  for (auto _ : state) {
    std::vector<RedactionFinding> findings;
    benchmark::DoNotOptimize(redactor.patterns().redact_sequentially(input, findings));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void run_router(benchmark::State& state, const std::string& input) {
  for (auto _ : state) benchmark::DoNotOptimize(detect_content(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_RouteJsonArray(benchmark::State& state) { run_router(state, pretty_json(kMiB)); }
void BM_RouteLog(benchmark::State& state) { run_router(state, log_text(kMiB)); }
void BM_RouteCode(benchmark::State& state) { run_router(state, code_text(kMiB)); }
void BM_RouteText(benchmark::State& state) { run_router(state, plain_text(kMiB)); }

void BM_CompressLog(benchmark::State& state) {
  const std::string input = log_text(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(compress_log_content(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_CompressText(benchmark::State& state) {
  const std::string input = plain_text(kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(compress_text_content(input));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

BENCHMARK(BM_RedactCleanText);
BENCHMARK(BM_RedactNearMissText);
BENCHMARK(BM_RedactSecretDenseText);
BENCHMARK(BM_RedactPrettyJson);
BENCHMARK(BM_RedactEscapedJson);
BENCHMARK(BM_RedactEscapedJsonWithSecrets);
BENCHMARK(BM_RedactEscapedLogText);
BENCHMARK(BM_RedactEscapedLogTextWithSecrets);
BENCHMARK(BM_RedactRepeatedHerokuPrefix);
BENCHMARK(BM_RedactRepeatedJwtPrefix);
BENCHMARK(BM_PatternsSequentialCleanText);
BENCHMARK(BM_RedactHostileBackslashes)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileKeysThatRedactAlike)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileKeysNestedPastTheDepthLimit)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileJsonQuotedEightLevels)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostilePlainTextQuotedEightLevels)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostilePlainTextQuotedEightLevelsCut)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileEscapedBreaksThenSecret)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileInvalidEscapes)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileJoinedKeyWithoutEnd)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileJoinedKeysWithoutEndEvery4KiB)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileEscapedBreaksSecretEvery1000Bytes)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_RedactHostileJsonValuesInText)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactHostileUnclosedArrayOfArrays)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RedactQuotedLevelsWithJunk)
    ->ArgsProduct({{5, 6, 7, 8, 9}, {5, 16, 1024}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_RouteJsonArray);
BENCHMARK(BM_RouteLog);
BENCHMARK(BM_RouteCode);
BENCHMARK(BM_RouteText);
BENCHMARK(BM_CompressLog);
BENCHMARK(BM_CompressText);

}  // namespace
