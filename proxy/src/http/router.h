// The route table: (method, path) -> handler.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.h"

namespace tolvark::proxy::http {

// What the server reads as the body before a handler runs.
enum class BodyKind {
  kNone,  // no body is read
  kJson,  // a JSON body, checked and parsed (see request_flow.h)
};

// Takes a request and gives its response; never sees a socket. A handler
// must not throw (an exception becomes an empty 500 and an error log line).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // exact path, such as "/v1/messages"
  BodyKind body = BodyKind::kNone;
  Handler handler;
};

// Matches requests to routes by method and path (the query is not part of
// the path). Immutable once built; safe to share between threads.
class Router {
 public:
  explicit Router(std::vector<Route> routes);

  // A router with no routes that answers every request with `reply`, before
  // anything else about the request is checked, and ends the connection
  // after it (HTTP/1.1); for connections that are to be served nothing.
  static Router refusing_every_request(Response reply);
  // The answer to every request of a refusing router; null for any other.
  const Response* refusal() const { return refusal_ ? &*refusal_ : nullptr; }

  struct Match {
    enum class Kind {
      kFound,
      kNotFound,          // no route has that path: 404
      kMethodNotAllowed,  // the path exists with other methods: 405
    };
    Kind kind = Kind::kNotFound;
    const Route* route = nullptr;  // kFound
    // kFound for a HEAD request served by the path's GET route: the response
    // goes out without its body.
    bool head = false;
    // kMethodNotAllowed: the value of the `allow` header, such as "GET,HEAD".
    std::string allow;
  };

  Match match(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
  std::optional<Response> refusal_;
};

}  // namespace tolvark::proxy::http
