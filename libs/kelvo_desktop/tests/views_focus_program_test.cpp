// The window by keyboard alone as a user meets it in kelvo-desktop under
// Xvfb, with real X keys (xdotool, through XTEST): Tab from the composer
// walks every button of the page, the composer's row and the tab bar with
// its ring drawn, to the project strip and round to the composer, and
// Shift+Tab walks back; what a screen reader is told has the keys follows
// each stop, the strip's selected tab and the thread list's cursor; and a
// whole session (a project, a thread, an approval, deleting the thread) is
// had with the keys alone.
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_program.hpp"
#include "screenshot_colours.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_base/json.hpp"

namespace kelvo_desktop_focus_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
namespace model = kelvo_desktop::model;
using namespace std::chrono_literals;

class FocusProgramTest : public kdt::ProgramTest {
 protected:
  // The focused node's name once it is no longer `was` (or after 3 s).
  std::string focused_after(const std::string& was) {
    std::string now;
    for (int i = 0; i < 30; ++i) {
      now = name_of(ask("focused"), "focused ");
      if (now != was) return now;
      std::this_thread::sleep_for(100ms);
    }
    return now;
  }
  // What a reader was last told has the keys ("ROLE NAME"), once it is
  // `want` (or after 3 s).
  std::string told(const std::string& want) {
    std::string now;
    for (int i = 0; i < 30; ++i) {
      now = name_of(ask("told"), "told ");
      if (now == want) return now;
      std::this_thread::sleep_for(100ms);
    }
    return now;
  }
  static std::string name_of(const std::string& answer, const std::string& head) {
    if (!answer.starts_with(head)) return "?" + answer;
    return answer.substr(head.size(), answer.find('\n') - head.size());
  }
  // The stops one key reaches in turn from the composer until the keys are
  // back in it (the composer names no node).
  std::vector<std::string> walk(const char* key) {
    std::vector<std::string> seen;
    std::string at;
    for (int i = 0; i < 40; ++i) {
      if (!xdo({"key", key})) return seen;
      at = focused_after(at);
      if (at.empty()) return seen;
      seen.push_back(at);
    }
    ADD_FAILURE() << key << " never came back to the composer";
    return seen;
  }
  // Keys from `key` (each after the last one's focus showed) until the node
  // so named has the keys; false if it never does in `most` presses.
  bool focus_by(const char* key, const std::string& name, int most) {
    std::string at = name_of(ask("focused"), "focused ");
    for (int i = 0; i < most && at != name; ++i) {
      if (!xdo({"key", key})) return false;
      at = focused_after(at);
    }
    return at == name;
  }
  // What xdotool prints for `args` (empty when it failed).
  std::string xdo_says(std::vector<std::string> args) {
    const std::filesystem::path out = dir.path() / "xdotool-says.txt";
    std::filesystem::remove(out);
    args.insert(args.begin(), "/usr/bin/xdotool");
    const pid_t pid = kdt::spawn(args, {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(display_)}, dir.path(), -1, out);
    if (pid <= 0 || kdt::wait_exit(pid, 20s) != 0) return {};
    return kdt::read_file(out);
  }
  // The display's keyboard focus on the program's main window (its largest
  // one shown), as a window manager would give it: no pointer moves, and
  // real keys go there.
  bool focus_window() {
    std::istringstream ids(xdo_says({"search", "--onlyvisible", "--pid", std::to_string(desktop_), "--name", "."}));
    std::string id;
    std::string main;
    long largest = 0;
    while (ids >> id) {
      std::istringstream shell(xdo_says({"getwindowgeometry", "--shell", id}));
      long width = 0, height = 0;
      for (std::string line; std::getline(shell, line);) {
        if (line.starts_with("WIDTH=")) width = std::stol(line.substr(6));
        if (line.starts_with("HEIGHT=")) height = std::stol(line.substr(7));
      }
      if (width * height > largest) {
        largest = width * height;
        main = id;
      }
    }
    return !main.empty() && xdo({"windowfocus", "--sync", main});
  }
  // Whether the screenshot `name` shows `colour` on the left edge of the
  // node so named, at its middle, where the ring runs (`out` px outside the
  // node for a filled button).
  bool ringed(const std::string& node, const std::string& name, const model::Rgba& colour, int out = 0) {
    std::istringstream in(ask("where " + node));
    std::string word;
    int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0, nw = 0, nh = 0;
    in >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny >> nw >> nh;
    if (word != "where") return false;
    const QImage image(QString::fromStdString(shot(name).string()));
    return !image.isNull() && kdt::has_colour_near(image, QRect(nx - wx - out - (out ? 1 : 0), y - wy - 2, 2, 4), colour, 40);
  }
};

