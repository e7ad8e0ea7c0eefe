#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compression/code_compressor.h"
#include "compression/parser_cache.h"
#include "repeated_text.h"

namespace tolvark::compression {
namespace {

// A parse time limit that large inputs meet on a busy machine too, for tests
// that need the parse to finish.
constexpr std::chrono::microseconds kAmpleParseTime = std::chrono::minutes(2);

using testing::repeat;

TEST(CodeLanguage, DetectsFromTheFirstLines) {
  struct Case {
    std::string text;
    std::string_view language;
  };
  const Case cases[] = {
      // Interpreter lines.
      {"#!/usr/bin/env python3\nprint(1)\n", "python"},
      {"  #!/usr/bin/python\n", "python"},
      {"#!/usr/bin/env node\nfn main() {}\n", "javascript"},
      {"#!/bin/bash\nfn main() {}\n", "unknown"},
      {"#!/bin/sh\ndef f():\n", "unknown"},
      {"#!/usr/bin/env zsh\n", "unknown"},
      {"#!/usr/bin/perl\n", "unknown"},
      {"#!/usr/bin/env ruby\n", "unknown"},
      {"#!/usr/bin/fish\nfn x() {}\n", "unknown"},               // "fish" holds "sh"
      {"#!/usr/bin/env deno\nfunction f() {}\n", "javascript"},  // unknown interpreter: lines decide
      {"#!/usr/local/bin/lua\n", "unknown"},
      // "#!" without the slash is no interpreter line.
      {"#!python\nx\n", "unknown"},
      // Rust line starts.
      {"fn main() {}", "rust"},
      {"pub struct A;", "rust"},
      {"impl Foo for Bar {}", "rust"},
      {"use std::io;", "rust"},
      {"struct A;", "rust"},
      {"enum E {}", "rust"},
      {"trait T {}", "rust"},
      {"type A = B;", "rust"},
      {"let x = 1;", "rust"},
      {"const X: u8 = 1;", "rust"},
      {"const x = () => 1;", "rust"},  // "const " is taken as Rust first
      {"async fn f() {}", "rust"},
      {"unsafe impl Send for A {}", "rust"},
      {"#[derive(Debug)]", "rust"},
      {"mod tests;", "rust"},
      // Python line starts.
      {"def f():", "python"},
      {"class A:", "python"},
      {"import os", "python"},
      {"import { x } from 'y';", "python"},  // "import " is taken as Python
      {"from a import b", "python"},
      {"async def f():", "python"},
      {"@decorator", "python"},
      {"if __name__ == '__main__':", "python"},
      // JavaScript line starts.
      {"function f() {}", "javascript"},
      {"export default {}", "javascript"},
      {"require('x')", "javascript"},
      {"module.exports = x;", "javascript"},
      {"x.map(a => a)", "javascript"},
      {"interface P { x: number }", "javascript"},
      // Blank lines are skipped, lines are trimmed of Unicode white space,
      // and carriage returns go with the line feed.
      {"\n   \n\u3000\tdef f():\n", "python"},
      {"x = 1\r\nfunction f() {}\r\n", "javascript"},
      // The first deciding line wins.
      {"print(1)\nimport os\nfn main() {}\n", "python"},
      // No deciding line: "::" or "fn " anywhere, else unknown.
      {"x = 1\ny = a::b\n", "rust"},
      {"x = 1\nlet's go\nthen fn x\n", "rust"},
      {"plain words\nmore words\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_code_language(c.text), c.language) << c.text;
}

TEST(CodeLanguage, LooksAtTenLinesOnly) {
  std::string ten_plain = repeat("x = 1\n", 10);
  EXPECT_EQ(detect_code_language(ten_plain + "def f():\n"), "unknown");
  EXPECT_EQ(detect_code_language(repeat("x = 1\n", 9) + "def f():\n"), "python");
  // The fallback looks at the whole text.
  EXPECT_EQ(detect_code_language(ten_plain + "def f():\n    return a::b\n"), "rust");
}

struct Outline {
  std::string_view language;
  std::string_view input;
  std::string_view output;
};

TEST(CodeCompressor, ElidesBodiesPerLanguage) {
  const Outline cases[] = {
      {"rust", R"(use std::fmt;

/// A point.
pub struct Point { x: i32, y: i32 }

trait Shape {
    fn area(&self) -> f64;
    fn name(&self) -> String { String::from("shape") }
}

impl Point {
    pub fn new(x: i32, y: i32) -> Self {
        Point { x, y }
    }
    fn empty() {  }
}

// fn commented() { let x = 1; }
const S: &str = "fn in_string() { let y = 2; }";

fn main() {
    let p = Point::new(1, 2);
    println!("{}", p.x);
}
)",
       R"(use std::fmt;

/// A point.
pub struct Point { x: i32, y: i32 }

trait Shape {
    fn area(&self) -> f64;
    fn name(&self) -> String {/* ... */}
}

impl Point {
    pub fn new(x: i32, y: i32) -> Self {/* ... */}
    fn empty() {  }
}

// fn commented() { let x = 1; }
const S: &str = "fn in_string() { let y = 2; }";

fn main() {/* ... */}
)"},
      {"python", R"(import os
from sys import argv

@decorator
def top(a, b):
    """doc"""
    return a + b

class Foo(Base):
    x = 1

    def method(self):
        return self.x

def f(): pass

S = "def not_a_function(): return 1"
if __name__ == '__main__':
    top(1, 2)
)",
       R"(import os
from sys import argv

@decorator
def top(a, b):
    /* ... */

class Foo(Base):
    /* ... */

def f(): pass

S = "def not_a_function(): return 1"
if __name__ == '__main__':
    top(1, 2)
)"},
      {"javascript", R"(const fs = require("fs");

function greet(name) {
  console.log("hi " + name);
}

class Greeter {
  constructor(n) { this.n = n; }
  hello() { return this.n; }
}

const double = (x) => x * 2;
const obj = { m() { return 1; }, k: function () { return 2; } };
function* gen() { yield 1; yield 2; }
// function inComment() { return 3; }
const t = `function inTemplate() { return 4; }`;
)",
       R"(const fs = require("fs");

function greet(name) {/* ... */}

class Greeter {/* ... */}

const double = (x) => x * 2;
const obj = { m() {/* ... */}, k: function () { return 2; } };
function* gen() {/* ... */}
// function inComment() { return 3; }
const t = `function inTemplate() { return 4; }`;
)"},
      // TypeScript goes through the JavaScript grammar: what it parses as
      // JavaScript is elided, the rest (here the class with typed members)
      // stays as written.
      {"typescript", R"(import { x } from "./x";

export interface Point {
  x: number;
  y: number;
}

export function add(a: number, b: number): number {
  return a + b;
}

class Box<T> {
  private value: T;
  get(): T { return this.value; }
}

const f = (n: number): number => { return n * 2; };
)",
       R"(import { x } from "./x";

export interface Point {
  x: number;
  y: number;
}

export function add(a: number, b: number): number {/* ... */}

class Box<T> {
  private value: T;
  get(): T { return this.value; }
}

const f = (n: number): number => {/* ... */};
)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compress_code_content(c.input, c.language), c.output) << c.language;
  }
}

