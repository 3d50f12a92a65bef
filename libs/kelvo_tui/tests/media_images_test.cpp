/*
 * Follows a picture from terminal detection to the escape sequences that draw it. Detection
 * settles the protocol and cell size, fitting turns pixels into columns and rows, and loading
 * decodes a file into an image holding ready-made output for Kitty or Sixel. Rendering appends to
 * a string owned by the caller, while deletion writes straight to the terminal descriptor, so the
 * tests read the first from the string and the second from a pseudo-terminal. The last test covers
 * the step before loading: picking image paths out of the arguments and results of tool calls.
 */
#include "kelvo_tui/app/images/terminal_images.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tui/app/images/sources.hpp"
#include "kelvo_tui/tests/media_support.hpp"

namespace kelvo_tui::app::media {
namespace {

namespace fs = std::filesystem;
using kelvo_base::testing::TempDir;
using media_test::Pty;

// Detection is given just the variables listed in a case, so the terminal in which the tests run
// does not affect the outcome.
kelvo_config::EnvLookup env(std::map<std::string, std::string, std::less<>> vars) {
  return kelvo_config::env_from_map(std::move(vars));
}

TEST(TerminalImagesDetect, FollowsTheForcedProtocolTermAndTmux) {
  struct Case {
    const char* name;
    // Pixel sizes of the whole window: 1200 / 120 and 800 / 40 give cells of 10 × 20. Zero stands
    // for a terminal that does not report its pixels.
    std::uint16_t xpixel, ypixel;  // for 120 × 40 cells
    std::map<std::string, std::string, std::less<>> vars;
    std::optional<TerminalImages> expected;
  };
  // A forced protocol comes first and is compared exactly, so "Kitty" or an unknown name turns
  // pictures off even if TERM would allow them; only "auto" goes on to look at the terminal.
  // TERM_PROGRAM ignores case. Without pixel sizes Kitty falls back to cells of 8 × 16, while
  // Sixel is refused. TMUX counts as soon as it is set, even to an empty string, and then Kitty
  // has to be forced; the last field records the pass-through.
  const Case cases[] = {
      {"kitty forced, pixels known", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "kitty"}},
       TerminalImages{10, 20, ImageProtocol::Kitty, false}},
      {"capital K is not kitty", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "Kitty"}, {"TERM", "xterm-kitty"}}, std::nullopt},
      {"none", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "none"}, {"TERM", "xterm-kitty"}}, std::nullopt},
      {"tmux, nothing forced", 1200, 800, {{"TMUX", ""}, {"TERM", "xterm-kitty"}}, std::nullopt},
      {"tmux, kitty forced", 0, 0, {{"TMUX", "/tmp/s,1,0"}, {"KELVO_IMAGE_PROTOCOL", "kitty"}},
       TerminalImages{8, 16, ImageProtocol::Kitty, true}},
      {"sixel forced without pixels", 0, 0, {{"KELVO_IMAGE_PROTOCOL", "sixel"}}, std::nullopt},
      {"sixel forced", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "sixel"}}, TerminalImages{10, 20, ImageProtocol::Sixel, false}},
      {"xterm-kitty without pixels", 0, 0, {{"TERM", "xterm-kitty"}}, TerminalImages{8, 16, ImageProtocol::Kitty, false}},
      {"ghostty in any case", 1200, 800, {{"TERM_PROGRAM", "GhosTTY"}}, TerminalImages{10, 20, ImageProtocol::Kitty, false}},
      {"foot without pixels", 0, 0, {{"TERM", "foot"}}, std::nullopt},
      {"foot", 1200, 800, {{"TERM", "foot-extra"}}, TerminalImages{10, 20, ImageProtocol::Sixel, false}},
      {"a sixel TERM", 1200, 800, {{"TERM", "xterm-sixel"}}, TerminalImages{10, 20, ImageProtocol::Sixel, false}},
      {"a sixel TERM without pixels", 0, 0, {{"TERM", "xterm-sixel"}}, std::nullopt},
      {"auto on a plain terminal", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "auto"}, {"TERM", "xterm"}}, std::nullopt},
      {"unknown value", 1200, 800, {{"KELVO_IMAGE_PROTOCOL", "iterm"}, {"TERM", "xterm-kitty"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    Pty pty(c.xpixel, c.ypixel);
    std::optional<TerminalImages> expected = c.expected;
    // The descriptor is known only once the pseudo-terminal is open, so it is filled into a copy
    // of the expected value.
    if (expected) expected->output_fd = pty.slave();
    EXPECT_EQ(TerminalImages::detect(env(c.vars), pty.slave()), expected) << c.name;
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Forcing a protocol does not get round the terminal check: the write end of a pipe is still
  // refused.
  EXPECT_EQ(TerminalImages::detect(env({{"KELVO_IMAGE_PROTOCOL", "kitty"}}), pipe_fds[1]), std::nullopt)
      << "not a terminal";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(TerminalImagesFit, NeverGrowsAndStaysWithinTheCellLimits) {
  struct Case {
    std::uint32_t width, height;
    std::uint16_t available, fw, fh;
    std::optional<CellFit> expected;
  };
  // The first picture shrinks to 480 × 360 pixels, which is 48 columns and 18 rows, although 120
  // columns are available. For the portrait one, 20 rows of 20 pixels give a scale of 0.1, hence
  // 300 pixels or 30 columns. A zero in the picture or cell width gives no fit.
  const Case cases[] = {
      {4000, 3000, 120, 10, 20, CellFit{48, 18}},  // scale 0.12
      {16, 16, 120, 8, 16, CellFit{2, 1}},         // an icon is not enlarged
      {3000, 4000, 120, 10, 20, CellFit{30, 20}},  // portrait: the rows bound it
      {100, 100, 2, 10, 20, std::nullopt},         // no columns left
      {100, 100, 30, 10, 513, std::nullopt},       // absurd cell height
      {0, 100, 120, 10, 20, std::nullopt},
      {100, 100, 120, 0, 20, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_cells(c.width, c.height, c.available, c.fw, c.fh), c.expected) << c.width << "x" << c.height;
  }
}

class ImageLoad : public ::testing::Test {
 protected:
  // The name and the bytes are chosen independently, so a test can give a file an extension that
  // does not match its content.
  fs::path file(const std::string& name, const std::string& bytes) {
    fs::path path = dir_.path() / name;
    media_test::write_file(path, bytes);
    return path;
  }
  TempDir dir_;
  // These tests look at the loaded image only, so no terminal is attached; tests that read back
  // terminal output build their own value with a descriptor.
  TerminalImages kitty_{8, 16, ImageProtocol::Kitty, false, -1};
};

TEST_F(ImageLoad, RefusesBadFilesWithTheirTexts) {
  const std::string png = media_test::png_bytes(16, 16, media_test::solid(16, 16, 0xFF0000FF));
  std::string lying = png;  // IHDR claims 20000 pixels wide
  // A PNG starts with 8 signature bytes, then the length and type of the IHDR chunk, 4 bytes each,
  // so the width sits at offsets 16 to 19, highest byte first. 0x4E20 is 20000.
  lying[16] = 0;
  lying[17] = 0;
  lying[18] = 0x4E;
  lying[19] = 0x20;
  const fs::path huge = dir_.path() / "huge.png";
  media_test::write_file(huge, png);
  // Truncating to a larger size extends the file with zeros to one byte over the limit. Its
  // beginning is still a proper PNG, so the size is what gets it refused.
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
  const fs::path folder = dir_.path() / "folder.png";
  fs::create_directory(folder);

  const std::string jpeg = media_test::jpeg_bytes(64, 64);
  struct Case {
    fs::path path;
    std::uint16_t columns;
    std::string_view expected;
  };
  // Each stage of loading has its own text: finding the file, its kind, its size, its format, its
  // content and finally the space on screen. The cut PNG loses its closing IEND chunk of 12 bytes
  // and the end of the chunk before it. The last file is intact; with 2 columns there is no room
  // left for a picture.
  const Case cases[] = {
      {dir_.path() / "missing.png", 120, load_error::kUnavailable},
      {folder, 120, load_error::kNotRegular},
      {huge, 120, load_error::kTooLarge},
      {file("anim.gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;"), 120, load_error::kUnsupported},
      {file("notes.png", "just some text"), 120, load_error::kUnsupported},
      {file("lying.png", lying), 120, load_error::kInvalid},
      {file("cut.png", png.substr(0, png.size() - 20)), 120, load_error::kInvalid},
      {file("cut.jpg", jpeg.substr(0, jpeg.size() / 2)), 120, load_error::kInvalid},
      {file("ok.png", png), 2, load_error::kNoSpace},
  };
  for (const Case& c : cases) {
    LoadResult result = load(c.path, c.columns, kitty_);
    // A refused file must give both a null image and the reason, since the reason is what the user
    // gets to see in place of the picture.
    EXPECT_EQ(result.image, nullptr) << c.path;
    EXPECT_EQ(result.error, c.expected) << c.path;
  }
}

TEST_F(ImageLoad, ReadsEachFormatByContentNotName) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"photo.jpg", media_test::png_bytes(64, 32, media_test::solid(64, 32, 0x102030FF))},  // a PNG named .jpg
      {"photo.png", media_test::jpeg_bytes(64, 32)},
      {"photo", media_test::webp_bytes(64, 32)},
  };
  for (const Case& c : cases) {
    LoadResult result = load(file(c.name, c.bytes), 120, kitty_);
    ASSERT_NE(result.image, nullptr) << c.name << ": " << result.error;
    // At cells of 8 × 16, 64 × 32 pixels are 8 columns and 2 rows with no scaling, so the three
    // formats must give the same numbers.
    EXPECT_EQ(result.image->columns(), 8) << c.name;
    EXPECT_EQ(result.image->rows(), 2) << c.name;
    EXPECT_EQ(result.image->kitty.pixel_width, 64u) << c.name;
    EXPECT_EQ(result.image->kitty.pixel_height, 32u) << c.name;
  }
}

