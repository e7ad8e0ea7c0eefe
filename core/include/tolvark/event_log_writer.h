// The body of the thread that appends tool-call events to the events file.
#pragma once

#include <cstddef>
#include <string>

#include "tolvark/bounded_queue.h"
#include "tolvark/tool_call_event.h"

namespace tolvark {

// Capacity of the queue that feeds the writer; a full queue drops events.
inline constexpr std::size_t kEventQueueCapacity = 4096;

// Opens `path` for appending once (created with mode 0600; a link, a file that
// is not regular or not owned by this user is refused), then writes each
// event from `receiver` as one whole line: its JSON text and "\n" in a single
// write, retried until complete. A file whose last byte is not a line feed (a
// run killed mid-line) first gets one, so earlier lines stay intact.
//
// Returns when every sender is gone, after a failed open ("[tolvark] Failed to
// open event log at {path}: {error}") or after a failed write ("[tolvark]
// Failed to write event: {error}"); both messages go to standard error. On
// return the receiving end is dropped, so later events are discarded by
// their senders. Never throws.
void event_log_writer(BoundedReceiver<ToolCallEvent> receiver, std::string path);

}  // namespace tolvark
