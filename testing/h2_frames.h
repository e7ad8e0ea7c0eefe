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

// The header block of a GET request for `path` (under 128 bytes), with
// ":authority: 127.0.0.1"; nothing goes into the header table.
inline std::string h2_get_block(std::string_view path) {
  return std::string("\x82\x86\x04") + static_cast<char>(path.size()) + std::string(path) + "\x01\x09" + "127.0.0.1";
}

// A whole GET request for `path` on `stream`, in one HEADERS frame.
inline std::string h2_get(std::uint32_t stream, std::string_view path) {
  return h2_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, stream, h2_get_block(path));
}

// A GET request for `path` on `stream` whose header block puts one field of
// 4,000 bytes into the header table and then names it `references` times,
// one byte each; `tail` (encoded fields) ends the block. The block goes out
// in a HEADERS frame and as many CONTINUATION frames as it needs, each at
// most 16,384 bytes.
inline std::string h2_reference_bomb(std::uint32_t stream, std::string_view path, std::size_t references,
                                     std::string_view tail = "") {
  // A literal field with incremental indexing and a new name: "x-bomb",
  // then the value's length (4,000: 127 and 3,873 in 7-bit groups).
  std::string block = h2_get_block(path) + "\x40\x06x-bomb\x7f\xa1\x1e" + std::string(4000, 'b');
  block.append(references, '\xbe');  // the newest entry of the header table
  block += tail;
  constexpr std::size_t kMaxFrame = 16384;
  std::string frames;
  for (std::size_t at = 0; at < block.size(); at += kMaxFrame) {
    std::uint8_t flags = at + kMaxFrame >= block.size() ? NGHTTP2_FLAG_END_HEADERS : 0;
    if (at == 0) flags |= NGHTTP2_FLAG_END_STREAM;
    frames += h2_frame(at == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream,
                       std::string_view(block).substr(at, kMaxFrame));
  }
  return frames;
}

// The frames whole in `bytes` as a server sent them: type, payload and
// stream.
struct ReceivedFrame {
  std::uint8_t type;
  std::string payload;
  std::uint32_t stream = 0;
};
inline std::vector<ReceivedFrame> h2_frames_in(std::string_view bytes) {
  std::vector<ReceivedFrame> frames;
  while (bytes.size() >= 9) {
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    if (bytes.size() < 9 + length) break;
    std::uint32_t stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    frames.push_back({static_cast<std::uint8_t>(byte(3)), std::string(bytes.substr(9, length)), stream});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// The DATA payloads among `frames` on `stream`, joined.
inline std::string h2_data_on(const std::vector<ReceivedFrame>& frames, std::uint32_t stream) {
  std::string data;
  for (const auto& frame : frames) {
    if (frame.type == NGHTTP2_DATA && frame.stream == stream) data += frame.payload;
  }
  return data;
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

// The streams that RST_STREAM frames among `frames` reset with `code`, in
// the order of the frames (a stream reset twice is there twice).
inline std::vector<std::uint32_t> h2_resets(const std::vector<ReceivedFrame>& frames, std::uint32_t code) {
  std::vector<std::uint32_t> streams;
  for (const auto& frame : frames) {
    if (frame.type != NGHTTP2_RST_STREAM || frame.payload.size() != 4) continue;
    std::uint32_t got = 0;
    for (char c : frame.payload) got = (got << 8) | static_cast<unsigned char>(c);
    if (got == code) streams.push_back(frame.stream);
  }
  return streams;
}

}  // namespace tolvark::testing
