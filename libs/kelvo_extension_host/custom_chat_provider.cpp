/*
 * Connects one configured Chat Completions server to the engine interface, working only from
 * settings_ fixed at construction. Listing models answers from the configured names or else asks
 * the server over HTTP. A turn narrows its tools with restrict_tools, turns the settings into a
 * request configuration and hands both to the shared Chat Completions sender. Tool preparation
 * applies the same narrowing, so what is prepared matches what a turn sends.
 */
#include "kelvo_extension_host/custom_chat_provider.hpp"

#include <algorithm>
#include <chrono>
#include <memory>

#include "kelvo_api/inference_request.hpp"
#include "kelvo_api/tool_spec.hpp"
#include "kelvo_base/async/time.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_ext_openai_chat_completions/chat_turn.hpp"
#include "kelvo_ext_openai_responses/model_cache.hpp"
#include "kelvo_http_kit/http_client.hpp"

namespace kelvo_extension_host::custom_chat_provider {

namespace ie = kelvo_api::inference_engine;
namespace tc = kelvo_api::tools::tool_choice;

std::string CustomChatProvider::id() const { return settings_.id; }

// These are fixed answers for the protocol; the server is not asked, so they hold whichever model
// is picked.
ie::InferenceCapabilities CustomChatProvider::capabilities() const {
  ie::InferenceCapabilities caps;
  caps.streaming = true;
  caps.tool_calls = true;
  caps.parallel_tool_calls = true;
  caps.reasoning_summaries = true;
  caps.structured_output = true;
  // Prompts' images go as image_url parts; whether the server's model reads
  // them is the server's to answer, not a reason to refuse them here.
  caps.image_input = true;
  caps.provider_metadata = true;
  return caps;
}

ie::InferenceEngineMetadata CustomChatProvider::metadata() const {
  ie::InferenceEngineMetadata metadata;
  metadata.display_name = settings_.display_name;
  metadata.description = settings_.display_name + ", OpenAI-compatible Chat Completions provider";
  metadata.auth_label = "API key";
  metadata.sort_order = 20;
  metadata.recommended = true;
  metadata.auth_type = kelvo_api::inference_request::ProviderAuthType::ApiKey;
  // Reports only that a key is configured, not that the server accepts it. A keyless local server
  // shows as unauthenticated, yet stream_turn still sends to it.
  metadata.authenticated = settings_.api_key.has_value();
  return metadata;
}

kelvo_base::Task<std::vector<ie::ModelDescriptor>> CustomChatProvider::list_models(std::string) const {
  std::vector<ie::ModelDescriptor> models;
  // Configured names win outright: no request is made, so listing works while the server is down.
  if (!settings_.models.empty()) {
    models.reserve(settings_.models.size());
    for (const std::string& name : settings_.models) {
      models.push_back(ie::ModelDescriptor{name, name, settings_.context_window, std::nullopt, {}});
    }
    co_return models;
  }
  namespace mc = kelvo_ext_openai_responses::model_cache;
  const std::string provider = mc::infer_provider_from_base_url(settings_.base_url);
  std::shared_ptr<kelvo_http_kit::HttpClient> client = kelvo_http_kit::shared_http_client();
  auto [first, second] = mc::model_discovery_urls(settings_.base_url);
  std::optional<std::string> last_failure;
  for (const std::string& url : {first, second}) {
    // Built anew for each URL, because send takes the request by move.
    kelvo_http_kit::HttpRequest request;
    request.url = url;
    if (settings_.api_key) request.headers.set("Authorization", "Bearer " + *settings_.api_key, true);
    // One time-out for the whole exchange: a body that stalls after its
    // headers would otherwise hold the listing for good.
    constexpr std::chrono::seconds kTimeout{8};
    // Taken before sending, so headers and body share the 8 seconds: headers that arrive after 5
    // leave 3 for the body.
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    kelvo_http_kit::HttpSendOptions options;
    options.response_headers_timeout = kTimeout;
    std::optional<kelvo_http_kit::HttpResponse> response;
    try {
      response.emplace(co_await client->send(std::move(request), options));
    } catch (const std::exception& error) {
      // A failed connection or an error status only moves on to the next URL; the message is kept
      // in case that one fails too.
      last_failure = "model discovery failed at " + url + ": " + error.what();
      continue;
    }
    if (!response->is_success()) {
      last_failure = "model discovery failed at " + url + ": " + std::to_string(response->status()) + " " +
                     response->reason();
      continue;
    }
    // A body that does not read or parse ends the discovery: the server
    // answered, and answered wrongly.
    std::string body;
    bool timed_out = false;
    try {
      body = co_await kelvo_base::timeout_at(deadline, response->read_all());
    } catch (const kelvo_base::TimeoutError&) {
      timed_out = true;
    }
    if (timed_out) {
      throw kelvo_base::Error("model discovery at " + url + " timed out after " + std::to_string(kTimeout.count()) +
                              " s reading the response body");
    }
    models = mc::models_from_response(provider, body);
    // An empty list counts as a failure of this URL alone, so the second one still gets its try.
    if (models.empty()) {
      last_failure = "model discovery returned no models at " + url;
      continue;
    }
    // A configured context window replaces whatever discovery found, on each model alike.
    if (settings_.context_window) {
      for (ie::ModelDescriptor& model : models) model.context_window = settings_.context_window;
    }
    co_return models;
  }
  // Reached once both URLs have failed, each having set last_failure, so the error describes the
  // second attempt.
  throw kelvo_base::Error(last_failure.value_or("model discovery failed"));
}

kelvo_base::Task<ie::InferenceEventStreamPtr> CustomChatProvider::stream_turn(ie::InferenceTurnContext,
                                                                             ie::AgentInferenceRequest request) const {
  // The request is this turn's own copy, so narrowing it does not touch the caller's tools. It
  // must happen before the request is moved into the sender.
  restrict_tools(request, settings_.tool_allowlist);
  namespace cc = kelvo_ext_openai_chat_completions;
  cc::ChatCompletionsRequestConfig config;
  // Without a key no authorization header at all: local servers need none,
  // and some refuse an empty bearer token.
  if (settings_.api_key && !settings_.api_key->empty()) {
    config.auth.value = kelvo_http_kit::HttpAuth::Bearer{*settings_.api_key};
  } else {
    config.auth.value = kelvo_http_kit::HttpAuth::None{};
  }
  config.provider_id = settings_.id;
  config.base_url = settings_.base_url;
  config.include_stream_usage = true;
  config.send_parallel_tool_calls = true;
  config.use_max_completion_tokens = false;
  config.reasoning_style = cc::ChatReasoningStyle::ReasoningEffort;
  config.estimate_usage = false;
  config.skip_blank_deltas = false;
  cc::ChatTurnTransport transport;
  transport.provider_label = settings_.display_name;
  co_return co_await cc::send_chat_completions_turn(std::move(config), std::move(request), std::move(transport));
}

void CustomChatProvider::prepare_tools(const std::vector<kelvo_api::tools::ToolSpec>& tools) const noexcept {
  try {
    // A scratch request, needed because restrict_tools works on one; only its tools are read
    // afterwards. The catch keeps a failure from leaving this noexcept method.
    ie::AgentInferenceRequest request;
    request.tools = tools;
    restrict_tools(request, settings_.tool_allowlist);
    kelvo_ext_openai_chat_completions::prepare_chat_tools(request.tools);
  } catch (const std::exception&) {
    // Only a cache stays cold: the first request writes them itself.
  }
}

// Names match exactly. With the allowlist {read}, the tools {grep, read} and a choice of grep, the
// tools become {read} and the choice becomes none.
void restrict_tools(ie::AgentInferenceRequest& request, const std::vector<std::string>& allowlist) {
  if (allowlist.empty()) return;
  std::erase_if(request.tools, [&](const kelvo_api::tools::ToolSpec& tool) {
    return std::find(allowlist.begin(), allowlist.end(), tool.name) == allowlist.end();
  });
  // With no tool to call, even a choice that names no particular tool has to go. This also covers
  // a request that came without tools.
  if (request.tools.empty()) {
    request.tool_choice = tc::None{};
    return;
  }
  // Other kinds of choice stay as they are while at least one tool is left.
  if (const auto* specific = std::get_if<tc::Specific>(&request.tool_choice)) {
    bool kept = std::any_of(request.tools.begin(), request.tools.end(),
                            [&](const kelvo_api::tools::ToolSpec& tool) { return tool.name == specific->name; });
    if (!kept) request.tool_choice = tc::None{};
  }
}

// Strips the view, not the caller's string: "host/v1//" gives "host/v1/chat/completions".
std::string chat_completions_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + "/chat/completions";
}

}  // namespace kelvo_extension_host::custom_chat_provider
