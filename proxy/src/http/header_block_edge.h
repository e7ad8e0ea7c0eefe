// Where an HTTP/2 client's header blocks begin and end, read from the bytes
// it sends: nghttp2 tells the end of a block only for a stream it takes, not
// for one it refuses or has reset, whose block it drops as it comes. A block
// begins with the header of a HEADERS frame and ends with the last byte of
// the frame that carries END_HEADERS. A plain value, used on the
// connection's executor only.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nghttp2/nghttp2.h>

namespace tolvark::proxy::http {

class HeaderBlockEdge {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Takes the next `size` bytes of the connection, the first of which was
  // the first byte of the client's preface; they came at `now`.
  void take(const std::uint8_t* data, std::size_t size, TimePoint now) {
    while (size > 0) {
      std::size_t n = 0;
      if (opening_left_ > 0) {
        n = std::min(opening_left_, size);
        opening_left_ -= n;
      } else if (head_taken_ < head_.size()) {
        n = std::min(head_.size() - head_taken_, size);
        std::copy_n(data, n, head_.begin() + static_cast<std::ptrdiff_t>(head_taken_));
        head_taken_ += n;
        if (head_taken_ == head_.size()) {
          payload_left_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
          if (head_[3] == NGHTTP2_HEADERS) since_ = now;
        }
      } else {
        n = std::min(payload_left_, size);
        payload_left_ -= n;
      }
      data += n;
      size -= n;
      if (head_taken_ == head_.size() && payload_left_ == 0) frame_ends();
    }
  }

  // Since when a header block has been coming without its end, if one has.
  std::optional<TimePoint> unfinished_since() const { return since_; }

 private:
  void frame_ends() {
    const std::uint8_t type = head_[3];
    if ((type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) && (head_[4] & NGHTTP2_FLAG_END_HEADERS) != 0) {
      since_.reset();
    }
    head_taken_ = 0;
  }

  std::size_t opening_left_ = NGHTTP2_CLIENT_MAGIC_LEN;
  std::array<std::uint8_t, 9> head_{};  // the frame header being read
  std::size_t head_taken_ = 0;
  std::size_t payload_left_ = 0;
  std::optional<TimePoint> since_;
};

}  // namespace tolvark::proxy::http
