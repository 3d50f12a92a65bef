// Extensions the default registry installs whose services are built by other
// subsystems (version control, forks, review publishing, runners, plan mode,
// notifications, web search, images, other model providers,
// sub-agents). Each carries its real id, name and description and installs
// what it has today; where a service is not available yet it registers
// nothing and so declares nothing, which keeps the registry's declared-
// services check honest. A subsystem that brings the real extension replaces
// its class here.
#pragma once

#include <string>

#include "kelvo_api/extension.hpp"

namespace kelvo_extension_host::placeholders {

class PlaceholderExtension : public kelvo_api::extension::KelvoExtension {
 public:
  PlaceholderExtension(std::string id, std::string name, std::string description)
      : id_(std::move(id)), name_(std::move(name)), description_(std::move(description)) {}
  kelvo_api::extension::ExtensionManifest manifest() const override;
  void install(kelvo_api::extension::ExtensionRegistryBuilder& builder) const override;

 private:
  std::string id_;
  std::string name_;
  std::string description_;
};

#define KELVO_PLACEHOLDER_EXTENSION(Class, id, name, description)        \
  class Class final : public PlaceholderExtension {                      \
   public:                                                               \
    Class() : PlaceholderExtension(id, name, description) {}             \
  };

KELVO_PLACEHOLDER_EXTENSION(OpenAiImagesExtension, "kelvo-ext-openai-images", "OpenAI Images",
                            "OpenAI image generation")
KELVO_PLACEHOLDER_EXTENSION(GoogleImagesExtension, "kelvo-ext-google-images", "Google Images",
                            "Google Gemini image generation")

#undef KELVO_PLACEHOLDER_EXTENSION

}  // namespace kelvo_extension_host::placeholders
