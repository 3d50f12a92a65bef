// An agent's form as a user meets it in kelvo-desktop under Xvfb: the
// loopback model answers with an "a2ui" block, the conversation shows it as
// a live surface in the accessibility tree, a name typed into its field and
// its button pressed put the action's text into the composer, and Enter
// sends that text to the model.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_surfaces_program_test {
namespace {

namespace fs = std::filesystem;
namespace kdt = kelvo_desktop_test;
using Clock = std::chrono::steady_clock;

const char* const kAnswer =
    "Fill this in:\n\n```a2ui\n"
    R"({"version":"1.0","createSurface":{"surfaceId":"s"}})"
    "\n"
    R"({"version":"1.0","updateComponents":{"surfaceId":"s","components":[)"
    R"({"id":"root","component":"Column","children":["name","go"]},)"
    R"({"id":"name","component":"TextField","label":"Your name","value":{"@path":"/name"}},)"
    R"({"id":"go","component":"Button","label":"Greet","onClick":{"event":{"name":"greet","context":{"who":{"@path":"/name"}}}}}]}})"
    "\n```\n";

class SurfaceProgramTest : public kdt::ProgramTest {
 protected:
  void start(const kelvo_fake_model_server::FakeModelServer& server) {
    use_provider(server.base_url());
    ProgramTest::start();
  }
};

TEST_F(SurfaceProgramTest, AFormFromTheModelTakesANameAndItsButtonFillsTheComposer) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = kAnswer;
  kelvo_fake_model_server::FakeModelServer server(options);
  start(server);

  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Recent threads"), std::string::npos) << tree << logs();
  type("form");
  tree = a11y_with({"form"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("form"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");

  // The block is a surface, not code: its field and button are there and
  // the JSON is not.
  tree = a11y_with({"group - Agent surface", "button - Greet", "Your name"});
  ASSERT_NE(tree.find("group - Agent surface"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Fill this in:"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("createSurface"), std::string::npos) << tree;

  ASSERT_EQ(ask("click Your name"), "ok\n");
  // Typed once the field shows it has the focus, as a user would.
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end && ask("focused") != "focused Your name\nok\n") {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ask("focused"), "focused Your name\nok\n") << logs();
  type("Bob");
  // One caret, the field's: the composer, whose keys the field took, shows
  // none meanwhile.
  ASSERT_NE(a11y_with({"Bob"}, std::chrono::seconds(10)).find("Bob"), std::string::npos) << logs();
  EXPECT_EQ(ask("carets"), "carets 1\nok\n");
  const fs::path shot_file = shot("surface-field-caret");
  ASSERT_EQ(ask("click Greet"), "ok\n");
  const std::string action = "Action \u00B7 greet {\"who\":\"Bob\"}";
  tree = a11y_with({action}, std::chrono::seconds(20));
  ASSERT_NE(tree.find(action), std::string::npos) << tree << logs();

  // Sent like typed text: the model hears the action.
  const std::size_t before = server.request_count();
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_TRUE(server.wait_for_requests(before + 1, std::chrono::seconds(30))) << logs();
  bool heard = false;
  for (const auto& r : server.requests()) heard = heard || r.body.find("greet {\\\"who\\\":\\\"Bob\\\"}") != std::string::npos;
  EXPECT_TRUE(heard) << server.requests().back().body;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A surface's web link opens in the user's browser (xdg-open), with the
// link as its one argument.
TEST_F(SurfaceProgramTest, ASurfaceLinkOpensInTheBrowser) {
  fs::create_directories(dir.path() / "bin");
  const fs::path opener = dir.path() / "bin" / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s|' \"$@\" > \"" << (dir.path() / "opened.tmp").string()
                        << "\"\nmv \"" << (dir.path() / "opened.tmp").string() << "\" \""
                        << (dir.path() / "opened.txt").string() << "\"\n";
  fs::permissions(opener, fs::perms::owner_all);
  path = (dir.path() / "bin").string() + ":/usr/bin:/bin";
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text =
      "Docs:\n\n```a2ui\n"
      R"({"version":"1.0","createSurface":{"surfaceId":"s"}})"
      "\n"
      R"({"version":"1.0","updateComponents":{"surfaceId":"s","components":[)"
      R"({"id":"root","component":"Button","label":"Read the docs","href":"https://Example.com/docs?q=1"}]}})"
      "\n```\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  start(server);
  std::string tree = a11y_with({"Recent threads", "Message"});
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree << logs();
  type("docs");
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"button - Read the docs"});
  ASSERT_NE(tree.find("button - Read the docs"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Read the docs"), "ok\n");
  std::string opened;
  const auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end && (opened = kdt::read_file(dir.path() / "opened.txt")).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(opened, "https://example.com/docs?q=1|") << logs();
}

}  // namespace
}  // namespace kelvo_desktop_surfaces_program_test
