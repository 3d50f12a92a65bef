// One Chat Completions turn end to end, for the custom chat providers:
//
//   ChatCompletionsRequestConfig config{...};          // from the provider's settings
//   ChatTurnTransport transport{.provider_label = display_name};
//   auto stream = co_await send_chat_completions_turn(config, std::move(request), transport);
//
// It builds the body (build_chat_request_body), posts it as compact JSON to
// base_url (trailing "/" removed) + "/chat/completions" with "Content-Type:
// application/json" and "Accept: text/event-stream", then the config's
// authentication, then resolved_request_headers; retries by the request's
// reliability policy (send_provider_request); and streams the answer with
// stream_chat_completions, the retry records first. A failure before the
// stream starts is thrown as a ProviderFailureError.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_ext_openai_chat_completions/chat_request.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace kelvo_ext_openai_chat_completions {

struct ChatTurnTransport {
  // The provider's name in failure texts.
  std::string provider_label;
  // Default: kelvo_http_kit::shared_http_client().
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  // Waits between attempts and their caps; the turn's deadline is taken
  // from the request when not set here.
  kelvo_http_kit::ProviderSendSettings send;
};

// How long an answer whose headers have come may stay silent, before its
// first byte as after it: KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS, else
// 60 s (as the Responses engine's stream idle time-out). Nothing bounds the
// wait for the headers.
std::chrono::milliseconds chat_completions_stream_idle_timeout();
// The most bytes one answer's stream may bring:
// KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES, else 512 MiB.
std::uint64_t chat_completions_max_answer_bytes();

// "<base_url without trailing slashes>/chat/completions".
std::string chat_completions_url(std::string_view base_url);

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> send_chat_completions_turn(
    ChatCompletionsRequestConfig config, AgentInferenceRequest request, ChatTurnTransport transport);

}  // namespace kelvo_ext_openai_chat_completions
