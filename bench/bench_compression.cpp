// Throughput of the JSON smart crusher and of the code compressor per
// language, on generated inputs of 10 KiB to 1 MiB, and the CPU time of one
// code compressor call on the slowest shapes known, per language, just under
// the size limit: each call must stay within 1.5 s of CPU (the parse time
// limit and what runs before the parser next looks at its clock).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "compression/code_compressor.h"
#include "compression/smart_crusher.h"
#include "hostile_cost.h"

namespace {

using tolvark::compression::compress_code_content;
using tolvark::compression::crush_json_content;
using tolvark::compression::detect_content_kind;

// Repeats `unit(i)` for i = 0, 1, ... while the text, with `tail`, stays
// within `size` bytes (the code compressor leaves texts above 1 MiB alone).
template <class Unit>
std::string grow(std::size_t size, std::string_view head, std::string_view tail, Unit unit) {
  std::string text(head);
  for (int i = 0;; ++i) {
    std::string next = unit(i);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  text += tail;
  return text;
}

std::string search_hits(std::size_t size) {
  return grow(size, "[", "{}]", [](int i) {
    std::string n = std::to_string(i);
    return "{\"path\":\"src/module_" + std::to_string(i % 37) + "/file_" + n +
           ".rs\",\"line\":" + std::to_string(i * 7 % 1000) + ",\"score\":0." + std::to_string(i % 97) +
           ",\"text\":\"let value_" + n + " = compute(input, " + std::to_string(i % 13) +
           ") for the " + (i % 2 ? "left" : "right") + " side\",\"tags\":[\"t" +
           std::to_string(i % 5) + "\",\"k" + std::to_string(i % 11) + "\"],\"binary\":" +
           (i % 3 ? "false" : "true") + "},";
  });
}

std::string rust_source(std::size_t size) {
  return grow(size, "use std::collections::HashMap;\n\n", "", [](int i) {
    std::string n = std::to_string(i);
    return "/// Item " + n + ".\npub struct Item" + n + " {\n    id: u64,\n    name: String,\n}\n\nimpl Item" + n +
           " {\n    pub fn new(id: u64) -> Self {\n        let name = format!(\"item-{}\", id);\n"
           "        Self { id, name }\n    }\n\n    fn score(&self, map: &HashMap<u64, f64>) -> f64 {\n"
           "        match map.get(&self.id) {\n            Some(v) if *v > 0.5 => v * 2.0,\n"
           "            Some(v) => *v,\n            None => 0.0,\n        }\n    }\n}\n\n";
  });
}

std::string python_source(std::size_t size) {
  return grow(size, "import os\nfrom typing import Dict\n\n", "", [](int i) {
    std::string n = std::to_string(i);
    return "@dataclass\nclass Item" + n + ":\n    id: int\n    name: str = \"item\"\n\n"
           "    def score(self, table: Dict[int, float]) -> float:\n        value = table.get(self.id, 0.0)\n"
           "        if value > 0.5:\n            return value * 2\n        return value\n\n\n"
           "def load_" + n + "(path):\n    \"\"\"Reads one file.\"\"\"\n    with open(path) as handle:\n"
           "        return [line.strip() for line in handle if line]\n\n\n";
  });
}

std::string javascript_source(std::size_t size) {
  return grow(size, "const fs = require(\"fs\");\n\n", "", [](int i) {
    std::string n = std::to_string(i);
    return "class Item" + n + " {\n  constructor(id) {\n    this.id = id;\n    this.name = `item-${id}`;\n  }\n\n"
           "  score(table) {\n    const value = table.get(this.id) ?? 0;\n    return value > 0.5 ? value * 2 : value;\n"
           "  }\n}\n\nfunction load" + n + "(path) {\n  return fs.readFileSync(path, \"utf8\")\n"
           "    .split(\"\\n\")\n    .filter((line) => line.length > 0);\n}\n\n";
  });
}

std::string typescript_source(std::size_t size) {
  return grow(size, "import { readFileSync } from \"fs\";\n\n", "", [](int i) {
    std::string n = std::to_string(i);
    return "export interface Row" + n + " {\n  id: number;\n  name: string;\n}\n\n"
           "export function load" + n + "(path: string): Row" + n + "[] {\n"
           "  const rows: Row" + n + "[] = [];\n  for (const line of readFileSync(path, \"utf8\").split(\"\\n\")) {\n"
           "    rows.push({ id: rows.length, name: line });\n  }\n  return rows;\n}\n\n";
  });
}

void finish(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes));
}

