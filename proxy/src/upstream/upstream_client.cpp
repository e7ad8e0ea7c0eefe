#include "upstream/upstream_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "http/ascii.h"

namespace tolvark::proxy {

namespace asio = boost::asio;

namespace {

constexpr const char* kAllowedProtocols = "http,https";
// Bounds of libcurl's upload buffer.
constexpr std::size_t kMinUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;
// The client's own descriptions of failures that are not libcurl's.
constexpr std::string_view kReplyTooLarge = "reply too large: more than {} bytes";
constexpr std::string_view kHeadTooLarge = "reply header too large";
constexpr std::string_view kReplyCutOff = "reply cut off after {} bytes ({})";
constexpr std::string_view kExchangeTooLong = "no whole reply within {:g} s";
constexpr std::string_view kCancelled = "cancelled: the client went away";

// Resumes a waiting coroutine on its own executor. (Asio's own type-erased
// handler of this version recurses without end when moved.)
class Resumer {
 public:
  Resumer() = default;
  template <class Handler>
  explicit Resumer(Handler handler) : impl_(std::make_unique<Impl<Handler>>(std::move(handler))) {}
  void operator()() && { std::exchange(impl_, nullptr)->resume(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler h) : handler(std::move(h)) {}
    void resume() override {
      auto executor = asio::get_associated_executor(handler);
      asio::dispatch(executor, std::move(handler));
    }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

// One exchange in flight, shared by the waiting coroutine and, while it
// runs, its driver.
struct Transfer {
  UpstreamRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  UpstreamResponse response;
  std::optional<std::string> failure;
  bool too_large = false;  // the reply passed the size limit; reading stopped
  std::size_t head_bytes = 0;
  bool head_complete = false;   // the blank line after the last head came
  bool head_too_large = false;  // the head passed kMaxUpstreamHeadBytes; reading stopped
  std::chrono::steady_clock::time_point started;
  // Resumes the waiting coroutine.
  Resumer done;

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// Keeps a piece of the reply's body; stops the transfer (by taking none of
// it) once the body would pass the size limit.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  std::string& body = transfer.response.body;
  std::size_t n = size * count;
  if (n > transfer.request.limits.max_reply_bytes - body.size()) {
    transfer.too_large = true;
    return 0;
  }
  if (body.empty()) {
    // A declared length (at most the limit: libcurl refuses longer ones)
    // is room for the whole body at once.
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0) body.reserve(static_cast<std::size_t>(declared));
  }
  body.append(data, n);
  return n;
}

// Counts the head's bytes, stopping the transfer once they pass the limit,
// and notes when the final head has ended (an interim 1xx head starts over).
std::size_t take_head(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  std::size_t n = size * count;
  transfer.head_bytes += n;
  if (transfer.head_bytes > kMaxUpstreamHeadBytes) {
    transfer.head_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) transfer.head_complete = false;
  if (line == "\r\n" || line == "\n") transfer.head_complete = true;
  return n;
}

// Whether libcurl gave up on a head field longer than it takes.
bool head_field_too_large(CURLcode result) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (result == CURLE_TOO_LARGE) return true;
#endif
  return result == CURLE_OUT_OF_MEMORY;
}

std::optional<std::string> getenv_lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Sets up the easy handle of `transfer`. False (with `failure` set) when
// libcurl refuses a setting.
bool prepare(Transfer& transfer) {
  transfer.started = std::chrono::steady_clock::now();
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) {
    transfer.failure = curl_easy_strerror(CURLE_FAILED_INIT);
    return false;
  }
  CURL* easy = transfer.easy;
  const UpstreamRequest& request = transfer.request;
  for (const auto& [name, value] : request.headers) {
    // "name:" would remove the header; "name;" sends it empty.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer.headers = curl_slist_append(transfer.headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  transfer.headers = curl_slist_append(transfer.headers, "Expect:");

  CURLcode code = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kUpstreamConnectTimeoutMs);
  // Less than a byte a second over the idle time: the provider has gone quiet.
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.idle_time.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.exchange_time.count()));
  set(CURLOPT_HEADERFUNCTION, &take_head);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  // A head that announces a longer body ends the transfer before the body.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.limits.max_reply_bytes));
  set(CURLOPT_HTTPHEADER, transfer.headers);
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // A body goes out in pieces of the upload buffer: one piece where it fits.
    auto piece = std::clamp<std::size_t>(request.body.size(), kMinUploadBuffer, kMaxUploadBuffer);
    set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(piece));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (auto proxy = proxy_for_url(request.url, getenv_lookup)) {
    set(CURLOPT_PROXY, proxy->c_str());
    auto no_proxy = getenv_lookup("no_proxy");
    if (!no_proxy) no_proxy = getenv_lookup("NO_PROXY");
    if (no_proxy) set(CURLOPT_NOPROXY, no_proxy->c_str());
  }
  if (code != CURLE_OK) {
    transfer.failure = curl_easy_strerror(code);
    return false;
  }
  return true;
}

