// A reply's code block, wide table and web link in kelvo-desktop under Xvfb,
// driven with real X input: "Copy code" fills the clipboard, keywords are
// coloured, a long line scrolls sideways under a sideways wheel, the table's
// cells tell assistive technology their row and column, and a click
// on a web link hands it to the system's opener (a fake xdg-open first on
// PATH that writes down what it got).
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_program.hpp"
#include "screenshot_colours.hpp"
#include "kelvo_desktop/model/colors.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_blocks_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
namespace model = kelvo_desktop::model;

class BlocksProgramTest : public kdt::ProgramTest {
 protected:
  // The window's origin on the screen, read from a "where" answer.
  std::pair<int, int> window_origin(const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    int x = 0, y = 0, wx = 0, wy = 0;
    in >> word >> x >> y >> wx >> wy;
    return {wx, wy};
  }
  // A point on a label's first letters (the text's box runs past it).
  std::optional<std::pair<int, int>> on_label(const std::string& name) {
    std::istringstream in(ask("where " + name));
    std::string word;
    int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0;
    in >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny;
    if (word != "where") return std::nullopt;
    return std::make_pair(nx + 12, y);
  }
  // A real press and release there with Ctrl held.
  bool ctrl_click(std::pair<int, int> at) {
    if (!xdo({"mousemove", std::to_string(at.first), std::to_string(at.second)})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (!xdo({"keydown", "ctrl"})) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    bool clicked = xdo({"mousedown", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    clicked = xdo({"mouseup", "1"}) && clicked;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return xdo({"keyup", "ctrl"}) && clicked;
  }
  // A fake xdg-open first on the program's PATH, writing its arguments to
  // the file it returns, and before them the descriptors it was handed.
  std::filesystem::path fake_opener() {
    const std::filesystem::path bin = dir.path() / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path opened = dir.path() / "opened.txt";
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nls /proc/$$/fd >> '" << opener_descriptors().string()
                                    << "'\necho \"$@\" >> '" << opened.string() << "'\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    path = bin.string() + ":/usr/bin:/bin";
    return opened;
  }
  std::filesystem::path opener_descriptors() const { return dir.path() / "opener-fds.txt"; }
  // An opener is another program: the window's sockets and pipes (its
  // channel to the agent among them) stay with the window. The script's
  // shell (dash) keeps the script at 10 and, while a command's output is
  // redirected, its own output at 11.
  void expect_only_standard_descriptors() const {
    std::istringstream listed(kdt::read_file(opener_descriptors()));
    std::string fd;
    int seen = 0;
    while (listed >> fd) {
      ++seen;
      EXPECT_TRUE(fd == "0" || fd == "1" || fd == "2" || fd == "10" || fd == "11")
          << "the opener was handed descriptor " << fd;
    }
    EXPECT_GT(seen, 0) << "the opener listed no descriptors";
  }
  // Starts the program on a loopback model that answers `reply` and sends
  // it `prompt` once the composer is there.
  void ask_model(const std::string& reply, const std::string& prompt = "show") {
    kelvo_fake_model_server::FakeServerOptions options;
    options.reply_text = reply;
    server_ = std::make_unique<kelvo_fake_model_server::FakeModelServer>(options);
    use_provider(server_->base_url());
    start();
    ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
    type(prompt);
    ASSERT_NE(a11y_with({prompt}, std::chrono::seconds(20)).find(prompt), std::string::npos) << logs();
    ASSERT_EQ(ask("key enter"), "ok\n");
  }

  std::unique_ptr<kelvo_fake_model_server::FakeModelServer> server_;
};

TEST_F(BlocksProgramTest, CodeCopiesAndScrollsSidewaysAndAWebLinkGoesToTheOpener) {
  const std::string line = "fn main() { let total = add_every_number_in(" + std::string(160, 'x') + "); }";
  const std::string label = "Read the guide to the whole project, which explains every step of the build in "
                            "detail and then some more, at length, over several lines of this column";
  const std::filesystem::path opened = fake_opener();
  ASSERT_NO_FATAL_FAILURE(ask_model("Here is the code:\n\n```rust\n" + line + "\n```\n\n[" + label +
                                    "](https://example.com/guide)\n\n| name | value |\n|---|---|\n| first | 1 |\n"));
  std::string tree = a11y_with({"button - Copy code", "text - rust", "cell(1,1) - 1\n"});
  ASSERT_NE(tree.find("button - Copy code"), std::string::npos) << tree << logs();
  // The table, its header and its cells by their place, as assistive
  // technology reads them.
  for (const char* node : {" table(2x2) - \n", " row - \n", " columnheader(0,0) - name\n", " columnheader(0,1) - value\n",
                           " cell(1,0) - first\n", " cell(1,1) - 1\n"}) {
    EXPECT_NE(tree.find(node), std::string::npos) << node << "\n" << tree;
  }

  // Keywords in the default theme are purple (its accent is its text colour).
  const auto code = where(line);
  ASSERT_TRUE(code) << tree;
  const auto [wx, wy] = window_origin(line);
  const std::filesystem::path before = shot("code-block");
  QImage image(QString::fromStdString(before.string()));
  ASSERT_FALSE(image.isNull());
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  const model::Rgba keyword = model::readable_ink(c.background, model::rgb_hex(0xC3A3FF), model::rgb_hex(0x7134AE));
  EXPECT_TRUE(kdt::has_colour_near(image, QRect(0, code->second - wy - 9, image.width(), 18), keyword, 30))
      << "no keyword colour on the code's line; see " << before;

  ASSERT_TRUE(real_click("Copy code")) << kdt::read_file(dir.path() / "xdotool.log");
  std::string clip;
  for (int i = 0; i < 50 && clip.find(line) == std::string::npos; ++i) {
    clip = ask("clipboard");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(clip, "clipboard " + line + "\\n\nok\n");

  // A sideways wheel (buttons 6 and 7) over the line moves it left; the
  // header's copy control stays where it was.
  // (The line's centre lies past the panel's right edge: the wheel turns
  // left of the copy control, over the visible part of the line.)
  const auto copy = where("Copy code");
  ASSERT_TRUE(copy);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(copy->first - 200), std::to_string(code->second)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "4", "--delay", "60", "7"}));
  std::optional<std::pair<int, int>> moved;
  for (int i = 0; i < 50; ++i) {
    moved = where(line);
    if (moved && moved->first < code->first - 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(moved);
  EXPECT_LT(moved->first, code->first - 20) << "the long line did not scroll sideways";
  EXPECT_EQ(where("Copy code"), copy);
  shot("code-block-scrolled");

  // A plain click on the link's label hands its URL to the opener.
  ASSERT_TRUE(xdo({"mousemove", "10", "10"}));
  const std::string link_name = label + "\u202F\u2197\uFE0E";
  ASSERT_TRUE(real_click(link_name)) << ask("a11y");
  const std::string got = kdt::read_file_when_written(opened, std::chrono::milliseconds(5000));
  EXPECT_EQ(got, "https://example.com/guide\n") << logs();
  expect_only_standard_descriptors();
  shot("web-link-clicked");

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A code block from the keyboard alone, with real keys: F6 leaves the
// composer for "Copy code" (ringed in the text colour), Enter copies, Tab
// reaches the body, whose Right moves the long line sideways; Escape goes
// back to the composer.
TEST_F(BlocksProgramTest, TheKeysCopyACodeBlockAndScrollItsLongLine) {
  const std::string line = "let total = add_every_number_in(" + std::string(160, 'y') + ");";
  ASSERT_NO_FATAL_FAILURE(ask_model("Here:\n\n```rust\n" + line + "\n```\n"));
  std::string tree = a11y_with({"button - Copy code", line});
  ASSERT_NE(tree.find("button - Copy code"), std::string::npos) << tree << logs();
  auto focused_is = [this](const std::string& name) {
    const std::string want = "focused " + name + "\nok\n";
    for (int i = 0; i < 50 && ask("focused") != want; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ask("focused") == want;
  };
  // The window's own focus (the composer's keys) names no node.
  ASSERT_TRUE(focused_is("")) << ask("focused");

  ASSERT_TRUE(xdo({"key", "F6"}));
  ASSERT_TRUE(focused_is("Copy code")) << ask("focused");
  std::istringstream in(ask("where Copy code"));
  std::string word;
  int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0, nw = 0, nh = 0;
  in >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny >> nw >> nh;
  ASSERT_EQ(word, "where");
  const std::filesystem::path file = shot("copy-code-focused");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  // The ring's left edge, clear of the label's glyphs.
  EXPECT_TRUE(kdt::has_colour_near(image, QRect(nx - wx - 1, y - wy - 3, 3, 6), c.text, 40)) << "no focus ring; see " << file;

  ASSERT_TRUE(xdo({"key", "Return"}));
  std::string clip;
  for (int i = 0; i < 50 && clip.find(line) == std::string::npos; ++i) {
    clip = ask("clipboard");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(clip, "clipboard " + line + "\\n\nok\n");

  const auto code = where(line);
  ASSERT_TRUE(code);
  ASSERT_TRUE(xdo({"key", "Tab"}));
  ASSERT_TRUE(focused_is("rust code")) << ask("focused");
  ASSERT_TRUE(xdo({"key", "--delay", "60", "Right", "Right", "Right"}));
  std::optional<std::pair<int, int>> moved;
  for (int i = 0; i < 50; ++i) {
    moved = where(line);
    if (moved && moved->first <= code->first - 119) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(moved);
  EXPECT_NEAR(moved->first, code->first - 120, 1) << "three steps of 40 px";
  shot("code-body-scrolled-by-keys");
  ASSERT_TRUE(xdo({"key", "Escape"}));
  EXPECT_TRUE(focused_is("")) << ask("focused");

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A file link control-clicked with a real pointer and key: inside the
// project the folder holding it goes to the file manager (here a fake
// xdg-open first on PATH, as no session bus is there); a target that climbs
// out, or a link inside the project that points out, gets the prompt instead.
TEST_F(BlocksProgramTest, ACtrlClickOnAFileLinkRevealsItOnlyInsideTheProject) {
  std::filesystem::create_directories(project() / "notes");
  std::ofstream(project() / "notes" / "a.md") << "# notes\n";
  std::ofstream(dir.path() / "outside.txt") << "x\n";
  std::filesystem::create_symlink(dir.path() / "outside.txt", project() / "out-link");
  const std::filesystem::path opened = fake_opener();
  ASSERT_NO_FATAL_FAILURE(ask_model(
      "Three files:\n\n[Open the notes](notes/a.md)\n\n[Open the outside file](../outside.txt)\n\n"
      "[Open the linked file](out-link)\n"));
  std::string tree = a11y_with({"Open the notes", "Open the linked file"});
  ASSERT_NE(tree.find("Open the linked file"), std::string::npos) << tree << logs();

  // Resting on the link offers the reveal.
  const auto notes = on_label("Open the notes");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(notes->first), std::to_string(notes->second)}));
  tree = a11y_with({"Click to copy path \u00B7 Ctrl-click to reveal"}, std::chrono::seconds(10));
  EXPECT_NE(tree.find("notes/a.md\nClick to copy path \u00B7 Ctrl-click to reveal"), std::string::npos) << tree;
  shot("file-link-tooltip");

  ASSERT_TRUE(ctrl_click(*notes)) << kdt::read_file(dir.path() / "xdotool.log");
  const std::string got = kdt::read_file_when_written(opened, std::chrono::milliseconds(10000));
  EXPECT_EQ(got, std::filesystem::canonical(project() / "notes").string() + "\n") << logs();
  expect_only_standard_descriptors();

  for (const std::string name : {"Open the outside file", "Open the linked file"}) {
    const auto at = on_label(name);
    ASSERT_TRUE(at) << name;
    ASSERT_TRUE(ctrl_click(*at)) << kdt::read_file(dir.path() / "xdotool.log");
    tree = a11y_with({"Couldn\u2019t reveal this file",
                      "Only existing paths in this project can be revealed. Click the link to copy the path."},
                     std::chrono::seconds(20));
    ASSERT_NE(tree.find("Only existing paths in this project can be revealed. Click the link to copy the path."),
              std::string::npos)
        << name << "\n" << tree << logs();
    shot("file-link-not-revealed");
    EXPECT_EQ(ask("carets"), "carets 0\nok\n") << "the prompt takes the keys: no caret in the composer";
    ASSERT_TRUE(real_click("OK")) << kdt::read_file(dir.path() / "xdotool.log");
    for (int i = 0; i < 50 && ask("a11y").find("Couldn\u2019t reveal this file") != std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(ask("a11y").find("Couldn\u2019t reveal this file"), std::string::npos) << name;
  }
  EXPECT_EQ(kdt::read_file(opened), got) << "nothing more was revealed";

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A file link's tooltip in an answer that follows a long one: the link is
// found where the pointer rests, and the tooltip is read by what it says
// (no tooltip of the window is ever an empty node).
TEST_F(BlocksProgramTest, AFileLinksTooltipShowsAfterALongAnswer) {
  std::filesystem::create_directories(project() / "notes");
  std::ofstream(project() / "notes" / "a.md") << "# notes\n";
  kelvo_fake_model_server::FakeModelServer server;
  std::string long_answer;
  for (int i = 0; i < 40; ++i) {
    long_answer += "Paragraph " + std::to_string(i) + " of a long answer that fills more than a screen.\n\n";
  }
  server.enqueue(kelvo_fake_model_server::chat_completions_text(long_answer));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("See below.\n\n[the notes file](notes/a.md)\n"));
  use_provider(server.base_url());
  start();
  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("first");
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_NE(a11y_idle_with({"Paragraph 39 of a long answer"}).find("Paragraph 39"), std::string::npos) << logs();
  type("second");
  ASSERT_EQ(ask("key enter"), "ok\n");
  std::string tree = a11y_idle_with({"the notes file"});
  ASSERT_NE(tree.find("the notes file"), std::string::npos) << tree << logs();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the list settles at its end

  const auto link = on_label("the notes file");
  ASSERT_TRUE(link) << tree;
  ASSERT_TRUE(xdo({"mousemove", std::to_string(link->first), std::to_string(link->second)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(xdo({"mousemove", std::to_string(link->first + 2), std::to_string(link->second)}));
  tree = a11y_with({"tooltip - notes/a.md\nClick to copy path"}, std::chrono::seconds(10));
  shot("file-link-tooltip-after-long-answer");
  EXPECT_NE(tree.find("tooltip - notes/a.md\nClick to copy path \u00B7 Ctrl-click to reveal"), std::string::npos)
      << tree;
  EXPECT_EQ(tree.find("tooltip - \n"), std::string::npos) << tree;
}

// With a file manager on the session bus, a Ctrl-click asks it to show
// the file itself (freedesktop's ShowItems); once it is gone the bus says
// so and the folder goes to xdg-open instead.
TEST_F(BlocksProgramTest, ACtrlClickShowsTheFileInTheFileManagerOnTheBus) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
  ASSERT_TRUE(start_bus()) << kdt::read_file(dir.path() / "bus.log");
  const std::filesystem::path fake = (std::filesystem::read_symlink("/proc/self/exe").parent_path() /
                                      KELVO_FAKE_PORTAL_FROM_TESTS).lexically_normal();
  const std::filesystem::path manager_log = dir.path() / "file-manager.log";
  pid_t manager = kdt::spawn({fake.string(), "--file-manager"},
                             {"PATH=/usr/bin:/bin", "HOME=" + home().string(), bus_address_, "QT_QPA_PLATFORM=offscreen"},
                             dir.path(), -1, manager_log);
  ASSERT_GT(manager, 0);
  for (int i = 0; i < 200 && kdt::read_file(manager_log).find("ready") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(kdt::read_file(manager_log).find("ready"), std::string::npos) << kdt::read_file(manager_log);
  std::filesystem::create_directories(project() / "notes");
  std::ofstream(project() / "notes" / "a.md") << "# notes\n";
  const std::filesystem::path opened = fake_opener();
  ASSERT_NO_FATAL_FAILURE(ask_model("One file:\n\n[Open the notes](notes/a.md)\n"));
  ASSERT_NE(a11y_with({"Open the notes"}).find("Open the notes"), std::string::npos) << logs();

  const auto notes = on_label("Open the notes");
  ASSERT_TRUE(notes);
  ASSERT_TRUE(ctrl_click(*notes)) << kdt::read_file(dir.path() / "xdotool.log");
  const std::string file = std::filesystem::canonical(project() / "notes" / "a.md").string();
  const std::string shown = "ShowItems file://" + file + "\n";
  for (int i = 0; i < 100 && kdt::read_file(manager_log).find(shown) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(kdt::read_file(manager_log).find(shown), std::string::npos) << kdt::read_file(manager_log) << logs();
  EXPECT_EQ(kdt::read_file(opened), "") << "the file manager showed it";

  kdt::stop(manager);
  ASSERT_TRUE(ctrl_click(*notes)) << kdt::read_file(dir.path() / "xdotool.log");
  const std::string got = kdt::read_file_when_written(opened, std::chrono::milliseconds(10000));
  EXPECT_EQ(got, std::filesystem::canonical(project() / "notes").string() + "\n") << logs();

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// A highlighted block is in the fixed-width font throughout, the text
// between its coloured tokens too: a line of narrow letters is as wide as
// one of wide letters.
TEST_F(BlocksProgramTest, AHighlightedCodeBlockIsMonospaceBetweenItsTokens) {
  const std::string narrow = "let iiiiiiiiiiiiiiii;";
  const std::string wide = "let MMMMMMMMMMMMMMMM;";
  ASSERT_NO_FATAL_FAILURE(ask_model("Two lines:\n\n```rust\n" + narrow + "\n```\n\n```rust\n" + wide + "\n```\n"));
  ASSERT_NE(a11y_with({"text - " + narrow, "text - " + wide}).find(wide), std::string::npos) << logs();
  const std::filesystem::path file = shot("code-monospace");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  // How far right the line's ink reaches from its start, read on the
  // screenshot: the last pixel on the line's band unlike the band's start.
  auto ink_width = [&](const std::string& line) {
    std::istringstream in(ask("where " + line));
    std::string word;
    int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0, nx = 0, ny = 0;
    in >> word >> x >> y >> wx >> wy >> ww >> wh >> nx >> ny;
    const int left = nx - wx, row = y - wy;
    const QColor ground = image.pixelColor(left - 2, row);
    int last = left;
    for (int px = left; px < std::min(image.width(), left + 400); ++px) {
      for (int py = row - 6; py <= row + 6; ++py) {
        const QColor c = image.pixelColor(px, py);
        if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                std::abs(c.blue() - ground.blue()) > 90) {
          last = px;
        }
      }
    }
    return last - left;
  };
  const int n = ink_width(narrow);
  const int w = ink_width(wide);
  EXPECT_GT(n, 60) << "see " << file;
  EXPECT_NEAR(n, w, 6) << "narrow " << n << " px, wide " << w << " px; see " << file;
}

// Scrolled back through a long reply, the rows pass under the thread's
// title band and are cut at its lower edge, not drawn through it.
TEST_F(BlocksProgramTest, ScrolledRowsStayBelowTheThreadTitle) {
  std::string reply;
  for (int i = 0; i < 12; ++i) {
    reply += "Step " + std::to_string(i) + " of the plan, with its code:\n\n```sh\necho step " + std::to_string(i) +
             "\nls -l\npwd\n```\n\n";
  }
  ASSERT_NO_FATAL_FAILURE(ask_model(reply, "plan"));
  ASSERT_NE(a11y_with({"Step 11 of the plan"}).find("Step 11"), std::string::npos) << logs();
  const auto at = where("Message");
  ASSERT_TRUE(at);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(at->first), std::to_string(at->second - 300)}));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ASSERT_TRUE(xdo({"click", "--repeat", "3", "--delay", "80", "4"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::filesystem::path file = shot("scrolled-title");
  QImage image(QString::fromStdString(file.string()));
  ASSERT_FALSE(image.isNull());
  // Under the title, a rule in the border colour runs across the column
  // (most of a pixel row between the title and the first row).
  const model::ChromeColors c = model::chrome_colors(std::nullopt);
  bool ruled = false;
  for (int y = 50; y < 110 && !ruled; ++y) {
    int hits = 0;
    for (int x = 200; x < 880; ++x) hits += kdt::has_colour_near(image, QRect(x, y, 1, 1), c.border, 6) ? 1 : 0;
    ruled = hits > 600;
  }
  EXPECT_TRUE(ruled) << "no rule between the title and the scrolled rows; see " << file;
}

// Typing "/" shows the matching commands as chips; a chip clicked with a
// real pointer puts its command into the draft.
TEST_F(BlocksProgramTest, TypingASlashShowsCommandChipsAndAChipFillsTheDraft) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  start();
  ASSERT_NE(a11y_with({"Recent threads", "Message"}).find("Message"), std::string::npos) << logs();
  type("/mod");
  // The only match, and so the selected one.
  std::string tree = a11y_with({"button selected /model\n"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button selected /model\n"), std::string::npos) << tree << logs();
  shot("slash-chips");
  ASSERT_TRUE(real_click("/model")) << kdt::read_file(dir.path() / "xdotool.log");
  tree = a11y_with({"text - /model \n"}, std::chrono::seconds(20));
  EXPECT_NE(tree.find("text - /model \n"), std::string::npos) << tree;
  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(kdt::wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_blocks_program_test
