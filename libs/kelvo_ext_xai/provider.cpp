/*
 * Serves Grok models to subscribers by borrowing the Responses engine with an OAuth access token
 * in place of an API key. Each turn asks for a token, builds an engine around it and returns that
 * engine's stream in a wrapper that also holds the engine. Listing models answers from the catalog
 * and may start a background refresh, limited by a process-wide flag. Sign-in trouble is hidden
 * while listing or describing the provider but reported when a turn starts.
 */
#include "kelvo_ext_xai/provider.hpp"

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <memory>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/cli_identity.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/dialects.hpp"
#include "kelvo_ext_openai_responses/engine.hpp"
#include "kelvo_ext_openai_responses/model_cache.hpp"

namespace kelvo_ext_xai {

namespace ie = kelvo_api::inference_engine;
namespace model_cache = kelvo_ext_openai_responses::model_cache;

namespace {

// One discovery at a time for the whole process.
std::shared_ptr<std::atomic<bool>> discovery_running() {
  // Shared ownership lets a spawned refresh hold the flag itself, independent of the caller that
  // started it.
  static const auto running = std::make_shared<std::atomic<bool>>(false);
  return running;
}

// Keeps the per-turn engine alive for as long as its stream is read.
class OwningStream final : public ie::InferenceEventStream {
 public:
  OwningStream(std::shared_ptr<const ie::InferenceEngine> engine, ie::InferenceEventStreamPtr inner)
      : engine_(std::move(engine)), inner_(std::move(inner)) {}
  kelvo_base::Task<std::optional<ie::InferenceEvent>> next() override { return inner_->next(); }
  // Without it every event would wait through a read race: the round reads
  // decoded events straight from here.
  std::optional<ie::InferenceEvent> take_ready() override { return inner_->take_ready(); }
  void share_streamed_text(StreamedText source) override { inner_->share_streamed_text(std::move(source)); }

 private:
  // Declared before the stream so that it is destroyed after it; the stream may still need its
  // engine while shutting down.
  std::shared_ptr<const ie::InferenceEngine> engine_;
  ie::InferenceEventStreamPtr inner_;
};

}  // namespace

SuperGrokEngine::SuperGrokEngine(SuperGrokEngineOptions options) : options_(std::move(options)) {}

ie::InferenceCapabilities SuperGrokEngine::capabilities() const {
  ie::InferenceCapabilities c;
  c.streaming = c.tool_calls = c.parallel_tool_calls = c.reasoning_summaries = true;
  c.structured_output = c.image_input = c.prompt_cache = c.provider_metadata = true;
  c.tool_search = false;
  return c;
}

ie::InferenceEngineMetadata SuperGrokEngine::metadata() const {
  ie::InferenceEngineMetadata m;
  m.display_name = "SuperGrok";
  m.description = "SuperGrok OAuth provider for xAI Grok models";
  m.auth_label = "SuperGrok subscription";
  m.sort_order = 55;
  m.recommended = false;
  m.auth_type = kelvo_api::inference_engine::ProviderAuthType::OAuth;
  // Signed in: a refresh token is stored (what the sign-in status reports).
  try {
    // No network request is made for a token here: the stored record is read, and a blank refresh
    // token counts as signed out. A store that can't be loaded gives the same answer instead of
    // failing the metadata.
    m.authenticated = !kelvo_base::trim(kelvo_supergrok_auth::Store::make(options_.auth).load().refresh).empty();
  } catch (const std::exception&) {
    m.authenticated = false;
  }
  return m;
}

bool SuperGrokEngine::tool_result_image_input(std::string_view model_id) const {
  return kelvo_ext_openai_responses::forwards_tool_result_images("supergrok", model_id);
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> SuperGrokEngine::list_models(std::string) const {
  std::optional<std::string> token;
  try {
    auto asking = kelvo_supergrok_auth::access_token(options_.auth);
    token = co_await std::move(asking);
  } catch (const kelvo_base::TaskAborted&) {
    // An abort has to end this call. The handler stands before the general one, which would
    // otherwise be free to treat it as a missing token.
    throw;
  } catch (const std::exception&) {
    // no token: the built-in list stands; a turn reports the sign-in problem
  }
  if (token) {
    bool refresh = false;
    try {
      // A forced refresh short-circuits the test, so the cache is not read in that case.
      refresh = model_cache::force_refresh_requested() ||
                model_cache::cached_models("supergrok", options_.base_url).is_stale(model_cache::cache_ttl());
    } catch (const std::exception&) {
      // A cache that can't be read is treated as stale, so a refresh gets the chance to replace
      // it.
      refresh = true;
    }
    bool expected = false;
    const auto running = discovery_running();
    // The refresh test comes first so that the flag is not taken without work to do. The exchange
    // succeeds for one caller alone; the others skip the refresh and still return a list.
    if (refresh && running->compare_exchange_strong(expected, true)) {
      auto executor = co_await boost::asio::this_coro::executor;
      // Spawned, not awaited, so a slow provider doesn't hold up the list. The flag goes along
      // with the task, since nothing here sets it back.
      kelvo_base::spawn(executor, model_cache::refresh_models("supergrok", options_.base_url, token, running));
    }
  }
  // Reached with or without a token, and without waiting for a refresh just started.
  co_return kelvo_api::catalog::models_for_provider("supergrok", false);
}

kelvo_base::Task<ie::InferenceEventStreamPtr> SuperGrokEngine::stream_turn(
    ie::InferenceTurnContext context, kelvo_api::inference_request::AgentInferenceRequest request) const {
  // Asked for on each turn, so an engine never carries a token over from an earlier one.
  // Exceptions from this step pass to the caller, unlike in list_models().
  auto asking = kelvo_supergrok_auth::access_token(options_.auth);
  const std::optional<std::string> token = co_await std::move(asking);
  if (!token) {
    throw kelvo_base::Error("supergrok auth is missing; run `" +
                            kelvo_api::cli_identity::auth_login_command("supergrok") + "`");
  }
  const auto engine =
      kelvo_ext_openai_responses::OpenAiResponsesEngine::new_with_config(*token, "supergrok", options_.base_url);
  auto streaming = engine->stream_turn(std::move(context), std::move(request));
  ie::InferenceEventStreamPtr inner = co_await std::move(streaming);
  // The local engine pointer ends with this coroutine, while the stream is read afterwards; the
  // wrapper's copy keeps the engine alive until then.
  co_return std::make_unique<OwningStream>(engine, std::move(inner));
}

}  // namespace kelvo_ext_xai
