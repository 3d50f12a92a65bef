// Resuming a long stored thread in the terminal UI as a user does: the
// thread was written by earlier `kelvo exec` runs, `kelvo resume <id>` shows
// its newest items, and scrolling to the top brings its first prompt back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/process.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

#ifdef KELVO_PROGRAM

namespace fs = std::filesystem;
using kelvo_base::Json;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;

constexpr auto kResumeRunLimit = std::chrono::seconds(120);
constexpr int kToolCallsPerRun = 40;

class TuiResumeTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  void exec(std::vector<std::string> words) {
    auto options = kelvo_program_options(std::move(words), root_ / "work",
                                                         {{"HOME", (root_ / "home").string()},
                                                          {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                                          {"KELVO_DATA_DIR", (root_ / "config").string()}});
    kelvo_base::Runtime runtime{{.worker_threads = 2}};
    auto output = runtime.block_on(kelvo_base::run_process(options, kResumeRunLimit, ""));
    ASSERT_FALSE(output.timed_out);
    ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  }
  std::string thread_id() const {
    for (const auto& entry : fs::directory_iterator(root_ / "config" / "threads")) {
      if (fs::exists(entry.path() / "metadata.json")) return entry.path().filename().string();
    }
    return "";
  }
};

TEST_F(TuiResumeTmuxTest, ResumesALongThreadAndScrollsUpToItsFirstPrompt) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::ofstream(root_ / "work" / "notes.txt") << "widget\n";
  FakeModelServer server;
  use_fake_provider(server.base_url());

  // 2 items, then four turns of a prompt, 40 tool calls and an answer:
  // 170 stored items, more than the 160 a resume shows at once.
  server.enqueue(chat_completions_text("the first answer"));
  ASSERT_NO_FATAL_FAILURE(exec({"exec", "the very first prompt"}));
  for (int run = 1; run <= 4; ++run) {
    for (int call = 0; call < kToolCallsPerRun; ++call) {
      // Each call asks something else: the same call answered the same way
      // again and again ends a turn as a loop.
      server.enqueue(chat_completions_tool_call("call_" + std::to_string(run) + "_" + std::to_string(call), "grep",
                                                Json{{"query", "widget|w" + std::to_string(call)}}));
    }
    server.enqueue(chat_completions_text("answer of batch " + std::to_string(run)));
    ASSERT_NO_FATAL_FAILURE(exec({"exec", "resume", "--last", "batch " + std::to_string(run)}));
  }
  ASSERT_EQ(stored_threads(), 1u);
  const std::string id = thread_id();

  start({"resume", id});
  // The server hands over the newest 160 and a cursor for the rest.
  ASSERT_TRUE(shows("scroll up to load older saved items.")) << screen();
  EXPECT_TRUE(shows("with 160 recent saved items.")) << screen();
  EXPECT_TRUE(shows("answer of batch 4")) << screen();
  EXPECT_EQ(screen().find("the very first prompt"), std::string::npos) << screen();

  // Tab hands the keys to the timeline; Home reaches its top, which asks
  // for the older page, and Home again shows the top of it.
  keys("Tab");
  keys("Home");
  ASSERT_TRUE(eventually([&] {
    keys("Home");
    return screen().find("the very first prompt") != std::string::npos;
  })) << screen();
  EXPECT_TRUE(shows("the first answer")) << screen();

  keys("C-d");
  ASSERT_TRUE(exited());
  const std::string after = tmux("capture-pane -p -S -200 -t ui");
  EXPECT_NE(after.find("kelvo resume " + id), std::string::npos) << after;
}

// A terminal UI opened and left at once stores a thread with no message; the
// resume picker offers only the threads that hold something.
TEST_F(TuiResumeTmuxTest, ThePickerLeavesOutAThreadLeftEmpty) {
  if (!kelvo_cli_test::have_tmux()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_NO_FATAL_FAILURE(exec({"exec", "a prompt worth keeping"}));
  start({});
  ASSERT_TRUE(started()) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  ASSERT_EQ(stored_threads(), 2u);
  tmux("kill-session -t ui");

  start({"resume"});
  ASSERT_TRUE(shows("Search saved threads")) << screen();
  EXPECT_TRUE(shows("2 msgs")) << screen();
  EXPECT_EQ(screen().find("0 msgs"), std::string::npos) << screen();
  keys("Escape");
}

#else

TEST(TuiResumeTmux, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
