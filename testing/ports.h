// Ports on 127.0.0.1 for tests that start programs listening on ports of
// their own choosing (and for tests that need a port nobody listens on).
#pragma once

#include <cstdint>

namespace tolvark::testing {

// Claims an even port and the one after it, both on 127.0.0.1, and returns
// the first. Both lie outside the system's range of ephemeral ports, so no
// outgoing connection and no listener on port 0 lands on them; both were
// free when claimed; and they stay claimed against every other process that
// claims ports here (a lock file per pair) until the calling process exits.
// Each call claims a new pair. Aborts the process when no pair is left.
std::uint16_t claim_port_pair();

}  // namespace tolvark::testing
