// What the display server holds of the real kelvo-desktop's window under
// Xvfb is each frame whole, though only the damage of each frame is
// painted into the window's backing store: after typing, an overlay that
// opens and closes, and a resize.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "desktop_program.hpp"

namespace kelvo_desktop_paint_program_test {
namespace {

namespace kdt = kelvo_desktop_test;
using namespace std::chrono_literals;

class PaintProgramTest : public kdt::ProgramTest {
 protected:
  // The pixels that differ from the frame painted whole, once no frame is
  // due; -1 when the window never settled.
  long wrong_pixels() {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      std::istringstream in(ask("shown"));
      std::string word, value;
      in >> word >> value;
      if (word == "shown" && value != "busy") {
        const long wrong = std::stol(value);
        if (wrong == 0) return 0;
        // A frame may have been flushed between the two reads: once more.
        std::this_thread::sleep_for(200ms);
        std::istringstream again(ask("shown"));
        again >> word >> value;
        if (word == "shown" && value != "busy") return std::stol(value);
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }
};

TEST_F(PaintProgramTest, TheScreenShowsEachFrameWhole) {
  start();
  std::string tree = a11y_with({"input - Message"});
  ASSERT_NE(tree.find("input - Message"), std::string::npos) << tree << logs();
  EXPECT_EQ(wrong_pixels(), 0) << "first frame";

  const auto composer = where("Message");
  ASSERT_TRUE(composer);
  ASSERT_TRUE(xdo({"mousemove", std::to_string(composer->first), std::to_string(composer->second)}));
  ASSERT_TRUE(xdo({"type", "--delay", "40", "hello there"}));
  ASSERT_NE(a11y_with({"hello there"}, 20s).find("hello there"), std::string::npos);
  EXPECT_EQ(wrong_pixels(), 0) << "typed";
  ASSERT_TRUE(xdo({"key", "BackSpace", "BackSpace", "BackSpace"}));
  EXPECT_EQ(wrong_pixels(), 0) << "deleted";

  ASSERT_TRUE(xdo({"key", "ctrl+k"}));
  ASSERT_NE(a11y_with({"input - Switch to"}, 20s).find("input - Switch to"), std::string::npos);
  EXPECT_EQ(wrong_pixels(), 0) << "switcher open";
  ASSERT_TRUE(xdo({"key", "Escape"}));
  const auto closed_by = std::chrono::steady_clock::now() + 20s;
  while (ask("a11y").find("input - Switch to") != std::string::npos && std::chrono::steady_clock::now() < closed_by) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(wrong_pixels(), 0) << "switcher closed";

  ASSERT_TRUE(xdo({"search", "--onlyvisible", "--pid", std::to_string(desktop_), ".", "windowsize", "900", "600"}));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(wrong_pixels(), 0) << "resized";
  shot("paint-resized");
}

}  // namespace
}  // namespace kelvo_desktop_paint_program_test
