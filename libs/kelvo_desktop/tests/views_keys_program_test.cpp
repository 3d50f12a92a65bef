// The window's own keys and its clipboard as a user meets them in
// kelvo-desktop under Xvfb, with real X input (xdotool): Ctrl+C and Escape
// over an idle composer or the command menu ask nothing, Escape drops a
// recording, the mention popup takes Return and Escape, Tab over an empty
// composer moves the window's focus, Tab completes a command, Escape
// dismisses a workflow suggestion and closes a panel, the arrows and
// Return move and copy in the Copy response panel, Super+Z
// undoes in the composer, /copy copies through the window's clipboard with
// no clipboard program installed, and an app server killed under the window
// is reported at once and started again with the draft kept, a turn it cut
// off told and its prompt marked.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_keys_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
using namespace std::chrono_literals;

class KeysProgramTest : public kdt::ProgramTest {
 protected:
  // The composer under the pointer, so that real keys go to the window.
  void point_at_composer() {
    const std::string tree = a11y_with({"input - Message"});
    ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
    const auto composer = where("Message");
    ASSERT_TRUE(composer);
    ASSERT_TRUE(xdo({"mousemove", std::to_string(composer->first), std::to_string(composer->second)}));
  }
  // "/cop" typed, and the command menu showing "/copy".
  void open_command_menu() {
    ASSERT_TRUE(type_real("/cop")) << logs();
    const std::string tree = a11y_with({"/copy"}, 20s);
    ASSERT_NE(tree.find("/copy"), std::string::npos) << tree << logs();
  }
  // Typed with real keys; true once the tree shows it.
  bool type_real(const std::string& text) {
    if (!xdo({"type", "--delay", "40", text})) return false;
    return a11y_with({text}, 20s).find(text) != std::string::npos;
  }
  // A prompt sent and its reply (showing `reply`) finished, then "/copy"
  // and its panel shown.
  void open_copy_panel(const std::string& reply) {
    ASSERT_TRUE(type_real("say hi"));
    ASSERT_TRUE(xdo({"key", "Return"}));
    std::string tree = a11y_idle_with({reply});
    ASSERT_NE(tree.find(reply), std::string::npos) << tree << logs();
    ASSERT_TRUE(type_real("/copy"));
    ASSERT_TRUE(xdo({"key", "Return"}));
    tree = a11y_with({"Copy response"}, 20s);
    ASSERT_NE(tree.find("Copy response"), std::string::npos) << tree << logs();
  }
  // The window's clipboard once it holds `text` (or after 20 s).
  std::string clipboard_with(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string clip;
    while (std::chrono::steady_clock::now() < end) {
      clip = ask("clipboard");
      if (clip.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(150ms);
    }
    return clip;
  }
  // The window on `server`'s model, with Copy response open on its answer
  // (showing `shown`).
  void start_on_copy_panel(const kelvo_fake_model_server::FakeModelServer& server, const std::string& shown) {
    use_provider(server.base_url());
    start();
    point_at_composer();
    ASSERT_NO_FATAL_FAILURE(open_copy_panel(shown));
  }
};

TEST_F(KeysProgramTest, CtrlCAndEscapeOverAnIdleComposerAskNothing) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(xdo({"key", "ctrl+c"}));
  ASSERT_TRUE(xdo({"key", "Escape"}));
  // Keys are handled in order: once the letters typed after them show, the
  // two before have had their effect.
  ASSERT_TRUE(type_real("zq7")) << logs();
  const std::string tree = a11y_with({"zq7"}, 5s);
  shot("keys-idle");
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Needs approval"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Awaiting approval"), std::string::npos) << tree;
  // Still the composer, with the typed text in it.
  EXPECT_NE(tree.find("input - Message"), std::string::npos) << tree;
}

