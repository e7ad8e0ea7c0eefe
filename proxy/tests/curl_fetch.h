// One request through libcurl, over HTTP/1.1 or over HTTP/2 with prior
// knowledge, for tests that compare what the two protocols give back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvark::proxy::testing {

enum class Protocol { kHttp1, kHttp2 };

// "HTTP/1.1" or "HTTP/2", for test messages.
const char* protocol_name(Protocol protocol);

struct FetchRequest {
  FetchRequest() = default;
  FetchRequest(std::string method_, std::string path_, std::vector<std::string> headers_ = {},
               std::optional<std::string> body_ = std::nullopt)
      : method(std::move(method_)), path(std::move(path_)), headers(std::move(headers_)), body(std::move(body_)) {}

  // A POST of `body` with `headers`.
  static FetchRequest post(std::string path, std::vector<std::string> headers, std::string body) {
    return {"POST", std::move(path), std::move(headers), std::move(body)};
  }

  std::string method = "GET";
  std::string path = "/";
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;   // sent with its content-length
};

struct Fetched {
  std::string error;  // curl's message when the exchange failed
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0
  // End-to-end fields, names lower-cased, repeated fields joined by ", ".
  // The fields that belong to one connection's framing (connection,
  // keep-alive, transfer-encoding) are left out.
  std::map<std::string, std::string> headers;
  std::string body;  // without any transfer framing
};

// Sends `request` to 127.0.0.1:`port` (no proxy, 20 s at most).
Fetched fetch(std::uint16_t port, Protocol protocol, const FetchRequest& request);

// A request to send over both protocols, and the status it should get.
struct ProtocolCase {
  std::string name;
  FetchRequest request;
  long status;
};

// Sends each case over HTTP/1.1 and then over HTTP/2 and records a test
// failure unless both exchanges succeed with the case's status and the same
// fields and body. Bodies are compared after `normalize` when it is given.
void expect_same_replies(std::uint16_t port, const std::vector<ProtocolCase>& cases,
                         const std::function<std::string(std::string)>& normalize = {});

}  // namespace tolvark::proxy::testing
