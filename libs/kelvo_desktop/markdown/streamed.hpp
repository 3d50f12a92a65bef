// The parse of a message that grows at its end, as a streamed reply does,
// made from the parse of its previous text: the blocks that the new text
// can no longer change are kept, and only the rest is parsed again. The
// result is always what `markdown::parse` gives for the whole text.
//
//   streamed::Resume resume;
//   auto blocks = streamed::parse(text, accent, resume, &previous);
//   // later, with previous = {text, blocks, resume}
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "kelvo_desktop/markdown/markdown.hpp"

namespace kelvo_desktop::markdown::streamed {

// Where a parse can be taken up by a later text that begins as its text did.
//
// `block_cut` starts a line that follows a blank line with every container,
// fence and HTML block closed, and that cannot continue a list: the text
// before it folds into `settled` blocks whatever follows. `line_cut`, when
// set, starts a later line of the plain paragraph that begins at
// `block_cut` (lines of letters and safe punctuation only, so no inline
// span can reach across it); the paragraph's text, runs and links up to
// that line are its first `paragraph_*` of each.
struct Resume {
  bool usable = false;
  model::Rgba accent;
  std::size_t block_cut = 0;
  std::size_t settled = 0;
  std::size_t line_cut = 0;  // 0: none
  std::size_t paragraph_text = 0;
  std::size_t paragraph_runs = 0;
  std::size_t paragraph_links = 0;
};

struct Previous {
  std::string_view text;
  const std::vector<Block>& blocks;
  const Resume& resume;
};

// The blocks of `text`, reusing `previous` where the text begins as its
// did; `resume` is set for the next call.
std::vector<Block> parse(std::string_view text, model::Rgba accent, Resume& resume,
                         const Previous* previous = nullptr);

}  // namespace kelvo_desktop::markdown::streamed
