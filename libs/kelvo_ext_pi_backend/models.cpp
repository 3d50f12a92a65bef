/*
 * Parses the model references users type and reads provider, id and thinking levels from Pi's
 * model objects. Parsing splits at the first slash, after an optional backend prefix, and reports
 * malformed input by throwing.
 */
#include "kelvo_ext_pi_backend/models.hpp"

#include <array>

#include "kelvo_api/model_ref.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_ext_pi_backend/rpc.hpp"

namespace kelvo_ext_pi_backend {

using kelvo_base::Error;
using kelvo_base::Json;

namespace {

constexpr std::string_view kUsage = "Pi models must be specified as <provider>/<model-id> or pi/<provider>/<model-id>";
constexpr std::array<std::string_view, 7> kThinkingLevels = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};

std::string trimmed(std::string_view text) { return std::string(kelvo_base::trim(text)); }

std::string required_member(const Json& model, std::string_view key, const char* missing) {
  const std::string* value = string_member(model, key);
  // A member holding nothing but whitespace is treated like a missing one.
  if (!value || kelvo_base::trim(*value).empty()) throw Error(missing);
  return trimmed(*value);
}

}  // namespace

std::pair<std::string, std::string> parse_model_spec(std::string_view model,
                                                     const std::optional<std::string>& provider_hint) {
  const std::string text = trimmed(model);
  if (text.empty()) throw Error(std::string(kUsage));
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) {
    if (provider_hint) {
      std::string hint = trimmed(*provider_hint);
      // A hint of "unknown" counts as no hint, so a bare model name then fails with the usage
      // message.
      if (!hint.empty() && hint != "unknown") return {std::move(hint), text};
    }
    throw Error(std::string(kUsage));
  }
  // Both views point into text, which must outlive them and stay unchanged.
  const std::string_view head = std::string_view(text).substr(0, slash);
  const std::string_view rest = std::string_view(text).substr(slash + 1);
  // With the prefix, a provider and an id must both follow: "pi/anthropic" is refused, while
  // "pi/openrouter/vendor/model" gives "openrouter" and "vendor/model", because later slashes stay
  // in the id.
  if (kelvo_api::model_ref::normalize_backend_id(head) == "pi") {
    const std::size_t second = rest.find('/');
    if (second == std::string_view::npos) throw Error(std::string(kUsage));
    std::string provider = trimmed(rest.substr(0, second));
    std::string id = trimmed(rest.substr(second + 1));
    if (provider.empty() || id.empty()) throw Error(std::string(kUsage));
    if (kelvo_api::model_ref::normalize_backend_id(provider) == "pi") {
      throw Error("Pi model reference must not duplicate backend prefix: " + kelvo_base::debug_quote(text));
    }
    // This return skips the built-in backend test below, so the explicit prefix lets a provider
    // share its name with a backend even when the id holds a slash.
    return {std::move(provider), std::move(id)};
  }
  std::string provider = trimmed(head);
  std::string id = trimmed(rest);
  if (provider.empty() || id.empty()) throw Error(std::string(kUsage));
  const std::size_t inner = id.find('/');
  // Three filled parts starting with a built-in backend's name read as a reference meant for that
  // backend, so they are refused. With a single slash the same name is accepted as a provider.
  if (inner != std::string::npos && !kelvo_base::trim(std::string_view(id).substr(0, inner)).empty() &&
      !kelvo_base::trim(std::string_view(id).substr(inner + 1)).empty() &&
      kelvo_api::model_ref::is_built_in_backend(provider)) {
    throw Error("Pi backend cannot run model for backend " +
                kelvo_base::debug_quote(kelvo_api::model_ref::normalize_backend_id(provider)));
  }
  return {std::move(provider), std::move(id)};
}

std::pair<std::string, std::string> model_provider_and_id(const Json& model) {
  std::string provider = required_member(model, "provider", "Pi did not report a model provider");
  std::string id = required_member(model, "id", "Pi did not report a model ID");
  return {std::move(provider), std::move(id)};
}

std::string model_id(const Json& model) {
  auto [provider, id] = model_provider_and_id(model);
  return provider + "/" + id;
}

// Levels up to "high" are offered unless the map sets them to null, whereas "xhigh" and "max" need
// a string entry. A reasoning model with "low" null and "xhigh" a string offers off, minimal,
// medium, high and xhigh.
std::vector<std::string> model_thinking_levels(const Json& model) {
  const Json* reasoning = model.is_object() ? model.find("reasoning") : nullptr;
  if (!reasoning || !reasoning->is_bool() || !reasoning->get_bool()) return {"off"};
  const Json* map = model.find("thinkingLevelMap");
  // A map of the wrong type counts as absent, which leaves the five ordinary levels.
  if (map && !map->is_object()) map = nullptr;
  std::vector<std::string> levels;
  for (std::string_view level : kThinkingLevels) {
    const Json* entry = map ? map->find(level) : nullptr;
    if (level == "xhigh" || level == "max") {
      if (entry && entry->is_string()) levels.emplace_back(level);
    } else if (!entry || !entry->is_null()) {
      levels.emplace_back(level);
    }
  }
  return levels;
}

}  // namespace kelvo_ext_pi_backend
