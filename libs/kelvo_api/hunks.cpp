#include "kelvo_api/hunks.hpp"

#include <algorithm>
#include <utility>

#include "kelvo_base/text.hpp"

namespace kelvo_api::plan_review {

PagedHunkDiff page_hunk_diff(HunkRecord hunk, std::uint64_t offset, std::uint64_t limit) {
  const std::uint64_t total = hunk.diff.size();
  const std::uint64_t start = std::min(offset, total);
  // A limit of "everything" (the largest count) must not wrap round to a
  // short page.
  const std::uint64_t reach = kelvo_base::saturating_add(start, limit);
  const std::uint64_t end = std::min(reach, total);

  PagedHunkDiff page;
  const auto first = hunk.diff.begin() + static_cast<std::ptrdiff_t>(start);
  const auto last = hunk.diff.begin() + static_cast<std::ptrdiff_t>(end);
  page.lines.assign(first, last);  // one allocation of exactly the page's size
  page.offset = start;
  page.limit = limit;
  page.total_lines = total;
  if (reach < total) page.next_offset = end;
  page.hunk = std::move(hunk);
  return page;
}

}  // namespace kelvo_api::plan_review
