// GET /v1/models: the provider's model list, passed through.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.h"
#include "http/message.h"

namespace tolvark::proxy {

// Answers with the provider's own status and its JSON body (keys sorted), or
// 502 with an error object when the list could not be fetched or read.
boost::asio::awaitable<http::Response> handle_models(std::shared_ptr<AppState> state, http::Request request);

}  // namespace tolvark::proxy