// The Stop dictation button promises "Esc to cancel": Escape drops the
// recording and asks nothing, as it did not while it went on to the
// session's quit question.
TEST_F(KeysProgramTest, EscapeDropsARecordingAndAsksNothing) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  // A recorder that records nothing until its input closes.
  extra_env.push_back("KELVO_VOICE_RECORD_COMMAND=cat");
  start();
  point_at_composer();
  ASSERT_TRUE(real_click("Dictate")) << logs();
  std::string tree = a11y_with({"button - Stop dictation"}, 20s);
  ASSERT_NE(tree.find("button - Stop dictation"), std::string::npos) << tree << logs();
  point_at_composer();
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(type_real("zq7")) << logs();
  tree = a11y_with({"zq7", "button - Dictate"}, 20s);
  shot("keys-recording-escape");
  EXPECT_NE(tree.find("button - Dictate"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Stop dictation"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
  EXPECT_NE(tree.find("input - Message"), std::string::npos) << tree;
}

// The command menu leaves Escape alone: over it, as over an idle composer,
// Escape asks nothing, where it used to reach the session's quit question.
TEST_F(KeysProgramTest, EscapeOverTheCommandMenuAsksNothing) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_NO_FATAL_FAILURE(open_command_menu());
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(type_real("zq7")) << logs();
  std::string tree = a11y_with({"/copzq7"}, 20s);
  shot("keys-command-menu-escape");
  EXPECT_NE(tree.find("/copzq7"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
}

// Tab over the command menu completes the selected command, and Escape
// over the suggestion to plan a workflow dismisses it, so that Return then
// sends the draft as a prompt.
TEST_F(KeysProgramTest, TabCompletesACommandAndEscapeDismissesAWorkflowSuggestion) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_NO_FATAL_FAILURE(open_command_menu());
  ASSERT_TRUE(xdo({"key", "Tab"}));
  ASSERT_TRUE(type_real("zq7")) << ask("a11y");
  std::string tree = a11y_with({"/copy zq7"}, 20s);
  EXPECT_NE(tree.find("/copy zq7"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "ctrl+a"}));
  ASSERT_TRUE(xdo({"key", "BackSpace"}));
  ASSERT_TRUE(type_real("note the workflow")) << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_idle_with({"hello from kelvo"});
  shot("keys-command-tab-workflow-escape");
  EXPECT_NE(tree.find("hello from kelvo"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
}

// Over the mention popup Return takes the selected row into the draft and
// Escape closes the popup; neither sends the prompt or asks anything.
TEST_F(KeysProgramTest, TheMentionPopupTakesReturnAndEscape) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  { std::ofstream(project() / "marmot_notes.txt") << "x\n"; }
  start();
  point_at_composer();
  const auto popup_shown = [&](bool wanted) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string tree;
    do {
      tree = ask("a11y");
      if ((tree.find("Composer suggestions") != std::string::npos) == wanted) return tree;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << (wanted ? "no popup\n" : "the popup stays\n") << tree;
    return tree;
  };
  ASSERT_TRUE(type_real("see @marm")) << logs();
  popup_shown(true);
  ASSERT_TRUE(xdo({"key", "Return"}));
  std::string tree = popup_shown(false);
  EXPECT_NE(tree.find("see @marmot_notes.txt"), std::string::npos) << tree;
  ASSERT_TRUE(type_real("and @marm")) << logs();
  popup_shown(true);
  ASSERT_TRUE(xdo({"key", "Escape"}));
  tree = popup_shown(false);
  ASSERT_TRUE(type_real("zq7")) << logs();
  tree = a11y_with({"and @marmzq7"}, 20s);
  shot("keys-mention-popup");
  EXPECT_NE(tree.find("see @marmot_notes.txt and @marmzq7"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
}

// Tab over an empty composer leaves it for the window's next focus stop,
// as F6 does, and Escape brings the keys back: the letters typed then and
// Return reach the draft. The session's timeline, which the window does
// not draw, never takes the keys (it used to, and ate "j" and "k").
TEST_F(KeysProgramTest, TabOverAnEmptyComposerMovesTheWindowsFocus) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Run:\n\n```sh\necho hi\n```\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(type_real("say hi")) << logs();
  ASSERT_TRUE(xdo({"key", "Return"}));
  std::string tree = a11y_idle_with({"button - Copy code"});
  ASSERT_NE(tree.find("button - Copy code"), std::string::npos) << tree << logs();
  const auto focused_is = [this](const std::string& name) {
    const std::string want = "focused " + name + "\nok\n";
    for (int i = 0; i < 50 && ask("focused") != want; ++i) std::this_thread::sleep_for(100ms);
    return ask("focused") == want;
  };
  ASSERT_TRUE(focused_is("")) << ask("focused");
  ASSERT_TRUE(xdo({"key", "Tab"}));
  EXPECT_TRUE(focused_is("Copy code")) << ask("focused");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(focused_is("")) << ask("focused");
  ASSERT_TRUE(type_real("jk zq7")) << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));
  // Sent: a second reply comes.
  const auto replies = [&tree] {
    std::size_t n = 0;
    for (auto at = tree.find("button - Copy code"); at != std::string::npos; at = tree.find("button - Copy code", at + 1)) {
      ++n;
    }
    return n;
  };
  const auto end = std::chrono::steady_clock::now() + 60s;
  do {
    tree = a11y_idle_with({"jk zq7"});
  } while (replies() < 2 && std::chrono::steady_clock::now() < end);
  shot("keys-tab-focus");
  EXPECT_EQ(replies(), 2u) << tree;
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
}

