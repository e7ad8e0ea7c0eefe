// The CONNECT tunnel: a second listener for agents that honour the standard
// proxy environment variables but not base-URL settings. It reads one
// "CONNECT host:port" request, opens a TCP connection to that target, answers
// "HTTP/1.1 200 Connection Established" and then copies bytes both ways
// without looking at them (the agent's TLS runs end to end through it).
// Nothing else is ever written to the client: a request that fails for any
// reason is closed without a reply and logged at debug level.
//
// The tasks below share no state between connections; there is no limit on
// the number of tunnels. A client must complete its request head within the
// head time (from its connection); an open tunnel has no time limit.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/event_loops.h"

namespace tolvark::proxy {

// How long a client has for its CONNECT request head.
inline constexpr std::chrono::milliseconds kConnectHeadTime{std::chrono::seconds(30)};

// Accepts connections on `listener` (already bound and listening, normally on
// 127.0.0.1) for as long as the listener stays open, and runs handle_connect
// for each one whose socket belongs to this process's user or root (the
// others are closed with nothing sent, see peer_owner.h) as a separate task on its own strand (of the executor `choose`
// names, or of the listener's when it is empty). An accept error (such
// as running out of file descriptors) is logged at error level and retried
// after about a second; the loop ends only when the listener is closed or its
// operation is cancelled. Each client has `head_time` for its request head.
// Never throws.
boost::asio::awaitable<void> accept_connect_loop(boost::asio::ip::tcp::acceptor listener,
                                                async::ExecutorChooser choose = {},
                                                std::chrono::milliseconds head_time = kConnectHeadTime);

// Serves one accepted client: reads its CONNECT request head without reading
// past it (bytes the client sent right behind the head, such as a TLS
// greeting, go through the tunnel), connects to the first address of the
// target and writes the 39-byte success reply, then starts one copy task per
// direction. Returns once either direction has finished; the other keeps
// copying until its own reader ends, and the sockets close when both are done.
// A head not complete within `head_time` of the call ends the connection
// like any other failed request.
//
// The coroutine must run on an executor that never runs two of its handlers
// at once (a strand, as accept_connect_loop gives each connection): the two
// copy tasks are started on the same executor and share the two sockets.
boost::asio::awaitable<void> handle_connect(boost::asio::ip::tcp::socket client,
                                            std::chrono::milliseconds head_time = kConnectHeadTime);

// Copies everything from `reader` to `writer` until `reader` reaches end of
// stream or either side fails, then shuts down the sending direction of
// `writer` (a TCP half-close). Errors and byte counts are not reported. Both
// sockets must outlive the task; another task may use the opposite direction
// of the same sockets when both run on one strand.
boost::asio::awaitable<void> copy_tunnel_half(boost::asio::ip::tcp::socket& reader,
                                              boost::asio::ip::tcp::socket& writer);

}  // namespace tolvark::proxy
