// What a connected TCP socket still holds for its peer. Safe from any thread.
#pragma once

#include <cstddef>
#include <optional>

namespace tolvark::system {

// The bytes written to socket `fd` that its peer has not yet acknowledged
// (sent or not): it shrinks as the peer reads. nullopt when it cannot be
// told (not a TCP socket, a closed descriptor, a system without the request).
std::optional<std::size_t> unacknowledged_bytes(int fd);

}  // namespace tolvark::system