void BM_CrushJson(benchmark::State& state) {
  const std::string input = search_hits(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crush_json_content(input, 0.3));
  finish(state, input.size());
}

void BM_CompressCode(benchmark::State& state, std::string (*source)(std::size_t),
                     const char* language) {
  const std::string input = source(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compress_code_content(input, language));
  finish(state, input.size());
}

// Lines that the Rust grammar parses in time growing with the square of their
// number (seconds for these 48 KiB): the parse time limit bounds what one
// result costs.
void BM_CompressCodeSlowestParse(benchmark::State& state) {
  const std::string input = grow(48 << 10, "use x;\n", "", [](int) { return "a:\n"; });
  for (auto _ : state) benchmark::DoNotOptimize(compress_code_content(input, "rust"));
  finish(state, input.size());
}

// The CPU time the calling thread has used, in seconds.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// `unit` repeated after `head` and before `tail` while the text stays within
// `size` bytes.
std::string repeated(std::string_view head, std::string_view unit, std::string_view tail, std::size_t size) {
  std::string text(head);
  while (text.size() + unit.size() + tail.size() <= size) text += unit;
  text += tail;
  return text;
}

struct SlowShape {
  const char* language;
  std::string (*text)(std::size_t size);
};

constexpr std::size_t kUnderSizeLimit = (1 << 20) - 64;

// Shapes that parse slowly or once outran the parse time limit: runs of
// comments that each parse step moved again (one function, then comment
// lines, as a tool result that reads a file can be), long tokens, flat lists,
// errors, nesting, and prefix operators whose reductions all fall on one
// token after a run of comments as long as the compressor still parses.
std::string rust_comment_lines(std::size_t size) { return repeated("fn main() {}\n", "// c\n", "", size); }
std::string rust_block_comments(std::size_t size) { return repeated("fn main() {}\n", "/* c */\n", "", size); }
std::string rust_labels(std::size_t size) { return repeated("use x;\n", "a:\n", "", size); }
std::string rust_identifiers(std::size_t size) { return repeated("fn main() {}\n", "a\n", "", size); }
std::string rust_flat_list(std::size_t size) { return repeated("fn main() {\nlet v = [", "1,\n", "];\n}\n", size); }
std::string rust_unmatched_braces(std::size_t size) { return repeated("fn main() {}\n", "}{\n", "", size); }
std::string rust_open_blocks(std::size_t size) { return repeated("fn main() {\n", "{\n", "", size); }
// One statement of `depth` prefix operators, its operand, then `comments`
// comment lines and the token that ends it.
std::string prefix_operators_then_comments(std::string_view head, std::string_view comment,
                                           std::string_view end, int depth, int comments) {
  std::string text(head);
  for (int i = 0; i < depth; ++i) text += "- ";
  text += "1\n";
  for (int i = 0; i < comments; ++i) text += comment;
  text += end;
  return text;
}
std::string rust_prefix_operators(std::size_t size) {
  return repeated("fn main() {\n", prefix_operators_then_comments("let x = ", "//c\n", ";\n", 2000, 990), "}\n", size);
}
std::string rust_prefix_operators_long_run(std::size_t) {
  return prefix_operators_then_comments("fn main() {\nlet x = ", "//c\n", ";\n}\n", 1000, 150000);
}
std::string python_prefix_operators_long_run(std::size_t) {
  return prefix_operators_then_comments("import os\n\nx = (", "#c\n", ")\n", 200000, 150000);
}
std::string python_comment_lines(std::size_t size) { return repeated("import os\n\ndef f():\n    pass\n", "# x\n", "", size); }
std::string python_continuations(std::size_t size) { return repeated("import os\n\ndef f():\n", "    \\\n", "", size); }
std::string python_identifiers(std::size_t size) { return repeated("import os\n", "a\n", "", size); }
std::string python_flat_list(std::size_t size) { return repeated("import os\nx = [", "1,\n", "]\n", size); }
std::string python_unmatched(std::size_t size) { return repeated("import os\n", ") \n", "", size); }
std::string python_open_parens(std::size_t size) { return repeated("import os\nx = ", "(\n", "", size); }
std::string javascript_comment_lines(std::size_t size) {
  return repeated("function f() {\n  return 1;\n}\n", "// c\n", "", size);
}
std::string javascript_identifiers(std::size_t size) { return repeated("function f() {}\n", "a\n", "", size); }
std::string javascript_labels(std::size_t size) { return repeated("function f() {}\n", "a:\n", "", size); }
std::string javascript_flat_list(std::size_t size) { return repeated("function f() {}\nx = [", "1,\n", "];\n", size); }
std::string javascript_unmatched_braces(std::size_t size) { return repeated("function f() {}\n", "}{\n", "", size); }
std::string javascript_open_parens(std::size_t size) { return repeated("function f() {}\nx = ", "(\n", "", size); }
std::string javascript_bytes_not_utf8(std::size_t size) {
  return repeated("function f() {\n  return 1;\n}\n\n\n\n", "\xFF", "", size);
}

