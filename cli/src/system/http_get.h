// A blocking HTTP GET client on libcurl, for the proxy's loopback addresses
// and the upstream provider's model list.
//
// Only http and https addresses are fetched, redirects are not followed and
// each request has a total time limit. A loopback client never goes through
// a proxy (the proxy environment variables that `init` prints would otherwise
// route the front end through its own CONNECT port); an upstream client
// honours the usual proxy variables. One client must not be used by two
// threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"

struct curl_slist;

namespace tolvark::cli {

struct HttpReply {
  long status = 0;
  std::string body;
};

// Whether requests may go through a proxy: never (loopback addresses), or as
// the proxy environment variables (http_proxy, HTTPS_PROXY, ALL_PROXY,
// NO_PROXY) say.
enum class ProxyUse { Never, FromEnvironment };

class HttpClient {
 public:
  // A client whose requests each end after `limit`. The error says why
  // libcurl could not be set up.
  static Result<HttpClient> create(std::chrono::milliseconds limit, ProxyUse proxies = ProxyUse::Never);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The reply to GET `url`, whatever its status. The error is the transport
  // failure (refused, timed out, ...).
  Result<HttpReply> get(const std::string& url) const;

  // The same with the header "authorization: Bearer <key>". A key holding a
  // line break or a NUL byte is refused (error) and nothing is sent.
  Result<HttpReply> get_with_bearer(const std::string& url, const std::string& key) const;

 private:
  struct Handle;
  Result<HttpReply> perform(const std::string& url, curl_slist* headers) const;
  explicit HttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

inline bool is_success(const HttpReply& reply) { return reply.status >= 200 && reply.status <= 299; }

}  // namespace tolvark::cli
