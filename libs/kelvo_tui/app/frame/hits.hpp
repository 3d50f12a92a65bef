// What one frame leaves behind for the mouse: the button areas of the
// queued follow-up inputs and of the attachments bar.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvo_term/buffer.hpp"

namespace kelvo_tui::app::frame {

struct QueuedPromptButton {
  enum class Kind : std::uint8_t { Edit, Steer, Delete };
  std::size_t row = 0;  // 0..2, below the band's heading
  kelvo_term::Rect area;
  Kind kind = Kind::Edit;
  friend bool operator==(const QueuedPromptButton&, const QueuedPromptButton&) = default;
};

struct ImageRemoveButton {
  std::size_t attachment = 0;
  kelvo_term::Rect area;
  friend bool operator==(const ImageRemoveButton&, const ImageRemoveButton&) = default;
};

}  // namespace kelvo_tui::app::frame
