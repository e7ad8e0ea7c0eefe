// Raw HTTP/2 frames for tests that send what a well-behaved client would
// not (a header block left unfinished, a flood of control frames), and a
// reader of the frames a server sent back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace tolvark::testing {

// One frame: its 9-byte header, then `payload`.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string frame;
  auto length = static_cast<std::uint32_t>(payload.size());
  frame += static_cast<char>((length >> 16) & 0xff);
  frame += static_cast<char>((length >> 8) & 0xff);
  frame += static_cast<char>(length & 0xff);
  frame += static_cast<char>(type);
  frame += static_cast<char>(flags);
  frame += static_cast<char>((stream >> 24) & 0x7f);  // the reserved bit stays clear
  for (int shift = 16; shift >= 0; shift -= 8) frame += static_cast<char>((stream >> shift) & 0xff);
  frame += payload;
  return frame;
}

// The client's connection preface: the fixed opening and empty SETTINGS.
inline std::string h2_preface() {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + h2_frame(NGHTTP2_SETTINGS, 0, 0, "");
}

inline std::string h2_ping() { return h2_frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')); }
inline std::string h2_settings() { return h2_frame(NGHTTP2_SETTINGS, 0, 0, ""); }
// Opens the connection's window by 1 byte.
inline std::string h2_window_update() { return h2_frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\1", 4)); }

// The start of a GET request's header block on `stream` (":method: GET",
// ":scheme: http", ":path: /" from the static table) whose end never comes:
// no END_HEADERS.
inline std::string h2_unfinished_headers(std::uint32_t stream) {
  return h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, stream, "\x82\x86\x84");
}

// The frames whole in `bytes` as a server sent them: type and payload.
struct ReceivedFrame {
  std::uint8_t type;
  std::string payload;
};
inline std::vector<ReceivedFrame> h2_frames_in(std::string_view bytes) {
  std::vector<ReceivedFrame> frames;
  while (bytes.size() >= 9) {
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    frames.push_back({static_cast<std::uint8_t>(byte(3)), std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// The error code of the first GOAWAY among `frames`; -1 when none came.
inline std::int64_t h2_goaway_code(const std::vector<ReceivedFrame>& frames) {
  for (const auto& frame : frames) {
    if (frame.type != NGHTTP2_GOAWAY || frame.payload.size() < 8) continue;
    std::int64_t code = 0;
    for (std::size_t i = 4; i < 8; ++i) code = (code << 8) | static_cast<unsigned char>(frame.payload[i]);
    return code;
  }
  return -1;
}

}  // namespace tolvark::testing
