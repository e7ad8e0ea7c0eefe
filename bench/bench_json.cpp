// Throughput of the JSON reader (default storage and one monotonic arena per
// parse) and of the compact writer on OpenAI chat request bodies as coding
// agents send them: a long conversation of tool calls whose results are
// source files, logs and JSON documents carried as strings, so the body is
// full of escaped quotes and line ends.
//
//   Large: about 1.2 MB, 420 tool calls, results of 2-20 KiB.
//   Small: about 50 KB, the start of such a conversation.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace {

namespace bj = boost::json;

const std::vector<std::string> kWords = {
    "request", "value",  "config", "user_id", "result", "buffer", "index", "count",
    "offset",  "handle", "stream", "parser",  "token",  "status", "error", "path",
    "name",    "items",  "size",   "limit",   "retry",  "cache",  "entry", "key",
};

const std::vector<std::string> kNonAscii = {"\xC3\xA9t\xC3\xA9", "\xE2\x86\x92", "\xE2\x9C\x93",
                                             "\xE4\xB8\xAD\xE6\x96\x87", "na\xC3\xAFve",
                                             "\xF0\x9F\x9A\x80"};

class ContentGenerator {
 public:
  explicit ContentGenerator(unsigned seed) : rng_(seed) {}

  // Gives a uniform number in [0, n-1] from a distribution built on each call, so rng_ is the only
  // state carried between calls. For example, pick(3) gives 0, 1 or 2. n must be at least 1,
  // because n - 1 wraps around for 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& word() { return kWords[pick(kWords.size())]; }

  // C++ source: indentation, string literals with escapes, comments.
  void source_line(std::string& out) {
    // The indent is 2, 4 or 6 spaces: pick(3) gives 0 to 2, plus one, times two.
    out.append(2 * (1 + pick(3)), ' ');
    // pick(6) gives 0 to 5, and 5 falls to default, so a lone closing brace makes about one line
    // in six.
    switch (pick(6)) {
      case 0:
        // The backslash-n and the quotes in this text are written out again as escapes by the
        // serializer, so each such line adds several escape sequences to the body.
        out += "if (" + word() + ".empty()) return Error{\"" + word() + " is missing\\n\"};";
        break;
      case 1:
        out += "auto " + word() + " = parse_" + word() + "(text, \"" + word() + "\");";
        break;
      case 2:
        out += "// Reads the " + word() + " from the " + word() + " and checks its " + word() + ".";
        break;
      case 3:
        // Quotes, tab and line-end escapes and a number from 0 to 999 all go onto one line.
        out += "std::printf(\"%s: %d\\t%s\\n\", " + word() + ".c_str(), " + std::to_string(pick(1000)) +
               ", path);";
        break;
      case 4:
        out += "for (std::size_t i = 0; i < " + word() + ".size(); ++i) {";
        break;
      default:
        out += "}";
        break;
    }
    out += '\n';
  }

  // A log line with quoted fields.
  void log_line(std::string& out) {
    static const char* levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    // The two varying fields each run from 10 to 59, because 10 + pick(50) covers 10..59.
    out += "2024-05-01T12:" + std::to_string(10 + pick(50)) + ":" + std::to_string(10 + pick(50)) + ".123Z ";
    out += levels[pick(4)];
    out += " [worker-" + std::to_string(pick(8)) + "] " + word() + " id=\"" + std::to_string(pick(100000)) +
           "\" path=\"/api/v1/" + word() + "/" + word() + "\" took " + std::to_string(pick(900)) + "ms";
    // With pick(8) == 0, about one log line in eight gets a quoted note made of bytes outside
    // ASCII.
    if (pick(8) == 0) out += " note=\"" + kNonAscii[pick(kNonAscii.size())] + "\"";
    out += '\n';
  }

  // Pretty-printed JSON text: a quote every few bytes.
  void json_line(std::string& out) {
    out.append(2 * (1 + pick(3)), ' ');
    // Four line shapes: a string member, a number member, an array and an object. Each one has
    // quoted keys.
    switch (pick(4)) {
      case 0:
        out += "\"" + word() + "\": \"" + word() + "-" + std::to_string(pick(1000)) + "\",";
        break;
      case 1:
        out += "\"" + word() + "\": " + std::to_string(pick(100000)) + ",";
        break;
      case 2:
        out += "\"" + word() + "\": [\"" + word() + "\", \"" + word() + "\", " + std::to_string(pick(10)) + "],";
        break;
      default:
        out += "\"" + word() + "\": {\"" + word() + "\": true, \"" + word() + "\": null},";
        break;
    }
    out += '\n';
  }

  // One kind of line is chosen per result, and whole lines are appended until the size reaches the
  // target. The result therefore is at least `size` long and goes past it by less than one line.
  // With a size of 0 it stays empty, but pick(3) is still drawn.
  std::string tool_result(std::size_t size) {
    std::string out;
    std::size_t kind = pick(3);
    while (out.size() < size) {
      if (kind == 0) source_line(out);
      else if (kind == 1) log_line(out);
      else json_line(out);
    }
    return out;
  }

  // Mostly about 2 KiB, one in forty up to 20 KiB.
  std::size_t tool_result_size() {
    // One call in forty gives 2048 to 2048 + 18431 bytes, which is close to 20 KiB. All the others
    // give 2048 to 2175.
    if (pick(40) == 0) return 2048 + pick(18 * 1024);
    return 2048 + pick(128);
  }

 private:
  std::mt19937 rng_;
};

