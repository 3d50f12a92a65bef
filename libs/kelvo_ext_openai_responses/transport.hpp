// Sending Responses requests and streaming their server-sent events, with
// the classification of HTTP and stream failures.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/response_events.hpp"

namespace kelvo_ext_openai_responses {

namespace pe = kelvo_api::provider_error;

// --- failures -----------------------------------------------------------------

pe::ProviderFailureKind failure_kind(const std::optional<std::string>& code, std::optional<std::uint16_t> status);
bool context_window_message(std::string_view message);
// A non-success HTTP answer. The body is quoted with `secrets` scrubbed.
pe::ProviderFailure http_failure(std::uint16_t status, std::string_view body,
                                 std::optional<std::chrono::steady_clock::time_point> retry_not_before,
                                 const std::vector<std::string>& secrets = {});
// A failed stream event.
// `secrets` are scrubbed from the message: a server may echo the request's
// key, and the failure's text is stored with the thread.
pe::ProviderFailure sse_failure(const kelvo_base::Json& event, std::string_view fallback,
                                const std::vector<std::string>& secrets);
std::optional<std::chrono::steady_clock::time_point> retry_after_deadline(std::string_view text);

// KELVO_RESPONSES_STREAM_IDLE_TIMEOUT_MS (default 60 s) and
// KELVO_RESPONSES_HEADER_TIMEOUT_MS (default: the given one), read at every call.
std::chrono::milliseconds responses_stream_idle_timeout();
std::chrono::milliseconds responses_header_timeout(std::chrono::milliseconds fallback);

// --- sending ------------------------------------------------------------------

struct ResponsesSendRequest {
  std::string base_url;
  std::string path = "responses";
  std::optional<std::string> api_key;
  std::vector<std::pair<std::string, std::string>> extra_headers;
  std::optional<std::pair<std::string, std::string>> conversation_header;
  kelvo_base::Json body;
  // The replayed items' text, written in place of their trees in `body`.
  std::shared_ptr<const WrittenInput> written;
  std::optional<kelvo_api::reliability::ReliabilityRequestPolicy> policy;
  std::chrono::milliseconds header_timeout{60'000};
  std::chrono::milliseconds idle_timeout{60'000};
  bool compress = false;  // zstd level 3, "content-encoding: zstd"
  // The sticky turn state's key (ChatGPT-account turns with a conversation).
  std::optional<std::string> turn_state_key;
  // Time left before the turn's deadline; no wait between attempts reaches past it.
  std::optional<std::chrono::seconds> deadline_remaining;
  // Waits between attempts (tests pass one that does not sleep).
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
  // Default: the shared client whose read time-out is the longer time-out.
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
};

struct ResponsesSendResult {
  kelvo_http_kit::HttpResponse response;
  std::vector<kelvo_base::Json> retry_records;
  std::chrono::milliseconds idle_timeout{0};
  bool own_timer = false;  // the header time-out is longer than the idle one
  // Scrubbed from the failures the stream reports (the request's key).
  std::vector<std::string> secrets;
  // Who answers, as the stream's failures name it.
  std::string provider_label = {};
};

// Throws pe::ProviderFailureError.
kelvo_base::Task<ResponsesSendResult> send_responses_endpoint_inner(ResponsesSendRequest request);

struct ClientToolSearchContext;

// The events of one streamed response (retry records first). With a
// client tool-search context, searches the model leaves pending are
// answered and continued in the same stream, at most three times.
kelvo_api::inference_engine::InferenceEventStreamPtr stream_responses_sse(
    ResponsesSendResult sent, ResponsesStreamState state, std::shared_ptr<ClientToolSearchContext> context = nullptr);

// Frames: none (skipped), a decoded event, or a Protocol failure thrown.
std::optional<ResponsesEvent> decode_frame(const kelvo_api::sse::SseFrame& frame);

inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

}  // namespace kelvo_ext_openai_responses
