// A long reply drawn as several transcript rows of whole blocks: a frame
// builds and lays out only the rows in view, and a streamed delta measures
// again only the part it changed, not the whole reply.
#pragma once

#include <cstddef>
#include <vector>

#include "kelvo_desktop/markdown/markdown.hpp"

namespace kelvo_desktop::markdown::parts {

struct Part {
  std::size_t first_block = 0;
  std::size_t end_block = 0;
  // The selection's number of the part's first segment (segments count
  // across the whole message).
  std::size_t first_segment = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

// Below this weight a message stays one row.
inline constexpr std::size_t kSplitWeight = 4096;
// A part closes once its blocks weigh this much: about 20 lines of prose.
inline constexpr std::size_t kPartWeight = 1024;

// What a block costs to draw, roughly: its text and a share per block and
// table row.
std::size_t weight(const Block& block);

// The parts of a message's blocks, in order, covering all of them; one part
// when the message is light (or has no blocks).
std::vector<Part> split(const std::vector<Block>& blocks);

// Whether part `pa` of blocks `a` draws exactly as part `pb` of blocks `b`.
bool same_part(const std::vector<Block>& a, const Part& pa, const std::vector<Block>& b, const Part& pb);

}  // namespace kelvo_desktop::markdown::parts
