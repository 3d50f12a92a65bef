// How a transcript row looks, decided from its message alone, and how the
// list follows a new snapshot. The views draw from these; nothing here
// knows the toolkit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kelvo_desktop/conversation/message.hpp"

namespace kelvo_desktop::conversation {

inline constexpr float kReadingWidth = 736;
inline constexpr float kCompactHeight = 330;
inline constexpr float kEstimatedRowHeight = 74;
// The dock shows at most this many of the event log's lines.
inline constexpr std::size_t kEventLogLines = 5;

enum class Body : std::uint8_t { Markdown, Plain, Tools };

struct RowLook {
  bool user = false;    // the user's own words: a bubble at the end of the row
  bool header = false;  // the role's name above the body
  Body body = Body::Plain;
  friend bool operator==(const RowLook&, const RowLook&) = default;
};
RowLook row_look(const Message& message);

struct RowPadding {
  float top = 0;
  float bottom = 0;
  friend bool operator==(const RowPadding&, const RowPadding&) = default;
};
// User rows get 8 px above and below; the first other row 8 px above unless
// older history or something else stands over it.
RowPadding row_padding(bool user, std::size_t index, bool flush_first);

// The width rows are laid out at in a conversation column this wide.
float content_width(float conversation_width);

// The first index where the two transcripts differ (a message replaced by
// a new record counts as changed); the shorter length when one is a prefix.
std::size_t first_changed(const std::vector<SharedMessage>& before, const std::vector<SharedMessage>& after);

// The activity line shows unless the session is idle and says "Ready".
bool activity_wanted(bool animated, std::string_view status);

// A thread whose turn was cut off when its app server stopped comes back
// saying it needs recovery. While it says so and nothing runs: the words
// under the status that tell what happened and what to do, and the last
// prompt (the one whose turn it was), which its row marks.
std::optional<std::string_view> recovery_advice(std::string_view status, bool working);
std::optional<std::size_t> interrupted_prompt(const std::vector<SharedMessage>& messages, std::string_view status,
                                              bool working);
inline constexpr std::string_view kInterruptedMark = "Interrupted turn";

}  // namespace kelvo_desktop::conversation
