/*
 * Sends one Gemini turn as a streaming POST and turns the server-sent answer into queued inference
 * events. stream_turn writes the body once, sends it with retries and hands the response to
 * GeminiEventStream, whose pump feeds the body's chunks through an SSE decoder and queues what
 * each frame yields. Tool names go out as offered to Gemini and are mapped back on the way in, so
 * the request and the stream must work from the same tool list. The extension at the end registers
 * the engine under the id "gemini".
 */
#include "kelvo_ext_gemini/engine.hpp"

#include <deque>
#include <map>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_api/sse.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/shared_json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_gemini/gemini_request.hpp"
#include "kelvo_ext_gemini/gemini_stream.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/provider_metadata.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/queued_stream.hpp"
#include "kelvo_http_kit/request_options.hpp"

namespace kelvo_ext_gemini {

using kelvo_base::Json;
namespace pe = kelvo_api::provider_error;
namespace rel = kelvo_api::reliability;
namespace ev = kelvo_api::inference_events;

namespace {


// Lives for one answer. The response id, the finish reason and the spool are handed to the parser
// with each frame, so what an early frame sets is still there when the body ends.
class GeminiEventStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  GeminiEventStream(kelvo_http_kit::HttpResponse response, std::vector<Json> records,
                    std::map<std::string, std::string> renamed)
      : body_(kelvo_http_kit::guarded_answer_body(std::move(response), answer_guard())), renamed_(std::move(renamed)) {
    // Queued before any of the body is read, so the records of the sending come out ahead of the
    // answer's own events.
    for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
  }

 private:
  // The shared client has no read time-out: silence once the headers have
  // come, or an answer that never ends, is what ends a broken stream.
  static kelvo_http_kit::AnswerGuard answer_guard() {
    kelvo_http_kit::AnswerGuard guard;
    guard.operation = "streamGenerateContent";
    guard.provider = "Gemini";
    guard.idle = gemini_stream_idle_timeout();
    // The variable named here is the one gemini_stream_idle_timeout reads: a rename has to change
    // both. The same goes for the two lines on the answer's size.
    guard.idle_setting = "KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS";
    guard.max_bytes_variable = "KELVO_GEMINI_MAX_ANSWER_BYTES";
    guard.max_bytes = kelvo_http_kit::max_answer_bytes_from_env("KELVO_GEMINI_MAX_ANSWER_BYTES");
    return guard;
  }

  // Reads one chunk per call. A chunk may complete no frame, one or several, so a call can return
  // with nothing queued while the answer is still running.
  kelvo_base::Task<void> pump() override {
    std::optional<std::string> chunk;
    std::optional<std::string> failure;
    std::optional<pe::ProviderFailure> guarded;
    try {
      chunk = co_await body_->next();
    } catch (const kelvo_http_kit::HttpError& e) {
      failure = e.what();
    } catch (const pe::ProviderFailureError& e) {
      guarded = e.failure();
    }
    // A failure that already has a kind is passed on as it is; a bare HttpError has only text and
    // is wrapped as StreamInterrupted below.
    if (guarded) {
      fail(std::move(*guarded));
      co_return;
    }
    if (failure) {
      end();
      throw pe::ProviderFailureError(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, *failure));
    }
    if (!chunk) {
      end();
      // The decoder may still hold a last frame. It has to be taken before the finish reason is
      // tested, since that frame may be the one that brings it.
      if (auto last = decoder_.finish()) take(*last);
      // A stream without a finish reason was cut off, not finished: its
      // events go out, then the failure.
      if (finish_reason_) {
        queue_.emplace_back(ev::CompletionMetadata{finish_reason_, response_id_});
      } else {
        fail(pe::ProviderFailure::make(pe::ProviderFailureKind::StreamInterrupted, kGeminiStreamCutText));
      }
      co_return;
    }
    for (auto& frame : decoder_.push(*chunk)) take(frame);
  }

  // The finish reason is set nowhere else in this class: process_sse_frame fills it in, and pump
  // reads it once the body has ended.
  void take(const kelvo_api::sse::SseFrame& frame) {
    for (auto& e : process_sse_frame(frame, response_id_, finish_reason_, spool_)) {
      // A call names a tool as it was offered: the runtime knows it by its own name.
      if (auto* call = std::get_if<ev::ToolCallCompleted>(&e); call != nullptr && !renamed_.empty()) {
        // With "_9lives" -> "9lives" in the map, a call to "_9lives" is queued as "9lives"; a name
        // not in the map was offered unchanged and stays.
        if (auto it = renamed_.find(call->name); it != renamed_.end()) call->name = it->second;
      }
      queue_.push_back(std::move(e));
    }
  }

