// What a long terminal UI session shows, the real `kelvo` in a private tmux
// server against the scripted loopback model: edits keep their diff through
// an approval, rows say when a call was declined or interrupted, a call
// with megabytes of arguments shows one bounded row, a finished command
// keeps its last lines, every answer is a block of its own, a
// retried answer shows the retry's text alone, /compact says so once, errors
// wrap at words without protocol codes, keys typed while an approval opens
// stay in the composer, and a long command's approval shows its lines, how
// many are hidden, and its folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/json.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_fake_model_server/fake_model_server.hpp"
#include "tui_tmux.hpp"

namespace {

namespace fs = std::filesystem;
namespace fake = kelvo_fake_model_server;
using kelvo_cli_test::have_tmux;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::size_t chars_of(const std::string& row) {
  std::size_t n = 0;
  for (unsigned char c : row) n += (c & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::istringstream in(screen);
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  return rows;
}

class TuiTimelineTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  // Waits out the approval's typing guard, then answers.
  void answer(const std::string& key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    keys(key);
  }
  void quit() {
    keys("C-d");
    ASSERT_TRUE(exited()) << screen();
  }
  // Types as a typist does, a key every 100 ms: `before`, then `filler`
  // again and again until `opening` shows on the screen, then `after`; what
  // it typed, or "" when `opening` did not show within the filler's
  // repeats. The keys go through one tmux control client and the screen
  // is watched from another thread: a client started per key, and a
  // capture between keys, made the gaps longer than the pause that ends
  // typing on a loaded machine, and where the dialog opened was left to
  // chance.
  std::string type_while_opening(const std::string& before, const std::string& filler, const std::string& after,
                                 const std::string& opening) {
    std::FILE* control =
        ::popen(("tmux -S " + kelvo_cli_test::shell_quoted(socket_) + " -f /dev/null -C attach -t ui >/dev/null 2>&1")
                    .c_str(),
                "w");
    if (!control) return "";
    std::atomic<bool> opened{false};
    std::atomic<bool> done{false};
    std::thread watch([&] {
      while (!done && !opened) {
        if (screen().find(opening) != std::string::npos) opened = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    auto next = std::chrono::steady_clock::now();
    std::string typed;
    const auto send = [&](const std::string& text) {
      for (char c : text) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(100);
        std::fprintf(control, "send-keys -t ui -l %s\n", kelvo_cli_test::shell_quoted(std::string(1, c)).c_str());
        std::fflush(control);
        typed += c;
      }
    };
    send(before);
    // Up to 50 keys of it: the composer's one row holds all that was typed.
    for (std::size_t i = 0; !opened && i * filler.size() < 50; ++i) send(filler);
    const bool seen = opened;
    if (seen) send(after);
    done = true;
    watch.join();
    ::pclose(control);
    return seen ? typed : "";
  }
  // One prompt answered by a call of `tool` with `arguments`, then by
  // `answer`: the screen's rows once the turn has ended, which it must do
  // within 15 s (about 3 s in the sanitizer build; formatting all of a
  // call's megabytes on every frame took 30 s there).
  std::vector<std::string> rows_after_call(const char* tool, const kelvo_base::Json& arguments,
                                           const std::string& answer) {
    server_.enqueue(fake::chat_completions_tool_call("call_big", tool, arguments));
    server_.enqueue(fake::chat_completions_text(answer));
    use_fake_provider(server_.base_url());
    start({"--mode", "bypass"});
    EXPECT_TRUE(started()) << screen();
    type("go on");
    const auto sent = std::chrono::steady_clock::now();
    keys("Enter");
    EXPECT_TRUE(shows(answer)) << screen();
    EXPECT_TRUE(shows(" ready")) << screen();
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_LT(took.count(), 15) << "the turn took " << took.count() << " s to end";
    return rows_of(screen());
  }
  fake::FakeModelServer server_;
};

// An edit approved by the user, and one run under Accept All (where the
// server's request names only the path), both show the change.
TEST_F(TuiTimelineTmuxTest, EditsShowTheirDiffWithOrWithoutAnApproval) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  for (const std::string mode : {"default", "accept_all"}) {
    SCOPED_TRACE(mode);
    std::ofstream(root_ / "work" / "notes.txt") << "alpha\n";
    server_.enqueue(fake::chat_completions_tool_call(
        "call_e", "edit", kelvo_base::Json{{"path", "notes.txt"}, {"old_string", "alpha"}, {"new_string", "omega"}}));
    server_.enqueue(fake::chat_completions_text("edit done"));
    use_fake_provider(server_.base_url());
    start({"--mode", mode});
    ASSERT_TRUE(started()) << screen();
    type("change the note");
    keys("Enter");
    if (mode == "default") {
      ASSERT_TRUE(shows("Run `edit`?")) << screen();
      // While it waits, the row and the footer say so.
      EXPECT_TRUE(shows("needs approval")) << screen();
      EXPECT_TRUE(shows("Awaiting approval")) << screen();
      EXPECT_EQ(screen().find("esc to interrupt"), std::string::npos) << screen();
      answer("y");
    }
    ASSERT_TRUE(shows("edit done")) << screen();
    EXPECT_TRUE(shows("▶ notes.txt")) << screen();
    EXPECT_TRUE(shows("+1 -1")) << screen();
    EXPECT_TRUE(shows("-alpha")) << screen();
    EXPECT_TRUE(shows("+omega")) << screen();
    EXPECT_EQ(screen().find("needs approval"), std::string::npos) << screen();
    quit();
    tmux("kill-server");
  }
}

// A declined call says "declined"; a command that finished keeps its last
// lines below its row; an interrupted call stops its clock and spinner.
TEST_F(TuiTimelineTmuxTest, RowsSayDeclinedInterruptedAndKeepACommandsLastLines) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  server_.enqueue(fake::chat_completions_tool_call("call_d", "shell", kelvo_base::Json{{"command", "touch marker"}}));
  server_.enqueue(fake::chat_completions_text("not run"));
  server_.enqueue(fake::chat_completions_tool_call(
      "call_p", "shell", kelvo_base::Json{{"command", "printf 'one\\ntwo\\nthree\\nfour\\nfive\\n'"}}));
  server_.enqueue(fake::chat_completions_text("printed"));
  server_.enqueue(fake::chat_completions_tool_call("call_s", "shell", kelvo_base::Json{{"command", "sleep 60"}}));
  use_fake_provider(server_.base_url());
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();

  type("make the marker");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  answer("n");
  ASSERT_TRUE(shows("not run")) << screen();
  EXPECT_TRUE(shows("declined")) << screen();
  EXPECT_FALSE(fs::exists(root_ / "work" / "marker"));

  type("print five lines");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  answer("y");
  ASSERT_TRUE(shows("printed")) << screen();
  EXPECT_TRUE(shows("five")) << screen();
  EXPECT_TRUE(shows("four")) << screen();
  EXPECT_TRUE(shows("2 earlier lines hidden")) << screen();

  type("wait a minute");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  answer("y");
  ASSERT_TRUE(hides("Run `shell`?")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  keys("Escape");
  ASSERT_TRUE(shows("Stop the current response?")) << screen();
  keys("y");
  ASSERT_TRUE(shows(" ready")) << screen();
  EXPECT_TRUE(shows("interrupted")) << screen();
  // The row's clock stands still once the turn is over.
  const std::string before = screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(screen(), before);
  quit();
}

// A command that is still running shows what it has printed so far below
// its row.
TEST_F(TuiTimelineTmuxTest, ARunningCommandShowsItsLatestLinesBeforeItEnds) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string command = "printf 'first-%s\\n' live; sleep 6; printf 'second-%s\\n' live";
  server_.enqueue(fake::chat_completions_tool_call("call_live", "shell", kelvo_base::Json{{"command", command}}));
  server_.enqueue(fake::chat_completions_text("command done"));
  use_fake_provider(server_.base_url());
  start({"--mode", "bypass"});
  ASSERT_TRUE(started()) << screen();
  type("run the slow command");
  keys("Enter");
  // The command line itself is on screen too; only its output says "-live".
  ASSERT_TRUE(shows("first-live")) << screen();
  EXPECT_EQ(screen().find("second-live"), std::string::npos) << screen();
  EXPECT_EQ(screen().find("command done"), std::string::npos) << screen();
  ASSERT_TRUE(shows("command done")) << screen();
  EXPECT_TRUE(shows("second-live")) << screen();
  quit();
}

// A call whose model wrote 20 MiB into one argument shows one row, its
// detail cut at the screen's edge, and its turn ends: the row is built from
// the start of the arguments, not from all of them on every frame.
TEST_F(TuiTimelineTmuxTest, AToolCallWithMegabytesOfArgumentsShowsABoundedRowAndTheTurnEnds) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::ofstream(root_ / "work" / "notes.txt") << "hello from the notes\n";
  std::size_t call_rows = 0;
  for (const std::string& row : rows_after_call(
           "read_file", kelvo_base::Json{{"path", "notes.txt"}, {"note", std::string(20u << 20, 'x')}},
           "the notes were read")) {
    if (row.find("xxxxxxxxxx") == std::string::npos) continue;
    ++call_rows;
    EXPECT_NE(row.find("notes.txt  note=x"), std::string::npos) << row;
    EXPECT_NE(row.find("x..."), std::string::npos) << row;
    EXPECT_LE(chars_of(row), 100u) << row;
  }
  EXPECT_EQ(call_rows, 1u) << screen();
  quit();
}

