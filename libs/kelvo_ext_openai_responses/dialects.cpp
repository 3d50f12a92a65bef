/*
 * Turns vendor differences into overridden methods, so that the engine can build and send one kind
 * of Responses request and let the dialect adjust it. static_dialect picks a shared, immutable
 * instance from the provider id, and callers then use it through the base class. The apply_
 * methods edit the JSON body in place, the boolean methods answer questions about what the vendor
 * accepts, and rethrow_contextualized rewords a failure that is being handled. The OpenRouter and
 * Fireworks wording comes from the two error message functions, which sort the raw text by
 * keyword.
 */
#include "kelvo_ext_openai_responses/dialects.hpp"

#include "kelvo_api/catalog.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_http_kit/provider_metadata.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_base::Json;

namespace {

// Picks the cache key by precedence: an explicit non-empty prompt_cache_key, then the conversation
// id, then none. Empty strings count as unset, so a caller never writes an empty key into the
// body.
std::optional<std::string> cache_key(const AgentInferenceRequest& request, const std::optional<std::string>& conversation) {
  if (request.runtime.prompt_cache_key && !request.runtime.prompt_cache_key->empty()) return request.runtime.prompt_cache_key;
  if (conversation && !conversation->empty()) return conversation;
  return std::nullopt;
}

// Leaves the body untouched when no level is set or the level is "none"; otherwise "high" gives
// {"effort": "high"}. No summary or encrypted reasoning is asked for here, unlike in
// OpenAiDialect.
void effort_unless_none(const AgentInferenceRequest& request, Json& body) {
  const auto& level = request.reasoning.level;
  if (!level || *level == "none") return;
  body.get_object().insert_or_assign("reasoning", Json{{"effort", *level}});
}

// Bounds the vendor text that goes into an error message. A text of 2500 characters becomes its
// first 2000 plus " ...", while one of exactly 2000 comes back unchanged because the cut is then
// as long as the input.
std::string detail_of(std::string_view text) {
  std::string_view cut = kelvo_base::truncate_chars(text, 2000);
  std::string out(cut);
  if (cut.size() < text.size()) out += " ...";
  return out;
}

// Plain substring search for at least one of the words. The text must already be lower case and
// the words must be written in lower case, or they will not match.
bool has(const std::string& lower, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Replaces only the first "{}" and does not scan the inserted detail, so braces in a vendor's text
// come through as they are. A pattern without "{}" is returned unchanged and the detail is
// dropped.
std::string fill(std::string_view pattern, const std::string& detail) {
  std::string out(pattern);
  auto pos = out.find("{}");
  if (pos != std::string::npos) out.replace(pos, 2, detail);
  return out;
}

class OpenAiDialect final : public ResponsesDialect {
 public:
  std::string_view name() const override { return "openai"; }
  std::string_view default_display_name() const override { return "OpenAI"; }
  // Names a variable only for the "openai" id. Custom providers share this dialect under other ids
  // and get none, so the engine's missing-key message does not point them to OPENAI_API_KEY.
  std::optional<std::string> api_key_env(std::string_view provider) const override {
    if (provider == "openai") return "OPENAI_API_KEY";
    return std::nullopt;
  }
  void apply_reasoning(const AgentInferenceRequest& request, Json& body) const override {
    Json reasoning = Json::object();
    if (request.reasoning.level) {
      // "ultra" is sent as "max"; other levels go through as given, including "none", which
      // effort_unless_none would leave out. Without a level the reasoning object still carries the
      // summary setting.
      reasoning.get_object().insert_or_assign("effort", *request.reasoning.level == "ultra" ? "max" : *request.reasoning.level);
    }
    reasoning.get_object().insert_or_assign("summary", "auto");
    body.get_object().insert_or_assign("reasoning", std::move(reasoning));
    // Sets the whole include list, so entries put there earlier are lost. Anything that adds to
    // include has to run after this.
    body.get_object().insert_or_assign("include", Json::array({"reasoning.encrypted_content"}));
  }
  void apply_response_includes(const AgentInferenceRequest&, Json& body) const override {
    Json* include = body.find("include");
    if (include && include->is_array()) {
      for (const auto& v : include->get_array()) {
        // Makes the call repeatable: after apply_reasoning the entry is already present, so
        // nothing is added twice. A list without it is extended, and a missing or non-array
        // include is replaced by a new list.
        if (v.as_str() == std::string_view("reasoning.encrypted_content")) return;
      }
      include->push_back("reasoning.encrypted_content");
      return;
    }
    body.get_object().insert_or_assign("include", Json::array({"reasoning.encrypted_content"}));
  }
  bool supports_request_service_tier() const override { return true; }
  void apply_prompt_cache(const AgentInferenceRequest& request, const std::optional<std::string>& conversation,
                          Json& body) const override {
    if (auto key = cache_key(request, conversation)) body.get_object().insert_or_assign("prompt_cache_key", *key);
    // The "codex" provider gets the cache key but no retention field. For others a retention value
    // of only blanks is treated as unset.
    if (request.model.provider == "codex") return;
    if (const auto& retention = request.runtime.prompt_cache_retention) {
      auto trimmed = kelvo_base::trim(*retention);
      if (!trimmed.empty()) body.get_object().insert_or_assign("prompt_cache_retention", trimmed);
    }
  }
  bool supports_native_computer() const override { return true; }
  bool replays_raw_assistant_messages() const override { return true; }
  bool normalizes_foreign_output() const override { return true; }
  bool supports_websocket() const override { return true; }
};

// Rethrows the failure being handled with its text, as the vendor words it,
// for new outermost context. Call inside a catch block.
[[noreturn]] void rethrow_worded(std::string (*word)(std::string_view)) {
  std::string text;
  try {
    // Raises the caller's exception again just to read its text. With no exception being handled,
    // a bare throw ends the program, hence the rule about the catch block.
    throw;
  } catch (const std::exception& e) {
    text = e.what();
  }
  // The inner handler has ended here, so the current exception is again the one the caller is
  // handling, and the new context is put on that. An exception not derived from std::exception
  // leaves from the inner throw and is never reworded.
  kelvo_base::rethrow_with_context(word(text));
}

class XaiDialect final : public ResponsesDialect {
 public:
  std::string_view name() const override { return "xai"; }
  std::string_view default_display_name() const override { return "xAI"; }
  std::optional<std::string> api_key_env(std::string_view provider) const override {
    if (provider == "xai") return "XAI_API_KEY";
    return std::nullopt;
  }
  InferenceEngineMetadata metadata(std::string_view, bool authenticated) const override {
    return kelvo_http_kit::api_key_engine_metadata("xAI",
                                                   "xAI API key provider for Grok models",
                                                   "XAI_API_KEY", 50, false, authenticated);
  }
  void apply_reasoning(const AgentInferenceRequest& request, Json& body) const override {
    const auto& model = request.model.model;
    // Effort is sent only for the models matched here; for others the level is silently dropped. A
    // new model that takes an effort has to be added to this test.
    if (model == "grok-4.6" || model == "grok-4.3" || model == "grok-4.20-0309-reasoning" ||
        model.starts_with("grok-4.20-multi-agent-")) {
      effort_unless_none(request, body);
    }
  }
  // Uses the conversation id alone; an explicit prompt_cache_key or retention in the request has
  // no effect for this vendor.
  void apply_prompt_cache(const AgentInferenceRequest&, const std::optional<std::string>& conversation,
                          Json& body) const override {
    if (conversation && !conversation->empty()) body.get_object().insert_or_assign("prompt_cache_key", *conversation);
  }
  bool web_search_external_access_field() const override { return false; }
  bool supports_images(std::string_view provider, std::string_view model) const override {
    const auto* entry = kelvo_api::catalog::lookup_provider_model(provider, model);
    // A model the catalogue does not know is assumed to accept images; only a known entry can say
    // no.
    return entry == nullptr || entry->supports_images;
  }
  std::optional<std::pair<std::string, std::string>> conversation_id_header(std::string_view id) const override {
    if (id.empty()) return std::nullopt;
    return std::pair<std::string, std::string>{"x-grok-conv-id", std::string(id)};
  }
  [[noreturn]] void rethrow_contextualized() const override { kelvo_base::rethrow_with_context("xAI Responses error"); }
};

class OpenRouterDialect final : public ResponsesDialect {
 public:
  std::string_view name() const override { return "openrouter"; }
  std::string_view default_display_name() const override { return "OpenRouter"; }
  std::optional<std::string> api_key_env(std::string_view) const override { return "OPENROUTER_API_KEY"; }
  InferenceEngineMetadata metadata(std::string_view, bool authenticated) const override {
    return kelvo_http_kit::api_key_engine_metadata("OpenRouter",
                                                   "OpenRouter API key provider for routed models",
                                                   "OPENROUTER_API_KEY", 18, true, authenticated);
  }
  bool uses_top_level_instructions() const override { return false; }
  void apply_reasoning(const AgentInferenceRequest& request, Json& body) const override { effort_unless_none(request, body); }
  bool supports_request_service_tier() const override { return true; }
  void apply_prompt_cache(const AgentInferenceRequest& request, const std::optional<std::string>& conversation,
                          Json& body) const override {
    if (auto key = cache_key(request, conversation)) {
      body.get_object().insert_or_assign("prompt_cache_key", *key);
      // The same key is sent twice: in full as prompt_cache_key and cut to 256 characters as
      // session_id.
      body.get_object().insert_or_assign("session_id", openrouter_session_id(*key));
    }
  }
  std::optional<std::pair<std::string, std::string>> conversation_id_header(std::string_view id) const override {
    if (id.empty()) return std::nullopt;
    return std::pair<std::string, std::string>{"x-session-id", openrouter_session_id(id)};
  }
  // Passes the wording function itself, since the error text is only known once rethrow_worded has
  // read the exception.
  [[noreturn]] void rethrow_contextualized() const override { rethrow_worded(openrouter_error_message); }
};

class FireworksDialect final : public ResponsesDialect {
 public:
  std::string_view name() const override { return "fireworks"; }
  std::string_view default_display_name() const override { return "Fireworks AI"; }
  std::optional<std::string> api_key_env(std::string_view) const override { return "FIREWORKS_API_KEY"; }
  InferenceEngineMetadata metadata(std::string_view, bool authenticated) const override {
    return kelvo_http_kit::api_key_engine_metadata("Fireworks AI",
                                                   "Fireworks AI API key provider for account-scoped models",
                                                   "FIREWORKS_API_KEY", 19, true, authenticated);
  }
  bool uses_top_level_instructions() const override { return false; }
  // Deliberately empty, because the base method is pure virtual: a requested reasoning level adds
  // nothing to the body for this vendor. apply_prompt_cache below works the same way.
  void apply_reasoning(const AgentInferenceRequest&, Json&) const override {}
  bool supports_context_management() const override { return false; }
  void apply_prompt_cache(const AgentInferenceRequest&, const std::optional<std::string>&, Json&) const override {}
  bool strips_encrypted_content_on_replay() const override { return true; }
  [[noreturn]] void rethrow_contextualized() const override { rethrow_worded(fireworks_error_message); }
};

}  // namespace

// Used by dialects that do not override it, so a custom provider shows its configured name: "Foo"
// yields "Foo OpenAI-compatible provider". The overrides in this file ignore the display name.
InferenceEngineMetadata ResponsesDialect::metadata(std::string_view display_name, bool authenticated) const {
  return kelvo_http_kit::api_key_engine_metadata(std::string(display_name),
                                                 std::string(display_name) + " OpenAI-compatible provider",
                                                 "API key", 20, true, authenticated);
}

std::string ResponsesDialect::developer_context_role(std::string_view provider_id) const {
  return provider_id == "codex" ? "developer" : "system";
}

bool ResponsesDialect::supports_images(std::string_view, std::string_view) const { return true; }

// Needs an exception in flight, as a bare throw without one terminates the program.
void ResponsesDialect::rethrow_contextualized() const { throw; }

// The instances are created once, on the first call, and shared by all engines, which is sound
// only while dialects hold no mutable state. An unknown id gets the OpenAI dialect rather than an
// error.
ResponsesDialectPtr static_dialect(std::string_view provider_id) {
  static const auto openai = std::make_shared<const OpenAiDialect>();
  static const auto xai = std::make_shared<const XaiDialect>();
  static const auto openrouter = std::make_shared<const OpenRouterDialect>();
  static const auto fireworks = std::make_shared<const FireworksDialect>();
  if (provider_id == "openrouter") return openrouter;
  if (provider_id == "xai" || provider_id == "supergrok") return xai;
  if (provider_id == "fireworks") return fireworks;
  return openai;
}

std::string openrouter_session_id(std::string_view text) { return std::string(kelvo_base::truncate_chars(text, 256)); }

// The first matching test wins, so the order is part of the result. "503 service unavailable, at
// capacity" is reported as rate limit or capacity, because "capacity" is tested before "503".
// Matching runs on the full text, so a keyword beyond the 2000 characters shown still counts.
std::string fireworks_error_message(std::string_view error_text) {
  std::string d = detail_of(error_text);
  std::string l = kelvo_base::to_ascii_lower(error_text);
  if (has(l, {"401", "unauthorized", "403"})) {
    return fill("Fireworks auth failed: {}. Check FIREWORKS_API_KEY or configure the provider API key.", d);
  }
  if (has(l, {"402", "payment", "billing"})) return fill("Fireworks billing or quota check failed: {}.", d);
  if ((has(l, {"model"}) && has(l, {"404", "not found"})) || has(l, {"not deployed"})) {
    return fill("Fireworks model unavailable: {}.", d);
  }
  if (has(l, {"413", "payload too large"})) return fill("Fireworks payload too large: {}.", d);
  if (has(l, {"408", "timeout"})) return fill("Fireworks request timed out: {}.", d);
  if (has(l, {"429", "rate limit", "capacity"})) return fill("Fireworks rate limit or capacity reached: {}.", d);
  if (has(l, {"400", "invalid", "malformed"})) return fill("Fireworks rejected a request parameter: {}.", d);
  if (has(l, {"502", "503", "504", "520", "unavailable"})) return fill("Fireworks upstream service unavailable: {}.", d);
  return fill("Fireworks Responses error: {}", d);
}

// Same first-match scheme with OpenRouter's own order. "400: maximum context length is 8192
// tokens" has to reach the context test before the "400" test, or it would be reported as a
// rejected parameter. Likewise "model temporarily unavailable" ends at the model test and does not
// reach the upstream one.
std::string openrouter_error_message(std::string_view error_text) {
  std::string d = detail_of(error_text);
  std::string l = kelvo_base::to_ascii_lower(error_text);
  if (has(l, {"401", "unauthorized"})) {
    return fill("OpenRouter auth failed: {}. Check OPENROUTER_API_KEY or configure the provider API key.", d);
  }
  if (has(l, {"402", "insufficient", "credit", "balance"})) return fill("OpenRouter credits or quota check failed: {}.", d);
  if (has(l, {"429", "rate limit"})) return fill("OpenRouter rate limit reached: {}.", d);
  if (has(l, {"context"}) && has(l, {"length", "limit"})) return fill("OpenRouter context length exceeded: {}.", d);
  if (has(l, {"unsupported", "invalid parameter", "invalid_request", "400"})) {
    return fill("OpenRouter rejected a request parameter: {}.", d);
  }
  if (has(l, {"model"}) && has(l, {"404", "not found", "unavailable"})) return fill("OpenRouter model unavailable: {}.", d);
  if (has(l, {"upstream", "temporarily unavailable", "502", "503", "504"})) {
    return fill("OpenRouter upstream provider unavailable: {}.", d);
  }
  return fill("OpenRouter Responses error: {}", d);
}

// Answers from the ids alone, for callers that hold no engine; it asks the same dialect method as
// tool_result_image_input.
bool forwards_tool_result_images(std::string_view provider_id, std::string_view model_id) {
  return static_dialect(provider_id)->supports_images(provider_id, model_id);
}

}  // namespace kelvo_ext_openai_responses
