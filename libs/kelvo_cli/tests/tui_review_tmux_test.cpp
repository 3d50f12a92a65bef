// A code review as a user meets it: /review in the real `kelvo` over a
// scripted model, its findings in the review panel, keeping and dropping,
// publishing to a publisher that is not set up, and the panel closed again.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiReviewTmuxTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiReviewTmuxTest, FindingsOpenInThePanelAndPublishingSaysWhy) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_text(
      R"({"findings":[)"
      R"({"title":"[P1] Null check missing","body":"x may be null","priority":"p1",)"
      R"("codeLocation":{"absoluteFilePath":"/w/a.cpp","lineRange":{"start":12,"end":12}}},)"
      R"({"title":"Leak","body":"freed twice","priority":"p0",)"
      R"("codeLocation":{"absoluteFilePath":"/w/b.cpp","lineRange":{"start":3,"end":9}}}],)"
      R"("overallExplanation":"Two issues."})"));
  use_fake_provider(server.base_url());
  // A review needs a repository to look at.
  const std::string work = kelvo_cli_test::shell_quoted((root_ / "work").string());
  ASSERT_EQ(std::system(("git init -q -b main " + work + " && echo one > " + work + "/a.cpp && git -C " + work +
                         " add -A && git -C " + work +
                         " -c user.name=t -c user.email=t@example.com commit -q -m init && echo two >> " + work +
                         "/a.cpp")
                            .c_str()),
            0);
  start({});
  ASSERT_TRUE(started()) << screen();

  type("/review look at the parser");
  keys("Enter");
  ASSERT_TRUE(shows(" Review findings (Space keep/drop")) << screen();
  EXPECT_TRUE(shows("[x] [P1] Null check missing")) << screen();
  EXPECT_TRUE(shows("/w/b.cpp:3-9")) << screen();
  EXPECT_TRUE(shows("2 of 2 findings kept.")) << screen();

  // Space drops the selected finding; the list and status follow.
  keys("Space");
  ASSERT_TRUE(shows("[ ] [P1] Null check missing")) << screen();
  EXPECT_TRUE(shows("1 of 2 findings kept.")) << screen();

  // The GitHub publisher is not set up here: the server's reason stands in
  // the status line.
  keys("p");
  ASSERT_TRUE(shows("review/publish failed: publisher not configured")) << screen();

  // Esc closes the panel; the transcript stays in the timeline.
  keys("Escape");
  ASSERT_TRUE(hides(" Review findings (Space keep/drop")) << screen();
  EXPECT_TRUE(shows("Reviewing look at the parser. Findings will open in a panel.")) << screen();
  EXPECT_TRUE(shows("Review of ")) << screen();
  EXPECT_TRUE(shows("- [P0] Leak")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
