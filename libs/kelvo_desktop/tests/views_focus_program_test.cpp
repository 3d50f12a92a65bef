// The window by keyboard alone as a user meets it in kelvo-desktop under
// Xvfb, with real X keys (xdotool, through XTEST): Tab from the composer
// walks every button of the page, the composer's row and the tab bar with
// its ring drawn, to the project strip and round to the composer, and
// Shift+Tab walks back; what a screen reader is told has the keys follows
// each stop, the strip's selected tab and the thread list's cursor.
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
// reaches.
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
  shot("thread-list-cursor-told");
  ASSERT_TRUE(xdo({"key", "Down"}));
  EXPECT_EQ(told(first), first);
}

}  // namespace
}  // namespace kelvo_desktop_focus_program_test
