/*
 * Blocking test helpers that talk HTTP to a server on 127.0.0.1. send_raw uses Asio to connect,
 * write the request, optionally half-close, and read until any error (end of file included), then
 * hands the bytes to parse_reply. parse_reply splits them into status, lower-cased headers and
 * body. unchunk and data_line_count then inspect the body text, while get_request and post_request
 * build request bytes. StreamClient uses plain POSIX sockets with a short receive timeout so that
 * read_until can check its own deadline.
 */
#include "http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace tolvark::proxy::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

RawReply send_raw(std::uint16_t port, std::string_view request, bool close_sending) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  // A failed connect returns a default RawReply: status 0 and empty raw.
  if (ec) return {};
  asio::write(socket, asio::buffer(request), ec);
  if (close_sending) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string raw;
  char chunk[16384];
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    raw.append(chunk, n);
    // Bytes are appended before the error check; the loop ends on any error, including end of file
    // when the server closes.
    if (ec) break;
  }
  return parse_reply(std::move(raw));
}

RawReply parse_reply(std::string raw) {
  RawReply reply;
  std::size_t end = raw.find("\r\n\r\n");
  // Text without a leading status line or a blank line goes only into raw, so status stays 0.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
    reply.raw = std::move(raw);
    return reply;
  }
  // For "HTTP/1.1 200 OK", offset 9 and length 3 give "200".
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    std::size_t next = raw.find("\r\n", line);
    std::string field = raw.substr(line, next - line);
    std::size_t colon = field.find(':');
    std::string name = field.substr(0, colon);
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // A repeated header name overwrites the earlier value.
    reply.headers[name] = value;
    line = next + 2;
  }
  // The body is everything after the first blank line, including any later responses.
  reply.body = raw.substr(end + 4);
  reply.raw = std::move(raw);
  return reply;
}

std::string unchunk(std::string_view body) {
  std::string out;
  while (!body.empty()) {
    std::size_t eol = body.find("\r\n");
    if (eol == std::string_view::npos) break;
    // The size line is hex, so "1a" gives 26.
    std::size_t size = std::stoul(std::string(body.substr(0, eol)), nullptr, 16);
    // A zero-size chunk ends the loop, and any trailers are ignored.
    if (size == 0) break;
    out += body.substr(eol + 2, size);
    // std::min keeps remove_prefix within bounds when the closing CRLF is missing.
    body.remove_prefix(std::min(body.size(), eol + 2 + size + 2));
  }
  return out;
}

std::size_t data_line_count(std::string_view stream) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < stream.size();) {
    // Only "data: " at the start of a line counts.
    if (stream.substr(at).starts_with("data: ")) ++count;
    std::size_t eol = stream.find('\n', at);
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return count;
}

std::string get_request(std::string_view path, std::string_view method) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string post_request(std::string_view path, std::string_view content_type, std::string_view body) {
  std::string out = "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!content_type.empty()) out += "Content-Type: " + std::string(content_type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

StreamClient::StreamClient(std::uint16_t port, const std::string& request) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The 100 ms timeout makes read return -1 periodically, so read_until can recheck its deadline.
  timeval wait{0, 100'000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // A short write also leaves connected_ false.
  if (connected_) connected_ = ::write(fd_, request.data(), request.size()) == static_cast<ssize_t>(request.size());
}

StreamClient::~StreamClient() { ::close(fd_); }

bool StreamClient::read_until(std::string_view text, std::size_t from) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received_.find(text, from) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    // Zero means the server closed. A negative result (a timeout) loops again until the deadline.
    if (n == 0) return false;
    if (n > 0) received_.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace tolvark::proxy::testing
