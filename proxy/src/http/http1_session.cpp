// HTTP/1.1: read a head, admit it, read the body the route wants, run the
// handler, write the response, and go round again while the connection is
// kept alive.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "http/ascii.h"
#include "http/chunked_body.h"
#include "http/declared_body.h"
#include "http/head_read.h"
#include "http/in_flight.h"
#include "http/request_flow.h"
#include "http/sessions.h"
#include "http/shutdown_cut.h"
#include "http/write_watch.h"

namespace tolvark::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A connection that is closed with request bytes still unread is drained
// this long at most, so that the client sees our reply and not a reset.
constexpr std::chrono::seconds kLingerTime{3};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// Room for the first read of a request on an idle connection.
constexpr std::size_t kIdleReadBytes = 16 * 1024;

Request to_request(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.path = request.target.substr(0, request.target.find('?'));
  for (const auto& field : head) request.headers.add(field.name_string(), field.value());
  return request;
}

bool expects_continue(const bhttp::request_parser<bhttp::string_body>& parser) {
  auto it = parser.get().find(bhttp::field::expect);
  return it != parser.get().end() && beast::iequals(it->value(), "100-continue");
}

// The head of `response` as Beast writes it.
template <class Body>
void fill_head(bhttp::response<Body>& out, const Response& response, bool keep_alive) {
  out.result(response.status);
  for (const auto& field : response.headers.fields()) out.insert(field.name, field.value);
  out.keep_alive(keep_alive);
}

// Writes `message` whole, under the stalled-write rule of `writes`. False
// when the connection failed.
template <class Body>
asio::awaitable<bool> write_message(beast::tcp_stream& stream, bhttp::response<Body>& message,
                                    StalledWriteWatch& writes) {
  WatchedWrite watched(writes);
  auto [ec, n] = co_await bhttp::async_write(stream, message, kTuple);
  co_return !ec;
}

// Writes `bytes` whole, as write_message() does.
asio::awaitable<bool> write_bytes(beast::tcp_stream& stream, std::string_view bytes, StalledWriteWatch& writes) {
  WatchedWrite watched(writes);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kTuple);
  co_return !ec;
}

// Writes a complete response. False when the connection failed.
asio::awaitable<bool> write_whole(beast::tcp_stream& stream, const Response& response, unsigned version,
                                  bool keep_alive, bool head_only, StalledWriteWatch& writes) {
  if (head_only) {
    bhttp::response<bhttp::empty_body> out{bhttp::status::ok, version};
    fill_head(out, response, keep_alive);
    out.set(bhttp::field::content_length, std::to_string(response.body.size()));
    co_return co_await write_message(stream, out, writes);
  }
  bhttp::response<bhttp::string_body> out{bhttp::status::ok, version};
  fill_head(out, response, keep_alive);
  out.body() = response.body;
  out.prepare_payload();
  co_return co_await write_message(stream, out, writes);
}

// Writes an event stream until its source ends, the client goes or, for an
// endless stream, the server drains (the stream then ends after the step in
// hand). True when the stream ended properly and the connection may serve
// another request.
asio::awaitable<bool> write_stream(beast::tcp_stream& stream, const Response& response, unsigned version,
                                   bool keep_alive, const DrainWatch& drain, StalledWriteWatch& writes) {
  bool chunked = version >= 11;
  bhttp::response<bhttp::empty_body> out{bhttp::status::ok, version};
  fill_head(out, response, keep_alive && chunked);
  if (chunked) out.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer{out};
  boost::system::error_code ec;
  {
    WatchedWrite watched(writes);
    std::tie(ec, std::ignore) = co_await bhttp::async_write_header(stream, serializer, kTuple);
  }
  if (ec) co_return false;
  const bool endless = response.events->endless();
  while (!(endless && drain.draining)) {
    auto deadline = std::chrono::steady_clock::now() + response.keep_alive;
    StreamStep step = co_await response.events->next(deadline);
    if (step.kind == StreamStep::Kind::kEnd) break;
    std::string text = wire_text(std::move(step));
    if (chunked) text = fmt::format("{:x}\r\n{}\r\n", text.size(), text);
    if (!co_await write_bytes(stream, text, writes)) co_return false;
  }
  if (!chunked) co_return false;
  co_return co_await write_bytes(stream, "0\r\n\r\n", writes);
}