// A shell call whose command runs to 20 MiB: one short row ("Run  shell
// command") and the turn ends; the command is parsed once per change of the
// call, not on every frame.
TEST_F(TuiTimelineTmuxTest, AShellCallOfMegabytesShowsABoundedRowAndTheTurnEnds) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::size_t call_rows = 0;
  for (const std::string& row : rows_after_call(
           "shell", kelvo_base::Json{{"command", ": " + std::string(20u << 20, 'x')}}, "the command was tried")) {
    EXPECT_EQ(row.find("xxxxxxxxxx"), std::string::npos) << row;
    if (row.find("Run  shell command") == std::string::npos) continue;
    ++call_rows;
    EXPECT_LE(chars_of(row), 100u) << row;
  }
  EXPECT_EQ(call_rows, 1u) << screen();
  quit();
}

// The check after an edit asks the model again: each answer is its own
// block, never glued onto the one before.
TEST_F(TuiTimelineTmuxTest, EachAnswerOfATurnIsABlockOfItsOwn) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::ofstream(root_ / "work" / "text.hpp") << "int a;\n";
  server_.enqueue(fake::chat_completions_tool_call(
      "call_e", "edit", kelvo_base::Json{{"path", "text.hpp"}, {"old_string", "int a;"}, {"new_string", "int b;"}}));
  for (int i = 0; i < 4; ++i) server_.enqueue(fake::chat_completions_text("t05: edited text.hpp."));
  use_fake_provider(server_.base_url());
  start({"--mode", "bypass"});
  ASSERT_TRUE(started()) << screen();
  type("edit it");
  keys("Enter");
  ASSERT_TRUE(shows("Turn completed")) << screen();
  const std::string now = screen();
  EXPECT_GE(count_of(now, "t05: edited text.hpp."), 2u) << now;
  EXPECT_EQ(now.find("text.hpp.t05"), std::string::npos) << now;
  quit();
}

