// Clickable links in the timeline. Renderers register each link target and
// hide its number in the underline colour of the link's spans (n as
// RGB(n >> 16, n >> 8 & 0xFF, n & 0xFF)), so the number survives wrapping,
// styling and cutting into frame cells without extra data in the spans.
// After a frame is drawn, `LinkTargets::extract` finds the tagged cells,
// restores their underline colour and records where each link sits;
// `LinkHits::encode_osc8` then marks those cells as OSC 8 hyperlinks and
// `LinkHits::clicked` answers which link a Ctrl or Super click hit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_term/buffer.hpp"
#include "kelvo_term/event.hpp"
#include "kelvo_term/style.hpp"

namespace kelvo_tui::app::timeline {

// One target string shared by the render cache, the frame result and hits.
using SharedUrl = std::shared_ptr<const std::string>;

// The underline colour that carries link number `number` (1 to
// LinkTargets::kCapacity).
kelvo_term::Color link_tag(std::size_t number);
// The link number an underline colour carries, or nothing (0 never tags).
std::optional<std::size_t> link_number(const kelvo_term::Color& color);

// Whether `url` may become a link target: "https://", "http://" or
// "mailto:" followed by at least one more character, and no white space,
// no control character and no malformed UTF-8, so that nothing in it can
// end or extend the terminal's hyperlink sequence.
bool is_link_target(std::string_view url);

struct LinkHit {
  SharedUrl url;
  std::size_t index = 0;   // position in LinkTargets
  std::uint16_t start = 0;  // first column
  std::uint16_t end = 0;    // column after the last
  std::uint16_t row = 0;
  friend bool operator==(const LinkHit&, const LinkHit&) = default;
};

// Where the links of the last frame are on screen, in reading order; the
// cells of one link on one row make one hit.
struct LinkHits {
  std::vector<LinkHit> hits;

  void clear() { hits.clear(); }
  // Marks each hit's cells as a hyperlink to its target in the buffer's
  // link table, which the terminal writes as OSC 8 around them.
  void encode_osc8(kelvo_term::Buffer& buffer) const;
  // The target under a left-button press with Control or Super held;
  // null for any other event or a press beside every link.
  SharedUrl clicked(const kelvo_term::MouseEvent& event) const;
};

// The link targets of a rendered timeline; target p has link number p + 1.
class LinkTargets {
 public:
  // The largest number the 24 bits of a tag can hold.
  static constexpr std::size_t kCapacity = 0xFFFFFF;

  // `style` with the tag of `url`, now registered as a new target; `style`
  // unchanged when `url` is not a link target or the table is full.
  kelvo_term::Style tag_url(std::string_view url, const kelvo_term::Style& style);
  // Keeps the first `count` targets.
  void truncate(std::size_t count);
  // Adds the targets of `other` from position `from` on after these.
  void append_from(const LinkTargets& other, std::size_t from);
  // Rebuilds `hits` from the tagged cells of `area`, resetting their
  // underline colour. A tag past the last target is left alone.
  void extract(kelvo_term::Buffer& buffer, kelvo_term::Rect area, LinkHits& hits) const;

  std::size_t size() const { return targets_.size(); }
  bool empty() const { return targets_.empty(); }
  const SharedUrl& operator[](std::size_t i) const { return targets_[i]; }

 private:
  std::vector<SharedUrl> targets_;
};

}  // namespace kelvo_tui::app::timeline
