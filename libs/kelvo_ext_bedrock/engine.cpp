/*
 * Runs one Bedrock turn from credentials to a stream of inference events. stream_turn resolves the
 * region and credentials, builds the body once and sends it, and BedrockStream then reads the
 * response chunk by chunk through the frame decoder and the Converse state into its queue. A
 * failure before any output makes the stream send the same request again; a later one ends the
 * turn. The number of requests sent lives in BedrockTurnRequest and is shared by the first send
 * and the resends, so both draw on one retry budget.
 */
#include "kelvo_ext_bedrock/engine.hpp"

#include <deque>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_api/reliability.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_bedrock/converse_request.hpp"
#include "kelvo_ext_bedrock/converse_stream.hpp"
#include "kelvo_ext_bedrock/event_stream.hpp"
#include "kelvo_http_kit/answer_bound.hpp"
#include "kelvo_http_kit/provider_metadata.hpp"
#include "kelvo_http_kit/provider_send.hpp"
#include "kelvo_http_kit/queued_stream.hpp"

namespace kelvo_ext_bedrock {

using kelvo_base::Json;
namespace ev = kelvo_api::inference_events;
namespace pe = kelvo_api::provider_error;
namespace rel = kelvo_api::reliability;

namespace {


// All that is needed to send the turn again after stream_turn has returned. It is held by
// unique_ptr, so its address stays the same when ownership passes to the stream.
struct BedrockTurnRequest {
  std::string url;
  std::string body;
  ResolvedAuth auth;
  rel::ReliabilityRequestPolicy policy;
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  kelvo_api::tool_schema::ToolNameMapper tool_names;
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
  std::vector<std::string> secrets;
  std::uint32_t attempts = 0;  // requests sent for the turn
};

kelvo_base::Task<void> retry_sleep(const BedrockTurnRequest& turn, std::uint32_t attempt) {
  std::uint64_t ms = rel::provider_retry_delay_ms(turn.policy, attempt);
  if (ms == 0) co_return;
  // The cap, 2^40 ms or about 35 years, keeps the unsigned delay well inside the signed range of
  // the cast.
  auto d = std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, 1ull << 40)));
  if (turn.sleep) {
    co_await turn.sleep(d);
  } else {
    co_await kelvo_base::sleep(d);
  }
}


// Must run last when a request is built: the SigV4 signature is computed from the URL, the headers
// and the body, so a later change to them would make it invalid. A bearer token needs no signature
// and returns early.
void apply_auth(const BedrockTurnRequest& turn, kelvo_http_kit::HttpRequest& http) {
  if (const auto* bearer = std::get_if<ResolvedAuth::Bearer>(&turn.auth.value)) {
    http.headers.set("authorization", "Bearer " + bearer->token, true);
    return;
  }
  const auto& sig = std::get<ResolvedAuth::SigV4>(turn.auth.value);
  std::vector<std::pair<std::string, std::string>> signed_headers;
  // Copied first, because the loop below changes http.headers while it goes through the signing
  // result.
  for (const auto& h : http.headers) signed_headers.emplace_back(h.name, h.value);
  for (auto& [name, value] : sigv4_sign("POST", http.url, signed_headers, http.body, "bedrock", sig.region, sig.credentials,
                                        std::chrono::system_clock::now())) {
    http.headers.set(name, value, name == "authorization" || name == "x-amz-security-token");
  }
}

// Returns a 2xx response; throws the last failure otherwise.
kelvo_base::Task<kelvo_http_kit::HttpResponse> send_once(BedrockTurnRequest& turn, std::vector<Json>& records) {
  kelvo_http_kit::StatusRetrySend send;
  send.provider = "Amazon Bedrock";
  send.operation = "ConverseStream";
  send.secrets = turn.secrets;
  send.policy = turn.policy;
  send.sleep = turn.sleep;
  send.fallback_message = "Amazon Bedrock request failed";
  // Signed afresh for every attempt (the signature carries the time).
  send.make = [&turn] {
    kelvo_http_kit::HttpRequest http;
    http.method = "POST";
    http.url = turn.url;
    http.headers.add("content-type", "application/json");
    http.body = turn.body;
    apply_auth(turn, http);
    return http;
  };
  co_return co_await kelvo_http_kit::send_with_status_retries(turn.client, std::move(send), turn.attempts, records);
}

class BedrockStream final : public kelvo_http_kit::QueuedEventStream {
 public:
  BedrockStream(std::unique_ptr<BedrockTurnRequest> turn, kelvo_http_kit::HttpResponse response, std::vector<Json> records)
      : turn_(std::move(turn)), response_(std::move(response)), state_(turn_->tool_names), bound_(answer_bound()) {
    // The records of the first send go into the queue ahead of anything from the answer.
    for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
  }

