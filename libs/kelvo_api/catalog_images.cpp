// The image-generation models and their two providers.
#include <array>
#include <string>

#include "kelvo_api/catalog.hpp"
#include "kelvo_api/media.hpp"

namespace kelvo_api::catalog {
namespace {

constexpr std::string_view kOpenAiSizes[] = {"auto", "1024x1024", "1536x1024", "1024x1536"};
constexpr std::string_view kGeminiRatios[] = {"1:1", "2:3", "3:2", "3:4", "4:3", "4:5", "5:4", "9:16", "16:9", "21:9"};
constexpr std::string_view kGeminiResolutions[] = {"1K", "2K", "4K"};
constexpr std::span<const std::string_view> kEmptyList{};

std::vector<std::string> texts(std::span<const std::string_view> list) {
  return {list.begin(), list.end()};
}

constexpr ImageModelCatalogEntry openai_image(std::string_view id, std::string_view name, bool is_default,
                                              bool legacy) {
  return {id, name, "openai", kEmptyList, kOpenAiSizes, kEmptyList, is_default, legacy, true, true, true, false};
}

constexpr ImageModelCatalogEntry gemini_image(std::string_view id, std::string_view name,
                                              std::span<const std::string_view> resolutions, bool is_default) {
  return {id, name, "google", kGeminiRatios, kEmptyList, resolutions, is_default, false, true, false, false, false};
}

constexpr std::array kImageModels = {
    openai_image("gpt-image-2.5-flare", "GPT Image 2.5 Flare", true, false),
    openai_image("gpt-image-2.5-sunburst", "GPT Image 2.5 Sunburst", false, false),
    openai_image("gpt-image-2", "GPT Image 2", false, true),
    openai_image("gpt-image-1.5", "GPT Image 1.5", false, true),
    openai_image("gpt-image-1", "GPT Image 1", false, true),
    openai_image("gpt-image-1-mini", "GPT Image 1 Mini", false, true),
    gemini_image("gemini-3.1-flash-image", "Nano Banana 2", kGeminiResolutions, true),
    gemini_image("gemini-3-pro-image", "Nano Banana Pro", kGeminiResolutions, false),
    gemini_image("gemini-2.5-flash-image", "Nano Banana", kEmptyList, false),
};

constexpr std::string_view kGeminiAlternativeKeys[] = {"GEMINI_API_TOKEN", "GOOGLE_API_KEY"};

constexpr std::array kImageProviders = {
    ImageProviderCatalogEntry{"openai", "OpenAI GPT Image", "gpt-image-2.5-flare", "https://api.openai.com/v1",
                              "OPENAI_API_KEY", kEmptyList},
    ImageProviderCatalogEntry{"google", "Google Gemini Images", "gemini-3.1-flash-image",
                              "https://generativelanguage.googleapis.com/v1beta", "GEMINI_API_KEY",
                              kGeminiAlternativeKeys},
};

}  // namespace

std::span<const ImageModelCatalogEntry> image_model_catalog() { return kImageModels; }
std::span<const ImageProviderCatalogEntry> image_provider_catalog() { return kImageProviders; }

const ImageModelCatalogEntry* lookup_image_model(std::string_view provider, std::string_view model_id) {
  for (const ImageModelCatalogEntry& row : kImageModels) {
    if (row.provider == provider && row.id == model_id) return &row;
  }
  return nullptr;
}

const ImageProviderCatalogEntry* lookup_image_provider(std::string_view provider) {
  for (const ImageProviderCatalogEntry& row : kImageProviders) {
    if (row.id == provider) return &row;
  }
  return nullptr;
}

std::vector<ImageModelCatalogEntry> image_models_for_provider(std::string_view provider) {
  std::vector<ImageModelCatalogEntry> out;
  for (const ImageModelCatalogEntry& row : kImageModels) {
    if (row.provider == provider) out.push_back(row);
  }
  return out;
}

media::ImageModelDescriptor ImageModelCatalogEntry::descriptor() const {
  media::ImageModelDescriptor out;
  out.id = std::string(id);
  out.display_name = std::string(display_name);
  out.provider = std::string(provider);
  out.is_default = is_default;
  out.legacy = legacy;
  out.supports_edit = supports_edit;
  out.supports_multiple_outputs = supports_multiple_outputs;
  out.supported_aspect_ratios = texts(supported_aspect_ratios);
  out.supported_sizes = texts(supported_sizes);
  out.supported_image_sizes = texts(supported_image_sizes);
  out.supports_transparent_background = supports_transparent_background;
  out.supports_partial_images = supports_partial_images;
  return out;
}

std::vector<media::ImageModelDescriptor> image_model_descriptors(std::string_view provider) {
  std::vector<media::ImageModelDescriptor> out;
  for (const ImageModelCatalogEntry& row : kImageModels) {
    if (row.provider == provider) out.push_back(row.descriptor());
  }
  return out;
}

}  // namespace kelvo_api::catalog
