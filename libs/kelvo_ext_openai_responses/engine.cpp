/*
 * Runs model turns and compactions against a Responses endpoint. A turn is validated, mapped to a
 * JSON body, adjusted for the provider and then offered to a WebSocket; if that yields no stream,
 * the same body goes out over HTTP and is read as SSE. Compaction follows a similar path but adds
 * a trigger item and wraps the resulting stream. The with_ methods return changed copies of the
 * engine instead of altering it, and the extension at the end builds an engine and registers it.
 * The state shared between copies is the flag that keeps model refreshes from overlapping.
 */
#include "kelvo_ext_openai_responses/engine.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <charconv>

#include "kelvo_base/async/runtime.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/provider_error.hpp"
#include "kelvo_api/registry.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_openai_responses/client_search.hpp"
#include "kelvo_ext_openai_responses/computer.hpp"
#include "kelvo_ext_openai_responses/model_cache.hpp"
#include "kelvo_ext_openai_responses/native_compaction.hpp"
#include "kelvo_ext_openai_responses/request_mapping.hpp"
#include "kelvo_ext_openai_responses/response_websocket.hpp"
#include "kelvo_ext_openai_responses/transport.hpp"
#include "kelvo_ext_openai_responses/turn_state.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;
using kelvo_api::inference_request::AgentInferenceRequest;
using kelvo_api::inference_request::HostedWebSearchMode;