 private:
  // Reads one chunk and handles its outcome: a read error, the end of the body, too many bytes,
  // bytes that do not decode, or frames to apply. A chunk may hold no complete frame, and then
  // nothing is queued.
  kelvo_base::Task<void> pump() override {
    std::optional<std::string> chunk;
    std::string read_error;
    bool read_failed = false;
    try {
      chunk = co_await response_.next_chunk();
    } catch (const kelvo_http_kit::HttpError& e) {
      // The error is only noted here, since C++ does not allow co_await inside a catch handler and
      // resend has to be awaited.
      read_failed = true;
      read_error = e.what();
    }
    if (read_failed) {
      // Sending again is possible only while the caller has seen no output and an attempt is left.
      // Otherwise the failure ends the stream and says whether the attempts are used up.
      if (state_.emitted_output() || attempts_used()) {
        stop(pe::ProviderFailureKind::StreamInterrupted, "Amazon Bedrock stream error: " + read_error, attempts_used());
      } else {
        co_await resend("stream_transport_error");
      }
      co_return;
    }
    if (!chunk) {
      end();
      // Bytes left in the decoder mean that the body stopped in the middle of a frame. This is
      // checked before messageStop, as it is the more exact cause.
      if (!decoder_.empty()) {
        stop(pe::ProviderFailureKind::StreamInterrupted, "Amazon Bedrock stream ended with truncated EventStream frame");
      } else if (!state_.saw_message_stop()) {
        // Cut off before its end: open tool calls may hold cut arguments.
        stop(pe::ProviderFailureKind::StreamInterrupted, "Amazon Bedrock stream ended before messageStop");
      } else {
        for (auto& e : state_.flush_remaining()) queue_.push_back(std::move(e));
        // The completion comes last, after the tool calls that were still open, and carries the
        // stop reason noted at messageStop.
        queue_.emplace_back(ev::CompletionMetadata{state_.stop_reason(), std::nullopt});
      }
      co_return;
    }
    // Counted before decoding, so an answer over the limit is stopped before its latest chunk is
    // turned into frames.
    if (auto over = bound_.add(response_.take_bytes_received())) {
      fail(std::move(*over));
      co_return;
    }
    std::vector<EventStreamFrame> frames;
    try {
      frames = decoder_.push(*chunk);
    } catch (const kelvo_base::Error& e) {
      // Bytes that break the framing are a protocol failure and are not sent for again, even when
      // no output was emitted.
      stop(pe::ProviderFailureKind::Protocol, e.what());
      co_return;
    }
    bool resent = false;
    for (const auto& frame : frames) {
      std::vector<ev::InferenceEvent> events;
      std::optional<std::string> error;
      try {
        events = state_.apply_frame(frame);
      } catch (const std::exception& e) {
        // Covers retryable exceptions from the service as well as a payload that is not JSON; both
        // take the same way below.
        error = e.what();
      }
      if (error) {
        if (state_.emitted_output() || attempts_used()) {
          stop(pe::ProviderFailureKind::StreamInterrupted, *error, attempts_used());
        } else {
          co_await resend("stream_exception");
          resent = true;
        }
        // The frames left in this chunk belong to the failed response. After a resend the state is
        // new, and applying them would mix the old answer into the new one.
        break;
      }
      for (auto& e : events) queue_.push_back(std::move(e));
      // The state has turned a failure into an event. It is queued above before the stream ends,
      // so the caller still gets it, and later frames are ignored.
      if (state_.finished()) {
        end();
        break;
      }
    }
    (void)resent;
  }

  // With a limit of 3 this turns true once the third request has been sent, whether the earlier
  // ones failed by status or in the stream.
  bool attempts_used() const { return turn_->attempts >= turn_->policy.max_attempts(); }

  static kelvo_http_kit::AnswerSizeBound answer_bound() {
    return {"ConverseStream", "Amazon Bedrock", "KELVO_BEDROCK_MAX_ANSWER_BYTES"};
  }

  // `exhausted`: the last attempt failed, so nothing above may send it again.
  void stop(pe::ProviderFailureKind kind, std::string message, bool exhausted = false) {
    auto failure = pe::ProviderFailure::make(kind, std::move(message));
    failure.retry_budget_exhausted = exhausted;
    fail(std::move(failure));
  }

