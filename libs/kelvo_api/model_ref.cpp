/*
 * Reads, builds, prints and hashes three-part model references, and holds the spellings that count
 * as the same backend or provider. Text is trimmed, cut into views at its first two slashes,
 * normalised segment by segment and then checked for empty results; the throwing and the
 * non-throwing parser share the cut and the normalisation but carry their checks separately.
 * Comparison, hashing and printing use the stored strings as they are, so they rely on
 * normalisation having happened earlier. The only shared data are constant tables, so calls need
 * no order and no locking.
 */
#include "kelvo_api/model_ref.hpp"

#include <array>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::model_ref {
namespace {

// An alias must be written trimmed and in lower case, or no lookup can reach it. A canonical id
// must not itself be an alias, because the lookup makes a single replacement; this keeps
// normalising twice the same as normalising once.
struct Alias {
  std::string_view alias;
  std::string_view canonical;
};

// Matched against the whole trimmed, lowercased id.
constexpr std::array kProviderAliases = {
    Alias{"grok", "xai"},
    Alias{"x-ai", "xai"},
    Alias{kXaiDomain, "xai"},
    Alias{"xai-oauth", "supergrok"},
    Alias{"grok-oauth", "supergrok"},
    Alias{"x-ai-oauth", "supergrok"},
    Alias{"xai-grok-oauth", "supergrok"},
    Alias{"kimi", "kimi-code"},
    Alias{"moonshot", "kimi-code"},
    Alias{"kimi_code", "kimi-code"},
    Alias{"go", "opencode-go"},
    Alias{"opencode_go", "opencode-go"},
    Alias{"composer", "cursor"},
    Alias{"cursor-composer", "cursor"},
    Alias{"deepseek-platform", "deepseek"},
    Alias{"deepseek_platform", "deepseek"},
    Alias{"withhopper", "hopper"},
    Alias{kHopperDomain, "hopper"},
    Alias{"aws-bedrock", "bedrock"},
    Alias{"aws_bedrock", "bedrock"},
    Alias{"amazon-bedrock", "bedrock"},
    Alias{"amazon_bedrock", "bedrock"},
    Alias{"fireworks-ai", "fireworks"},
    Alias{"fireworks_ai", "fireworks"},
    Alias{"synthetic-ai", "synthetic"},
    Alias{"synthetic_ai", "synthetic"},
    Alias{kSyntheticDomain, "synthetic"},
    Alias{"kelvocloud", "kelvo-cloud"},
    Alias{"kelvo_cloud", "kelvo-cloud"},
    Alias{kKelvoCloudDomain, "kelvo-cloud"},
    Alias{"claudecode", "claude-code"},
    Alias{"claude_code", "claude-code"},
};

// Entries are compared with normalised ids, so they must be spelled in normalised form; "agy"
// needs no entry because it becomes "antigravity" first.
constexpr std::array<std::string_view, 5> kBuiltInBackends = {"kelvo", "codex", "pi", "claude-code", "antigravity"};

std::string lowercase_trimmed(std::string_view id) { return kelvo_base::to_ascii_lower(kelvo_base::trim(id)); }

// The checks shared by parse and make, in their order: backend, provider,
// model. Only make refuses "/" (parse cannot produce one).
ModelRef build(std::string_view backend, std::string_view provider, std::string_view model_id, bool refuse_slash) {
  ModelRef out;
  // Normalising comes before the emptiness check, so a segment of nothing but spaces is reported
  // as empty too.
  out.backend = normalize_backend_id(backend);
  if (out.backend.empty()) throw ModelRefError(ModelRefErrorKind::EmptySegment, "backend");
  if (refuse_slash && out.backend.find('/') != std::string::npos) {
    throw ModelRefError(ModelRefErrorKind::SlashInSegment, "backend");
  }
  out.provider = normalize_provider_id(provider);
  if (out.provider.empty()) throw ModelRefError(ModelRefErrorKind::EmptySegment, "provider");
  if (refuse_slash && out.provider.find('/') != std::string::npos) {
    throw ModelRefError(ModelRefErrorKind::SlashInSegment, "provider");
  }
  // The model id is only trimmed: its case is kept and it has no aliases, and "/" is allowed
  // because it is the last segment.
  out.model_id = std::string(kelvo_base::trim(model_id));
  if (out.model_id.empty()) throw ModelRefError(ModelRefErrorKind::EmptySegment, "model_id");
  return out;
}

// The views point into the text given to split_segments, so they must not outlive it.
struct ModelRefSegments {
  std::string_view backend;
  std::string_view provider;
  std::string_view model_id;
};

// "<backend>/<provider>/<model_id>" of the trimmed text at its first two
// slashes (the model id may hold more); none with fewer than two.
std::optional<ModelRefSegments> split_segments(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  std::size_t first = trimmed.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = trimmed.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  // For "kelvo/openrouter/openai/gpt-6-sol" the slashes are at 5 and 16, so the provider has 16 -
  // 5 - 1 = 10 characters and the model id is "openai/gpt-6-sol". Segments may come out empty here
  // ("//" gives three empty ones); the callers refuse those.
  return ModelRefSegments{trimmed.substr(0, first), trimmed.substr(first + 1, second - first - 1),
                          trimmed.substr(second + 1)};
}

}  // namespace