TEST_F(ImageLoad, KittyPictureIsSentOncePlacedWhereItMovesAndDeletedOnce) {
  Pty pty(960, 640);
  // Raw mode turns off the terminal driver's own processing, so the bytes drained below can be
  // compared exactly.
  pty.raw();
  TerminalImages terminal{8, 16, ImageProtocol::Kitty, false, pty.slave()};
  const auto red = media_test::solid(16, 16, 0xFF0000FF);
  LoadResult first = load(file("red.png", media_test::png_bytes(16, 16, red)), 80, terminal);
  ASSERT_NE(first.image, nullptr) << first.error;
  LoadedImage& image = *first.image;
  const std::uint32_t id = image.kitty.id;
  // Identifiers are handed out by a counter shared within the process, so an earlier test may have
  // used some; only the lower bound is fixed.
  ASSERT_GE(id, kFirstKittyImageId);
  EXPECT_EQ(image.kitty_id(), id);
  ASSERT_EQ(image.columns(), 2);
  ASSERT_EQ(image.rows(), 1);

  // The decoded, resized pixels are sent as they are: solid red RGBA.
  const std::string ids = std::to_string(id);
  // The 16 × 16 pixels are 1024 bytes, or 1368 characters in base64. That fits in a single chunk,
  // which m=0 marks as the last one.
  const std::string transmit = "\x1b_Ga=t,f=32,s=16,v=16,i=" + ids + ",q=2,m=0;" +
                               kelvo_base::base64_encode(std::string(red.begin(), red.end())) + "\x1b\\";
  EXPECT_EQ(image.kitty.transmit, transmit);

  std::string graphics;
  image.render(kelvo_term::Rect{0, 3, 80, 10}, 2, 1, graphics);
  // The cursor position counts from 1: area row 3 plus offset 1 gives 5, and indent 2 gives column
  // 3. C=1 leaves the cursor where it was after drawing.
  const std::string place = "\x1b[5;3H\x1b_Ga=p,i=" + ids + ",p=1,x=0,y=0,w=16,h=16,c=2,r=1,C=1,q=2;\x1b\\";
  // The pixels go out with the first drawing only; later drawings refer to them by identifier.
  EXPECT_EQ(graphics, transmit + place);
  graphics.clear();
  image.render(kelvo_term::Rect{0, 3, 80, 10}, 2, 1, graphics);
  EXPECT_EQ(graphics, "") << "an unmoved picture writes nothing";
  image.render(kelvo_term::Rect{0, 3, 80, 10}, 2, 20, graphics);
  // The lower-case d=i removes the placement but keeps the pixels in the terminal, so the picture
  // can return without being sent again.
  EXPECT_EQ(graphics, "\x1b_Ga=d,d=i,i=" + ids + ",q=2;\x1b\\") << "off screen: the placement goes";
  graphics.clear();
  image.render(kelvo_term::Rect{0, 3, 1, 10}, 2, 0, graphics);
  EXPECT_EQ(graphics, "") << "too narrow an area draws nothing";

  image.suspend();
  image.suspend();
  EXPECT_EQ(pty.drain(), "\x1b_Ga=d,d=I,i=" + ids + ",q=2;\x1b\\");

  LoadResult second = load(dir_.path() / "red.png", 80, terminal);
  ASSERT_NE(second.image, nullptr);
  // Loading the same file again takes a new identifier; the old one is not reused.
  EXPECT_EQ(second.image->kitty.id, id + 1);
}

