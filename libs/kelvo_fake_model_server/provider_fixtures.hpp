// What provider tests share besides the server: an HTTP client that ignores
// the proxy variables of the machine, one engine turn run to its end, one
// image generation with its batch or its error, and a manifest's capabilities.
//
//   auto out = runtime.block_on(run_turn(engine, request));
//   EXPECT_EQ(out.events.front(), R"({"MessageDelta":{"text":"hi"}})");
//   EXPECT_EQ(out.failure->kind, ProviderFailureKind::RateLimited);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_api/extension_manifest.hpp"
#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/media.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_fake_model_server {

std::shared_ptr<kelvo_http_kit::HttpClient> direct_client();
// A direct client that gives up on a silent server after 100 ms.
std::shared_ptr<kelvo_http_kit::HttpClient> impatient_client();

// Compact JSON of the event.
std::string event_json(const kelvo_api::inference_events::InferenceEvent& event);

struct TurnOutcome {
  std::vector<std::string> events;  // in the form the caller's event text gives
  std::optional<kelvo_api::provider_error::ProviderFailure> failure;
  std::string error;  // what() of the failure, empty on success
};

using EventText = std::function<std::string(const kelvo_api::inference_events::InferenceEvent&)>;

// Opens the stream and reads it to its end (or its failure).
kelvo_base::Task<TurnOutcome> drain_turn(kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> opened,
                                         EventText text = event_json);

kelvo_base::Task<TurnOutcome> run_turn(std::shared_ptr<const kelvo_api::inference_engine::InferenceEngine> engine,
                                       kelvo_api::inference_request::AgentInferenceRequest request,
                                       kelvo_api::inference_engine::InferenceTurnContext context = {},
                                       EventText text = event_json);

// The ids of the capabilities the manifest asks for, in order.
std::vector<std::string> capability_ids(const kelvo_api::extension::ExtensionManifest& manifest);

struct ImageOutcome {
  std::optional<kelvo_api::media::ImageGenerationBatch> batch;
  std::string error;  // what() of the exception, empty on success
};

kelvo_base::Task<ImageOutcome> generate_image(std::shared_ptr<const kelvo_api::media::MediaGeneratorProvider> provider,
                                              kelvo_api::media::MediaGenerationRequest request);

// One way every attempt of a send can fail, and the failure kind the
// sender must report for it.
struct SendFailureCase {
  std::string name;
  std::optional<ScriptedResponse> answer;  // none: nothing answers, or TLS fails
  bool tls = false;
  kelvo_api::provider_error::ProviderFailureKind kind{};
};

// The failures every dialect's send loop meets: statuses 429 and 500, a reset
// and a time-out before the headers, then `extra` (a dialect's own broken
// streams), an untrusted certificate and a refused connection.
std::vector<SendFailureCase> send_failure_cases(std::vector<SendFailureCase> extra = {});

// Where one case's sender sends, with the impatient client and a sleep that
// counts the waits between attempts instead of waiting.
struct SendTarget {
  std::string base_url;
  std::shared_ptr<kelvo_http_kit::HttpClient> client;
  std::function<kelvo_base::Task<void>(std::chrono::milliseconds)> sleep;
};

// Runs `send` once per case against a fresh server (three answers queued, or
// TLS with a certificate the client does not trust, or nothing listening).
// One line per case that was not sent three times and then failed with its
// kind, marked as having used up its retries; empty when every case holds.
std::vector<std::string> check_three_sends_then_exhausted(
    const std::vector<SendFailureCase>& cases, const std::function<kelvo_base::Task<TurnOutcome>(SendTarget)>& send);

}  // namespace kelvo_fake_model_server
