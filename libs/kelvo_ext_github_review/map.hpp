// Review findings as the body of one GitHub pull-request review: a markdown
// summary, an inline comment for each finding that lands on a changed line
// of the diff, and a summary section for those that cannot. No I/O: the same
// inputs give the same JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_github_review/backend.hpp"

namespace kelvo_ext_github_review {

// The new-side lines of one diff hunk, 1-based and inclusive.
struct HunkSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const HunkSpan&, const HunkSpan&) = default;
};

struct ReviewPayload {
  // {"commit_id", "event", "body", "comments"} in that order.
  kelvo_base::Json payload;
  std::uint64_t inline_comments = 0;
  std::vector<kelvo_api::review::ReviewPublishSkip> skipped;  // in the order the findings were taken
};

// `selected` picks findings by index, in its order (out-of-range indexes are
// dropped, repeats kept); none takes them all. `repo_root` is the absolute
// git top-level folder the findings' paths are made relative to.
ReviewPayload build_review_payload(const kelvo_api::review::ReviewOutput& output,
                                   const std::optional<std::vector<std::uint64_t>>& selected, std::string_view head_sha,
                                   std::string_view repo_root, const std::vector<PullRequestFile>& files,
                                   std::string_view event, kelvo_api::review::ReviewPriority min_priority);

// The finding's path relative to `root`, "/"-joined; none when it lies
// outside, would need "..", has a component that is not UTF-8 or is empty.
std::optional<std::string> relative_path(std::string_view path, std::string_view root);

// At most 60000 characters: a longer text keeps 59999 and gets "…".
std::string truncate_review_text(std::string_view text);

// "@@ -10,4 +12,6 @@ fn main" gives 12 to 17; a zero start or count, or no
// well-formed "+" range, gives none.
std::optional<HunkSpan> parse_hunk_header(std::string_view line);

}  // namespace kelvo_ext_github_review
