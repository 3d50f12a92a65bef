/*
 * Runs one whole exchange: it serializes the request, sends it, puts limits on the answer's body
 * and returns that body as an event stream. send_chat_completions_turn drives this, taking the
 * address and the two limits from the small functions above it. The written request is used in two
 * steps, its body for the send and its tool names and token estimate afterwards for reading the
 * answer.
 */
#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"

#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_chat_completions {

std::chrono::milliseconds chat_completions_stream_idle_timeout() {
  return kelvo_http_kit::timeout_from_env("KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", std::chrono::seconds(60));
}

std::uint64_t chat_completions_max_answer_bytes() {
  return kelvo_http_kit::max_answer_bytes_from_env("KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES");
}

// Strips every trailing slash, so a base ending in "/v1//" gives "/v1/chat/completions" with
// single slashes.
std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

// The parameters are taken by value because the coroutine still reads config and transport after
// it has been suspended in the send.
kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> send_chat_completions_turn(
    ChatCompletionsRequestConfig config, AgentInferenceRequest request, ChatTurnTransport transport) {
  SerializedChatRequest built = serialize_chat_request(config, request);

  kelvo_http_kit::ProviderRequest http;
  http.url = chat_completions_url(config.base_url);
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  http.body = std::move(built.body);
  // The spans belong at their places in this body, so the two must travel together.
  http.body_spans = std::move(built.body_spans);

  kelvo_http_kit::HttpRequestOptions options;
  options.provider = transport.provider_label;
  options.operation = "Chat Completions";
  options.headers = resolved_request_headers(config, request);
  options.reliability = request.runtime.reliability;
  options.auth = config.auth;

  // A deadline set by the caller wins over the request's own. The cap of 2^40 seconds keeps the
  // unsigned count within the signed type it is cast to.
  if (!transport.send.deadline_remaining && request.runtime.deadline_remaining_seconds) {
    transport.send.deadline_remaining = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*request.runtime.deadline_remaining_seconds, 1ull << 40)));
  }
  // An error answer that stalls is bounded as a stalled stream is.
  const std::chrono::milliseconds idle = chat_completions_stream_idle_timeout();
  if (!transport.send.body_idle_timeout) transport.send.body_idle_timeout = idle;
  auto client = transport.client ? transport.client : kelvo_http_kit::shared_http_client();
  auto sent = co_await kelvo_http_kit::send_provider_request(std::move(client), std::move(http), std::move(options),
                                                             std::move(transport.send));
  // No deadline before the headers (a local model may think for minutes);
  // once they have come, silence or an endless answer ends the turn.
  kelvo_http_kit::AnswerGuard guard;
  guard.operation = "Chat Completions";
  guard.provider = transport.provider_label;
  // The same value as for error bodies above, unless the caller set its own there.
  guard.idle = idle;
  guard.idle_setting = "idle_timeout_ms, KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS";
  guard.max_bytes_variable = "KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES";
  guard.max_bytes = chat_completions_max_answer_bytes();
  auto body = kelvo_http_kit::guarded_answer_body(std::move(sent.response), std::move(guard));
  co_return stream_chat_completions(std::move(body), std::move(built.tool_names), built.prompt_token_estimate,
                                    config.skip_blank_deltas, config.estimate_usage, std::move(sent.retry_records));
}

}  // namespace kelvo_ext_openai_chat_completions
