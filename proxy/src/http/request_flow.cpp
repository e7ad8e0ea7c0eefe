/*
 * Takes a request from its head to a response. admit rules on refusal, Host, route and JSON body
 * limits before any body is read, and respond then parses the body and runs the handler. respond
 * spawns the route as a coroutine of its own, bound to one cancellation signal that both the
 * client leaving and the shutdown cut can fire. The signal is marked over once the handler
 * returns, so later emits do nothing.
 */
#include "http/request_flow.h"

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "base/json/reader.h"
#include "base/log/log.h"
#include "http/ascii.h"
#include "http/in_flight.h"
#include "http/shutdown_cut.h"
#include "log_targets.h"

namespace tolvark::proxy::http {

namespace {

constexpr std::string_view kNotJsonContentType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBufferFailed = "Failed to buffer the request body: {}";
constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
constexpr std::string_view kNotJsonBody = "Failed to parse the request body as JSON: {}";

// The same 413 text serves both a declared length over the limit and a body that grew too large
// while read.
Response too_large() { return text_response(413, fmt::format(kBufferFailed, kLengthLimitExceeded)); }

}  // namespace

bool is_json_content_type(std::string_view value) {
  // Only the text before ';' is judged: " Application/Problem+JSON; charset=utf-8" becomes
  // "application/problem+json", subtype "problem+json", true. A bare "+json" subtype (size 5) is
  // false.
  std::string media = lower_ascii(trim_blanks(value.substr(0, value.find(';'))));
  std::size_t slash = media.find('/');
  if (slash == std::string::npos || media.substr(0, slash) != "application") return false;
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

bool is_loopback_host(std::string_view value) {
  std::string host = lower_ascii(trim_blanks(value));
  std::string_view rest;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    // The first name that prefixes the host decides. "localhost:8080" leaves "8080", all digits,
    // so true; "localhost.example" leaves ".example", so false; "localhost:" leaves nothing after
    // ':' and passes.
    if (std::string_view(host).starts_with(name)) {
      rest = std::string_view(host).substr(name.size());
      if (rest.empty()) return true;
      if (rest.front() != ':') return false;
      rest.remove_prefix(1);
      for (char c : rest) {
        if (c < '0' || c > '9') return false;
      }
      return true;
    }
  }
  return false;
}

Admission admit(const Router& router, const Request& request, std::optional<std::string_view> authority,
                std::optional<std::uint64_t> declared_length) {
  Admission out;
  if (const Response* refusal = router.refusal()) {
    out.reply = *refusal;
    out.last = true;
    return out;
  }
  // A non-loopback authority or any non-loopback Host value marks the request foreign. A request
  // with neither passes this check.
  bool foreign = authority && !is_loopback_host(*authority);
  for (std::string_view host : request.headers.get_all("host")) foreign = foreign || !is_loopback_host(host);
  if (foreign) {
    out.reply = empty_response(421);
    return out;
  }
  Router::Match match = router.match(request.method, request.path);
  switch (match.kind) {
    case Router::Match::Kind::kNotFound:
      out.reply = empty_response(404);
      return out;
    case Router::Match::Kind::kMethodNotAllowed:
      out.reply = empty_response(405);
      out.reply->headers.set("allow", match.allow);
      return out;
    case Router::Match::Kind::kFound:
      break;
  }
  out.route = match.route;
  out.head = match.head;
  // For a JSON route a bad content type is answered before the length is looked at. With no
  // declared length, the size is left to the body read.
  if (out.route->body == BodyKind::kJson) {
    auto content_type = request.headers.get("content-type");
    if (!content_type || !is_json_content_type(*content_type)) {
      out.reply = text_response(415, std::string(kNotJsonContentType));
    } else if (declared_length && *declared_length > kMaxJsonBody) {
      out.reply = too_large();
    }
  }
  return out;
}

namespace {

boost::asio::awaitable<Response> run_route(const Admission& admission, Request request, BodyRead body) {
  if (admission.route->body == BodyKind::kJson) {
    switch (body.outcome) {
      case BodyRead::Outcome::kTooLarge:
        co_return too_large();
      case BodyRead::Outcome::kFailed:
        co_return text_response(400, fmt::format(kBufferFailed, body.error));
      case BodyRead::Outcome::kCutShort:
        // A read cut by the end of a shutdown's grace is answered as a shutdown, not as a client
        // error.
        co_return shutting_down_response();
      case BodyRead::Outcome::kComplete:
        break;
    }
    // The request's value is built in an arena of its own, about as large
    // as its text, and released whole with the request.
    auto parsed = json::parse_json(
        body.text, boost::json::make_shared_resource<boost::json::monotonic_resource>(body.text.size()));
    if (!parsed.ok()) co_return text_response(400, fmt::format(kNotJsonBody, parsed.error()));
    request.json = std::move(parsed.value());
    // The body text is kept only once it has parsed, for handlers that must see the raw text.
    request.body = std::move(body.text);
  }
  // Copied before the request is moved into the handler, so a failure can still be logged with
  // them.
  std::string method = request.method;
  std::string path = request.path;
  try {
    co_return co_await admission.route->handler(std::move(request));
  } catch (const std::exception& e) {
    log::error(log_targets::kHttp, "handler of {} {} failed: {}", method, path, e.what());
  }
  co_return empty_response(500);
}

// run_route() as a coroutine of its own, on which a cancelled operation ends
// early with its error instead of every later wait throwing. The request
// counts as in flight while it runs, also when its client has gone: an
// HTTP/2 session stops counting a stream once it has closed.
boost::asio::awaitable<Response> run_cancellable_route(const Admission& admission, Request request, BodyRead body) {
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  // The mark lives in this frame, so the count holds until run_route returns whether or not the
  // client is still there.
  InFlightMark running = mark_request_in_flight();
  co_return co_await run_route(admission, std::move(request), std::move(body));
}

// What cancels a running handler: its client going away, or the end of a
// shutdown's grace. Used on the handler's executor only.
struct HandlerCancel {
  boost::asio::cancellation_signal signal;
  bool over = false;  // the handler has returned: nothing to cancel

  void emit(boost::asio::cancellation_type type) {
    if (!over) signal.emit(type);
  }
};

}  // namespace

boost::asio::awaitable<Response> respond(const Admission& admission, Request request, BodyRead body,
                                         boost::asio::cancellation_slot client_gone) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared by the client-gone hook and the shutdown hook, so either can emit while the other is
  // still registered.
  auto cancel = std::make_shared<HandlerCancel>();
  if (client_gone.is_connected()) {
    client_gone.assign([cancel](boost::asio::cancellation_type type) { cancel->emit(type); });
  }
  std::shared_ptr<void> cut_watch =
      on_shutdown_cut(executor, [cancel] { cancel->emit(boost::asio::cancellation_type::terminal); });
  Response response = co_await boost::asio::co_spawn(
      executor, run_cancellable_route(admission, std::move(request), std::move(body)),
      boost::asio::bind_cancellation_slot(cancel->signal.slot(), boost::asio::use_awaitable));
  // From here on emits are dropped: the spawned coroutine is done, and the shutdown hook can still
  // fire until cut_watch goes.
  cancel->over = true;
  client_gone.clear();
  co_return response;
}

}  // namespace tolvark::proxy::http