TEST_F(FocusProgramTest, TabWalksEveryButtonWithItsRingAndShiftTabWalksBack) {
  kelvo_fake_model_server::FakeModelServer server;
  ASSERT_NE(start_window(server.base_url(), {"input - Message", "button - Browse threads"}).find("input - Message"),
            std::string::npos)
      << logs();
  ASSERT_EQ(ask("a11y-events"), "ok\n");
  point_at("Message");
  EXPECT_EQ(told("input Message"), "input Message");

  const std::vector<std::string> forth = walk("Tab");
  // The page, the composer's row, the tab bar from its left, the strip last.
  const std::vector<std::string> order = {"Browse threads", "Add files", "Send", "Threads",
                                          "Switch projects, threads or SSH hosts", "New thread",
                                          "Open Folder", "Application menu", "Projects"};
  std::size_t at = 0;
  for (const std::string& name : forth) {
    if (at < order.size() && name == order[at]) ++at;
  }
  EXPECT_EQ(at, order.size()) << (at < order.size() ? order[at] : "") << " missing or out of order in "
                              << ::testing::PrintToString(forth);
  ASSERT_FALSE(forth.empty());
  EXPECT_EQ(forth.back(), "Projects");
  EXPECT_EQ(told("input Message"), "input Message") << "back in the composer";

  // Shift+Tab: the same stops the other way round, each told to a reader as
  // it is reached; the strip tells its selected tab.
  ASSERT_TRUE(xdo({"key", "shift+Tab"}));
  ASSERT_EQ(focused_after(""), "Projects");
  EXPECT_EQ(told("tab proj"), "tab proj");
  EXPECT_NE(ask("told").find("\nstate focused\n"), std::string::npos) << ask("told");
  std::vector<std::string> back{"Projects"};
  std::string now;
  std::string was = "Projects";
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(xdo({"key", "shift+Tab"}));
    was = focused_after(was);
    if (was.empty()) break;
    back.push_back(was);
    EXPECT_EQ(told("button " + was), "button " + was);
    if (was == "New thread") {
      EXPECT_TRUE(ringed("New thread", "focus-ring-new-thread", c.text)) << "no ring";
    }
    if (was == "Send") {
      EXPECT_TRUE(ringed("Send", "focus-ring-send", c.text, 3)) << "no ring";
    }
    if (was == "Add files") {
      // The ring goes with the keys.
      EXPECT_FALSE(ringed("Send", "focus-ring-send-left", c.text, 3));
      EXPECT_TRUE(ringed("Add files", "focus-ring-add-files", c.text));
    }
  }
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, forth);

  // Return on a focused button presses it: letters typed meanwhile still
  // reach the draft, and Return on Send sends it.
  now.clear();
  for (int i = 0; i < 20 && now != "Send"; ++i) {
    ASSERT_TRUE(xdo({"key", "Tab"}));
    now = focused_after(now);
  }
  ASSERT_EQ(now, "Send");
  // (Space would press the button.)
  ASSERT_TRUE(xdo({"type", "--delay", "40", "zq7hi"}));
  ASSERT_NE(a11y_with({"zq7hi"}, 20s).find("zq7hi"), std::string::npos) << ask("a11y");
  EXPECT_EQ(name_of(ask("focused"), "focused "), "Send");
  ASSERT_TRUE(xdo({"key", "Return"}));
  const std::string tree = a11y_idle_with({"text - zq7hi", "text - hello from kelvo"});
  EXPECT_NE(tree.find("text - zq7hi"), std::string::npos) << tree;
  EXPECT_NE(tree.find("text - hello from kelvo"), std::string::npos) << tree;
}

