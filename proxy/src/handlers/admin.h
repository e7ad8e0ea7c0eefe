// The admin readings of the shared engine: liveness and loop state,
// statistics, savings attribution, learning memory and instinct rules. Each
// handler locks the shared engine only while it copies what it reports and
// answers 200 with a JSON object whose keys come out sorted. None reads a
// body or a header, and none can fail.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app_state.h"
#include "http/message.h"
#include "tolvark/savings_report.h"

namespace tolvark::proxy {

// GET /health: the service name, "ok", whole seconds since start-up and the
// shared engine's loop state, configured repeat limit, number of distinct
// tools and calls in its history window.
boost::asio::awaitable<http::Response> handle_health(std::shared_ptr<AppState> state);

// GET /admin/stats: the configured repeat limit and the number of session
// engines, the shared engine's history window (calls per tool and in all)
// and its savings counters with the per-tool rows. The engine is released
// before the configuration is read, and that before the session map is.
boost::asio::awaitable<http::Response> handle_stats(std::shared_ptr<AppState> state);

// GET /admin/attribution: the shared engine's savings summary.
boost::asio::awaitable<http::Response> handle_attribution(std::shared_ptr<AppState> state);

// GET /admin/learning: per-tool healing outcomes of the shared engine (in
// the memory's own order) and their totals and success rate.
boost::asio::awaitable<http::Response> handle_learning(std::shared_ptr<AppState> state);

// GET /admin/instincts: the shared engine's instinct rules in configuration
// order (tool and confidence), listed whether or not instincts are enabled.
boost::asio::awaitable<http::Response> handle_instincts(std::shared_ptr<AppState> state);

// The summary as a JSON object: every field under its own name, `waste` as
// an object and `per_tool` as tool_stats_to_json writes it.
boost::json::object savings_summary_to_json(const telemetry::SavingsSummary& summary);

}  // namespace tolvark::proxy
