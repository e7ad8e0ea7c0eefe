// Writing a whole message to a socket, and seeing what of it the peer has
// taken, for the tests' and benchmarks' own servers and clients.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvark::testing {

// Sends all of `data` on the socket `fd`, retrying short sends, without a
// SIGPIPE when the peer has gone. False when the peer went away or a send
// failed.
bool send_all(int fd, std::string_view data);

// The bytes written to the connected TCP socket `fd` that its peer's system
// has not yet taken into its receive queue (unsent or unacknowledged); 0
// once the peer holds all of them. On an error, the largest value.
std::size_t unacknowledged_bytes(int fd);

}  // namespace tolvark::testing
