// The proxy's shared state, one per process, handed to every HTTP handler and
// to the console display; and the upstream settings it holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/session_map.h"
#include "events/broadcast.h"
#include "snapshot.h"
#include "tolvark/bounded_queue.h"
#include "tolvark/config.h"
#include "tolvark/pipeline.h"
#include "tolvark/tool_call_event.h"

namespace tolvark::proxy {

inline constexpr std::string_view kDefaultOpenAiBaseUrl = "https://api.openai.com";
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
// Events a live subscriber may fall behind by before it loses the oldest.
inline constexpr std::size_t kEventBroadcastCapacity = 256;

// How requests are forwarded to the model provider. A plain value; AppState
// holds the current one as a Snapshot.
struct UpstreamSettings {
  std::string openai_base_url{kDefaultOpenAiBaseUrl};
  std::string anthropic_base_url{kDefaultAnthropicBaseUrl};
  std::optional<std::string> api_key;
  bool force_sse = true;
  bool shadow = false;
};

// The start-up settings: both base URLs at their public defaults unless
// `upstream_url` is given (it then sets both), the key from the flag, event
// streams on, shadow from the flag.
UpstreamSettings initial_upstream_settings(const std::optional<std::string>& api_key,
                                           const std::optional<std::string>& upstream_url, bool shadow);

// Handles to the shared parts: copying an AppState copies the handles, so all
// copies share the same counter, snapshots and engines. Safe to share between
// threads.
struct AppState {
  // Feeds the events-file writer thread; a full queue drops the event.
  BoundedSender<ToolCallEvent> event_tx;
  std::string events_path;
  // Live events for the console and the event-stream clients.
  events::BroadcastSender<ToolCallEvent> event_broadcast;
  // Events built since start-up, whatever reached the file.
  std::shared_ptr<std::atomic<std::uint64_t>> events_emitted;
  // Held while events go to `event_tx` and `event_broadcast`, so that the
  // events file and the live subscribers get them in one order.
  std::shared_ptr<std::mutex> event_order = std::make_shared<std::mutex>();
  // Uptimes are measured from here.
  std::chrono::steady_clock::time_point started_at;
  // Replaced, together with the shared engine, under the shared engine's lock.
  std::shared_ptr<Snapshot<TolvarkConfig>> config;
  std::shared_ptr<Snapshot<UpstreamSettings>> upstream;
  // One engine per session identifier, the least recently used dropped
  // beyond the map's capacity.
  std::shared_ptr<SessionEngines> sessions;
  // The shared engine: requests without a session identifier, and every
  // admin reading.
  std::shared_ptr<LockedEngine> pipeline;
};

}  // namespace tolvark::proxy
