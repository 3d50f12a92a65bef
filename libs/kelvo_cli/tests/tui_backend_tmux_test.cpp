// The backend switch as a user makes it: the real `kelvo` on the mock
// provider in a private tmux server, "/backend pi" ends the UI and the same
// process starts again on the Pi backend (a scripted `pi` on PATH), whose
// title, status, widget and notice then show in the UI, cleaned of controls;
// Pi's own commands as a user types them, each reaching the scripted `pi`;
// Claude Code's own menu, opened by /tasks in the scripted `claude`; and a
// Codex error shown beside the answer (a scripted `codex`), and a Codex that
// never answers an interrupt holding neither the UI nor its end, nor any
// command a backend holds. A team member's view offers remote pairing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_api/teams.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_ext_claude_code_backend/tests/fake_claude.hpp"
#include "kelvo_ext_codex_backend/tests/fake_codex.hpp"
#include "kelvo_ext_pi_backend/tests/fake_pi.hpp"
#include "process_groups.hpp"
#include "tui_tmux.hpp"

namespace {

using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;

class TuiBackendTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // start() with `bin` ahead of the usual PATH.
  void start_with_bin(const std::filesystem::path& bin, const std::vector<std::string>& words = {}) {
    std::string command = "cd " + shell_quoted((root_ / "work").string()) + " && exec " + user_env() +
                          " PATH=" + shell_quoted(bin.string() + ":/usr/bin:/bin") +
                          " TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" " + shell_quoted(kelvo_program_path());
    for (const std::string& word : words) command += " " + shell_quoted(word);
    std::ofstream(root_ / "run.sh") << command << "\n";
    tmux("new-session -d -s ui -x 100 -y 30 " + shell_quoted("sh " + (root_ / "run.sh").string()) +
         " \\; set-option -g remain-on-exit on");
  }
  void enter(const std::string& text) {
    type(text);
    keys("Enter");
  }
  // A fresh user and tmux server for case `n` of a table, with a short
  // shutdown drain time-out.
  void begin_case(int n) {
    tmux("kill-server");
    root_ = scratch_.path() / ("case-" + std::to_string(n));
    for (const char* dir : {"home", "config", "work"}) std::filesystem::create_directories(root_ / dir);
    socket_ = (root_ / "tmux.sock").string();
    extra_env_ = " KELVO_SHUTDOWN_DRAIN_TIMEOUT_MS=2000";
  }
  // The scripted backend's hung child (its pid in `dir`/left) and its own
  // processes `pids` all ended.
  static void expect_gone(const std::filesystem::path& dir, const std::vector<std::string>& pids) {
    std::ifstream left_file(dir / "left");
    std::string left;
    ASSERT_TRUE(std::getline(left_file, left));
    EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(left), std::chrono::seconds(5))) << "left " << left;
    for (const std::string& pid : pids) {
      EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
    }
  }
  // The arguments of the pane's process, one per line.
  std::string pane_command_line() const {
    return kelvo_cli_test::output_of("tr '\\0' '\\n' < /proc/" + pane("#{pane_pid}") + "/cmdline");
  }
};

constexpr const char* kPiTurn = R"(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"extension_ui_request","id":"u1","method":"setTitle","title":"Pi\u001b]0;x: fixing\nbugs"}'
      emit '{"type":"extension_ui_request","id":"u2","method":"setStatus","statusKey":"git","statusText":"on \u001b[31mmain"}'
      emit '{"type":"extension_ui_request","id":"u3","method":"setWidget","widgetKey":"plan","widgetLines":["step one","step two"],"widgetPlacement":"aboveEditor"}'
      emit '{"type":"extension_ui_request","id":"u4","method":"notify","message":"tests\u0007 pass","notifyType":"warning"}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"pi says hi"}}'
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;)";

TEST_F(TuiBackendTmuxTest, BackendSwitchRestartsTheProgramAndPiShapesTheUi) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_ext_pi_backend::testing::FakePi pi(kPiTurn);
  start_with_bin(pi.dir());
  ASSERT_TRUE(started()) << screen();
  const std::string pid = pane("#{pane_pid}");
  EXPECT_EQ(pane_command_line().find("--backend"), std::string::npos);

  type("/backend pi");
  keys("Enter");
  // The same process runs the program again, now on the Pi backend.
  ASSERT_TRUE(eventually([&] { return pane_command_line().find("--backend\npi") != std::string::npos; }))
      << pane_command_line() << "\n" << screen();
  EXPECT_EQ(pane("#{pane_pid}"), pid);
  // The header names the new backend once the new UI is up.
  ASSERT_TRUE(shows(" kelvo  pi")) << screen();

  type("hello");
  keys("Enter");
  ASSERT_TRUE(shows("pi says hi")) << screen();
  EXPECT_TRUE(shows("Pi warning: tests pass")) << screen();
  EXPECT_TRUE(shows("step one")) << screen();
  EXPECT_TRUE(shows("  on [31mmain")) << screen();
  EXPECT_TRUE(eventually([&] { return pane("#{pane_title}") == "Pi]0;x: fixingbugs"; })) << pane("#{pane_title}");

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
  // Leaving puts the default title back.
  EXPECT_EQ(pane("#{pane_title}"), "Kelvo");
}

