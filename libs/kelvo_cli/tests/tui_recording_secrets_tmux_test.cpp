// A recorded session as a user drives it: an API key typed or pasted into
// the provider popup's key prompt is stored and never reaches the recording
// in clear.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "kelvo_base/json.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiRecordingSecretsTest : public kelvo_cli_test::TuiTmuxTest {};

TEST_F(TuiRecordingSecretsTest, TypedAndPastedApiKeysAreRecordedRedacted) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // A provider of the user's own, with no key yet.
  std::ofstream(root_ / "config" / "config.toml")
      << "model = \"kelvo/keyed/keyed-model\"\n\n[providers.keyed]\nbase_url = \"http://127.0.0.1:9/v1\"\n"
      << "protocol = \"chat_completions\"\nmodels = [\"keyed-model\"]\n";
  const std::string transcript = (root_ / "tui.jsonl").string();
  start({"--record-api-transcript", transcript, "--record-ui-frames"});
  ASSERT_TRUE(started()) << screen();

  keys("C-p");
  ASSERT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  type("Providers");
  keys("Enter");
  ASSERT_TRUE(shows("Providers (Enter select")) << screen();
  type("keyed");
  ASSERT_TRUE(shows("paste API key")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("paste API key  enter save")) << screen();
  type("sk-Qz7");
  ASSERT_TRUE(shows("[api key hidden]")) << screen();
  // The rest of the key arrives as a bracketed paste.
  tmux("set-buffer -b key " + shell_quoted("Wv9-Jx4"));
  tmux("paste-buffer -p -d -b key -t ui");
  keys("Enter");
  // The key reaches the UI's own server, which stores it.
  ASSERT_TRUE(shows("configured API key for keyed")) << screen();
  EXPECT_EQ(screen().find("persistence is disabled"), std::string::npos) << screen();
  ASSERT_TRUE(shows("Menu (Enter select, Esc close)")) << screen();
  keys("Escape");
  // Typed at once, the next letter would follow the Esc as Alt+letter.
  ASSERT_TRUE(hides("Menu (Enter select, Esc close)")) << screen();
  type("after");
  ASSERT_TRUE(shows("after")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();

  std::ifstream in(transcript);
  ASSERT_TRUE(in.good());
  std::size_t redacted = 0;
  std::string typed_after;
  for (std::string line; std::getline(in, line);) {
    for (const char* secret : {"Qz7", "Wv9", "Jx4"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    kelvo_base::Json record = kelvo_base::parse_json(line);
    if (record.at("kind").get_string() != "ui.input") continue;
    const kelvo_base::Json& event = record.at("event");
    if (event.at("type").get_string() == "paste" && event.at("text").get_string() == "[redacted]") ++redacted;
    // Single characters of the key would show as key records of their own.
    if (event.at("type").get_string() == "key" && event.get_object().contains("char")) {
      typed_after += event.at("char").get_string();
    }
  }
  // Six typed characters and one paste.
  EXPECT_EQ(redacted, 7u);
  // Outside the prompt, typing is kept as it was.
  EXPECT_NE(typed_after.find("after"), std::string::npos) << typed_after;
  EXPECT_EQ(typed_after.find("Qz7"), std::string::npos) << typed_after;
}

}  // namespace