// The base class is initialised before the members, so the message is built from detail before
// detail is moved away.
ModelRefError::ModelRefError(ModelRefErrorKind kind, std::string detail)
    : kelvo_base::Error(message(kind, detail)),
      kind_(kind),
      detail_(std::make_shared<const std::string>(std::move(detail))) {}

std::string ModelRefError::message(ModelRefErrorKind kind, std::string_view detail) {
  switch (kind) {
    case ModelRefErrorKind::InvalidFormat:
      return "invalid model reference " + kelvo_base::debug_quote(detail) +
             "; expected canonical '<backend>/<provider>/<model_id>' format";
    case ModelRefErrorKind::EmptySegment:
      return "invalid model reference: " + std::string(detail) + " segment must not be empty";
    case ModelRefErrorKind::SlashInSegment:
      return "invalid model reference: " + std::string(detail) + " segment must not contain '/'";
  }
  // Reached only with a value outside the enumerators; it gives every path a return value.
  return "invalid model reference";
}

ModelRef ModelRef::parse(std::string_view text) {
  std::optional<ModelRefSegments> segments = split_segments(text);
  if (!segments) throw ModelRefError(ModelRefErrorKind::InvalidFormat, std::string(text));
  return build(segments->backend, segments->provider, segments->model_id, false);
}

std::optional<ModelRef> ModelRef::try_parse(std::string_view text) {
  // Without an exception: bare model names fail here routinely (the terminal
  // UI tries one at start-up), and a process's first throw pages in the
  // unwinder and its tables. The checks are parse's.
  std::optional<ModelRefSegments> segments = split_segments(text);
  if (!segments) return std::nullopt;
  ModelRef out;
  out.backend = normalize_backend_id(segments->backend);
  out.provider = normalize_provider_id(segments->provider);
  out.model_id = std::string(kelvo_base::trim(segments->model_id));
  // These checks repeat those in build, so a new rule there has to be added here as well, or the
  // two parsers will disagree on the same text.
  if (out.backend.empty() || out.provider.empty() || out.model_id.empty()) return std::nullopt;
  return out;
}

ModelRef ModelRef::parse_or_auto(std::string_view text) {
  std::string_view trimmed = kelvo_base::trim(text);
  // None of these forms has two slashes, so parse would refuse each of them; they have to be
  // caught first. The whole trimmed text is compared, so " AUTO " matches but "auto/x" does not.
  for (std::string_view form : {"auto", "auto/auto", "kelvo/auto"}) {
    if (kelvo_base::equals_ignore_ascii_case(trimmed, form)) return automatic();
  }
  return parse(trimmed);
}

ModelRef ModelRef::automatic() { return ModelRef{"kelvo", "auto", "auto"}; }

ModelRef ModelRef::make(std::string_view backend, std::string_view provider, std::string_view model_id) {
  return build(backend, provider, model_id, true);
}

ModelRef ModelRef::kelvo(std::string_view provider, std::string_view model_id) {
  return ModelRef{default_kelvo_backend(), normalize_provider_id(provider), std::string(kelvo_base::trim(model_id))};
}

// A result of parse or make reads back as an equal reference, since only the last segment can hold
// further slashes. One from kelvo may not: an empty provider prints as "kelvo//x", which parse
// refuses.
std::string ModelRef::to_string() const { return backend + "/" + provider + "/" + model_id; }

std::string ModelRef::debug_string() const {
  return "ModelRef { backend: " + kelvo_base::debug_quote(backend) + ", provider: " +
         kelvo_base::debug_quote(provider) + ", model_id: " + kelvo_base::debug_quote(model_id) + " }";
}

std::string default_kelvo_backend() { return "kelvo"; }

// These aliases are separate from the provider table: "agy" is replaced as a backend but stays
// "agy" as a provider.
std::string normalize_backend_id(std::string_view id) {
  std::string out = lowercase_trimmed(id);
  if (out == "agy") return "antigravity";
  if (out == "claudecode" || out == "claude_code") return "claude-code";
  return out;
}

bool is_built_in_backend(std::string_view id) {
  std::string normalized = normalize_backend_id(id);
  for (std::string_view backend : kBuiltInBackends) {
    if (normalized == backend) return true;
  }
  return false;
}

// An unknown id is no error and comes back trimmed and lowercased. Since whole ids are compared, "
// Grok " becomes "xai" while "grok-2" stays "grok-2".
std::string normalize_provider_id(std::string_view id) {
  std::string out = lowercase_trimmed(id);
  for (const Alias& a : kProviderAliases) {
    if (out == a.alias) return std::string(a.canonical);
  }
  return out;
}

ModelSelection ModelSelection::kelvo(std::string_view provider, std::string_view model) {
  return ModelSelection{default_kelvo_backend(), normalize_provider_id(provider), std::string(model)};
}

}  // namespace kelvo_api::model_ref

// Covers the same three strings that equality compares, so equal references hash alike. Nothing is
// normalised here: a reference filled in by hand with provider "Grok" is a different key from one
// with "xai".
std::size_t std::hash<kelvo_api::model_ref::ModelRef>::operator()(
    const kelvo_api::model_ref::ModelRef& ref) const noexcept {
  std::hash<std::string> h;
  std::size_t seed = h(ref.backend);
  // Mixed so that moving text between segments changes the hash.
  seed ^= h(ref.provider) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  seed ^= h(ref.model_id) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}