TEST_F(TuiBackendTmuxTest, TeamAttachSharesItsServerForRemotePairing) {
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

  kelvo_ext_pi_backend::testing::FakePi pi(kPiTurn);
  start_with_bin(pi.dir(), {"team", "attach", "--team", "crew-1", "--member", "m1"});
  ASSERT_TRUE(shows("hello from kelvo")) << screen();
  // Its app server is shared with remote clients on request, as the plain start's is.
  enter("/remote start");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ / "config" / "remote-pairing.json"); }))
      << screen();
  EXPECT_EQ(screen().find("owned by the attached daemon"), std::string::npos) << screen();
  enter("/remote stop");
  ASSERT_TRUE(shows("Remote app-server: stopped")) << screen();
  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

// One short turn, then the answers the commands need. The export writes the
// page where Kelvo asked; the rename and the steering mode change what
// get_state reports.
constexpr const char* kPiCommandCases = R"sh(    prompt)
      respond '{}'
      emit '{"type":"agent_start"}'
      emit '{"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"pi says hi"}}'
      emit '{"type":"message_end","message":{"role":"assistant","usage":{"totalTokens":7,"input":3,"output":4}}}'
      emit '{"type":"agent_settled"}' ;;
    get_session_stats)
      respond '{"sessionId":"sess-1","userMessages":1,"assistantMessages":2,"toolCalls":0,"toolResults":0,"totalMessages":3,"tokens":{"input":1,"output":2,"cacheRead":0,"cacheWrite":0,"total":3},"cost":0.5}' ;;
    set_session_name)
      STATE=$(printf '%s' "$STATE" | sed 's/"sessionName":"[^"]*"/"sessionName":"Fixed bugs"/')
      respond null ;;
    set_steering_mode)
      STATE=$(printf '%s' "$STATE" | sed 's/"steeringMode":"all"/"steeringMode":"one-at-a-time"/')
      respond null ;;
    export_html)
      out=$(printf '%s' "$line" | sed -n 's/.*"outputPath":"\([^"]*\)".*/\1/p')
      printf '<html>pi page</html>' > "$out"
      respond "{\"path\":\"$out\"}" ;;)sh";

