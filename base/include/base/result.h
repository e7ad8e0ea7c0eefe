// Result<T>: a value or an error message. Operations of the system return
// one of these instead of throwing across module boundaries. A part that needs
// a richer error names its own type as E; error() needs it to carry a
// `message` text.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tolvark {

struct Error {
  std::string message;
};

// The value of an operation that only succeeds or fails.
struct Done {};

template <class T, class E = Error>
class Result {
 public:
  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only valid when ok().
  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Only valid when !ok().
  const std::string& error() const { return std::get<1>(data_).message; }
  const E& failure() const& { return std::get<1>(data_); }
  E&& failure() && { return std::get<1>(std::move(data_)); }

 private:
  std::variant<T, E> data_;
};

}  // namespace tolvark