TEST_F(ImageLoad, TmuxPassThroughDoublesEscapes) {
  Pty pty(960, 640);
  pty.raw();
  TerminalImages terminal{8, 16, ImageProtocol::Kitty, true, pty.slave()};
  LoadResult loaded = load(file("red.png", media_test::png_bytes(8, 8, media_test::solid(8, 8, 0xFFFFFFFF))), 80, terminal);
  ASSERT_NE(loaded.image, nullptr);
  // Inside the pass-through wrapper tmux wants the escape characters doubled. The end therefore
  // has the doubled terminator of the Kitty command first and then the single one that closes the
  // wrapper.
  EXPECT_TRUE(loaded.image->kitty.transmit.starts_with("\x1bPtmux;\x1b\x1b_Ga=t,"));
  EXPECT_TRUE(loaded.image->kitty.transmit.ends_with("\x1b\x1b\\\x1b\\"));
  std::string graphics;
  loaded.image->render(kelvo_term::Rect{0, 0, 80, 10}, 2, 0, graphics);
  // Read before the reset, because the image is gone afterwards and the expected deletion still
  // needs the number.
  const std::string id = std::to_string(loaded.image->kitty.id);
  loaded.image.reset();  // dropping hides it
  EXPECT_EQ(pty.drain(), "\x1bPtmux;\x1b\x1b_Ga=d,d=I,i=" + id + ",q=2;\x1b\x1b\\\x1b\\");
}