TEST_F(TuiBackendTmuxTest, PiStatsRenameAndExportReachPi) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_ext_pi_backend::testing::FakePi pi(
      kPiCommandCases,
      R"({"sessionId":"sess-1","model":{"provider":"anthropic","id":"claude-x","reasoning":true},)"
      R"("thinkingLevel":"high","isStreaming":false,"autoCompactionEnabled":true,"sessionName":"Named",)"
      R"("steeringMode":"all","followUpMode":"one-at-a-time"})");
  start_with_bin(pi.dir(), {"--backend", "pi"});
  ASSERT_TRUE(shows(" kelvo  pi")) << screen();
  enter("hello");
  ASSERT_TRUE(shows("pi says hi")) << screen();

  enter("/stats");
  EXPECT_TRUE(shows("Pi session: 3 messages (1 user, 2 assistant), 0 tool calls, 0 tool results")) << screen();
  EXPECT_TRUE(shows("Estimated cost: $0.5000")) << screen();

  enter("/rename   Fixed bugs ");
  EXPECT_TRUE(shows("Renamed conversation to Fixed bugs.")) << screen();

  enter("/queue-mode steering one-at-a-time");
  EXPECT_TRUE(shows("Pi queue modes: steering one-at-a-time, follow-up one-at-a-time.")) << screen();
  enter("/pi-automation retry off");
  EXPECT_TRUE(shows("Pi automation: compaction on; retry off.")) << screen();
  // A usage error keeps the typed text for editing.
  enter("/queue-mode steering ALL");
  EXPECT_TRUE(shows("Usage: /queue-mode [steering|follow-up all|one-at-a-time]")) << screen();
  EXPECT_TRUE(shows("▌ /queue-mode steering ALL")) << screen();
  keys("C-u");
  ASSERT_TRUE(hides("▌ /queue-mode steering ALL")) << screen();

  const std::filesystem::path page = root_ / "work" / "out.html";
  enter("/export out.html");
  ASSERT_TRUE(shows("Saved HTML export to out.html.")) << screen();
  std::ifstream in(page);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), "<html>pi page</html>");
  struct stat info {};
  ASSERT_EQ(::lstat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second export to the same path asks Pi again but never replaces the file.
  std::ofstream(page) << "mine";
  enter("/export out.html");
  EXPECT_TRUE(shows("Could not save out.html: File exists")) << screen();
  std::ifstream again(page);
  std::stringstream kept;
  kept << again.rdbuf();
  EXPECT_EQ(kept.str(), "mine");

  const std::vector<std::string> sent = pi.commands();
  const auto count = [&](const std::string& needle, const std::string& also = "") {
    return std::count_if(sent.begin(), sent.end(), [&](const std::string& line) {
      return line.find(needle) != std::string::npos && line.find(also) != std::string::npos;
    });
  };
  EXPECT_EQ(count(R"("type":"get_session_stats")"), 1);
  // Trimmed, the inner blanks kept.
  EXPECT_EQ(count(R"("type":"set_session_name")", R"("name":"Fixed bugs")"), 1);
  EXPECT_EQ(count(R"("type":"export_html")"), 2);
  EXPECT_EQ(count(R"("type":"set_steering_mode")", R"("mode":"one-at-a-time")"), 1);
  EXPECT_EQ(count(R"("type":"set_auto_retry")", R"("enabled":false)"), 1);
  EXPECT_EQ(count(R"("type":"set_auto_compaction")"), 0);

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

TEST_F(TuiBackendTmuxTest, ClaudeCodeTasksOpenClaudeCodesOwnMenu) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const kelvo_ext_claude_code_backend::testing::FakeClaude claude("../kelvo_ext_claude_code_backend");
  start_with_bin(claude.bin(), {"--backend", "claude-code"});
  ASSERT_TRUE(started()) << screen();

  enter("/tasks");
  // The menu is Claude Code's, drawn from its screen; Kelvo's own /tasks never runs.
  ASSERT_TRUE(shows("Claude Code subagents")) << screen();
  ASSERT_TRUE(shows("lint-agent   running")) << screen();
  EXPECT_EQ(screen().find("No background tasks."), std::string::npos) << screen();

  // Keys go to Claude Code; Esc closes its menu, then the panel.
  keys("Down");
  keys("Escape");
  EXPECT_TRUE(hides("lint-agent")) << screen();
  EXPECT_TRUE(hides("Claude Code subagents")) << screen();
  const std::filesystem::path log = root_ / "home" / ".fake-claude";
  std::ifstream menus(log / "menus");
  std::stringstream opened;
  opened << menus.rdbuf();
  EXPECT_EQ(opened.str(), "/tasks\n");
  std::ifstream input(log / "input");
  std::string typed;
  for (std::string line; std::getline(input, line);) typed += line;  // however the reads split it
  // The menu command typed once, Down in the application cursor form the
  // program asked for, then Escape alone.
  EXPECT_EQ(typed, "/tasks\\x0d\\x1bOB\\x1b");

  keys("C-d");
  ASSERT_TRUE(exited());
  EXPECT_EQ(exit_status(), "0") << screen();
}

constexpr const char* kCodexTurn = R"(    model/list) respond '{"data":[{"model":"gpt-a","isDefault":true}]}' ;;
    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      respond '{"turn":{"id":"u1"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}'
      emit '{"method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"codex says hi"}}'
      emit '{"method":"error","params":{"error":{"message":"stream disconnected, retrying"},"willRetry":true}}'
      emit '{"method":"turn/completed","params":{"turn":{"id":"u1","status":"completed"}}}' ;;)";

// A Codex error reaches the user as an error line of its own, never inside
// the answer.
TEST_F(TuiBackendTmuxTest, CodexErrorsShowBesideTheAnswer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_ext_codex_backend::testing::FakeCodex codex(kCodexTurn);
  start_with_bin(codex.dir(), {"--backend", "codex"});
  ASSERT_TRUE(started()) << screen();
  enter("hello");
  ASSERT_TRUE(shows("codex says hi")) << screen();
  EXPECT_TRUE(shows("Codex: stream disconnected, retrying")) << screen();
  std::istringstream rows(screen());
  for (std::string row; std::getline(rows, row);) {
    if (row.find("codex says hi") != std::string::npos) {
      EXPECT_EQ(row.find("retrying"), std::string::npos) << row;
    }
  }
  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// A Codex that reads "turn/interrupt" and never answers it (it sleeps, as a
// hung program would, and so also misses the end of its input).
constexpr const char* kCodexIgnoringInterrupts = R"(    model/list) respond '{"data":[{"model":"gpt-a","isDefault":true}]}' ;;
    thread/start) respond '{"thread":{"id":"th1","cwd":"/w","turns":[]},"model":"gpt-a"}' ;;
    turn/start)
      respond '{"turn":{"id":"u1"}}'
      emit '{"method":"turn/started","params":{"turn":{"id":"u1"}}}' ;;
    turn/interrupt)
      sleep 100000 &
      echo $! > "$dir/left"
      wait $! ;;)";

