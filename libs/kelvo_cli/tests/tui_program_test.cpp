// The terminal UI as a user meets it: the real `kelvo` in a private tmux
// server, with the mock model provider and its own configuration folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/json_record.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "kelvo_tui/frame_snapshot.hpp"
#include "program_path.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::output_of;
using kelvo_cli_test::shell_quoted;

class TuiProgramTest : public kelvo_cli_test::TuiTmuxTest {};

// The "@" files of a large repository take git a while to list: the UI is
// drawn and takes keys meanwhile, and offers them once git has answered.
TEST_F(TuiProgramTest, TheFirstFrameDoesNotWaitForGitToListTheFiles) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::filesystem::path work = root_ / "work";
  ASSERT_EQ(std::system(("git init -q " + shell_quoted(work.string())).c_str()), 0);
  std::ofstream(work / "Zeta.md") << "z\n";
  // A git whose file listing answers only once `go` exists.
  const std::filesystem::path bin = root_ / "bin";
  std::filesystem::create_directories(bin);
  const std::string go = (root_ / "go").string();
  std::ofstream(bin / "git") << "#!/bin/sh\ncase \" $* \" in *\" ls-files \"*)\n  while [ ! -e " << shell_quoted(go)
                             << " ]; do sleep 0.05; done;;\nesac\nexec /usr/bin/git \"$@\"\n";
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  extra_env_ = " PATH=" + shell_quoted(bin.string() + ":/usr/bin:/bin");
  const auto started_at = std::chrono::steady_clock::now();
  start({});
  ASSERT_TRUE(shows("Ask Kelvo to work on this repo")) << screen();
  // Well before the 30 s after which a listing that never answers gives way
  // to a walk of the folder.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(20));
  std::ofstream(go) << "";
  type("@Zet");
  EXPECT_TRUE(shows("Zeta.md")) << screen();
  ASSERT_EQ(std::system(("kill -TERM " + pane("#{pane_pid}")).c_str()), 0);
  EXPECT_TRUE(exited());
}

TEST_F(TuiProgramTest, OpensOnTheAlternateScreenAndLeavesCleanlyOnSigterm) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string transcript = (root_ / "out" / "tui.jsonl").string();
  start({"--record-api-transcript", transcript, "--record-ui-frames"});

  ASSERT_TRUE(started()) << screen();
  // The pane is never respawned for its key mode: it keeps the command the
  // user started, and the same process.
  EXPECT_NE(pane("#{pane_start_command}").find("run.sh"), std::string::npos) << pane("#{pane_start_command}");
  const std::string pid = pane("#{pane_pid}");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(pane("#{pane_pid}"), pid);
  EXPECT_EQ(pane("#{alternate_on} #{mouse_any_flag} #{mouse_sgr_flag}"), "1 1 1");
  EXPECT_EQ(stored_threads(), 1u);

  // A typed prompt is answered by the mock provider, with the turn's summary.
  tmux("send-keys -t ui -l " + shell_quoted("say hi"));
  EXPECT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("▌ say hi") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Enter");
  EXPECT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    return screen.find("❯ say hi") != std::string::npos && screen.find("hello from kelvo") != std::string::npos &&
           screen.find("Turn completed in") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");

  ASSERT_EQ(std::system(("kill -TERM " + pid).c_str()), 0);
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(pane("#{alternate_on} #{mouse_any_flag}"), "0 0");
  EXPECT_EQ(stored_threads(), 1u);
  const std::string screen = tmux("capture-pane -p -t ui");
  EXPECT_NE(screen.find("Resume: kelvo resume "), std::string::npos) << screen;
  // The prompt and its answer, as the thread stores them.
  EXPECT_NE(screen.find("(kelvo/mock/mock, 2 messages)"), std::string::npos) << screen;

  // Every recorded frame's hash is the hash of its text, and the frames
  // show what the screen showed.
  std::ifstream in(transcript);
  ASSERT_TRUE(in.good());
  std::size_t frames = 0;
  bool typed = false;
  for (std::string line; std::getline(in, line);) {
    kelvo_base::Json record = kelvo_base::parse_json(line);
    if (record.at("kind").get_string() != "ui.frame") continue;
    const kelvo_base::Json& frame = record.at("frame");
    ++frames;
    EXPECT_EQ(frame.at("textHash").get_string(), kelvo_tui::frame_text_hash(frame.at("text").get_string()));
    typed |= frame.at("text").get_string().find("hello from kelvo") != std::string::npos;
  }
  EXPECT_GT(frames, 0u);
  EXPECT_TRUE(typed);
}

