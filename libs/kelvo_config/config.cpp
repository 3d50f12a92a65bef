/*
 * Works out the default model from the optional backend, provider and model settings, and holds
 * the out-of-line special members of Config. Each setting is trimmed first, and a blank one counts
 * as absent. The model text is then either read as a reference or combined with the provider and
 * backend. Settings that contradict each other throw; neither one silently wins.
 */
#include "kelvo_config/config.hpp"

#include "kelvo_base/text.hpp"

namespace kelvo_config {
namespace {

namespace mr = kelvo_api::model_ref;

// The trimmed text, or nothing when absent or blank.
std::optional<std::string_view> given(const std::optional<std::string>& value) {
  // The result is a view into the setting, not a copy, so it must not outlive the string or a
  // change to it.
  if (!value) return std::nullopt;
  std::string_view text = kelvo_base::trim(*value);
  if (text.empty()) return std::nullopt;
  return text;
}

[[noreturn]] void conflict(std::string_view what, std::string_view id, const ModelRef& ref) {
  throw kelvo_base::Error("config " + std::string(what) + " " + kelvo_base::debug_quote(id) +
                          " conflicts with model reference " + ref.debug_string());
}

}  // namespace

Config::Config() = default;
Config::Config(const Config&) = default;
Config::Config(Config&&) noexcept = default;
Config& Config::operator=(const Config&) = default;
Config& Config::operator=(Config&&) noexcept = default;
Config::~Config() = default;

std::optional<ModelRef> Config::default_model_ref() const {
  const std::optional<std::string_view> backend_text = given(backend);
  const std::optional<std::string_view> provider_text = given(provider);
  const std::optional<std::string_view> model_text = given(model);

  // Without a model, only provider "auto" selects anything; another provider, or a backend alone,
  // gives nothing and is no error.
  if (!model_text) {
    if (provider && kelvo_base::equals_ignore_ascii_case(kelvo_base::trim(*provider), "auto")) {
      return ModelRef::automatic();
    }
    return std::nullopt;
  }

  if (!provider_text) {
    ModelRef ref = ModelRef::parse_or_auto(*model_text);
    if (backend_text) {
      const std::string backend_id = mr::normalize_backend_id(*backend_text);
      if (backend_id != ref.backend) conflict("backend", backend_id, ref);
    }
    return ref;
  }

  // A provider without a backend means the "kelvo" backend: provider "openai" with model "m1" ends
  // in make("kelvo", "openai", "m1").
  const std::string backend_id = backend_text ? mr::normalize_backend_id(*backend_text) : "kelvo";
  const std::string provider_id = mr::normalize_provider_id(*provider_text);
  if (provider_id == "auto" && (kelvo_base::equals_ignore_ascii_case(*model_text, "kelvo/auto/auto") ||
                                kelvo_base::equals_ignore_ascii_case(*model_text, "auto"))) {
    return ModelRef::automatic();
  }
  // A full reference on a built-in backend must agree with the settings; any
  // other model text (say "meta-llama/llama-3.1") is a model id of the
  // configured provider.
  if (std::optional<ModelRef> parsed = ModelRef::try_parse(*model_text);
      parsed && mr::is_built_in_backend(parsed->backend)) {
    // Only a backend that was written can conflict. The assumed "kelvo" is not compared, so a full
    // reference may name another built-in backend.
    if (backend_text && parsed->backend != backend_id) conflict("backend", backend_id, *parsed);
    if (parsed->provider != provider_id) conflict("provider", provider_id, *parsed);
    return parsed;
  }
  return ModelRef::make(backend_id, provider_id, *model_text);
}

}  // namespace kelvo_config