  // Nothing of this response reached the caller: send the request again.
  kelvo_base::Task<void> resend(const char* cause) {
    queue_.emplace_back(ev::ProviderMetadata{rel::provider_retry_metadata(turn_->attempts, cause, turn_->policy)});
    // The delay is worked out for the coming attempt: after one request sent, that is attempt 2.
    co_await retry_sleep(*turn_, turn_->attempts + 1);
    std::vector<Json> records;
    std::exception_ptr failure;
    std::optional<kelvo_http_kit::HttpResponse> response;
    try {
      response.emplace(co_await send_once(*turn_, records));
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued whether or not the send succeeded, so the caller sees the records of the retries
    // before a failure.
    for (auto& r : records) queue_.emplace_back(ev::ProviderMetadata{std::move(r)});
    if (failure) {
      fail(failure);
      co_return;
    }
    // These four change together. A partial frame left in the decoder, open blocks in the state or
    // bytes already counted would otherwise carry over into the new answer. turn_ stays, and with
    // it the number of attempts.
    response_ = std::move(*response);
    decoder_ = EventStreamDecoder{};
    state_ = ConverseStreamState(turn_->tool_names);
    bound_ = answer_bound();
  }

  // Must stay declared before state_: members are initialised in this order, and state_ copies the
  // tool names out of turn_.
  std::unique_ptr<BedrockTurnRequest> turn_;
  kelvo_http_kit::HttpResponse response_;
  EventStreamDecoder decoder_;
  ConverseStreamState state_;
  kelvo_http_kit::AnswerSizeBound bound_;  // this attempt's answer
};

}  // namespace

kelvo_api::inference_engine::InferenceCapabilities BedrockEngine::capabilities() const {
  // The flags are matched by position, so their order has to follow InferenceCapabilities.
  return {true, true, true, true, false, true, true, true, false};
}

kelvo_api::inference_engine::InferenceEngineMetadata BedrockEngine::metadata() const {
  return kelvo_http_kit::api_key_engine_metadata("Amazon Bedrock",
                                                 "Amazon Bedrock ConverseStream inference with AWS SigV4 and bearer API keys",
                                                 "AWS SigV4 / Bedrock Bearer", 42, false, config_.looks_configured());
}

// The list comes from the built-in catalog; no request is awaited and the argument is not used.
kelvo_base::Task<std::vector<kelvo_api::inference_engine::ModelDescriptor>> BedrockEngine::list_models(std::string) const {
  co_return kelvo_api::catalog::models_for_provider("bedrock", false);
}

std::optional<std::chrono::seconds> BedrockEngine::prompt_cache_lifetime(
    const kelvo_api::inference_request::AgentInferenceRequest& request) const {
  // Five minutes, the lifetime of a default cache point. The test has to match the one in
  // build_converse_request, which places cache points for these models only.
  if (bedrock_is_anthropic_model(request.model.model)) return std::chrono::seconds(300);
  return std::nullopt;
}

kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> BedrockEngine::stream_turn(
    kelvo_api::inference_engine::InferenceTurnContext, kelvo_api::inference_request::AgentInferenceRequest request) const {
  // Done first because the region is part of the URL. The credentials are resolved once per turn
  // and used again for its later attempts.
  auto [auth, region] = co_await resolve_region_and_credentials(config_);
  auto turn = std::make_unique<BedrockTurnRequest>();
  turn->url = converse_stream_url(resolve_base_url(config_, region), request.model.model);
  auto [body, names] = build_converse_request(request);
  // Serialised once, so each attempt sends the same bytes; only the authentication headers are
  // made anew.
  turn->body = kelvo_base::to_json_string(body);
  turn->tool_names = std::move(names);
  turn->policy = request.runtime.reliability.value_or(rel::ReliabilityRequestPolicy{});
  // The secrets are copied out here, before auth is moved into the turn below.
  if (const auto* b = std::get_if<ResolvedAuth::Bearer>(&auth.value)) {
    turn->secrets = {b->token};
  } else {
    const auto& s = std::get<ResolvedAuth::SigV4>(auth.value);
    turn->secrets = {s.credentials.secret_access_key};
    if (s.credentials.session_token) turn->secrets.push_back(*s.credentials.session_token);
  }
  turn->auth = std::move(auth);
  // This client is HTTP/1.1 in any case; "force_http1" changes nothing here.
  turn->client = options_.client ? options_.client : kelvo_http_kit::shared_http_client_with_read_timeout(bedrock_stream_idle_timeout());
  turn->sleep = options_.sleep;
  std::vector<Json> records;
  // The first send is awaited before a stream exists, so its failure is thrown from stream_turn
  // itself and not delivered as a stream failure.
  auto response = co_await send_once(*turn, records);
  co_return std::make_unique<BedrockStream>(std::move(turn), std::move(response), std::move(records));
}

kelvo_api::extension::ExtensionManifest BedrockExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  return ExtensionManifest::builder("kelvo-ext-bedrock", "Amazon Bedrock Provider", "0.1.3")
      .description("Amazon Bedrock ConverseStream inference with AWS SigV4 and bearer API keys")
      .provides(ProvidedService{ServiceKind::InferenceEngine, "bedrock"})
      .network_capability("bedrock-runtime.amazonaws.com")
      .secret_capability("AWS_BEARER_TOKEN_BEDROCK")
      .secret_capability("AWS_SECRET_ACCESS_KEY")
      .build();
}

// One engine can serve many turns: its methods are const, and what changes during a turn lives in
// BedrockTurnRequest and BedrockStream.
void BedrockExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  builder.inference_engine(std::make_shared<BedrockEngine>(config_));
}

}  // namespace kelvo_ext_bedrock
