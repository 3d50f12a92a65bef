// The desktop's conversation rows built from a timeline: which items get a
// row, how runs of tool calls share one, and what each call carries.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_api/trace.hpp"
#include "kelvo_tui/app/surface/rows.hpp"
#include "kelvo_tui/app/timeline/history.hpp"

namespace {

namespace tl = kelvo_tui::app::timeline;
namespace rows = kelvo_tui::app::surface_rows;
using kelvo_tui::app::NativeMessage;
using kelvo_tui::app::NativePromptKey;
namespace prompt_key = kelvo_tui::app::native_prompt_key;
using kelvo_tui::app::NativeToolStatus;

std::vector<std::string> roles_of(const std::vector<NativeMessage>& built) {
  std::vector<std::string> out;
  for (const auto& m : built) out.push_back(m.role.str() + ":" + std::to_string(m.tool_calls.size()));
  return out;
}

TEST(SurfaceRows, ItemsGetRowsAndRunsOfToolCallsShareOne) {
  tl::TimelineState timeline;
  timeline.push_prompt("look around");
  timeline.push_item(tl::Reasoning{"thinking", {}});
  timeline.record_tool_requested("a", "read_file", R"({"path":"a.txt"})");
  timeline.push_item(tl::Reasoning{"more", {}});  // no row: does not split the run
  timeline.record_tool_requested("b", "grep", R"({"pattern":"x"})");
  timeline.record_tool_requested("c", "view_image", R"({"path":"shot.png"})");
  timeline.record_tool_requested("d", "read_file", R"({"path":"d.txt"})");
  timeline.push_notice("theme set to dark.");
  timeline.push_system("system words");
  timeline.push_error("it broke");
  // The image call stands alone and the call after it starts another row.
  timeline.image_previews_mut().attach(5, {"/p/shot.png"});
  // A prompt sent from this session carries its pictures as previews.
  timeline.image_previews_mut().attach(0, {"/p/mine.png"});
  const auto built = rows::build(timeline);
  EXPECT_EQ(roles_of(built), (std::vector<std::string>{"You:0", "Tool:2", "Tool:1", "Tool:1", "System:0", "Error:0"}));
  ASSERT_EQ(built.size(), 6u);
  EXPECT_EQ(built[0].text, "look around");
  EXPECT_EQ(built[0].prompt_key, NativePromptKey(prompt_key::New{}));
  EXPECT_EQ(built[0].images, (std::vector<std::string>{"/p/mine.png"}));
  EXPECT_EQ(built[2].images, (std::vector<std::string>{"/p/shot.png"}));
  EXPECT_EQ(built[2].tool_calls[0].title, "Viewing image\u2026");
  EXPECT_EQ(built[1].tool_calls[0].title, "Read");
  EXPECT_EQ(built[1].tool_calls[0].subject, "a.txt");
  EXPECT_EQ(built[1].tool_calls[1].title, "Search");
  EXPECT_EQ(built[3].tool_calls[0].id, "d");
  EXPECT_EQ(built[4].text, "system words");
}

TEST(SurfaceRows, ACallCarriesItsStatusCommandOutputAndPreview) {
  tl::TimelineState timeline;
  timeline.record_tool_requested("s", "exec_command", R"({"cmd":"cargo test"})");
  timeline.record_tool_requested("e", "write_file", R"({"path":"n.txt","content":"one\ntwo"})");
  timeline.record_tool_requested("f", "read_file", "{}");
  timeline.record_tool_completed("s", false, std::string("  ok: 3 passed \n"));
  timeline.record_tool_completed("f", true, std::string("no such file"));
  const auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 1u);
  ASSERT_EQ(built[0].tool_calls.size(), 3u);
  const auto& shell = built[0].tool_calls[0];
  EXPECT_TRUE(shell.is_command);
  EXPECT_EQ(shell.input, "$ cargo test");
  EXPECT_EQ(shell.output, "  ok: 3 passed");
  EXPECT_EQ(shell.status, NativeToolStatus::Done);
  const auto& edit = built[0].tool_calls[1];
  EXPECT_FALSE(edit.is_command);
  EXPECT_EQ(edit.status, NativeToolStatus::Running);
  EXPECT_TRUE(edit.title.starts_with("Wrote n.txt (+")) << edit.title;
  EXPECT_FALSE(edit.preview_lines.empty());
  EXPECT_EQ(edit.input, R"({"path":"n.txt","content":"one\ntwo"})");
  const auto& failed = built[0].tool_calls[2];
  EXPECT_EQ(failed.status, NativeToolStatus::Failed);
  EXPECT_EQ(failed.input, "");  // "{}" reads as no arguments
  EXPECT_EQ(failed.output, "no such file");
}