// An answer whose stream breaks off is asked for again: once the turn is
// over the timeline shows the retry's answer alone, as the thread stores
// it, not the abandoned text with the retry's joined on.
TEST_F(TuiTimelineTmuxTest, ARetriedAnswerShowsOnlyTheRetrysText) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  fake::ScriptedResponse broken = fake::chat_completions_deltas("a1.0 a1.1 a1.2 ", 5);
  broken.body.resize(broken.body.size() - 2);  // no end of the answer
  server_.enqueue(std::move(broken));
  server_.enqueue(fake::chat_completions_deltas("a2.0 a2.1 a2.2", 5));
  use_fake_provider(server_.base_url(), "chat_completions", "\n[reliability]\nprovider_retry_initial_backoff_ms = 0\n");
  start({"--mode", "bypass"});
  ASSERT_TRUE(started()) << screen();
  type("say it");
  keys("Enter");
  ASSERT_TRUE(shows("Turn completed")) << screen();
  ASSERT_TRUE(shows("a2.0 a2.1 a2.2")) << screen();
  const std::string now = screen();
  EXPECT_EQ(now.find("a1."), std::string::npos) << now;
  EXPECT_EQ(server_.request_count(), 2u);
  quit();
}

// /compact writes one notice.
TEST_F(TuiTimelineTmuxTest, CompactSaysItOnce) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  server_.enqueue(fake::chat_completions_text(std::string(400, 'a') + " first answer"));
  server_.enqueue(fake::chat_completions_text(std::string(400, 'b') + " second answer"));
  server_.enqueue(fake::chat_completions_text("summary of the talk"));
  use_fake_provider(server_.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  type("first");
  keys("Enter");
  ASSERT_TRUE(shows("first answer")) << screen();
  type("second");
  keys("Enter");
  ASSERT_TRUE(shows("second answer")) << screen();
  type("/compact");
  keys("Enter");
  ASSERT_TRUE(shows("Context compacted")) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string now = screen();
  EXPECT_EQ(count_of(now, "Context compacted"), 1u) << now;
  EXPECT_EQ(now.find("Compacting context"), std::string::npos) << now;
  quit();
}

