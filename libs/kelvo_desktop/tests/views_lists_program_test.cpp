// The window's keyboard stops from the keyboard alone, as a user meets them
// in kelvo-desktop under Xvfb with real X input (xdotool): F6 gives the
// thread list the keys, Up and Enter open another thread, Shift+F10 its
// menu; the strip switches and moves projects and opens a project's menu; a
// code block's stop leaves the keys to a switcher opened over it; the Stop
// button asks to stop the turn and the window's keys answer the question.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_lists_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
using namespace std::chrono_literals;

class ListsProgramTest : public kdt::ProgramTest {
 protected:
  // Presses `key` until the focused element is `name` (at most `tries`).
  bool focus_by(const char* key, const std::string& name, int tries) {
    for (int i = 0; i < tries; ++i) {
      if (ask("focused").starts_with("focused " + name + "\n")) return true;
      if (!xdo({"key", key})) return false;
      std::this_thread::sleep_for(200ms);
    }
    return ask("focused").starts_with("focused " + name + "\n");
  }
  bool gone(const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (ask("a11y").find(text) == std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(ListsProgramTest, TheThreadListMovesItsCursorOpensARowAndItsMenuFromTheKeyboard) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "noted";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NE(start_window(server.base_url()).find("input - Message"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(send_prompt("remember this"));
  ASSERT_NE(a11y_idle_with({"noted"}).find("noted"), std::string::npos) << logs();
  point_at("Message");
  ASSERT_TRUE(xdo({"key", "ctrl+t"}));
  ASSERT_NE(a11y_with({"text - Recent threads"}, 30s).find("text - Recent threads"), std::string::npos) << logs();
  ASSERT_TRUE(real_click("Threads"));
  ASSERT_NE(a11y_with({"button - Collapse threads\n"}, 20s).find("button - Collapse threads\n"), std::string::npos);
  point_at("Message");

  // F6 from the composer gives the keys to the list.
  ASSERT_TRUE(focus_by("F6", "Project threads", 3)) << ask("focused") << ask("a11y");
  // Up moves from the new thread's row to the first; Shift+F10 opens the
  // first row's menu, Escape closes it.
  ASSERT_TRUE(xdo({"key", "Up"}));
  ASSERT_TRUE(xdo({"key", "shift+F10"}));
  std::string tree = a11y_with({"menuitem selected Rename"}, 10s);
  shot("thread-list-menu");
  ASSERT_NE(tree.find("menuitem selected Rename"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(gone("menuitem selected Rename"));
  // The menu gave the keys back to the workspace: F6 reaches the list
  // again, where the cursor stayed; Enter opens its thread.
  ASSERT_TRUE(focus_by("F6", "Project threads", 3)) << ask("focused");
  ASSERT_TRUE(xdo({"key", "Down"}));
  ASSERT_TRUE(xdo({"key", "Up"}));
  shot("thread-list-cursor");
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_with({"text - noted"}, 20s);
  EXPECT_NE(tree.find("text - noted"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("text - Recent threads"), std::string::npos) << tree;
  // Escape leaves the list for the composer.
  ASSERT_TRUE(focus_by("F6", "Project threads", 3)) << ask("focused");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ask("focused").starts_with("focused Project threads\n"));
}

TEST_F(ListsProgramTest, TheFocusedProjectStripSwitchesAndMovesProjectsAndOpensTheirMenu) {
  const std::filesystem::path other = std::filesystem::canonical(dir.path()) / "other";
  std::filesystem::create_directories(other);
  kelvo_fake_model_server::FakeModelServer server;
  ASSERT_NE(start_window(server.base_url(), {"tab selected proj", "input - Message"}).find("tab selected proj"),
            std::string::npos)
      << logs();
  ASSERT_NO_FATAL_FAILURE(open_project(other));
  std::string tree = a11y_with({"tab selected other", "tab - proj", "input - Message"});
  ASSERT_LT(tree.find("tab - proj"), tree.find("tab selected other")) << tree;
  point_at("Message");

  // The strip comes last in the Tab order: F6 leaves the composer for the
  // first stop, Shift+Tab goes round to the strip.
  ASSERT_TRUE(xdo({"key", "F6"}));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(focus_by("shift+Tab", "Projects", 6)) << ask("focused") << ask("a11y");
  shot("strip-focused");
  // Left switches to the project before; Shift+Right moves it after the other.
  ASSERT_TRUE(xdo({"key", "Left"}));
  tree = a11y_with({"tab selected proj"}, 10s);
  ASSERT_NE(tree.find("tab selected proj"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "shift+Right"}));
  const auto end = std::chrono::steady_clock::now() + 10s;
  do {
    tree = ask("a11y");
  } while (!(tree.find("tab - other") < tree.find("tab selected proj")) && std::chrono::steady_clock::now() < end);
  EXPECT_LT(tree.find("tab - other"), tree.find("tab selected proj")) << tree;
  EXPECT_TRUE(ask("focused").starts_with("focused Projects\n"));
  // Shift+F10 opens the active project's menu.
  ASSERT_TRUE(xdo({"key", "shift+F10"}));
  tree = a11y_with({"menuitem - Close Tab"}, 10s);
  shot("strip-menu");
  EXPECT_NE(tree.find("menuitem - Close Tab"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(gone("menuitem - Close Tab"));
}

TEST_F(ListsProgramTest, ACodeBlocksStopLeavesEscapeAndArrowsToTheSwitcherOverIt) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Here:\n\n```cpp\nint answer = 42;\n```\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NE(start_window(server.base_url()).find("input - Message"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(send_prompt("show code"));
  ASSERT_NE(a11y_idle_with({"Copy code"}).find("Copy code"), std::string::npos) << logs();
  point_at("Message");
  ASSERT_TRUE(focus_by("F6", "Copy code", 3)) << ask("focused") << ask("a11y");
  ASSERT_TRUE(xdo({"key", "ctrl+k"}));
  ASSERT_NE(a11y_with({"input - Switch to"}, 10s).find("input - Switch to"), std::string::npos) << ask("a11y");
  // The switcher has the keys (its lit row reads as focused), not the stop:
  // Down moves its highlight.
  const std::string lit = ask("focused");
  EXPECT_FALSE(lit.starts_with("focused Copy code\n")) << lit;
  ASSERT_TRUE(xdo({"key", "Down"}));
  std::string now = lit;
  for (int i = 0; i < 30 && now == lit; ++i) {
    std::this_thread::sleep_for(100ms);
    now = ask("focused");
  }
  EXPECT_NE(now, lit);
  EXPECT_FALSE(now.starts_with("focused Copy code\n")) << now;
  ASSERT_TRUE(xdo({"key", "Escape"}));
  EXPECT_TRUE(gone("input - Switch to")) << ask("a11y");
}

TEST_F(ListsProgramTest, StopAsksToStopTheTurnAndTheWindowsKeysAnswer) {
  kelvo_fake_model_server::FakeModelServer server;
  auto slow = kelvo_fake_model_server::chat_completions_text("too late");
  slow.body.insert(slow.body.begin(), kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall,
                                                                       "", std::chrono::milliseconds(0)});
  server.enqueue(std::move(slow));
  ASSERT_NE(start_window(server.base_url()).find("input - Message"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(send_prompt("go slowly"));
  ASSERT_TRUE(server.wait_for_requests(1, 30s)) << logs();
  ASSERT_NE(a11y_with({"button - Interrupt"}, 20s).find("button - Interrupt"), std::string::npos) << logs();
  ASSERT_TRUE(real_click("Interrupt"));
  std::string tree = a11y_with({"Stop the current response?"}, 20s);
  ASSERT_NE(tree.find("Stop the current response?"), std::string::npos) << tree;
  point_at("Stop the current response?");
  // Cancel is chosen first: Left moves to Interrupt and Return answers.
  ASSERT_TRUE(xdo({"key", "Left"}));
  ASSERT_TRUE(xdo({"key", "Return"}));
  EXPECT_TRUE(gone("Stop the current response?")) << ask("a11y");
  EXPECT_TRUE(gone("button - Interrupt")) << ask("a11y");
  server.release_stalls();
}

}  // namespace
}  // namespace kelvo_desktop_lists_program_test
