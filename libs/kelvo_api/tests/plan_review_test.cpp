/*
 * Checks how a plan review, with its steps, comments, anchors and rewrites, is written to JSON and
 * read back. One fully populated review is compared with its exact text, and shorter inputs then
 * show which keys have defaults and which are required. Comment anchors get tables of their own,
 * since they are a variant with several accepted spellings but one written form. Refusals are
 * compared by message, in most cases in full.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "kelvo_api/plan_review.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::plan_review {
namespace {

using kelvo_base::DateTime;
using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// Seconds count from the Unix epoch and give a UTC time: 1714557600 is written as
// 2024-05-01T10:00:00Z.
DateTime at(std::int64_t seconds, std::uint32_t nanos = 0) { return DateTime::from_unix(seconds, nanos); }

// Fills every list and uses both states of the optional step detail, so the exact-text test covers
// written and omitted keys at once. Changing a value here means changing the expected JSON below
// as well.
PlanReview full_review() {
  PlanReview r;
  r.id = "pr-1";
  r.thread_id = "t-1";
  r.turn_id = "turn-1";
  r.status = PlanReviewStatus::AwaitingReview;
  r.title = "Refactor loader";
  r.markdown = "# Plan\n1. Split";
  r.steps = {PlanStep{"s1", "Split", "into two files", true}, PlanStep{"s2", "Test", std::nullopt, false}};
  // One comment for each anchor alternative, a second or so apart so that swapped entries would
  // show up.
  r.comments = {
      PlanComment{"c1", "pr-1", WholePlan{}, "Looks fine", at(1714557600)},
      PlanComment{"c2", "pr-1", Step{"s2"}, "Which tests?", at(1714557601, 500'000'000)},
      PlanComment{"c3", "pr-1", File{"src/a.cpp", 3, 9}, "Mind this", at(1714557602)},
      PlanComment{"c4", "pr-1", Hunk{"h-7"}, "Undo this", at(1714557603)},
  };
  r.rewrites = {PlanRewrite{"w1", "pr-1", "# Plan v2", at(1714557604)}};
  r.created_at = at(1714557600);
  // A fraction is written without trailing zeros: 120'000'000 nanoseconds become .12, and the
  // 500'000'000 above become .5.
  r.updated_at = at(1714557604, 120'000'000);
  return r;
}

TEST(PlanReview, WritesEveryKeyInOrderAndReadsBack) {
  const PlanReview review = full_review();
  const std::string written = to_json_string(review);
  // The second step has no detail key because its detail is unset. The whole-plan anchor is a
  // plain string, while the other anchors are objects with one key naming the alternative.
  EXPECT_EQ(written,
            R"({"id":"pr-1","threadId":"t-1","turnId":"turn-1","status":"awaitingReview","title":"Refactor loader",)"
            R"("markdown":"# Plan\n1. Split",)"
            R"("steps":[{"id":"s1","title":"Split","detail":"into two files","completed":true},)"
            R"({"id":"s2","title":"Test","completed":false}],)"
            R"("comments":[{"id":"c1","reviewId":"pr-1","anchor":"wholePlan","body":"Looks fine",)"
            R"("createdAt":"2024-05-01T10:00:00Z"},)"
            R"({"id":"c2","reviewId":"pr-1","anchor":{"step":{"stepId":"s2"}},"body":"Which tests?",)"
            R"("createdAt":"2024-05-01T10:00:01.5Z"},)"
            R"({"id":"c3","reviewId":"pr-1","anchor":{"file":{"path":"src/a.cpp","startLine":3,"endLine":9}},)"
            R"("body":"Mind this","createdAt":"2024-05-01T10:00:02Z"},)"
            R"({"id":"c4","reviewId":"pr-1","anchor":{"hunk":{"hunkId":"h-7"}},"body":"Undo this",)"
            R"("createdAt":"2024-05-01T10:00:03Z"}],)"
            R"("rewrites":[{"id":"w1","reviewId":"pr-1","replacementMarkdown":"# Plan v2",)"
            R"("createdAt":"2024-05-01T10:00:04Z"}],)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:04.12Z"})");
  EXPECT_EQ(from_json_text<PlanReview>(written), review);
  // Going through the JSON value first must give the same text, so key order has to survive that
  // intermediate form.
  EXPECT_EQ(to_json_string(kelvo_base::to_json(review)), written);

  // A copy owns its lists: changing it leaves the original as it was.
  PlanReview copy = review;
  copy.steps[0].title = "changed";
  copy.comments.pop_back();
  EXPECT_EQ(review.steps[0].title, "Split");
  EXPECT_EQ(review.comments.size(), 4u);
}

// Lists are handled unevenly on purpose of this check: absent on input is fine, yet the output
// shows them as [].
TEST(PlanReview, EmptyListsAreWrittenAndMissingListsReadAsEmpty) {
  const std::string minimal =
      R"({"id":"pr","threadId":"t","turnId":"u","status":"drafted","title":"T","markdown":"",)"
      R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00+02:00","extra":{"x":1}})";
  const PlanReview review = from_json_text<PlanReview>(minimal);
  EXPECT_TRUE(review.steps.empty());
  EXPECT_TRUE(review.comments.empty());
  EXPECT_TRUE(review.rewrites.empty());
  // The offset is kept instead of being converted to UTC: +02:00 is 120 minutes and is written
  // back unchanged. This also puts updatedAt two hours before createdAt as an instant, and the
  // reader accepts that order.
  EXPECT_EQ(review.updated_at.offset_minutes(), 120);
  EXPECT_EQ(to_json_string(review),
            R"({"id":"pr","threadId":"t","turnId":"u","status":"drafted","title":"T","markdown":"",)"
            R"("steps":[],"comments":[],"rewrites":[],)"
            R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00+02:00"})");
}

TEST(PlanReview, StepDefaults) {
  // A null detail reads as unset, a left-out completed reads as false, and the unknown note is
  // dropped.
  const PlanStep step = from_json_text<PlanStep>(R"({"title":"Do it","id":"s","detail":null,"note":"?"})");
  EXPECT_EQ(step, (PlanStep{"s", "Do it", std::nullopt, false}));
  EXPECT_EQ(to_json_string(step), R"({"id":"s","title":"Do it","completed":false})");
}

TEST(PlanReview, AnchorForms) {
  struct Case {
    const char* name;
    const char* text;
    PlanCommentAnchor anchor;
    const char* written;
  };
  // Different spellings lead to one written form: {"wholePlan":null} comes back as the bare
  // string, and the array ["a.rs",1,2] is read by position as path, start and end. Unset line
  // numbers are written as null, unlike an unset step detail, whose key is left out.
  const Case cases[] = {
      {"whole plan", R"("wholePlan")", WholePlan{}, R"("wholePlan")"},
      {"whole plan with null", R"({"wholePlan":null})", WholePlan{}, R"("wholePlan")"},
      {"step", R"({"step":{"stepId":"s1"}})", Step{"s1"}, R"({"step":{"stepId":"s1"}})"},
      {"file without lines", R"({"file":{"path":"a.rs"}})", File{"a.rs", std::nullopt, std::nullopt},
       R"({"file":{"path":"a.rs","startLine":null,"endLine":null}})"},
      {"file with start only", R"({"file":{"startLine":4,"path":"a.rs","endLine":null}})", File{"a.rs", 4, std::nullopt},
       R"({"file":{"path":"a.rs","startLine":4,"endLine":null}})"},
      {"file as array", R"({"file":["a.rs",1,2]})", File{"a.rs", 1, 2},
       R"({"file":{"path":"a.rs","startLine":1,"endLine":2}})"},
      {"hunk", R"({"hunk":{"hunkId":"h1","other":true}})", Hunk{"h1"}, R"({"hunk":{"hunkId":"h1"}})"},
  };
  for (const Case& c : cases) {
    const PlanCommentAnchor anchor = from_json_text<PlanCommentAnchor>(c.text);
    EXPECT_EQ(anchor, c.anchor) << c.name;
    EXPECT_EQ(to_json_string(anchor), c.written) << c.name;
    // Reads the normalised text rather than the input, so the written form is shown to be accepted
    // too.
    EXPECT_EQ(from_json_text<PlanCommentAnchor>(c.written), c.anchor) << c.name;
  }
}

TEST(PlanReview, ReaderRefusals) {
  // Leaves the object open after a trailing comma and has no status, so each row can add its own.
  // The rows that use both pieces put times last and close the brace.
  const std::string head = R"({"id":"pr","threadId":"t","turnId":"u","title":"T","markdown":"m",)";
  const std::string times = R"("createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z")";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // In array form the reported length is the position where reading stopped. The review array has
  // six entries, but steps, comments and rewrites default to empty, so the first entry that can't
  // be filled is createdAt at index 9. A step array of two stops at detail, index 2, though the
  // object form may leave detail out. A list may be absent but not null.
  const Case cases[] = {
      {"no updatedAt", head + R"("status":"drafted","createdAt":"2024-05-01T10:00:00Z"})", "missing field `updatedAt`"},
      {"no status", head + times + "}", "missing field `status`"},
      {"status case", head + R"("status":"AwaitingReview",)" + times + "}",
       "unknown variant `AwaitingReview`, expected one of `drafted`, `awaitingReview`, `rewritten`, `approved`, "
       "`executing`, `completed`, `rejected`"},
      {"status twice", head + R"("status":"drafted","status":"approved",)" + times + "}", "duplicate field `status`"},
      {"steps not a list", head + R"("status":"drafted","steps":{},)" + times + "}",
       "invalid type: map, expected a sequence"},
      {"step not an object", head + R"("status":"drafted","steps":["s"],)" + times + "}",
       "invalid type: string \"s\", expected struct PlanStep"},
      {"step array too short", head + R"("status":"drafted","steps":[["s","t"]],)" + times + "}",
       "invalid length 2, expected struct PlanStep with 4 elements"},
      {"review array too short", R"(["pr","t","u","drafted","T","m"])",
       "invalid length 9, expected struct PlanReview with 11 elements"},
      {"step without title", head + R"("status":"drafted","steps":[{"id":"s"}],)" + times + "}",
       "missing field `title`"},
      {"null where a list goes", head + R"("status":"drafted","rewrites":null,)" + times + "}",
       "invalid type: null, expected a sequence"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<PlanReview>(c.text), c.error) << c.name;

  // rfind with start 0 returns 0 only if the text begins with the phrase, so the rest of the
  // message is left open.
  EXPECT_EQ(read_error<PlanReview>(head + R"("status":"drafted","createdAt":"yesterday","updatedAt":"x"})")
                .rfind("invalid date-time", 0),
            0u);
}

TEST(PlanReview, CommentAndAnchorRefusals) {
  // A comment whose anchor is the given JSON text.
  const auto comment = [](const char* anchor) {
    // The std::string has to come first, since + can't join two plain character pointers. The
    // anchor goes in unquoted, so callers pass complete JSON, including the quotes of a string.
    return std::string(R"({"id":"c","reviewId":"r","anchor":)") + anchor +
           R"(,"body":"b","createdAt":"2024-05-01T10:00:00Z"})";
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // An anchor object must have exactly one key, and names are case-sensitive. A bare "step" is
  // refused because that alternative needs a payload, and {"wholePlan":{}} because that one takes
  // none. A file given as an array needs all three entries, whereas the object form needs just the
  // path. Line numbers are unsigned 32-bit, so -1 is refused.
  const Case cases[] = {
      {"step as a bare string", comment(R"("step")"), "invalid type: unit variant, expected struct variant"},
      {"anchor name case", comment(R"("WholePlan")"),
       "unknown variant `WholePlan`, expected one of `wholePlan`, `step`, `file`, `hunk`"},
      {"whole plan with fields", comment(R"({"wholePlan":{}})"),
       "invalid type: map, expected unit variant PlanCommentAnchor::wholePlan"},
      {"step without id", comment(R"({"step":{}})"), "missing field `stepId`"},
      {"step payload kind", comment(R"({"step":5})"),
       "invalid type: integer `5`, expected struct variant PlanCommentAnchor::Step"},
      {"file array short", comment(R"({"file":["a"]})"),
       "invalid length 1, expected struct variant PlanCommentAnchor::File with 3 elements"},
      {"file without path", comment(R"({"file":{"startLine":1}})"), "missing field `path`"},
      {"negative line", comment(R"({"file":{"path":"a","startLine":-1}})"), "invalid value: integer `-1`, expected u32"},
      {"two anchors", comment(R"({"step":{"stepId":"s"},"hunk":{"hunkId":"h"}})"),
       "invalid value: map, expected map with a single key"},
      {"no anchor", R"({"id":"c","reviewId":"r","body":"b","createdAt":"2024-05-01T10:00:00Z"})",
       "missing field `anchor`"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<PlanComment>(c.text), c.error) << c.name;
}

TEST(PlanReview, StatusNamesAndDebugText) {
  struct Case {
    PlanReviewStatus status;
    const char* json;
    const char* debug;
  };
  // Each status has two names: JSON starts with a lowercase letter, the stream output with a
  // capital. The reader takes the JSON spelling, as the refusal of "AwaitingReview" above shows.
  const Case cases[] = {
      {PlanReviewStatus::Drafted, "\"drafted\"", "Drafted"},
      {PlanReviewStatus::AwaitingReview, "\"awaitingReview\"", "AwaitingReview"},
      {PlanReviewStatus::Rewritten, "\"rewritten\"", "Rewritten"},
      {PlanReviewStatus::Approved, "\"approved\"", "Approved"},
      {PlanReviewStatus::Executing, "\"executing\"", "Executing"},
      {PlanReviewStatus::Completed, "\"completed\"", "Completed"},
      {PlanReviewStatus::Rejected, "\"rejected\"", "Rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_json_string(c.status), c.json);
    EXPECT_EQ(from_json_text<PlanReviewStatus>(c.json), c.status);
    // A fresh stream for each row; a shared one would pile up the names of earlier rows.
    std::ostringstream out;
    out << c.status;
    EXPECT_EQ(out.str(), c.debug);
  }
}

TEST(PlanReview, TimestampThatRfc3339CannotHoldIsNotWritten) {
  // Built outside the throw check, so making the time value has to succeed and the exception must
  // come from writing it. RFC 3339 years have four digits, and this is the first second past 9999.
  PlanRewrite rewrite{"w", "r", "text", DateTime::from_unix(253402300800)};  // 10000-01-01T00:00:00Z
  EXPECT_THROW((void)to_json_string(rewrite), kelvo_base::JsonError);
}

}  // namespace
}  // namespace kelvo_api::plan_review
