// The known word nearest to a mistyped one, for "did you mean" hints
// (defined in config_toml.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_config {

// The candidate closest to `word` by edits (insertions, deletions,
// substitutions and swaps of two neighbours), when it is close enough to be
// a slip of the keyboard: at most 1 edit for words of up to 4 letters, 2 up
// to 8, else 3. The first of equally close candidates wins.
std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string_view>& candidates);

}  // namespace kelvo_config
