// What an external agent backend shows in the terminal UI beside the
// conversation: keyed status texts, keyed widgets of a few lines, the window
// title and its queue counts. Every text is cleaned of control characters
// and bounded before it is stored, so drawing, measuring and the title
// sequence only ever see plain text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_api/backend/queue.hpp"
#include "kelvo_api/backend/ui.hpp"
#include "kelvo_term/widgets/paragraph.hpp"
#include "kelvo_tui/app/theme.hpp"

namespace kelvo_term {
class Backend;
}

namespace kelvo_tui::app::backend_ui {

// Bounds, in characters (Unicode scalar values) after cleaning.
inline constexpr std::size_t kMaxKeys = 16;
inline constexpr std::size_t kMaxWidgetLines = 4;
inline constexpr std::size_t kKeyChars = 128;
inline constexpr std::size_t kNoticeChars = 2048;
inline constexpr std::size_t kStatusChars = 80;
inline constexpr std::size_t kWidgetLineChars = 240;
inline constexpr std::size_t kTitleChars = 160;

// The title written when the backend has none.
inline constexpr std::string_view kDefaultTitle = "Kelvo";

// Drops every C0 and C1 control (U+0000-U+001F, U+007F-U+009F, line feed and
// tab included) and keeps the first `maximum` characters of the rest. A
// malformed UTF-8 byte becomes U+FFFD, so no stray byte reaches the terminal.
std::string plain_text(std::string_view text, std::size_t maximum);
// The same with no bound, keeping line feeds and tabs (composer text).
std::string composer_plain_text(std::string_view text);

struct Widget {
  kelvo_api::backend::ui::BackendWidgetPlacement placement{};
  std::vector<std::string> lines;
  friend bool operator==(const Widget&, const Widget&) = default;
};

template <typename V>
using KeyedMap = std::map<std::string, V, std::less<>>;

// Sets (a value) or removes (none) one entry under the cleaned key. An empty
// key changes nothing; a full map takes a new key only once one is removed.
template <typename V>
void update_key(KeyedMap<V>& map, std::string_view key, std::optional<V> value) {
  std::string cleaned = plain_text(key, kKeyChars);
  if (cleaned.empty()) return;
  if (!value) {
    map.erase(cleaned);
    return;
  }
  if (auto found = map.find(cleaned); found != map.end()) {
    found->second = std::move(*value);
  } else if (map.size() < kMaxKeys) {
    map.emplace(std::move(cleaned), std::move(*value));
  }
}

struct QueueState {
  std::string turn_id;
  kelvo_api::backend::queue::BackendQueueCounts counts;
  friend bool operator==(const QueueState&, const QueueState&) = default;
};

class BackendUiState {
 public:
  std::optional<std::string> title;          // cleaned, never empty
  std::optional<std::string> applied_title;  // last written; none for the default
  std::optional<QueueState> queue;
  KeyedMap<std::string> statuses;
  KeyedMap<Widget> widgets;

  // Forgets what the backend supplied; the title written stays recorded, so
  // the next flush puts the default title back.
  void reset();
  // Writes ESC ] 0 ; <title> BEL and flushes when the title changed since the
  // last write; true when it wrote. A write or flush error propagates
  // (kelvo_base::Error) and leaves applied_title, so the next call retries.
  bool flush_title(kelvo_term::Backend& out);
  // The lines of the widgets of one placement in key order, at most
  // min(budget, 4), in the theme's subtle colour; and how many.
  std::pair<kelvo_term::Paragraph, std::uint16_t> widget(kelvo_api::backend::ui::BackendWidgetPlacement placement,
                                                         const Theme& theme, std::uint16_t budget) const;
  // The rows widget() would draw, without building the paragraph.
  std::uint16_t widget_height(kelvo_api::backend::ui::BackendWidgetPlacement placement, std::uint16_t budget) const;
  // The desktop's lines: every widget line (both placements) in key order,
  // then every status text in key order.
  std::vector<std::string> native_widgets() const;
  // "Pi queue: <s> steering, <f> follow-up" while the queue belongs to the
  // active turn and holds anything; none otherwise.
  std::optional<std::string> queue_line(const std::optional<std::string>& active_turn_id) const;
};

}  // namespace kelvo_tui::app::backend_ui
