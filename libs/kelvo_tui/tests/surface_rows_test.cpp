// The desktop's conversation rows built from a timeline: which items get a
// row, how runs of tool calls share one, and what each call carries.
#include <gtest/gtest.h>

#include "kelvo_tui/app/surface/rows.hpp"

namespace {

namespace tl = kelvo_tui::app::timeline;
namespace rows = kelvo_tui::app::surface_rows;
using kelvo_tui::app::NativeMessage;
using kelvo_tui::app::NativePromptSource;
using kelvo_tui::app::NativeToolStatus;

std::vector<std::string> roles_of(const std::vector<NativeMessage>& built) {
  std::vector<std::string> out;
  for (const auto& m : built) out.push_back(m.role + ":" + std::to_string(m.tool_calls.size()));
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
  const auto built = rows::build(timeline);
  EXPECT_EQ(roles_of(built), (std::vector<std::string>{"user:0", "tool:2", "tool:1", "tool:1", "system:0", "error:0"}));
  ASSERT_EQ(built.size(), 6u);
  EXPECT_EQ(built[0].text, "look around");
  EXPECT_EQ(built[0].prompt_source, (NativePromptSource{NativePromptSource::Kind::New, std::nullopt}));
  EXPECT_EQ(built[2].images, (std::vector<std::string>{"/p/shot.png"}));
  EXPECT_EQ(built[2].tool_calls[0].title, "Viewing image\u2026");
  EXPECT_EQ(built[1].tool_calls[0].title, "Read");
  EXPECT_EQ(built[1].tool_calls[0].detail, "a.txt");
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
  EXPECT_TRUE(shell.shell);
  EXPECT_EQ(shell.summary, "$ cargo test");
  EXPECT_EQ(shell.output, "ok: 3 passed");
  EXPECT_EQ(shell.status, NativeToolStatus::Done);
  const auto& edit = built[0].tool_calls[1];
  EXPECT_FALSE(edit.shell);
  EXPECT_EQ(edit.status, NativeToolStatus::Running);
  EXPECT_TRUE(edit.title.starts_with("Wrote n.txt (+")) << edit.title;
  EXPECT_FALSE(edit.preview_lines.empty());
  EXPECT_EQ(edit.summary, R"({"path":"n.txt","content":"one\ntwo"})");
  const auto& failed = built[0].tool_calls[2];
  EXPECT_EQ(failed.status, NativeToolStatus::Failed);
  EXPECT_EQ(failed.summary, "");  // "{}" reads as no arguments
  EXPECT_EQ(failed.output, "no such file");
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
  EXPECT_EQ(built[0].prompt_source->kind, NativePromptSource::Kind::Steer);
  EXPECT_EQ(built[1].role, "agent");
  EXPECT_EQ(built[1].text, "done it");
  ASSERT_TRUE(built[1].completion);
  EXPECT_EQ(built[1].completion->elapsed, std::chrono::milliseconds(1500));
  EXPECT_EQ(built[2].role, "turn");
  EXPECT_EQ(built[2].text, "Completed in 1.5s");
  EXPECT_EQ(built[3].text, "Completed in 1.5s \u00B7 12 input \u00B7 3 output tokens");
  EXPECT_EQ(built[4].prompt_source, (NativePromptSource{NativePromptSource::Kind::Restored, "turn-7"}));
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

}  // namespace