  std::unique_ptr<kelvo_api::sse::ByteChunkStream> body_;
  // Keeps the partial frame between chunks, as chunk borders need not fall on frame borders.
  kelvo_api::sse::SseDecoder decoder_;
  std::optional<std::string> response_id_;
  std::optional<std::string> finish_reason_;
  std::map<std::string, std::string> renamed_;  // offered name -> the tool's own
  // The round's frame records, together: past a size, in a file.
  std::shared_ptr<kelvo_base::WrittenSpool> spool_ = std::make_shared<kelvo_base::WrittenSpool>();
};

}  // namespace

std::chrono::milliseconds gemini_stream_idle_timeout() {
  return kelvo_http_kit::timeout_from_env("KELVO_GEMINI_STREAM_IDLE_TIMEOUT_MS", std::chrono::minutes(5));
}

std::string gemini_stream_url(std::string_view base_url, std::string_view model) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // "alt=sse" asks for server-sent events, the framing the decoder reads. A base of "base//" and
  // model "m" give "base/v1beta/models/m:streamGenerateContent?alt=sse".
  return std::string(base_url) + "/v1beta/models/" + kelvo_http_kit::percent_encode(model) + ":streamGenerateContent?alt=sse";
}

// A missing key is accepted here: the engine can still describe itself and list its models, and
// only stream_turn refuses.
GeminiEngine::GeminiEngine(std::optional<std::string> api_key, GeminiEngineOptions options)
    : api_key_(std::move(api_key)), options_(std::move(options)) {}

kelvo_api::inference_engine::InferenceCapabilities GeminiEngine::capabilities() const {
  // Given by position: the order must follow the fields of InferenceCapabilities, and swapping two
  // flags would still compile.
  return {true, true, false, false, true, true, false, true, false};
}

kelvo_api::inference_engine::InferenceEngineMetadata GeminiEngine::metadata() const {
  return kelvo_http_kit::api_key_engine_metadata("Google",
                                                 "Gemini API key provider",
                                                 "API key", 40, false, api_key_.has_value());
}

kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> GeminiEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("gemini", false);
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> GeminiEngine::stream_turn(
    kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest request) const {
  // Checked before the body buffer is taken, so a turn without a key does no work.
  if (!api_key_) {
    throw pe::ProviderFailureError(pe::ProviderFailure::make(
        pe::ProviderFailureKind::Authentication, "Gemini API key is missing; set GEMINI_API_KEY or configure it from the provider menu"));
  }
  // Written into a kept buffer, whose pages are mapped already, and shared
  // by every attempt rather than copied for each.
  std::string text = kelvo_http_kit::take_body_buffer();
  write_gemini_request(request, text);
  // The deleter runs when the last holder lets go and gives the buffer back for a later request.
  // The string is created non-const so that its text can be moved out there, though the holders
  // see it as const.
  const std::shared_ptr<const std::string> body(new std::string(std::move(text)), [](std::string* sent) {
    kelvo_http_kit::keep_body_buffer(std::move(*sent));
    delete sent;
  });
  const std::string url = gemini_stream_url(options_.base_url, request.model.model);
  kelvo_http_kit::StatusRetrySend send;
  send.provider = "Gemini";
  send.operation = "streamGenerateContent";
  send.secrets = {*api_key_};
  send.policy = request.runtime.reliability.value_or(rel::ReliabilityRequestPolicy{});
  // Builds a fresh request for each attempt. It captures copies and the shared body, not `this` or
  // references to locals, so it stays valid wherever the sender keeps it.
  send.make = [url, body, key = *api_key_] {
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = url;
    http.headers.add("content-type", "application/json");
    http.headers.add("x-goog-api-key", key, true);
    http.shared_body = body;
    return http;
  };
  send.sleep = options_.sleep;
  send.fallback_message = "Gemini stream connection failed";
  // An error answer that stalls is bounded as a stalled stream is.
  send.body_idle_timeout = gemini_stream_idle_timeout();
  auto client = options_.client ? options_.client : kelvo_http_kit::shared_http_client();
  std::uint32_t attempts = 0;
  std::vector<Json> records;
  auto response = co_await kelvo_http_kit::send_with_status_retries(std::move(client), std::move(send), attempts, records);
  // The request is held by value in the coroutine, so its tools are still there after the wait.
  // They are the ones the body was written from, which makes the reverse names match those
  // offered.
  co_return std::make_unique<GeminiEventStream>(std::move(response), std::move(records),
                                                gemini_renamed_tools(request.tools));
}

kelvo_api::extension::ExtensionManifest GeminiExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  // The service name "gemini" is also what GeminiEngine::id returns and what list_models looks up
  // in the catalog.
  return ExtensionManifest::builder("kelvo-ext-gemini", "Gemini Provider", "0.4.0")
      .description("Google Gemini Inference Provider")
      .provides(ProvidedService{ServiceKind::InferenceEngine, "gemini"})
      .network_capability(kGeminiApiHost)
      .secret_capability("GEMINI_API_KEY")
      .build();
}

void GeminiExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  // The engine gets default options, so it talks to the host the manifest declares.
  builder.inference_engine(std::make_shared<GeminiEngine>(api_key_));
}

}  // namespace kelvo_ext_gemini