// Rows built again share the call's input with its item, so that a call of
// megabytes is not copied per rebuild, and what the item derives follows
// its arguments and its name as they stream in.
TEST(SurfaceRows, RebuiltRowsShareACallsInputAndFollowItsChanges) {
  tl::TimelineState timeline;
  timeline.record_tool_delta("s", R"({"command":"ls)");  // its name not known yet
  auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_FALSE(built[0].tool_calls[0].is_command);
  EXPECT_EQ(built[0].tool_calls[0].input, R"({"command":"ls)");
  timeline.record_tool_delta("s", R"( -la"})");
  EXPECT_EQ(rows::build(timeline)[0].tool_calls[0].input, R"({"command":"ls -la"})");
  timeline.record_tool_requested("s", "shell", "");
  built = rows::build(timeline);
  EXPECT_TRUE(built[0].tool_calls[0].is_command);
  EXPECT_EQ(built[0].tool_calls[0].input, "$ ls -la");
  const auto again = rows::build(timeline);
  EXPECT_EQ(again[0].tool_calls[0].input.data(), built[0].tool_calls[0].input.data());
}

// A rebuild shares the call's output (it can run to megabytes) and follows
// each change of it, one of the same length too.
TEST(SurfaceRows, RebuiltRowsShareACallsOutputAndFollowItsChanges) {
  tl::TimelineState timeline;
  timeline.record_tool_requested("s", "shell", R"({"command":"make"})");
  timeline.record_tool_output_delta("s", "\nbuilding");
  auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0].tool_calls[0].output, "building");
  timeline.record_tool_output_delta("s", " a\n");
  EXPECT_EQ(rows::build(timeline)[0].tool_calls[0].output, "building a");
  timeline.record_tool_completed("s", false, std::string("finished a" + std::string(4096, ' ')));
  built = rows::build(timeline);
  EXPECT_EQ(built[0].tool_calls[0].output, "finished a");
  timeline.record_tool_completed("s", false, std::string("finished b" + std::string(4096, ' ')));
  built = rows::build(timeline);
  EXPECT_EQ(built[0].tool_calls[0].output, "finished b");
  const auto again = rows::build(timeline);
  EXPECT_EQ(again[0].tool_calls[0].output.data(), built[0].tool_calls[0].output.data());
}

// A call's output loses its blank margins only: the first line keeps its
// indentation, as the lines after it do.
TEST(SurfaceRows, ACallsOutputKeepsTheIndentationOfItsFirstLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"    1: one\n    2: two\n", "    1: one\n    2: two"},
      {"\n  \n   indented\nnext  \n\n", "   indented\nnext"},
      {"\r\n\tfirst\r\n", "\tfirst"},
      {"plain", "plain"},
      {" \n\t\n", ""},
  };
  for (const auto& [output, shown] : cases) {
    tl::TimelineState timeline;
    timeline.record_tool_requested("r", "read_file", R"({"path":"a.txt"})");
    timeline.record_tool_completed("r", false, output);
    const auto built = rows::build(timeline);
    ASSERT_EQ(built.size(), 1u);
    ASSERT_EQ(built[0].tool_calls.size(), 1u);
    EXPECT_EQ(built[0].tool_calls[0].output, shown) << output;
  }
}

