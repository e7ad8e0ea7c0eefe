// The two chat routes: POST /v1/chat/completions (OpenAI style) and
// POST /v1/messages (Anthropic style).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "app_state.h"
#include "http/message.h"

namespace tolvark::proxy {

// One chat request, read top to bottom: collect the conversation's tool
// calls, let the serving engine judge them, answer HTTP 429 with the blocking
// reply when a call was blocked (shadow mode off), else forward the request
// to the provider and answer with its reply and the engine's savings (502
// with an error object when the provider failed). `request.json` is the body
// already read as JSON.
boost::asio::awaitable<http::Response> handle_chat_completions(std::shared_ptr<AppState> state, http::Request request);
boost::asio::awaitable<http::Response> handle_messages(std::shared_ptr<AppState> state, http::Request request);

}  // namespace tolvark::proxy
