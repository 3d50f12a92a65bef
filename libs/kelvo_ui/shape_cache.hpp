#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelvo_ui/style.hpp"
#include "kelvo_ui/text.hpp"

namespace kelvo_ui {

// Shaped texts kept from frame to frame, for a text system whose shaping is
// costly. A text that one of the last few frames used is kept whatever the
// frames hold, so a frame never reshapes its own texts however many it
// shows. Beyond those, only a small budget of the most recently used stays,
// so that scrolling back a screen or two finds its rows; the rest is let go,
// and rows that scrolled far off screen cost nothing however long the
// conversation grows.
class ShapeCache {
 public:
  // A key's fields where the caller holds them: a look-up copies nothing,
  // which for a long reply's text every frame would cost more than the hit.
  struct KeyView {
    std::string_view text;
    const TextStyle::Resolved& style;
    std::optional<float> wrap;
    const std::vector<TextHighlight>& highlights;
  };
  struct Limits {
    // Frames before the current one whose texts are never let go: a frame
    // drawn between two alike (a hover, a popup, another window's frame on
    // the same text system) does not cost the next one its texts.
    std::size_t recent_frames = 2;
    // What stays beyond them, by weight(): about a screenful of a full-HD
    // transcript's rows, so that a look back and return reshapes nothing.
    // Shaping a screenful again costs about half a millisecond, so a larger
    // budget would buy scrolling little and cost a long conversation its
    // memory.
    std::size_t idle_budget_bytes = std::size_t{128} << 10;
    // A bound for a caller that never ends a frame (shaping outside any
    // window): far beyond the texts a real frame shows.
    std::size_t capacity = 8192;
  };

  ShapeCache() = default;
  explicit ShapeCache(Limits limits) : limits_(limits) {}

  // The kept shape of the text, else what shaper(style) makes of it, kept.
  // The shaper is given the style without its colour, and lays out the
  // key's text: its result holds that text (so a long one is not compared
  // with its own copy to learn so).
  template <typename Shaper>
  std::shared_ptr<const ShapedText> shape(std::string_view text, const TextStyle::Resolved& style,
                                          std::optional<float> wrap, const std::vector<TextHighlight>& highlights,
                                          Shaper&& shaper) {
    TextStyle::Resolved shape_style = style;
    shape_style.color = Rgba{};  // colour does not change the shape
    const KeyView view{text, shape_style, wrap, highlights};
    if (auto kept = find(view)) return kept;
    std::shared_ptr<const ShapedText> shaped = shaper(shape_style);
    insert(view, shaped, shaped->text.size() == text.size());
    return shaped;
  }
  // The text shaped for the key, marked as used by the current frame (with
  // its parts); null when it is not kept.
  std::shared_ptr<const ShapedText> find(const KeyView& key);
  // Keeps a newly shaped text, used by the current frame.
  void insert(const KeyView& key, std::shared_ptr<const ShapedText> shaped) {
    const bool holds_text = key.text == shaped->text;
    insert(key, std::move(shaped), holds_text);
  }
  // A kept text is used by the current frame without being looked up (a
  // piece that a grown paragraph takes up from its previous shape).
  void keep_used(const ShapedText* shaped);
  // The current frame is complete: texts that the last frames did not use
  // become idle, and the idle ones beyond the budget are let go.
  void end_frame();

  std::size_t size() const { return index_.size(); }
  std::size_t idle_bytes() const { return idle_bytes_; }
  // About what a kept text costs: the shaping engine's layout and glyphs,
  // the result's lines and copies of the text, and the entry itself.
  static std::size_t weight(const KeyView& key, const ShapedText& shaped);

 private:
  static std::size_t hash(const KeyView& k);
  struct Entry {
    // The key's text and highlights are read from the shape when it holds
    // them, as shapes do: a long reply is then kept once, not twice.
    std::shared_ptr<const ShapedText> shaped;
    std::optional<std::string> own_text;
    std::optional<std::vector<TextHighlight>> own_highlights;
    TextStyle::Resolved style;
    std::optional<float> wrap;
    std::size_t hash = 0;
    std::size_t bytes = 0;
    std::uint64_t frame = 0;  // the last frame that used it
    bool idle = false;        // in idle_, not recent_
    std::string_view text() const { return own_text ? std::string_view(*own_text) : std::string_view(shaped->text); }
    const std::vector<TextHighlight>& highlights() const {
      return own_highlights ? *own_highlights : shaped->highlights;
    }
    bool matches(const KeyView& k) const {
      return k.text == text() && k.style == style && k.wrap == wrap && k.highlights == highlights();
    }
  };
  using List = std::list<Entry>;
  // Keys are compared where they are kept: the index holds their hashes only.
  using Index = std::unordered_multimap<std::size_t, List::iterator>;
  // `holds_text`: the shape's text is the key's.
  void insert(const KeyView& key, std::shared_ptr<const ShapedText> shaped, bool holds_text);
  Index::iterator locate(const KeyView& key, std::size_t h);
  void mark_used(List::iterator entry);
  void erase(List& list, List::iterator it);

  Limits limits_;
  std::uint64_t frame_ = 0;
  List recent_;  // used by the current or the recent frames, most recent first
  List idle_;    // the others, most recent first
  Index index_;
  // Entries by what they hold, to find a shape's parts.
  std::unordered_map<const ShapedText*, List::iterator> by_shape_;
  std::size_t idle_bytes_ = 0;
};

}  // namespace kelvo_ui