// Cutting the picture into strips as high as a text row lets a scrolled picture be drawn in part:
// 40 pixels at a cell height of 20 make two strips.
TEST_F(ImageLoad, SixelRowsAreOneStripPerTextRow) {
  TerminalImages terminal{8, 20, ImageProtocol::Sixel, false, -1};
  LoadResult loaded = load(file("tall.png", media_test::png_bytes(16, 40, media_test::solid(16, 40, 0x00FF00FF))), 80,
                           terminal);
  ASSERT_NE(loaded.image, nullptr) << loaded.error;
  ASSERT_EQ(loaded.image->rows(), 2);
  ASSERT_EQ(loaded.image->sixel_rows.size(), 2u);
  for (const std::string& row : loaded.image->sixel_rows) {
    EXPECT_TRUE(row.starts_with("\x1bP")) << kelvo_base::debug_quote(row.substr(0, 20));
    EXPECT_TRUE(row.ends_with("\x1b\\"));
    // The raster attributes of Sixel: a pixel aspect of 1 to 1, then width and height. The height
    // must be that of the strip, not the 40 of the picture.
    EXPECT_NE(row.find("\"1;1;16;20"), std::string::npos) << "raster of one 16 × 20 strip";
  }
}

TEST(SixelRender, ScrolledPictureDrawsItsVisibleRows) {
  LoadedImage image(ImageProtocol::Sixel, 4, 10, 20, false, -1);
  for (int i = 1; i <= 10; ++i) image.sixel_rows.push_back("<R" + std::to_string(i) + ">");
  std::string graphics;
  image.render(kelvo_term::Rect{5, 2, 40, 5}, 2, -3, graphics);
  // An offset of -3 puts the first three strips above the area, so R4 lands on its top row, 2,
  // written as 3 because the cursor counts from 1. The column is 5 + 2 + 1 = 8. The area has 5
  // rows, which leaves out R9 and R10.
  EXPECT_EQ(graphics, "\x1b[3;8H<R4>\x1b[4;8H<R5>\x1b[5;8H<R6>\x1b[6;8H<R7>\x1b[7;8H<R8>");
  graphics.clear();
  // Offset 5 equals the height of the area, so it is the first one with nothing left to draw.
  image.render(kelvo_term::Rect{5, 2, 40, 5}, 2, 5, graphics);
  EXPECT_EQ(graphics, "") << "below the area";
  image.render(kelvo_term::Rect{5, 2, 40, 5}, -4, 3, graphics);
  // Row 2 + 3 + 1 = 6 holds R1, and only one more row of the area is left below it.
  EXPECT_EQ(graphics, "\x1b[6;6H<R1>\x1b[7;6H<R2>") << "a negative indent counts as 0";
}

