/*
 * Feeds a TimelineState the events of plan reviews, subagent traces and agent swarms, and checks
 * the items they leave behind. Small builders make the events. Tests on RecordsFixture share its
 * one timeline, so every step works on what the earlier steps recorded. An event finds its item by
 * id, and the tests read it back by position in items() or through the id indexes. Besides the
 * stored data they check the lowest item to redraw, whether the view returns to the tail, and the
 * drawn lines of a trace.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_api/trace.hpp"
#include "kelvo_tui/app/timeline/hyperlinks.hpp"
#include "kelvo_tui/app/timeline/layout.hpp"
#include "kelvo_tui/app/timeline/model.hpp"
#include "kelvo_tui/clock.hpp"
#include "timeline_support.hpp"

namespace {

using namespace kelvo_tui::app::timeline;
namespace plan = kelvo_api::plan_review;
namespace trace = kelvo_api::trace;
using kelvo_tui::FakeClock;

using kelvo_tui::testing::kTheme;

// Every review starts as AwaitingReview, so a later status seen in a test must come from an
// update.
plan::PlanReview review(std::string id, std::string markdown = "1. step") {
  plan::PlanReview r;
  r.id = std::move(id);
  r.status = plan::PlanReviewStatus::AwaitingReview;
  r.markdown = std::move(markdown);
  return r;
}

// Fields not set here keep their defaults. A test that draws the header fills in role, title and
// elapsed time itself.
trace::SubagentTraceSummary summary(std::string id, trace::SubagentTraceStatus status,
                                    std::optional<std::string> activity = std::nullopt) {
  trace::SubagentTraceSummary s;
  s.trace_id = std::move(id);
  s.status = status;
  s.latest_activity = std::move(activity);
  return s;
}

// The middle field is left at its default, since the tests look at the trace id and the item
// alone.
trace::SubagentTraceDelta delta(std::string id, trace::SubagentTraceItem item) {
  return trace::SubagentTraceDelta{std::move(id), {}, std::move(item)};
}

struct RecordsFixture : ::testing::Test {
  // Declared before the timeline because members are initialised in this order and the timeline's
  // initialiser uses the clock.
  FakeClock clock;
  TimelineState timeline{true, false, 3.0F, clock};

  // A drawn timeline whose view the user moved away from the tail, so that
  // the follow-the-tail effect of each update shows.
  void settle() {
    // The Home key comes last: it is what takes the view off the tail, and a reset after it could
    // undo that. The draw gives the key a laid-out view of 60 by 10 cells to move in.
    timeline.reset_view();
    timeline.render_with_links({0, 0, 60, 10}, kTheme, 0);
    timeline.handle_key({kelvo_term::KeyCode::of(kelvo_term::KeyCode::Kind::Home)});
  }
  // The index must name an item that holds a plan review, as the pointer from get is dereferenced
  // without a check. The same holds for row_at and trace rows.
  const plan::PlanReview& review_at(std::size_t i) { return *timeline.items()[i].get<plan::PlanReview>(); }
  const SubagentTraceRow& row_at(std::size_t i) { return *timeline.items()[i].get<SubagentTraceRow>(); }
};

TEST_F(RecordsFixture, PlanReviewsFollowTheirReview) {
  timeline.record_plan_review_created(review("r"));
  ASSERT_EQ(timeline.items().size(), 1u);
  // The index maps a review id to its position in items(), which is how later updates find the
  // review.
  EXPECT_EQ(timeline.plan_review_index().at("r"), 0u);

  timeline.record_plan_review_status("r", plan::PlanReviewStatus::Approved);
  EXPECT_EQ(review_at(0).status, plan::PlanReviewStatus::Approved);
  plan::PlanComment comment;
  comment.id = "c";
  comment.review_id = "r";
  comment.body = "why?";
  timeline.record_plan_review_comment(comment);
  // ASSERT stops the test here on a wrong count, because the next line reads comments[0].
  ASSERT_EQ(review_at(0).comments.size(), 1u);
  EXPECT_EQ(review_at(0).comments[0].body, "why?");
  EXPECT_EQ(review_at(0).status, plan::PlanReviewStatus::Approved);

  // A rewrite replaces the text and sets Rewritten, even after approval.
  plan::PlanRewrite rewrite;
  rewrite.id = "w";
  rewrite.review_id = "r";
  rewrite.replacement_markdown = "1. better";
  timeline.record_plan_review_rewrite(rewrite);
  EXPECT_EQ(review_at(0).markdown, "1. better");
  EXPECT_EQ(review_at(0).rewrites.size(), 1u);
  EXPECT_EQ(review_at(0).status, plan::PlanReviewStatus::Rewritten);
  // A status that arrives after the rewrite takes over from Rewritten but leaves the replaced text
  // alone.
  timeline.record_plan_review_status("r", plan::PlanReviewStatus::Rejected);
  EXPECT_EQ(review_at(0).status, plan::PlanReviewStatus::Rejected);
  EXPECT_EQ(review_at(0).markdown, "1. better");

  // Updates for unknown reviews are dropped.
  timeline.record_plan_review_status("nope", plan::PlanReviewStatus::Completed);
  // The same comment and rewrite are sent again under an id that has no item. The counts below
  // would show it if they landed on review "r" or made a new item.
  comment.review_id = "nope";
  timeline.record_plan_review_comment(comment);
  rewrite.review_id = "nope";
  timeline.record_plan_review_rewrite(rewrite);
  EXPECT_EQ(timeline.items().size(), 1u);
  EXPECT_EQ(review_at(0).comments.size(), 1u);

  // A second "created" adds an item and takes the later updates.
  timeline.record_plan_review_created(review("r", "again"));
  ASSERT_EQ(timeline.items().size(), 2u);
  timeline.record_plan_review_status("r", plan::PlanReviewStatus::Executing);
  // The id "r" now leads to item 1, so the older item keeps the status it had before the second
  // creation.
  EXPECT_EQ(review_at(0).status, plan::PlanReviewStatus::Rejected);
  EXPECT_EQ(review_at(1).status, plan::PlanReviewStatus::Executing);
}

// The five items sit at positions 0 to 4: notice, review, trace, tool, notice. The notices on both
// sides make a mark that is too low or too high show up as a wrong number.
TEST_F(RecordsFixture, UpdatesDirtyOnlyTheirItem) {
  timeline.push_notice("before");
  timeline.record_plan_review_created(review("r"));
  timeline.record_subagent_trace_created(summary("t", trace::SubagentTraceStatus::Queued));
  timeline.record_tool_requested("swarm", "agent_swarm", "{}");
  timeline.push_notice("after");

  // `item` is the position expected from render_dirty_from, and `follows` says whether the update
  // brings the view back to the tail.
  struct Case {
    const char* name;
    std::function<void()> update;
    std::size_t item;
    bool follows;
  };
  // The updates run in order on one timeline. Creating trace "t" again refreshes item 2 without
  // adding a sixth item, and neither it nor swarm progress pulls the view to the tail.
  const std::vector<Case> cases = {
      {"status", [&] { timeline.record_plan_review_status("r", plan::PlanReviewStatus::Approved); }, 1, true},
      {"created again", [&] { timeline.record_subagent_trace_created(summary("t", trace::SubagentTraceStatus::Running)); },
       2, false},
      {"delta", [&] { timeline.record_subagent_trace_delta(delta("t", trace::Reasoning{{"hmm", false, {}}})); }, 2,
       true},
      {"trace status", [&] { timeline.record_subagent_trace_status("t", trace::SubagentTraceStatus::Running, "x"); },
       2, true},
      {"swarm", [&] { timeline.record_agent_swarm_progress("swarm", {4, 1, 0, 0}); }, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    // The view must be off the tail before the update. Otherwise a true value afterwards would not
    // prove that the update moved it.
    ASSERT_FALSE(timeline.follow_tail());
    c.update();
    EXPECT_EQ(timeline.render_dirty_from(), std::optional<std::size_t>(c.item));
    EXPECT_EQ(timeline.follow_tail(), c.follows);
    EXPECT_EQ(timeline.items().size(), 5u);
  }
  EXPECT_EQ(timeline.items()[3].get<ToolTimelineTool>()->swarm_progress,
            std::optional<AgentSwarmProgressSnapshot>(AgentSwarmProgressSnapshot{4, 1, 0, 0}));
}

TEST_F(RecordsFixture, TracesCollectDeltasAndKeepTheirLatestActivity) {
  timeline.record_subagent_trace_created(summary("t", trace::SubagentTraceStatus::Queued, "starting"));
  ASSERT_EQ(timeline.items().size(), 1u);
  EXPECT_EQ(row_at(0).trace_id, "t");

  // The text is trimmed and cut at its first line break, so "  Looking at it\r\nmore" is stored as
  // "assistant: Looking at it".
  timeline.record_subagent_trace_delta(delta("t", trace::Message{"assistant", {"  Looking at it\r\nmore", false, {}}}));
  timeline.record_subagent_trace_delta(delta("t", trace::ToolCall{"c1", "read_file", {}}));
  // The true flag marks the result as an error. With empty text the line is still written, as
  // "tool error: " with its trailing space.
  timeline.record_subagent_trace_delta(delta("t", trace::ToolResult{"c1", true, {"", false, {}}}));
  timeline.record_subagent_trace_delta(delta("t", trace::Status{trace::SubagentTraceStatus::Running, "step 2"}));
  timeline.record_subagent_trace_delta(delta("unknown", trace::ToolCall{"c2", "x", {}}));
  EXPECT_EQ(row_at(0).lines, (std::vector<std::string>{"assistant: Looking at it", "tool: read_file", "tool error: ",
                                                       "running: step 2"}));
  // The newest line is the run's latest activity.
  EXPECT_EQ(row_at(0).summary->latest_activity, std::optional<std::string>("running: step 2"));

  // A blank detail keeps the previous activity text.
  timeline.record_subagent_trace_status("t", trace::SubagentTraceStatus::Running, "reading");
  EXPECT_EQ(row_at(0).summary->latest_activity, std::optional<std::string>("reading"));
  timeline.record_subagent_trace_status("t", trace::SubagentTraceStatus::WaitingForApproval, "  ");
  // The blank detail does not block the update: the status changes while the text stays "reading".
  EXPECT_EQ(row_at(0).summary->status, trace::SubagentTraceStatus::WaitingForApproval);
  EXPECT_EQ(row_at(0).summary->latest_activity, std::optional<std::string>("reading"));
  timeline.record_subagent_trace_status("t", trace::SubagentTraceStatus::Running, std::nullopt);
  EXPECT_EQ(row_at(0).summary->latest_activity, std::optional<std::string>("reading"));
  timeline.record_subagent_trace_status("unknown", trace::SubagentTraceStatus::Failed, "x");
  EXPECT_EQ(timeline.items().size(), 1u);

  // The closing summary has no activity and carries no lines. It updates the summary in place and
  // the four collected lines stay.
  timeline.record_subagent_trace_terminal(summary("t", trace::SubagentTraceStatus::Completed));
  EXPECT_EQ(timeline.items().size(), 1u);
  EXPECT_EQ(row_at(0).summary->status, trace::SubagentTraceStatus::Completed);
  EXPECT_EQ(row_at(0).lines.size(), 4u);

  // A trace whose creation was missed appears when it ends.
  timeline.record_subagent_trace_failed(summary("late", trace::SubagentTraceStatus::Failed));
  ASSERT_EQ(timeline.items().size(), 2u);
  EXPECT_EQ(timeline.trace_index().at("late"), 1u);
  EXPECT_EQ(row_at(1).summary->status, trace::SubagentTraceStatus::Failed);
}

TEST(TraceRows, LinesAreCutAndTheHeaderSaysWhereTheRunIs) {
  TimelineState timeline;
  auto s = summary("t", trace::SubagentTraceStatus::Running);
  s.role = "explorer";
  s.title = "map the repo";
  s.elapsed_ms = 61000;
  timeline.record_subagent_trace_created(s);
  // One character over the limit: 97 letters are cut to 96 and "..." is added. The "thinking: "
  // prefix does not count towards the 96.
  const std::string long_text(97, 'x');
  timeline.record_subagent_trace_delta(delta("t", trace::Reasoning{{long_text, false, {}}}));
  // Without a detail, a Completed status is stored as the plain line "done".
  timeline.record_subagent_trace_delta(delta("t", trace::Status{trace::SubagentTraceStatus::Completed, std::nullopt}));
  const auto& row = *timeline.items()[0].get<SubagentTraceRow>();
  EXPECT_EQ(row.lines[0], "thinking: " + std::string(96, 'x') + "...");
  EXPECT_EQ(row.lines[1], "done");

  std::vector<kelvo_term::Line> lines;
  LinkTargets links;
  timeline.items()[0].render(false, false, kTheme, 100, 0, false, local_now(), lines, links);
  ASSERT_EQ(lines.size(), 1u);
  std::string header;
  // The header is split into styled spans, so their texts are joined before comparing.
  for (const auto& span : lines[0].spans) header += span.content;
  // 61000 ms reads as "1 min 1 sec". The header still says "running" because a status delta adds a
  // line and sets the latest activity, here "done", but leaves the summary's status alone.
  EXPECT_EQ(header, "  ◇ ▸ explorer: map the repo  running  1 min 1 sec  workspace - done");
  // With the two deltas above, 26 have now arrived, two more than the expanded row shows.
  for (int i = 0; i < 24; ++i) timeline.record_subagent_trace_delta(delta("t", trace::ToolCall{"c", "grep", {}}));
  // Emptied so that the size below counts the second draw alone.
  lines.clear();
  timeline.items()[0].render(false, true, kTheme, 100, 0, false, local_now(), lines, links);
  // With the second flag set the row opens: one header, 24 trace lines and one closing note.
  ASSERT_EQ(lines.size(), 1u + 24u + 1u);
  EXPECT_EQ(lines.back().spans[0].content, "    trace preview truncated in timeline");
}

TEST_F(RecordsFixture, SwarmProgressNeedsAToolCall) {
  timeline.record_plan_review_created(review("p"));
  // "p" belongs to a plan review and "none" to nothing. An id that leads to no tool call is
  // ignored and adds no item.
  timeline.record_agent_swarm_progress("p", {1, 0, 0, 0});
  timeline.record_agent_swarm_progress("none", {1, 0, 0, 0});
  EXPECT_EQ(timeline.items().size(), 1u);

  timeline.record_tool_requested("s", "agent_swarm", "{}");
  timeline.record_agent_swarm_progress("s", {3, 1, 1, 0});
  timeline.record_agent_swarm_progress("s", {3, 2, 1, 0});
  // The later snapshot replaces the earlier one. Adding them up would give {6, 3, 2, 0}.
  EXPECT_EQ(timeline.items()[1].get<ToolTimelineTool>()->swarm_progress,
            std::optional<AgentSwarmProgressSnapshot>(AgentSwarmProgressSnapshot{3, 2, 1, 0}));
}

}  // namespace
