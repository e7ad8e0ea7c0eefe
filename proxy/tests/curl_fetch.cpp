/*
 * Performs one HTTP exchange with libcurl against a local port and gathers the status, the
 * negotiated version, the lower-cased end-to-end header fields and the body into a Fetched. It
 * then compares the replies to the same requests sent over HTTP/1.1 and over HTTP/2. fetch
 * installs the two callbacks with the Fetched as their user data, so they fill it while
 * curl_easy_perform runs.
 */
#include "curl_fetch.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace tolvark::proxy::testing {

namespace {

// Each callback must return the full size*count it was given; curl treats any other count as a
// failed write and aborts the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<Fetched*>(out)->body.append(data, size * count);
  return size * count;
}

std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto& fetched = *static_cast<Fetched*>(out);
  std::string line(data, size * count);
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return size * count;  // status line or the blank line
  std::string name = line.substr(0, colon);
  // Names are lower-cased so that HTTP/1.1 and HTTP/2 replies, whose field names may differ in
  // case, give equal maps.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  if (name == "connection" || name == "keep-alive" || name == "transfer-encoding") return size * count;
  // A repeated field is joined to the first one: Vary: a followed by vary: b gives "a, b" under
  // the key vary.
  auto [it, fresh] = fetched.headers.emplace(name, value);
  if (!fresh) it->second += ", " + value;
  return size * count;
}

}  // namespace

const char* protocol_name(Protocol protocol) { return protocol == Protocol::kHttp2 ? "HTTP/2" : "HTTP/1.1"; }

Fetched fetch(std::uint16_t port, Protocol protocol, const FetchRequest& request) {
  Fetched out;
  CURL* curl = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + request.path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Prior knowledge makes curl speak HTTP/2 from the first byte over cleartext, without an upgrade
  // from HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   protocol == Protocol::kHttp2 ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  // HEAD goes through CURLOPT_NOBODY so that curl does not wait for a body after the head; every
  // other method is set as given.
  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // POSTFIELDS keeps only the pointer, so request.body must outlive curl_easy_perform; the
    // explicit size lets the body hold NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  curl_slist* headers = nullptr;
  for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  // curl would otherwise ask for 100-continue on large HTTP/1.1 bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(curl);
  // curl fills the error buffer only on failure; when it is empty, curl's own text for the code is
  // used instead.
  if (rc != CURLE_OK) out.error = error[0] != '\0' ? error : curl_easy_strerror(rc);
  // These are read even after a failure, so an exchange that got no reply leaves status at 0.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.version);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

void expect_same_replies(std::uint16_t port, const std::vector<ProtocolCase>& cases,
                         const std::function<std::string(std::string)>& normalize) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto one = fetch(port, Protocol::kHttp1, c.request);
    auto two = fetch(port, Protocol::kHttp2, c.request);
    EXPECT_EQ(one.error, "");
    EXPECT_EQ(two.error, "");
    EXPECT_EQ(one.version, CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(two.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(one.status, c.status);
    EXPECT_EQ(two.status, one.status);
    EXPECT_EQ(two.headers, one.headers);
    if (normalize) {
      EXPECT_EQ(normalize(two.body), normalize(one.body));
    } else {
      // Not printed: some bodies are megabytes long.
      EXPECT_EQ(two.body.size(), one.body.size());
      // EXPECT_TRUE on == reports a mismatch without printing either body.
      EXPECT_TRUE(two.body == one.body);
    }
  }
}

}  // namespace tolvark::proxy::testing
