// The HTTP server: accepts connections and serves each with HTTP/1.1, or with
// HTTP/2 when the client opens with the HTTP/2 preface (cleartext, prior
// knowledge).
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "async/event_loops.h"
#include "base/result.h"
#include "http/client_deadlines.h"
#include "http/other_users.h"
#include "http/router.h"

namespace tolvark::proxy::http {

// Accepts connections on `acceptor` and serves each on its own coroutine
// (requests of one connection are handled in order; connections in
// parallel), on the executor `choose` names for it; each on a strand of the
// acceptor's own executor when `choose` is empty. A chosen executor must never
// run two handlers at once (a loop of async::EventLoops, say). Transient
// accept failures (a connection aborted, the process out of descriptors for a
// moment) are waited out. A connection whose peer socket belongs to a user
// other than this process's own and root (or whose owner cannot be told, see
// peer_owner.h) gets 403 with {"error": ...} for every request, and its
// HTTP/1.1 connection ends after the first. Who the peer is, is decided at
// accept, before a byte is read: another user's connection is closed
// `deadlines.other_user_life` after it was accepted, whatever it sends, and
// one that would make more than `max_other_user_connections` of them open is
// closed at accept without reading. When the process is out of descriptors,
// the newest connection of another user is closed (else the connection
// waiting to be accepted), so that the owner's next connect is served.
// Clients that keep a connection waiting longer than `deadlines` allow lose
// it. Returns when accepting
// fails for good, with that error, or when the task is cancelled: then every
// connection drains (see drain.h) and the requests it has taken count as in
// flight (in_flight.h) until they are answered.
boost::asio::awaitable<Error> serve_http(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                         async::ExecutorChooser choose = {}, ClientDeadlines deadlines = {},
                                         std::size_t max_other_user_connections = kMaxOtherUserConnections);

}  // namespace tolvark::proxy::http
