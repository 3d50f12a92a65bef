/*
 * Turns model names into provider and model id pairs and back, with no state between calls. Names
 * reported by a backend go through split_backend_model, which falls back to a guess rather than
 * failing, while client choices go through parse_backend_selection, which throws on a
 * contradiction. wire_model builds the name sent to the backend. Ids are normalised before they
 * are compared, so callers may pass them as typed.
 */
#include "kelvo_app_server/agent_backend/model_refs.hpp"

#include <cctype>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"

namespace kelvo_app_server::agent_backend {

namespace mr = kelvo_api::model_ref;

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A text shorter than the prefix is simply no match, since substr clamps its length.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// "provider/model" at the first "/", both sides non-empty after trimming.
std::optional<ProviderModel> split_first_slash(std::string_view reference) {
  // Later slashes stay in the model: "a/b/c" gives provider "a" and model "b/c".
  auto slash = reference.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto left = kelvo_base::trim(reference.substr(0, slash));
  auto right = kelvo_base::trim(reference.substr(slash + 1));
  if (left.empty() || right.empty()) return std::nullopt;
  return ProviderModel{mr::normalize_provider_id(left), std::string(right)};
}

// Quotes and escapes client text, so that it stands out clearly inside an error message.
std::string json_quoted(std::string_view text) { return kelvo_base::to_json_string(kelvo_base::Json(std::string(text))); }

}  // namespace

// Tries the most explicit reading first and guesses the provider last. With an empty model list,
// as the session task passes, both list lookups are skipped.
ProviderModel split_backend_model(std::string_view backend_id, std::string_view reference,
                                  const std::vector<kelvo_api::backend::BackendModel>& models) {
  const std::string backend = mr::normalize_backend_id(backend_id);
  const std::string_view ref = kelvo_base::trim(reference);
  // A reference naming a different backend is not taken apart here; it falls through as an
  // ordinary name.
  if (auto parsed = mr::ModelRef::try_parse(ref); parsed && parsed->backend == backend) {
    return {parsed->provider, parsed->model_id};
  }
  if (backend == "pi") {
    if (auto split = split_first_slash(ref)) return *split;
  }
  // Whole ids are tried before splitting, because a listed id may itself contain a slash.
  for (const auto& model : models) {
    if (model.id == ref) return {mr::normalize_provider_id(model.provider_id), model.id};
  }
  if (auto slash = ref.find('/'); slash != std::string_view::npos) {
    std::string provider = mr::normalize_provider_id(ref.substr(0, slash));
    std::string id(kelvo_base::trim(ref.substr(slash + 1)));
    for (const auto& model : models) {
      if (mr::normalize_provider_id(model.provider_id) == provider && model.id == id) return {provider, id};
    }
  }
  // Nothing matched: the provider is derived from the backend and the name is kept whole, slashes
  // included.
  std::string provider;
  if (backend == "claude-code") {
    provider = "anthropic";
  } else if (backend == "codex") {
    provider = "openai";
  } else if (backend == "antigravity") {
    // Lowercased for the test only; the returned id keeps its case. The separator is required, so
    // "Claude-x" gives anthropic but "claudex" gives google.
    std::string text = lower(ref);
    if (text == "claude" || starts_with(text, "claude-") || starts_with(text, "claude_")) {
      provider = "anthropic";
    } else if (starts_with(text, "gpt-") || starts_with(text, "gpt_")) {
      provider = "openai";
    } else {
      provider = "google";
    }
  } else {
    provider = backend;
  }
  return {std::move(provider), std::string(ref)};
}

