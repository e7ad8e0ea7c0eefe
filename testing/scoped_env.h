// ScopedEnv: sets (a value) or removes (nullopt) one environment variable of
// this process and puts back what was there when it goes out of scope, so
// that a test leaves the environment as it found it whatever order the tests
// run in. Not safe to share between threads (nor is the environment).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvark::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tolvark::testing
