/*
 * Renders the built-in status segments against hand-filled contexts and compares the text, the
 * optional second string and the tone with literal values. The lookup helper finds a segment by id
 * in a newly built list, so the tests share no segments and depend on one another in no way. One
 * test pins the order and layout numbers, two compare every segment for a nearly empty and a
 * filled context, and the rest cover single edge cases: cutting the thread id, choosing the line
 * name, the runner's tone and an overflowing token sum.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_api/thread.hpp"
#include "kelvo_api/tui_status.hpp"

namespace kelvo_api::tui_status {
namespace {

using policy_mode::PolicyMode;

// Renders the built-in segment with this id.
StatusSegmentOutput render(std::string_view id, const StatusContext& ctx) {
  for (const StatusSegment& s : built_in_status_segments()) {
    if (s.id == id) return (*s.render)(ctx);
  }
  // ADD_FAILURE records the unknown id without ending the test, so a default output still goes
  // back to the caller.
  ADD_FAILURE() << "no segment " << id;
  return {};
}

// The id has sixteen characters, twice what the thread segment shows, so every context built here
// also exercises the cut to "01234567".
StatusContext bare_context() {
  StatusContext ctx;
  ctx.thread_id = "0123456789abcdef";
  return ctx;
}

TEST(BuiltInStatusSegments, IdsAndLayoutNumbersInOrder) {
  const std::vector<StatusSegment> segments = built_in_status_segments();
  struct Expected {
    const char* id;
    std::uint32_t priority;
    std::uint16_t min_width;
  };
  const Expected expected[] = {{"mode", 100, 8},  {"model", 90, 8}, {"profile", 85, 8}, {"thread", 80, 8},
                               {"branch", 70, 8}, {"usage", 60, 8}, {"mcp", 50, 6},     {"runner", 45, 8}};
  // Must be fatal: the loop below indexes expected by the size of segments, and a longer list
  // would read past the array.
  ASSERT_EQ(segments.size(), std::size(expected));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    EXPECT_EQ(segments[i].id, expected[i].id);
    EXPECT_EQ(segments[i].priority, expected[i].priority) << expected[i].id;
    EXPECT_EQ(segments[i].min_width, expected[i].min_width) << expected[i].id;
    ASSERT_TRUE(segments[i].render) << expected[i].id;
  }
  // Each call builds fresh segments; a copy shares its render function.
  EXPECT_NE(built_in_status_segments()[0].render, segments[0].render);
  const StatusSegment copy = segments[0];
  EXPECT_EQ(copy.render, segments[0].render);
}

TEST(BuiltInStatusSegments, EmptyContext) {
  const StatusContext ctx = bare_context();
  struct Case {
    const char* id;
    StatusSegmentOutput out;
  };
  // Missing text shows as "-", but the server count shows its zero, and mode and runner fall back
  // to "default" and "local".
  const Case cases[] = {
      {"mode", {"mode:default", "Active policy mode", 2}},
      {"model", {"model:-", "Active model", 0}},
      {"profile", {"profile:-", "Active model harness profile", 1}},
      {"thread", {"thread:01234567", std::nullopt, 1}},
      {"branch", {"line:-", "Best-effort git branch", 1}},
      {"usage", {"tok:-", "Thread token usage", 1}},
      {"mcp", {"mcp:0", "Configured MCP servers", 1}},
      {"runner", {"runner:local", "Local filesystem and process execution", 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.id, ctx), c.out) << c.id;
}

TEST(BuiltInStatusSegments, FilledContext) {
  thread::ThreadUsageMetadata usage;
  // The segment adds these two itself: 1200 + 300 gives "tok:1500", while the total of 9999 set
  // below is ignored.
  usage.prompt_tokens = 1200;
  usage.completion_tokens = 300;
  usage.total_tokens = 9999;  // not what the segment shows
  StatusContext ctx = bare_context();
  ctx.thread_title = "Fix the build";
  ctx.mcp_server_count = 3;
  ctx.model = "openai/gpt-x";
  ctx.profile = "fast";
  ctx.profile_description = "Quick answers";
  // The context holds only a pointer, so usage has to outlive every render call that uses it.
  ctx.usage = &usage;
  ctx.git_branch = "main";
  ctx.runner_name = "box";
  ctx.runner_provider = "ssh";
  ctx.runner_state = "ready";
  ctx.mode = PolicyMode::AcceptAll;
  struct Case {
    const char* id;
    StatusSegmentOutput out;
  };
  // Some tones depend on the data: with values set, profile goes from 1 to 3 and runner from 1 to
  // 2. The runner's second string is put together from state and provider, "ready via ssh".
  const Case cases[] = {
      {"mode", {"mode:accept_all", "Active policy mode", 2}},
      {"model", {"model:openai/gpt-x", "Active model", 0}},
      {"profile", {"profile:fast", "Quick answers", 3}},
      {"thread", {"thread:01234567", "Fix the build", 1}},
      {"branch", {"line:main", "Best-effort git branch", 1}},
      {"usage", {"tok:1500", "Thread token usage", 1}},
      {"mcp", {"mcp:3", "Configured MCP servers", 1}},
      {"runner", {"runner:box", "ready via ssh", 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(render(c.id, ctx), c.out) << c.id;

  ctx.mode = PolicyMode::Bypass;
  EXPECT_EQ(render("mode", ctx).text, "mode:bypass");
  ctx.mode = PolicyMode::Plan;
  EXPECT_EQ(render("mode", ctx).text, "mode:plan");
}

TEST(BuiltInStatusSegments, ShortThreadIdNeverSplitsACharacter) {
  struct Case {
    std::string id;
    std::string text;
  };
  const Case cases[] = {
      {"0123456789abcdef", "thread:01234567"},
      {"abc", "thread:abc"},
      {"01234567", "thread:01234567"},
      {"abcdefg\u00e9", "thread:abcdefg\u00e9"},      // the cut would split the two-byte character
      {"abcdefg\u00e9xyz", "thread:abcdefg\u00e9xyz"},
      {"abcdefgh\u00e9", "thread:abcdefgh"},          // the ninth byte begins a character
      {"", "thread:"},
  };
  for (const Case& c : cases) {
    StatusContext ctx;
    ctx.thread_id = c.id;
    EXPECT_EQ(render("thread", ctx).text, c.text) << c.id;
  }
}

// An active line takes precedence over the git branch, and a provider name replaces the
// "Best-effort git branch" string.
TEST(BuiltInStatusSegments, LineNameAndProvider) {
  StatusContext ctx = bare_context();
  ctx.vcs_provider_name = "Git";
  ctx.git_branch = "main";
  EXPECT_EQ(render("branch", ctx), (StatusSegmentOutput{"line:main", "Git provider", 1}));
  ctx.vcs_active_line = "feature/x";
  EXPECT_EQ(render("branch", ctx), (StatusSegmentOutput{"line:feature/x", "Git provider", 1}));
  // Both are cleared because the branch alone would still give "line:main", as the first check
  // shows.
  ctx.git_branch.reset();
  ctx.vcs_active_line.reset();
  EXPECT_EQ(render("branch", ctx), (StatusSegmentOutput{"line:-", "Git provider", 1}));
}

// The state is compared as it stands, with no trimming or case folding: "failed " and "Failed"
// keep the ordinary tone 2.
TEST(BuiltInStatusSegments, RunnerToneMarksOnlyExactFailure) {
  struct Case {
    const char* state;
    std::uint8_t tone;
  };
  const Case cases[] = {{"failed", 4}, {"failed ", 2}, {"Failed", 2}, {"running", 2}};
  for (const Case& c : cases) {
    StatusContext ctx = bare_context();
    ctx.runner_name = "r";
    ctx.runner_provider = "p";
    ctx.runner_state = c.state;
    EXPECT_EQ(render("runner", ctx).tone, c.tone) << '"' << c.state << '"';
  }
}

// Plain 64-bit addition would wrap here: the maximum less one, plus 5, comes to 3. The segment has
// to show the maximum instead.
TEST(BuiltInStatusSegments, TokenSumSaturates) {
  thread::ThreadUsageMetadata usage;
  usage.prompt_tokens = std::numeric_limits<std::uint64_t>::max() - 1;
  usage.completion_tokens = 5;
  StatusContext ctx = bare_context();
  ctx.usage = &usage;
  EXPECT_EQ(render("usage", ctx).text, "tok:" + std::to_string(std::numeric_limits<std::uint64_t>::max()));
}

}  // namespace
}  // namespace kelvo_api::tui_status