TEST(SurfaceRows, TheFinalAnswerCarriesItsCompletionAndTheTurnItsSummary) {
  tl::TimelineState timeline;
  timeline.push_prompt("steer: this way", tl::UserOrigin::steer());
  timeline.push_assistant_delta_streaming("done it");
  tl::TurnSummary summary;
  summary.elapsed = std::chrono::milliseconds(1500);
  timeline.push_turn_completed(summary);
  summary.prompt_tokens = 12;
  summary.completion_tokens = 3;
  timeline.push_turn_completed(summary);
  timeline.restore_user("from history", {}, std::make_shared<const std::string>("turn-7"), nullptr);
  const auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 5u);
  EXPECT_EQ(built[0].prompt_key, NativePromptKey(prompt_key::Steer{}));
  EXPECT_EQ(built[1].role, "Kelvo");
  EXPECT_EQ(built[1].text, "done it");
  ASSERT_TRUE(built[1].completion);
  EXPECT_EQ(built[1].completion->elapsed_secs, 1u);
  EXPECT_EQ(built[1].completion->elapsed_nanos, 500'000'000u);
  EXPECT_EQ(built[2].role, "Turn");
  EXPECT_EQ(built[2].text, "Completed in 1.5s");
  EXPECT_EQ(built[3].text, "Completed in 1.5s \u00B7 12 input \u00B7 3 output tokens");
  EXPECT_EQ(built[4].prompt_key, NativePromptKey(prompt_key::Id{"turn-7"}));
}

// Prompts sent or steered here share one source box per kind; a copy of a
// row written to is its own, and the rows built again read as before.
TEST(SurfaceRows, SentAndSteeredPromptsShareTheirSourceAndACopyWrittenIsItsOwn) {
  tl::TimelineState timeline;
  timeline.push_prompt("one");
  timeline.push_prompt("two");
  timeline.push_prompt("steer: this way", tl::UserOrigin::steer());
  timeline.push_prompt("steer: that way", tl::UserOrigin::steer());
  const auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 4u);
  EXPECT_EQ(&*built[0].prompt_key, &*built[1].prompt_key);
  EXPECT_EQ(&*built[2].prompt_key, &*built[3].prompt_key);
  EXPECT_EQ(built[1].prompt_key, NativePromptKey(prompt_key::New{}));
  EXPECT_EQ(built[3].prompt_key, NativePromptKey(prompt_key::Steer{}));

  NativeMessage copy = built[0];
  *copy.prompt_key = prompt_key::Id{"turn-1"};
  EXPECT_EQ(built[0].prompt_key, NativePromptKey(prompt_key::New{}));
  EXPECT_EQ(copy.prompt_key, NativePromptKey(prompt_key::Id{"turn-1"}));
  const auto again = rows::build(timeline);
  EXPECT_EQ(again[1].prompt_key, NativePromptKey(prompt_key::New{}));
}

// A label compares by its text however it was made, a label outside the
// usual set keeps its text, and a row written to keeps its own label.
TEST(SurfaceRows, RowLabelsKeepTheirTextAndCompareByIt) {
  using kelvo_tui::app::NativeRole;
  const std::string kelvo = "Kelvo";
  const std::string odd = std::string("Rev") + "iewer";
  const NativeRole cases[] = {NativeRole("Kelvo"), NativeRole(kelvo), NativeRole(std::string_view(kelvo))};
  for (const NativeRole& role : cases) {
    EXPECT_EQ(role, NativeRole("Kelvo"));
    EXPECT_EQ(role, "Kelvo");
    EXPECT_EQ(role.view(), "Kelvo");
    EXPECT_NE(role, "You");
    EXPECT_NE(role, NativeRole());
  }
  EXPECT_TRUE(NativeRole().empty());
  EXPECT_EQ(NativeRole(), "");
  const NativeRole reviewer(odd);
  EXPECT_EQ(reviewer, "Reviewer");
  EXPECT_EQ(reviewer, NativeRole(std::string("Reviewer")));
  EXPECT_STREQ(reviewer.c_str(), "Reviewer");
  EXPECT_NE(reviewer, NativeRole("Review"));

  tl::TimelineState timeline;
  timeline.push_prompt("one");
  timeline.push_system("note");
  const auto built = rows::build(timeline);
  ASSERT_EQ(built.size(), 2u);
  NativeMessage copy = built[0];
  copy.role = odd;
  EXPECT_EQ(built[0].role, "You");
  EXPECT_EQ(copy.role, "Reviewer");
  EXPECT_EQ(built[1].role.str() + ": " + built[1].text, "System: note");
}

