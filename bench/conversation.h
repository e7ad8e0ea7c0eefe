// Chat requests as an agent sends them, for the benchmarks: an OpenAI-style
// conversation of tool calls whose results are source files, search
// listings, build logs and JSON listings in turn, results of 2 KiB, a few of
// the first ten larger (up to 20 KiB), so that 10 calls make about 50 KB and
// 500 calls about 1.2 MB.
#pragma once

#include <cstddef>
#include <string>

namespace tolvark::bench {

// Result size of call `i`: 2 KiB, some of the first ten larger.
std::size_t result_size(std::size_t i);

// The tool result of call `call`, `size` bytes of output, as it sits in the
// body (escaped for a JSON string).
std::string result_text(std::size_t call, std::size_t size);

// The conversation as JSON text: `calls` earlier calls with their results,
// then one call named `last_id` reading `last_path`.
class Conversation {
 public:
  // Adds call `id` reading `path`, with its result text.
  void add(const std::string& id, const std::string& path, const std::string& result);

  // The body with one more call after the ones added.
  std::string body_with(const std::string& id, const std::string& path, const std::string& result) const;

 private:
  static std::string call_json(const std::string& id, const std::string& path);

  std::string assistant_;
  std::string tools_;
};

// A whole request body: `calls` earlier calls with their results and one
// more, the conversation sent by an agent `calls` turns in.
std::string conversation_body(std::size_t calls);

}  // namespace tolvark::bench