// A refused /fork shows the server's words wrapped between words, with no
// JSON-RPC code.
TEST_F(TuiTimelineTmuxTest, ARefusedForkWrapsAtWordsAndShowsNoCode) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  start({});
  ASSERT_TRUE(started()) << screen();
  type("say hi");
  keys("Enter");
  ASSERT_TRUE(shows("hello from kelvo")) << screen();
  type("/fork try-it");
  keys("Enter");
  ASSERT_TRUE(shows("thread/fork failed")) << screen();
  const std::string now = screen();
  EXPECT_EQ(now.find("(-32"), std::string::npos) << now;
  // The error's rows break between words, short of the edge, and each row
  // after the first is indented: none carries on a word cut at the edge.
  const std::vector<std::string> rows = rows_of(now);
  std::size_t first = 0;
  while (first < rows.size() && rows[first].find("! thread/fork failed") == std::string::npos) ++first;
  ASSERT_LT(first, rows.size()) << now;
  std::size_t count = 0;
  for (std::size_t i = first; i < rows.size() && (i == first || rows[i].starts_with("    ")); ++i, ++count) {
    EXPECT_LT(chars_of(rows[i]), 100u) << now;
  }
  EXPECT_GE(count, 2u) << now;
  quit();
}

// System lines at 40 columns break between words, every further row under
// the first; a path wider than a row runs on at the left edge instead, so
// that a copy of the rows holds it with no indent inside.
TEST_F(TuiTimelineTmuxTest, SystemLinesWrapAtWordsAndKeepALongPathWhole) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  // A fork needs a repository; its long name makes its folder wider than a row.
  const std::string name = "a-fork-whose-name-is-wider-than-the-row";
  const std::string work = kelvo_cli_test::shell_quoted((root_ / "work").string());
  ASSERT_EQ(std::system(("git init -q " + work + " && git -C " + work +
                         " -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m init")
                            .c_str()),
            0);
  const std::string path = (fs::canonical(root_ / "work") / ".kelvo" / "worktrees" / name).string();
  start({});
  ASSERT_TRUE(started()) << screen();
  tmux("resize-window -t ui -x 40 -y 40");
  ASSERT_TRUE(eventually([&] { return pane("#{pane_width}") == "40"; })) << screen();
  // The item that begins with `start`, read back as a copy of its rows
  // would give it without the line feeds: an indented row is a row of its
  // own (joined by a space), any other row the run-on of the one before,
  // and each such run-on must be inside a word that holds a path (`cuts`
  // names those that are not).
  struct Shown {
    std::string text;
    std::string cuts;
  };
  const auto item = [&](const std::string& start) {
    const std::vector<std::string> rows = rows_of(screen());
    std::size_t i = 0;
    while (i < rows.size() && !rows[i].starts_with("    " + start)) ++i;
    Shown shown;
    for (std::size_t j = i; j < rows.size() && !kelvo_base::trim(rows[j]).empty(); ++j) {
      if (j == i || rows[j].starts_with("    ")) {
        shown.text += (j == i ? "" : " ") + std::string(kelvo_base::trim(rows[j]));
        continue;
      }
      const std::size_t word = shown.text.find_last_of(' ') + 1;
      const std::string cut = shown.text.substr(word) + rows[j].substr(0, rows[j].find(' '));
      if (cut.find('/') == std::string::npos) shown.cuts += " \"" + cut + "\"";
      shown.text += rows[j];
    }
    return shown;
  };
  const struct {
    std::vector<std::string> typed;
    std::string start;
    std::string whole;  // the item's text, or a part of it
  } cases[] = {
      {{"/fork remove"},
       "Removal",
       "Removal is destructive and path-confirmed: run /fork status to see the exact workspace path, then /fork "
       "remove <workspace-path>."},
      {{"say hi", "/fork " + name}, "Forked conversation", "(git-worktree fork at " + path + ")."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    for (const std::string& typed : c.typed) {
      type(typed);
      keys("Enter");
      if (typed == "say hi") {
        ASSERT_TRUE(shows("hello from kelvo")) << screen();
      }
    }
    ASSERT_TRUE(shows("    " + c.start)) << screen();
    EXPECT_TRUE(eventually([&] {
      const Shown shown = item(c.start);
      return shown.text.find(c.whole) != std::string::npos && shown.cuts.empty();
    })) << item(c.start).text << "\ncut inside:" << item(c.start).cuts << "\n" << screen();
  }
  quit();
}

