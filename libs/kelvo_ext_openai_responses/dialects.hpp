// The vendor variations of the Responses API: one stateless dialect per
// vendor (OpenAI and compatible custom providers, xAI, OpenRouter,
// Fireworks AI), chosen from the provider id.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_api/inference_engine.hpp"
#include "kelvo_api/inference_request.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_ext_openai_responses {

using kelvo_api::inference_engine::InferenceEngineMetadata;
using kelvo_api::inference_request::AgentInferenceRequest;

class ResponsesDialect {
 public:
  virtual ~ResponsesDialect() = default;

  virtual std::string_view name() const = 0;
  virtual std::string_view default_display_name() const = 0;
  virtual std::optional<std::string> api_key_env(std::string_view provider_id) const = 0;
  virtual InferenceEngineMetadata metadata(std::string_view display_name, bool authenticated) const;
  virtual bool uses_top_level_instructions() const { return true; }
  virtual std::string developer_context_role(std::string_view provider_id) const;
  virtual void apply_reasoning(const AgentInferenceRequest& request, kelvo_base::Json& body) const = 0;
  virtual void apply_response_includes(const AgentInferenceRequest&, kelvo_base::Json&) const {}
  virtual bool supports_request_service_tier() const { return false; }
  virtual bool supports_default_service_tier(std::string_view provider_id) const { return provider_id == "openai"; }
  virtual bool supports_context_management() const { return true; }
  virtual bool strips_context_management_on_stream(std::string_view provider_id) const {
    return provider_id == "codex";
  }
  virtual void apply_prompt_cache(const AgentInferenceRequest& request, const std::optional<std::string>& conversation_id,
                                  kelvo_base::Json& body) const = 0;
  virtual bool web_search_external_access_field() const { return true; }
  virtual bool supports_native_computer() const { return false; }
  virtual bool supports_images(std::string_view provider_id, std::string_view model_id) const;
  virtual bool replays_raw_assistant_messages() const { return false; }
  virtual bool normalizes_foreign_output() const { return false; }
  virtual bool strips_encrypted_content_on_replay() const { return false; }
  virtual bool supports_websocket() const { return false; }
  virtual std::optional<std::pair<std::string, std::string>> conversation_id_header(std::string_view) const {
    return std::nullopt;
  }
  // Wraps a transport failure with the vendor's wording (as new outermost
  // context); the default rethrows it unchanged. Call inside a catch block.
  [[noreturn]] virtual void rethrow_contextualized() const;
};

using ResponsesDialectPtr = std::shared_ptr<const ResponsesDialect>;

// "openrouter", "xai" / "supergrok", "fireworks"; everything else OpenAI.
ResponsesDialectPtr static_dialect(std::string_view provider_id);

// The first 256 characters.
std::string openrouter_session_id(std::string_view text);
std::string fireworks_error_message(std::string_view error_text);
std::string openrouter_error_message(std::string_view error_text);
bool forwards_tool_result_images(std::string_view provider_id, std::string_view model_id);

}  // namespace kelvo_ext_openai_responses
