// A model provider for load benchmarks: an HTTP/1.1 server on 127.0.0.1 (a
// free port) that answers every request at once with one fixed chat reply (kChatReply),
// or, for a request whose body holds kHugeReplyModel, with a reply of
// `huge_reply_bytes`. A fixed pool of threads each serves one connection at
// a time, one request per connection (the reply says Connection: close, so
// that no client keeps a thread with an idle connection), and thousands of
// short connections cost no thread each. Not for tests: it records nothing.
// Its clients must have closed their connections before it is destroyed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tolvark::bench {

// The model name that asks for the huge reply.
inline constexpr const char* kHugeReplyModel = "bench-huge-reply";

// The reply to every other request: a chat completion of "Done.".
inline const std::string kChatReply =
    R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"gpt-test","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Done."},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";

class StaticUpstream {
 public:
  // Serves on `threads` threads until destroyed.
  explicit StaticUpstream(int threads = 96, std::size_t huge_reply_bytes = 300u << 20);
  ~StaticUpstream();
  StaticUpstream(const StaticUpstream&) = delete;
  StaticUpstream& operator=(const StaticUpstream&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

 private:
  void serve_connections();
  void serve(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::size_t huge_reply_bytes_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tolvark::bench