// With the thread list docked its keys move a cursor over the rows (the list
// keeps the element layer's focus): a reader is told each row the cursor
// reaches, and reads it as focused.
TEST_F(FocusProgramTest, AReaderIsToldTheRowUnderTheThreadListsCursor) {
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
  ASSERT_EQ(ask("a11y-events"), "ok\n");

  for (int i = 0; i < 3 && name_of(ask("focused"), "focused ") != "Project threads"; ++i) {
    ASSERT_TRUE(xdo({"key", "F6"}));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(name_of(ask("focused"), "focused "), "Project threads") << ask("a11y");
  // The cursor starts on the new thread's row; Up moves it to the first.
  std::this_thread::sleep_for(300ms);
  const std::string first = name_of(ask("told"), "told ");
  EXPECT_TRUE(first.starts_with("button ")) << ask("told");
  ASSERT_TRUE(xdo({"key", "Up"}));
  const std::string second = told("button remember this");
  EXPECT_EQ(second, "button remember this");
  EXPECT_NE(first, second);
  // Read through Qt's interface as a reader reads it: the row is focused.
  EXPECT_NE(ask("told").find("\nstate focused\n"), std::string::npos) << ask("told");
  shot("thread-list-cursor-told");
  ASSERT_TRUE(xdo({"key", "Down"}));
  EXPECT_EQ(told(first), first);
}

// A whole session with real keys alone, no pointer anywhere: open a folder
// as a project from the switcher, start a thread with the tab bar's "New
// thread", send a prompt, approve the model's command by Tab to "Approve"
// and Return, open the threads, delete the thread from its row's menu (the
// dialog names it) and see it gone.
TEST_F(FocusProgramTest, AWholeSessionByTheKeyboardAlone) {
  const std::filesystem::path work = std::filesystem::canonical(dir.path()) / "work";
  std::filesystem::create_directories(work);
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "The check ran.";
  kelvo_fake_model_server::FakeModelServer server(options);
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call(
      "call_1", "exec_command", kelvo_base::Json{{"cmd", "echo checked > checked.txt"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("The check ran."));
  // New threads ask before every command.
  use_provider(server.base_url(), "[policy_modes]\ndefault = \"default\"\n\n");
  start();
  ASSERT_NE(a11y_with({"input - Message", "tab selected proj"}).find("tab selected proj"), std::string::npos) << logs();
  ASSERT_TRUE(focus_window()) << kdt::read_file(dir.path() / "xdotool.log");
  ASSERT_EQ(ask("a11y-events"), "ok\n");

  // The project: Ctrl+K, the folder typed, Return.
  ASSERT_TRUE(xdo({"key", "ctrl+k"}));
  ASSERT_NE(a11y_with({"input - Switch to"}, 20s).find("input - Switch to"), std::string::npos) << ask("a11y");
  ASSERT_TRUE(xdo({"type", "--delay", "30", work.string()}));
  ASSERT_NE(a11y_with({"selected Open " + work.string()}, 20s).find("selected Open " + work.string()),
            std::string::npos)
      << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));
  ASSERT_NE(a11y_with({"tab selected work", "input - Message"}, 30s).find("tab selected work"), std::string::npos)
      << ask("a11y") << logs();

  // A thread: Shift+Tab back to the tab bar's "New thread", Return; Escape
  // gives the keys back to its composer.
  ASSERT_TRUE(focus_by("shift+Tab", "New thread", 12)) << ask("focused") << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));
  ASSERT_TRUE(xdo({"key", "Escape"}));
  EXPECT_EQ(told("input Message"), "input Message");

  // The prompt, typed and sent.
  ASSERT_TRUE(xdo({"type", "--delay", "30", "run the check"}));
  ASSERT_NE(a11y_with({"run the check"}, 20s).find("run the check"), std::string::npos) << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));

  // The approval: Tab goes to its buttons first, in the order they show,
  // each ringed and told; Return presses the focused one.
  std::string tree = a11y_with({"Run exec_command?", "button - Approve", "button - Deny"}, 30s);
  ASSERT_NE(tree.find("button - Deny"), std::string::npos) << tree << logs();
  EXPECT_FALSE(std::filesystem::exists(work / "checked.txt"));
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  ASSERT_TRUE(focus_by("Tab", "Approve", 1)) << ask("focused");
  ASSERT_TRUE(focus_by("Tab", "Deny", 1)) << ask("focused");
  EXPECT_EQ(told("button Deny"), "button Deny");
  EXPECT_TRUE(ringed("Deny", "session-approval-deny", c.text, 3)) << "no ring on Deny";
  ASSERT_TRUE(focus_by("shift+Tab", "Approve", 1)) << ask("focused");
  EXPECT_EQ(told("button Approve"), "button Approve");
  EXPECT_TRUE(ringed("Approve", "session-approval", c.text, 3)) << "no ring on Approve";
  EXPECT_FALSE(ringed("Deny", "session-approval", c.text, 3)) << "the ring went with the keys";
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_idle_with({"The check ran."});
  ASSERT_NE(tree.find("The check ran."), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("button - Deny"), std::string::npos) << tree;
  EXPECT_EQ(kdt::read_file(work / "checked.txt"), "checked\n");

  // The threads, docked by Ctrl+B; F6 gives their list the keys, its
  // cursor on this thread's row.
  ASSERT_TRUE(xdo({"key", "ctrl+b"}));
  ASSERT_NE(a11y_with({"button - Collapse threads\n"}, 20s).find("button - Collapse threads\n"), std::string::npos)
      << ask("a11y");
  ASSERT_TRUE(focus_by("F6", "Project threads", 3)) << ask("focused") << ask("a11y");
  EXPECT_EQ(told("button run the check"), "button run the check") << ask("a11y");
  // Its menu (Shift+F10), Down to "Delete", Return: the dialog names it.
  ASSERT_TRUE(xdo({"key", "shift+F10"}));
  ASSERT_NE(a11y_with({"menuitem - Delete"}, 10s).find("menuitem - Delete"), std::string::npos) << ask("a11y");
  for (int i = 0; i < 12 && ask("a11y").find("menuitem selected Delete") == std::string::npos; ++i) {
    ASSERT_TRUE(xdo({"key", "Down"}));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_NE(ask("a11y").find("menuitem selected Delete"), std::string::npos) << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_with({"Delete thread?", "button - Delete"}, 10s);
  shot("session-delete-dialog");
  ASSERT_NE(tree.find("Delete thread?"), std::string::npos) << tree;
  const std::size_t dialog = tree.find("Delete thread?");
  EXPECT_NE(tree.find("text - run the check\n", dialog), std::string::npos) << tree;
  // Tab from Cancel to Delete, Return: the row is gone.
  ASSERT_TRUE(xdo({"key", "Tab"}));
  ASSERT_NE(a11y_with({"button selected Delete"}, 10s).find("button selected Delete"), std::string::npos) << ask("a11y");
  ASSERT_TRUE(xdo({"key", "Return"}));
  for (int i = 0; i < 100; ++i) {
    tree = ask("a11y");
    if (tree.find("Delete thread?") == std::string::npos && tree.find("button - run the check") == std::string::npos &&
        tree.find("button selected run the check") == std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  shot("session-thread-deleted");
  EXPECT_EQ(tree.find("Delete thread?"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("button - run the check"), std::string::npos) << tree;
  EXPECT_EQ(tree.find("button selected run the check"), std::string::npos) << tree;
  EXPECT_NE(tree.find("tab selected work"), std::string::npos) << tree;
}

}  // namespace
}  // namespace kelvo_desktop_focus_program_test