// The composer's text-field shortcuts with real keys: Super+Backspace
// deletes to the line's start, Super+Z brings the text back, Super+Shift+Z
// takes it away again.
TEST_F(KeysProgramTest, SuperKeysDeleteUndoAndRedoInTheComposer) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(type_real("fix it")) << logs();
  const auto shows = [&](const std::string& text, bool wanted) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::string tree;
    do {
      tree = ask("a11y");
      if ((tree.find(text) != std::string::npos) == wanted) return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    ADD_FAILURE() << (wanted ? "missing " : "still there ") << text << "\n" << tree;
    return false;
  };
  ASSERT_TRUE(xdo({"key", "super+BackSpace"}));
  ASSERT_TRUE(shows("fix it", false));
  ASSERT_TRUE(xdo({"key", "super+z"}));
  ASSERT_TRUE(shows("fix it", true));
  ASSERT_TRUE(xdo({"key", "super+shift+z"}));
  EXPECT_TRUE(shows("fix it", false));
}

TEST_F(KeysProgramTest, CopyCopiesTheResponseThroughTheWindowsClipboard) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "The answer is forty-two.";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_on_copy_panel(server, "The answer is forty-two."));
  std::string tree = a11y_with({"Copy response", "button - Copy\n"}, 20s);
  ASSERT_NE(tree.find("button - Copy\n"), std::string::npos) << tree << logs();
  // No xclip, xsel or wl-copy on the program's PATH: the window copies.
  ASSERT_TRUE(real_click("Copy"));
  const std::string clip = clipboard_with("forty-two");
  EXPECT_NE(clip.find("clipboard The answer is forty-two."), std::string::npos) << clip << logs();
  // Copied: the panel closes (the composer stays in the tree under it, so
  // the wait is for the panel to go).
  const auto closed_by = std::chrono::steady_clock::now() + 20s;
  do {
    tree = a11y_with({"input - Message"}, 20s);
    if (tree.find("Copy response") == std::string::npos) break;
    std::this_thread::sleep_for(150ms);
  } while (std::chrono::steady_clock::now() < closed_by);
  EXPECT_EQ(tree.find("Copy response"), std::string::npos) << tree;
}

// The arrows and Return over a panel of the session's are its own keys
// (here Copy response: Down moves to the code block, Return copies it).
TEST_F(KeysProgramTest, TheArrowsAndReturnOverTheSessionsPanelMoveAndCopy) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Look here:\n\n```sh\nls -la\n```\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_on_copy_panel(server, "ls -la"));
  std::string tree = a11y_with({"Copy response", "button - Next"}, 20s);
  ASSERT_NE(tree.find("button - Next"), std::string::npos) << tree << logs();
  ASSERT_NE(tree.find("Look here:"), std::string::npos) << tree;  // the whole response first
  ASSERT_TRUE(xdo({"key", "Down"}));
  const auto moved_by = std::chrono::steady_clock::now() + 20s;
  do {
    tree = a11y_with({"Copy response"}, 20s);
    if (tree.find("Look here:") == std::string::npos) break;
    std::this_thread::sleep_for(150ms);
  } while (std::chrono::steady_clock::now() < moved_by);
  ASSERT_EQ(tree.find("Look here:"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "Return"}));
  const std::string clip = clipboard_with("ls -la");
  EXPECT_NE(clip.find("clipboard ls -la"), std::string::npos) << clip << logs();
  EXPECT_EQ(clip.find("Look here"), std::string::npos) << clip;
}

// A panel's letter is its shortcut: a real "y" over Copy response copies
// what it shows, as its Copy does.
TEST_F(KeysProgramTest, ALetterOverTheSessionsPanelIsItsShortcut) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "Look here:\n\n```sh\nls -la\n```\n";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_on_copy_panel(server, "ls -la"));
  const std::string tree = a11y_with({"Copy response", "button - Next", "Look here:"}, 20s);
  ASSERT_NE(tree.find("Look here:"), std::string::npos) << tree << logs();
  ASSERT_TRUE(xdo({"key", "y"}));
  const std::string clip = clipboard_with("Look here:");
  EXPECT_NE(clip.find("clipboard Look here:"), std::string::npos) << clip << logs();
}