// Settles a finished transfer: the status and content type, or the failure.
void settle(Transfer& transfer, CURLcode result) {
  long status = 0;
  curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  char* content_type = nullptr;
  curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_TYPE, &content_type);
  transfer.response.status = status;
  if (content_type != nullptr) transfer.response.content_type = content_type;
  if (result == CURLE_OK) return;
  const std::size_t received = transfer.response.body.size();
  std::string().swap(transfer.response.body);
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    transfer.failure = fmt::format(kReplyTooLarge, transfer.request.limits.max_reply_bytes);
    return;
  }
  if (transfer.head_too_large || (!transfer.head_complete && head_field_too_large(result))) {
    transfer.failure = std::string(kHeadTooLarge);
    return;
  }
  const auto& limit = transfer.request.limits.exchange_time;
  std::string cause = result == CURLE_OPERATION_TIMEDOUT && std::chrono::steady_clock::now() - transfer.started >= limit
                          ? fmt::format(kExchangeTooLong, std::chrono::duration<double>(limit).count())
                          : std::string(curl_easy_strerror(result));
  if (!transfer.head_complete) {
    transfer.failure = std::move(cause);
  } else {
    transfer.response.body_error = fmt::format(kReplyCutOff, received, cause);
  }
}

// Runs the exchanges of one event loop: libcurl's multi interface in its
// socket form, with the loop's own reactor watching the sockets libcurl
// names and a timer of the loop standing in for libcurl's. Everything of a
// driver happens on its strand, so it serves loops run by any number of
// threads; on a loop of one thread, a finished exchange resumes its
// coroutine without a hop. Created on first use by asio::use_service and
// shut down with its loop.
class TransferDriver : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit TransferDriver(asio::io_context& loop)
      : asio::execution_context::service(loop), strand_(asio::make_strand(loop)), timer_(std::in_place, loop) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &TransferDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &TransferDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }

  ~TransferDriver() override {
    shutdown();
    curl_multi_cleanup(multi_);
  }

  // Runs `transfer` and completes `token` when it has finished, with the
  // outcome in `transfer`. Cancelling the operation (of any type) abandons
  // the transfer.
  template <class Token>
  auto exchange(std::shared_ptr<Transfer> transfer, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler, std::shared_ptr<Transfer> transfer) {
          // The slot is emitted and cleared where the caller runs; the
          // transfer belongs to the strand.
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) {
            slot.assign([this, weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
              asio::dispatch(strand_, [this, weak] {
                if (auto transfer = weak.lock()) abandon(std::move(transfer));
              });
            });
          }
          transfer->done = Resumer(std::move(handler));
          asio::dispatch(strand_, [this, transfer = std::move(transfer)]() mutable { start(std::move(transfer)); });
        },
        token, std::move(transfer));
  }

 private:
  // A socket libcurl asked us to watch, seen through a duplicate of its
  // descriptor: libcurl may close its own before it says so, and the number
  // may then be reused; the duplicate stays ours until we close it. A
  // connection's socket stays watched (waiting for nothing) while libcurl
  // keeps the connection for reuse, until libcurl closes it through us.
  struct Watch {
    curl_socket_t socket;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN, _OUT or _INOUT
    bool reading = false;
    bool writing = false;
    bool closed = false;
  };

  void shutdown() override {
    // Pending handlers are destroyed, never run: the loop is going away.
    // The handler owns the waiting coroutine, which shares the transfer.
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->done = Resumer();
    }
    active_.clear();
    for (auto& [socket, watch] : watches_) forget(*watch);
    watches_.clear();
    timer_.reset();
  }

  void start(std::shared_ptr<Transfer> transfer) {
    bool ready = prepare(*transfer);
    if (ready) {
      CURL* easy = transfer->easy;
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &TransferDriver::on_open);
      curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &TransferDriver::on_close);
      curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
      ready = curl_multi_add_handle(multi_, easy) == CURLM_OK;
    }
    if (!ready) {
      if (!transfer->failure) transfer->failure = curl_easy_strerror(CURLE_FAILED_INIT);
      finish(std::move(transfer));
      return;
    }
    CURL* easy = transfer->easy;
    active_.emplace(easy, std::move(transfer));
  }

  // Hands a transfer that is still running back to its coroutine as
  // cancelled. Taken out of the multi handle before its reply is complete,
  // the transfer's connection cannot serve again, and libcurl closes it.
  void abandon(std::shared_ptr<Transfer> transfer) {
    auto found = active_.find(transfer->easy);
    if (found == active_.end() || found->second != transfer) return;
    curl_multi_remove_handle(multi_, transfer->easy);
    active_.erase(found);
    if (active_.empty() && timer_) timer_->cancel();
    transfer->failure = std::string(kCancelled);
    finish(std::move(transfer));
  }

  // Tells libcurl that `socket` is ready as `events` says (or that its
  // timer has expired), then settles what has finished.
  void act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, events, &running);
    std::vector<std::shared_ptr<Transfer>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      CURLcode result = message->data.result;
      auto found = active_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (found == active_.end()) continue;
      std::shared_ptr<Transfer> transfer = std::move(found->second);
      active_.erase(found);
      settle(*transfer, result);
      finished.push_back(std::move(transfer));
    }
    // With nothing left to run, nothing keeps the loop waiting.
    if (active_.empty() && timer_) timer_->cancel();
    if (socket != CURL_SOCKET_TIMEOUT) {
      auto it = watches_.find(socket);
      if (it != watches_.end()) arm(it->second);
    }
    for (auto& transfer : finished) finish(std::move(transfer));
  }

  // Hands the transfer back to its coroutine; the easy handle goes first.
  static void finish(std::shared_ptr<Transfer> transfer) {
    if (transfer->easy != nullptr) {
      curl_easy_cleanup(transfer->easy);
      transfer->easy = nullptr;
    }
    std::move(transfer->done)();
  }

  // Starts the waits `watch` needs and does not have.
  void arm(const std::shared_ptr<Watch>& watch) {
    if ((watch->wanted & CURL_POLL_IN) != 0 && !watch->reading) wait(watch, true);
    if ((watch->wanted & CURL_POLL_OUT) != 0 && !watch->writing) wait(watch, false);
  }

  void wait(const std::shared_ptr<Watch>& watch, bool read) {
    (read ? watch->reading : watch->writing) = true;
    auto ready = [this, watch, read](boost::system::error_code ec) {
      (read ? watch->reading : watch->writing) = false;
      if (watch->closed) return;
      // Put aside; libcurl may have asked for the socket again since.
      if (ec == asio::error::operation_aborted) return arm(watch);
      act(watch->socket, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    };
    // The reactor reports changes of readiness only: a socket that became
    // ready before this wait would never be reported.
    pollfd probe{watch->descriptor.native_handle(), static_cast<short>(read ? POLLIN : POLLOUT), 0};
    if (::poll(&probe, 1, 0) > 0) {
      asio::post(strand_, [ready] { ready({}); });
      return;
    }
    watch->descriptor.async_wait(
        read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        asio::bind_executor(strand_, ready));
  }

  static void forget(Watch& watch) {
    watch.closed = true;
    boost::system::error_code ignored;
    watch.descriptor.close(ignored);
  }

  // Drops the watch of `socket`, if any.
  void unwatch(curl_socket_t socket) {
    auto it = watches_.find(socket);
    if (it == watches_.end()) return;
    forget(*it->second);
    watches_.erase(it);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* self, void*) {
    auto& driver = *static_cast<TransferDriver*>(self);
    auto it = driver.watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
      if (!driver.connections_.contains(socket)) {
        driver.unwatch(socket);
      } else if (it != driver.watches_.end()) {
        it->second->wanted = 0;
        boost::system::error_code ignored;
        it->second->descriptor.cancel(ignored);
      }
      return 0;
    }
    if (it == driver.watches_.end()) {
      int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return -1;
      auto watch = std::shared_ptr<Watch>(new Watch{socket, asio::posix::stream_descriptor(driver.strand_, copy)});
      it = driver.watches_.emplace(socket, std::move(watch)).first;
    }
    it->second->wanted = what;
    driver.arm(it->second);
    return 0;
  }

  // Opens a connection's socket for libcurl, which closes it through
  // on_close.
  static curl_socket_t on_open(void* self, curlsocktype, curl_sockaddr* address) {
    auto& driver = *static_cast<TransferDriver*>(self);
    int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket < 0) return CURL_SOCKET_BAD;
    // A watch under this number belongs to a descriptor closed without a word.
    driver.unwatch(socket);
    driver.connections_.insert(socket);
    return socket;
  }

  static int on_close(void* self, curl_socket_t socket) {
    auto& driver = *static_cast<TransferDriver*>(self);
    driver.connections_.erase(socket);
    driver.unwatch(socket);
    return ::close(socket);
  }

  static int on_timer(CURLM*, long timeout_ms, void* self) {
    auto& driver = *static_cast<TransferDriver*>(self);
    if (!driver.timer_) return 0;
    if (timeout_ms < 0) {
      driver.timer_->cancel();
      return 0;
    }
    // libcurl must not be called from inside its own callback.
    if (timeout_ms == 0) {
      driver.timer_->cancel();
      asio::post(driver.strand_, [&driver] { driver.act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    driver.timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    driver.timer_->async_wait(asio::bind_executor(driver.strand_, [&driver](boost::system::error_code ec) {
      if (!ec) driver.act(CURL_SOCKET_TIMEOUT, 0);
    }));
    return 0;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  std::optional<asio::steady_timer> timer_;  // reset when the loop shuts down
  CURLM* multi_ = nullptr;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  std::unordered_set<curl_socket_t> connections_;  // sockets opened by on_open and not yet closed
};

}  // namespace

std::optional<std::string> proxy_for_url(std::string_view url, const EnvLookup& env) {
  std::size_t colon = url.find("://");
  std::string scheme = colon == std::string_view::npos ? "http" : http::lower_ascii(url.substr(0, colon));
  if (scheme != "http" || env("http_proxy")) return std::nullopt;
  auto upper = env("HTTP_PROXY");
  if (!upper || upper->empty()) return std::nullopt;
  return upper;
}

asio::awaitable<Result<UpstreamResponse>> send_upstream(UpstreamRequest request) {
  asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return Error{std::string(kCancelled)};
  auto executor = co_await asio::this_coro::executor;
  // Every executor of the proxy belongs to an io_context (see the header).
  auto& loop = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  co_await asio::use_service<TransferDriver>(loop).exchange(transfer, asio::use_awaitable);
  if (transfer->failure) co_return Error{*transfer->failure};
  co_return std::move(transfer->response);
}

}  // namespace tolvark::proxy
