/*
 * Starts the proxy program in a temporary folder, waits for its listening line, and sends it
 * single HTTP/1.1 requests. Each request is built as raw text by request_text, always with
 * `Connection: close`, and goes through send_raw to the port the process reports. event_lines
 * reads back the events file the program writes in that folder.
 */
#include "running_proxy.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

namespace tolvark::proxy::testing {

namespace {

std::string request_text(const std::string& method, const std::string& path, const std::string& body,
                         const HeaderList& headers, bool with_body) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  bool typed = false;
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    // Header names are compared without regard to case, so a caller's content type in any spelling
    // suppresses the default. The lowercase copy serves only that check, and the name is sent as
    // given.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    typed = typed || lower == "content-type";
    out += name + ": " + value + "\r\n";
  }
  if (with_body) {
    if (!typed) out += "Content-Type: application/json\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  if (with_body) out += body;
  return out;
}

}  // namespace

RunningProxy::RunningProxy(std::vector<std::string> args, const std::string& config, Launch launch)
    : dir_(std::make_unique<TempDir>()) {
  if (!config.empty()) dir_->write("tolvark.yaml", config);
  // With --port 0 the port is not known beforehand, so it is read from the process only once the
  // listening line has appeared.
  args.insert(args.end(), {"--port", "0", "--no-connect"});
  process_ = std::make_unique<ProxyProcess>(*dir_, std::move(args), std::move(launch));
  EXPECT_TRUE(process_->wait_for_out("HTTP API server listening")) << process_->out() << process_->err();
  port_ = process_->http_port();
}

RawReply RunningProxy::post(const std::string& path, const std::string& body, const HeaderList& headers) const {
  return send_raw(port_, request_text("POST", path, body, headers, true), false);
}

RawReply RunningProxy::get(const std::string& path, const HeaderList& headers) const {
  return send_raw(port_, request_text("GET", path, "", headers, false), false);
}

std::vector<std::string> RunningProxy::event_lines() const {
  std::istringstream text(dir_->read(".tolvark/events.ndjson"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

HeaderList without_fields(const HeaderList& headers, const std::vector<std::string>& skipped) {
  HeaderList out;
  for (const auto& field : headers) {
    // Unlike the content-type check above, matching here is exact and case-sensitive.
    if (std::find(skipped.begin(), skipped.end(), field.first) == skipped.end()) out.push_back(field);
  }
  return out;
}

}  // namespace tolvark::proxy::testing
