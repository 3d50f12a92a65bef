// Model references, backend and provider ids, and the model selection of a
// turn.
//
// A model reference names one model as backend/provider/model_id, for
// example "kelvo/openai/gpt-5.5" or "kelvo/openrouter/openai/gpt-6-sol" (the
// model id may itself hold "/" and ":"). Configuration, the command line,
// the app server, the pickers and the catalogue all spell models through
// this module, and every backend or provider id is compared only after it
// went through `normalize_backend_id` / `normalize_provider_id`, so one
// model is spelled one way everywhere.
//
// Everything here is a pure function of its arguments and safe on any thread.
#pragma once

#include <cstddef>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_base/error.hpp"
#include "kelvo_base/json_record.hpp"

namespace kelvo_api::model_ref {

// Domain names that also serve as provider aliases; the hosted service's
// domain is the prefix of its model ids too ("kelvo.net/free").
inline constexpr std::string_view kXaiDomain = "x.ai";
inline constexpr std::string_view kHopperDomain = "withhopper.com";
inline constexpr std::string_view kSyntheticDomain = "synthetic.new";
inline constexpr std::string_view kKelvoCloudDomain = "kelvo.net";

enum class ModelRefErrorKind : std::uint8_t {
  InvalidFormat,   // detail: the text as passed to the parser, untrimmed
  EmptySegment,    // detail: "backend", "provider" or "model_id"
  SlashInSegment,  // detail: "backend" or "provider"
};

// A model reference that could not be parsed or built. what() is the message
// callers report unchanged (as a configuration error, as invalid params).
class ModelRefError : public kelvo_base::Error {
 public:
  ModelRefError(ModelRefErrorKind kind, std::string detail);

  ModelRefErrorKind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return *detail_; }

  static std::string message(ModelRefErrorKind kind, std::string_view detail);

 private:
  ModelRefErrorKind kind_;
  // Shared so that copying the exception never throws.
  std::shared_ptr<const std::string> detail_;
};

// One model: compared and hashed over all three fields, so it can key maps.
struct ModelRef {
  std::string backend;   // normalised agent-backend id
  std::string provider;  // normalised provider id
  std::string model_id;  // trimmed; may contain "/" and ":"

  // Trims, splits at the first two "/" and normalises the segments.
  // Throws ModelRefError.
  static ModelRef parse(std::string_view text);
  static std::optional<ModelRef> try_parse(std::string_view text);
  // As parse, but "auto", "auto/auto" and "kelvo/auto" (any ASCII case)
  // give the automatic-routing reference.
  static ModelRef parse_or_auto(std::string_view text);
  // kelvo/auto/auto.
  static ModelRef automatic();
  // From three separate segments, with parse's normalisation and checks
  // plus a refusal of "/" in backend and provider. Throws ModelRefError.
  static ModelRef make(std::string_view backend, std::string_view provider, std::string_view model_id);
  // On the kelvo backend, without checks: never fails, empty stays empty.
  static ModelRef kelvo(std::string_view provider, std::string_view model_id);

  // "backend/provider/model_id": the display and configuration form.
  std::string to_string() const;
  // ModelRef { backend: "kelvo", provider: "openai", model_id: "gpt-5.5" }
  std::string debug_string() const;

  friend bool operator==(const ModelRef&, const ModelRef&) = default;
  friend auto operator<=>(const ModelRef&, const ModelRef&) = default;
};

// "kelvo": the backend of native threads, and the value of a missing
// "backend" key wherever a record carries a backend id.
std::string default_kelvo_backend();

// Trimmed, ASCII-lowercased, with "agy" -> "antigravity" and "claudecode" /
// "claude_code" -> "claude-code". Never fails.
std::string normalize_backend_id(std::string_view id);

// Whether the normalised id is "kelvo", "codex", "pi", "claude-code" or
// "antigravity".
bool is_built_in_backend(std::string_view id);

// Trimmed, ASCII-lowercased, with provider aliases mapped to their canonical
// id ("grok" -> "xai", "aws-bedrock" -> "bedrock", ...). Whole ids only.
// Never fails.
std::string normalize_provider_id(std::string_view id);

// The concrete model of a turn or round. Read as given (nothing normalised),
// compared byte for byte.
struct ModelSelection {
  std::string backend = "kelvo";
  std::string provider;
  std::string model;

  // Backend "kelvo", provider normalised, model kept exactly as given.
  static ModelSelection kelvo(std::string_view provider, std::string_view model);

  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ModelSelection>) {
  using kelvo_base::field;
  // The record also reads from [backend, provider, model].
  return kelvo_base::record<ModelSelection>("ModelSelection",
                                            field("backend", &ModelSelection::backend).with_default(),
                                            field("provider", &ModelSelection::provider),
                                            field("model", &ModelSelection::model));
}

}  // namespace kelvo_api::model_ref

template <>
struct std::hash<kelvo_api::model_ref::ModelRef> {
  std::size_t operator()(const kelvo_api::model_ref::ModelRef& ref) const noexcept;
};
