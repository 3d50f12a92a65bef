#include "kelvo_ext_gemini/engine.hpp"

#include <boost/beast/http/status.hpp>

#include <deque>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_gemini/gemini_request.hpp"
#include "kelvo_ext_gemini/gemini_stream.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_gemini {

using kelvo_base::Json;
namespace pe = kelvo_api::provider_error;
namespace rel = kelvo_api::reliability;
namespace ev = kelvo_api::inference_events;

namespace {

constexpr std::size_t kQuoteLimit = 16 * 1024;

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

kelvo_base::Task<void> pause(const GeminiEngineOptions& options, std::uint64_t ms) {
  if (ms == 0) co_return;
  auto d = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
  if (options.sleep) {
    co_await options.sleep(d);
  } else {
    co_await kelvo_base::sleep(d);
  }
}

class GeminiEventStream final : public kelvo_api::inference_engine::InferenceEventStream {
 public:
  GeminiEventStream(kelvo_http_kit::HttpResponse response, std::vector<Json> records)
      : response_(std::move(response)) {
    for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
  }

  kelvo_base::Task<std::optional<ev::InferenceEvent>> next() override {
    for (;;) {
      if (!queue_.empty()) {
        auto e = std::move(queue_.front());
        queue_.pop_front();
        co_return e;
      }
      if (cut_) {
        cut_ = false;
        throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, kGeminiStreamCutText));
      }
      if (done_) co_return std::nullopt;
      std::optional<std::string> chunk;
      std::optional<std::string> failure;
      try {
        chunk = co_await response_.next_chunk();
      } catch (const kelvo_http_kit::HttpError& e) {
        failure = e.what();
      }
      if (failure) {
        done_ = true;
        throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, *failure));
      }
      if (!chunk) {
        done_ = true;
        if (auto last = decoder_.finish()) take(*last);
        // A stream without a finish reason was cut off, not finished: its
        // events go out, then the failure.
        if (finish_reason_) {
          queue_.emplace_back(ev::CompletionMetadata{finish_reason_, response_id_});
        } else {
          cut_ = true;
        }
        continue;
      }
      for (auto& frame : decoder_.push(*chunk)) take(frame);
    }
  }

 private:
  void take(const kelvo_api::sse::SseFrame& frame) {
    for (auto& e : process_sse_frame(frame, response_id_, finish_reason_)) queue_.push_back(std::move(e));
  }

  kelvo_http_kit::HttpResponse response_;
  kelvo_api::sse::SseDecoder decoder_;
  std::deque<ev::InferenceEvent> queue_;
  std::optional<std::string> response_id_;
  std::optional<std::string> finish_reason_;
  bool done_ = false;
  bool cut_ = false;
};

}  // namespace

std::string gemini_stream_url(std::string_view base_url, std::string_view model) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/v1beta/models/" + percent_encode(model) + ":streamGenerateContent?alt=sse";
}

GeminiEngine::GeminiEngine(std::optional<std::string> api_key, GeminiEngineOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {}

kelvo_api::inference_engine::InferenceCapabilities GeminiEngine::capabilities() const {
  return {true, true, false, false, true, true, false, true, false};
}

kelvo_api::inference_engine::InferenceEngineMetadata GeminiEngine::metadata() const {
  kelvo_api::inference_engine::InferenceEngineMetadata m;
  m.display_name = "Google";
  m.description = "Gemini API key provider";
  m.auth_label = "API key";
  m.sort_order = 40;
  m.recommended = false;
  m.auth_type = kelvo_api::inference_request::ProviderAuthType::ApiKey;
  m.authenticated = api_key_.has_value();
  return m;
}

kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> GeminiEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("gemini", false);
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> GeminiEngine::stream_turn(
    kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest request) const {
  if (!api_key_) {
    throw pe::ProviderFailureError(pe::ProviderFailure::make(
        pe::ProviderFailureKind::Authentication, "Gemini API key is missing; set GEMINI_API_KEY or configure it from the provider menu"));
  }
  const std::string body = kelvo_base::to_json_string(build_gemini_request(request));
  const std::string url = gemini_stream_url(options_.base_url, request.model.model);
  const auto policy = request.runtime.reliability.value_or(rel::ReliabilityRequestPolicy{});
  const std::uint32_t max_attempts = policy.max_attempts();
  const std::vector<std::string> secrets = {*api_key_};
  auto client = options_.client ? options_.client : kelvo_http_kit::shared_http_client();
  std::vector<Json> records;
  std::optional<pe::ProviderFailure> last;
  for (std::uint32_t n = 1; n <= max_attempts; ++n) {
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers.add("content-type", "application/json");
    http.headers.add("x-goog-api-key", *api_key_, true);
    http.body = body;
    std::optional<kelvo_http_kit::HttpResponse> response;
    try {
      response.emplace(co_await client->send(std::move(http)));
    } catch (const kelvo_http_kit::HttpError& e) {
      last = pe::ProviderFailure::make(pe::ProviderFailureKind::Transport, pe::scrub_secrets(e.what(), secrets, kQuoteLimit));
    }
    if (!response) {
      if (n < max_attempts) {
        records.push_back(rel::provider_retry_metadata(n, "transport_error", policy));
        co_await pause(options_, rel::provider_retry_delay_ms(policy, n));
        continue;
      }
      last->retry_budget_exhausted = true;
      break;
    }
    if (response->is_success()) {
      co_return std::make_unique<GeminiEventStream>(std::move(*response), std::move(records));
    }
    std::uint16_t status = response->status();
    std::string text;
    try {
      text = kelvo_base::from_utf8_lossy(co_await response->read_all(1u << 20));
    } catch (const kelvo_http_kit::HttpError&) {
      text.clear();
    }
    auto failure = pe::classify_http_failure("Gemini", "streamGenerateContent", status, text, secrets);
    std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    failure.message = "Gemini error " + std::to_string(status) + " " + reason + ": " + pe::scrub_secrets(text, secrets, kQuoteLimit);
    failure.request_id = kelvo_http_kit::extract_request_id(response->headers());
    last = std::move(failure);
    if (policy.is_retry_status(status) && n < max_attempts) {
      records.push_back(rel::provider_retry_metadata(n, rel::provider_retry_status_cause(status), policy));
      co_await pause(options_, rel::provider_retry_delay_ms(policy, n));
      continue;
    }
    if (policy.is_retry_status(status)) last->retry_budget_exhausted = true;
    break;
  }
  if (!last) last = pe::ProviderFailure::make(pe::ProviderFailureKind::Transport, "Gemini stream connection failed");
  throw pe::ProviderFailureError(std::move(*last));
}

kelvo_api::extension::ExtensionManifest GeminiExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-gemini", "Gemini Provider", "0.4.0")
      .description("Google Gemini Inference Provider")
      .provides(ProvidedService{ServiceKind::InferenceEngine, "gemini"})
      .network_capability(kGeminiApiHost)
      .secret_capability("GEMINI_API_KEY")
      .build();
}

void GeminiExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<GeminiEngine>(api_key_));
}

}  // namespace kelvo_ext_gemini
