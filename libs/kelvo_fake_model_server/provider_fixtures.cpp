#include "kelvo_fake_model_server/provider_fixtures.hpp"

namespace kelvo_fake_model_server {

namespace pe = kelvo_api::provider_error;

std::shared_ptr<kelvo_http_kit::HttpClient> direct_client() {
  kelvo_http_kit::HttpClientOptions direct;
  direct.use_env_proxy = false;
  return kelvo_http_kit::HttpClient::create(direct);
}

std::string event_json(const kelvo_api::inference_events::InferenceEvent& event) {
  return kelvo_base::to_json_string(kelvo_base::to_json(event));
}

kelvo_base::Task<TurnOutcome> drain_turn(kelvo_base::Task<kelvo_api::inference_engine::InferenceEventStreamPtr> opened,
                                         EventText text) {
  TurnOutcome out;
  try {
    auto stream = co_await std::move(opened);
    while (auto e = co_await stream->next()) out.events.push_back(text(*e));
  } catch (const std::exception& e) {
    out.error = e.what();
    if (const auto* f = pe::find_provider_failure(e)) out.failure = *f;
  }
  co_return out;
}

kelvo_base::Task<TurnOutcome> run_turn(std::shared_ptr<const kelvo_api::inference_engine::InferenceEngine> engine,
                                       kelvo_api::inference_request::AgentInferenceRequest request,
                                       kelvo_api::inference_engine::InferenceTurnContext context, EventText text) {
  // The engine is held here until the stream has been read.
  co_return co_await drain_turn(engine->stream_turn(std::move(context), std::move(request)), std::move(text));
}

std::vector<std::string> capability_ids(const kelvo_api::extension::ExtensionManifest& manifest) {
  std::vector<std::string> ids;
  for (const auto& c : manifest.required_capabilities) ids.push_back(c.id);
  return ids;
}

kelvo_base::Task<ImageOutcome> generate_image(std::shared_ptr<const kelvo_api::media::MediaGeneratorProvider> provider,
                                              kelvo_api::media::MediaGenerationRequest request) {
  ImageOutcome out;
  try {
    out.batch = co_await provider->generate_image(std::move(request));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  co_return out;
}

}  // namespace kelvo_fake_model_server
