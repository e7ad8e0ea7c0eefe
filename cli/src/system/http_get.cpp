/*
 * Wraps one libcurl easy handle for GET requests whose body is collected in memory. create runs
 * the global init once and sets the options that stay fixed. Each request sets its URL, headers
 * and body target, performs the transfer, then clears the per-call pointers. Handle owns the CURL
 * pointer and frees it when the client is destroyed.
 */
#include "system/http_get.h"

#include <curl/curl.h>

namespace tolvark::cli {
namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  // `user` is the reply's body string, set through CURLOPT_WRITEDATA. Returning the full byte
  // count tells libcurl the whole piece was taken.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(std::chrono::milliseconds limit, ProxyUse proxies) {
  // The function-local static runs curl_global_init once per process and remembers its result for
  // every later call.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return Error{curl_easy_strerror(global)};
  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return Error{"cannot create an HTTP client"};
  CURL* curl = handle->curl;
  // Any ProxyUse other than FromEnvironment sets NOPROXY to "*", so no host is proxied. NOSIGNAL
  // keeps timeouts from using signals, and redirects are not followed.
  bool ok = (proxies == ProxyUse::FromEnvironment || curl_easy_setopt(curl, CURLOPT_NOPROXY, "*") == CURLE_OK) &&
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count())) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body) == CURLE_OK;
  if (!ok) return Error{"cannot configure the HTTP client"};
  return HttpClient(std::move(handle));
}

Result<HttpReply> HttpClient::get(const std::string& url) const { return perform(url, nullptr); }

Result<HttpReply> HttpClient::get_with_bearer(const std::string& url, const std::string& key) const {
  // A CR, LF or NUL in the key would end or split the header line.
  if (key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Error{"the API key holds a line break or a NUL byte and cannot be sent"};
  }
  curl_slist* headers = curl_slist_append(nullptr, ("authorization: Bearer " + key).c_str());
  if (!headers) return Error{"out of memory"};
  auto reply = perform(url, headers);
  curl_slist_free_all(headers);
  return reply;
}

Result<HttpReply> HttpClient::perform(const std::string& url, curl_slist* headers) const {
  CURL* curl = handle_->curl;
  HttpReply reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  CURLcode code = curl_easy_perform(curl);
  // Clearing these options stops the handle pointing at `reply.body` and `headers`, which do not
  // outlive this call.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (code != CURLE_OK) return Error{curl_easy_strerror(code)};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace tolvark::cli