RequestedSelection parse_backend_selection(std::string_view backend_id, const std::optional<std::string>& backend,
                                           const std::optional<std::string>& provider_in,
                                           const std::optional<std::string>& model_in) {
  const std::string bridge = mr::normalize_backend_id(backend_id);
  // A blank backend counts as not given.
  if (backend && !kelvo_base::trim(*backend).empty() && mr::normalize_backend_id(*backend) != bridge) {
    throw kelvo_base::Error("selected backend must be " + bridge + ", got " + std::string(kelvo_base::trim(*backend)));
  }
  std::optional<std::string> provider;
  std::optional<std::string> model;
  // Blank values become nullopt, so the checks below need only test for presence.
  if (provider_in && !kelvo_base::trim(*provider_in).empty()) provider = std::string(kelvo_base::trim(*provider_in));
  if (model_in && !kelvo_base::trim(*model_in).empty()) model = std::string(kelvo_base::trim(*model_in));

  if (model) {
    if (auto ref = mr::ModelRef::try_parse(*model)) {
      // Only built-in backends are refused. Another first part may just belong to a model id
      // containing slashes, so the text stays a plain model.
      if (ref->backend != bridge && mr::is_built_in_backend(ref->backend)) {
        throw kelvo_base::Error("selected model belongs to backend " + ref->backend + ", active backend is " + bridge);
      }
      if (ref->backend == bridge) {
        if (provider && mr::normalize_provider_id(*provider) != ref->provider) {
          throw kelvo_base::Error("provider " + json_quoted(mr::normalize_provider_id(*provider)) +
                                  " conflicts with model reference " + ref->to_string());
        }
        return {ref->provider, ref->model_id};
      }
    }
  }
  if (!provider) {
    // Splitting happens only without a separate provider; with one, "b/c" remains the model id.
    if (bridge == "pi" && model) {
      if (auto split = split_first_slash(*model)) return {split->provider, split->model};
    }
    return {std::nullopt, model};
  }
  // The provider field may hold a whole reference, which then supplies the model too; a model
  // given beside it must match exactly.
  if (auto ref = mr::ModelRef::try_parse(*provider)) {
    if (ref->backend == bridge) {
      if (model && *model != ref->model_id) {
        throw kelvo_base::Error("model " + json_quoted(*model) + " conflicts with model reference " + ref->to_string());
      }
      return {ref->provider, ref->model_id};
    }
    if (mr::is_built_in_backend(ref->backend)) {
      throw kelvo_base::Error("selected model belongs to backend " + ref->backend + ", active backend is " + bridge);
    }
  }
  return {mr::normalize_provider_id(*provider), model};
}

std::string wire_model(std::string_view backend_id, std::string_view provider, std::string_view model) {
  std::string id(kelvo_base::trim(model));
  std::string normalized = mr::normalize_provider_id(provider);
  // For Pi, provider "a" and model "b/c" give "a/b/c", which split_first_slash takes apart again
  // into the same pair.
  if (mr::normalize_backend_id(backend_id) == "pi" && !normalized.empty()) return normalized + "/" + id;
  return id;
}

std::string provider_display_name(std::string_view provider) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"anthropic", "Anthropic"},
      {"openai", "OpenAI"},
      {"codex", "Codex"},
      {"claude-code", "Claude Code"},
      {"xai", "xAI"},
      {"supergrok", "SuperGrok"},
      {"openrouter", "OpenRouter"},
      {"gemini", "Gemini"},
      {"google", "Google"},
      {"vertex", "Vertex AI"},
      {"bedrock", "Amazon Bedrock"},
      {"deepseek", "DeepSeek Platform"},
      {"fireworks", "Fireworks AI"},
      {"opencode", "OpenCode Zen"},
      {"opencode-go", "OpenCode Go"},
      {"cursor", "Cursor"},
      {"hopper", "Hopper"},
      {"synthetic", "Synthetic"},
      {"kimi-code", "Kimi Code"},
      {"xiaomi-mimo", "Xiaomi MiMo"},
      {"xiaomi-mimo-token-plan", "Xiaomi MiMo Token Plan"},
      {"kelvo-cloud", "Kelvo Cloud"},
      {"mock", "Mock"},
  };
  // Keys in the table must be in normalised form, or this lookup never finds them.
  std::string id = mr::normalize_provider_id(provider);
  for (const auto& [key, name] : kNames) {
    if (key == id) return std::string(name);
  }
  return id;
}

}  // namespace kelvo_app_server::agent_backend