// Escape over a panel of the session's (here Copy response) closes it, as
// its Close button does, and asks nothing.
TEST_F(KeysProgramTest, EscapeClosesTheSessionsPanel) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(type_real("say hi"));
  ASSERT_TRUE(xdo({"key", "Return"}));
  std::string tree = a11y_idle_with({"hello from kelvo"});
  ASSERT_NE(tree.find("hello from kelvo"), std::string::npos) << tree << logs();
  ASSERT_TRUE(type_real("/copy"));
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_with({"Copy response"}, 20s);
  ASSERT_NE(tree.find("Copy response"), std::string::npos) << tree << logs();
  ASSERT_TRUE(xdo({"key", "Escape"}));
  ASSERT_TRUE(type_real("zq7")) << ask("a11y");
  tree = a11y_with({"zq7"}, 20s);
  shot("keys-panel-escape");
  EXPECT_EQ(tree.find("Copy response"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Close this thread?"), std::string::npos) << tree;
}

TEST_F(KeysProgramTest, AKilledAppServerIsReportedAtOnceAndReconnectKeepsTheDraft) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(type_real("kept draft"));
  const auto daemons = kdt::daemon_pids(config());
  ASSERT_EQ(daemons.size(), 1u) << logs();
  ASSERT_EQ(::kill(daemons.front(), SIGKILL), 0);

  // Said without a prompt being sent first.
  std::string tree = a11y_with({"The connection to the project's app server was lost", "button - Reconnect"}, 15s);
  shot("keys-connection-lost");
  ASSERT_NE(tree.find("The connection to the project's app server was lost"), std::string::npos) << tree << logs();
  ASSERT_NE(tree.find("button - Reconnect"), std::string::npos) << tree;

  // Reconnect starts the project's app server again; the draft comes back.
  ASSERT_TRUE(real_click("Reconnect"));
  tree = a11y_with({"input - Message", "kept draft"}, 60s);
  EXPECT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("kept draft"), std::string::npos) << tree;
  const auto restarted = kdt::daemon_pids(config());
  ASSERT_EQ(restarted.size(), 1u) << logs();
  EXPECT_NE(restarted.front(), daemons.front());
}

// An app server killed while a turn runs: once reconnected, the window says
// that the turn was interrupted and what to do, and marks the prompt whose
// turn it was.
TEST_F(KeysProgramTest, ATurnCutShortByAKilledAppServerIsToldAfterTheReconnect) {
  kelvo_fake_model_server::FakeModelServer server;
  kelvo_fake_model_server::ScriptedResponse hang;
  hang.stall_before_headers = true;
  server.enqueue(std::move(hang));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("back again"));
  use_provider(server.base_url());
  start();
  point_at_composer();
  ASSERT_TRUE(type_real("count the stars"));
  ASSERT_TRUE(xdo({"key", "Return"}));
  std::string tree = a11y_with({"button - Interrupt"}, 30s);
  ASSERT_NE(tree.find("button - Interrupt"), std::string::npos) << tree << logs();
  const auto daemons = kdt::daemon_pids(config());
  ASSERT_EQ(daemons.size(), 1u) << logs();
  ASSERT_EQ(::kill(daemons.front(), SIGKILL), 0);
  tree = a11y_with({"button - Reconnect"}, 15s);
  ASSERT_TRUE(real_click("Reconnect")) << tree;

  tree = a11y_with({"Recovery needed", "interrupted"}, 60s);
  shot("keys-recovery-needed");
  ASSERT_NE(tree.find("Recovery needed"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("The app server stopped during the last turn"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Send a message to go on"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Interrupted turn"), std::string::npos) << tree;
  EXPECT_NE(tree.find("count the stars"), std::string::npos) << tree;

  // As the note says, a message goes on: it is answered and the note goes.
  point_at_composer();
  ASSERT_TRUE(type_real("go on"));
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_idle_with({"back again"});
  ASSERT_NE(tree.find("back again"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("The app server stopped during the last turn"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Interrupted turn"), std::string::npos) << tree;
}

}  // namespace
}  // namespace kelvo_desktop_keys_program_test
