// Writing a whole message to a socket, for the tests' and benchmarks' own
// servers and clients.
#pragma once

#include <string_view>

namespace tolvark::testing {

// Sends all of `data` on the socket `fd`, retrying short sends, without a
// SIGPIPE when the peer has gone. False when the peer went away or a send
// failed.
bool send_all(int fd, std::string_view data);

}  // namespace tolvark::testing
