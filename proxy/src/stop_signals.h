// The signals that stop the proxy (SIGINT, SIGTERM) while it starts: held
// back from the first line of main until the wait for them is in place, so
// that one sent in the first moments leads to the normal shutdown instead of
// killing the process half-way.
#pragma once

namespace tolvark::proxy {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards; one that arrives meanwhile stays pending. Call it before
// any thread is started. Children spawned through base's spawn_child start
// with nothing blocked.
void hold_stop_signals();

// Unblocks SIGINT and SIGTERM in the calling thread: a pending one is
// delivered at once. Call it once their handler is installed (an Asio
// signal_set), in a thread that runs that handler's event loop.
void release_stop_signals();

}  // namespace tolvark::proxy