TEST(SurfaceRows, IntegrationHeadlinesAndMediaTitles) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(rows::integration_headline("mcp__github__search_code"), Pair("GitHub integration", "Search code"));
  EXPECT_EQ(rows::integration_headline("mcp_github__search_code"), Pair("GitHub integration", "Search code"));
  EXPECT_EQ(rows::integration_headline("mcp_codex_apps__github_list_prs"), Pair("GitHub integration", "List prs"));
  EXPECT_EQ(rows::integration_headline("mcp__my_docs__find.page"), Pair("My Docs integration", "Find page"));
  EXPECT_FALSE(rows::integration_headline("mcp_github_search"));
  EXPECT_FALSE(rows::integration_headline("read_file"));

  const struct {
    const char* base;
    tl::ToolStatus status;
    std::size_t images;
    const char* title;
  } cases[] = {
      {"media_attach", tl::ToolStatus::Running, 0, "Attaching media\u2026"},
      {"media_attach", tl::ToolStatus::Succeeded, 1, "Attached image"},
      {"view_image", tl::ToolStatus::Failed, 1, "View image"},
      {"media_generate_image", tl::ToolStatus::Succeeded, 3, "Generated 3 images"},
      {"media_generate_image", tl::ToolStatus::Running, 0, "Generating image\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows::media_title(c.base, c.status, c.images), c.title) << c.base;
}

// --- Frames: rows kept from the previous frame ------------------------------

namespace thread = kelvo_api::thread;

std::vector<NativeMessage> frame_rows(const rows::Frame& frame) {
  return std::vector<NativeMessage>(frame.rows.begin(), frame.rows.end());
}

// How many of the frame's rows are the very row objects of `before`.
std::size_t kept_rows(const rows::Frame& before, const rows::Frame& after) {
  std::set<const NativeMessage*> old;
  for (const auto& row : before.rows.rows()) old.insert(row.get());
  std::size_t kept = 0;
  for (const auto& row : after.rows.rows()) kept += old.contains(row.get()) ? 1 : 0;
  return kept;
}

tl::ResumeItem resumed(thread::ThreadItem value) {
  return tl::ResumeItem{std::move(value), std::make_shared<const std::string>("t0"), std::nullopt};
}

thread::ToolExecution stored_call(std::string id) {
  thread::ToolExecution t;
  t.id = id;
  t.tool_call_id = std::move(id);
  t.tool_name = "read_file";
  t.status = thread::ThreadItemStatus::Completed;
  t.input = kelvo_base::parse_json(R"({"path": "old.txt"})");
  t.output = "old text";
  return t;
}

// Every frame gives, row for row, what a build from nothing gives, while the
// rows before the first changed item stay the previous frame's own.
TEST(SurfaceRowsFrame, EachFrameMatchesAFullBuildAndKeepsTheUnchangedRows) {
  tl::TimelineState timeline;
  tl::HistoryServices services;
  tl::TurnSummary summary;
  summary.elapsed = std::chrono::milliseconds(1500);
  const std::vector<std::filesystem::path> four = {"/p/1.png", "/p/2.png", "/p/3.png", "/p/4.png"};
  const struct Step {
    const char* name;
    std::function<void()> edit;
    std::size_t rows, kept;
  } steps[] = {
      {"a prompt", [&] { timeline.push_prompt("fix the build"); }, 1, 0},
      {"reasoning has no row", [&] { timeline.push_reasoning_delta_streaming("thinking"); }, 1, 1},
      {"a tool call", [&] { timeline.record_tool_requested("a", "read_file", R"({"path":"a.txt"})"); }, 2, 1},
      {"a second call joins the run", [&] { timeline.record_tool_requested("b", "grep", R"({"pattern":"x"})"); }, 2, 1},
      {"the first call completes", [&] { timeline.record_tool_completed("a", false, std::string("ok")); }, 2, 1},
      {"an answer streams", [&] { timeline.push_assistant_delta_streaming("Fixed"); }, 3, 2},
      {"the answer grows", [&] { timeline.push_assistant_delta_streaming(" it."); }, 3, 2},
      // The summary also stamps the answer with its completion.
      {"the turn's summary", [&] { timeline.push_turn_completed(summary); }, 4, 2},
      {"a call with an image stands alone",
       [&] {
         timeline.record_tool_requested("c", "view_image", R"({"path":"shot.png"})");
         timeline.attach_image_previews(timeline.items().size() - 1, {"/p/shot.png"});
       },
       5, 4},
      {"the next call opens a row", [&] { timeline.record_tool_requested("d", "read_file", "{}"); }, 6, 5},
      {"a notice between calls", [&] { timeline.push_notice("theme set"); }, 6, 6},
      {"a call after the notice joins", [&] { timeline.record_tool_requested("e", "read_file", "{}"); }, 6, 5},
      {"a call is removed", [&] { timeline.remove_tool("b"); }, 6, 0},
      {"a trace and a plan", [&] {
         kelvo_api::trace::SubagentTraceSummary trace;
         trace.trace_id = "tr";
         trace.title = "Explore";
         timeline.record_subagent_trace_created(trace);
         kelvo_api::plan_review::PlanReview plan;
         plan.id = "plan";
         plan.title = "Plan";
         timeline.record_plan_review_created(plan);
       }, 8, 6},
      {"the plan's status changes",
       [&] { timeline.record_plan_review_status("plan", kelvo_api::plan_review::PlanReviewStatus::Approved); }, 8, 7},
      {"older history comes in front",
       [&] {
         timeline.prepend_history({resumed(thread::Error{"o1", "older failure", std::nullopt}),
                                   resumed(thread::AgentMessage{"o2", "older answer", std::nullopt, std::nullopt}),
                                   resumed(stored_call("old-call"))},
                                  services);
       },
       11, 8},
      // Without its image the lone call joins the run after it.
      {"a new image origin drops the previews", [&] { timeline.set_image_origin("/elsewhere"); }, 10, 0},
      {"previews fill up", [&] {
         for (std::size_t i = 0; i < 8; ++i) timeline.attach_image_previews(i, four);
       }, 10, 0},
      // Past the total the earliest item's previews give way: its row changes.
      {"the earliest previews give way", [&] { timeline.attach_image_previews(8, four); }, 11, 0},
  };
  rows::Frame last = rows::frame(timeline);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    const rows::Frame next = rows::frame(timeline);
    EXPECT_EQ(frame_rows(next), rows::build(timeline));
    EXPECT_EQ(next.rows.size(), step.rows);
    EXPECT_EQ(kept_rows(last, next), step.kept);
    // Nothing changed since: the same list comes back.
    const rows::Frame again = rows::frame(timeline);
    EXPECT_EQ(&again.rows.rows(), &next.rows.rows());
    last = next;
  }
  // The three prepended items gave three rows above the old first row.
  EXPECT_EQ(last.prepended_rows, 3u);
}

