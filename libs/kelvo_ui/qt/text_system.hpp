#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_ui/text.hpp"

class QTextLayout;

namespace kelvo_ui {
class ShapeCache;
}

namespace kelvo_ui::qt {

// The Qt layouts that hold a shaped text's lines, in line order, kept as
// its backend for painting: one for most texts, one per piece for a long
// paragraph shaped in pieces.
struct QtTextLayouts {
  struct Run {
    std::shared_ptr<const QTextLayout> layout;
    // The piece's own shape (where its lines sit in it), or null when the
    // layout holds the whole text.
    std::shared_ptr<const ShapedText> piece;
    std::size_t first = 0;  // the text's line that is the layout's line 0
    std::size_t count = 0;  // lines of the text it holds, from its line 0
    std::size_t byte = 0;   // where the layout's text starts in the text
  };
  std::vector<Run> runs;
  // The run that holds the text's line, or null.
  const Run* run_of(std::size_t line) const;
};

// Qt keeps what it shapes to draw a line (the items and glyphs of the
// layout's whole text) in the layout for as long as the layout lives. A
// long paragraph's pieces are laid out without keeping it, but drawing a
// line brings it back, about 35 bytes a character: scrolling through a
// long reply would give every piece it passed its glyphs again. The pieces
// drawn last keep theirs, so that the next frames draw without shaping;
// the others give them back (and shape again, the same, when drawn again).
class PieceGlyphs {
 public:
  // A screenful shows a few pieces at most; a piece is 32 KB of text.
  static constexpr std::size_t kKept = 8;
  explicit PieceGlyphs(std::size_t kept = kKept);
  ~PieceGlyphs();
  PieceGlyphs(const PieceGlyphs&) = delete;
  PieceGlyphs& operator=(const PieceGlyphs&) = delete;
  // A piece's layout (laid out without keeping its glyphs) drew lines.
  void drew(const std::shared_ptr<const QTextLayout>& layout);
  // Whether the layout is among those that keep their glyphs.
  bool keeps(const QTextLayout* layout) const;
  // The painter's: pieces drawn by any window.
  static PieceGlyphs& shared();

 private:
  std::size_t kept_;
  std::vector<std::weak_ptr<const QTextLayout>> recent_;  // most recently drawn last
};

// Text through QTextLayout in the application's default font family: wrapping at word boundaries, one-line truncation with an
// ellipsis, and caret positions for the input method. Needs a
// QGuiApplication.
class QtTextSystem final : public TextSystem {
 public:
  // A paragraph longer than this is shaped in pieces of about this many
  // bytes: a reply that grows, or one shown again, lays out only the pieces
  // that changed, and Qt's layout of it is never held twice at once.
  static constexpr std::size_t kPieceBytes = std::size_t{32} << 10;
  explicit QtTextSystem(std::size_t piece_bytes = kPieceBytes);
  ~QtTextSystem() override;
  using TextSystem::shape;
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap_width,
                                          const std::vector<TextHighlight>& highlights) override;
  void end_frame() override;

 private:
  // keep_glyphs false: Qt lets the glyphs go once the lines are broken and
  // shapes again only what is drawn or measured (a long reply's pieces,
  // which are mostly off screen).
  std::shared_ptr<const ShapedText> shape_uncached(std::string_view text, const TextStyle::Resolved& style,
                                                   std::optional<float> wrap_width,
                                                   const std::vector<TextHighlight>& highlights,
                                                   bool keep_glyphs = true);
  std::shared_ptr<const ShapedText> shape_in_pieces(std::string_view text, const TextStyle::Resolved& style,
                                                    std::optional<float> wrap_width,
                                                    const std::vector<TextHighlight>& highlights);
  std::size_t piece_bytes_;
  // The texts of the last frames come back every frame: shaping them once
  // keeps a frame cheap.
  std::unique_ptr<ShapeCache> cache_;
  // The paragraphs shaped in pieces lately, newest last, with the width
  // they were wrapped at. A paragraph that grows (a reply streaming in)
  // takes its earlier pieces and their lines from the shape it grew from,
  // rather than looking every piece up again and copying its lines.
  struct Paragraph {
    std::weak_ptr<const ShapedText> shape;
    std::optional<float> wrap;
  };
  static constexpr std::size_t kParagraphs = 4;
  std::vector<Paragraph> paragraphs_;
};

}  // namespace kelvo_ui::qt
