// The text editor of "TextField" and "TextArea": text, selection and
// input-method composition in byte offsets (the platform's UTF-16 offsets
// are converted at its interface), kept as keyed element state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_a2ui/inputs/editor.hpp"
#include "kelvo_a2ui/view/theme.hpp"
#include "kelvo_ui/element.hpp"
#include "kelvo_ui/focus.hpp"
#include "kelvo_ui/text_input.hpp"
#include "kelvo_ui/window.hpp"

namespace kelvo_a2ui::inputs::editor {

// Extended grapheme cluster boundaries around a byte offset.
std::size_t next(std::string_view text, std::size_t offset);
std::size_t previous(std::string_view text, std::size_t offset);

class Editor {
 public:
  using OnEdit = std::function<void(std::string_view, const kelvo_base::Json&, kelvo_ui::Window&)>;

  Editor();

  // Takes this frame's properties; an outside change of "value" (or of
  // the kind) replaces the text and puts the caret at its end.
  void refresh(std::string_view component_kind, const kelvo_base::Json& props, const render::SurfaceTheme& theme,
               OnEdit on_edit);

  // Replaces the composition, else the UTF-16 range, else the selection.
  // Returns the start of the inserted text and the new caret.
  std::pair<std::size_t, std::size_t> insert(std::optional<kelvo_ui::Range> utf16, std::string_view text);
  void commit(kelvo_ui::Window& window);
  void select(std::size_t offset, bool extend);
  // True when the key was handled.
  bool key(const kelvo_ui::Keystroke& key, kelvo_ui::Window& window);
  void mouse(kelvo_ui::Point position, int clicks, bool shift);
  std::size_t index_at(kelvo_ui::Point position) const;
  std::size_t display_index(std::size_t offset) const;
  std::string display_text() const;

  // Insert and commit, for typed and pasted text.
  void type(std::string_view text, kelvo_ui::Window& window);

  // The field under element id `id`; listeners need an id to be hit.
  kelvo_ui::Element element(kelvo_ui::ElementId id, kelvo_ui::Window& window, const std::shared_ptr<Editor>& self);

  const std::string& text() const { return state_.text; }
  std::size_t anchor() const { return anchor_; }
  std::size_t head() const { return head_; }
  const std::optional<kelvo_ui::Range>& marked() const { return marked_; }
  void set_marked(std::optional<kelvo_ui::Range> r) { marked_ = r; }
  bool obscured() const { return state_.kind == EditorKind::Password; }
  bool multi_line() const { return state_.kind == EditorKind::MultiLine; }
  bool disabled() const { return state_.disabled; }
  const EditorState& state() const { return state_; }
  const kelvo_ui::FocusHandle& focus() const { return focus_; }
  void set_layout(std::shared_ptr<const kelvo_ui::ShapedText> layout, kelvo_ui::Bounds bounds) {
    layout_ = std::move(layout);
    text_bounds_ = bounds;
  }
  kelvo_ui::Bounds text_bounds() const { return text_bounds_; }
  const kelvo_ui::ShapedText* layout() const { return layout_.get(); }
  bool selecting = false;
  bool reveal = false;

 private:
  void delete_selection(kelvo_ui::Window& window);

  EditorState state_;
  std::size_t anchor_ = 0;
  std::size_t head_ = 0;
  std::optional<kelvo_ui::Range> marked_;  // bytes
  render::SurfaceTheme theme_;
  OnEdit on_edit_;
  kelvo_ui::FocusHandle focus_;
  std::shared_ptr<kelvo_ui::ScrollHandle> scroll_ = std::make_shared<kelvo_ui::ScrollHandle>();
  std::shared_ptr<const kelvo_ui::ShapedText> layout_;
  kelvo_ui::Bounds text_bounds_;
};

}  // namespace kelvo_a2ui::inputs::editor
