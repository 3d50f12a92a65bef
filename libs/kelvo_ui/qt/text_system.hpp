#pragma once

#include <memory>
#include <string>

#include "kelvo_ui/text.hpp"

namespace kelvo_ui {
class ShapeCache;
}

namespace kelvo_ui::qt {

// Text through QTextLayout in the application's default font family: wrapping at word boundaries, one-line truncation with an
// ellipsis, and caret positions for the input method. Needs a
// QGuiApplication.
class QtTextSystem final : public TextSystem {
 public:
  QtTextSystem();
  ~QtTextSystem() override;
  using TextSystem::shape;
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap_width,
                                          const std::vector<TextHighlight>& highlights) override;
  void end_frame() override;

 private:
  std::shared_ptr<const ShapedText> shape_uncached(std::string_view text, const TextStyle::Resolved& style,
                                                   std::optional<float> wrap_width,
                                                   const std::vector<TextHighlight>& highlights);
  // The texts of the last frames come back every frame: shaping them once
  // keeps a frame cheap.
  std::unique_ptr<ShapeCache> cache_;
};

}  // namespace kelvo_ui::qt
