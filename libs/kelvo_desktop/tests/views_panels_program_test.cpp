// The session's option panels as a user meets them in kelvo-desktop under
// Xvfb, driven by a loopback model: a write that needs approval shows the
// confirmation dialog over the conversation and a click on "Approve" lets
// the turn finish; the model's questions show as a panel whose option click
// answers the first and whose "Skip question" sends what was answered.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "desktop_program.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_panels_program_test {
namespace {

namespace fs = std::filesystem;
namespace kdt = kelvo_desktop_test;
namespace fake = kelvo_fake_model_server;
using kelvo_base::Json;

class PanelProgramTest : public kdt::ProgramTest {
 protected:
  // New threads ask before every side-effecting tool call.
  void start(const fake::FakeModelServer& server, const std::string& sections = "") {
    use_provider(server.base_url(), "[policy_modes]\ndefault = \"default\"\n\n" + sections);
    ProgramTest::start();
  }

  // Types the prompt into the composer of the attached tab and sends it.
  void send_prompt(std::string_view prompt) {
    std::string tree = a11y_with({"Recent threads", "Message"});
    ASSERT_NE(tree.find("Recent threads"), std::string::npos) << tree << logs();
    type(prompt);
    tree = a11y_with({std::string(prompt)}, std::chrono::seconds(20));
    ASSERT_NE(tree.find(prompt), std::string::npos) << tree << logs();
    ASSERT_EQ(ask("key enter"), "ok\n");
  }
  // Keys handled by the window one after the other with no view of the
  // session's in between (sent as one write, they are read in one go): the
  // later ones are made on the view the earlier ones have outdated.
  bool keys_on_one_view(const std::vector<std::string>& keys) {
    std::vector<std::string> commands;
    for (const std::string& key : keys) commands.push_back("key " + key);
    return on_one_view(commands);
  }
  // Test-control commands (each answered "ok") sent as one write.
  bool on_one_view(const std::vector<std::string>& commands) {
    std::string lines;
    for (const std::string& command : commands) lines += command + "\n";
    if (::write(fd_, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) return false;
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      std::size_t oks = 0;
      for (std::size_t at = got.find("ok\n"); at != std::string::npos; at = got.find("ok\n", at + 1)) ++oks;
      if (oks == commands.size()) return true;
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }
  // Over an approval a key for the mode cycles the modes, as a terminal's mode
  // key does there: in Accept All the waiting write goes ahead. `config` binds
  // keys of the user's own.
  void cycle_modes_over_an_approval(const std::string& key, const std::string& config) {
    fake::FakeServerOptions options;
    options.reply_text = "The file is written.";
    fake::FakeModelServer server(options);
    server.enqueue(fake::chat_completions_tool_call("call_w", "write_file", Json{{"path", "out.txt"}, {"content", "ok\n"}}));
    server.enqueue(fake::chat_completions_text("The file is written."));
    start(server, config);
    send_prompt("write the file");
    std::string tree = a11y_with({"Run write_file?", "button - Deny"});
    ASSERT_NE(tree.find("button - Deny"), std::string::npos) << tree << logs();
    ASSERT_EQ(tree.find("button - Accept All\n"), std::string::npos) << tree;

    point_at("Run write_file?");
    ASSERT_TRUE(xdo({"key", key}));
    tree = a11y_with({"button - Accept All\n", "The file is written."}, std::chrono::seconds(20));
    EXPECT_NE(tree.find("button - Accept All\n"), std::string::npos) << tree << logs();
    EXPECT_NE(tree.find("The file is written."), std::string::npos) << tree;
    EXPECT_EQ(tree.find("button - Deny"), std::string::npos) << tree;
    EXPECT_EQ(kdt::read_file(project() / "out.txt"), "ok\n");
    quit();
  }

  void quit() {
    ASSERT_EQ(ask("key ctrl+q"), "ok\n");
    ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
    desktop_ = -1;
  }
  // A turn whose model asks to write first.txt and then second.txt, each
  // waiting for approval; back once the first approval shows.
  void start_two_writes(fake::FakeModelServer& server) {
    server.enqueue(
        fake::chat_completions_tool_call("call_1", "write_file", Json{{"path", "first.txt"}, {"content", "1\n"}}));
    server.enqueue(
        fake::chat_completions_tool_call("call_2", "write_file", Json{{"path", "second.txt"}, {"content", "2\n"}}));
    server.enqueue(fake::chat_completions_text("Both asked."));
    start(server);
    send_prompt("write both files");
    const std::string tree = a11y_with({"button - Deny", "first.txt"});
    ASSERT_NE(tree.find("first.txt"), std::string::npos) << tree << logs();
  }
  // `key` answers the first approval, and the same key is made on the
  // first's view once the second has shown past its key guard (the window
  // busy in between); back once the second is still shown after it.
  void answer_first_then_late(const std::string& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the key guard
    ASSERT_TRUE(on_one_view({"key " + key, "hold 2500", "key " + key})) << logs();
    std::string tree = a11y_with({"button - Deny", "second.txt"}, std::chrono::seconds(20));
    ASSERT_NE(tree.find("second.txt"), std::string::npos) << tree << logs();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // an answer would show by now
    tree = a11y_with({"button - Deny", "second.txt"}, std::chrono::seconds(5));
    ASSERT_NE(tree.find("button - Deny"), std::string::npos) << tree << logs();
  }
};

// A question for request_user_input with two options.
Json two_option_question(const char* header, const char* id, const char* text, const char* first,
                         const char* second) {
  const auto option = [](const char* label) { return Json{{"label", label}, {"description", "as named"}}; };
  return Json{{"header", header},
              {"id", id},
              {"question", text},
              {"options", Json::array({option(first), option(second)})}};
}

// The text of the tool results the model received, in order.
std::string tool_results(const fake::FakeModelServer& server) {
  std::string out;
  for (const auto& request : server.requests()) {
    const Json body = request.json();
    for (const Json& message : body.at("messages").get_array()) {
      if (message.at("role").get_string() == "tool") out += kelvo_base::to_json_string(message.at("content")) + "\n";
    }
  }
  return out;
}

TEST_F(PanelProgramTest, AnApprovalDialogIsAnsweredByItsApproveButton) {
  // The check after an edit asks the model again; each answer is a message
  // of its own and the turn shows its last, so the asked-again answers say
  // the same.
  fake::FakeServerOptions options;
  options.reply_text = "The file is written.";
  fake::FakeModelServer server(options);
  server.enqueue(fake::chat_completions_tool_call("call_w", "write_file", Json{{"path", "out.txt"}, {"content", "ok\n"}}));
  server.enqueue(fake::chat_completions_text("The file is written."));
  start(server);
  send_prompt("write the file");

  std::string tree = a11y_with({"Run write_file?", "button - Approve", "button - Deny"});
  ASSERT_NE(tree.find("button - Approve"), std::string::npos) << tree << logs();
  // The tool's name is set in code type, not between literal backticks.
  EXPECT_NE(tree.find("Run write_file?"), std::string::npos) << tree;
  EXPECT_EQ(tree.find('`'), std::string::npos) << tree;
  EXPECT_NE(tree.find("Needs approval"), std::string::npos) << tree;
  EXPECT_FALSE(fs::exists(project() / "out.txt"));

  ASSERT_EQ(ask("click Approve"), "ok\n");
  tree = a11y_with({"The file is written."});
  ASSERT_NE(tree.find("The file is written."), std::string::npos) << tree << logs();
  // The dialog is gone (the composer's permission chip may still read "Approve").
  EXPECT_EQ(tree.find("button - Deny"), std::string::npos) << tree;
  EXPECT_EQ(kdt::read_file(project() / "out.txt"), "ok\n");
  quit();
}

// The window's permission key (a real Ctrl+Shift+M).
TEST_F(PanelProgramTest, ThePermissionKeyCyclesTheModesOverAnApproval) {
  cycle_modes_over_an_approval("ctrl+shift+m", "");
}

// A key the user bound to the mode ([tui.keymap]): a real F3.
TEST_F(PanelProgramTest, AKeyBoundToTheModeCyclesItOverAnApproval) {
  cycle_modes_over_an_approval("F3", "[tui.keymap]\n\"mode/cycle\" = \"f3\"\n\n");
}

// An approval opens with nothing chosen, so Return alone does nothing: the
// card says which keys choose, and they do (real keys: Right, then Return
// denies; the next approval's Left, then Return approves).
TEST_F(PanelProgramTest, AnApprovalNamesTheKeysThatChooseAndTheyDo) {
  fake::FakeServerOptions options;
  options.reply_text = "Both asked.";
  fake::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_two_writes(server));
  std::string tree = a11y_with({"Run write_file?", "Left / Right select   Enter choose   Y/N"});
  ASSERT_NE(tree.find("Left / Right select   Enter choose   Y/N"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the key guard
  point_at("Run write_file?");
  ASSERT_TRUE(xdo({"key", "Right", "Return"}));
  tree = a11y_with({"second.txt", "button - Deny"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("second.txt"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  point_at("Run write_file?");
  ASSERT_TRUE(xdo({"key", "Left", "Return"}));
  tree = a11y_with({"Both asked."}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Both asked."), std::string::npos) << tree << logs();
  EXPECT_FALSE(fs::exists(project() / "first.txt"));
  EXPECT_EQ(kdt::read_file(project() / "second.txt"), "2\n");
  quit();
}

// A key made on the view of an approval already answered names that
// approval: arriving once the next approval has been shown past its key
// guard (the window was busy in between), it leaves the next one alone.
TEST_F(PanelProgramTest, ALateEscapeForAnAnsweredApprovalLeavesTheNextApprovalShown) {
  fake::FakeServerOptions options;
  options.reply_text = "Both asked.";
  fake::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_two_writes(server));
  // Escape denies the first; the window then stays busy while the session
  // shows the second, and the Escape after that is made on the first's view.
  ASSERT_NO_FATAL_FAILURE(answer_first_then_late("escape"));
  ASSERT_EQ(ask("click Approve"), "ok\n");
  const std::string tree = a11y_with({"Both asked."}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Both asked."), std::string::npos) << tree << logs();
  EXPECT_FALSE(fs::exists(project() / "first.txt"));
  EXPECT_EQ(kdt::read_file(project() / "second.txt"), "2\n");
  quit();
}

// An approval's letter keys name it too: a "y" made on the view of an
// approval already approved leaves the next one shown, however late the
// session reads it.
TEST_F(PanelProgramTest, ALateYForAnApprovedApprovalLeavesTheNextApprovalShown) {
  fake::FakeServerOptions options;
  options.reply_text = "Both asked.";
  fake::FakeModelServer server(options);
  ASSERT_NO_FATAL_FAILURE(start_two_writes(server));
  ASSERT_NO_FATAL_FAILURE(answer_first_then_late("y"));
  EXPECT_EQ(kdt::read_file(project() / "first.txt"), "1\n");
  EXPECT_FALSE(fs::exists(project() / "second.txt"));
  // Its own "n" (a real key) denies it.
  point_at("Run write_file?");
  ASSERT_TRUE(xdo({"key", "n"}));
  const std::string tree = a11y_with({"Both asked."}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Both asked."), std::string::npos) << tree << logs();
  EXPECT_FALSE(fs::exists(project() / "second.txt"));
  quit();
}

// A command is shown whole before it is approved: a long line wraps rather
// than being cut, and many lines scroll in the card while the folder it
// runs in stays in view below them.
TEST_F(PanelProgramTest, AnApprovalShowsTheWholeCommandAndAlwaysItsFolder) {
  const std::string folder = "In: " + std::filesystem::canonical(project()).string();
  // The folder's line and the Deny button lie inside the window.
  const auto on_screen = [&](const std::string& name) {
    const auto window_top = where_at(name, 3), window_height = where_at(name, 5);
    const auto node_top = where_at(name, 7), node_height = where_at(name, 9);
    return window_top && node_top && *node_top >= *window_top && *node_height > 0 &&
           *node_top + *node_height <= *window_top + *window_height;
  };
  std::string wide = "echo";
  while (wide.size() < 316) wide += " argument";
  wide += " finalword";  // 329 bytes on one line
  ASSERT_EQ(wide.size(), 329U);
  std::string many;
  for (int i = 1; i < 40; ++i) many += "echo line " + std::to_string(i) + "\n";
  many += "touch " + (project() / "made.txt").string();  // the 40th line
  fake::FakeModelServer server;
  server.enqueue(fake::chat_completions_tool_call("call_w", "exec_command", Json{{"cmd", wide}}));
  server.enqueue(fake::chat_completions_text("Wide not run."));
  server.enqueue(fake::chat_completions_tool_call("call_m", "exec_command", Json{{"cmd", many}}));
  server.enqueue(fake::chat_completions_text("Many not run."));
  start(server);

  send_prompt("run the wide one");
  std::string tree = a11y_with({"button - Deny", folder});
  shot("approval-wide-command");
  ASSERT_NE(tree.find("button - Deny"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("Command:\n  " + wide + "\n"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("more bytes"), std::string::npos) << tree;
  EXPECT_TRUE(on_screen(folder)) << ask("where " + folder);
  EXPECT_TRUE(on_screen("Deny")) << ask("where Deny");
  ASSERT_EQ(ask("click Deny"), "ok\n");
  ASSERT_NE(a11y_idle_with({"Wide not run."}).find("Wide not run."), std::string::npos) << logs();

  ProgramTest::send_prompt("run the long one");
  tree = a11y_with({"button - Deny", folder});
  shot("approval-many-lines");
  ASSERT_NE(tree.find("button - Deny"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("  echo line 39\n  touch " + (project() / "made.txt").string() + "\n"), std::string::npos)
      << tree;
  EXPECT_EQ(tree.find("more line"), std::string::npos) << tree;
  EXPECT_TRUE(on_screen(folder)) << ask("where " + folder);
  EXPECT_TRUE(on_screen("Deny")) << ask("where Deny");
  // The wheel over the command scrolls it to its last line: the title (the
  // second node so named, the card is the first) goes up, the folder and the
  // buttons stay where they are.
  const std::string title = "#2 Run exec_command?";
  const auto title_before = top(title), folder_before = top(folder);
  ASSERT_TRUE(title_before && folder_before) << tree;
  const auto at = where(folder);
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second - 100)}));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(xdo({"click", "5"}));
  std::optional<int> title_after = title_before;
  for (int i = 0; i < 50 && (title_after = top(title)) == title_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  shot("approval-many-lines-scrolled");
  ASSERT_TRUE(title_after);
  EXPECT_LT(*title_after, *title_before) << ask("where " + title);
  EXPECT_EQ(top(folder), folder_before);
  EXPECT_TRUE(on_screen(folder)) << ask("where " + folder);
  ASSERT_EQ(ask("click Deny"), "ok\n");
  ASSERT_NE(a11y_with({"Many not run."}).find("Many not run."), std::string::npos) << logs();
  EXPECT_FALSE(fs::exists(project() / "made.txt"));
}

TEST_F(PanelProgramTest, TheModelsQuestionsAreAnsweredAndSkippedInTheirPanel) {
  fake::FakeModelServer server;
  const auto option = [](const char* label, const char* description) {
    return Json{{"label", label}, {"description", description}};
  };
  Json questions = Json::array();
  questions.push_back(Json{{"header", "Deploy"},
                           {"id", "target"},
                           {"question", "Where to deploy?"},
                           {"options", Json::array({option("Staging", "safe"), option("Production", "live")})}});
  questions.push_back(Json{{"header", "Timing"},
                           {"id", "when"},
                           {"question", "When?"},
                           {"options", Json::array({option("Now", "at once"), option("Tonight", "later")})}});
  server.enqueue(fake::chat_completions_tool_call("call_ask", "request_user_input", Json{{"questions", questions}}));
  server.enqueue(fake::chat_completions_text("deploying as asked"));
  start(server);
  send_prompt("ship it");

  std::string tree = a11y_with({"Deploy", "Question 1 of 2", "button - Production", "button - Skip remaining"});
  ASSERT_NE(tree.find("button - Production"), std::string::npos) << tree << logs();
  // Each option once, its description with it; the question call's row says
  // what it asks rather than showing its arguments.
  EXPECT_EQ(tree.find("Production \u00b7 live"), std::string::npos) << tree;
  EXPECT_NE(tree.find("text - live\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("text - Where to deploy?\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("Asking 2 questions"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("questions=["), std::string::npos) << tree;
  EXPECT_EQ(tree.find("button - Previous"), std::string::npos) << tree;
  // The questions sit in a card under the conversation, which stays in
  // view, and the composer keeps its toolbar; the chosen option is marked
  // in the accent colour.
  EXPECT_NE(tree.find("ship it"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button - Interrupt"), std::string::npos) << tree;
  const auto chosen = where("Staging");
  ASSERT_TRUE(chosen) << tree;
  int wx = 0, wy = 0;
  {
    std::istringstream in(ask("where Staging"));
    std::string word;
    int x = 0, y = 0;
    in >> word >> x >> y >> wx >> wy;
  }
  const std::filesystem::path file = shot("question-panel");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  bool rim = false;
  const int cy = chosen->second - wy;
  for (int y = cy - 16; y <= cy + 16 && !rim; ++y) {
    for (int x = 0; x < image.width() && !rim; ++x) {
      const QColor px = image.pixelColor(x, y);
      rim = std::abs(px.red() - 0xF3) <= 24 && std::abs(px.green() - 0x8A) <= 24 && std::abs(px.blue() - 0xCE) <= 24;
    }
  }
  EXPECT_TRUE(rim) << "the chosen option has no accent; see " << file;
  // Above the card the conversation's own background shows, not a slab.
  const QColor above = image.pixelColor(image.width() / 2, std::max(0, cy - 260));
  EXPECT_LT(std::abs(above.red() - 0x1A) + std::abs(above.green() - 0x19) + std::abs(above.blue() - 0x17), 20)
      << "see " << file;
  ASSERT_EQ(ask("click Production"), "ok\n");

  tree = a11y_with({"Timing", "Question 2 of 2", "button - Previous", "button - Skip question"});
  ASSERT_NE(tree.find("button - Skip question"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Skip question"), "ok\n");

  tree = a11y_with({"deploying as asked"});
  ASSERT_NE(tree.find("deploying as asked"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("Question 2 of 2"), std::string::npos) << tree;
  const std::string results = tool_results(server);
  EXPECT_NE(results.find("Production"), std::string::npos) << results;
  EXPECT_EQ(results.find("Tonight"), std::string::npos) << results;
  EXPECT_EQ(results.find("Now"), std::string::npos) << results;
  quit();
}

// The question panel from the keyboard: Return answers with the option
// shown selected, and an Escape made on the question Return has just
// answered reaches neither the next question nor steps back to the first
// (a late Escape used to); the arrows (real keys) choose on the next one.
TEST_F(PanelProgramTest, ReturnAndTheArrowsAnswerTheQuestionsAndALateEscapeChangesNothing) {
  fake::FakeModelServer server;
  Json questions = Json::array();
  questions.push_back(two_option_question("Deploy", "target", "Where to deploy?", "Staging", "Production"));
  questions.push_back(two_option_question("Timing", "when", "When?", "Now", "Tonight"));
  server.enqueue(fake::chat_completions_tool_call("call_ask", "request_user_input", Json{{"questions", questions}}));
  server.enqueue(fake::chat_completions_text("deploying as asked"));
  start(server);
  send_prompt("ship it");
  std::string tree = a11y_with({"Deploy", "Question 1 of 2", "button - Production"});
  ASSERT_NE(tree.find("Question 1 of 2"), std::string::npos) << tree << logs();

  // Return takes Staging (selected); the Escape after it names "Deploy".
  // (A question ignores the keys of its first moments, typed for the
  // composer: they are let pass first.)
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(keys_on_one_view({"enter", "escape"})) << logs();
  tree = a11y_with({"Timing", "Question 2 of 2"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Question 2 of 2"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a step back would show by now
  tree = a11y_with({"Question"}, std::chrono::seconds(5));
  EXPECT_NE(tree.find("Question 2 of 2"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("Question 1 of 2"), std::string::npos) << tree;

  // Real keys on the second question: Down to Tonight, then Return. A
  // Return made before the window shows the move names Now, which is no
  // longer selected, and does nothing; it is pressed again, as a user
  // would, until the answer goes.
  const auto at = where("Timing");
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second)}));
  ASSERT_TRUE(xdo({"key", "Down"}));
  for (int tries = 0; tries < 10 && tree.find("deploying as asked") == std::string::npos; ++tries) {
    ASSERT_TRUE(xdo({"key", "Return"}));
    tree = a11y_with({"deploying as asked"}, std::chrono::seconds(3));
  }
  ASSERT_NE(tree.find("deploying as asked"), std::string::npos) << tree << logs();
  const std::string results = tool_results(server);
  EXPECT_NE(results.find("Staging"), std::string::npos) << results;
  EXPECT_NE(results.find("Tonight"), std::string::npos) << results;
  EXPECT_EQ(results.find("Production"), std::string::npos) << results;
  EXPECT_EQ(results.find("Now"), std::string::npos) << results;
  quit();
}

// Down and Return handled on one view (the Return before the window shows
// the move) answer with the option Down moved to: the window's view is
// behind the keys it sent, so the Return takes the session's selection.
TEST_F(PanelProgramTest, AReturnRightAfterAnArrowTakesTheOptionTheArrowMovedTo) {
  fake::FakeModelServer server;
  Json questions = Json::array();
  questions.push_back(two_option_question("Deploy", "target", "Where to deploy?", "Staging", "Production"));
  server.enqueue(fake::chat_completions_tool_call("call_ask", "request_user_input", Json{{"questions", questions}}));
  server.enqueue(fake::chat_completions_text("deploying as asked"));
  start(server);
  send_prompt("ship it");
  std::string tree = a11y_with({"Deploy", "button - Production"});
  ASSERT_NE(tree.find("button - Production"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the question's key guard
  ASSERT_TRUE(keys_on_one_view({"down", "enter"})) << logs();
  tree = a11y_with({"deploying as asked"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("deploying as asked"), std::string::npos) << tree << logs();
  const std::string results = tool_results(server);
  EXPECT_NE(results.find("Production"), std::string::npos) << results;
  EXPECT_EQ(results.find("Staging"), std::string::npos) << results;
  quit();
}

}  // namespace
}  // namespace kelvo_desktop_panels_program_test
