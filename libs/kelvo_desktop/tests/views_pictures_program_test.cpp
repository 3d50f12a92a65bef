// Pictures as a user meets them in kelvo-desktop under Xvfb: a PNG attached
// with "Add files" shows as a thumbnail with its size in the composer, then
// in the sent prompt's bubble, and a click opens it in a window of its own;
// a tile dragged out of the window with a real pointer (xdotool) drops the
// file on another application's window.
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop_program.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"

namespace kelvo_desktop_test {
namespace {

using Clock = std::chrono::steady_clock;

class PicturesProgramTest : public ProgramTest {
 protected:
  void open_and_close_picture(const std::string& name);
};

// The lines of the tree from the first that holds `from` on.
std::string after(const std::string& tree, const std::string& from) {
  const auto at = tree.find(from);
  return at == std::string::npos ? std::string() : tree.substr(at);
}

// The picture window opened from a tile: the control talks to it while it
// is shown; Escape closes it and the conversation has the keys again.
void PicturesProgramTest::open_and_close_picture(const std::string& name) {
  ASSERT_EQ(ask("click " + name), "ok\n");
  std::string picture;
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    picture = ask("a11y");
  } while ((picture.find("Message") != std::string::npos || picture.find("image - " + name) == std::string::npos) &&
           Clock::now() < end);
  ASSERT_EQ(picture.find("Message"), std::string::npos) << picture;
  EXPECT_NE(picture.find("image - " + name), std::string::npos) << picture;
  ASSERT_EQ(ask("key escape"), "ok\n");
  const std::string tree = a11y_with({"Message"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("Message"), std::string::npos) << tree;
}

TEST_F(PicturesProgramTest, PicturesShowAsThumbnailsWithTheirSizeAndOpenInAWindow) {
  kelvo_fake_model_server::FakeModelServer server;
  // The model looks at the picture; its answer waits until released, so the
  // turn's tool row stays open with its gallery.
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_view", "view_image",
                                                                      kelvo_base::Json{{"path", "shot.png"}}));
  auto slow = kelvo_fake_model_server::chat_completions_text("what a view");
  slow.body.insert(slow.body.begin(), kelvo_fake_model_server::BodyStep{kelvo_fake_model_server::BodyStep::Kind::Stall, "",
                                                                       std::chrono::milliseconds(0)});
  server.enqueue(std::move(slow));
  use_provider(server.base_url());
  {
    QImage img(640, 480, QImage::Format_RGB32);
    img.fill(QColor(40, 120, 200));
    ASSERT_TRUE(img.save(QString::fromStdString((project() / "shot.png").string()), "PNG"));
  }
  start();
  std::string tree = a11y_with({"Message", "button - Add files"});
  ASSERT_NE(tree.find("button - Add files"), std::string::npos) << tree << logs();

  // Attached with "Add files": the chip shows the thumbnail and its size.
  ASSERT_EQ(ask("click Add files"), "ok\n");
  tree = a11y_with({"shot.png"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("shot.png"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click shot.png"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"button - Remove shot.png", "image - shot.png", "640 \u00D7 480"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("image - shot.png"), std::string::npos) << tree << logs();
  EXPECT_NE(tree.find("640 \u00D7 480"), std::string::npos) << tree;
  open_and_close_picture("shot.png");
  ASSERT_EQ(ask("click Remove shot.png"), "ok\n");
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"Message"});
  } while (tree.find("image - shot.png") != std::string::npos && Clock::now() < end);
  ASSERT_EQ(tree.find("image - shot.png"), std::string::npos) << tree;

  // A picture the model's tool looked at: the row's gallery, with the
  // tile, its caption and its size.
  type("look at the shot");
  ASSERT_NE(a11y_with({"look at the shot"}, std::chrono::seconds(20)).find("look at the shot"), std::string::npos)
      << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  tree = a11y_with({"image - shot.png", "640 \u00D7 480"}, std::chrono::seconds(30));
  ASSERT_NE(tree.find("image - shot.png"), std::string::npos) << tree << logs();
  const std::string gallery = after(tree, "image - shot.png");
  EXPECT_NE(gallery.find("text - shot.png"), std::string::npos) << tree;
  EXPECT_NE(gallery.find("640 \u00D7 480"), std::string::npos) << tree;
  open_and_close_picture("shot.png");

