#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_ui/geometry.hpp"
#include "kelvo_ui/style.hpp"

namespace kelvo_ui {

// A styled stretch of a text (a code span, a bold word, a link): the byte
// range and what it changes from the text's own style.
struct TextHighlight {
  std::size_t start = 0;
  std::size_t end = 0;
  std::optional<Rgba> color;
  std::optional<Rgba> background;
  std::optional<FontWeight> weight;
  bool italic = false;
  bool monospace = false;
  bool underline = false;
  bool strikethrough = false;
  friend bool operator==(const TextHighlight&, const TextHighlight&) = default;
};

// A selected byte range of a text, drawn behind its glyphs in place of the
// backgrounds of the stretches it covers. It is painted over the shaped
// text, not shaped with it, so a selection that moves lays nothing out.
struct TextSelection {
  std::size_t start = 0;
  std::size_t end = 0;
  Rgba color;
  friend bool operator==(const TextSelection&, const TextSelection&) = default;
};

struct ShapedLine {
  std::size_t start = 0;  // byte range of the source text shown on this line
  std::size_t end = 0;
  // What is drawn: a view of the shaped text's slice, or of its cut with
  // "…" (ShapedText::cuts). A view, as a long reply has hundreds of
  // thousands of lines: copies of their text added up to the text again.
  std::string_view display;
  float y = 0;            // top of the line
  float width = 0;
  // x of every character boundary of [start, end] in display order: pairs of
  // (byte offset in the source, x). Boundaries cut away by an ellipsis are
  // absent. Read through ShapedText::carets(), which fills them on first use.
  mutable std::vector<std::pair<std::size_t, float>> carets;
};

// A laid-out text: its lines and the geometry that caret and hit tests use.
// Its lines view its own text, so it stays where it was made (shared, never
// copied or moved).
struct ShapedText {
  ShapedText() = default;
  ShapedText(const ShapedText&) = delete;
  ShapedText& operator=(const ShapedText&) = delete;

  std::string text;
  // The shown text of lines cut with an ellipsis (a deque: what is added
  // later leaves the earlier ones where the lines' views see them).
  std::deque<std::string> cuts;
  TextStyle::Resolved style;  // as shaped; its colour is not meaningful (painting takes its own)
  Size size;
  float line_height = 0;
  // The font's ascent and descent: where a line's glyphs sit in its height
  // (centred in it), for what is drawn beside them (a dotted underline).
  float ascent = 0;
  float descent = 0;
  bool truncated = false;
  std::vector<ShapedLine> lines;
  std::vector<TextHighlight> highlights;
  // The shaping engine's own layout, for painting it as shaped (the Qt side
  // keeps its QTextLayouts here).
  std::shared_ptr<const void> backend;
  // The shapes this one was put together from (a long paragraph's pieces):
  // a cache that keeps it keeps them as used with it.
  std::vector<std::shared_ptr<const ShapedText>> parts;

  // Caret positions are costly to compute and rarely read (only the
  // composer's layout is asked), so a text system may leave them to this,
  // which fills those of one line, asked for the lines read.
  mutable std::function<void(const ShapedText&, std::size_t line)> caret_source;
  const std::vector<std::pair<std::size_t, float>>& carets(std::size_t line) const;

  // Top-left of the caret before the byte index; none outside the text.
  std::optional<Point> position_for_index(std::size_t index) const;
  // The byte index nearest to the point (clamped into the text's lines).
  std::size_t closest_index_for_point(Point p) const;
};

// Shapes text for measuring and drawing. wrap_width: lines break at that
// width (or, with truncate, the one line is cut with an ellipsis to fit it).
class TextSystem {
 public:
  virtual ~TextSystem() = default;
  // Highlights lie on character boundaries, in order, without overlap.
  virtual std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                                  std::optional<float> wrap_width,
                                                  const std::vector<TextHighlight>& highlights) = 0;
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap_width) {
    return shape(text, style, wrap_width, {});
  }
  // A window has drawn a frame: a text system that keeps shaped texts
  // keeps those of the recent frames and may let older ones go.
  virtual void end_frame() {}
};

// Every character is half the font size wide and lines are 1.25 font sizes
// high (or the style's line height): a text system for tests and for the
// model's geometry, independent of installed fonts.
class MonospaceTextSystem final : public TextSystem {
 public:
  using TextSystem::shape;
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap_width,
                                          const std::vector<TextHighlight>& highlights) override;
};

inline constexpr std::string_view kEllipsis = "\u2026";

}  // namespace kelvo_ui
