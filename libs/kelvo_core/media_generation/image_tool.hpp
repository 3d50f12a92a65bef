// "media_generate_image": the model-facing tool over the runtime's media
// generation service. The artifacts it stores belong to no thread.
#pragma once

#include <memory>

#include "kelvo_api/tools.hpp"

namespace kelvo_core::media_generation {

class MediaGenerationService;

class MediaGenerateImageTool final : public kelvo_api::tools::ToolExecutor {
 public:
  explicit MediaGenerateImageTool(std::shared_ptr<const MediaGenerationService> service)
      : service_(std::move(service)) {}

  kelvo_api::tools::ToolSpec spec() const override;
  kelvo_api::tools::ToolExecutionMode execution_mode() const override {
    return kelvo_api::tools::ToolExecutionMode::Serial;
  }
  // Throws "invalid media_generate_image arguments: ..." or the service's
  // message.
  kelvo_base::Task<kelvo_api::tools::ToolResult> execute(kelvo_api::tools::ToolCall call,
                                                         kelvo_api::tools::ToolExecutionContext context) const override;

 private:
  std::shared_ptr<const MediaGenerationService> service_;
};

}  // namespace kelvo_core::media_generation
