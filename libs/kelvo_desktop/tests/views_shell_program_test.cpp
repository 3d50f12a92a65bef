// The window's shell as a user meets it in kelvo-desktop under Xvfb, with
// real X input (xdotool) and screenshots read at known pixels: the welcome
// page of a new thread.
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "screenshot_colours.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_shell_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
namespace model = kelvo_desktop::model;

class ShellProgramTest : public kdt::ProgramTest {};

TEST_F(ShellProgramTest, ANewThreadWelcomesWithItsProjectAndBrowsesThreadsFromViewAll) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree =
      start_window(server.base_url(), {"text - Recent threads", "button - Browse threads", "text - proj"});
  ASSERT_NE(tree.find("button - Browse threads"), std::string::npos) << tree << logs();
  // A project with no other thread says so once its list has come.
  tree = a11y_with({"No recent threads in this project."}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("No recent threads in this project."), std::string::npos) << tree;

  // The folder's icon in its tile left of the project's name: the local
  // project's warm ink over the chrome's background.
  const auto title = where("proj");
  const auto recent = where("Recent threads");
  ASSERT_TRUE(title && recent);
  const std::string w = ask("where Recent threads");
  int wx = 0, wy = 0;
  {
    std::istringstream in(w);
    std::string word;
    int x = 0, y = 0;
    in >> word >> x >> y >> wx >> wy;
  }
  const std::filesystem::path file = shot("welcome");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  const model::Rgba ink = model::readable_ink(c.background, model::rgb_hex(0xEFBE83), model::rgb_hex(0x88501D));
  const int rx = recent->first - wx, ry = recent->second - wy;
  EXPECT_TRUE(kdt::has_colour_near(image, QRect(rx - 120, ry - 90, 120, 70), ink, 24))
      << "no folder ink near the header; see " << file;

  // "View all" under a real pointer asks the session for its threads.
  ASSERT_TRUE(real_click("Browse threads")) << kdt::read_file(dir.path() / "xdotool.log");
  // The session's palette on its threads takes the page's place.
  tree = a11y_with({"input - Search commands and threads\n"}, std::chrono::seconds(20));
  shot("welcome-browse");
  EXPECT_NE(tree.find("input - Search commands and threads\n"), std::string::npos) << tree << logs();
  EXPECT_EQ(tree.find("text - Recent threads"), std::string::npos) << tree;

  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(ShellProgramTest, CtrlQQuitsWhileTheSwitcherIsOpen) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"text - Recent threads", "input - Message"});
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  // Real keys go to the window under the pointer.
  point_at("Message");
  ASSERT_TRUE(xdo({"key", "ctrl+k"}));
  tree = a11y_with({"input - Switch to"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("input - Switch to"), std::string::npos) << tree << logs();
  // The pointer over a row lights that row alone: the first row's own
  // highlight goes.
  const auto split = where("#2 Split Right");  // after the tab bar's button
  ASSERT_TRUE(split);
  // The first row, "proj", four 36 px rows above.
  const auto first = std::make_pair(split->first, split->second - 4 * 36);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(split->first), std::to_string(split->second)}));
  tree = a11y_with({"selected Split Right\n"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("selected Split Right\n"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"mousemove", std::to_string(split->first + 1), std::to_string(split->second)}));
  const std::filesystem::path file = shot("switcher");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  int wx = 0, wy = 0;
  {
    std::istringstream in(ask("where Message"));
    std::string word;
    int x = 0, y = 0;
    in >> word >> x >> y >> wx >> wy;
  }
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  const auto near = [](QColor got, const model::Rgba& want) {
    return std::abs(got.red() - static_cast<int>(want.r * 255)) <= 4 &&
           std::abs(got.green() - static_cast<int>(want.g * 255)) <= 4 &&
           std::abs(got.blue() - static_cast<int>(want.b * 255)) <= 4;
  };
  // Between each row's label and detail: the lit row's fill, the other's card.
  const QColor lit = image.pixelColor(split->first - wx + 40, split->second - wy);
  const QColor unlit = image.pixelColor(first.first - wx + 40, first.second - wy);
  EXPECT_TRUE(near(lit, c.selection)) << lit.name().toStdString() << " see " << file;
  EXPECT_TRUE(near(unlit, c.background)) << unlit.name().toStdString() << " see " << file;
  ASSERT_TRUE(xdo({"key", "ctrl+q"}));
  const auto status = kdt::wait_exit(desktop_, std::chrono::seconds(30));
  ASSERT_TRUE(status) << "kelvo-desktop did not end after Ctrl+Q over the switcher" << logs();
  EXPECT_EQ(*status, 0) << logs();
  desktop_ = -1;
}