// Builds a function-tool entry with a parameter schema. The pattern description holds quotes and
// two backslashes, and the serializer writes these again as escapes.
bj::object tool_definition(const std::string& name) {
  bj::object parameters{{"type", "object"},
                        {"properties",
                         {{"path", {{"type", "string"}, {"description", "File path relative to the workspace"}}},
                          {"start_line", {{"type", "integer"}, {"minimum", 1}}},
                          {"pattern", {{"type", "string"}, {"description", "Regular expression, e.g. \"^foo\\\\s+\""}}}}},
                        {"required", bj::array{"path"}}};
  return {{"type", "function"},
          {"function", {{"name", name}, {"description", "Runs " + name + " in the workspace."},
                        {"parameters", std::move(parameters)}}}};
}

// A chat request body with `tool_calls` tool calls, serialized as a client
// would (read order kept, compact).
std::string chat_request(std::size_t tool_calls, unsigned seed) {
  // Every random choice below comes from this one seeded generator in a fixed order, so the same
  // tool_calls and seed give the same body every time.
  ContentGenerator gen(seed);
  static const char* tools[] = {"read_file", "grep", "run_tests", "list_dir", "shell"};
  bj::array messages;
  messages.push_back({{"role", "system"}, {"content", "You are a coding agent. Use the tools to inspect and edit "
                                                      "the repository; answer with \"done\" when finished."}});
  messages.push_back({{"role", "user"}, {"content", "Fix the failing test in src/parser.cpp and run the tests."}});
  std::size_t made = 0;
  while (made < tool_calls) {
    // Each assistant turn has 1 to 3 calls, cut to the number still owed so that exactly
    // tool_calls are made. For example, with 14 wanted, 13 made and pick giving 2, the batch is
    // min(3, 1) = 1.
    std::size_t batch = std::min<std::size_t>(1 + gen.pick(3), tool_calls - made);
    bj::array calls;
    std::vector<std::string> ids;
    for (std::size_t k = 0; k < batch; ++k) {
      // The running number 100000 + made + k keeps each id distinct within the body. The random
      // suffix only varies the text.
      std::string id = "call_" + std::to_string(100000 + made + k) + "aZ" + std::to_string(gen.pick(1000000));
      // The arguments are JSON text carried as a string, so every quote in them is escaped on
      // output.
      std::string arguments = "{\"path\":\"src/" + gen.word() + "/" + gen.word() + ".cpp\",\"start_line\":" +
                              std::to_string(1 + gen.pick(400)) + "}";
      calls.push_back({{"id", id},
                       {"type", "function"},
                       {"function", {{"name", tools[gen.pick(5)]}, {"arguments", arguments}}}});
      ids.push_back(id);
    }
    // The assistant turn with its calls comes first, then one tool message per id in the same
    // order. Each result is drawn now, with a size from tool_result_size.
    messages.push_back({{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
    for (const auto& id : ids) {
      messages.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", gen.tool_result(gen.tool_result_size())}});
    }
    made += batch;
  }
  bj::array tool_list;
  for (const char* name : tools) tool_list.push_back(tool_definition(name));
  // boost::json::object keeps insertion order, so serialize writes these members in this order,
  // with messages and tools near the end.
  bj::object body{{"model", "gpt-4.1"},       {"stream", true},
                  {"temperature", 0.2},       {"max_tokens", 4096},
                  {"messages", std::move(messages)}, {"tools", std::move(tool_list)},
                  {"tool_choice", "auto"}};
  return bj::serialize(body);
}

// The static local builds the body on the first call only. Every later benchmark reuses it, so
// generating it is never timed.
const std::string& large_body() {
  static const std::string body = chat_request(420, 1);
  return body;
}

const std::string& small_body() {
  static const std::string body = chat_request(14, 2);
  return body;
}

void parse_heap(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // The whole body is parsed with default storage on each iteration. A failed parse marks the
    // run skipped with the parser's message.
    auto value = tolvark::json::parse_json(body);
    if (!value.ok()) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  // Bytes processed are iterations times the body size, which gives input throughput. body_bytes
  // records the size itself.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

void parse_arena(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // A new monotonic resource is made on each iteration, so each parse begins with an empty
    // arena.
    auto value = tolvark::json::parse_json(body, bj::make_shared_resource<bj::monotonic_resource>());
    if (!value.ok()) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void write_compact(benchmark::State& state, const std::string& body) {
  // The body is parsed once, outside the timed loop, so only writing is measured. Returning on
  // failure keeps *value from being read.
  auto value = tolvark::json::parse_json(body);
  if (!value.ok()) {
    state.SkipWithError(value.error().c_str());
    return;
  }
  std::string out;
  std::size_t written = 0;
  for (auto _ : state) {
    // clear() empties the buffer without asking it to give back its space, so later iterations
    // mostly measure formatting rather than growth.
    out.clear();
    tolvark::json::write_compact(*value, out);
    // Each iteration writes the same value, so the last size holds for every iteration counted
    // below.
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput in bytes written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * written));
}

// Each wrapper binds one body to one routine so it can be registered by name.
void BM_JsonParseHeap_Large(benchmark::State& state) { parse_heap(state, large_body()); }
void BM_JsonParseArena_Large(benchmark::State& state) { parse_arena(state, large_body()); }
void BM_JsonWriteCompact_Large(benchmark::State& state) { write_compact(state, large_body()); }
void BM_JsonParseHeap_Small(benchmark::State& state) { parse_heap(state, small_body()); }
void BM_JsonParseArena_Small(benchmark::State& state) { parse_arena(state, small_body()); }
void BM_JsonWriteCompact_Small(benchmark::State& state) { write_compact(state, small_body()); }

BENCHMARK(BM_JsonParseHeap_Large);
BENCHMARK(BM_JsonParseArena_Large);
BENCHMARK(BM_JsonWriteCompact_Large);
BENCHMARK(BM_JsonParseHeap_Small);
BENCHMARK(BM_JsonParseArena_Small);
BENCHMARK(BM_JsonWriteCompact_Small);

}  // namespace