// Tool calls put in front join a first run of tool calls; the counter of
// rows added on top grows by the new rows only.
TEST(SurfaceRowsFrame, ToolCallsPutInFrontJoinTheFirstRun) {
  tl::TimelineState timeline;
  tl::HistoryServices services;
  timeline.record_tool_requested("live", "read_file", R"({"path":"b.txt"})");
  timeline.push_assistant_delta_streaming("done");
  const rows::Frame first = rows::frame(timeline);
  ASSERT_EQ(first.rows.size(), 2u);
  EXPECT_EQ(first.prepended_rows, 0u);

  timeline.prepend_history({resumed(thread::AgentMessage{"o1", "older", std::nullopt, std::nullopt}),
                            resumed(stored_call("old-call"))},
                           services);
  const rows::Frame next = rows::frame(timeline);
  EXPECT_EQ(frame_rows(next), rows::build(timeline));
  ASSERT_EQ(next.rows.size(), 3u);
  EXPECT_EQ(next.rows[1].tool_calls.size(), 2u);  // the stored call and the live one
  EXPECT_EQ(kept_rows(first, next), 1u);          // the answer
  EXPECT_EQ(next.prepended_rows, 1u);

  // A build from nothing (the snapshot dropped) counts from 0 again.
  timeline.native_cache().drop();
  EXPECT_EQ(rows::frame(timeline).prepended_rows, 0u);
}

}  // namespace