// Scale 2 on a 1600 x 1000 screen leaves 800 x 500 logical pixels: the
// first window takes that room, centred, with its bar and composer on the
// screen, and assistive technology is told the screen's pixels, where things
// are drawn, so a real pointer sent there presses what it names.
TEST_F(ShellProgramTest, AtScaleTwoOnASmallScreenTheWindowFitsAndItsPositionsAreTheScreens) {
  kdt::stop(xvfb_);
  const auto xvfb = kdt::find_xvfb();
  ASSERT_TRUE(xvfb);
  const kdt::Xvfb small = kdt::start_xvfb(*xvfb, home(), dir.path(), "1600x1000x24");
  ASSERT_GT(small.pid, 0);
  xvfb_ = small.pid;
  display_ = small.display;
  extra_env.push_back("QT_SCALE_FACTOR=2");
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"input - Message", "button - Send"});
  ASSERT_NE(tree.find("button - Send"), std::string::npos) << tree << logs();
  // "where X Y WX WY WW WH NX NY NW NH"
  auto box = [this](const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    std::array<int, 10> v{};
    in >> word;
    for (int& n : v) in >> n;
    return v;
  };
  const auto send = box("Send");
  EXPECT_EQ(send[2], 0);
  EXPECT_EQ(send[3], 0);
  EXPECT_EQ(send[4], 1600);
  EXPECT_EQ(send[5], 1000);
  for (const char* name : {"Send", "Message", "Threads", "New thread", "Close window"}) {
    const auto b = box(name);
    EXPECT_GE(b[6], 0) << name;
    EXPECT_GE(b[7], 0) << name;
    EXPECT_LE(b[6] + b[8], 1600) << name;
    EXPECT_LE(b[7] + b[9], 1000) << name;
  }
  // Drawn at twice the logical size: the Send button is 2 x its 28 px.
  EXPECT_GE(send[8], 50);
  shot("scale-two");
  ASSERT_TRUE(real_click("Threads"));
  tree = a11y_with({"button - Collapse threads\n"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("button - Collapse threads\n"), std::string::npos) << tree;
}

