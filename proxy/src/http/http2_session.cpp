// HTTP/2 over cleartext TCP (the client opens with the preface). nghttp2 does
// the framing; this file feeds it bytes, turns its streams into requests for
// the shared request flow, and gives their responses back to it. Everything
// of one connection runs on the connection's executor, which never runs two of
// its handlers at once.
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log/log.h"
#include "http/closed_streams.h"
#include "http/control_frame_flood.h"
#include "http/header_block_edge.h"
#include "http/http2_exchange.h"
#include "http/in_flight.h"
#include "http/request_flow.h"
#include "http/sessions.h"
#include "http/shutdown_cut.h"
#include "http/write_watch.h"
#include "log_targets.h"

namespace tolvark::proxy::http {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Frames are gathered into writes of about this size.
constexpr std::size_t kWriteBatch = 64 * 1024;
// Once nothing more is read from a connection, what is ready to go out (a
// GOAWAY, finished replies) still goes, for at most this long.
constexpr std::chrono::seconds kFinalWriteTime{10};
// Once all of it has gone, what the client still sends is read and dropped
// for this long at most, and this much, so that the client sees our last
// frames and not a reset: a socket closed with bytes unread resets the
// connection, and the client may lose what it had not read yet.
constexpr std::chrono::seconds kLingerTime{3};
constexpr std::size_t kLingerBytes = 8 * 1024 * 1024;
// A header block's fields may weigh this many times the block's own bytes,
// beyond the header table: as HTTP/2 counts a field (32 bytes more), a field
// of the static table named in one byte weighs up to about 60.
constexpr std::size_t kFieldBytesPerByte = 64;

// One HTTP/2 connection: its nghttp2 session, the coroutines that read and
// write its socket, and its open exchanges. Used only on the connection's
// executor; the coroutines working for it hold a share of it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(beast::tcp_stream stream, std::shared_ptr<const Router> router, ClientDeadlines deadlines,
             std::chrono::steady_clock::time_point preface_due, std::shared_ptr<DrainWatch> drain,
             std::shared_ptr<HardStop> hard_stop)
      : stream_(std::move(stream)),
        router_(std::move(router)),
        deadlines_(deadlines),
        preface_due_(preface_due),
        drain_(std::move(drain)),
        hard_stop_(std::move(hard_stop)),
        limits_(deadlines.http2),
        wake_(stream_.get_executor()),
        room_(stream_.get_executor()),
        final_write_(stream_.get_executor()),
        closed_(stream_.get_executor()),
        clock_(stream_.get_executor()),
        writes_(stream_.get_executor(), stream_.socket().native_handle(), deadlines.stalled_reply, [this] { stop(); }),
        control_frames_(limits_.flood_per_second) {}
  ~Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(beast::flat_buffer buffer) {
    if (!start()) co_return;
    auto self = shared_from_this();
    DrainReaction reaction(*drain_, [this] { drain(); });
    HardStopReaction stopping(*hard_stop_, [this] { stop(); });
    // The connection's own clock takes over from the stream's.
    stream_.expires_never();
    set_clock(preface_due_);
    asio::co_spawn(stream_.get_executor(), write_loop(), asio::detached);
    bool reading = buffer.size() == 0 || feed(buffer.data().data(), buffer.size());
    std::vector<std::uint8_t> chunk(16 * 1024);
    while (reading && !stopped_ && !read_done_ && !written_) {
      if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
      co_await room_to_read();
      if (stopped_ || read_done_ || written_) break;
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(chunk), kTuple);
      reading = !ec && feed(chunk.data(), n);
    }
    finish_reading();
    // The connection lives on while the writer sends what is ready.
    while (!stopped_ && !written_) {
      closed_.expires_at(asio::steady_timer::time_point::max());
      co_await closed_.async_wait(kTuple);
    }
    if (!stopped_) co_await linger(chunk);
    stop();
  }

  // All that was to go has gone: no more is sent, and what the client still
  // sends is dropped unread until it closes its side, or for kLingerTime
  // and kLingerBytes at most.
  asio::awaitable<void> linger(std::vector<std::uint8_t>& sink) {
    boost::system::error_code ec;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    for (std::size_t dropped = 0; !ec && !stopped_ && dropped < kLingerBytes;) {
      std::size_t n = 0;
      std::tie(ec, n) = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
      dropped += n;
    }
  }

 private:
  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, &Connection::on_begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Connection::on_frame_send);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  // False when nothing more is to be read: the bytes broke the protocol, or
  // their control frames were a flood.
  bool feed(const void* data, std::size_t size) {
    header_blocks_.take(static_cast<const std::uint8_t*>(data), size, std::chrono::steady_clock::now());
    if (auto since = header_blocks_.unfinished_since()) clock_starts(*since + deadlines_.head);
    auto rv = nghttp2_session_mem_recv(session_, static_cast<const std::uint8_t*>(data), size);
    signal_write();
    return rv >= 0 && !flooded_;
  }

  void signal_write() { wake_.cancel(); }

  // Waits while a write to the client waits on it and more is queued for it
  // than the limits allow: a client that does not read is not read from,
  // so that what it sends cannot pile up frames and replies for it. The
  // writer looks again after every write. Frames that wait for the client's
  // flow-control window are no write that waits: a client that keeps its
  // window shut is read from (its WINDOW_UPDATE may be on the way).
  asio::awaitable<void> room_to_read() {
    while (!stopped_ && !read_done_ && queue_full()) {
      room_.expires_at(asio::steady_timer::time_point::max());
      co_await room_.async_wait(kTuple);
    }
  }

  bool queue_full() {
    if (!writing_) return false;
    if (nghttp2_session_get_outbound_queue_size(session_) > limits_.queued_frames) return true;
    std::size_t bytes = 0;
    for (const auto& [id, exchange] : exchanges_) bytes += exchange->pending.size() - exchange->sent;
    return bytes > limits_.queued_bytes;
  }

  // Nothing more is read: the writer sends what is ready, then stops the
  // connection; kFinalWriteTime later it is stopped in any case.
  void finish_reading() {
    if (stopped_ || read_done_) return;
    read_done_ = true;
    signal_write();
    final_write_.expires_after(kFinalWriteTime);
    final_write_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->stop();
    });
  }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    wake_.cancel();
    room_.cancel();
    final_write_.cancel();
    for (auto& [id, exchange] : exchanges_) {
      if (exchange->serving) exchange->client_gone.emit(asio::cancellation_type::terminal);
      if (exchange->drained) exchange->drained->cancel();
    }
    clock_.cancel();
    closed_.cancel();
    writes_.end();
    boost::system::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // Writes what nghttp2 has to send, frames gathered into one write of up
  // to kWriteBatch bytes, and sleeps on `wake_` while there is nothing.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    std::string batch;
    while (!stopped_) {
      batch.clear();
      ssize_t n = 0;
      while (batch.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (n < 0) break;
      // The streams closed by now have their last frames in this batch or an
      // earlier one (a stream the client reset may have none): they are done
      // once it has been written, or now when it is empty.
      auto done = closed_streams_.take_marks();
      if (!batch.empty()) {
        boost::system::error_code ec;
        {
          WatchedWrite watched(writes_);
          writing_ = true;
          std::tie(ec, std::ignore) = co_await asio::async_write(stream_, asio::buffer(batch), kTuple);
          writing_ = false;
        }
        room_.cancel();
        if (ec) break;
        continue;
      }
      done.clear();
      if (read_done_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
        // Everything went: the connection closes once run() has lingered
        // (a read of run() still waiting ends: nothing more is taken).
        written_ = true;
        stream_.cancel();
        closed_.cancel();
        co_return;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
    }
    stop();
  }

  // The connection's clocks, read top to bottom whenever one of them could
  // be due; the timer is then set for the next one. Control frames start
  // and stop none of them.
  void look_at_clocks() {
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    auto next = asio::steady_timer::time_point::max();
    auto passed = [&](std::chrono::steady_clock::time_point due) {
      if (due <= now) return true;
      next = std::min(next, due);
      return false;
    };
    // The client's preface is complete within the head deadline from the
    // connection's first byte, or the connection closes: it has taken
    // nothing.
    if (!preface_done_) {
      if (passed(preface_due_)) return stop();
    } else if (auto since = header_blocks_.unfinished_since()) {
      // A header block is complete within the head deadline from its first
      // frame, as an HTTP/1.1 head is, or the connection ends: a request's
      // head, a trailer, or the block of a stream refused or reset, which is
      // dropped as it comes but holds the connection until it ends.
      if (passed(*since + deadlines_.head)) return end_session(NGHTTP2_NO_ERROR);
    } else if (exchanges_.empty() && idle_since_) {
      // No open stream for the idle deadline: the connection ends.
      if (passed(*idle_since_ + deadlines_.idle)) return end_session(NGHTTP2_NO_ERROR);
    }
    bool reset = false;
    for (const auto& [id, exchange] : exchanges_) {
      // A request body without a byte for the body deadline, or a reply
      // whose waiting bytes none could be sent of for the stalled-reply
      // deadline: the stream is reset.
      bool body_late = exchange->receiving && passed(exchange->body_progress + deadlines_.body_idle);
      bool reply_stalled =
          exchange->pending.size() > exchange->sent && passed(exchange->progress + deadlines_.stalled_reply);
      if (body_late || reply_stalled) {
        exchange->receiving = false;
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        reset = true;
      }
    }
    if (reset) signal_write();
    set_clock(next);
  }

  // A clock has started that is due at `due`: the timer looks then, unless
  // it looks earlier already.
  void clock_starts(std::chrono::steady_clock::time_point due) {
    if (due < clock_.expiry()) set_clock(due);
  }

  void set_clock(std::chrono::steady_clock::time_point due) {
    clock_.expires_at(due);
    if (due == asio::steady_timer::time_point::max()) return;
    clock_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->look_at_clocks();
    });
  }

  // The stream count changed: with none open the idle time runs, from now.
  void streams_changed() {
    if (!exchanges_.empty()) {
      idle_since_.reset();
    } else if (preface_done_ && !idle_since_) {
      idle_since_ = std::chrono::steady_clock::now();
      clock_starts(*idle_since_ + deadlines_.idle);
    }
  }

  // GOAWAY with `code`; nothing more is read, and the writer stops the
  // connection once it has gone out.
  void end_session(std::uint32_t code) {
    nghttp2_session_terminate_session(session_, code);
    finish_reading();
  }

  // The server drains: GOAWAY names the last stream taken, and the
  // connection closes once the streams up to it are done. A connection whose
  // preface is not complete has taken nothing and closes at once.
  void drain() {
    if (stopped_ || read_done_ || last_taken_) return;
    if (!preface_done_) {
      stop();
      return;
    }
    refuse_after(nghttp2_session_get_last_proc_stream_id(session_));
  }

  // Sends GOAWAY naming `last` as the last stream taken; streams after it
  // are refused. The connection closes when the ones up to it are done.
  void refuse_after(std::int32_t last) {
    last_taken_ = last;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
    signal_write();
    close_when_done();
  }

  void close_when_done() {
    if (last_taken_ && exchanges_.empty()) finish_reading();
  }

  // Called when a stream's request head has come without the end of its
  // body, and when body bytes come: from then the body deadline runs.
  void body_arrives(Exchange& exchange) {
    exchange.body_progress = std::chrono::steady_clock::now();
    clock_starts(exchange.body_progress + deadlines_.body_idle);
  }

  // Called before bytes are added to `exchange`'s reply: unless some were
  // waiting already, a stall of the reply could start now.
  void reply_waits(Exchange& exchange) {
    if (exchange.pending.size() > exchange.sent) return;
    exchange.progress = std::chrono::steady_clock::now();
    clock_starts(exchange.progress + deadlines_.stalled_reply);
  }

  static Connection& self(void* user_data) { return *static_cast<Connection*>(user_data); }

  std::shared_ptr<Exchange> find(std::int32_t id) {
    auto it = exchanges_.find(id);
    return it == exchanges_.end() ? nullptr : it->second;
  }

  // Every frame as it begins. Control frames count toward the flood rule; a
  // WINDOW_UPDATE while streams are open is flow control of their replies.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
    Connection& c = self(user_data);
    const auto now = std::chrono::steady_clock::now();
    switch (hd->type) {
      case NGHTTP2_HEADERS:
        c.header_block_frame_bytes_ = hd->length;
        // A new stream past the limit is refused, by nghttp2 (past the
        // limit our SETTINGS named, acknowledged or not) or by
        // on_begin_headers: it counts toward the flood rule.
        if (nghttp2_session_find_stream(session, hd->stream_id) == nullptr && c.at_stream_limit() &&
            c.control_frames_.refused(now)) {
          return c.flood("refused streams");
        }
        return 0;
      case NGHTTP2_CONTINUATION:
        c.header_block_frame_bytes_ += hd->length;
        return 0;
      case NGHTTP2_DATA:
        return 0;
      case NGHTTP2_WINDOW_UPDATE:
        if (!c.exchanges_.empty()) return 0;
        break;
      default:
        break;
    }
    if (c.control_frames_.frame(now)) return c.flood("control frames");
    return 0;
  }

  // Ends the connection for a flood of `what`: nothing more of what came is
  // looked at (or answered), the GOAWAY goes out, then the connection
  // closes. Gives what the nghttp2 callback returns.
  int flood(const char* what) {
    log::debug(log_targets::kHttp, "HTTP/2 connection ended: a flood of {}", what);
    flooded_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // Resets the stream `id` with `code` while (or before) nghttp2 decodes
  // its header block: the rest of the block is then decoded only as far as
  // the connection's header table needs, no field checked or handed to us.
  // Gives what the nghttp2 callback returns.
  int skip_stream(std::int32_t id, std::uint32_t code) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    // nghttp2 resets the stream too, but the reset above is the one that
    // goes (it sends one per stream).
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }

  // Whether a new stream would be refused: the open ones and the handlers
  // still running for closed ones are at the limit.
  bool at_stream_limit() const {
    return exchanges_.size() + closed_streams_.running_handlers() >= limits_.max_streams;
  }

  // Another user's connection: its first stream is answered at once, before
  // a field of it is decoded (a HEAD request too gets the refusal's body),
  // nothing more of it is read, and it closes. No request of it is served,
  // so none counts as in flight.
  int refuse_other_user(std::int32_t id) {
    auto exchange = std::make_shared<Exchange>();
    exchange->id = id;
    exchange->admitted = true;
    exchange->admission = admit(*router_, exchange->request, std::nullopt, std::nullopt);
    exchanges_[id] = exchange;
    streams_changed();
    submit(*exchange, *exchange->admission.reply, false);
    refuse_after(id);
    finish_reading();
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  // A header block begins (a request's head or a trailer): its decoded
  // fields are counted from here.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection& c = self(user_data);
    c.header_list_bytes_ = 0;
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::int32_t id = frame->hd.stream_id;
    if (c.router_->refusal() != nullptr) return c.refuse_other_user(id);
    // After the GOAWAY, or past the limit: not taken. The stream gets no
    // exchange, and the rest of its frames are ignored.
    if ((c.last_taken_ && id > *c.last_taken_) || c.at_stream_limit()) {
      return c.skip_stream(id, NGHTTP2_REFUSED_STREAM);
    }
    auto exchange = std::make_shared<Exchange>();
    exchange->id = id;
    c.exchanges_[exchange->id] = exchange;
    c.streams_changed();
    return 0;
  }

  // How much the header block being decoded may bring, counted as
  // on_header() counts it: kMaxHeaderBytes, and no more than the whole
  // header table (which a block may name once over) and kFieldBytesPerByte
  // for each byte of the block's frames so far. A field named from the table
  // costs a check and a copy of its whole value, and the fields of a stream
  // are held until it ends, whatever few bytes named them.
  std::size_t header_list_room() const {
    return std::min<std::size_t>(kMaxHeaderBytes,
                                 NGHTTP2_DEFAULT_HEADER_TABLE_SIZE + kFieldBytesPerByte * header_block_frame_bytes_);
  }

  // Every decoded field of a header block, each counted as HTTP/2 counts
  // them (32 bytes more each). A block whose fields pass its room resets its
  // stream, and the rest of it is decoded without a check or a copy.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
    Connection& c = self(user_data);
    c.header_list_bytes_ += namelen + valuelen + 32;
    if (c.header_list_bytes_ > c.header_list_room()) {
      log::debug(log_targets::kHttp, "HTTP/2 stream {} reset: its header list passed {} bytes", frame->hd.stream_id,
                 c.header_list_room());
      // A stream that brings no request, as a refused one.
      if (c.control_frames_.refused(std::chrono::steady_clock::now())) return c.flood("refused streams");
      return c.skip_stream(frame->hd.stream_id, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    if (auto exchange = c.find(frame->hd.stream_id)) {
      take_header(*exchange, std::string_view(reinterpret_cast<const char*>(name), namelen),
                  std::string_view(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                           std::size_t len, void* user_data) {
    Connection& c = self(user_data);
    auto exchange = c.find(stream_id);
    if (!exchange) return 0;
    if (exchange->receiving && len > 0) c.body_arrives(*exchange);
    take_body(*exchange, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection& c = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && !c.preface_done_) {
      // The client's preface is complete with its first SETTINGS frame.
      c.preface_done_ = true;
      c.streams_changed();
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto exchange = c.find(frame->hd.stream_id);
    if (!exchange) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !exchange->admitted) {
      exchange->admitted = true;
      c.control_frames_.request();
      std::optional<std::uint64_t> declared = declared_length(exchange->request);
      std::optional<std::string_view> authority;
      if (exchange->authority) authority = *exchange->authority;
      exchange->admission = admit(*c.router_, exchange->request, authority, declared);
      exchange->in_flight = mark_request_in_flight();
      if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
        exchange->receiving = true;
        c.body_arrives(*exchange);
        c.watch_for_cut(exchange);
      }
    }
    // Answered once the client has sent its whole request: a reply that
    // comes before the end of the body makes clients reset the stream.
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      exchange->receiving = false;
      exchange->body_cut.reset();
      c.answer(exchange);
    }
    return 0;
  }

  // Answers the request of `exchange` unless that has begun: with the reply
  // its admission holds, or by its route's handler.
  void answer(const std::shared_ptr<Exchange>& exchange) {
    if (exchange->responded || exchange->serving) return;
    if (exchange->admission.reply) {
      submit(*exchange, *exchange->admission.reply, false);
    } else {
      asio::co_spawn(stream_.get_executor(), serve(exchange), asio::detached);
    }
  }

  // While the body of `exchange` is coming, the end of a shutdown's grace
  // ends it: the request is answered at once (its handler says that the
  // proxy is shutting down), and the stream is reset once that answer has
  // gone, as nothing more of its body is wanted.
  void watch_for_cut(const std::shared_ptr<Exchange>& exchange) {
    exchange->body_cut = on_shutdown_cut(
        stream_.get_executor(), [connection = weak_from_this(), weak = std::weak_ptr<Exchange>(exchange)] {
          auto c = connection.lock();
          auto exchange = weak.lock();
          if (!c || !exchange || c->stopped_ || exchange->closed || !exchange->receiving) return;
          exchange->receiving = false;
          exchange->body.outcome = BodyRead::Outcome::kCutShort;
          exchange->body.text.clear();
          exchange->reset_when_sent = true;
          c->answer(exchange);
        });
  }

  // A reply that went before its request's end has gone whole: its stream
  // is reset, so that the client stops sending and the stream closes.
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Connection& c = self(user_data);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto exchange = c.find(frame->hd.stream_id);
    if (exchange && exchange->reset_when_sent) {
      nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, exchange->id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Connection& c = self(user_data);
    if (auto exchange = c.find(stream_id)) {
      exchange->closed = true;
      exchange->receiving = false;
      exchange->body_cut.reset();
      c.closed_streams_.closed(std::move(exchange->in_flight), exchange->serving);
      if (exchange->serving) exchange->client_gone.emit(asio::cancellation_type::terminal);
      if (exchange->drained) exchange->drained->cancel();
    }
    c.exchanges_.erase(stream_id);
    c.streams_changed();
    c.close_when_done();
    return 0;
  }

  // Runs the route's handler and hands its response to nghttp2. A failure
  // after the head went out (an event source that throws) resets the stream.
  asio::awaitable<void> serve(std::shared_ptr<Exchange> exchange) {
    auto self = shared_from_this();
    exchange->serving = true;
    try {
      Response response = co_await respond(exchange->admission, exchange->request, std::move(exchange->body),
                                           exchange->client_gone.slot());
      if (!stopped_ && !exchange->closed) {
        bool streamed = response.events && !exchange->admission.head;
        submit(*exchange, response, streamed);
        if (response.after_reply) std::exchange(response.after_reply, nullptr)();
        if (streamed) co_await pump(exchange, response);
      }
      if (response.after_reply) response.after_reply();
    } catch (const std::exception& e) {
      log::debug(log_targets::kHttp, "HTTP/2 stream {} failed: {}", exchange->id, e.what());
      if (!stopped_ && !exchange->closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, exchange->id, NGHTTP2_INTERNAL_ERROR);
        signal_write();
      }
    }
    exchange->serving = false;
    if (exchange->closed) closed_streams_.handler_returned();
  }

  // Hands the event stream of `response` to nghttp2 until it ends or the
  // stream is closed. As over HTTP/1.1, the next step is taken only once the
  // last one has been handed out: a client that reads slowly makes the
  // source fall behind (and lose events by its own rule), not this buffer
  // grow.
  asio::awaitable<void> pump(std::shared_ptr<Exchange> exchange, const Response& response) {
    exchange->drained.emplace(stream_.get_executor());
    while (!stopped_ && !exchange->closed) {
      if (!exchange->pending.empty()) {
        exchange->drained->expires_at(asio::steady_timer::time_point::max());
        co_await exchange->drained->async_wait(kTuple);
        continue;
      }
      auto deadline = std::chrono::steady_clock::now() + response.keep_alive;
      StreamStep step = co_await response.events->next(deadline);
      if (stopped_ || exchange->closed) break;
      if (step.kind == StreamStep::Kind::kEnd || (last_taken_ && response.events->endless())) {
        exchange->finished = true;
      } else {
        reply_waits(*exchange);
        exchange->pending += wire_text(std::move(step));
      }
      if (exchange->deferred) {
        exchange->deferred = false;
        nghttp2_session_resume_data(session_, exchange->id);
      }
      signal_write();
      if (exchange->finished) break;
    }
  }

  void submit(Exchange& exchange, const Response& response, bool streamed) {
    exchange.responded = true;
    // An endless event stream has no end to wait for: it counts no longer.
    if (streamed && response.events->endless()) exchange.in_flight.reset();
    std::vector<std::pair<std::string, std::string>> fields = reply_fields(response, streamed);
    bool head = exchange.admission.head;
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                               reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                               NGHTTP2_NV_FLAG_NONE});
    }
    if (!streamed) {
      if (!head && !response.body.empty()) reply_waits(exchange);
      exchange.pending = head ? std::string() : response.body;
      exchange.finished = true;
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &exchange;
    provider.read_callback = &Connection::read_body;
    bool no_body = !streamed && exchange.pending.empty();
    nghttp2_submit_response(session_, exchange.id, nva.data(), nva.size(), no_body ? nullptr : &provider);
    signal_write();
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& exchange = *static_cast<Exchange*>(source->ptr);
    std::size_t n = hand_out(exchange, buf, length);
    if (exchange.pending.empty()) {
      if (exchange.finished) {
        *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        exchange.deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Router> router_;
  ClientDeadlines deadlines_;
  std::chrono::steady_clock::time_point preface_due_;
  std::shared_ptr<DrainWatch> drain_;
  std::shared_ptr<HardStop> hard_stop_;
  const Http2Limits limits_;
  asio::steady_timer wake_;
  asio::steady_timer room_;  // room_to_read() waits on it; the writer wakes it
  asio::steady_timer final_write_;
  asio::steady_timer closed_;  // run() waits on it until the connection has stopped
  asio::steady_timer clock_;   // see look_at_clocks()
  // A write that waits while the client reads nothing stops the connection:
  // nothing else could reach it.
  StalledWriteWatch writes_;
  bool preface_done_ = false;
  // Where the client's header blocks begin and end (see look_at_clocks()).
  HeaderBlockEdge header_blocks_;
  // Since when no stream has been open, once the preface is done.
  std::optional<std::chrono::steady_clock::time_point> idle_since_;
  ControlFrameFlood control_frames_;
  // What the header block being decoded has brought, counted as
  // on_header() counts it, and the bytes of its frames so far.
  std::size_t header_list_bytes_ = 0;
  std::size_t header_block_frame_bytes_ = 0;
  bool writing_ = false;  // the writer waits for a write to the client
  bool flooded_ = false;  // a flood of control frames ended the connection
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<Exchange>> exchanges_;  // open streams
  ClosedStreams closed_streams_;
  // Set once a GOAWAY has named the last stream taken; later streams are
  // refused.
  std::optional<std::int32_t> last_taken_;
  bool stopped_ = false;
  bool read_done_ = false;
  bool written_ = false;  // the writer has sent all there was, after the last read
};

}  // namespace

asio::awaitable<void> run_http2_session(beast::tcp_stream stream, beast::flat_buffer buffer,
                                        std::shared_ptr<const Router> router, ClientDeadlines deadlines,
                                        std::chrono::steady_clock::time_point head_due,
                                        std::shared_ptr<DrainWatch> drain, std::shared_ptr<HardStop> stop) {
  auto connection = std::make_shared<Connection>(std::move(stream), std::move(router), deadlines, head_due,
                                                 std::move(drain), std::move(stop));
  co_await connection->run(std::move(buffer));
}

}  // namespace tolvark::proxy::http
