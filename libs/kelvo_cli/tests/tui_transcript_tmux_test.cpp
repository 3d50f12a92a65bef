// A terminal UI session recorded with --record-api-transcript, as a user runs
// it in tmux: the transcript is written as the session goes (so a closed
// terminal keeps it), it is the owner's alone whatever the umask, its header
// records the terminal's real size, and `kelvo replay` plays it back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;

class TuiTranscriptTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // Starts a recorded session under umask 000 (the tmux server and so the
  // program inherit it).
  void start_recorded() {
    const mode_t previous = ::umask(0);
    start({"--record-api-transcript", transcript(), "--record-ui-frames"});
    ASSERT_TRUE(started()) << screen();
    ::umask(previous);
  }
  std::string transcript() const { return (root_ / "rec" / "tui.jsonl").string(); }
  std::string recorded() const { return read_all(transcript()); }
  unsigned mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(transcript().c_str(), &st), 0);
    return st.st_mode & 07777;
  }
};

TEST_F(TuiTranscriptTest, TheTranscriptIsWrittenAsItGoesAndOutlivesTheTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start_recorded();
  type("say hi");
  keys("Enter");
  ASSERT_TRUE(shows("hello from kelvo")) << screen();
  ASSERT_TRUE(eventually([&] { return recorded().find("hello from kelvo") != std::string::npos; }));
  EXPECT_EQ(mode(), 0600u);
  const std::string header = recorded().substr(0, recorded().find('\n'));
  const kelvo_base::Json parsed = kelvo_base::parse_json(header);
  EXPECT_EQ(kelvo_base::to_json_string(parsed.at("terminal")), R"({"cols":100,"rows":30})") << header;

  // The terminal closes under the program (SIGHUP): what it recorded stays,
  // whole lines only.
  tmux("kill-server");
  const std::string text = recorded();
  ASSERT_NE(text.find("say hi"), std::string::npos);
  ASSERT_TRUE(text.ends_with("\n"));
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start = end + 1)) {
    EXPECT_NO_THROW(kelvo_base::parse_json(text.substr(start, end - start)));
  }
}

TEST_F(TuiTranscriptTest, ARecordedSessionReplaysAtItsSize) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start_recorded();
  type("say hi");
  keys("Enter");
  ASSERT_TRUE(shows("hello from kelvo")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
  // The prompt and its answer, as the thread stores them.
  EXPECT_TRUE(shows(", 2 messages)")) << screen();
  EXPECT_EQ(mode(), 0600u);
  ASSERT_NE(recorded().find("\"ui.frame\""), std::string::npos);

  kelvo_base::Runtime runtime({.worker_threads = 1});
  const auto replay = runtime.block_on(kelvo_base::run_process(
      kelvo_program_options({"replay", transcript(), "--headless"}, root_ / "work",
                            {{"HOME", (root_ / "home").string()}, {"KELVO_CONFIG_DIR", (root_ / "config").string()}}),
      kRunLimit, ""));
  EXPECT_EQ(replay.status.code, 0) << replay.stdout_bytes << replay.stderr_bytes;
  EXPECT_EQ(replay.stderr_bytes.find("frame size mismatch"), std::string::npos) << replay.stderr_bytes;
}

}  // namespace
