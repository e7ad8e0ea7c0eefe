#include "upstream_client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/ascii.h"

namespace tolvark::proxy {

namespace asio = boost::asio;

namespace {

constexpr const char* kAllowedProtocols = "http,https";
// How long the transfer thread sleeps at most when nothing happens.
constexpr int kIdlePollMs = 1000;

// One exchange in flight. Filled by the transfer thread; the waiting
// coroutine reads it after `done` has delivered.
struct Transfer {
  UpstreamRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  UpstreamResponse response;
  std::optional<std::string> failure;
  // Capacity 1: the transfer thread posts once, without waiting.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done{asio::system_executor(), 1};

  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

std::optional<std::string> getenv_lookup(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Sets up the easy handle of `transfer`. False (with `failure` set) when
// libcurl refuses a setting.
bool prepare(Transfer& transfer) {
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
  set(CURLOPT_HTTPHEADER, transfer.headers);
  set(CURLOPT_WRITEFUNCTION, &append_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer.response.body));
  set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  if (request.method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, request.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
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
  if (status == 0) {
    transfer.failure = curl_easy_strerror(result);
  } else {
    transfer.response.body.clear();
    transfer.response.body_error = curl_easy_strerror(result);
  }
}

// The process-wide transfer thread and its curl multi handle. Started on
// first use and never stopped (like the blocking pool, it must not hold up
// the process's exit). submit() is safe from any thread.
class TransferLoop {
 public:
  static TransferLoop& instance() {
    static auto* loop = new TransferLoop();
    return *loop;
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard held(mutex_);
      incoming_.push_back(std::move(transfer));
    }
    curl_multi_wakeup(multi_);
  }

 private:
  TransferLoop() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::vector<std::shared_ptr<Transfer>> active;
    while (true) {
      std::deque<std::shared_ptr<Transfer>> arrived;
      {
        std::lock_guard held(mutex_);
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) {
        if (!prepare(*transfer) || curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          if (!transfer->failure) transfer->failure = curl_easy_strerror(CURLE_FAILED_INIT);
          finish(*transfer);
          continue;
        }
        active.push_back(std::move(transfer));
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        auto* transfer = static_cast<Transfer*>(owner);
        CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_, message->easy_handle);
        settle(*transfer, result);
        finish(*transfer);
        std::erase_if(active, [&](const auto& t) { return t.get() == transfer; });
      }
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  // Hands the transfer back to its waiting coroutine. The easy handle is
  // released here, on this thread, before the waiter reads the result.
  static void finish(Transfer& transfer) {
    if (transfer.easy != nullptr) {
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    transfer.done.try_send(boost::system::error_code{});
  }

  CURLM* multi_ = nullptr;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Transfer>> incoming_;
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
  auto transfer = std::make_shared<Transfer>();
  transfer->request = std::move(request);
  TransferLoop::instance().submit(transfer);
  co_await transfer->done.async_receive(asio::use_awaitable);
  if (transfer->failure) co_return Error{*transfer->failure};
  co_return std::move(transfer->response);
}

}  // namespace tolvark::proxy
