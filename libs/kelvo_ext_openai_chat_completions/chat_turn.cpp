#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"

#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"
#include "kelvo_http_kit/sse_body.hpp"

namespace kelvo_ext_openai_chat_completions {

std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> send_chat_completions_turn(
    ChatCompletionsRequestConfig config, AgentInferenceRequest request, ChatTurnTransport transport) {
  SerializedChatRequest built = serialize_chat_request(config, request);

  kelvo_http_kit::ProviderRequest http;
  http.url = chat_completions_url(config.base_url);
  http.headers = {{"Content-Type", "application/json"}, {"Accept", "text/event-stream"}};
  http.body = std::move(built.body);

  kelvo_http_kit::HttpRequestOptions options;
  options.provider = transport.provider_label;
  options.operation = "Chat Completions";
  options.headers = resolved_request_headers(config, request);
  options.reliability = request.runtime.reliability;
  options.auth = config.auth;

  if (!transport.send.deadline_remaining && request.runtime.deadline_remaining_seconds) {
    transport.send.deadline_remaining = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*request.runtime.deadline_remaining_seconds, 1ull << 40)));
  }
  auto client = transport.client ? transport.client : kelvo_http_kit::shared_http_client();
  auto sent = co_await kelvo_http_kit::send_provider_request(std::move(client), std::move(http), std::move(options),
                                                             std::move(transport.send));
  co_return stream_chat_completions(kelvo_http_kit::sse_frames(std::move(sent.response)), std::move(built.tool_names),
                                    built.prompt_token_estimate, config.skip_blank_deltas, config.estimate_usage,
                                    std::move(sent.retry_records));
}

}  // namespace kelvo_ext_openai_chat_completions
