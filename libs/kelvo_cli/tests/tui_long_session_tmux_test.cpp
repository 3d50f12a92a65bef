// What a long terminal UI session shows, as a user drives it: the real
// `kelvo` in a private tmux server. An answer streamed while the window
// shrinks and grows wraps at word boundaries at every width; started from
// the user's shell inside tmux, the program leaves that shell alive (with
// Shift+Enter still working); a resumed thread shows the prompts the turn
// guards wrote as the system's, not the user's; a markdown answer streamed
// in pieces of a few bytes ends as the same answer sent whole, and so does
// streamed reasoning.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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
using kelvo_cli_test::have_tmux;
using kelvo_cli_test::shell_quoted;
using kelvo_fake_model_server::BodyStep;
using kelvo_fake_model_server::chat_completions_text;
using kelvo_fake_model_server::chat_completions_tool_call;
using kelvo_fake_model_server::FakeModelServer;
using kelvo_fake_model_server::ScriptedResponse;

std::vector<std::string> screen_lines(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class TuiLongSessionTmuxTest : public kelvo_cli_test::TuiTmuxTest {
 protected:
  void resize(int columns, int rows) {
    tmux("resize-window -t ui -x " + std::to_string(columns) + " -y " + std::to_string(rows));
    ASSERT_TRUE(eventually([&] { return pane("#{pane_width}x#{pane_height}") ==
                                        std::to_string(columns) + "x" + std::to_string(rows); }));
  }
};

// Words such as "kilo17z": a piece of one cut apart ("kilo1", "7z") is no
// word of the answer.
std::string answer_words(int first, int count) {
  static const char* const kNames[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf",
                                       "hotel", "india", "juliet", "kilo", "lima", "mike", "november"};
  std::string text;
  for (int i = first; i < first + count; ++i) {
    if (!text.empty()) text += ' ';
    text += kNames[i % 14] + std::to_string(i) + "z";
  }
  return text;
}

// The answer arrives in parts `pause` apart; with no pause the stream is
// held between them until released, so that the window can change while the
// message is still streaming.
ScriptedResponse streamed_in_parts(const std::vector<std::string>& parts,
                                   std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  ScriptedResponse response = chat_completions_text(parts.front());
  std::vector<BodyStep> steps(response.body.begin(), response.body.begin() + 2);  // role, first part
  for (std::size_t p = 1; p < parts.size(); ++p) {
    steps.push_back(BodyStep{BodyStep::Kind::Stall, "", pause});
    steps.push_back(chat_completions_text(parts[p]).body[1]);
  }
  steps.insert(steps.end(), response.body.begin() + 2, response.body.end());
  response.body = std::move(steps);
  return response;
}

// Every word of the answer on screen is whole, and the widest row of it.
std::size_t check_whole_words(const std::string& screen, const std::set<std::string>& answer) {
  std::size_t widest = 0;
  for (const std::string& line : screen_lines(screen)) {
    const auto words = words_of(line);
    bool answer_row = false;
    for (const std::string& word : words) {
      if (word.size() > 1 && word.back() == 'z' && word[0] >= 'a' && word[0] <= 'z') answer_row = true;
    }
    if (!answer_row) continue;
    for (const std::string& word : words) {
      EXPECT_TRUE(answer.count(word)) << "\"" << word << "\" is cut:\n" << screen;
    }
    widest = std::max(widest, line.find_last_not_of(' ') + 1);
  }
  return widest;
}

TEST_F(TuiLongSessionTmuxTest, AnAnswerStreamedWhileTheWindowChangesWrapsAtWordsAtEveryWidth) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::string> parts = {answer_words(0, 60), " " + answer_words(60, 60),
                                          " " + answer_words(120, 60)};
  std::set<std::string> answer;
  for (const std::string& part : parts) {
    for (const std::string& word : words_of(part)) answer.insert(word);
  }
  FakeModelServer server;
  server.enqueue(streamed_in_parts(parts));
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  ASSERT_NO_FATAL_FAILURE(resize(160, 45));

  type("tell me a long story");
  keys("Enter");
  ASSERT_TRUE(shows("delta59z")) << screen();
  EXPECT_GT(check_whole_words(screen(), answer), 100u) << screen();

  // Narrower while the stream is held, and the next part arrives at 100.
  ASSERT_NO_FATAL_FAILURE(resize(100, 30));
  ASSERT_TRUE(eventually([&] { return screen().find("delta59z") != std::string::npos &&
                                      screen_lines(screen()).size() == 30; })) << screen();
  check_whole_words(screen(), answer);
  server.release_stalls();
  ASSERT_TRUE(shows("hotel119z")) << screen();
  check_whole_words(screen(), answer);

  // Wide again: the whole answer takes the full width once more.
  ASSERT_NO_FATAL_FAILURE(resize(160, 45));
  server.release_stalls();
  ASSERT_TRUE(shows("lima179z")) << screen();
  EXPECT_TRUE(shows("Turn completed")) << screen();
  EXPECT_GT(check_whole_words(screen(), answer), 100u) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// The text in pieces of about `size` bytes, never cutting a character.
std::vector<std::string> small_pieces(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(at + size, text.size());
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// The rows of the answer below the prompt `prompt` (after its block, up to
// the turn's summary).
std::vector<std::string> answer_rows(const std::string& screen, const std::string& prompt) {
  const auto lines = screen_lines(screen);
  std::size_t at = 0;
  while (at < lines.size() && lines[at].find("❯ " + prompt) == std::string::npos) ++at;
  while (at < lines.size() && lines[at].starts_with("▌")) ++at;
  std::vector<std::string> rows;
  for (; at < lines.size() && lines[at].find("Turn completed") == std::string::npos; ++at) rows.push_back(lines[at]);
  return rows;
}

// A markdown answer streamed in pieces of a few bytes (a table's rows, a
// fence, wide and combining characters cut apart from what follows) ends on
// screen as the same answer sent in one piece: the frames that laid out
// only the newest text left nothing stale behind.
TEST_F(TuiLongSessionTmuxTest, AMarkdownAnswerStreamedInSmallPiecesEndsAsTheAnswerSentWhole) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string answer =
      "| field of the record | kept after the fix |\n|:--------------------|-------------------:|\n"
      "| a | yes |\n| 漢字 | no |\n\n"
      "## Findings\n\nThe parser drops the **last** field of `a|b|c` when a line ends early, see "
      "[the format](https://docs.test/format) for the rules that apply here.\n\n"
      "```sh\nprintf 'a|b' | cut -d'|' -f2\n```\n"
      "- first step with e\u0301 and 漢字漢字\n- second step\n"
      "1. numbered step " + answer_words(0, 30) + "\n\ndone.";
  FakeModelServer server;
  // As slow a model as the reveal keeps up with: frames fall all through the
  // text, the table's rows among them.
  server.enqueue(streamed_in_parts(small_pieces(answer, 3), std::chrono::milliseconds(20)));
  server.enqueue(chat_completions_text(answer));
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  ASSERT_NO_FATAL_FAILURE(resize(100, 60));

  type("first");
  keys("Enter");
  ASSERT_TRUE(shows("Turn completed")) << screen();
  type("second");
  keys("Enter");
  ASSERT_TRUE(eventually([&] {
    const std::string now = screen();
    const std::size_t first = now.find("Turn completed");
    return first != std::string::npos && now.find("Turn completed", first + 1) != std::string::npos;
  })) << screen();
  const std::string shown = screen();
  const auto streamed = answer_rows(shown, "first");
  EXPECT_EQ(streamed, answer_rows(shown, "second")) << shown;
  EXPECT_GT(streamed.size(), 10u) << shown;
  EXPECT_EQ(shown.find("|:---"), std::string::npos) << "the table is drawn as text:\n" << shown;

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// Reasoning in pieces of `pieces` (each after `pause`), then `answer`
// whole, as a Chat Completions stream.
ScriptedResponse reasoning_then_answer(const std::vector<std::string>& pieces, const std::string& answer,
                                       std::chrono::milliseconds pause) {
  ScriptedResponse response = chat_completions_text(answer);
  std::vector<BodyStep> steps(response.body.begin(), response.body.begin() + 1);  // the role
  for (const std::string& piece : pieces) {
    if (steps.size() > 1) steps.push_back(BodyStep{BodyStep::Kind::Stall, "", pause});
    const Json chunk{{"id", "chatcmpl-fake"},
                     {"object", "chat.completion.chunk"},
                     {"model", "fake-model"},
                     {"choices", Json::array({Json{{"index", 0},
                                                   {"delta", Json{{"reasoning_content", piece}}},
                                                   {"finish_reason", nullptr}}})}};
    steps.push_back(BodyStep{BodyStep::Kind::Bytes, kelvo_fake_model_server::sse_frame(kelvo_base::to_json_string(chunk))});
  }
  steps.insert(steps.end(), response.body.begin() + 1, response.body.end());
  response.body = std::move(steps);
  return response;
}

// The same for reasoning: streamed in pieces of a few bytes (its heading,
// wide and combining characters, blank lines, a word wider than the
// window), the thinking block ends as the same reasoning sent whole.
TEST_F(TuiLongSessionTmuxTest, ReasoningStreamedInSmallPiecesEndsAsTheReasoningSentWhole) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  const std::string reasoning = "**Weighing the parser fix**\n\nThe parser drops the last field 漢字 e\u0301 when a "
                                "line ends early; " + answer_words(0, 25) + "\n\n\n" + std::string(130, 'w') +
                                "\n- check\tthe tests\nthen\nfix\nit";
  FakeModelServer server;
  server.enqueue(reasoning_then_answer(small_pieces(reasoning, 3), "done first.", std::chrono::milliseconds(20)));
  server.enqueue(reasoning_then_answer({reasoning}, "done second.", std::chrono::milliseconds(0)));
  use_fake_provider(server.base_url());
  start({});
  ASSERT_TRUE(started()) << screen();
  ASSERT_NO_FATAL_FAILURE(resize(100, 60));

  // Only the newest reasoning is drawn: each turn's block is read once its
  // turn is over, from below its prompt's block to the answer.
  const auto thinking_rows = [&](const std::string& prompt, const std::string& answer) {
    EXPECT_TRUE(eventually([&] {
      const std::string now = screen();
      return now.find(answer) != std::string::npos && now.rfind("Turn completed") > now.find(answer);
    })) << screen();
    const auto lines = screen_lines(screen());
    std::size_t at = 0;
    while (at < lines.size() && lines[at].find("❯ " + prompt) == std::string::npos) ++at;
    std::vector<std::string> rows;
    for (at += 2; at < lines.size() && lines[at].find(answer) == std::string::npos; ++at) rows.push_back(lines[at]);
    return rows;
  };
  type("first");
  keys("Enter");
  const auto streamed = thinking_rows("first", "done first.");
  type("second");
  keys("Enter");
  const auto whole = thinking_rows("second", "done second.");
  EXPECT_EQ(streamed, whole) << screen();
  EXPECT_GT(streamed.size(), 8u) << screen();
  EXPECT_NE(screen().find(std::string(90, 'w')), std::string::npos) << screen();

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

// Typed at the user's shell prompt in a tmux pane, `kelvo` runs as that
// shell's child: Shift+Enter still starts a new line, and on exit the shell
// is still there below the resume hint, ready for the next command.
TEST_F(TuiLongSessionTmuxTest, StartedFromTheShellInsideTmuxTheShellOutlivesTheProgram) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  std::ofstream(root_ / "kelvo.sh") << "cd " << shell_quoted((root_ / "work").string()) << " && " << user_env()
                                    << " TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" "
                                    << shell_quoted(kelvo_program_path()) << "\n";
  tmux("new-session -d -s ui -x 100 -y 30 " +
       shell_quoted("env -i HOME=" + shell_quoted((root_ / "home").string()) +
                    " PATH=/usr/bin:/bin TERM=xterm-256color TMUX=\"$TMUX\" TMUX_PANE=\"$TMUX_PANE\" PS1='shell$ ' sh") +
       " \\; set-option -g remain-on-exit on");
  ASSERT_TRUE(shows("shell$")) << screen();
  const std::string shell_pid = pane("#{pane_pid}");
  type("sh " + shell_quoted((root_ / "kelvo.sh").string()));
  keys("Enter");
  ASSERT_TRUE(started()) << screen();

  type("first line");
  keys("S-Enter");
  type("second line");
  ASSERT_TRUE(eventually([&] {
    const std::string now = screen();
    const std::size_t first = now.find("▌ first line");
    return first != std::string::npos && now.find("▌ second line", first) != std::string::npos;
  })) << screen();
  keys("Enter");
  ASSERT_TRUE(shows("hello from kelvo")) << screen();

  keys("C-d");
  ASSERT_TRUE(shows("Resume: kelvo resume")) << screen();
  EXPECT_EQ(pane("#{pane_dead} #{pane_pid}"), "0 " + shell_pid);
  type("echo alive-$((40+2))");
  keys("Enter");
  EXPECT_TRUE(shows("alive-42")) << screen();
  EXPECT_TRUE(shows("Resume: kelvo resume")) << screen();
  // tmux's own setting is back to what it was before the program ran.
  EXPECT_EQ(tmux("show-options -sv extended-keys"), "off");
}

// A turn's checklist guard asks the model to go on ("Unfinished todos: …")
// and the thread keeps that message; resumed, it is the system's words.
TEST_F(TuiLongSessionTmuxTest, AResumedThreadShowsTheTurnGuardsPromptsAsTheSystems) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  FakeModelServer server;
  use_fake_provider(server.base_url());
  server.enqueue(chat_completions_tool_call(
      "call_plan", "update_plan",
      Json{{"plan", Json::array({Json{{"step", "write the parser"}, {"status", "pending"}}})}}));
  server.enqueue(chat_completions_text("first stop"));
  server.enqueue(chat_completions_text("second stop"));
  server.enqueue(chat_completions_text("third stop"));
  auto options = kelvo_program_options({"exec", "plan the parser"}, root_ / "work",
                                       {{"HOME", (root_ / "home").string()},
                                        {"KELVO_CONFIG_DIR", (root_ / "config").string()},
                                        {"KELVO_DATA_DIR", (root_ / "config").string()}});
  kelvo_base::Runtime runtime{{.worker_threads = 2}};
  auto output = runtime.block_on(kelvo_base::run_process(options, std::chrono::seconds(120), ""));
  ASSERT_EQ(output.status.code, 0) << output.stderr_bytes;
  std::string id;
  for (const auto& entry : fs::directory_iterator(root_ / "config" / "threads")) {
    if (fs::exists(entry.path() / "metadata.json")) id = entry.path().filename().string();
  }
  ASSERT_FALSE(id.empty());

  start({"resume", id});
  ASSERT_NO_FATAL_FAILURE(resize(160, 45));
  ASSERT_TRUE(shows("third stop")) << screen();
  const std::string now = screen();
  EXPECT_NE(now.find("▌ ❯ plan the parser"), std::string::npos) << now;
  EXPECT_NE(now.find("    Unfinished todos: the latest checklist"), std::string::npos) << now;
  EXPECT_EQ(now.find("❯ Unfinished todos"), std::string::npos) << now;

  keys("C-d");
  ASSERT_TRUE(exited()) << screen();
}

#else

TEST(TuiLongSessionTmux, NeedsTheProgram) { GTEST_SKIP() << "the kelvo program is not part of this build"; }

#endif

}  // namespace
