// A stand-in for an upstream provider in the front end's tests: an HTTP
// server on 127.0.0.1 (a free port) that answers every request with one
// fixed reply and remembers what it was asked. It serves on its own thread
// from construction until destruction.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvark::cli::testing {

class MockUpstream {
 public:
  struct Request {
    std::string target;         // such as "/v1/models"
    std::string authorization;  // the header's value, empty when absent
  };

  MockUpstream(int status, std::string body);
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<Request> requests() const;

 private:
  void serve();
  void answer(int client);

  int status_;
  std::string body_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace tolvark::cli::testing
