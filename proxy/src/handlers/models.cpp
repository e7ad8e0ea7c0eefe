/*
 * Answers from the upstream model list, fetched with a copy of the current upstream settings and
 * the client's headers, passing the upstream's status and body on.
 */
#include "handlers/models.h"

#include <utility>

#include "chat/replies.h"
#include "http/shutdown_cut.h"
#include "upstream/upstream.h"

namespace tolvark::proxy {

boost::asio::awaitable<http::Response> handle_models(std::shared_ptr<AppState> state, http::Request request) {
  UpstreamSettings settings = clone_upstream_settings(*state);
  auto models = co_await fetch_model_list(std::move(settings), std::move(request.headers));
  if (!models.ok()) {
    // A failure that shutdown cut short gets the shutting-down reply instead of an error reply.
    if (co_await http::cut_short_by_shutdown()) co_return http::shutting_down_response();
    co_return error_reply(models.error());
  }
  co_return http::json_response(models.value().status, models.value().body);
}

}  // namespace tolvark::proxy