// After Esc and Yes on a running Codex turn whose interrupt is never
// answered, the UI still draws and takes keys; quitting, and a stop signal
// (also while a command waits on Codex), end it within the shutdown drain
// time-out, and no Codex is left running.
TEST_F(TuiBackendTmuxTest, ACodexThatNeverAnswersAnInterruptHoldsNeitherTheUiNorItsEnd) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    const char* ending;
    const char* waiting_command;  // typed before the end, left waiting on Codex
    int signal;                   // 0: Ctrl+C, then Yes
  } cases[] = {
      {"quit", "", 0},
      {"SIGTERM", "", SIGTERM},
      {"SIGHUP while /compact waits", "/compact", SIGHUP},
  };
  constexpr auto kDrain = std::chrono::seconds(2);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    begin_case(n++);
    kelvo_ext_codex_backend::testing::FakeCodex codex(kCodexIgnoringInterrupts);
    start_with_bin(codex.dir(), {"--backend", "codex"});
    ASSERT_TRUE(started()) << screen();
    enter("hello");
    ASSERT_TRUE(shows("Working (")) << screen();
    keys("Escape");
    ASSERT_TRUE(shows("Stop the current response?")) << screen();
    keys("y");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(codex.dir() / "left"); })) << screen();

    // Drawn and read meanwhile: the turn's clock goes on, typing shows.
    ASSERT_TRUE(hides("Stop the current response?")) << screen();
    const auto working_line = [&] {
      std::istringstream rows(screen());
      for (std::string row; std::getline(rows, row);) {
        if (row.find("Working (") != std::string::npos) return row;
      }
      return std::string();
    };
    const std::string working = working_line();
    EXPECT_TRUE(eventually([&] { return working_line() != working; })) << screen();
    type("still here");
    EXPECT_TRUE(shows("▌ still here")) << screen();
    keys("C-u");
    ASSERT_TRUE(hides("▌ still here")) << screen();

    if (*c.waiting_command != '\0') {
      // Its request waits behind the interrupt that Codex holds.
      enter(c.waiting_command);
      ASSERT_TRUE(hides(std::string("▌ ") + c.waiting_command)) << screen();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const auto asked = std::chrono::steady_clock::now();
    if (c.signal == 0) {
      keys("C-c");
      ASSERT_TRUE(shows("Close the TUI?")) << screen();
      keys("y");
    } else {
      ASSERT_EQ(::kill(std::stoi(pane("#{pane_pid}")), c.signal), 0);
    }
    ASSERT_TRUE(exited()) << screen();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(exit_status(), "0") << screen();
    // The drain time-out and the exit's own steps, with room for a loaded machine.
    EXPECT_LT(waited, kDrain + std::chrono::seconds(8)) << screen();
    expect_gone(codex.dir(), codex.pids());
  }
}

// A Pi that never answers a rename or a branch.
constexpr const char* kPiIgnoringCommands = R"(    set_session_name|clone)
      sleep 100000 &
      echo $! > "$dir/left"
      wait $! ;;)";