  // The user's own picture shows in the sent prompt's bubble.
  server.release_stalls();
  ASSERT_NE(a11y_idle_with({"what a view"}, std::chrono::seconds(30)).find("what a view"), std::string::npos) << logs();
  ASSERT_EQ(ask("click Add files"), "ok\n");
  ASSERT_NE(a11y_with({"shot.png"}, std::chrono::seconds(20)).find("shot.png"), std::string::npos) << logs();
  ASSERT_EQ(ask("click shot.png"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  ASSERT_NE(a11y_with({"button - Remove shot.png"}, std::chrono::seconds(20)).find("Remove shot.png"), std::string::npos);
  ASSERT_EQ(ask("click Message"), "ok\n");
  type("mine too");
  ASSERT_NE(a11y_with({"mine too"}, std::chrono::seconds(20)).find("mine too"), std::string::npos) << logs();
  ASSERT_EQ(ask("key enter"), "ok\n");
  // A model that takes no images refuses the prompt before it is stored,
  // and the picture stays in the composer to send elsewhere (whether this
  // one's turn routes to such a model is the runtime's choice).
  const std::string refused = "does not support image input";
  const auto sent_by = Clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tree = ask("a11y");
  } while (tree.find(refused) == std::string::npos &&
           (tree.find("Remove shot.png") != std::string::npos ||
            after(tree, "text - mine too").find("image - shot.png") == std::string::npos) &&
           Clock::now() < sent_by);
  if (tree.find(refused) != std::string::npos) {
    EXPECT_NE(tree.find("button - Remove shot.png"), std::string::npos) << tree;
  } else {
    EXPECT_EQ(tree.find("Remove shot.png"), std::string::npos) << tree;
    EXPECT_NE(after(tree, "text - mine too").find("image - shot.png"), std::string::npos) << tree << logs();
  }

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

TEST_F(PicturesProgramTest, AnSvgDeclaringAHugeSizeShowsAsABoundedTileInItsOwnColours) {
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  std::ofstream(project() / "huge.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100000\" height=\"100000\" "
                                           "viewBox=\"0 0 10 10\"><rect width=\"10\" height=\"10\" fill=\"#ff00ff\"/></svg>";
  start();
  ASSERT_NE(a11y_with({"Message", "button - Add files"}).find("button - Add files"), std::string::npos) << logs();
  ASSERT_EQ(ask("click Add files"), "ok\n");
  ASSERT_NE(a11y_with({"huge.svg"}, std::chrono::seconds(20)).find("huge.svg"), std::string::npos) << logs();
  ASSERT_EQ(ask("click huge.svg"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  // The size it declares, read from a picture rendered far smaller.
  const std::string tree =
      a11y_with({"button - Remove huge.svg", "image - huge.svg", "100000 \u00D7 100000"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("100000 \u00D7 100000"), std::string::npos) << tree << logs();
  const std::string where = ask("where huge.svg");
  std::istringstream in(where);
  std::string word;
  int x = 0, y = 0, wx = 0, wy = 0;
  in >> word >> x >> y >> wx >> wy;
  ASSERT_EQ(word, "where") << where;
  const auto shot = dir.path() / "svg.png";
  ASSERT_EQ(ask("grab " + shot.string()), "ok\n");
  const QImage grabbed(QString::fromStdString(shot.string()));
  ASSERT_FALSE(grabbed.isNull());
  const qreal dpr = grabbed.devicePixelRatio();
  EXPECT_EQ(QColor(grabbed.pixel(static_cast<int>((x - wx) * dpr), static_cast<int>((y - wy) * dpr))), QColor(255, 0, 255));

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

// The drop target's path beside the test binary.
std::filesystem::path drop_target_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "kelvo-test-drop-target";
}

std::optional<std::filesystem::path> find_xdotool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::filesystem::path p = std::filesystem::path(dir) / "xdotool";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

TEST_F(PicturesProgramTest, ATileDraggedOutOfTheWindowDropsItsFileOnAnotherApplication) {
  const auto xdotool = find_xdotool();
  if (!xdotool) GTEST_SKIP() << "xdotool is not installed: the drag-out test was skipped";
  kelvo_fake_model_server::FakeModelServer server;
  use_provider(server.base_url());
  {
    QImage img(640, 480, QImage::Format_RGB32);
    img.fill(QColor(200, 80, 40));
    ASSERT_TRUE(img.save(QString::fromStdString((project() / "shot.png").string()), "PNG"));
  }
  start();
  std::string tree = a11y_with({"Message", "button - Add files"});
  ASSERT_NE(tree.find("button - Add files"), std::string::npos) << tree << logs();
  ASSERT_EQ(ask("click Add files"), "ok\n");
  ASSERT_NE(a11y_with({"shot.png"}, std::chrono::seconds(20)).find("shot.png"), std::string::npos) << logs();
  ASSERT_EQ(ask("click shot.png"), "ok\n");
  ASSERT_EQ(ask("key enter"), "ok\n");
  // The thumbnail is in: its size shows beside it.
  tree = a11y_with({"button - Remove shot.png", "image - shot.png", "640 \u00D7 480"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("640 \u00D7 480"), std::string::npos) << tree << logs();

  // Where the tile is, and where the window ends: the other application's
  // window goes beside it.
  const std::string where = ask("where shot.png");
  std::istringstream in(where);
  std::string word;
  int x = 0, y = 0, wx = 0, wy = 0, ww = 0, wh = 0;
  in >> word >> x >> y >> wx >> wy >> ww >> wh;
  ASSERT_EQ(word, "where") << where;
  const int screen_width = 1280;
  // The window is centred on the 1280 px screen: some 100 px each side.
  const int tw = 80, th = 200;
  int tx = wx + ww + 8;
  if (tx + tw > screen_width) tx = wx - tw - 8;
  ASSERT_GE(tx, 0) << "no room beside the window: " << where;
  const int ty = std::max(0, wy + 100);
  const std::filesystem::path target_out = dir.path() / "drop-target.log";
  const pid_t target = spawn({drop_target_program().string(), std::to_string(tx), std::to_string(ty), std::to_string(tw),
                              std::to_string(th)},
                             {"PATH=/usr/bin:/bin", "HOME=" + home().string(), "DISPLAY=:" + std::to_string(display_),
                              "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + (home() / "run").string(),
                              "DBUS_SESSION_BUS_ADDRESS=disabled:", "ASAN_OPTIONS=detect_leaks=0"},
                             dir.path(), -1, target_out);
  ASSERT_GT(target, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { stop(pid); }
  } stop_target{target};
  const auto output_with = [&](const std::string& wanted, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    std::string out = read_file(target_out);
    while (out.find(wanted) == std::string::npos && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      out = read_file(target_out);
    }
    return out;
  };
  ASSERT_NE(output_with("ready", std::chrono::seconds(20)).find("ready"), std::string::npos) << read_file(target_out);

  // Pressed on the tile, moved a little (the window's own drag), out past
  // its edge (the system's drag from there) and over the other window,
  // released there: a pointer's gesture, paced as a hand would.
  const auto xdo = [&](std::vector<std::string> args) {
    args.insert(args.begin(), xdotool->string());
    const pid_t pid = spawn(args, {"PATH=/usr/bin:/bin", "DISPLAY=:" + std::to_string(display_)}, dir.path(), -1,
                            dir.path() / "xdotool.log");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(wait_exit(pid, std::chrono::seconds(20)), 0) << read_file(dir.path() / "xdotool.log");
  };
  const auto at = [](int px, int py) { return std::vector<std::string>{"mousemove", std::to_string(px), std::to_string(py)}; };
  xdo(at(x, y));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  xdo({"mousedown", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int cx = tx + tw / 2, cy = ty + th / 2;
  const int edge = tx > wx ? wx + ww + 4 : wx - 4;
  for (const auto& [px, py] : std::vector<std::pair<int, int>>{
           {x + 6, y}, {x + 20, y - 10}, {(x + edge) / 2, (y + cy) / 2}, {edge, cy}, {cx - 10, cy}, {cx, cy}, {cx + 3, cy + 3}}) {
    xdo(at(px, py));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  xdo({"mouseup", "1"});
  // The program attached its own copy of the file: that file is dropped.
  const std::string got = output_with("dropped", std::chrono::seconds(20));
  const auto url_at = got.find("url file://");
  ASSERT_NE(url_at, std::string::npos) << got << logs();
  const std::string dropped = got.substr(url_at + 11, got.find('\n', url_at) - url_at - 11);
  EXPECT_TRUE(dropped.ends_with("/shot.png")) << got;
  EXPECT_EQ(read_file(dropped), read_file(project() / "shot.png")) << dropped;
  EXPECT_NE(got.find("text " + dropped + "\n"), std::string::npos) << got;

  // The gesture left nothing behind: the attachment is still there and the
  // next click acts (it removes it).
  tree = a11y_with({"button - Remove shot.png"}, std::chrono::seconds(20));
  ASSERT_NE(tree.find("button - Remove shot.png"), std::string::npos) << tree;
  ASSERT_EQ(ask("click Remove shot.png"), "ok\n");
  const auto end = Clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tree = a11y_with({"Message"});
  } while (tree.find("image - shot.png") != std::string::npos && Clock::now() < end);
  EXPECT_EQ(tree.find("image - shot.png"), std::string::npos) << tree;

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