namespace {

// Drops every trailing slash, so "v1//" becomes "v1" and a string of slashes only becomes empty.
std::string trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// The leading decimal digits as an unsigned 32-bit number; none without any
// or on overflow.
std::optional<std::uint32_t> leading_number(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0) return std::nullopt;
  std::uint32_t value = 0;
  // Only the digit run is parsed: "2-mini" gives 2. A run such as "4294967296" does not fit in 32
  // bits, so from_chars reports an error and the result is none, which callers treat as no match.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + n, value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Decides from the version in the model name. "openai/gpt-6.2-x" loses its prefix, the text after
// "gpt-6." starts with 2, and the answer is true. "gpt-6.1" fails that test, then gives 6 in the
// second one, which is below 7, so the answer is false.
bool instructions_as_developer_message(std::string_view model) {
  if (model.size() > 6 && model.starts_with("openai/")) model.remove_prefix(7);
  if (model.starts_with("gpt-6.")) {
    auto n = leading_number(model.substr(6));
    if (n && *n >= 2) return true;
  }
  if (model.starts_with("gpt-")) {
    auto n = leading_number(model.substr(4));
    if (n && *n >= 7) return true;
  }
  return false;
}

void move_instructions_to_leading_developer(Json& body) {
  if (!body.is_object()) return;
  auto& obj = body.get_object();
  const Json* found = obj.find("instructions");
  if (found == nullptr) return;
  // Copied before the removal, because shift_remove destroys the value that found points to.
  Json instructions = *found;
  obj.shift_remove("instructions");
  // The field is already gone at this point, so instructions that are blank or not a string are
  // dropped and no message takes their place.
  if (!instructions.is_string()) return;
  if (kelvo_base::trim(instructions.get_string()).empty()) return;
  Json message{{"type", "message"},
               {"role", "developer"},
               {"content", Json::array({Json{{"type", "input_text"}, {"text", instructions.get_string()}}})}};
  Json* input = obj.find("input");
  if (input && input->is_array()) {
    auto& items = input->get_array();
    // Goes in front of all other items so that the model reads the instructions before the
    // conversation.
    items.insert(items.begin(), std::move(message));
  } else {
    obj.insert_or_assign("input", Json::array({std::move(message)}));
  }
}

OpenAiResponsesEngine::OpenAiResponsesEngine(Fields fields) : fields_(std::move(fields)) {}

std::shared_ptr<OpenAiResponsesEngine> OpenAiResponsesEngine::new_with_config(
    std::optional<std::string> api_key, std::string provider_id, std::string_view base_url,
    std::vector<ReasoningEffortDescriptor> reasoning_options, std::vector<std::pair<std::string, std::string>> extra_headers) {
  Fields f;
  // The dialect has to be looked up before provider_id is moved into the fields below; after the
  // move the id could no longer be relied on to select it.
  f.dialect = static_dialect(provider_id);
  f.display_name = std::string(f.dialect->default_display_name());
  f.provider_id = std::move(provider_id);
  f.base_url = trim_trailing_slashes(base_url);
  f.extra_headers = std::move(extra_headers);
  f.api_key = std::move(api_key);
  f.reasoning_options = std::move(reasoning_options);
  if (f.provider_id == "openrouter") f.openrouter_routing = OpenRouterRouting::defaults();
  return std::make_shared<OpenAiResponsesEngine>(std::move(f));
}

std::shared_ptr<OpenAiResponsesEngine> OpenAiResponsesEngine::new_custom_provider(
    std::string provider_id, std::string display_name, std::string_view base_url, std::string api_key,
    std::optional<bool> remote_compaction, std::optional<bool> external_web_access) {
  Fields f;
  // Always the OpenAI dialect, whatever the id says: a custom provider that calls itself "xai"
  // gets no xAI behaviour. Only this factory sets refreshes_models, which list_models needs before
  // it starts a refresh.
  f.dialect = static_dialect("openai");
  f.provider_id = std::move(provider_id);
  f.display_name = std::move(display_name);
  f.base_url = trim_trailing_slashes(base_url);
  f.api_key = std::move(api_key);
  f.remote_compaction = remote_compaction;
  f.external_web_access = external_web_access;
  f.refreshes_models = true;
  return std::make_shared<OpenAiResponsesEngine>(std::move(f));
}

// Works on a copy, so engines already handed out keep their tier. A blank or missing tier clears
// the default. For a provider whose dialect takes no default tier the argument is ignored and the
// copy is otherwise the same.
std::shared_ptr<OpenAiResponsesEngine> OpenAiResponsesEngine::with_service_tier(std::optional<std::string> tier) const {
  Fields f = fields_;
  if (f.dialect->supports_default_service_tier(f.provider_id)) {
    std::string trimmed = tier ? std::string(kelvo_base::trim(*tier)) : std::string();
    f.service_tier = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
  }
  return std::make_shared<OpenAiResponsesEngine>(std::move(f));
}

std::shared_ptr<OpenAiResponsesEngine> OpenAiResponsesEngine::with_openrouter_routing(OpenRouterRouting routing) const {
  Fields f = fields_;
  if (f.provider_id == "openrouter") f.openrouter_routing = std::move(routing);
  return std::make_shared<OpenAiResponsesEngine>(std::move(f));
}

std::optional<std::chrono::seconds> OpenAiResponsesEngine::prompt_cache_lifetime(const AgentInferenceRequest& request) const {
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function.
  return kelvo_ext_openai_responses::prompt_cache_lifetime(fields_.provider_id, request);
}

// Maps with the OpenAI dialect and no conversation id, and skips the changes stream_turn makes
// afterwards, so the result can differ from the body that is sent.
Json OpenAiResponsesEngine::map_request(const AgentInferenceRequest& request) {
  return map_request_with_options(request, RequestMappingOptions{static_dialect("openai"), std::nullopt}).body;
}

// True for the "codex" id and also for another provider whose base URL contains the backend
// marker. Tests on provider_id alone, such as the dialect's, do not cover that second case.
bool OpenAiResponsesEngine::codex_mode() const {
  return fields_.provider_id == "codex" || fields_.base_url.find(kChatGptBackendMarker) != std::string::npos;
}

InferenceCapabilities OpenAiResponsesEngine::capabilities() const {
  return InferenceCapabilities{true, true, true, true, true, true, true, true, true};
}

kelvo_api::inference_engine::InferenceEngineMetadata OpenAiResponsesEngine::metadata() const {
  // The second argument says only that a key is configured, not that the endpoint accepts it.
  return fields_.dialect->metadata(fields_.display_name, fields_.api_key.has_value());
}

kelvo_base::Task<std::vector<ModelDescriptor>> OpenAiResponsesEngine::list_models(std::string) const {
  std::optional<model_cache::CachedProviderModels> cached;
  try {
    cached = model_cache::cached_models(fields_.provider_id, fields_.base_url);
  } catch (const std::exception&) {
    cached.reset();  // no cache: the catalogue answers and a refresh starts
  }
  if (fields_.refreshes_models) {
    auto ttl = model_cache::cache_ttl();
    // The order matters: cached is dereferenced only in the last test, which is reached only when
    // a cache entry exists.
    bool refresh = !cached || model_cache::force_refresh_requested() || cached->is_stale(ttl);
    bool expected = false;
    // The flag goes from false to true for one caller only, so concurrent calls start a single
    // refresh. It is tried after the refresh test, otherwise a call with a fresh cache would set
    // the flag without starting anything.
    if (refresh && fields_.model_refresh_running->compare_exchange_strong(expected, true)) {
      auto executor = co_await boost::asio::this_coro::executor;
      // Spawned and not awaited: this call answers at once from the stale cache or the catalogue,
      // and fetched models can only show up in a later call. The task gets the shared flag along
      // with its arguments.
      kelvo_base::spawn(executor, model_cache::refresh_models(fields_.provider_id, fields_.base_url, fields_.api_key,
                                                              fields_.model_refresh_running));
    }
  }
  // An empty cached list counts as no answer, so the built-in catalogue is used instead.
  if (cached && !cached->models.empty()) co_return cached->models;
  co_return kelvo_api::catalog::models_for_provider(fields_.provider_id, false);
}

bool OpenAiResponsesEngine::tool_result_image_input(std::string_view model_id) const {
  return fields_.dialect->supports_images(fields_.provider_id, model_id);
}

kelvo_base::Task<InferenceEventStreamPtr> OpenAiResponsesEngine::stream_turn(InferenceTurnContext context,
                                                                             AgentInferenceRequest request) const {
  const auto& f = fields_;
  // Only an explicit false lowers live search to cached; an unset option leaves the request as it
  // is. This must happen before mapping, which reads the request.
  if (f.external_web_access == std::optional<bool>(false) &&
      request.runtime.hosted_web_search.mode == HostedWebSearchMode::Live) {
    request.runtime.hosted_web_search.mode = HostedWebSearchMode::Cached;
  }
  // Runs before the key check and the mapping, so an invalid computer turn fails before anything
  // is sent.
  validate_computer_request(request, *f.dialect);
  if (!f.api_key) {
    std::string message;
    if (auto env = f.dialect->api_key_env(f.provider_id)) {
      message = f.display_name + " API key is missing; set " + *env + " or configure it from the provider menu";
    } else {
      message = f.display_name + " API key is missing; configure it from the provider menu or user config";
    }
    throw kelvo_api::provider_error::ProviderFailureError(
        kelvo_api::provider_error::ProviderFailure::make(kelvo_api::provider_error::ProviderFailureKind::Authentication, message));
  }
  std::optional<std::string> conversation;
  if (!context.thread_id.empty()) conversation = context.thread_id;
  auto mapped = map_request_with_options(request, RequestMappingOptions{f.dialect, conversation, true});
  Json& body = mapped.body;
  bool codex = codex_mode();
  if (f.dialect->strips_context_management_on_stream(f.provider_id)) body.get_object().shift_remove("context_management");
  if (codex) {
    move_instructions_to_leading_developer(body);
    for (auto key : {"max_output_tokens", "temperature", "top_p", "prompt_cache_retention"}) {
      body.get_object().shift_remove(key);
    }
    Json* text = body.find("text");
    // Fills in "low" only where no verbosity was mapped, and keeps the other fields of an existing
    // text object.
    if (text && text->is_object()) {
      if (!text->contains("verbosity")) text->get_object().insert_or_assign("verbosity", "low");
    } else {
      body.get_object().insert_or_assign("text", Json{{"verbosity", "low"}});
    }
  } else if (instructions_as_developer_message(request.model.model)) {
    move_instructions_to_leading_developer(body);
  }
  // A tier the mapping already wrote for this request wins over the engine's default.
  if (!body.contains("service_tier") && f.service_tier) body.get_object().insert_or_assign("service_tier", *f.service_tier);
  if (f.openrouter_routing) f.openrouter_routing->apply(body);

  auto headers = f.extra_headers;
  if (codex && conversation) {
    bool present = false;
    // Header names are compared without regard to case, so a configured "Session_ID" suppresses
    // the automatic one and no duplicate is sent.
    for (const auto& [n, v] : headers) present = present || kelvo_base::equals_ignore_ascii_case(n, "session_id");
    if (!present) headers.emplace_back("session_id", *conversation);
  }

  ResponsesSendRequest send;
  send.base_url = f.base_url;
  send.api_key = f.api_key;
  send.extra_headers = std::move(headers);
  send.conversation_header = f.dialect->conversation_id_header(context.thread_id);
  // From here on body refers to a moved-from value; later steps have to use send.body.
  send.body = std::move(body);
  send.written = std::move(mapped.written);
  send.policy = request.runtime.reliability;
  // The cap keeps the cast in range: without it, the largest 64-bit value would turn into -1
  // seconds, whereas now it becomes 1ull << 40.
  if (request.runtime.deadline_remaining_seconds) {
    send.deadline_remaining = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*request.runtime.deadline_remaining_seconds, 1ull << 40)));
  }
  send.idle_timeout = responses_stream_idle_timeout();
  send.header_timeout = responses_header_timeout(send.idle_timeout);
  send.compress = codex;
  if (codex && conversation) {
    // Built from the configured headers, not from the list that may have gained a session_id
    // above.
    send.turn_state_key = codex_turn_state_key(f.base_url, f.extra_headers, f.api_key.value_or(""), *conversation);
  }

  std::shared_ptr<ClientToolSearchContext> search;
  if (request.runtime.tool_search.mode != kelvo_api::inference_request::ToolSearchMode::Explicit &&
      request.model.provider == "openai" && openai_model_supports_tool_search(request.model.model)) {
    search = std::make_shared<ClientToolSearchContext>();
    search->base_url = send.base_url;
    search->api_key = send.api_key;
    search->extra_headers = send.extra_headers;
    search->conversation_header = send.conversation_header;
    search->policy = send.policy;
    // Takes its own copy of the finished body. This block therefore has to stay after the body
    // edits above and before the WebSocket step, which moves send.body away.
    search->body = send.body;
    std::vector<kelvo_api::tools::ToolSpec> searchable;
    for (const auto& t : request.tools) {
      // The computer tool is left out of the catalogue, so a search cannot return it.
      if (t.name != "computer") searchable.push_back(t);
    }
    search->catalog = kelvo_api::tool_search_catalog::ToolSearchCatalog::build(searchable, request.runtime.tool_search);
    // Reads the name mapper, so it has to run before the mapper is moved into the stream state
    // below.
    search->definitions = client_search_definitions(send.body.find("tools"), mapped.tool_name_mapper);
  }
  ResponsesStreamState state;
  state.tool_name_mapper = std::move(mapped.tool_name_mapper);
  // A body that still carries context_management goes straight to SSE, even when the WebSocket is
  // requested.
  if (f.dialect->supports_websocket() && !send.body.contains("context_management") &&
      response_websocket::websocket_requested(f.base_url)) {
    response_websocket::ConnectionParams params{f.base_url, f.api_key.value_or(""), f.extra_headers, context.thread_id,
                                                f.display_name};
    // The WebSocket gets a state of its own; the SSE stream, should it be
    // needed, starts from this one.
    ResponsesStreamState fresh;
    fresh.tool_name_mapper = state.tool_name_mapper;
    // Shared with the session's last response rather than copied: the body
    // holds the whole transcript. Copied back only for SSE.
    kelvo_base::SharedJson body(std::move(send.body));
    auto stream =
        co_await response_websocket::try_websocket_stream(std::move(params), body, std::move(fresh), search, send.written);
    // An empty result means the WebSocket was not used, and the turn carries on over SSE with the
    // body restored. An exception from the attempt is not caught here and ends the turn.
    if (stream) co_return std::move(*stream);
    send.body = body.get();
  }
  std::optional<ResponsesSendResult> sent;
  std::exception_ptr failure;
  try {
    sent.emplace(co_await send_responses_endpoint_inner(std::move(send)));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Only provider failures get the vendor's wording; other exceptions leave this block
      // unchanged. The dialect call has to sit inside the handler because it rethrows the
      // exception being handled.
      std::rethrow_exception(failure);
    } catch (const kelvo_api::provider_error::ProviderFailureError&) {
      f.dialect->rethrow_contextualized();
    }
  }
  // sent holds a value here, since each path with a failure has thrown above.
  sent->provider_label = f.display_name;
  co_return stream_responses_sse(std::move(*sent), std::move(state), std::move(search));
}