// True when the Transfer-Encoding fields of the head in `parser` frame a body
// as RFC 9112 allows a request to: none at all, or a list of codings whose
// last one, and only that one, is "chunked" (letter case and blanks aside).
// With any other list the body's end is unknown, and what follows the head
// must not be taken for a body or for the next request.
bool transfer_encoding_frames_body(const bhttp::request_parser<bhttp::string_body>& parser) {
  bool chunked_last = false;
  int chunked = 0;
  bool any = false;
  auto [field, end] = parser.get().equal_range(bhttp::field::transfer_encoding);
  for (; field != end; ++field) {
    any = true;
    std::string_view rest = field->value();
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view coding = trim_blanks(rest.substr(0, comma));
      if (!coding.empty()) {
        chunked_last = beast::iequals(coding, "chunked");
        if (chunked_last) ++chunked;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // The parser must read the list the same way, or body and next request
  // would be told apart differently.
  return !any || (chunked_last && chunked == 1 && parser.chunked());
}

// Ends a connection whose client may still be sending: stop sending, then
// read and drop what comes for a short while before closing.
asio::awaitable<void> close_lingering(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(kLingerTime);
  std::array<char, 16 * 1024> sink;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    if (ec) break;
    drained += n;
  }
  stream.close();
}

// The watch on a connection while its handler runs.
struct ClientWatch {
  boost::asio::cancellation_signal gone;  // emitted when the client has closed
  bool over = false;                      // the handler has finished
};

// Waits for `socket` to turn readable and looks without reading: nothing
// (the client closed) or an error (it reset the connection) emits `gone`;
// bytes of a next request, sent early, end the watch and stay where they are.
void watch_client(asio::ip::tcp::socket& socket, std::shared_ptr<ClientWatch> watch) {
  socket.async_wait(asio::ip::tcp::socket::wait_read, [&socket, watch](boost::system::error_code ec) {
    if (ec || watch->over) return;
    char byte;
    ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watch_client(socket, watch);
    watch->gone.emit(asio::cancellation_type::terminal);
  });
}

// Runs the handler while watching the connection, so that a client that goes
// away cancels the handler's wait for a provider.
asio::awaitable<Response> respond_watching(beast::tcp_stream& stream, const Admission& admission, Request request,
                                           BodyRead body) {
  auto watch = std::make_shared<ClientWatch>();
  watch_client(stream.socket(), watch);
  Response response = co_await respond(admission, std::move(request), std::move(body), watch->gone.slot());
  watch->over = true;
  boost::system::error_code ignored;
  stream.socket().cancel(ignored);
  co_return response;
}

// Ends the read of a request body at the end of a shutdown's grace, for as
// long as it lives: the stream's read is cancelled, and made() tells the
// session to answer that the proxy is shutting down. Used on the stream's
// executor only.
class BodyReadCut {
 public:
  explicit BodyReadCut(beast::tcp_stream& stream) : state_(std::make_shared<State>(State{&stream})) {
    registered_ = on_shutdown_cut(stream.get_executor(), [state = state_] {
      if (state->stream == nullptr) return;
      state->made = true;
      state->stream->cancel();
    });
  }
  ~BodyReadCut() { state_->stream = nullptr; }
  BodyReadCut(const BodyReadCut&) = delete;
  BodyReadCut& operator=(const BodyReadCut&) = delete;

  bool made() const { return state_->made; }

 private:
  struct State {
    beast::tcp_stream* stream;  // null once the read is over
    bool made = false;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<void> registered_;
};

void close_quietly(beast::tcp_stream& stream) {
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.close();
}

}  // namespace

asio::awaitable<void> run_http1_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                        std::shared_ptr<const Router> router, ClientDeadlines deadlines,
                                        std::chrono::steady_clock::time_point head_due,
                                        std::shared_ptr<DrainWatch> drain, std::shared_ptr<HardStop> stop) {
  // While a new request is awaited, a drain ends the wait (and the
  // connection); a request whose head has come is answered first.
  bool awaiting_request = true;
  DrainReaction reaction(*drain, [&] {
    if (awaiting_request) stream.cancel();
  });
  HardStopReaction stopping(*stop, [&stream] { close_at_once(stream); });
  // A client that takes none of a reply for the stalled-reply deadline loses
  // the connection: it would hold the reply's memory for as long as it likes.
  StalledWriteWatch writes(stream.get_executor(), stream.socket().native_handle(), deadlines.stalled_reply,
                           [&stream] { stream.socket().cancel(); });
  for (bool first = true;; first = false, awaiting_request = true) {
    if (drain->draining) {
      close_quietly(stream);
      co_return;
    }
    if (!first) {
      // Between requests the connection is idle until the next one starts.
      if (buffer.size() == 0) {
        stream.expires_after(deadlines.idle);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kIdleReadBytes), kTuple);
        if (ec) {
          close_quietly(stream);
          co_return;
        }
        buffer.commit(n);
      }
      head_due = std::chrono::steady_clock::now() + deadlines.head;
    }
    stream.expires_at(head_due);
    // The head's lines are counted before it is parsed, which costs per
    // field.
    HeadBytes held = HeadBytes::kUnended;
    beast::error_code ec = co_await read_head_bytes(stream, buffer, held);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxHeaderBytes);
    parser.body_limit(boost::none);  // the route decides (request_flow.h)
    if (!ec && held != HeadBytes::kTooManyFields) {
      std::tie(ec, std::ignore) = co_await bhttp::async_read_header(stream, buffer, parser, kTuple);
    }
    if (ec || held == HeadBytes::kTooManyFields) {
      if (drain->draining) {
        close_quietly(stream);
      } else if (held == HeadBytes::kTooManyFields || ec == bhttp::error::header_limit) {
        Response refusal = empty_response(431);
        co_await write_whole(stream, refusal, 11, false, false, writes);
        co_await close_lingering(stream);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        Response refusal = empty_response(400);
        co_await write_whole(stream, refusal, 11, false, false, writes);
        co_await close_lingering(stream);
      } else {
        close_quietly(stream);
      }
      co_return;
    }
    stream.expires_never();
    // Taken: a shutdown waits for its answer from here on.
    awaiting_request = false;
    InFlightMark taken = mark_request_in_flight();
    if (!transfer_encoding_frames_body(parser)) {
      Response refusal = empty_response(400);
      co_await write_whole(stream, refusal, 11, false, false, writes);
      taken.reset();
      co_await close_lingering(stream);
      co_return;
    }

    Request request = to_request(parser);
    unsigned version = parser.get().version();
    bool keep_alive = parser.get().keep_alive();
    std::optional<std::uint64_t> declared;
    if (parser.content_length()) declared = *parser.content_length();
    Admission admission = admit(*router, request, std::nullopt, declared);

    Response response;
    // Request bytes left unread (a body nobody read, or one cut short) end
    // the connection after this response.
    bool unread = !parser.is_done();
    if (admission.reply) {
      response = std::move(*admission.reply);
    } else {
      BodyRead body;
      if (admission.read_json_body() && !parser.is_done()) {
        BodyReadCut cut(stream);
        if (expects_continue(parser)) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
          if (!co_await write_message(stream, go_on, writes) && !cut.made()) co_return;
        }
        if (cut.made()) {
          body.outcome = BodyRead::Outcome::kCutShort;
        } else if (!parser.chunked() && parser.content_length()) {
          // admit() has refused declared lengths over kMaxJsonBody.
          auto length = static_cast<std::size_t>(*parser.content_length());
          ec = co_await read_declared_body(stream, buffer, length, deadlines.body_idle, body.text);
          if (ec) {
            body.outcome = BodyRead::Outcome::kFailed;
            body.error = ec == asio::error::eof ? bhttp::make_error_code(bhttp::error::partial_message).message()
                                                : ec.message();
            body.text.clear();
          }
        } else {
          body = co_await read_chunked_body(stream, buffer, parser, deadlines.body_idle);
        }
        if (cut.made() && body.outcome != BodyRead::Outcome::kComplete) body.outcome = BodyRead::Outcome::kCutShort;
        unread = body.outcome != BodyRead::Outcome::kComplete;
        stream.expires_never();
      }
      response = co_await respond_watching(stream, admission, std::move(request), std::move(body));
    }

    // An endless event stream has no end to wait for: it counts no longer.
    if (response.events && response.events->endless()) taken.reset();
    bool reuse = keep_alive && !unread && !admission.last && !drain->draining;
    bool ok = response.events && !admission.head
                  ? co_await write_stream(stream, response, version, reuse, *drain, writes)
                  : co_await write_whole(stream, response, version, reuse, admission.head, writes);
    if (response.after_reply) response.after_reply();
    // Answered: what is left (lingering over unread bytes) holds no shutdown.
    taken.reset();
    // Another user's connection ends at once, whatever it still sends.
    if (!ok || admission.last) {
      close_quietly(stream);
      co_return;
    }
    if (unread) {
      co_await close_lingering(stream);
      co_return;
    }
    if (!reuse) {
      close_quietly(stream);
      co_return;
    }
  }
}

}  // namespace tolvark::proxy::http
