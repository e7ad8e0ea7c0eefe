// How long the HTTP server waits on a client before it gives the connection
// (or an HTTP/2 stream) up, and how much of the server one HTTP/2 client may
// hold at once. Plain values; the defaults are the ones the program runs
// with, and tests pass smaller ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "http/control_frame_flood.h"

namespace tolvark::proxy::http {

struct Http2Limits {
  // Open streams per connection, and also the most handlers one connection
  // may have running: a handler whose stream was reset runs on and still
  // counts until it finishes. Streams beyond it are refused.
  std::uint32_t max_streams = 100;
  // Control frames within a second in which no request began, and streams
  // refused within a second: more than this many of either end the
  // connection (see control_frame_flood.h).
  std::size_t flood_per_second = kMaxControlFramesPerSecond;
  // While a write to the client waits on it (it has not read what went
  // before) and more than `queued_frames` frames, or more than
  // `queued_bytes` bytes of replies, wait to go to it, nothing more is read
  // from it: what it sends cannot make the queue for it grow.
  std::size_t queued_frames = 1024;
  std::size_t queued_bytes = 4 << 20;
};

struct ClientDeadlines {
  // HTTP/1.1: a request head must be complete this long after its first
  // byte. HTTP/2: the client's connection preface (the fixed opening and its
  // first SETTINGS frame) likewise, from the connection's first byte, and
  // every header block from its first frame; one that is not gets GOAWAY
  // and the connection closes.
  std::chrono::milliseconds head{std::chrono::seconds(30)};
  // HTTP/1.1: while a request body is read, this long without a byte ends
  // the connection. HTTP/2: it resets the stream.
  std::chrono::milliseconds body_idle{std::chrono::seconds(30)};
  // HTTP/1.1: a connection that waits this long for a request (its first or
  // the next one) is closed. HTTP/2: a connection without an open stream for
  // this long gets GOAWAY and is closed, whatever control frames (PING,
  // SETTINGS, WINDOW_UPDATE) it sends meanwhile.
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
  // Both protocols: a connection whose write waits this long while the
  // client takes none of what is queued for it (it reads nothing at all) is
  // closed; a reply or event stream goes with it. HTTP/2: a stream whose
  // reply has bytes waiting that could not be sent for this long (the client
  // keeps its flow-control window shut) is reset.
  std::chrono::milliseconds stalled_reply{std::chrono::seconds(120)};
  // Both protocols: a connection of another user is closed this long after
  // it was accepted, whatever it sends or leaves unfinished; its refusal
  // (403) goes out only if its first request head came before.
  std::chrono::milliseconds other_user_life{std::chrono::seconds(5)};
  // What one HTTP/2 connection may hold; not a deadline, but set with them
  // where the server is made.
  Http2Limits http2;
};

}  // namespace tolvark::proxy::http
