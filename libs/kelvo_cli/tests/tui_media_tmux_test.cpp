// Image previews as a user meets them: the real `kelvo` in a private tmux
// server, a scripted model that views an image, and the bytes the program
// writes to its terminal read through pipe-pane.
#include <gtest/gtest.h>
#include <png.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tui/app/images/codecs.hpp"
#include "program_path.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

// A 16 × 16 PNG of opaque red.
const std::string kRedPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x10\x00\x00\x00\x10\x08\x06\x00"
    "\x00\x00\x1f\xf3\xff\x61\x00\x00\x00\x19\x49\x44\x41\x54\x78\xda\x63\xf8\xcf\xc0\xf0\x9f\x12\xcc\x30\x6a\xc0"
    "\xa8\x01\xa3\x06\x0c\x17\x03\x00\x30\xc4\xfe\x10\x8a\xc6\x4c\xe5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60"
    "\x82",
    82);

// A grainy 1600 × 1200 RGB photo, compressed quickly as a camera app
// would: big enough that its rows are inflated on a thread of their own.
std::string grainy_photo_png() {
  constexpr std::uint32_t w = 1600, h = 1200;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(w * 3);
  std::uint32_t seed = 5;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const auto grain = static_cast<std::uint32_t>(seed >> 28);
      row[x * 3] = static_cast<png_byte>(x * 255 / w + grain);
      row[x * 3 + 1] = static_cast<png_byte>(y * 255 / h + grain);
      row[x * 3 + 2] = static_cast<png_byte>((x + y) / 12 + grain);
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// The pass-through form tmux expects: every ESC doubled inside ESC P tmux; … ESC \.
std::string in_tmux(const std::string& command) {
  std::string out = "\x1bPtmux;";
  for (char c : command) {
    if (c == '\x1b') out += '\x1b';
    out += c;
  }
  return out + "\x1b\\";
}

class TuiMediaTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // start() with extra environment words, its bytes copied to out.bin.
  void start_with(const std::string& extra_env, const std::vector<std::string>& words) {
    std::string command = "cd " + shell_quoted((root_ / "work").string()) + " && exec " + user_env() + " " +
                          extra_env + " TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" " +
                          shell_quoted(kelvo_program_path());
    for (const std::string& word : words) command += " " + shell_quoted(word);
    std::ofstream(root_ / "run.sh") << command << "\n";
    tmux("new-session -d -s ui -x 100 -y 30 " + shell_quoted("sh " + (root_ / "run.sh").string()) +
         " \\; set-option -g remain-on-exit on");
    tmux("pipe-pane -t ui -o " + shell_quoted("cat >> " + shell_quoted((root_ / "out.bin").string())));
  }
  std::string output() const {
    std::ifstream in(root_ / "out.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool wrote(const std::string& bytes) const {
    return eventually([&] { return output().find(bytes) != std::string::npos; });
  }
};

TEST_F(TuiMediaTmuxTest, AViewedImageIsPreviewedAsAKittyPictureAndHiddenUnderThePalette) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  std::ofstream(root_ / "work" / "shot.png", std::ios::binary) << kRedPng;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_view", "view_image", Json{{"path", "shot.png"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("looked at it"));
  use_fake_provider(server.base_url());

  start_with("KELVO_IMAGE_PROTOCOL=kitty", {"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  type("look at shot.png");
  keys("Enter");
  ASSERT_TRUE(shows("looked at it")) << screen();
  ASSERT_TRUE(shows("image (preview): ")) << screen();
  EXPECT_NE(screen().find("/work/shot.png"), std::string::npos) << screen();

  // tmux gives a detached pane 16 × 32 pixel cells, so the icon takes one
  // cell, filled to its 16 × 32 pixels. The first kitty id of the process
  // is 0x4B450000.
  std::string red;
  for (int i = 0; i < 16 * 32; ++i) red += std::string("\xff\x00\x00\xff", 4);
  const std::string id = "1262813184";
  const std::string transmit =
      in_tmux("\x1b_Ga=t,f=32,s=16,v=32,i=" + id + ",q=2,m=0;" + kelvo_base::base64_encode(red) + "\x1b\\");
  const std::string place = in_tmux("\x1b_Ga=p,i=" + id + ",p=1,x=0,y=0,w=16,h=32,c=1,r=1,C=1,q=2;\x1b\\");
  ASSERT_TRUE(wrote(transmit)) << kelvo_base::debug_quote(output().substr(0, 3000));
  // Then placed at column 3 (indent 2) of the row under the label, the
  // cursor saved before and restored after.
  const std::string bytes = output();
  const std::size_t at = bytes.find(transmit);
  const std::size_t placed = bytes.find(place, at);
  ASSERT_NE(placed, std::string::npos) << kelvo_base::debug_quote(bytes.substr(at + transmit.size(), 200));
  const std::string between = bytes.substr(at + transmit.size(), placed - at - transmit.size());
  EXPECT_TRUE(between.starts_with("\x1b[") && between.ends_with(";3H")) << kelvo_base::debug_quote(between);
  EXPECT_EQ(bytes.substr(placed + place.size(), 2), "\x1b" "8");
  EXPECT_EQ(bytes.substr(at - 2, 2), "\x1b" "7");

  // The palette covers the timeline: the picture and its data are deleted;
  // closing it loads the picture again under a new id.
  keys("C-k");
  ASSERT_TRUE(wrote(in_tmux("\x1b_Ga=d,d=I,i=" + id + ",q=2;\x1b\\"))) << screen();
  keys("Escape");
  ASSERT_TRUE(wrote("\x1bPtmux;\x1b\x1b_Ga=t,f=32,s=16,v=32,i=1262813185,q=2,m=0;")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// A photo far larger than its cells is shrunk while it is decoded; what the
// terminal receives is the picture decoded first and resized after.
TEST_F(TuiMediaTmuxTest, AViewedPhotoIsSentAtItsCellsSizeWithThePixelsOfDecodingFirst) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  const std::string photo = grainy_photo_png();
  std::ofstream(root_ / "work" / "photo.png", std::ios::binary) << photo;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_view", "view_image", Json{{"path", "photo.png"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("looked at it"));
  use_fake_provider(server.base_url());

  start_with("KELVO_IMAGE_PROTOCOL=kitty", {"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  type("look at photo.png");
  keys("Enter");
  ASSERT_TRUE(shows("looked at it")) << screen();
  // 16 × 32 pixel cells: 48 columns at most and 16 rows, so 43 × 16 cells
  // of 688 × 512 pixels keep the 4:3 shape.
  const std::string first = "\x1bPtmux;\x1b\x1b_Ga=t,f=32,s=688,v=512,i=1262813184,q=2,m=1;";
  ASSERT_TRUE(wrote(first)) << kelvo_base::debug_quote(output().substr(0, 2000));
  // The chunks' payloads, up to the one with m=0.
  const std::string chunk_end = "\x1b\x1b\\\x1b\\";
  std::string payload;
  ASSERT_TRUE(eventually([&] {
    const std::string bytes = output();
    payload.clear();
    std::size_t at = bytes.find(first);
    std::size_t body = at + first.size();
    for (;;) {
      const std::size_t end = bytes.find(chunk_end, body);
      if (end == std::string::npos) return false;
      payload += bytes.substr(body, end - body);
      const std::size_t next = end + chunk_end.size();
      const std::string more = "\x1bPtmux;\x1b\x1b_Gm=1;", last = "\x1bPtmux;\x1b\x1b_Gm=0;";
      if (bytes.compare(next, more.size(), more) == 0) {
        body = next + more.size();
      } else if (bytes.compare(next, last.size(), last) == 0) {
        const std::size_t final_end = bytes.find(chunk_end, next + last.size());
        if (final_end == std::string::npos) return false;
        payload += bytes.substr(next + last.size(), final_end - next - last.size());
        return true;
      } else {
        return false;
      }
    }
  }));
  namespace codecs = kelvo_tui::app::media::codecs;
  const std::optional<codecs::Rgba> decoded = codecs::decode(codecs::ImageFormat::Png, photo, 688, 512);
  ASSERT_TRUE(decoded.has_value());
  const codecs::Rgba want = codecs::resize(*decoded, 688, 512);
  EXPECT_TRUE(payload == kelvo_base::base64_encode(std::string_view(
                             reinterpret_cast<const char*>(want.pixels.data()), want.pixels.size())));
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiMediaTmuxTest, WithoutGraphicsTheLabelSaysToOpenTheFile) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  std::ofstream(root_ / "work" / "shot.png", std::ios::binary) << kRedPng;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(kelvo_fake_model_server::chat_completions_tool_call("call_view", "view_image", Json{{"path", "shot.png"}}));
  server.enqueue(kelvo_fake_model_server::chat_completions_text("looked at it"));
  use_fake_provider(server.base_url());

  start_with("", {"--mode", "accept_all"});  // inside tmux nothing is forced: no pictures
  ASSERT_TRUE(started()) << screen();
  type("look at shot.png");
  keys("Enter");
  ASSERT_TRUE(shows("looked at it")) << screen();
  ASSERT_TRUE(shows("image (open file to view; terminal preview unavailable): ")) << screen();
  EXPECT_EQ(output().find("_Ga="), std::string::npos);
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

TEST_F(TuiMediaTmuxTest, SpaceDictatesThroughTheRecorderToTheServer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // The recorder: a WAV header on standard output until SIGINT, which it
  // notes; it notes too when the header is out.
  const std::filesystem::path recorder = root_ / "rec.sh";
  std::ofstream(recorder) << "#!/bin/sh\ntrap 'touch " << (root_ / "interrupted").string()
                          << "; exit 0' INT\nprintf 'RIFF$\\000\\000\\000WAVEfmt '\ntouch "
                          << (root_ / "recording").string() << "\nwhile :; do sleep 0.05; done\n";
  std::filesystem::permissions(recorder, std::filesystem::perms::owner_all);
  kelvo_fake_model_server::FakeModelServer server;
  use_fake_provider(server.base_url(), "chat_completions",
                    "\n[tui.voice]\nenabled = true\nmode = \"tap\"\nrecord_command = \"" + recorder.string() + "\"\n");

  start_with("", {});
  ASSERT_TRUE(started()) << screen();
  ASSERT_TRUE(shows("tap Space to speak")) << screen();
  keys("Space");
  ASSERT_TRUE(shows("voice:recording")) << screen();
  // The recording shows once the recorder is started: a stop before it has
  // written anything would rightly be "produced no audio".
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "recording"); })) << screen();
  keys("Space");
  // The audio reached "speech/transcribe", which has no provider here.
  ASSERT_TRUE(shows("voice transcription failed: no speech providers are installed")) << screen();
  EXPECT_TRUE(std::filesystem::exists(root_ / "interrupted")) << "the recorder was stopped by SIGINT";
  EXPECT_TRUE(shows("tap Space to speak")) << screen();

  // "/voice off" switches Space back to typing.
  type("/voice off");
  keys("Enter");
  ASSERT_TRUE(shows("Voice mode disabled.")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

}  // namespace
