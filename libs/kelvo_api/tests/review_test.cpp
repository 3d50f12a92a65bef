/*
 * Pins the JSON form and the small rules of the review and publishing records, along with
 * publisher lookup by id. Most tests parse literal text with from_json_text, compare the resulting
 * value, then write it back with to_json_string and compare the exact string, so key order and
 * left-out keys are part of what is checked. Refused input goes through read_error, whose message
 * is compared whole. Table-driven cases stream a name or the input into the assertion, which
 * identifies a failing row. Apart from a string fragment for the code location, the tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_api/review.hpp"
#include "kelvo_api/review_publish.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/json_testing.hpp"

namespace kelvo_api::review {
namespace {

using kelvo_base::from_json_text;
using kelvo_base::to_json_string;

using kelvo_base::testing::read_error;

// ---------------------------------------------------------------------------
// Targets

TEST(ReviewTarget, Forms) {
  // One row gives the input text, the value it must parse to, and the text that value must be
  // written as. Input and output differ on purpose in several rows: extra keys are dropped, a null
  // title disappears, and `kind` moves to the front.
  struct Case {
    const char* name;
    const char* text;
    ReviewTarget target;
    const char* written;
  };
  const Case cases[] = {
      {"uncommitted", R"({"kind":"uncommittedChanges"})", UncommittedChanges{}, R"({"kind":"uncommittedChanges"})"},
      {"uncommitted with extra keys", R"({"branch":"main","kind":"uncommittedChanges","x":[1]})", UncommittedChanges{},
       R"({"kind":"uncommittedChanges"})"},
      {"base branch, kind last", R"({"branch":"main","kind":"baseBranch"})", BaseBranch{"main"},
       R"({"kind":"baseBranch","branch":"main"})"},
      {"commit without title", R"({"kind":"commit","sha":"abc"})", Commit{"abc", std::nullopt},
       R"({"kind":"commit","sha":"abc"})"},
      {"commit with null title", R"({"kind":"commit","sha":"abc","title":null})", Commit{"abc", std::nullopt},
       R"({"kind":"commit","sha":"abc"})"},
      {"commit with title", R"({"kind":"commit","title":"Fix","sha":"abc"})", Commit{"abc", "Fix"},
       R"({"kind":"commit","sha":"abc","title":"Fix"})"},
      {"custom", R"({"kind":"custom","instructions":"look at auth"})", Custom{"look at auth"},
       R"({"kind":"custom","instructions":"look at auth"})"},
  };
  // Reading must not depend on where `kind` stands. The base branch row has `branch` first, so its
  // value has to be held until the kind is known, and writing then yields `kind` before `branch`.
  for (const Case& c : cases) {
    const ReviewTarget target = from_json_text<ReviewTarget>(c.text);
    EXPECT_EQ(target, c.target) << c.name;
    EXPECT_EQ(to_json_string(target), c.written) << c.name;
  }
}

// The kind is matched exactly, with no trimming: `baseBranch ` with its trailing space is refused
// and quoted back unchanged. An array is refused too, unlike the plain structs tested below, which
// also have a positional array form.
TEST(ReviewTarget, Refusals) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"no kind", R"({"branch":"main"})", "missing field `kind`"},
      {"kind branch", R"({"kind":"branch","branch":"main"})",
       "unknown variant `branch`, expected one of `uncommittedChanges`, `baseBranch`, `commit`, `custom`"},
      {"kind with a space", R"({"kind":"baseBranch ","branch":"main"})",
       "unknown variant `baseBranch `, expected one of `uncommittedChanges`, `baseBranch`, `commit`, `custom`"},
      {"kind twice", R"({"kind":"custom","kind":"custom","instructions":"x"})", "duplicate field `kind`"},
      {"base branch without branch", R"({"kind":"baseBranch"})", "missing field `branch`"},
      {"commit without sha", R"({"kind":"commit","title":"t"})", "missing field `sha`"},
      {"array", R"(["baseBranch","main"])", "invalid type: sequence, expected internally tagged enum ReviewTarget"},
      {"string", R"("uncommittedChanges")",
       "invalid type: string \"uncommittedChanges\", expected internally tagged enum ReviewTarget"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ReviewTarget>(c.text), c.error) << c.name;
}

// ---------------------------------------------------------------------------
// Findings and output

constexpr const char* kLocation = R"("codeLocation":{"absoluteFilePath":"/w/a.rs","lineRange":{"start":3,"end":5}})";

TEST(ReviewFinding, DefaultsAndLeftOutKeys) {
  // The location fragment is a bare key and value without outer braces, so the text before it must
  // end in a comma and the closing brace is added after it. A null score reads as absent, and a
  // missing priority becomes P2.
  const ReviewFinding finding =
      from_json_text<ReviewFinding>(std::string(R"({"title":"[P1] Bug","body":"b","confidenceScore":null,)") +
                                    kLocation + "}");
  EXPECT_EQ(finding.priority, ReviewPriority::P2);
  EXPECT_FALSE(finding.confidence_score);
  // The two defaults are written differently: the absent score leaves no key behind, while the
  // defaulted priority is spelled out as `p2`.
  EXPECT_EQ(to_json_string(finding), std::string(R"({"title":"[P1] Bug","body":"b","priority":"p2",)") + kLocation + "}");

  ReviewFinding scored = finding;
  // 0.9f is not exactly 0.9; widened to double it is about 0.89999998. Expecting the text `0.9`
  // therefore requires the writer to format the score as a float, and the final comparison shows
  // that this short text reads back to the same float.
  scored.confidence_score = 0.9f;
  scored.priority = ReviewPriority::P0;
  const std::string written = to_json_string(scored);
  EXPECT_EQ(written,
            std::string(R"({"title":"[P1] Bug","body":"b","confidenceScore":0.9,"priority":"p0",)") + kLocation + "}");
  EXPECT_EQ(from_json_text<ReviewFinding>(written), scored);
}

// JSON has no spelling for NaN or infinity, so a score that is set but not finite becomes null.
// Null reads back as absent, which means such a record does not survive a round trip unchanged.
TEST(ReviewFinding, ScoreThatIsNotFiniteIsWrittenAsNull) {
  ReviewOutput output;
  output.overall_confidence_score = std::numeric_limits<float>::quiet_NaN();
  ReviewFinding finding = from_json_text<ReviewFinding>(std::string(R"({"title":"t","body":"b",)") + kLocation + "}");
  finding.confidence_score = std::numeric_limits<float>::infinity();
  output.findings.push_back(finding);
  // The tree is inspected before it is turned into text, which separates a key present with null
  // from a key left out. Both would read back as an absent score.
  const kelvo_base::Json value = kelvo_base::to_json(output);
  EXPECT_TRUE(value.at("overallConfidenceScore").is_null());
  EXPECT_TRUE(value.at("findings")[0].at("confidenceScore").is_null());
  const ReviewOutput back = from_json_text<ReviewOutput>(to_json_string(output));
  EXPECT_FALSE(back.overall_confidence_score);
  EXPECT_FALSE(back.findings[0].confidence_score);
}

TEST(ReviewFinding, Refusals) {
  struct Case {
    const char* name;
    // Held as std::string and not a pointer because several rows are built by joining the location
    // fragment at run time; a pointer into those temporaries would dangle.
    std::string text;
    const char* error;
  };
  // A finding may also come as an array, but then it must be long enough: four elements of five
  // are refused, since the position of the location would stay empty. The nested location and line
  // range follow the same rule with two elements each.
  const Case cases[] = {
      {"upper-case priority", std::string(R"({"title":"t","body":"b","priority":"P1",)") + kLocation + "}",
       "unknown variant `P1`, expected one of `p0`, `p1`, `p2`, `p3`"},
      {"no location", R"({"title":"t","body":"b"})", "missing field `codeLocation`"},
      {"no line range", R"({"title":"t","body":"b","codeLocation":{"absoluteFilePath":"/a"}})",
       "missing field `lineRange`"},
      {"line range without end", R"({"title":"t","body":"b","codeLocation":{"absoluteFilePath":"/a","lineRange":{"start":1}}})",
       "missing field `end`"},
      {"score as text", std::string(R"({"title":"t","body":"b","confidenceScore":"high",)") + kLocation + "}",
       "invalid type: string \"high\", expected f32"},
      {"finding array short", R"(["t","b",0.5,"p1"])", "invalid length 4, expected struct ReviewFinding with 5 elements"},
      {"location array short", R"({"title":"t","body":"b","codeLocation":["/a"]})",
       "invalid length 1, expected struct ReviewCodeLocation with 2 elements"},
      {"range array short", R"({"title":"t","body":"b","codeLocation":{"absoluteFilePath":"/a","lineRange":[1]}})",
       "invalid length 1, expected struct ReviewLineRange with 2 elements"},
      {"location kind", R"({"title":"t","body":"b","codeLocation":"/a"})",
       "invalid type: string \"/a\", expected struct ReviewCodeLocation"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ReviewFinding>(c.text), c.error) << c.name;
}

TEST(ReviewFinding, PathThatIsNotUtf8CannotBeWritten) {
  // The byte 0xff never occurs in valid UTF-8. The hex escape ends at the dot, because a dot is
  // not a hex digit.
  ReviewCodeLocation location{"/w/\xff.rs", {1, 2}};
  EXPECT_THROW((void)to_json_string(location), kelvo_base::JsonError);
}

TEST(ReviewOutput, EveryKeyMayBeMissing) {
  // An empty object and an empty array both give the default value, as no field here is required.
  // On writing, `findings` stays as an empty array while the unset optional keys are left out.
  const ReviewOutput empty = from_json_text<ReviewOutput>("{}");
  EXPECT_EQ(empty, ReviewOutput{});
  EXPECT_EQ(to_json_string(empty), R"({"findings":[]})");
  EXPECT_EQ(from_json_text<ReviewOutput>("[]"), ReviewOutput{});

  // The text is already in the writer's form, so it can be compared unchanged afterwards: keys in
  // written order, priority given explicitly, and 0.75, which binary floating point holds exactly.
  const std::string full = std::string(R"({"findings":[{"title":"t","body":"b","priority":"p3",)") + kLocation +
                           R"(}],"overallCorrectness":"patch is correct","overallExplanation":"fine",)"
                           R"("overallConfidenceScore":0.75})";
  const ReviewOutput output = from_json_text<ReviewOutput>(full);
  EXPECT_EQ(output.findings.size(), 1u);
  EXPECT_EQ(output.overall_correctness, "patch is correct");
  EXPECT_EQ(to_json_string(output), full);
}

TEST(ReviewPriority, LenientParse) {
  struct Case {
    const char* text;
    std::optional<ReviewPriority> priority;
  };
  // Surrounding whitespace and letter case are ignored, including the Unicode spaces U+3000 and
  // U+00A0. What remains must be exactly `p` and one digit from 0 to 3, so ` P1 ` gives P1 while
  // `p 1`, `p01` and `[P1]` give nothing. Reading JSON is stricter and refuses `P1`.
  const Case cases[] = {
      {"p0", ReviewPriority::P0},   {" P1 ", ReviewPriority::P1}, {"\tp2\n", ReviewPriority::P2},
      {"P3", ReviewPriority::P3},   {"\u3000p1\u00a0", ReviewPriority::P1},
      {"", std::nullopt},           {"   ", std::nullopt},        {"1", std::nullopt},
      {"P4", std::nullopt},         {"p01", std::nullopt},        {"high", std::nullopt},
      {"[P1]", std::nullopt},       {"p 1", std::nullopt},        {"q1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_review_priority(c.text), c.priority) << "'" << c.text << "'";
  EXPECT_EQ(display_text(ReviewPriority::P1), "p1");
}

TEST(ReviewFinding, DisplayTitle) {
  struct Case {
    const char* title;
    const char* shown;
  };
  // One leading tag is removed if the text in its brackets is a priority, and whitespace around
  // the rest is trimmed. `[ p2 ]Missing check` loses its tag despite the inner spaces, `[p3] [P1]
  // twice` keeps its second tag, and `[P4] x` stays whole. A title that is just a tag gives an
  // empty string, not the original title.
  const Case cases[] = {
      {"  [P1] Off-by-one in the loop bound  ", "Off-by-one in the loop bound"},
      {"[ p2 ]Missing check", "Missing check"},
      {"[P1]", ""},
      {"[P0]   ", ""},
      {"[P4] x", "[P4] x"},
      {"[note] x", "[note] x"},
      {"[P1 x", "[P1 x"},
      {"Fix [P1] later", "Fix [P1] later"},
      {"[p3] [P1] twice", "[P1] twice"},
      {"\u00a0[P2]\u2003spaced\u00a0", "spaced"},
      {"", ""},
      {"[] x", "[] x"},
  };
  for (const Case& c : cases) {
    ReviewFinding finding;
    finding.title = c.title;
    // The view points into the title, so the finding has to outlive it and its title must not
    // change while the view is in use.
    const std::string_view shown = finding.display_title();
    EXPECT_EQ(shown, c.shown) << "'" << c.title << "'";
    // An empty view need not point into the title, so the pointer bounds are checked just for
    // non-empty results.
    if (!shown.empty()) {
      // A view into the title, not a copy.
      EXPECT_GE(shown.data(), finding.title.data());
      EXPECT_LE(shown.data() + shown.size(), finding.title.data() + finding.title.size());
    }
  }
}

TEST(ReviewDelivery, Strings) {
  EXPECT_EQ(to_json_string(ReviewDelivery::Inline), "\"inline\"");
  EXPECT_EQ(from_json_text<ReviewDelivery>("\"detached\""), ReviewDelivery::Detached);
  // Delivery is a bare string matched with exact case. With two variants the message joins them
  // with `or` instead of listing them after `one of`.
  EXPECT_EQ(read_error<ReviewDelivery>("\"Inline\""), "unknown variant `Inline`, expected `inline` or `detached`");
}

// ---------------------------------------------------------------------------
// Publishing records

TEST(ReviewDestination, EmptyAndOrderedOptions) {
  const ReviewDestination empty = from_json_text<ReviewDestination>("{}");
  EXPECT_EQ(empty, ReviewDestination{});
  // `options` is written even when empty, while the unset id and target are left out.
  EXPECT_EQ(to_json_string(empty), R"({"options":{}})");
  EXPECT_EQ(from_json_text<ReviewDestination>("[]"), ReviewDestination{});

  const char* full = R"({"publisherId":"github","target":"owner/repo#12","options":{"z":1,"a":{"y":true,"b":null}}})";
  const ReviewDestination destination = from_json_text<ReviewDestination>(full);
  EXPECT_EQ(destination.publisher_id, "github");
  // Options keep the order they arrived in: `z` stays ahead of `a`, and `y` ahead of `b` inside
  // it. Storing them in a sorted map would break this and the text comparison below.
  EXPECT_EQ(destination.options.member(0).first, "z");
  EXPECT_EQ(to_json_string(destination), full);

  // Options may be missing but not null. An array is refused here although the record itself
  // accepts one, because options are a map with free keys and have no positional form.
  EXPECT_EQ(read_error<ReviewDestination>(R"({"options":[]})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(read_error<ReviewDestination>(R"({"options":null})"), "invalid type: null, expected a map");
}

TEST(ReviewPublishResult, Forms) {
  const ReviewPublishResult bare = from_json_text<ReviewPublishResult>(R"({"publisherId":"gh","publishedFindings":2})");
  EXPECT_TRUE(bare.skipped.empty());
  // The missing `skipped` list is written as an empty array, whereas the absent url and payload
  // preview produce no key.
  EXPECT_EQ(to_json_string(bare), R"({"publisherId":"gh","publishedFindings":2,"skipped":[]})");

  const char* full =
      R"({"publisherId":"gh","url":"https://example.test/pr/1","publishedFindings":1,)"
      R"("skipped":[{"findingIndex":1,"reason":"no diff position"}],"payloadPreview":{"event":"COMMENT","n":[1]}})";
  const ReviewPublishResult result = from_json_text<ReviewPublishResult>(full);
  // The extra parentheses are needed because the preprocessor would otherwise split the macro
  // argument at the comma inside the braces.
  EXPECT_EQ(result.skipped, (std::vector<ReviewPublishSkip>{{1, "no diff position"}}));
  EXPECT_EQ(to_json_string(result), full);

  struct Case {
    const char* name;
    const char* text;
    const char* error;
  };
  // The publisher id and the published count have no default, and the count is unsigned, so -1 is
  // refused. Array forms must supply enough elements: `["gh",null]` stops at two of five, before
  // the required count.
  const Case cases[] = {
      {"no published count", R"({"publisherId":"gh"})", "missing field `publishedFindings`"},
      {"no publisher", R"({"publishedFindings":0})", "missing field `publisherId`"},
      {"negative count", R"({"publisherId":"gh","publishedFindings":-1})", "invalid value: integer `-1`, expected u64"},
      {"skip without reason", R"({"publisherId":"gh","publishedFindings":0,"skipped":[{"findingIndex":0}]})",
       "missing field `reason`"},
      {"skip array short", R"({"publisherId":"gh","publishedFindings":0,"skipped":[[0]]})",
       "invalid length 1, expected struct ReviewPublishSkip with 2 elements"},
      {"result array short", R"(["gh",null])", "invalid length 2, expected struct ReviewPublishResult with 5 elements"},
      {"result kind", R"("gh")", "invalid type: string \"gh\", expected struct ReviewPublishResult"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<ReviewPublishResult>(c.text), c.error) << c.name;
}

TEST(ReviewPublisherDescriptor, WrittenForm) {
  // Capabilities are filled by position, so the single false belongs to `autodetectDestination`.
  // Reordering the struct's fields would change the meaning of this initializer without a compile
  // error.
  const ReviewPublisherDescriptor descriptor{"github", "GitHub pull request", {true, true, false, true}};
  EXPECT_EQ(to_json_string(descriptor),
            R"({"id":"github","displayName":"GitHub pull request","capabilities":{"inlineComments":true,)"
            R"("summaryBody":true,"autodetectDestination":false,"dryRun":true}})");
}

TEST(ReviewPublishError, Messages) {
  struct Case {
    ReviewPublishError error;
    ReviewPublishErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {ReviewPublishError::destination_unresolved("no remote named origin"), ReviewPublishErrorKind::DestinationUnresolved,
       "destination could not be resolved: no remote named origin"},
      {ReviewPublishError::publisher_not_configured("GITHUB_TOKEN is not set"),
       ReviewPublishErrorKind::PublisherNotConfigured, "publisher not configured: GITHUB_TOKEN is not set"},
      {ReviewPublishError::remote_rejected("422 Unprocessable Entity"), ReviewPublishErrorKind::RemoteRejected,
       "remote rejected the review: 422 Unprocessable Entity"},
  };
  // The three named factories put a fixed prefix for their kind before the given detail, and
  // what() returns the joined text.
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_STREQ(c.error.what(), c.message);
  }

  kelvo_base::Error cause("connection reset");
  // Adding context makes the newest text the one what() returns; `connection reset` no longer
  // shows there.
  cause.context("while posting the review");
  // Wrapping a general error adds no prefix. It takes over the visible message and also the whole
  // chain, so the underlying cause remains available to whoever logs it.
  const ReviewPublishError other = ReviewPublishError::other(cause);
  EXPECT_EQ(other.kind(), ReviewPublishErrorKind::Other);
  EXPECT_STREQ(other.what(), "while posting the review");
  EXPECT_EQ(other.detail(), "while posting the review");
  EXPECT_EQ(other.chain(), cause.chain());

  // The app server catches publishing failures as any other Error.
  try {
    // Catching by reference to the base depends on public inheritance from Error. Without it the
    // exception would pass this handler and fail the test.
    throw ReviewPublishError::remote_rejected("closed");
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "remote rejected the review: closed");
  }
}

// ---------------------------------------------------------------------------
// Finding publishers by id

class FakePublisher : public ReviewPublisher {
 public:
  FakePublisher(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

  // Returns a new descriptor by value and counts the call, which lets the lookup test see which
  // publishers were asked for their id.
  ReviewPublisherDescriptor descriptor() const override {
    ++descriptor_calls;
    return ReviewPublisherDescriptor{id_, name_, {}};
  }
  kelvo_base::Task<bool> is_available() override { co_return true; }
  // The request is taken by value, so the coroutine owns its copy and does not depend on the
  // caller's object staying alive. It reports all findings as published and none as skipped.
  kelvo_base::Task<ReviewPublishResult> publish(ReviewPublishRequest request) override {
    co_return ReviewPublishResult{id_, std::nullopt, request.output.findings.size(), {}, std::nullopt};
  }

  // Mutable because descriptor() is const, and public so that a test can reset and read it.
  mutable int descriptor_calls = 0;

 private:
  std::string id_;
  std::string name_;
};

TEST(FindReviewPublisher, FirstRegisteredWinsAndIdsAreExact) {
  auto first = std::make_shared<FakePublisher>("github", "first");
  auto local = std::make_shared<FakePublisher>("local", "local");
  auto second = std::make_shared<FakePublisher>("github", "second");
  auto after = std::make_shared<FakePublisher>("after", "after");
  // Two publishers share the id `github`, and neither stands first in the list. A correct lookup
  // passes `local`, stops at `first`, and leaves `second` and `after` untouched.
  const std::vector<std::shared_ptr<ReviewPublisher>> publishers = {local, first, second, after};

  // Repeated lookups must give the same object, compared by pointer and not by id, since `second`
  // would match by id as well.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(find_review_publisher(publishers, "github"), first);
  EXPECT_EQ(find_review_publisher(publishers, "local"), local);
  // Ids are compared without case folding or trimming, and no match, an empty id or an empty list
  // gives a null pointer that callers must check.
  EXPECT_EQ(find_review_publisher(publishers, "GitHub"), nullptr);
  EXPECT_EQ(find_review_publisher(publishers, "github "), nullptr);
  EXPECT_EQ(find_review_publisher(publishers, ""), nullptr);
  EXPECT_EQ(find_review_publisher({}, "github"), nullptr);

  // The search stops at the first match: later publishers are not asked.
  after->descriptor_calls = 0;
  // The counters must be cleared first: the failed lookups above went through the whole list and
  // already raised them.
  second->descriptor_calls = 0;
  (void)find_review_publisher(publishers, "github");
  EXPECT_EQ(after->descriptor_calls, 0);
  EXPECT_EQ(second->descriptor_calls, 0);
}

}  // namespace
}  // namespace kelvo_api::review
