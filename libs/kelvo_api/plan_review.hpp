// Plan review records: the user's checkpoint on a plan that the agent
// proposes before it changes the workspace.
//
// A review holds the plan as markdown and as steps, the user's comments (each
// anchored to the whole plan, a step, a line range of a file or a recorded
// hunk), the rewrites of the plan text, and its status. Reviews and their
// changes travel whole in the plan-review events, which are stored with the
// thread and folded by the user interfaces, so every form here is a stored
// and wire format. Keys are camelCase.
//
// The records check nothing beyond their JSON form: which status may follow
// which, and that a comment's reviewId names its review, is kept by the code
// that creates and changes reviews.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"
#include "kelvo_base/time.hpp"

namespace kelvo_api::plan_review {

enum class PlanReviewStatus : std::uint8_t {
  Drafted,
  AwaitingReview,  // a review that plan mode opens when it holds back a file-changing call starts here
  Rewritten,
  Approved,
  Executing,
  Completed,
  Rejected,
};
constexpr auto json_enum(kelvo_base::JsonTag<PlanReviewStatus>) {
  using S = PlanReviewStatus;
  return kelvo_base::enum_names<S>("PlanReviewStatus", {{S::Drafted, "drafted"},
                                                        {S::AwaitingReview, "awaitingReview"},
                                                        {S::Rewritten, "rewritten"},
                                                        {S::Approved, "approved"},
                                                        {S::Executing, "executing"},
                                                        {S::Completed, "completed"},
                                                        {S::Rejected, "rejected"}});
}

// The member's name, e.g. "AwaitingReview", for messages and logs.
std::string_view debug_name(PlanReviewStatus status) noexcept;
std::ostream& operator<<(std::ostream& out, PlanReviewStatus status);

struct PlanStep {
  std::string id;
  std::string title;
  std::optional<std::string> detail;
  bool completed = false;
  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanStep>) {
  using kelvo_base::field;
  return kelvo_base::record<PlanStep>("PlanStep", field("id", &PlanStep::id), field("title", &PlanStep::title),
                                      field("detail", &PlanStep::detail).skip_if_absent(),
                                      field("completed", &PlanStep::completed).with_default());
}

// ---------------------------------------------------------------------------
// What a comment refers to. Written externally tagged: the whole plan is the
// bare string "wholePlan", the others {"step": {"stepId": ...}} and so on.

// The plan as a whole.
struct WholePlan {
  friend bool operator==(const WholePlan&, const WholePlan&) = default;
};

// One step, by its PlanStep id.
struct Step {
  std::string step_id;
  friend bool operator==(const Step&, const Step&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Step>) {
  return kelvo_base::record<Step>("PlanCommentAnchor::Step", kelvo_base::field("stepId", &Step::step_id))
      .struct_variant();
}

// A file, or a line range of it. The line keys are always written, null when
// the lines are not given.
struct File {
  std::string path;
  std::optional<std::uint32_t> start_line;
  std::optional<std::uint32_t> end_line;
  friend bool operator==(const File&, const File&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<File>) {
  using kelvo_base::field;
  return kelvo_base::record<File>("PlanCommentAnchor::File", field("path", &File::path),
                                  field("startLine", &File::start_line), field("endLine", &File::end_line))
      .struct_variant();
}

// One recorded edit, by its HunkRecord id.
struct Hunk {
  std::string hunk_id;
  friend bool operator==(const Hunk&, const Hunk&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Hunk>) {
  return kelvo_base::record<Hunk>("PlanCommentAnchor::Hunk", kelvo_base::field("hunkId", &Hunk::hunk_id))
      .struct_variant();
}

using PlanCommentAnchor = std::variant<WholePlan, Step, File, Hunk>;
constexpr auto json_variant(kelvo_base::JsonTag<PlanCommentAnchor>) {
  return kelvo_base::externally_tagged<PlanCommentAnchor>("PlanCommentAnchor", {"wholePlan", "step", "file", "hunk"});
}

// ---------------------------------------------------------------------------

struct PlanComment {
  std::string id;
  std::string review_id;  // the PlanReview that holds the comment
  PlanCommentAnchor anchor;
  std::string body;
  kelvo_base::DateTime created_at;
  friend bool operator==(const PlanComment&, const PlanComment&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanComment>) {
  using kelvo_base::field;
  return kelvo_base::record<PlanComment>("PlanComment", field("id", &PlanComment::id),
                                         field("reviewId", &PlanComment::review_id),
                                         field("anchor", &PlanComment::anchor), field("body", &PlanComment::body),
                                         field("createdAt", &PlanComment::created_at));
}

// A new text for the plan, proposed or applied in a review.
struct PlanRewrite {
  std::string id;
  std::string review_id;  // the PlanReview that holds the rewrite
  std::string replacement_markdown;
  kelvo_base::DateTime created_at;
  friend bool operator==(const PlanRewrite&, const PlanRewrite&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanRewrite>) {
  using kelvo_base::field;
  return kelvo_base::record<PlanRewrite>("PlanRewrite", field("id", &PlanRewrite::id),
                                         field("reviewId", &PlanRewrite::review_id),
                                         field("replacementMarkdown", &PlanRewrite::replacement_markdown),
                                         field("createdAt", &PlanRewrite::created_at));
}

// One plan under review. The three lists are always written, [] when empty,
// and read as empty when missing.
struct PlanReview {
  std::string id;
  std::string thread_id;  // the thread that owns the review
  std::string turn_id;    // the turn in which the plan was proposed
  PlanReviewStatus status = PlanReviewStatus::Drafted;
  std::string title;
  std::string markdown;  // the plan as markdown
  std::vector<PlanStep> steps;
  std::vector<PlanComment> comments;
  std::vector<PlanRewrite> rewrites;
  kelvo_base::DateTime created_at;
  kelvo_base::DateTime updated_at;
  friend bool operator==(const PlanReview&, const PlanReview&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<PlanReview>) {
  using kelvo_base::field;
  return kelvo_base::record<PlanReview>(
      "PlanReview", field("id", &PlanReview::id), field("threadId", &PlanReview::thread_id),
      field("turnId", &PlanReview::turn_id), field("status", &PlanReview::status),
      field("title", &PlanReview::title), field("markdown", &PlanReview::markdown),
      field("steps", &PlanReview::steps).with_default(), field("comments", &PlanReview::comments).with_default(),
      field("rewrites", &PlanReview::rewrites).with_default(), field("createdAt", &PlanReview::created_at),
      field("updatedAt", &PlanReview::updated_at));
}

}  // namespace kelvo_api::plan_review
