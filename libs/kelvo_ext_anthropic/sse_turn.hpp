// One streamed model request over HTTP with server-sent events: the attempt
// loop (transport failures and retryable statuses retried with backoff and
// recorded), and the event stream, which sends the request once more when
// the response fails before its first event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_anthropic/anthropic_stream.hpp"
#include "kelvo_http_kit/http_client.hpp"
#include "kelvo_http_kit/provider_send.hpp"

namespace kelvo_ext_anthropic {

struct SseTurnConfig {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  kelvo_api::reliability::ReliabilityRequestPolicy policy;
  std::string body;  // serialised once, sent on every attempt
  std::string provider_label;
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  std::vector<std::string> secrets;  // scrubbed from failure texts
  // Waits between attempts; tests pass one that does not sleep.
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;

  // The body's buffer goes back for the next body.
  ~SseTurnConfig() { kelvo_http_kit::keep_body_buffer(std::move(body)); }
};

// A client whose read (idle) time-out is `variable`'s (timeout_from_env), else `fallback`.
std::shared_ptr<kelvo_http_kit::HttpClient> build_stream_client(const char* variable, std::chrono::milliseconds fallback);

// Throws ProviderFailureError once the attempts are used up or a status is
// not retried. Adds to `attempts` and `records`.
kelvo_base::Task<kelvo_http_kit::HttpResponse> send_sse_turn(std::shared_ptr<const SseTurnConfig> config,
                                                            std::shared_ptr<std::uint32_t> attempts,
                                                            std::vector<kelvo_base::Json>* records);

using ParserFactory = std::function<std::unique_ptr<SseStreamParser>()>;

kelvo_api::inference_engine::InferenceEventStreamPtr stream_sse_turn(std::shared_ptr<const SseTurnConfig> config,
                                                                     kelvo_http_kit::HttpResponse response,
                                                                     std::shared_ptr<std::uint32_t> attempts,
                                                                     std::vector<kelvo_base::Json> records,
                                                                     ParserFactory parser_factory);

}  // namespace kelvo_ext_anthropic