bool OpenAiResponsesEngine::requires_native_compaction() const {
  return fields_.provider_id == "codex" || fields_.provider_id == "openai";
}

// An empty result tells the caller that this provider does no native compaction. Validation comes
// first, so an invalid computer request throws even for such a provider.
kelvo_base::Task<std::optional<InferenceEventStreamPtr>> OpenAiResponsesEngine::compact_turn(
    InferenceTurnContext context, AgentInferenceRequest request) const {
  const auto& f = fields_;
  validate_computer_request(request, *f.dialect);
  // An explicit remote_compaction setting wins in both directions; without one only "openai" and
  // "codex" compact natively.
  bool native = f.remote_compaction ? *f.remote_compaction : (f.provider_id == "openai" || f.provider_id == "codex");
  if (!native) co_return std::nullopt;
  if (!f.api_key) {
    throw kelvo_api::provider_error::ProviderFailureError(kelvo_api::provider_error::ProviderFailure::make(
        kelvo_api::provider_error::ProviderFailureKind::Authentication, "Responses compaction requires authentication"));
  }
  // Clears the limits, sampling values and response format meant for a normal answer, so they are
  // not mapped into the compaction request.
  request.output.response_format.reset();
  request.output.max_tokens.reset();
  request.output.temperature.reset();
  request.output.top_p.reset();
  request.tool_choice = kelvo_api::tools::tool_choice::Auto{};
  if (f.external_web_access == std::optional<bool>(false) &&
      request.runtime.hosted_web_search.mode == HostedWebSearchMode::Live) {
    request.runtime.hosted_web_search.mode = HostedWebSearchMode::Cached;
  }
  std::optional<std::string> conversation;
  if (!context.thread_id.empty()) conversation = context.thread_id;
  auto mapped = map_request_with_options(request, RequestMappingOptions{f.dialect, conversation});
  Json& body = mapped.body;
  body.get_object().shift_remove("context_management");
  // Has to be taken before the trigger is appended and before the body is moved into the send
  // request. The messages are handed to compaction_stream on either transport.
  auto retained = retained_client_messages(body);
  // The trigger is appended as the last input item, after the whole conversation. If input is not
  // an array, no trigger is added.
  if (Json* input = body.find("input"); input && input->is_array()) input->push_back(Json{{"type", "compaction_trigger"}});

  ResponsesSendRequest send;
  send.base_url = f.base_url;
  send.api_key = f.api_key;
  send.extra_headers = f.extra_headers;
  send.body = std::move(body);
  send.policy = request.runtime.reliability;
  if (request.runtime.deadline_remaining_seconds) {
    send.deadline_remaining = std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*request.runtime.deadline_remaining_seconds, 1ull << 40)));
  }
  send.idle_timeout = responses_stream_idle_timeout();
  send.header_timeout = responses_header_timeout(send.idle_timeout);
  send.compress = f.base_url.find(kChatGptBackendMarker) != std::string::npos;
  ResponsesStreamState state;
  state.tool_name_mapper = std::move(mapped.tool_name_mapper);
  // Unlike a turn, compaction does not ask the dialect: the transport choice alone decides.
  if (response_websocket::websocket_requested(f.base_url)) {
    response_websocket::ConnectionParams params{f.base_url, f.api_key.value_or(""), f.extra_headers, context.thread_id,
                                                f.display_name};
    ResponsesStreamState fresh;
    fresh.tool_name_mapper = state.tool_name_mapper;
    kelvo_base::SharedJson body(std::move(send.body));
    auto stream = co_await response_websocket::try_websocket_stream(std::move(params), body, std::move(fresh));
    if (stream) co_return compaction_stream(std::move(*stream), std::move(retained));
    send.body = body.get();
  }
  // Failures pass through as thrown, without the dialect's rewording that stream_turn applies.
  auto sent = co_await send_responses_endpoint_inner(std::move(send));
  sent.provider_label = f.display_name;
  co_return compaction_stream(stream_responses_sse(std::move(sent), std::move(state)), std::move(retained));
}