// One call per iteration; reports the slowest call's CPU seconds
// ("max_cpu_s") and whether it stayed within the bound ("within_1.5s").
void BM_CompressCodeSlowShape(benchmark::State& state, SlowShape shape) {
  const std::string input = shape.text(kUnderSizeLimit);
  double slowest = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    benchmark::DoNotOptimize(compress_code_content(input, shape.language));
    slowest = std::max(slowest, thread_cpu_seconds() - before);
  }
  state.counters["max_cpu_s"] = slowest;
  state.counters["within_1.5s"] = slowest <= 1.5 ? 1 : 0;
  finish(state, input.size());
}

// 10 KiB, 100 KiB and 1 MiB.
void input_sizes(benchmark::internal::Benchmark* bench) {
  bench->Arg(10 << 10)->Arg(100 << 10)->Arg(1 << 20);
}

BENCHMARK(BM_CrushJson)->Apply(input_sizes);
BENCHMARK_CAPTURE(BM_CompressCode, rust, rust_source, "rust")
    ->Apply(input_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressCode, python, python_source, "python")
    ->Apply(input_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressCode, javascript, javascript_source, "javascript")
    ->Apply(input_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressCode, typescript, typescript_source, "typescript")
    ->Apply(input_sizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressCodeSlowestParse)->Iterations(2)->Unit(benchmark::kMillisecond);

#define SLOW_SHAPE(language, name) \
  BENCHMARK_CAPTURE(BM_CompressCodeSlowShape, name, SlowShape{language, name}) \
      ->Iterations(3)->Unit(benchmark::kMillisecond)
SLOW_SHAPE("rust", rust_comment_lines);
SLOW_SHAPE("rust", rust_block_comments);
SLOW_SHAPE("rust", rust_labels);
SLOW_SHAPE("rust", rust_identifiers);
SLOW_SHAPE("rust", rust_flat_list);
SLOW_SHAPE("rust", rust_unmatched_braces);
SLOW_SHAPE("rust", rust_open_blocks);
SLOW_SHAPE("rust", rust_prefix_operators);
SLOW_SHAPE("rust", rust_prefix_operators_long_run);
SLOW_SHAPE("python", python_prefix_operators_long_run);
SLOW_SHAPE("python", python_comment_lines);
SLOW_SHAPE("python", python_continuations);
SLOW_SHAPE("python", python_identifiers);
SLOW_SHAPE("python", python_flat_list);
SLOW_SHAPE("python", python_unmatched);
SLOW_SHAPE("python", python_open_parens);
SLOW_SHAPE("javascript", javascript_comment_lines);
SLOW_SHAPE("javascript", javascript_identifiers);
SLOW_SHAPE("javascript", javascript_labels);
SLOW_SHAPE("javascript", javascript_flat_list);
SLOW_SHAPE("javascript", javascript_unmatched_braces);
SLOW_SHAPE("javascript", javascript_open_parens);
SLOW_SHAPE("javascript", javascript_bytes_not_utf8);
SLOW_SHAPE("typescript", javascript_identifiers);