// Typing that goes on while an approval opens stays in the composer and
// answers nothing; the answer comes once the typing has paused.
TEST_F(TuiTimelineTmuxTest, KeysTypedAsAnApprovalOpensStayInTheComposer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  server_.enqueue(fake::chat_completions_tool_call("call_1", "shell", kelvo_base::Json{{"command", "touch marker"}}));
  server_.enqueue(fake::chat_completions_text("not run, fine"));
  use_fake_provider(server_.base_url());
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  type("make the marker");
  keys("Enter");
  // A key every 100 ms from before the dialog opens until well after.
  const std::string typed = type_while_opening("patch uuid.hpp", " more", " and say yes now please", "Run `shell`?");
  ASSERT_NE(typed, "") << screen();
  EXPECT_TRUE(shows("Run `shell`?")) << screen();
  EXPECT_TRUE(shows("▌ " + typed)) << screen();
  EXPECT_FALSE(fs::exists(root_ / "work" / "marker"));
  answer("n");
  ASSERT_TRUE(shows("not run, fine")) << screen();
  EXPECT_FALSE(fs::exists(root_ / "work" / "marker"));
  EXPECT_TRUE(shows("▌ " + typed)) << screen();
  keys("C-u");
  quit();
}

// The same for a question of the model: a "2" typed for the composer picks
// no option.
TEST_F(TuiTimelineTmuxTest, KeysTypedAsAQuestionOpensStayInTheComposer) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  kelvo_base::Json options = kelvo_base::Json::array();
  for (const char* label : {"Staging", "Production"}) {
    options.push_back(kelvo_base::Json{{"label", label}, {"description", label}});
  }
  kelvo_base::Json questions = kelvo_base::Json::array();
  questions.push_back(kelvo_base::Json{
      {"header", "Deploy"}, {"id", "target"}, {"question", "Where to deploy?"}, {"options", std::move(options)}});
  server_.enqueue(
      fake::chat_completions_tool_call("call_q", "request_user_input", kelvo_base::Json{{"questions", questions}}));
  server_.enqueue(fake::chat_completions_text("deploying as asked"));
  use_fake_provider(server_.base_url());
  start({"--mode", "accept_all"});
  ASSERT_TRUE(started()) << screen();
  type("ship it");
  keys("Enter");
  const std::string typed = type_while_opening("then take", " more", " 2 and 1 of those", "╭ Your input");
  ASSERT_NE(typed, "") << screen();
  EXPECT_TRUE(shows("› 1. Staging")) << screen();
  answer("2");
  ASSERT_TRUE(shows("› 2. Production")) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("deploying as asked")) << screen();
  EXPECT_TRUE(shows("▌ " + typed)) << screen();
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].body.find("Production"), std::string::npos) << requests[1].body;
  keys("C-u");
  quit();
}

