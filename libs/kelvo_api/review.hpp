// Code review records: what a review examines, the findings it ends with and
// how its result is delivered.
//
// The model that runs a review is asked to answer with the JSON form of
// ReviewOutput, and the runtime reads that answer with the readers here; the
// same forms are stored in the review events and sent to clients, so they
// are a model answer format and a stored and wire format at once. Keys are
// camelCase.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo_base/json_record.hpp"

namespace kelvo_api::review {

namespace detail {
// A path is written as text; one that is not valid UTF-8 cannot be written.
kelvo_base::Json write_path_text(const std::string& path);
// Confidence scores: a value that is not finite is written as null, so it
// reads back as none.
kelvo_base::Json write_score(const std::optional<float>& score);
}  // namespace detail

// ---------------------------------------------------------------------------
// What a review examines. Written internally tagged by "kind":
//   {"kind":"uncommittedChanges"}, {"kind":"baseBranch","branch":"main"}, ...

// The workspace's uncommitted changes.
struct UncommittedChanges {
  friend bool operator==(const UncommittedChanges&, const UncommittedChanges&) = default;
};

// The changes since the merge base with a branch.
struct BaseBranch {
  std::string branch;
  friend bool operator==(const BaseBranch&, const BaseBranch&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<BaseBranch>) {
  return kelvo_base::record<BaseBranch>("ReviewTarget::BaseBranch", kelvo_base::field("branch", &BaseBranch::branch))
      .struct_variant();
}

// One commit.
struct Commit {
  std::string sha;
  std::optional<std::string> title;
  friend bool operator==(const Commit&, const Commit&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Commit>) {
  using kelvo_base::field;
  return kelvo_base::record<Commit>("ReviewTarget::Commit", field("sha", &Commit::sha),
                                    field("title", &Commit::title).skip_if_absent())
      .struct_variant();
}

// Whatever the user describes.
struct Custom {
  std::string instructions;
  friend bool operator==(const Custom&, const Custom&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<Custom>) {
  return kelvo_base::record<Custom>("ReviewTarget::Custom", kelvo_base::field("instructions", &Custom::instructions))
      .struct_variant();
}

using ReviewTarget = std::variant<UncommittedChanges, BaseBranch, Commit, Custom>;
constexpr auto json_variant(kelvo_base::JsonTag<ReviewTarget>) {
  return kelvo_base::internally_tagged<ReviewTarget>("ReviewTarget", "kind",
                                                     {"uncommittedChanges", "baseBranch", "commit", "custom"});
}

// ---------------------------------------------------------------------------
// Findings

// P0 is the most urgent. The JSON reader takes exactly "p0" to "p3";
// parse_review_priority is the lenient reader for text people write.
enum class ReviewPriority : std::uint8_t { P0, P1, P2, P3 };
constexpr auto json_enum(kelvo_base::JsonTag<ReviewPriority>) {
  using P = ReviewPriority;
  return kelvo_base::enum_names<P>("ReviewPriority", {{P::P0, "p0"}, {P::P1, "p1"}, {P::P2, "p2"}, {P::P3, "p3"}});
}

// The text that user interfaces and publishers show: the JSON string, "p1"
// (lower case).
std::string_view display_text(ReviewPriority priority) noexcept;
std::ostream& operator<<(std::ostream& out, ReviewPriority priority);

// Reads a priority written by a person (a configuration setting): white space
// around it is ignored and so is the case of the letter, so " P1 " reads as
// P1; anything but the four two-letter names is none.
std::optional<ReviewPriority> parse_review_priority(std::string_view text);

struct ReviewLineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ReviewLineRange&, const ReviewLineRange&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewLineRange>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewLineRange>("ReviewLineRange", field("start", &ReviewLineRange::start),
                                             field("end", &ReviewLineRange::end));
}

struct ReviewCodeLocation {
  std::string absolute_file_path;
  ReviewLineRange line_range;
  friend bool operator==(const ReviewCodeLocation&, const ReviewCodeLocation&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewCodeLocation>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewCodeLocation>(
      "ReviewCodeLocation",
      field("absoluteFilePath", &ReviewCodeLocation::absolute_file_path)
          .with_codec(&detail::write_path_text, &kelvo_base::from_json<std::string>),
      field("lineRange", &ReviewCodeLocation::line_range));
}

struct ReviewFinding {
  std::string title;  // one line; may begin with a priority tag such as "[P1]"
  std::string body;
  std::optional<float> confidence_score;
  ReviewPriority priority = ReviewPriority::P2;
  ReviewCodeLocation code_location;

  // The title to show: a view into `title` without its surrounding white
  // space and without a leading priority tag ("[P0]" to "[P3]", either case,
  // spaces allowed inside the brackets). Titles whose bracket holds anything
  // else are kept whole.
  std::string_view display_title() const noexcept;

  friend bool operator==(const ReviewFinding&, const ReviewFinding&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewFinding>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewFinding>(
      "ReviewFinding", field("title", &ReviewFinding::title), field("body", &ReviewFinding::body),
      field("confidenceScore", &ReviewFinding::confidence_score)
          .skip_if_absent()
          .with_codec(&detail::write_score, &kelvo_base::from_json<std::optional<float>>),
      field("priority", &ReviewFinding::priority).with_default(),
      field("codeLocation", &ReviewFinding::code_location));
}

// The result of one review. Every key may be missing (an empty object is an
// output without findings or verdict), in the array form too.
struct ReviewOutput {
  std::vector<ReviewFinding> findings;
  std::optional<std::string> overall_correctness;  // the verdict on the whole change, in words
  std::optional<std::string> overall_explanation;
  std::optional<float> overall_confidence_score;
  friend bool operator==(const ReviewOutput&, const ReviewOutput&) = default;
};
constexpr auto json_record(kelvo_base::JsonTag<ReviewOutput>) {
  using kelvo_base::field;
  return kelvo_base::record<ReviewOutput>(
      "ReviewOutput", field("findings", &ReviewOutput::findings).with_default(),
      field("overallCorrectness", &ReviewOutput::overall_correctness).skip_if_absent().with_default(),
      field("overallExplanation", &ReviewOutput::overall_explanation).skip_if_absent().with_default(),
      field("overallConfidenceScore", &ReviewOutput::overall_confidence_score)
          .skip_if_absent()
          .with_default()
          .with_codec(&detail::write_score, &kelvo_base::from_json<std::optional<float>>));
}

// How a started review hands back its result: in the answer to the start
// request (which may also publish it), or only through the completed event.
enum class ReviewDelivery : std::uint8_t { Inline, Detached };
constexpr auto json_enum(kelvo_base::JsonTag<ReviewDelivery>) {
  return kelvo_base::enum_names<ReviewDelivery>(
      "ReviewDelivery", {{ReviewDelivery::Inline, "inline"}, {ReviewDelivery::Detached, "detached"}});
}

}  // namespace kelvo_api::review