// --- the extension --------------------------------------------------------------

OpenAiResponsesExtension::OpenAiResponsesExtension(std::optional<std::string> api_key) : api_key_(std::move(api_key)) {}

// Callable only on a temporary or moved extension, which it consumes. The tier is stored as given;
// trimming happens when install passes it to the engine.
OpenAiResponsesExtension OpenAiResponsesExtension::with_service_tier(std::optional<std::string> tier) && {
  service_tier_ = std::move(tier);
  return std::move(*this);
}

kelvo_api::extension::ExtensionManifest OpenAiResponsesExtension::manifest() const {
  using kelvo_api::extension::ExtensionManifest;
  using kelvo_api::extension::ProvidedService;
  using kelvo_api::extension::ServiceKind;
  // The provider id is part of the extension id and also names the provided service, so extensions
  // for different providers do not share an id.
  return ExtensionManifest::builder("kelvo-ext-openai-responses-" + provider_id_, "OpenAI Responses (" + provider_id_ + ")",
                                    "0.4.6")
      .description("OpenAI Responses Provider")
      .provides(ProvidedService{ServiceKind::InferenceEngine, provider_id_})
      .network_capability(kOpenAiApiHost)
      .secret_capability("OPENAI_API_KEY")
      .build();
}

void OpenAiResponsesExtension::install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const {
  auto engine = OpenAiResponsesEngine::new_with_config(api_key_, provider_id_, base_url_, reasoning_options_);
  // Registers the copy that with_service_tier returns. The tier takes effect only if the dialect
  // accepts a default for this provider id, which in the base class means "openai".
  builder.inference_engine(engine->with_service_tier(service_tier_));
}

}  // namespace kelvo_ext_openai_responses
