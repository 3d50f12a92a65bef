// Pictures as a user meets them in kelvo-desktop under Xvfb: a PNG attached
// with "Add files" shows as a thumbnail with its size in the composer, then
// in the sent prompt's bubble, and a click opens it in a window of its own.
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <gtest/gtest.h>

#include <chrono>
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
  const auto sent_by = Clock::now() + std::chrono::seconds(30);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    tree = ask("a11y");
  } while ((tree.find("Remove shot.png") != std::string::npos ||
            after(tree, "text - mine too").find("image - shot.png") == std::string::npos) &&
           Clock::now() < sent_by);
  EXPECT_EQ(tree.find("Remove shot.png"), std::string::npos) << tree;
  EXPECT_NE(after(tree, "text - mine too").find("image - shot.png"), std::string::npos) << tree << logs();

  ASSERT_EQ(ask("key ctrl+q"), "ok\n");
  ASSERT_TRUE(wait_exit(desktop_, std::chrono::seconds(30))) << logs();
  desktop_ = -1;
}

}  // namespace
}  // namespace kelvo_desktop_test
