/*
 * Builds the JSON request bodies the benchmarks send, each tool result being synthetic output of
 * an exact byte count, escaped for a JSON string. Conversation keeps two growing strings:
 * assistant_ holds the comma-separated call objects, and tools_ holds one tool message per call,
 * each with a leading comma. body_with splices both after a fixed user message and adds one final
 * call and its result without changing them. conversation_body drives add for `calls` earlier
 * calls, then body_with for the last call.
 */
#include "conversation.h"

namespace tolvark::bench {

namespace {

// The raw output of call `call`, of `size` bytes, by its kind: a source file
// read, a search listing, a build log or a JSON listing, in turn.
std::string result_output(std::size_t call, std::size_t size) {
  std::string text;
  const std::string n = std::to_string(call);
  // Whole records are appended until at least `size` bytes exist. Size 0 never enters the loop and
  // yields an empty string.
  for (std::size_t line = 0; text.size() < size; ++line) {
    const std::string l = std::to_string(line);
    // The kind cycles with the call index: calls 0, 4 and 8 get source text, 1 and 5 a search
    // listing, 2 and 6 a build log, 3 and 7 a JSON listing.
    switch (call % 4) {
      case 0:
        text += "fn handler_" + n + "_" + l + "(request: &Request) -> Response {\n    route(request, " +
                std::to_string(line % 7) + ")\n}\n\n";
        break;
      case 1:
        text += "src/module_" + n + "/part_" + l + ".rs:" + std::to_string(line * 7 % 300) +
                ": let value = compute(item, " + l + ");\n";
        break;
      case 2:
        text += "2025-03-01 12:00:0" + std::to_string(line % 10) + " INFO worker-" + std::to_string(line % 4) +
                " compiled crate_" + n + "_" + l + " in 0." + std::to_string(line % 9) + "s\n";
        break;
      default:
        // The first record opens the array with "[" and later ones start with ",". No closing
        // bracket is ever appended.
        text += (line == 0 ? "[" : ",") + std::string("{\"file\":\"src/unit_") + n + "_" + l +
                ".rs\",\"line\":" + std::to_string(line * 3) + ",\"kind\":\"def\"}";
    }
  }
  // This cuts the last record wherever `size` falls, so the length is exact but the final line may
  // be partial.
  text.resize(size);
  return text;
}

// `text` as the inside of a JSON string.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only quotes, backslashes and newlines are rewritten, because the generated outputs hold no
    // other characters that need escaping. The escaped text is therefore longer than the `size` it
    // came from.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::size_t result_size(std::size_t i) {
  static const std::size_t kExtra[10] = {18432, 2048, 0, 4096, 0, 1024, 0, 2048, 0, 0};
  // For example, result_size(0) is 2048 + 18432 = 20480, result_size(3) is 6144, and any index
  // from 10 on gets 2048.
  return 2048 + (i < 10 ? kExtra[i] : 0);
}

std::string result_text(std::size_t call, std::size_t size) { return escaped(result_output(call, size)); }

void Conversation::add(const std::string& id, const std::string& path, const std::string& result) {
  // The comma goes only between calls, so assistant_ is always a valid array interior.
  if (!assistant_.empty()) assistant_ += ",";
  assistant_ += call_json(id, path);
  tools_ += R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" + result + R"("})";
}

std::string Conversation::body_with(const std::string& id, const std::string& path, const std::string& result) const {
  // With nothing added, the final call is the only element of tool_calls.
  std::string calls = assistant_.empty() ? call_json(id, path) : assistant_ + "," + call_json(id, path);
  return R"({"model":"gpt-test","messages":[{"role":"user","content":"make the tests pass"},)"
         R"({"role":"assistant","content":null,"tool_calls":[)" +
         calls + "]}" + tools_ + R"(,{"role":"tool","tool_call_id":")" + id + R"(","content":")" + result + R"("}]})";
}

std::string Conversation::call_json(const std::string& id, const std::string& path) {
  return R"({"id":")" + id + R"(","type":"function","function":{"name":"read_file","arguments":"{\"path\":\")" +
         path + R"(\"}"}})";
}

std::string conversation_body(std::size_t calls) {
  Conversation conversation;
  for (std::size_t i = 0; i < calls; ++i) {
    const std::string id = "call_" + std::to_string(i);
    conversation.add(id, "src/file_" + std::to_string(i) + ".rs", result_text(i, result_size(i)));
  }
  // The last call takes index `calls` for its kind and size, so conversation_body(0) holds a
  // single call with 20480 bytes of source output.
  return conversation.body_with("call_last", "src/new.rs", result_text(calls, result_size(calls)));
}

}  // namespace tolvark::bench
