// A blocking HTTP GET client for the proxy's loopback addresses, on libcurl.
//
// Requests never go through a proxy (the proxy environment variables that
// `init` prints would otherwise route the front end through its own CONNECT
// port), and redirects are not followed. Each request has a total time limit.
// One client must not be used by two threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"

namespace tolvark::cli {

struct HttpReply {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // A client whose requests each end after `limit`. The error says why
  // libcurl could not be set up.
  static Result<HttpClient> create(std::chrono::milliseconds limit);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The reply to GET `url`, whatever its status. The error is the transport
  // failure (refused, timed out, ...).
  Result<HttpReply> get(const std::string& url) const;

 private:
  struct Handle;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

inline bool is_success(const HttpReply& reply) { return reply.status >= 200 && reply.status <= 299; }

}  // namespace tolvark::cli