// Shift with the arrow keys selects in the composer; typing replaces the
// selection.
TEST_F(TuiProgramTest, TypingReplacesAShiftSelectionInTheComposer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("hello world"));
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("▌ hello world") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  for (int i = 0; i < 5; ++i) tmux("send-keys -t ui S-Left");
  tmux("send-keys -t ui -l there");
  EXPECT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("▌ hello there") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  const std::string pid = pane("#{pane_pid}");
  ASSERT_EQ(std::system(("kill -TERM " + pid).c_str()), 0);
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

TEST_F(TuiProgramTest, TheBrowserBridgeIsEnabledFirstAndTheUiStillOpens) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({"--chrome"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  // Printed before the UI took the screen, so it is there once it is left
  // (in the pane's history when the screen has scrolled; wrapped lines joined).
  const std::string screen = tmux("capture-pane -p -J -S -200 -t ui");
  EXPECT_NE(screen.find("chrome tools enabled (mode assist, connected false)"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Saved as "), std::string::npos) << screen;
  EXPECT_NE(screen.find("(kelvo/mock/mock, 0 messages)"), std::string::npos) << screen;
}

TEST_F(TuiProgramTest, ResumeWithoutAThreadPicksOneFromTheSavedThreads) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const char* prompt : {"say hi", "fix the login page"}) {
    ASSERT_EQ(std::system(("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                           shell_quoted(kelvo_program_path()) + " exec " + shell_quoted(prompt) +
                           " </dev/null >/dev/null 2>&1")
                              .c_str()),
              0);
  }
  ASSERT_EQ(stored_threads(), 2u);
  start({"resume"});
  ASSERT_TRUE(eventually([&] {
    return tmux("capture-pane -p -t ui").find("Search saved threads (all folders):") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  // Newest first; typing narrows the list. The filter also reads the folder,
  // whose random name may hold any two letters: a space never occurs there.
  const std::string listed = tmux("capture-pane -p -t ui");
  EXPECT_LT(listed.find("fix the login page"), listed.find("say hi")) << listed;
  tmux("send-keys -t ui -l 'say h'");
  ASSERT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    return screen.find("> ") != std::string::npos && screen.find("fix the login page") == std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    return screen.find("❯ say hi") != std::string::npos && screen.find("hello from kelvo") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  const std::string screen = tmux("capture-pane -p -S -200 -t ui");
  EXPECT_NE(screen.find("Resuming say hi ("), std::string::npos) << screen;
  // The picked thread was resumed, not a new one started.
  EXPECT_EQ(stored_threads(), 2u);

  // Esc leaves without opening the UI.
  tmux("kill-server");
  start({"resume"});
  ASSERT_TRUE(eventually([&] {
    return tmux("capture-pane -p -t ui").find("Search saved threads (all folders):") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Escape");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(tmux("capture-pane -p -S -200 -t ui").find("Saved as"), std::string::npos);
  EXPECT_EQ(stored_threads(), 2u);
}

// A stored prompt that holds escape sequences (a window title, a clipboard
// write, a screen clear) and a line break is listed by the picker, named on
// resuming and in the exit summary as text: none of its sequences reaches
// the terminal.
TEST_F(TuiProgramTest, StoredTextWithEscapeSequencesNeverReachesTheTerminal) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // "cHduZWQ=" is "pwned": a clipboard write that got through would become a
  // tmux paste buffer.
  const std::string prompt = "fix \x1b]2;PWNED\x07it \x1b]52;c;cHduZWQ=\x07now\x1b[2J\nplease";
  ASSERT_EQ(std::system(("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                         shell_quoted(kelvo_program_path()) + " exec " + shell_quoted(prompt) +
                         " </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  tmux("new-session -d -s setup -x 80 -y 24 \\; set-option -g set-clipboard on");
  start({"resume"});
  ASSERT_TRUE(shows("Search saved threads (all folders):")) << screen();
  // Each control is one replaced character (the row is cut to its column).
  ASSERT_TRUE(shows("fix \xEF\xBF\xBD]2;PWNED\xEF\xBF\xBDit \xEF\xBF\xBD]52;")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("resumed thread")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  const std::string left = tmux("capture-pane -p -J -S -200 -t ui");
  EXPECT_NE(left.find("Resuming fix \xEF\xBF\xBD]2;PWNED"), std::string::npos) << left;
  EXPECT_NE(left.find("Thread: fix \xEF\xBF\xBD]2;PWNED"), std::string::npos) << left;
  // The line break a space.
  EXPECT_NE(left.find("now\xEF\xBF\xBD[2J please"), std::string::npos) << left;
  EXPECT_EQ(pane("#{pane_title}").find("PWNED"), std::string::npos) << pane("#{pane_title}");
  EXPECT_EQ(tmux("list-buffers"), "");
}

// `kelvo exec` at a terminal shows a model's escape sequences and bidi
// overrides as text, and a carriage return only before a line feed, as it
// does those of an error body a server sent; a file gets the answer's exact
// bytes.
TEST_F(TuiProgramTest, AnExecAnswerAtATerminalShowsItsControlsAsText) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string answer =
      "title \x1b]2;PWNED\x07" "clip \x1b]52;c;cHduZWQ=\x07" "csi \xC2\x9B" "31mend\r\nover\rwrite\x7f\tlast\n"
      "bidi \xE2\x80\xAEtxt.exe\xE2\x80\xAC \xE2\x81\xA6x\xE2\x81\xA9";
  kelvo_fake_model_server::FakeModelServer model;
  model.set_fallback([answer](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::chat_completions_text(answer);
  });
  use_fake_provider(model.base_url());
  tmux("new-session -d -s setup -x 80 -y 24 \\; set-option -g set-clipboard on");
  start({"exec", "say it"});
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "0");
  const std::string shown = tmux("capture-pane -p -J -S -50 -t ui");
  EXPECT_NE(shown.find("title \xEF\xBF\xBD]2;PWNED\xEF\xBF\xBD" "clip \xEF\xBF\xBD]52;c;cHduZWQ=\xEF\xBF\xBD" "csi "
                       "\xEF\xBF\xBD" "31mend\nover\xEF\xBF\xBDwrite\xEF\xBF\xBD"),
            std::string::npos)
      << shown;
  // A terminal that reorders text would show "exe.txt".
  EXPECT_NE(shown.find("bidi \xEF\xBF\xBDtxt.exe\xEF\xBF\xBD \xEF\xBF\xBDx\xEF\xBF\xBD"), std::string::npos) << shown;
  EXPECT_EQ(pane("#{pane_title}").find("PWNED"), std::string::npos) << pane("#{pane_title}");
  EXPECT_EQ(tmux("list-buffers"), "");

  const std::string file = (root_ / "answer.txt").string();
  ASSERT_EQ(std::system(("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                         shell_quoted(kelvo_program_path()) + " exec 'say it' </dev/null >" + shell_quoted(file) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), answer);

  model.set_fallback([](const kelvo_fake_model_server::RecordedRequest&) {
    return kelvo_fake_model_server::ScriptedResponse::text(400, "{\"error\":\"bad \x1b]2;PWNED\x07 request\"}");
  });
  tmux("kill-session -t ui");
  start({"exec", "say it"});
  ASSERT_TRUE(exited()) << screen();
  EXPECT_EQ(exit_status(), "1");
  const std::string failed = tmux("capture-pane -p -J -S -50 -t ui");
  EXPECT_NE(failed.find("bad \xEF\xBF\xBD]2;PWNED\xEF\xBF\xBD request"), std::string::npos) << failed;
  EXPECT_EQ(pane("#{pane_title}").find("PWNED"), std::string::npos) << pane("#{pane_title}");
}

TEST_F(TuiProgramTest, TeamAttachOpensTheMembersThread) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // A thread with one exchange, made by a one-shot run, becomes a member's.
  ASSERT_EQ(std::system(("cd " + shell_quoted((root_ / "work").string()) + " && " + user_env() + " " +
                         shell_quoted(kelvo_program_path()) + " exec 'say hi' </dev/null >/dev/null 2>&1")
                            .c_str()),
            0);
  std::string thread_id;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "config" / "threads")) {
    if (std::filesystem::exists(entry.path() / "metadata.json")) thread_id = entry.path().filename().string();
  }
  ASSERT_FALSE(thread_id.empty());
  kelvo_api::teams::TeamState team;
  team.id = "crew-1";
  team.lead_thread_id = "lead-thread";
  kelvo_api::teams::TeamMemberDescriptor member;
  member.id = "m1";
  member.name = "Reviewer";
  member.thread_id = thread_id;
  team.members.push_back(member);
  std::filesystem::create_directories(root_ / "config" / "teams");
  std::ofstream(root_ / "config" / "teams" / "crew-1.json") << kelvo_base::to_json_pretty(team);

  start({"team", "attach", "--team", "crew-1", "--member", "m1"});
  ASSERT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    // The read thread's own name replaces the member's title.
    return screen.find("❯ say hi") != std::string::npos && screen.find("hello from kelvo") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  EXPECT_NE(tmux("capture-pane -p -t ui").find("Resume: kelvo resume " + thread_id), std::string::npos)
      << tmux("capture-pane -p -t ui");
  EXPECT_EQ(stored_threads(), 1u);
}

TEST_F(TuiProgramTest, ATurnsToolCallsDrawTheirRows) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  using kelvo_fake_model_server::chat_completions_text;
  using kelvo_fake_model_server::chat_completions_tool_call;
  std::ofstream(root_ / "work" / "README.md") << "read me first\n";
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_read", "read_file", Json{{"path", "README.md"}}));
  server.enqueue(chat_completions_tool_call("call_write", "write_file", Json{{"path", "notes.txt"}, {"content", "x\n"}}));
  server.enqueue(chat_completions_tool_call("call_shell", "exec_command",
                                            Json{{"cmd", "printf '\\033]0;pwn\\007tool says hi'"}}));
  server.enqueue(chat_completions_text("all three done"));
  use_fake_provider(server.base_url());

  // The theme the user applied last, from the state file.
  std::filesystem::create_directories(root_ / "config" / "themes");
  std::ofstream(root_ / "config" / "themes" / "crimson.css") << ":root { --accent: #ff0000; }\n";
  std::ofstream(root_ / "config" / "state.toml") << "[tui]\nactive_theme = \"crimson\"\n";

  start({"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("use the tools"));
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] {
    return tmux("capture-pane -p -t ui").find("all three done") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  const std::string screen = tmux("capture-pane -p -t ui");
  // One row per call: its status symbol, title and argument summary.
  EXPECT_NE(screen.find("✔ ▶ Read File"), std::string::npos) << screen;
  EXPECT_NE(screen.find("README.md"), std::string::npos) << screen;
  EXPECT_NE(screen.find("◆ ▶ Write File"), std::string::npos) << screen;
  EXPECT_NE(screen.find("notes.txt"), std::string::npos) << screen;
  EXPECT_NE(screen.find("● ▶ Run  printf"), std::string::npos) << screen;
  EXPECT_TRUE(std::filesystem::exists(root_ / "work" / "notes.txt"));
  // The prompt's bar is drawn in the theme's accent.
  EXPECT_NE(tmux("capture-pane -p -e -t ui").find("38;2;255;0;0"), std::string::npos) << tmux("capture-pane -p -e -t ui");
  // The command's title escape never reached the terminal.
  EXPECT_NE(pane("#{pane_title}"), "pwn");

  // "!" runs a command in the project folder and shows its output (once
  // the turn has ended: during one the text steers it).
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Turn completed") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui -l " + shell_quoted("!echo from-the-shell"));
  tmux("send-keys -t ui Enter");
  EXPECT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("↳ from-the-shell") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  // Ctrl+C asks to quit; Enter confirms, and the program ends cleanly.
  tmux("send-keys -t ui C-c");
  EXPECT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Close the TUI?") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(pane("#{alternate_on} #{mouse_any_flag}"), "0 0");
}

TEST_F(TuiProgramTest, ToolApprovalsAreAnsweredWithYesAndNo) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  using kelvo_fake_model_server::chat_completions_text;
  using kelvo_fake_model_server::chat_completions_tool_call;
  kelvo_fake_model_server::FakeModelServer server;
  server.enqueue(chat_completions_tool_call("call_yes", "write_file", Json{{"path", "yes.txt"}, {"content", "y\n"}}));
  server.enqueue(chat_completions_tool_call("call_no", "write_file", Json{{"path", "no.txt"}, {"content", "n\n"}}));
  server.enqueue(chat_completions_text("asked twice"));
  use_fake_provider(server.base_url());

  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("write two files"));
  tmux("send-keys -t ui Enter");
  // In the default mode (the runtime's own default is bypass) each write
  // waits for an answer.
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Run `write_file`?") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  // Keys in the dialog's first 300 ms are taken as typed for the composer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  tmux("send-keys -t ui y");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "work" / "yes.txt"); }))
      << tmux("capture-pane -p -t ui");
  // The first dialog may still be on the screen: the second is the one
  // shown once the model has been asked again.
  ASSERT_TRUE(server.wait_for_requests(2)) << tmux("capture-pane -p -t ui");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Run `write_file`?") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  tmux("send-keys -t ui n");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("asked twice") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  EXPECT_FALSE(std::filesystem::exists(root_ / "work" / "no.txt"));
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

TEST_F(TuiProgramTest, TheModelsQuestionsAreAnsweredInTheirDialog) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  using kelvo_fake_model_server::chat_completions_text;
  using kelvo_fake_model_server::chat_completions_tool_call;
  kelvo_fake_model_server::FakeModelServer server;
  const auto option = [](const char* label, const char* description) {
    return Json{{"label", label}, {"description", description}};
  };
  Json questions = Json::array();
  questions.push_back(Json{{"header", "Deploy"},
                           {"id", "target"},
                           {"question", "Where to deploy?"},
                           {"options", Json::array({option("Staging", "safe"), option("Production", "live")})}});
  questions.push_back(Json{{"header", "Timing"},
                           {"id", "when"},
                           {"question", "When?"},
                           {"options", Json::array({option("Now", "at once"), option("Tonight", "later")})}});
  server.enqueue(chat_completions_tool_call("call_ask", "request_user_input", Json{{"questions", questions}}));
  server.enqueue(chat_completions_text("deploying as asked"));
  use_fake_provider(server.base_url());

  start({"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("ship it"));
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    return screen.find("Your input (1/2)") != std::string::npos && screen.find("2. Production") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  // Keys in the dialog's first 300 ms are taken as typed for the composer.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  tmux("send-keys -t ui 2");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("› 2. Production") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Your input (2/2)") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  EXPECT_NE(tmux("capture-pane -p -t ui").find("When?"), std::string::npos) << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui Down Enter");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("deploying as asked") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  EXPECT_EQ(tmux("capture-pane -p -t ui").find("Your input"), std::string::npos) << tmux("capture-pane -p -t ui");

  // The answers reached the model with the tool's result.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::string tool_result;
  const Json second = requests[1].json();
  for (const Json& message : second.at("messages").get_array()) {
    if (message.at("role").get_string() == "tool") tool_result = kelvo_base::to_json_string(message.at("content"));
  }
  EXPECT_NE(tool_result.find("Production"), std::string::npos) << requests[1].body;
  EXPECT_NE(tool_result.find("Tonight"), std::string::npos) << requests[1].body;
  EXPECT_EQ(tool_result.find("Staging"), std::string::npos) << requests[1].body;
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

TEST_F(TuiProgramTest, TabDuringASlowTurnQueuesAPromptThatRunsNext) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  using kelvo_base::Json;
  using kelvo_fake_model_server::chat_completions_text;
  using kelvo_fake_model_server::chat_completions_tool_call;
  kelvo_fake_model_server::FakeModelServer server;
  // The first turn waits on a command long enough to queue behind it.
  server.enqueue(chat_completions_tool_call("call_sleep", "exec_command", Json{{"cmd", "sleep 3"}}));
  server.enqueue(chat_completions_text("first done"));
  server.enqueue(chat_completions_text("second done"));
  use_fake_provider(server.base_url());

  start({"--mode", "bypass"});
  ASSERT_TRUE(started()) << screen();
  tmux("send-keys -t ui -l " + shell_quoted("first prompt"));
  tmux("send-keys -t ui Enter");
  ASSERT_TRUE(eventually([&] { return tmux("capture-pane -p -t ui").find("Run  sleep") != std::string::npos; }))
      << tmux("capture-pane -p -t ui");
  tmux("send-keys -t ui -l " + shell_quoted("second prompt"));
  tmux("send-keys -t ui Tab");
  // The queued prompt starts once the first turn has completed.
  ASSERT_TRUE(eventually([&] {
    const std::string screen = tmux("capture-pane -p -t ui");
    return screen.find("❯ second prompt") != std::string::npos && screen.find("second done") != std::string::npos;
  })) << tmux("capture-pane -p -t ui");
  const std::string screen = tmux("capture-pane -p -t ui");
  EXPECT_LT(screen.find("first done"), screen.find("❯ second prompt")) << screen;
  EXPECT_EQ(server.requests().size(), 3u);
  tmux("send-keys -t ui C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0");
}

}  // namespace