TEST(CodeCompressor, ShortTextsStayAsTheyAre) {
  const std::string bytes29 = "fn f() { let xy = 12; }\n\n\n\n\nx";  // 6 lines
  const std::string bytes30 = "fn f() { let xyz = 12; }\n\n\n\n\nx";
  // 5 lines, the last one empty; a final line feed starts no line.
  const std::string lines5 = "fn main() {\n    let value = compute();\n    value\n}\n\n";
  const std::string lines6 = lines5 + "\n";
  ASSERT_EQ(bytes29.size(), 29u);
  EXPECT_EQ(compress_code_content(bytes29, "rust"), bytes29);
  EXPECT_EQ(compress_code_content(bytes30, "rust"), "fn f() {/* ... */}\n\n\n\n\nx");
  EXPECT_EQ(compress_code_content(lines5, "rust"), lines5);
  EXPECT_EQ(compress_code_content(lines6, "rust"), "fn main() {/* ... */}\n\n\n");
  EXPECT_EQ(compress_code_content("", "rust"), "");
}

TEST(CodeCompressor, KeepsBodiesUnderFiveBytes) {
  const std::string tail = "\n\n\n\n\nstatic A: u8 = 0;\n";
  // The block "{  }" is 4 bytes; "{   }" is 5 and goes, though the marker
  // is longer than what it replaces.
  EXPECT_EQ(compress_code_content("fn f() {  }" + tail, "rust"), "fn f() {  }" + tail);
  EXPECT_EQ(compress_code_content("fn f() {   }" + tail, "rust"), "fn f() {/* ... */}" + tail);
  // Python replaces the whole block: "pass" (4 bytes) stays, "return" goes.
  const std::string py_tail = "\n\n\n\n\nvalue = 1\n";
  EXPECT_EQ(compress_code_content("def f(): pass" + py_tail, "python"), "def f(): pass" + py_tail);
  EXPECT_EQ(compress_code_content("def f(): return" + py_tail, "python"), "def f(): /* ... */" + py_tail);
}

