// Messages fold by their position ("message-<index>"): a change to the item
// list in front of a message moves its key with it.
#pragma once

#include <charconv>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_tui/app/timeline/model.hpp"

namespace kelvo_tui::app::timeline::folds {

inline constexpr std::string_view kMessageFoldKey = "message-";

// Every message key at an index of at least `from` moves by `delta` (items
// put in front: positive; an item removed before it: negative).
inline void move_message_keys(TranscriptFoldState& folds, std::size_t from, std::ptrdiff_t delta) {
  std::vector<std::pair<std::string, bool>> moved;
  for (auto it = folds.entries.begin(); it != folds.entries.end();) {
    const std::string_view key = it->first;
    std::size_t index = 0;
    if (key.starts_with(kMessageFoldKey)) {
      const char* end = key.data() + key.size();
      const auto [stop, error] = std::from_chars(key.data() + kMessageFoldKey.size(), end, index);
      if (error == std::errc() && stop == end && index >= from) {
        const auto to = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index) + delta);
        moved.emplace_back(std::string(kMessageFoldKey) + std::to_string(to), it->second);
        it = folds.entries.erase(it);
        continue;
      }
    }
    ++it;
  }
  for (auto& [key, expanded] : moved) folds.entries.insert_or_assign(std::move(key), expanded);
}

}  // namespace kelvo_tui::app::timeline::folds