// A right-nested chain of `depth` links (`link` before each, `close` after
// each), then `comments` comment lines and the token that ends the
// statement: one parse step reduces the whole chain on the comments' backs.
std::string nested_chain_then_comments(std::string_view head, std::string_view link, std::string_view leaf,
                                       std::string_view close, std::string_view comment, std::string_view end,
                                       int depth, int comments) {
  std::string text(head);
  for (int i = 0; i < depth; ++i) text += link;
  text += leaf;
  for (int i = 0; i < depth; ++i) text += close;
  text += "\n";
  for (int i = 0; i < comments; ++i) text += comment;
  text += end;
  return text;
}
std::string javascript_assignment_chain(std::size_t) {
  return nested_chain_then_comments("function f() {}\nlet a;\n", "a=", "x", "", "//c\n", ";\n", 1000, 999);
}
std::string python_not_chain(std::size_t) {
  return nested_chain_then_comments("import os\n\nx = (", "not ", "y", "", "#c\n", ")\n", 1000, 999);
}
SLOW_SHAPE("javascript", javascript_assignment_chain);
SLOW_SHAPE("python", python_not_chain);

// JSON shapes of 16 MiB given to the Python module's compress path (the
// content router, then the crusher), one call per process (run each with its
// own --benchmark_filter). Counters: cpu_s, the process's CPU seconds for the
// call, and peak_per_input, the rise of the peak resident memory during the
// call over the input's size. The bound: 3 s and 10 times the input
// (hostile_cost.h).
using tolvark::bench::kHostileJsonBytes;
using tolvark::bench::measure_hostile;

void BM_CompressHostileJson(benchmark::State& state, std::string (*make)()) {
  const std::string input = make();
  measure_hostile(state, input, [&] {
    // What compress does with no content type given.
    const auto kind = detect_content_kind(input);
    if (kind == tolvark::compression::ContentKind::JsonArray || kind == tolvark::compression::ContentKind::JsonObject) {
      benchmark::DoNotOptimize(crush_json_content(input, 0.3));
    }
  });
}

// One object of short keys and small numbers.
std::string dense_object() {
  std::string text = "{";
  for (std::size_t i = 0; text.size() < kHostileJsonBytes; ++i) {
    text += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i % 10);
  }
  return text + "}";
}

// 200 strings of distinct words, each about 80 KiB.
std::string distinct_word_items() {
  std::string text = "[";
  const std::size_t per_item = kHostileJsonBytes / 200;
  std::size_t word = 0;
  for (int item = 0; item < 200; ++item) {
    text += item > 0 ? ",\"" : "\"";
    const std::size_t end = text.size() + per_item;
    while (text.size() < end) text += "w" + std::to_string(word++) + " ";
    text += "\"";
  }
  return text + "]";
}

BENCHMARK_CAPTURE(BM_CompressHostileJson, dense_object, dense_object)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressHostileJson, distinct_word_items, distinct_word_items)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// Log texts of 16 MiB given to the log compressor, measured as the JSON
// shapes above.
void BM_CompressHostileLog(benchmark::State& state, std::string (*make)()) {
  const std::string input = make();
  measure_hostile(state, input, [&] { benchmark::DoNotOptimize(tolvark::compression::compress_log_content(input)); });
}

// Nothing but line feeds: a line per byte.
std::string line_feeds() { return std::string(kHostileJsonBytes, '\n'); }

// Short lines that are all distinct: a remembered line per few bytes.
std::string short_distinct_lines() {
  std::string text;
  char line[32];
  for (unsigned i = 0; text.size() < kHostileJsonBytes; ++i) {
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%x\n", i)));
  }
  return text;
}

BENCHMARK_CAPTURE(BM_CompressHostileLog, line_feeds, line_feeds)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompressHostileLog, short_distinct_lines, short_distinct_lines)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// A text of one-letter lines given to the text compressor, measured as the
// JSON shapes above.
void BM_CompressHostileText(benchmark::State& state) {
  std::string input;
  while (input.size() < kHostileJsonBytes) input += "a\n";
  measure_hostile(state, input, [&] { benchmark::DoNotOptimize(tolvark::compression::compress_text_content(input)); });
}
BENCHMARK(BM_CompressHostileText)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
