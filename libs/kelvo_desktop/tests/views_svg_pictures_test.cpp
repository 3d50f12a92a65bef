// SVG pictures on the offscreen platform: recognised from their bytes,
// rendered at a bounded size whatever they declare, drawn with their own
// colours, and a broken document failing as an ordinary empty tile.
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/views/pictures.hpp"
#include "kelvo_desktop/views/svg_pictures.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"

namespace kelvo_desktop_svg_test {
namespace {

namespace ui = kelvo_ui;
namespace pictures = kelvo_desktop::views::pictures;
using kelvo_desktop::images::Dimensions;

// Called for its effect: the tests that render or open a picture call it first and drop the
// reference. The recognition test does without it, since it only looks at bytes.
QGuiApplication& svg_app() { return kelvo_ui::testing::offscreen_app("kelvo_desktop_views_tests"); }

// `size` goes into the root tag as written, so a case can give width and height, a viewBox, or
// both. Nothing is escaped or checked, which also lets a test declare absurd sizes.
std::string svg(const std::string& size, const std::string& body = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size + ">" + body + "</svg>";
}

// Left half red, right half blue: 40 × 20.
const std::string kHalves = svg("width=\"40\" height=\"20\"",
                                "<rect x=\"0\" y=\"0\" width=\"20\" height=\"20\" fill=\"#ff0000\"/>"
                                "<rect x=\"20\" y=\"0\" width=\"20\" height=\"20\" fill=\"#0000ff\"/>");

// Rows are packed with no padding, four bytes to a pixel: (35, 10) in a picture 40 wide starts at
// (10 * 40 + 35) * 4 = 1740. The index is not checked, so callers first make sure of the picture's
// size.
std::array<std::uint8_t, 4> pixel(const kelvo_desktop::images::Pixels& p, std::uint32_t x, std::uint32_t y) {
  const std::size_t at = (static_cast<std::size_t>(y) * p.width + x) * 4;
  return {p.rgba[at], p.rgba[at + 1], p.rgba[at + 2], p.rgba[at + 3]};
}

// The root may follow a byte order mark, an XML declaration, comments and a DOCTYPE, even one with
// a quoted "<x>" inside, and may carry a namespace prefix. A name that merely starts with svg, an
// svg nested in HTML or one inside an unclosed comment does not count.
TEST(SvgPictures, DocumentsAreKnownByTheirRootElement) {
  struct Case {
    std::string bytes;
    bool svg;
  } cases[] = {
      {svg("width=\"4\" height=\"4\""), true},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn by hand -->\n<!DOCTYPE svg [<!ENTITY a \"<x>\">]>\n<svg>", true},
      {"<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"/>", true},
      {"<svgx>", false},
      {"<html><svg></svg></html>", false},
      {"\x89PNG\r\n\x1a\n", false},
      {"<!-- never closed <svg>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pictures::svg_document(c.bytes), c.svg) << c.bytes;
}

TEST(SvgPictures, RenderingIsBoundedWhateverSizeTheDocumentDeclares) {
  svg_app();
  struct Case {
    std::string size;
    std::uint32_t max_side;
    // The size the document declares, reported unreduced even when the drawing is smaller.
    Dimensions full;
    // Both sides shrink by one factor: 100000 × 25000 under a bound of 512 becomes 512 × 128.
    Dimensions drawn;
  } cases[] = {
      {"width=\"100000\" height=\"100000\" viewBox=\"0 0 10 10\"", 512, {100000, 100000}, {512, 512}},
      {"width=\"100000\" height=\"25000\" viewBox=\"0 0 10 2.5\"", 512, {100000, 25000}, {512, 128}},
      // The picture window's larger bound stops at 4096 all the same.
      {"width=\"100000\" height=\"100000\" viewBox=\"0 0 10 10\"", 16384, {100000, 100000}, {4096, 4096}},
      // The viewBox stands for a missing size; a small one is not enlarged.
      {"viewBox=\"0 0 10 5\"", 512, {10, 5}, {10, 5}},
  };
  for (const auto& c : cases) {
    // The square covers every viewBox used above, so the middle pixel is green at any scale.
    const auto d = pictures::render_svg(svg(c.size, "<rect width=\"10\" height=\"10\" fill=\"#00ff00\"/>"), c.max_side);
    ASSERT_TRUE(d.pixels) << c.size << ": " << d.error;
    EXPECT_EQ(d.full, c.full) << c.size;
    // The inner parentheses keep the macro from splitting the braces at their comma.
    EXPECT_EQ((Dimensions{d.pixels->width, d.pixels->height}), c.drawn) << c.size;
    EXPECT_EQ(d.pixels->rgba.size(), static_cast<std::size_t>(c.drawn.width) * c.drawn.height * 4) << c.size;
    // Drawn, not just sized: the document's square fills the frame.
    EXPECT_EQ(pixel(*d.pixels, c.drawn.width / 2, c.drawn.height / 2), (std::array<std::uint8_t, 4>{0, 255, 0, 255}))
        << c.size;
  }
}

TEST(SvgPictures, BrokenOrSizelessDocumentsAreOrdinaryErrors) {
  svg_app();
  // In turn: cut off inside a child tag, a size of zero, and cut off inside the root tag.
  for (const std::string& bytes : {std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect"),
                                  svg("width=\"0\" height=\"0\""), std::string("<svg"),
                                  // Beyond what the renderer takes at all.
                                  svg("width=\"1e12\" height=\"5e11\"")}) {
    const auto d = pictures::render_svg(bytes, 512);
    EXPECT_FALSE(d.pixels) << bytes;
    EXPECT_FALSE(d.error.empty()) << bytes;
  }
}

// Members are built in the order declared and destroyed in reverse: the executor needs the clock,
// the window needs the executor, and `pics` goes first at the end.
class SvgTileTest : public ::testing::Test {
 protected:
  // The picture window's bound comes from the screen: the application first.
  void SetUp() override {
    svg_app();
    // It must share the executor that loaded() runs, or the decoders' results would never arrive.
    pics = std::make_shared<pictures::Pictures>(executor);
  }
  std::string write(const std::string& name, const std::string& bytes) {
    const auto p = dir.path() / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is handed out.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Runs the results the decoders hand back until `shown` has one.
  pictures::Pictures::Shown loaded(const std::function<pictures::Pictures::Shown()>& shown) {
    // Real time, not the fake clock. At the deadline the result has neither image nor failure, so
    // the caller's assertion fails instead of the test hanging.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    pictures::Pictures::Shown out = shown();
    while (!out.image && !out.failed && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      executor->run_ready();
      out = shown();
    }
    return out;
  }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  ui::Window window{std::make_shared<ui::MonospaceTextSystem>(), executor};
  std::shared_ptr<pictures::Pictures> pics;
};

TEST_F(SvgTileTest, TilesAndThePictureWindowDrawSvgBoundedWithItsColours) {
  const std::string halves = write("halves.svg", kHalves);
  const auto tile = loaded([&] { return pics->thumbnail(halves, window); });
  ASSERT_TRUE(tile.image);
  EXPECT_EQ(tile.full, (Dimensions{40, 20}));
  ASSERT_EQ(tile.image->width, 40u);
  ASSERT_EQ(tile.image->height, 20u);
  // The cast is unchecked and relies on the owner being a Pixels. The reference outlives the
  // temporary pointer because `tile.image` still holds the owner.
  const auto& px = *std::static_pointer_cast<const kelvo_desktop::images::Pixels>(tile.image->owner);
  // One sample from each half also catches swapped red and blue channels or a mirrored picture.
  EXPECT_EQ(pixel(px, 5, 10), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(px, 35, 10), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  const std::string huge =
      write("huge.svg", svg("width=\"100000\" height=\"100000\" viewBox=\"0 0 10 10\"", "<circle cx=\"5\" cy=\"5\" r=\"4\"/>"));
  const auto small = loaded([&] { return pics->thumbnail(huge, window); });
  ASSERT_TRUE(small.image);
  EXPECT_EQ(small.full, (Dimensions{100000, 100000}));
  EXPECT_EQ(small.image->width, 512u);
  EXPECT_EQ(small.image->height, 512u);
  // The picture window: as large as this screen can show, never the size declared.
  const auto full = loaded([&] { return pics->full(huge, window); });
  ASSERT_TRUE(full.image);
  // The document is square, so its width alone shows the bound.
  EXPECT_EQ(full.image->width, pictures::picture_window_svg_side());
  EXPECT_LE(full.image->width, pictures::kSvgMaxSide);
}

TEST_F(SvgTileTest, ABrokenSvgLeavesAnEmptyTileWithNoSize) {
  const std::string broken = write("broken.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\"><rect");
  // Waiting for the failure here means the single draw below shows the settled tile, not one still
  // loading.
  const auto tile = loaded([&] { return pics->thumbnail(broken, window); });
  EXPECT_TRUE(tile.failed);
  EXPECT_FALSE(tile.image);
  // Drawn: the tile is there, with no picture in it.
  window.set_size({400, 300});
  window.set_render([&](ui::Window& w) { return pictures::thumbnail(pics, broken, ui::ElementId("tile"), 100, w); });
  window.draw();
  // Without this check the loop below would also pass on a scene where no tile was drawn.
  ASSERT_TRUE(window.bounds_of_id(ui::ElementId("tile")));
  for (const auto& p : window.scene().primitives) EXPECT_FALSE(std::holds_alternative<ui::ImagePrimitive>(p));
}

}  // namespace
}  // namespace kelvo_desktop_svg_test
