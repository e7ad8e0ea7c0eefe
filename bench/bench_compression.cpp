// Throughput of the JSON smart crusher and of the code compressor per
// language, on generated inputs of 10 KiB to 1 MiB, and the code compressor's
// slowest known input.
#include <cstdint>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>

#include "compression/code_compressor.h"
#include "compression/smart_crusher.h"

namespace {

using tolvark::compression::compress_code_content;
using tolvark::compression::crush_json_content;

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

}  // namespace