// A command that waits on a backend that never answers it, or on one that
// holds its thread (a Codex whose interrupt waits queues every later command
// of the thread behind it; a Claude Code that stopped reading its terminal
// takes no more of a paste), leaves the UI drawing and reading keys; Ctrl+C
// then Yes still ends the program, leaving no backend process behind, and
// where the UI's end waits only on the bridge, with status 0 within the
// drain time-out, the command it waits on called off.
TEST_F(TuiBackendTmuxTest, ACommandThatABackendNeverAnswersHoldsNeitherTheUiNorItsEnd) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    const char* command;
    // "codex" runs a turn and stops it first; "claude-code" opens /tasks,
    // stops Claude Code and pastes more than its terminal holds
    const char* backend;
    const char* typed;    // entered into the composer
    const char* keys;     // or pressed, one name at a time
    // Ends with status 0 within the drain time-out.
    bool clean_end;
  } cases[] = {
      {"/compact behind the interrupt", "codex", "/compact", "", true},
      {"a mode change behind the interrupt", "codex", "", "BTab", true},
      {"/rename", "pi", "/rename Fixed bugs", "", true},
      // The UI stays on its thread until Pi has branched.
      {"/branch", "pi", "/branch clone", "", true},
      // The first Esc goes to Claude Code behind the paste; the second,
      // with that one unanswered, leaves the menu.
      {"Claude Code's menu behind a paste", "claude-code", "", "Escape Escape", true},
  };
  constexpr auto kDrain = std::chrono::seconds(2);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    begin_case(n++);
    const bool codex_turn = std::string_view(c.backend) == "codex";
    const bool claude = std::string_view(c.backend) == "claude-code";
    kelvo_ext_codex_backend::testing::FakeCodex codex(kCodexIgnoringInterrupts);
    kelvo_ext_pi_backend::testing::FakePi pi(kPiIgnoringCommands);
    const kelvo_ext_claude_code_backend::testing::FakeClaude fake_claude("../kelvo_ext_claude_code_backend");
    const std::filesystem::path& dir = codex_turn ? codex.dir() : claude ? fake_claude.bin() : pi.dir();
    if (!codex_turn && !claude) {
      // Pi's saved file of its session, which a branch starts from.
      const std::filesystem::path saved = root_ / "home" / ".pi" / "agent" / "sessions" / "w" / "sess-1.jsonl";
      std::filesystem::create_directories(saved.parent_path());
      std::ofstream(saved) << R"({"type":"session","version":3,"id":"sess-1","cwd":")" << (root_ / "work").string()
                           << "\"}\n";
    }
    start_with_bin(dir, {"--backend", c.backend});
    ASSERT_TRUE(started()) << screen();
    const std::filesystem::path claude_log = root_ / "home" / ".fake-claude";
    std::string claude_pid;
    // Whatever fails, no stopped Claude Code is left behind.
    const std::unique_ptr<const std::string, void (*)(const std::string*)> killing(&claude_pid, [](const std::string* pid) {
      if (!pid->empty()) ::kill(std::stoi(*pid), SIGKILL);
    });
    if (claude) {
      enter("/tasks");
      ASSERT_TRUE(shows("lint-agent   running")) << screen();
      std::ifstream pids(claude_log / "pids");
      ASSERT_TRUE(std::getline(pids, claude_pid));
      // Stopped, it reads no more input: the paste fills its terminal.
      ASSERT_EQ(::kill(std::stoi(claude_pid), SIGSTOP), 0);
      std::ofstream(root_ / "paste.txt") << std::string(200000, 'a');
      tmux("load-buffer -b big " + shell_quoted((root_ / "paste.txt").string()));
      tmux("paste-buffer -p -d -b big -t ui");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (codex_turn) {
      enter("hello");
      ASSERT_TRUE(shows("Working (")) << screen();
      keys("Escape");
      ASSERT_TRUE(shows("Stop the current response?")) << screen();
      keys("y");
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "left"); })) << screen();
      ASSERT_TRUE(hides("Stop the current response?")) << screen();
    }

    if (*c.typed != '\0') enter(c.typed);
    std::istringstream names(c.keys);
    for (std::string name; names >> name;) {
      keys(name);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    if (claude) {
      ASSERT_TRUE(hides("Claude Code subagents")) << screen();
    }
    if (!codex_turn && !claude) {
      ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir / "left"); })) << screen();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Read meanwhile: typing shows, well before any limit of the backend's
    // (Pi's commands have 30 s); and drawn: so does a Ctrl+C's question.
    type("still here");
    const auto typed_shown = [&] {
      for (int i = 0; i < 100; ++i) {
        if (screen().find("▌ still here") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    };
    EXPECT_TRUE(typed_shown()) << screen();
    const auto asked = std::chrono::steady_clock::now();
    keys("C-c");
    ASSERT_TRUE(shows("Close the TUI?")) << screen();
    keys("y");
    ASSERT_TRUE(exited()) << screen();
    const auto waited = std::chrono::steady_clock::now() - asked;
    if (c.clean_end) {
      EXPECT_EQ(exit_status(), "0") << screen();
      EXPECT_LT(waited, kDrain + std::chrono::seconds(8)) << screen();
    }
    if (claude) {
      std::ifstream pids(claude_log / "pids");
      for (std::string pid; std::getline(pids, pid);) {
        EXPECT_TRUE(kelvo_cli_test::process_gone_within(std::stoi(pid), std::chrono::seconds(5))) << "left " << pid;
      }
      claude_pid.clear();
    } else {
      expect_gone(dir, codex_turn ? codex.pids() : pi.pids());
    }
  }
}

}  // namespace
