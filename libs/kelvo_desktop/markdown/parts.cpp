/*
 * Groups a message's blocks into consecutive parts by weight without cutting a block. split sums
 * the weights first, and only a total of at least kSplitWeight reaches the loop that closes parts.
 * same_part then compares two parts block by block.
 */
#include "kelvo_desktop/markdown/parts.hpp"

#include <algorithm>

#include "kelvo_desktop/markdown/selection.hpp"

namespace kelvo_desktop::markdown::parts {

namespace {
constexpr std::size_t kBlockShare = 64;
}  // namespace

std::size_t weight(const Block& block) {
  std::size_t w = kBlockShare + block.text.size();
  if (const auto* table = std::get_if<kind::Table>(&block.kind)) {
    for (const auto& row : table->rows) {
      w += kBlockShare;
      for (const Block& cell : row) w += cell.text.size();
    }
  }
  return w;
}

std::vector<Part> split(const std::vector<Block>& blocks) {
  std::size_t total = 0;
  for (const Block& b : blocks) total += weight(b);
  if (total < kSplitWeight) return {Part{0, blocks.size(), 0}};
  std::vector<Part> out;
  Part part;
  std::size_t segment = 0;
  std::size_t load = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    load += weight(blocks[i]);
    segment += selection::segments(blocks[i]);
    // The block that reaches the limit stays in the part, so weights of 1000 and 100 close it at
    // 1100. The last block closes whatever remains.
    if (load >= kPartWeight || i + 1 == blocks.size()) {
      part.end_block = i + 1;
      out.push_back(part);
      part = Part{i + 1, i + 1, segment};
      load = 0;
    }
  }
  return out;
}

bool same_part(const std::vector<Block>& a, const Part& pa, const std::vector<Block>& b, const Part& pb) {
  // Equal parts also share first_segment, so identical blocks numbered differently do not match.
  if (pa != pb || pa.end_block > a.size() || pb.end_block > b.size()) return false;
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(pa.first_block),
                    a.begin() + static_cast<std::ptrdiff_t>(pa.end_block),
                    b.begin() + static_cast<std::ptrdiff_t>(pb.first_block));
}

}  // namespace kelvo_desktop::markdown::parts
