/*
 * Fills an Exchange from its HTTP/2 stream's decoded head fields and body chunks, reads its
 * Content-Length, builds reply head fields, and copies queued reply bytes to the data provider.
 * The `sent` offset into `pending` advances until all has gone, then both reset.
 */
#include "http/http2_exchange.h"

#include <algorithm>
#include <cstring>

namespace tolvark::proxy::http {

void take_header(Exchange& exchange, std::string_view name, std::string_view value) {
  if (exchange.admitted) return;
  Request& request = exchange.request;
  if (name == ":method") {
    request.method = value;
  } else if (name == ":path") {
    request.target = value;
    // find gives npos when there is no '?', so substr keeps the whole target; "/a?b" gives "/a".
    request.path = request.target.substr(0, request.target.find('?'));
  } else if (name == ":authority") {
    exchange.authority = std::string(value);
  } else if (!name.starts_with(":")) {
    request.headers.add(name, value);
  }
}

void take_body(Exchange& exchange, std::string_view bytes) {
  if (exchange.serving || exchange.responded || exchange.admission.reply) return;
  BodyRead& body = exchange.body;
  // Once the body is marked too large or cut short, later chunks are dropped rather than appended
  // again.
  if (body.outcome != BodyRead::Outcome::kComplete) return;
  if (body.text.size() + bytes.size() > kMaxJsonBody) {
    body.outcome = BodyRead::Outcome::kTooLarge;
    body.text.clear();
    return;
  }
  body.text.append(bytes);
}

std::optional<std::uint64_t> declared_length(const Request& request) {
  auto text = request.headers.get("content-length");
  // At most 19 digits keeps the value below 10^19, under the uint64 maximum, so the loop cannot
  // overflow.
  if (!text || text->empty() || text->size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (char ch : *text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> reply_fields(const Response& response, bool streamed) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& field : response.headers.fields()) fields.emplace_back(field.name, field.value);
  if (!streamed) fields.emplace_back("content-length", std::to_string(response.body.size()));
  return fields;
}

std::size_t hand_out(Exchange& exchange, std::uint8_t* out, std::size_t length) {
  // n is zero when nothing waits, for example with pending of 10 bytes and sent at 10.
  std::size_t n = std::min(exchange.pending.size() - exchange.sent, length);
  std::memcpy(out, exchange.pending.data() + exchange.sent, n);
  exchange.sent += n;
  if (n > 0) exchange.progress = std::chrono::steady_clock::now();
  if (exchange.sent == exchange.pending.size()) {
    exchange.pending.clear();
    exchange.sent = 0;
    if (exchange.drained) exchange.drained->cancel();
  }
  return n;
}

}  // namespace tolvark::proxy::http
