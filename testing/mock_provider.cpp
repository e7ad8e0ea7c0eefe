/*
 * Implements MockProvider: an acceptor thread polls the listening socket and starts one thread per
 * connection. Each thread parses HTTP/1.1 requests from a shared buffer, asks the handler for a
 * reply, records the request under mutex_ while recording is on, and writes the reply shaped by
 * its cut, hold and length options. Every wait polls with a 50 ms timeout, so setting stop_ ends
 * all threads within about that time.
 */
#include "mock_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "socket_send.h"

namespace tolvark::testing {

namespace {

// Only ASCII letters change; other bytes stay as they are.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// For example, "  a b \t" becomes "a b"; a text of only blanks becomes empty.
std::string trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Reads more bytes into `buffer`; false when the peer closed, failed, or the
// provider is stopping.
bool read_more(int client, std::string& buffer, const std::atomic<bool>& stop) {
  char chunk[65536];
  while (!stop.load()) {
    pollfd waiting{client, POLLIN, 0};
    // The 50 ms timeout makes the loop re-check stop_ even when the peer sends nothing. One
    // successful read is enough to return true.
    int ready = poll(&waiting, 1, 50);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = read(client, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Reply";
  }
}

}  // namespace

std::optional<std::string> MockProvider::Request::header(const std::string& name) const {
  for (const auto& [field, value] : headers) {
    if (field == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> MockProvider::Request::header_names() const {
  std::vector<std::string> names;
  for (const auto& field : headers) names.push_back(field.first);
  return names;
}

// The reply is copied into the handler, so every request gets the same reply.
MockProvider::MockProvider(Reply reply) : MockProvider([reply](const Request&) { return reply; }) {}

// The lambda runs at once and captures by reference, so status and body are read before this
// constructor's body runs.
MockProvider::MockProvider(int status, std::string body)
    : MockProvider([&] {
        Reply reply;
        reply.status = status;
        reply.body = std::move(body);
        return reply;
      }()) {}

MockProvider::MockProvider(Handler handler) : handler_(std::move(handler)) {
  // sin_port stays 0, so the kernel picks a free port, which getsockname then reads back.
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 64) != 0) {
    throw std::runtime_error("mock provider cannot listen");
  }
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // The acceptor starts last, after port_ is known, and it uses every member.
  acceptor_ = std::thread([this] { accept_loop(); });
}

MockProvider::~MockProvider() {
  // stop_ is set first so the polling loops end and the joins return. connections_ is joined only
  // after the acceptor, its only writer, has stopped.
  stop_.store(true);
  acceptor_.join();
  for (auto& connection : connections_) connection.join();
  close(listener_);
}

std::string MockProvider::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<MockProvider::Request> MockProvider::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

MockProvider::Request MockProvider::last() const {
  std::lock_guard lock(mutex_);
  if (requests_.empty()) throw std::runtime_error("the mock provider received no request");
  return requests_.back();
}

void MockProvider::accept_loop() {
  while (!stop_.load()) {
    pollfd waiting{listener_, POLLIN, 0};
    if (poll(&waiting, 1, 50) != 1) continue;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int on = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The count rises before the thread starts and falls only after the socket is closed.
    ++open_connections_;
    connections_.emplace_back([this, client] {
      serve(client);
      close(client);
      --open_connections_;
    });
  }
}

void MockProvider::serve(int client) {
  std::string buffer;
  while (true) {
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!read_more(client, buffer, stop_)) return;
    }
    Request request;
    std::string head = buffer.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t space = first.find(' ');
    request.method = first.substr(0, space);
    // The target lies between the first and second spaces. For example, "POST /v1/chat HTTP/1.1"
    // gives method "POST" and target "/v1/chat".
    request.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
    std::size_t content_length = 0;
    bool close_after = false;
    while (line_end != std::string::npos) {
      std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      std::size_t colon = line.find(':');
      // Lines without a colon are skipped. When the last line is reached, line_end is npos, so the
      // loop ends.
      if (colon == std::string::npos) continue;
      std::string name = lower(line.substr(0, colon));
      std::string value = trim(line.substr(colon + 1));
      if (name == "content-length") content_length = std::stoul(value);
      if (name == "connection" && lower(value) == "close") close_after = true;
      request.headers.emplace_back(name, value);
    }
    // Dropping the head and its blank line (4 bytes) leaves the body, and any pipelined next
    // request, at the front of the buffer.
    buffer.erase(0, head_end + 4);
    while (buffer.size() < content_length) {
      if (!read_more(client, buffer, stop_)) return;
    }
    request.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);

    // The handler runs before the request is recorded, so requests() shows a request only after
    // its reply has been decided.
    Reply reply = handler_(request);
    if (recording_.load()) {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    // Holds the connection until the client closes it, reading what comes.
    auto hold = [&] {
      while (read_more(client, buffer, stop_)) buffer.clear();
    };
    if (reply.no_answer) return hold();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
    if (!reply.content_type.empty()) out += "Content-Type: " + reply.content_type + "\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    if (!reply.no_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    // The connection closes after this reply when the client asked for it, when cut_after is set,
    // or when no_length is set, because then only the close marks the body's end.
    bool last = close_after || reply.cut_after || reply.no_length;
    if (last) out += "Connection: close\r\n";
    out += "\r\n";
    // cut_after wins over hold_after. For example, with a 100-byte body and cut_after 10, the head
    // says Content-Length: 100, 10 bytes go out, and the connection closes.
    std::optional<std::size_t> sent_part = reply.cut_after ? reply.cut_after : reply.hold_after;
    out += sent_part ? reply.body.substr(0, *sent_part) : reply.body;
    if (!send_all(client, out)) return;
    // The held connection reads and discards input until the client closes it or the provider
    // stops.
    if (reply.hold_after) return hold();
    // Otherwise the loop serves the next request on the same connection, starting from what is
    // left in the buffer.
    if (last) return;
  }
}

}  // namespace tolvark::testing