TEST(CodeCompressor, LanguageNamesSelectTheirGrammar) {
  const std::string js = "function f(a) {\n  return a + 1;\n}\n\n\nf(2);\n";
  const std::string js_out = "function f(a) {/* ... */}\n\n\nf(2);\n";
  for (std::string_view name : {"javascript", "typescript", "js", "ts"}) {
    EXPECT_EQ(compress_code_content(js, name), js_out) << name;
  }
  for (std::string_view name : {"unknown", "JavaScript", "Rust", "go", "", "jsx"}) {
    EXPECT_EQ(compress_code_content(js, name), js) << name;
  }
  // The Python grammar finds no Python function in it.
  EXPECT_EQ(compress_code_content(js, "python"), js);
}

TEST(CodeCompressor, TextWithNothingToElideIsUnchanged) {
  const std::string_view cases[][2] = {
      {"rust", "use a::b;\nuse c::d;\n\nconst X: u32 = 1;\nstatic Y: u32 = 2;\ntype Z = u8;\n"},
      {"python", "import os\n\nx = 1\ny = 2\nprint(x + y)\nz = [1, 2]\n"},
      {"javascript", "const a = 1;\nlet b = 2;\n\nconsole.log(a + b);\nconst f = x => x;\n\n"},
      // Not code at all; the parse has errors and no function.
      {"rust", "Lorem ipsum dolor sit amet,\nconsectetur\nadipiscing\nelit,\nsed do\neiusmod.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress_code_content(c[1], c[0]), c[1]) << c[1];
}

TEST(CodeCompressor, DeeplyNestedSourceDoesNotExhaustTheStack) {
  const int depth = 100000;
  const std::string head = repeat("x = 1;\n", 6);
  // Nothing to elide at any depth: the text comes back unchanged.
  const std::string arrays = head + "y = " + repeat("[", depth) + repeat("]", depth) + ";\n";
  EXPECT_EQ(compress_code_content(arrays, "javascript", kAmpleParseTime), arrays);
  const std::string parens = head + "y = " + repeat("(", depth) + repeat(")", depth) + "\n";
  EXPECT_EQ(compress_code_content(parens, "python", kAmpleParseTime), parens);
  // A function at the bottom of deeply nested modules is still found.
  const std::string modules =
      repeat("use a;\n", 6) + repeat("mod a { ", depth) + "fn f() { let x = 1; }" + repeat(" }", depth) + "\n";
  const std::string expected =
      repeat("use a;\n", 6) + repeat("mod a { ", depth) + "fn f() {/* ... */}" + repeat(" }", depth) + "\n";
  EXPECT_EQ(compress_code_content(modules, "rust", kAmpleParseTime), expected);
}

TEST(CodeCompressor, AParseOverItsTimeLimitLeavesTheTextUnchanged) {
  // Far more source than can be parsed in a microsecond.
  const std::string source = repeat("fn f() { let x = 1; let y = x + 2; }\n", 20000);
  EXPECT_EQ(compress_code_content(source, "rust", std::chrono::microseconds(1)), source);
  // The cut-off parser is dropped, not put back half-done.
  EXPECT_EQ(take_parser_from_cache("rust"), nullptr);
  EXPECT_EQ(compress_code_content("fn f() { let value = 1; }\n\n\n\n\nf();", "rust"),
            "fn f() {/* ... */}\n\n\n\n\nf();");
  // With time enough the same source is compressed.
  EXPECT_EQ(compress_code_content(source, "rust", kAmpleParseTime), repeat("fn f() {/* ... */}\n", 20000));
}

// `unit` repeated after `head` while the text stays within `size` bytes.
std::string padded(std::string head, std::string_view unit, std::size_t size) {
  head.reserve(size + unit.size());
  while (head.size() + unit.size() <= size) head += unit;
  return head;
}

const std::string kPythonHead = "import os\n\ndef f():\n";
const std::string kRustHead = "use std::io;\n\nfn main() {\n    let x = 1;\n}\n";

struct ShapeCase {
  std::string name;
  std::string language;
  std::string text;
};

// Shapes whose parse ran on far past the time limit: lines and bytes that the
// lexer crawls through, comments piled up on the parser's stack. Above the
// size limit none of them is parsed: each comes back as it was, whatever the
// time allowed.
TEST(CodeCompressor, SlowShapesAboveTheSizeLimitComeBackUnchanged) {
  const std::size_t above = kMaxCodeBytes + 64;
  const ShapeCase cases[] = {
      {"Python function then continuation lines", "python", padded(kPythonHead + "    return 1\n", "\\\n", above)},
      {"Rust function then line comments", "rust", padded(kRustHead, "// note\n", above)},
      {"Rust function then 0xFF bytes", "rust", padded(kRustHead, "\xFF", above)},
      {"JavaScript function then block comments", "javascript",
       padded("function f() {\n  return 1;\n}\n", "/**/\n", above)},
  };
  for (const ShapeCase& c : cases) {
    ASSERT_GT(c.text.size(), kMaxCodeBytes) << c.name;
    EXPECT_EQ(compress_code_content(c.text, c.language, kAmpleParseTime), c.text) << c.name;
  }
}

// Under the size limit a parse that runs out of time leaves the text as it
// was, and the cut-off parser is not put back half-done. Each text starts
// with a function that a finished parse would elide.
TEST(CodeCompressor, SlowShapesUnderTheSizeLimitComeBackUnchangedAtTheDeadline) {
  const ShapeCase cases[] = {
      {"Rust labels", "rust", padded(kRustHead, "a:\n", kMaxCodeBytes)},
      {"JavaScript identifier lines", "javascript", padded("function f() {\n  return 1;\n}\n", "a\n", kMaxCodeBytes)},
      {"Python identifier lines", "python", padded(kPythonHead + "    return 1\n", "a\n", kMaxCodeBytes)},
      // The deadline falls where the lexer needs the next slice of the text
      // to finish a character: bytes that are not UTF-8, and two-byte
      // characters split by the slices.
      {"Rust function then 0xFF bytes", "rust", padded(kRustHead, "\xFF", kMaxCodeBytes)},
      {"JavaScript function then a string of split characters", "javascript",
       padded("function f() {\n  return 1;\n}\n\n\n\nx = 'a", "\u00e9", kMaxCodeBytes)},
  };
  for (const ShapeCase& c : cases) {
    take_parser_from_cache(c.language);
    EXPECT_EQ(compress_code_content(c.text, c.language, std::chrono::milliseconds(1)), c.text) << c.name;
    EXPECT_EQ(take_parser_from_cache(c.language), nullptr) << c.name;
  }
}

// A run of comments with no code in between is moved on the parser's stack
// again for each reduction the next token triggers, and the parser looks at
// its clock only between such steps. A text that may hold a longer run than
// kMaxCommentRun is not parsed, however much time it is given; one at the
// limit is.
TEST(CodeCompressor, LongCommentRunsAreNotParsed) {
  const int at_limit = static_cast<int>(kMaxCommentRun);
  struct Case {
    std::string_view language;
    std::string_view head;
    std::string_view comment;
    std::string_view tail;
    std::string_view compressed_head;
  };
  const Case cases[] = {
      {"rust", "fn main() {\n    let x = 1;\n}\n", "// c\n", "fn g() {}\n", "fn main() {/* ... */}\n"},
      {"rust", "fn main() {\n    let x = 1;\n}\n", "/* c */ ", "\n\n\nfn g() {}\n", "fn main() {/* ... */}\n"},
      {"python", "def f():\n    return 1\n", "# c\n", "x = 1\n", "def f():\n    /* ... */\n"},
      {"python", "def f():\n    return 1\n", "\\\n", "x = 1\n", "def f():\n    /* ... */\n"},
      {"javascript", "function f() {\n  return 1;\n}\n", "// c\n", "g();\n", "function f() {/* ... */}\n"},
      {"javascript", "function f() {\n  return 1;\n}\n", "/* c */\n", "g();\n", "function f() {/* ... */}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.language) + " " + std::string(c.comment));
    const std::string fits = std::string(c.head) + repeat(c.comment, at_limit) + std::string(c.tail);
    const std::string expected = std::string(c.compressed_head) + repeat(c.comment, at_limit) + std::string(c.tail);
    EXPECT_EQ(compress_code_content(fits, c.language, kAmpleParseTime), expected);
    for (int run : {at_limit + 1, 50 * at_limit}) {
      const std::string too_long = std::string(c.head) + repeat(c.comment, run) + std::string(c.tail);
      EXPECT_EQ(compress_code_content(too_long, c.language, kAmpleParseTime), too_long) << run;
    }
  }
}

// A chain that nests to the right, a run of comments just short of
// kMaxCommentRun, then the token that closes the chain: the parser moves the
// whole run again for every link, piling up memory with the product of the
// two, and freeing it took longer than the parse. The parse is stopped once
// it holds more than its memory budget, however much time it is given; the
// same shape with a short chain fits and is compressed.
TEST(CodeCompressor, AParseOverItsMemoryBudgetLeavesTheTextUnchanged) {
  const int comments = static_cast<int>(kMaxCommentRun) - 1;
  struct Case {
    std::string_view language;
    std::string_view head;  // with a body that a finished parse elides
    std::string_view link;
    std::string_view leaf;
    std::string_view comment;
    std::string_view end;
    std::string_view compressed_head;
  };
  const Case cases[] = {
      {"javascript", "function f() {\n  return 1;\n}\nlet a;\n", "a=", "x\n", "//c\n", ";\n",
       "function f() {/* ... */}\nlet a;\n"},
      {"typescript", "function f() {\n  return 1;\n}\nlet a;\n", "a = ", "x\n", "/* c */\n", ";\n",
       "function f() {/* ... */}\nlet a;\n"},
  };
  for (const Case& c : cases) {
    for (int links : {10, 1500}) {
      SCOPED_TRACE(std::string(c.language) + " " + std::to_string(links) + " links");
      const std::string chain = repeat(c.link, links) + std::string(c.leaf) + repeat(c.comment, comments) + std::string(c.end);
      const std::string text = std::string(c.head) + chain;
      take_parser_from_cache(c.language);
      const std::string compressed = compress_code_content(text, c.language, kAmpleParseTime);
      if (links == 10) {
        EXPECT_EQ(compressed, std::string(c.compressed_head) + chain);
      } else {
        EXPECT_EQ(compressed, text);
        // The stopped parser is dropped, not put back half-done.
        EXPECT_EQ(take_parser_from_cache(c.language), nullptr);
      }
    }
  }
}

TEST(CodeCompressor, TextsAboveTheSizeLimitOrWithNulBytesAreNotParsed) {
  const std::string body = "fn f() { let x = 1; }\n";
  std::string at_limit = repeat(body, static_cast<int>(kMaxCodeBytes / body.size()));
  at_limit.append(kMaxCodeBytes - at_limit.size(), '\n');
  ASSERT_EQ(at_limit.size(), kMaxCodeBytes);
  const std::string compressed = compress_code_content(at_limit, "rust", kAmpleParseTime);
  EXPECT_NE(compressed, at_limit);
  EXPECT_TRUE(compressed.starts_with("fn f() {/* ... */}\n"));
  const std::string above = at_limit + "\n";
  EXPECT_EQ(compress_code_content(above, "rust", kAmpleParseTime), above);
  // A NUL byte anywhere makes the text something other than source code.
  const std::string source = "fn f() { let value = 1; }\n\n\n\n\nf();";
  EXPECT_EQ(compress_code_content(source, "rust"), "fn f() {/* ... */}\n\n\n\n\nf();");
  for (std::size_t at : {std::size_t{0}, std::size_t{12}, source.size()}) {
    std::string with_nul = source;
    with_nul.insert(at, 1, '\0');
    EXPECT_EQ(compress_code_content(with_nul, "rust"), with_nul) << at;
  }
}

TEST(ParserCache, KeepsOneParserPerNamePerThread) {
  const std::string js = "function f(a) {\n  return a + 1;\n}\n\n\nf(2);\n";
  // Start from an empty cache for these names, whatever ran before.
  take_parser_from_cache("ts");
  take_parser_from_cache("javascript");
  compress_code_content(js, "ts");
  ParserPtr ts = take_parser_from_cache("ts");
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(take_parser_from_cache("ts"), nullptr);
  EXPECT_EQ(take_parser_from_cache("javascript"), nullptr);  // names are separate keys

  // Another thread has a cache of its own.
  TSParser* raw = ts.get();
  return_parser_to_cache("ts", std::move(ts));
  bool other_thread_saw_one = true;
  std::thread([&] { other_thread_saw_one = take_parser_from_cache("ts") != nullptr; }).join();
  EXPECT_FALSE(other_thread_saw_one);

  // The cached parser is reused, and a returned parser replaces the old one.
  compress_code_content(js, "ts");
  ParserPtr again = take_parser_from_cache("ts");
  EXPECT_EQ(again.get(), raw);
  return_parser_to_cache("ts", std::move(again));
  return_parser_to_cache("ts", ParserPtr(ts_parser_new()));
  EXPECT_NE(take_parser_from_cache("ts").get(), nullptr);
  EXPECT_EQ(take_parser_from_cache("ts"), nullptr);
}

}  // namespace
}  // namespace tolvark::compression
