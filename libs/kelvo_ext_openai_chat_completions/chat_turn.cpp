#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"

#include "kelvo_ext_openai_chat_completions/chat_stream.hpp"
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_openai_chat_completions {

namespace pe = kelvo_api::provider_error;

namespace {

// The body of one answer, guarded once it has begun: no deadline before the
// first byte (a local model may think for minutes), then a silence as long as
// the idle time-out, or more bytes than one answer may hold, end it with a
// failure that names the provider.
class GuardedChatBody final : public kelvo_api::sse::ByteChunkStream {
 public:
  GuardedChatBody(kelvo_http_kit::HttpResponse response, std::string provider)
      : response_(std::move(response)),
        provider_(std::move(provider)),
        idle_(chat_completions_stream_idle_timeout()),
        max_bytes_(chat_completions_max_answer_bytes()) {}

  kelvo_base::Task<std::optional<std::string>> next() override {
    std::optional<std::string> chunk;
    if (received_ == 0) {
      chunk = co_await response_.next_chunk();
    } else {
      bool silent = false;
      try {
        chunk = co_await kelvo_base::timeout(idle_, response_.next_chunk());
      } catch (const kelvo_base::TimeoutError&) {
        silent = true;
      }
      if (silent) {
        throw pe::ProviderFailureError(pe::ProviderFailure::make(
            pe::ProviderFailureKind::StreamInterrupted,
            "Chat Completions stream from " + provider_ + " sent nothing for " + std::to_string(idle_.count()) +
                " ms (idle_timeout_ms, KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS)"));
      }
    }
    if (chunk) {
      received_ += chunk->size();
      if (received_ > max_bytes_) {
        throw pe::ProviderFailureError(pe::ProviderFailure::make(
            pe::ProviderFailureKind::Protocol,
            "Chat Completions answer from " + provider_ + " exceeded " + std::to_string(max_bytes_) +
                " bytes (KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES); the stream was dropped"));
      }
    }
    co_return chunk;
  }

 private:
  kelvo_http_kit::HttpResponse response_;
  std::string provider_;
  std::chrono::milliseconds idle_;
  std::uint64_t max_bytes_;
  std::uint64_t received_ = 0;
};

}  // namespace

std::chrono::milliseconds chat_completions_stream_idle_timeout() {
  return kelvo_http_kit::timeout_from_env("KELVO_CHAT_COMPLETIONS_STREAM_IDLE_TIMEOUT_MS", std::chrono::seconds(60));
}

std::uint64_t chat_completions_max_answer_bytes() {
  constexpr std::uint64_t kDefault = std::uint64_t{512} << 20;
  const char* raw = std::getenv("KELVO_CHAT_COMPLETIONS_MAX_ANSWER_BYTES");
  if (raw == nullptr || *raw == '\0') return kDefault;
  std::uint64_t value = 0;
  const std::string_view text(raw);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return kDefault;
  return value;
}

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
  auto body = std::make_unique<GuardedChatBody>(std::move(sent.response),
                                                transport.provider_label.empty() ? std::string("the provider")
                                                                                 : transport.provider_label);
  co_return stream_chat_completions(kelvo_api::sse::decode_sse_stream(std::move(body)), std::move(built.tool_names),
                                    built.prompt_token_estimate, config.skip_blank_deltas, config.estimate_usage,
                                    std::move(sent.retry_records));
}

}  // namespace kelvo_ext_openai_chat_completions