// More projects than the strip holds: it scrolls, and whichever project
// Ctrl+1 or Ctrl+9 selects, that project's tab is inside the strip.
TEST_F(ShellProgramTest, TheProjectStripScrollsToTheSelectedProjectInANarrowWindow) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"tab selected proj", "input - Message"});
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  for (int i = 1; i <= 4; ++i) {
    const std::filesystem::path folder = root / ("strip-" + std::to_string(i));
    std::filesystem::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(open_project(folder));
    tree = a11y_with({"tab selected strip-" + std::to_string(i) + "\n"}, std::chrono::seconds(30));
    ASSERT_NE(tree.find("tab selected strip-" + std::to_string(i) + "\n"), std::string::npos) << tree << logs();
  }
  ASSERT_TRUE(xdo({"search", "--name", "Kelvo", "windowsize", "%@", "600", "600"}));
  // "where": the node's box is fields 6..9.
  auto box = [this](const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    std::array<int, 10> v{};
    in >> word;
    for (int& n : v) in >> n;
    return v;
  };
  for (int attempt = 0; attempt < 50 && box("Projects")[4] != 600; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto inside = [&](const std::string& tab) {
    const auto strip = box("Projects");
    const auto t = box(tab);
    return t[6] >= strip[6] - 1 && t[6] + t[8] <= strip[6] + strip[8] + 1;
  };
  tree = a11y_with({"input - Message"}, std::chrono::seconds(30));
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  // The last project, selected as it opened, is in view; the first is not.
  EXPECT_TRUE(inside("strip-4")) << ask("where Projects") << ask("where strip-4");
  EXPECT_FALSE(inside("proj")) << "five tabs fit: the test shows nothing";
  point_at("Message");
  for (const auto& [key, tab] : {std::pair{"ctrl+1", "proj"}, std::pair{"ctrl+9", "strip-4"},
                                 std::pair{"ctrl+2", "strip-1"}}) {
    ASSERT_TRUE(xdo({"key", key}));
    tree = a11y_with({std::string("tab selected ") + tab + "\n"}, std::chrono::seconds(20));
    ASSERT_NE(tree.find(std::string("tab selected ") + tab + "\n"), std::string::npos) << tree;
    bool in_view = false;
    for (int attempt = 0; attempt < 20 && !in_view; ++attempt) {
      in_view = inside(tab);
      if (!in_view) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(in_view) << tab;
    if (std::string(tab) == "proj") shot("strip-scrolled-first");
  }
  shot("strip-scrolled");
}

TEST_F(ShellProgramTest, TheDockedSidebarIsTitledThreadsAndCollapsesFromItsHeader) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"text - Recent threads", "input - Message"});
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  ASSERT_TRUE(real_click("Threads"));
  tree = a11y_with({"text - Threads\n", "button - Collapse threads\n", "button - Refresh threads\n"},
                   std::chrono::seconds(20));
  ASSERT_NE(tree.find("button - Collapse threads\n"), std::string::npos) << tree << logs();
  // The selected thread's row shows its actions.
  tree = a11y_with({"button - More thread actions\n", "button - Bookmark thread\n"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("button - More thread actions\n"), std::string::npos) << tree;
  EXPECT_NE(tree.find("button - Bookmark thread\n"), std::string::npos) << tree;
  // The browse row is the last of the pane, under its list.
  EXPECT_NE(tree.find("button - Browse threads\n"), std::string::npos) << tree;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the 160 ms slide ends
  shot("sidebar");
  ASSERT_TRUE(real_click("Collapse threads"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    tree = ask("a11y");
  } while (tree.find("button - Collapse threads\n") != std::string::npos && std::chrono::steady_clock::now() < end);
  EXPECT_EQ(tree.find("button - Collapse threads\n"), std::string::npos) << tree;
  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(ShellProgramTest, AProjectTabDraggedOntoAnotherTakesItsPlaceAndTheOrderIsKept) {
  const std::filesystem::path other = std::filesystem::canonical(dir.path()) / "other";
  std::filesystem::create_directories(other);
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"tab selected proj", "input - Message"});
  ASSERT_NE(tree.find("tab selected proj"), std::string::npos) << tree << logs();
  ASSERT_NO_FATAL_FAILURE(open_project(other));
  tree = a11y_with({"tab selected other", "tab - proj"});
  ASSERT_LT(tree.find("tab - proj"), tree.find("tab selected other")) << tree;

  // A real pointer presses on "other", moves a hand's way onto "proj" and
  // lets go there.
  // Pressed on the label, left of the tab's bookmark and close buttons.
  auto from = where("other");
  const auto onto = where("proj");
  ASSERT_TRUE(from && onto);
  from->first -= 40;
  ASSERT_EQ(ask("hit other").find("close"), std::string::npos);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(from->first), std::to_string(from->second)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"mousedown", "1"}));
  for (int step = 1; step <= 6; ++step) {
    const int x = from->first + (onto->first - from->first) * step / 6;
    ASSERT_TRUE(xdo({"mousemove", std::to_string(x), std::to_string(from->second)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  ASSERT_TRUE(xdo({"mouseup", "1"}));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    tree = ask("a11y");
  } while (!(tree.find("tab selected other") < tree.find("tab - proj")) && std::chrono::steady_clock::now() < end);
  EXPECT_LT(tree.find("tab selected other"), tree.find("tab - proj")) << tree;
  shot("tabs-reordered");

  // The order is the session's: the next start shows it. A tab is saved
  // once its session has a thread, which a loaded machine may take a while
  // to open.
  const auto opened = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ask("a11y").find("Opening thread\u2026") != std::string::npos && std::chrono::steady_clock::now() < opened) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NO_FATAL_FAILURE(quit());
  ::close(fd_);
  fd_ = -1;
  start();
  tree = a11y_with({"tab selected other", "tab - proj"});
  EXPECT_LT(tree.find("tab selected other"), tree.find("tab - proj")) << tree;
  ASSERT_NO_FATAL_FAILURE(quit());
}

TEST_F(ShellProgramTest, HoveringThePreviewThreadsHandleShowsTheFloatingThreads) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"text - Recent threads", "button - Preview threads"});
  ASSERT_NE(tree.find("button - Preview threads"), std::string::npos) << tree << logs();
  const auto handle = where("Preview threads");
  ASSERT_TRUE(handle);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(handle->first), std::to_string(handle->second)}));
  tree = a11y_with({"group - Floating project threads", "button - Dock threads"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("group - Floating project threads"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the 140 ms slide ends
  const std::filesystem::path file = shot("thread-peek");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  // The pane's own background over the window's, right of the handle.
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  EXPECT_TRUE(kdt::has_colour_near(image, QRect(100, 120, 40, 40), c.background, 3)) << file;

  // Docked from the peek, the sidebar stays.
  ASSERT_TRUE(real_click("Dock threads"));
  tree = a11y_with({"button - Collapse threads\n"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("button - Collapse threads\n"), std::string::npos) << tree;
  ASSERT_NO_FATAL_FAILURE(quit());
}

// A recent thread on the welcome page from the keyboard alone, with real
// keys: F6 leaves the composer, Tab reaches the row, Shift+F10 opens its
// thread menu and Enter resumes it.
TEST_F(ShellProgramTest, ARecentRowTakesTheFocusAndItsShiftF10OpensTheThreadMenu) {
  kelvo_fake_model_server::FakeServerOptions options;
  options.reply_text = "noted";
  kelvo_fake_model_server::FakeModelServer server(options);
  ASSERT_NE(start_window(server.base_url()).find("input - Message"), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(send_prompt("remember this"));
  ASSERT_NE(a11y_idle_with({"noted"}).find("noted"), std::string::npos) << logs();
  point_at("Message");
  ASSERT_TRUE(xdo({"key", "ctrl+t"}));
  std::string tree = a11y_with({"button - Resume "}, std::chrono::seconds(30));
  ASSERT_NE(tree.find("button - Resume "), std::string::npos) << tree << logs();

  // F6 gives the keys to the page's first stop ("View all", above the
  // rows), Tab moves them on to the row.
  std::string focused;
  ASSERT_TRUE(xdo({"key", "F6"}));
  for (int i = 0; i < 3 && !focused.starts_with("focused Resume "); ++i) {
    ASSERT_TRUE(xdo({"key", "Tab"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    focused = ask("focused");
  }
  ASSERT_TRUE(focused.starts_with("focused Resume ")) << focused << ask("a11y");
  ASSERT_TRUE(xdo({"key", "shift+F10"}));
  tree = a11y_with({"menuitem selected Rename"}, std::chrono::seconds(10));
  shot("recent-row-menu");
  EXPECT_NE(tree.find("menuitem selected Rename"), std::string::npos) << tree;
  ASSERT_TRUE(xdo({"key", "Escape"}));
  for (int i = 0; i < 50 && ask("a11y").find("menuitem selected Rename") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The menu gave the keys back to the workspace; F6 and Tab reach the row
  // again and Enter resumes its thread.
  focused.clear();
  ASSERT_TRUE(xdo({"key", "F6"}));
  for (int i = 0; i < 3 && !focused.starts_with("focused Resume "); ++i) {
    ASSERT_TRUE(xdo({"key", "Tab"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    focused = ask("focused");
  }
  ASSERT_TRUE(focused.starts_with("focused Resume ")) << focused;
  ASSERT_TRUE(xdo({"key", "Return"}));
  tree = a11y_with({"text - noted"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("text - noted"), std::string::npos) << tree;
}

// In a narrow window the thread's title keeps clear of the "Preview
// threads" handle at the pane's top left.
TEST_F(ShellProgramTest, TheThreadTitleIsNotDrawnUnderThePreviewHandleInANarrowWindow) {
  kelvo_fake_model_server::FakeModelServer server;
  std::string tree = start_window(server.base_url(), {"button - Preview threads", "input - Message"});
  ASSERT_NE(tree.find("button - Preview threads"), std::string::npos) << tree << logs();
  for (const int width : {560, 400}) {
    ASSERT_TRUE(xdo({"search", "--name", "Kelvo", "windowsize", "%@", std::to_string(width), "700"}));
    // The window takes its new size; then the handle's box and, among the
    // nodes named as the tab's title, the one on the handle's row.
    int handle_right = 0, handle_y = 0, title_left = -1;
    for (int attempt = 0; attempt < 50 && title_left < 0; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::istringstream in(ask("where Preview threads"));
      std::string word;
      int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0, nw = 0, nh = 0;
      in >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny >> nw >> nh;
      if (word != "where" || ww != width) continue;
      handle_right = nx + nw;
      handle_y = y;
      for (int nth = 1; nth <= 4; ++nth) {
        std::istringstream t(ask("where #" + std::to_string(nth) + " New thread"));
        int tx = 0, ty = 0, tnx = 0, tny = 0;
        t >> word >> tx >> ty >> wx >> wy >> ww >> wh >> tnx >> tny;
        if (word != "where") break;
        if (std::abs(ty - handle_y) <= 14 && tnx < handle_right + 200) title_left = tnx;
      }
    }
    shot("narrow-title-" + std::to_string(width));
    ASSERT_GE(title_left, 0) << "no title on the handle's row at " << width << " px\n" << ask("a11y");
    EXPECT_GE(title_left, handle_right) << "at " << width << " px the title starts under the handle";
  }
}

}  // namespace
}  // namespace kelvo_desktop_shell_program_test