TEST(ImageSources, FindsTheFilesToolCallsViewedOrMade) {
  const std::optional<ImageOrigin> local = ImageOrigin::from_cwd("/work/project");
  const std::optional<ImageOrigin> runner = ImageOrigin{ImageOrigin::Runner{}};
  using Paths = std::vector<fs::path>;
  // One artifact can give two paths, the thumbnail first. Relative paths and URLs are dropped one
  // by one: the last artifact loses its thumbnail but keeps its stored file.
  const std::string generated = R"({"mediaArtifacts":[{"thumbnail_path":"/m/t1.png","store_path":"/m/s1.png"},)"
                                R"({"store_path":"relative.png"},{"thumbnail_path":"https://x/y.png","store_path":"/m/s2.png"}]})";
  struct Case {
    const char* name;
    std::optional<ImageOrigin> origin;
    std::string tool;
    std::string arguments;
    std::optional<std::string> result;
    Paths expected;
  };
  // The tool is recognised by the last part of its name, after a dot or a slash. A path from the
  // arguments needs a local origin, whereas artifacts in a result are accepted for a runner too.
  // Arguments that do not parse give no paths instead of an error.
  const Case cases[] = {
      {"relative after a dot", local, "tools.view_image", R"({"path":"shots/a.png"})", {}, {"/work/project/shots/a.png"}},
      {"absolute after a slash", local, "mcp/view_image", R"({"path":"/abs/b.png"})", {}, {"/abs/b.png"}},
      {"a runner thread", runner, "view_image", R"({"path":"a.png"})", {}, {}},
      {"a URL", local, "view_image", R"({"path":"https://example.com/a.png"})", {}, {}},
      {"no origin", std::nullopt, "view_image", R"({"path":"/abs/b.png"})", {}, {}},
      {"broken arguments", local, "view_image", "{", {}, {}},
      {"generated", runner, "media_generate_image", "{}", generated, {"/m/t1.png", "/m/s1.png", "/m/s2.png"}},
      {"no result", local, "media_attach", "{}", std::nullopt, {}},
      {"other tool", local, "read_file", R"({"path":"/abs/b.png"})", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_image_paths(c.origin, c.tool, c.arguments, c.result), c.expected) << c.name;
  }
  // Only an absolute directory can serve as the base for relative paths.
  EXPECT_EQ(ImageOrigin::from_cwd("relative/dir"), ImageOrigin{ImageOrigin::Unresolved{}});

  // Six levels of nesting below the result are searched, seven are not.
  auto nested = [](int levels) {
    std::string text = R"({"store_path":"/deep.png"})";
    // Objects and arrays alternate, so both kinds count as a level: two levels give
    // [{"data":{...}}].
    for (int i = 0; i < levels; ++i) text = (i % 2 ? "[" + text + "]" : R"({"data":)" + text + "}");
    return text;
  };
  EXPECT_EQ(tool_image_paths(local, "media_attach", "{}", nested(6)), Paths{"/deep.png"});
  EXPECT_EQ(tool_image_paths(local, "media_attach", "{}", nested(7)), Paths{});
}

}  // namespace
}  // namespace kelvo_tui::app::media