// A command of 80 lines shows how many are hidden and its folder, and
// scrolls to its last line; a command that wraps keeps the folder too.
TEST_F(TuiTimelineTmuxTest, ALongCommandsApprovalShowsItsLinesWhatIsHiddenAndItsFolder) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::string many;
  for (int i = 0; i < 80; ++i) many += "true\n";
  many += "touch marker";
  const std::string long_path = std::string(150, 'd') + "/file";
  server_.enqueue(fake::chat_completions_tool_call("call_m", "shell", kelvo_base::Json{{"command", many}}));
  server_.enqueue(fake::chat_completions_text("first declined"));
  server_.enqueue(
      fake::chat_completions_tool_call("call_w", "shell", kelvo_base::Json{{"command", "touch " + long_path}}));
  server_.enqueue(fake::chat_completions_text("second declined"));
  use_fake_provider(server_.base_url());
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  const std::string folder = "In: " + fs::canonical(root_ / "work").string();

  type("run the many");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  EXPECT_TRUE(shows("Command: true")) << screen();
  EXPECT_TRUE(shows("more lines")) << screen();
  EXPECT_TRUE(shows(folder)) << screen();
  EXPECT_EQ(screen().find("true true"), std::string::npos) << screen();
  // Nothing is chosen for the user.
  EXPECT_EQ(screen().find("> Yes"), std::string::npos) << screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < 85; ++i) keys("Down");
  EXPECT_TRUE(shows("touch marker")) << screen();
  EXPECT_TRUE(shows(folder)) << screen();
  keys("n");
  ASSERT_TRUE(shows("first declined")) << screen();

  type("run the long one");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  EXPECT_TRUE(shows(folder)) << screen();
  answer("n");
  ASSERT_TRUE(shows("second declined")) << screen();
  EXPECT_FALSE(fs::exists(root_ / "work" / "marker"));
  quit();
}

// Control characters in what an approval lets run show as marks: dropped,
// the backspaces below would read "safe.bak" for what erases to "safe" in a
// terminal session's input.
TEST_F(TuiTimelineTmuxTest, AnApprovalShowsTheControlCharactersOfACommand) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  server_.enqueue(fake::chat_completions_tool_call("call_b", "shell",
                                                   kelvo_base::Json{{"command", "touch safe.bak\b\b\b\b"}}));
  server_.enqueue(fake::chat_completions_text("declined"));
  use_fake_provider(server_.base_url());
  start({"--mode", "default"});
  ASSERT_TRUE(started()) << screen();
  type("run it");
  keys("Enter");
  ASSERT_TRUE(shows("Run `shell`?")) << screen();
  EXPECT_TRUE(shows("Command: touch safe.bak\uFFFD\uFFFD\uFFFD\uFFFD")) << screen();
  answer("n");
  ASSERT_TRUE(shows("declined")) << screen();
  quit();
}

}  // namespace
