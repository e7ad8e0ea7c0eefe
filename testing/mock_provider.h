// A stand-in for a model provider in tests and benchmarks: an HTTP/1.1
// server on 127.0.0.1 (a free port) that answers each request with the
// reply its handler gives and remembers every request it was sent.
// Connections are kept alive and served each on a thread of their own, from
// construction until destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvark::testing {

class MockProvider {
 public:
  struct Request {
    std::string method;
    std::string target;
    // Fields in arrival order, names lower-cased.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first field named `name` (lower case).
    std::optional<std::string> header(const std::string& name) const;
    // The field names, in arrival order.
    std::vector<std::string> header_names() const;
  };

  struct Reply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    // Further header fields of the reply.
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the head announces the body's full length but the connection
    // closes after this many bytes of it.
    std::optional<std::size_t> cut_after;
    // When set, the head and this many bytes of the body go out, and then
    // nothing more: the connection is held open until the client closes it.
    std::optional<std::size_t> hold_after;
    // No reply at all: the connection is held open until the client closes it.
    bool no_answer = false;
    // The head announces no length; the body ends when the connection closes.
    bool no_length = false;
  };

  using Handler = std::function<Reply(const Request&)>;

  explicit MockProvider(Handler handler);
  // Answers every request with `reply`.
  explicit MockProvider(Reply reply);
  // Answers every request with `status` and the JSON `body`.
  MockProvider(int status, std::string body);
  ~MockProvider();
  MockProvider(const MockProvider&) = delete;
  MockProvider& operator=(const MockProvider&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }
  std::vector<Request> requests() const;
  // From now on requests are answered but not kept (for long runs).
  void stop_recording() { recording_.store(false); }
  // The last request; fails the calling test when there is none.
  Request last() const;
  // Connections accepted and not yet closed on the provider's side.
  int open_connections() const { return open_connections_.load(); }

 private:
  void accept_loop();
  void serve(int client);

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> recording_{true};
  std::atomic<int> open_connections_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A provider's complete answer to a chat completion: "hello", 3 tokens.
inline const std::string kOpenAiReply =
    R"({"id":"c1","object":"chat.completion","created":7,"model":"gpt","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"total_tokens":3}})";
// A provider's complete answer to a messages request: "hi".
inline const std::string kAnthropicReply =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"claude","content":[{"type":"text","text":"hi"}],)"
    R"("stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":1}})";

}  // namespace tolvark::testing
