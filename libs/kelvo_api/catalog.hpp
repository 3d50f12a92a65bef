// The built-in model catalogue: every model the system knows, with what it
// offers (display name, reasoning efforts, context window, compaction
// threshold, harness settings), and the smaller catalogue of image models.
//
// The catalogues are constant data compiled into the program; every lookup
// is a linear scan (164 model rows, 9 image rows) over static storage, so
// any thread may call any function at any time. Rows and the texts they hold
// live for the whole process.
//
// Matching rules differ on purpose: `lookup_provider_model` normalises the
// provider it is given, while the listing functions, the retirement test
// and the image lookups compare provider ids exactly (their callers pass
// canonical ids). Model ids are always compared exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kelvo_api/inference_request_settings.hpp"
#include "kelvo_api/model_ref.hpp"

namespace kelvo_api::inference_engine {
struct ModelDescriptor;  // kelvo_api/inference_engine.hpp
}  // namespace kelvo_api::inference_engine

namespace kelvo_api::media {
struct ImageModelDescriptor;  // kelvo_api/media.hpp
}  // namespace kelvo_api::media

namespace kelvo_api::catalog {

using inference_request::ModelHarnessProfile;
using inference_request::ModelInstructionOverlay;
using inference_request::ToolSchemaPolicy;

// One reasoning effort a model offers ("none", "minimal", "low", "medium",
// "high", "xhigh", "max" or "ultra") with the text shown next to it.
struct ReasoningOption {
  std::string_view effort;
  std::string_view description;
};

// One row of the model catalogue.
struct ModelCatalogEntry {
  std::string_view id;  // the provider's model id, matched exactly
  std::string_view display_name;
  std::string_view description;
  std::string_view provider;                // canonical provider id
  std::optional<std::string_view> edit_tool;  // "patch" or "edit"
  std::string_view default_reasoning_effort;  // "none" without reasoning options
  std::span<const ReasoningOption> reasoning_options;  // in display order
  std::uint32_t context_window = 0;            // tokens; 0 is unknown
  std::uint32_t max_context_window = 0;        // largest window a caller may ask for
  std::uint32_t auto_compact_token_limit = 0;  // 0 is none
  ModelInstructionOverlay instruction_overlay = ModelInstructionOverlay::Standard;
  bool native_compaction = false;  // the provider compacts the conversation itself
  bool supports_images = false;
  bool supports_tools = false;
  ToolSchemaPolicy schema_policy = ToolSchemaPolicy::StandardRequiredFirst;
  bool parallel_tool_calls = false;
  bool hidden = false;  // left out of model lists unless hidden rows are asked for
};

// Every row, in catalogue order (the order of every list below).
std::span<const ModelCatalogEntry> model_catalog();

// The row of a provider (normalised first) and a model id (exact); a "codex"
// provider falls back to the "openai" row of the same id. Null when none.
const ModelCatalogEntry* lookup_provider_model(std::string_view provider, std::string_view model_id);
// The row of a reference on the kelvo backend; null for other backends.
const ModelCatalogEntry* lookup_model_ref(const model_ref::ModelRef& ref);

// One descriptor per row of the provider (compared exactly), hidden rows
// only when asked for.
std::vector<inference_engine::ModelDescriptor> models_for_provider(std::string_view provider, bool include_hidden);
// The rows offered through the Codex sign-in: those of "codex" and "openai".
std::vector<inference_engine::ModelDescriptor> models_for_codex(bool include_hidden);

// The built-in harness profile of one row.
ModelHarnessProfile model_harness_profile_from_catalog(const ModelCatalogEntry& row);
// The profile of a kelvo-backend reference, keeping the reference's own
// backend and provider (a "codex" reference served by an "openai" row stays
// "codex").
std::optional<ModelHarnessProfile> built_in_model_profile(const model_ref::ModelRef& ref);
// One profile per row, plus a "codex" copy after each "openai" row that has
// no "codex" row of its own.
std::vector<ModelHarnessProfile> built_in_model_profiles();

// Whether the reference's row offers exactly this effort.
bool model_supports_reasoning_effort(const model_ref::ModelRef& ref, std::string_view effort);

// Whether the model is one of the retired Astra models that providers still
// list: provider "openai"/"codex" with the id itself, or "openrouter" with
// "openai/<id>[:variant]". The provider is compared exactly.
bool is_retired_astra_model(std::string_view provider, std::string_view model_id);

// The context window to budget for: for "openai"/"codex" GPT models a
// requested window (not 0) up to the row's maximum, otherwise the row's
// window; none without a row or for a window of 0.
std::optional<std::uint32_t> effective_model_context_window(std::string_view provider, std::string_view model_id,
                                                            std::optional<std::uint32_t> requested);

// ---------------------------------------------------------------------------
// Image models.

struct ImageModelCatalogEntry {
  std::string_view id;
  std::string_view display_name;
  std::string_view provider;  // "openai" or "google"
  std::span<const std::string_view> supported_aspect_ratios;
  std::span<const std::string_view> supported_sizes;
  std::span<const std::string_view> supported_image_sizes;  // resolution classes
  bool is_default = false;  // the provider's default image model
  bool legacy = false;      // kept for compatibility
  bool supports_edit = false;
  bool supports_multiple_outputs = false;
  bool supports_transparent_background = false;
  bool supports_partial_images = false;

  // The row as the media records describe a model: every field copied, the
  // lists as lists of texts.
  media::ImageModelDescriptor descriptor() const;
};

struct ImageProviderCatalogEntry {
  std::string_view id;
  std::string_view display_name;
  std::string_view default_model;
  std::string_view base_url;
  std::string_view api_key_env;
  std::span<const std::string_view> alternative_api_key_envs;
};

std::span<const ImageModelCatalogEntry> image_model_catalog();
std::span<const ImageProviderCatalogEntry> image_provider_catalog();

// Exact provider and model id; null when none.
const ImageModelCatalogEntry* lookup_image_model(std::string_view provider, std::string_view model_id);
const ImageProviderCatalogEntry* lookup_image_provider(std::string_view provider);
std::vector<ImageModelCatalogEntry> image_models_for_provider(std::string_view provider);
// The provider's rows (compared exactly) as descriptors, in catalogue order.
std::vector<media::ImageModelDescriptor> image_model_descriptors(std::string_view provider);

}  // namespace kelvo_api::catalog
