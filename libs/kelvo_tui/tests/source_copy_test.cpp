// Source copy mode: fenced blocks, targets and their selection as answers
// change, its keys, its overlay, and the mode in the application.
#include "kelvo_tui/app/source_copy.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_tui/app/frame/source_copy.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/state.hpp"
#include "key_support.hpp"
#include "scripted_client.hpp"

namespace {

using kelvo_term::KeyCode;
using kelvo_term::KeyEvent;
using kelvo_term::Rect;
using kelvo_tui::app::CopyTarget;
using kelvo_tui::app::FencedBlock;
using kelvo_tui::app::SourceCopyKeyResult;
using kelvo_tui::app::SourceCopyMode;
using kelvo_tui::app::TuiApp;
namespace source_copy = kelvo_tui::app::source_copy;

// Cuts each block out of the original text by its byte offsets and puts the language before it,
// with "-" where there is none. Comparing these strings therefore checks content_start and
// content_end as well as the language.
std::vector<std::string> block_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const FencedBlock& b : source_copy::fenced_blocks(text)) {
    out.push_back(b.language.value_or("-") + ":" + std::string(text.substr(b.content_start, b.content_end - b.content_start)));
  }
  return out;
}

TEST(FencedBlocks, FollowTheFenceRules) {
  using V = std::vector<std::string>;
  // Each entry in blocks is "language:content" as block_texts builds it, and an empty list means
  // no fence was recognised.
  struct Case {
    const char* name;
    std::string text;
    V blocks;
  };
  // A closer needs the opener's character, at least its length and nothing after it. In the tilde
  // case "```" and "~~" therefore stay in the content, and the longer "~~~~" ends it. Three
  // leading blanks still allow a fence, four or a tab do not. A block with no closer runs to the
  // end of the text, so a fence on the last line gives an empty block rather than none.
  const Case cases[] = {
      {"two blocks", "intro\n```rust extra\nfn a() {}\n```\ntext\n~~~\nplain\n~~~\n", {"rust:fn a() {}\n", "-:plain\n"}},
      {"tilde closes only with tildes", "~~~\n```\nx\n~~\n~~~~\n", {"-:```\nx\n~~\n"}},
      {"backtick in backtick info is not a fence", "``` a`b\nx\n~~~ `js\ny\n~~~", {"`js:y\n"}},
      {"four blanks or a tab are no indent", "    ```\nx\n\t```\n   ```py\ny\n   ```", {"py:y\n"}},
      {"a closer with text after it does not close", "```\na\n``` no\nb\n```\n", {"-:a\n``` no\nb\n"}},
      {"opened on the last line", "text\n```", {"-:"}},
      {"never closed", "```sh\nls\nmore", {"sh:ls\nmore"}},
      {"empty block", "```\n```\n", {"-:"}},
      {"carriage returns break lines", "```c\r\nint x;\r\n```\r\n", {"c:int x;\r\n"}},
      {"short fence is text", "``\nx\n``", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(block_texts(c.text), c.blocks) << c.name;
}

TEST(SourceLines, CutAndMadePrintable) {
  using V = std::vector<std::string_view>;
  // "\r\n" counts as one break and a lone "\r" as a break too. The blank line between "c" and "d"
  // is kept, but the final newline adds no empty line after "d".
  EXPECT_EQ(source_copy::source_lines("a\r\nb\rc\n\nd\n"), (V{"a", "b", "c", "", "d"}));
  EXPECT_TRUE(source_copy::source_lines("").empty());
  // A tab turns into four blanks, while the escape byte and the two-byte control U+0085 each turn
  // into one U+FFFD. The last character, also two bytes long, passes unchanged, so the replacement
  // works on characters and not on bytes.
  EXPECT_EQ(source_copy::preview_lines("\tx\x1b[1m\xc2\x85y é"),
            std::vector<std::string>{"    x\xEF\xBF\xBD[1m\xEF\xBF\xBDy é"});
}

KeyEvent key(KeyCode::Kind kind) { return kelvo_term::key(KeyCode::of(kind)); }
using kelvo_tui::testing::ch;

// As a message this yields three targets: the whole text, the "py" block and a block without a
// language.
const std::string kTwoBlocks = "see\n```py\nprint(1)\n```\nand\n```\nraw\n```\n";

TEST(SourceCopyModeTargets, SelectionFollowsTheAnswers) {
  SourceCopyMode mode;
  // Four targets come out of this: message 1 whole at position 0, message 3 whole at 1, and its
  // two blocks at 2 and 3.
  mode.sync({{1, "first answer"}, {2, ""}, {3, kTwoBlocks}});
  ASSERT_EQ(mode.targets().size(), 4u);  // empty messages are left out
  EXPECT_EQ(mode.targets()[2].kind, CopyTarget::Kind::Block);
  // The index counts only messages that are kept, so the message with id 3 has index 1 and is
  // labelled "Response 2".
  EXPECT_EQ(mode.targets()[2].message_index, 1u);
  // Opening selects the latest answer whole.
  EXPECT_EQ(mode.selected_position(), 1u);
  EXPECT_EQ(mode.selected_label(), "Response 2 - original Markdown");
  EXPECT_EQ(mode.selected_text(), kTwoBlocks);

  mode.move_selection(1);
  EXPECT_EQ(mode.selected_label(), "Response 2 - py source");
  EXPECT_EQ(mode.selected_text(), "print(1)\n");
  mode.move_selection(1);
  // A block without a language is labelled "code".
  EXPECT_EQ(mode.selected_label(), "Response 2 - code source");
  mode.move_selection(5);  // no wrap at the end
  EXPECT_EQ(mode.selected_position(), 3u);

  // The answer keeps streaming: the block at the same offset stays selected.
  mode.move_selection(-1);
  // Text added at the end leaves the earlier offsets as they were. Message 3 is matched by its id,
  // and dropping the empty message 2 from the list changes nothing.
  mode.sync({{1, "first answer"}, {3, kTwoBlocks + "more\n"}});
  EXPECT_EQ(mode.selected_text(), "print(1)\n");
  // Its fence moved: the whole message is selected instead.
  mode.sync({{1, "first answer"}, {3, "now\n" + kTwoBlocks}});
  // The four bytes of "now\n" push every fence along, so no block sits at the remembered offset,
  // though the same "py" block still exists.
  EXPECT_EQ(mode.selected_label(), "Response 2 - original Markdown");
  // The message is gone: the latest answer.
  mode.sync({{1, "first answer"}});
  EXPECT_EQ(mode.selected_label(), "Response 1 - original Markdown");
  mode.sync({});
  EXPECT_EQ(mode.selected_label(), "No response selected");
  // With no targets there is no text at all, which callers can tell apart from an empty block.
  EXPECT_FALSE(mode.selected_text());
}

TEST(SourceCopyModeTargets, Keys) {
  SourceCopyMode mode;
  mode.sync({{1, "one"}, {2, kTwoBlocks}});
  // Set by hand to show that the next handled key clears an old error.
  mode.error_line = "Clipboard copy failed: x";
  EXPECT_EQ(mode.handle_key(ch('g')), SourceCopyKeyResult::Continue);
  EXPECT_EQ(mode.selected_position(), 0u);
  EXPECT_FALSE(mode.error_line);
  mode.handle_key(key(KeyCode::Kind::Up));  // no wrap at the start
  EXPECT_EQ(mode.selected_position(), 0u);
  // Tab moves on from 0 to 1 and "j" from 1 to 2, so both step forward by one target.
  mode.handle_key(key(KeyCode::Kind::Tab));
  mode.handle_key(ch('j'));
  EXPECT_EQ(mode.selected_position(), 2u);
  mode.handle_key(ch('G'));
  EXPECT_EQ(mode.selected_position(), 3u);
  mode.handle_key(key(KeyCode::Kind::BackTab));
  EXPECT_EQ(mode.selected_position(), 2u);
  mode.handle_key(key(KeyCode::Kind::PageDown));
  mode.handle_key(key(KeyCode::Kind::PageDown));
  mode.handle_key(key(KeyCode::Kind::PageUp));
  // Two pages down and one up leave a single step, which is ten rows.
  EXPECT_EQ(mode.preview_scroll, 10);
  EXPECT_EQ(mode.handle_key(key(KeyCode::Kind::Enter)), SourceCopyKeyResult::Copy);
  EXPECT_EQ(mode.handle_key(ch('y')), SourceCopyKeyResult::Copy);
  // Some terminals report key releases as well as presses. A release must do nothing, or one
  // stroke would act twice.
  KeyEvent release = ch('q');
  release.kind = kelvo_term::KeyEventKind::Release;
  EXPECT_EQ(mode.handle_key(release), SourceCopyKeyResult::Continue);

  mode.copying = true;  // only closing works while a copy runs
  EXPECT_EQ(mode.handle_key(key(KeyCode::Kind::Enter)), SourceCopyKeyResult::Continue);
  mode.handle_key(ch('g'));
  EXPECT_EQ(mode.selected_position(), 2u);
  EXPECT_EQ(mode.handle_key(ch('q', kelvo_term::kAlt)), SourceCopyKeyResult::Close);
  EXPECT_EQ(mode.handle_key(ch('c', kelvo_term::kControl)), SourceCopyKeyResult::Close);
  EXPECT_EQ(mode.handle_key(key(KeyCode::Kind::Esc)), SourceCopyKeyResult::Close);
}

TEST(SourceCopyOverlay, BoxAndPreviewRows) {
  // A margin of two cells on every side turns 10x6 into 6x2. In the large area the size stops at
  // 120x32 and the box is centred: (200-120)/2 = 40 and (50-32)/2 = 9. An area smaller than the
  // margins still gets a 1x1 box inside it.
  EXPECT_EQ(source_copy::overlay_rect(Rect{0, 0, 10, 6}), (Rect{2, 2, 6, 2}));
  EXPECT_EQ(source_copy::overlay_rect(Rect{0, 0, 200, 50}), (Rect{40, 9, 120, 32}));
  EXPECT_EQ(source_copy::overlay_rect(Rect{3, 1, 2, 1}), (Rect{3, 1, 1, 1}));

  // At width 100 the 250 letters fill rows of 100, 100 and 50. The blank line keeps its own row
  // and the last line takes the fifth.
  const std::vector<std::string> rows = source_copy::preview_rows(std::string(250, 'x') + "\n\n漢字", 100);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].size(), 100u);
  EXPECT_EQ(rows[2].size(), 50u);
  EXPECT_EQ(rows[3], "");
  // Each of these characters is two columns wide, so neither fits in one column. Each still gets a
  // row, so no text is lost and the wrapping moves forward.
  EXPECT_EQ(source_copy::preview_rows("漢字", 1), (std::vector<std::string>{"漢", "字"}));
}

std::vector<std::string> rows_of(const kelvo_term::Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Looks within single rows, so text that wraps onto a second row is not found.
bool shows(const std::vector<std::string>& rows, std::string_view text) {
  for (const std::string& row : rows) {
    if (row.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(SourceCopyOverlay, DrawsTheExactSourceWithoutItsControls) {
  SourceCopyMode mode;
  // The id is 7, yet the label below says "Response 1", because the number comes from the position
  // among the answers.
  mode.sync({{7, "intro\n```go\n\tfmt.Println(\"\x1b\")\n```\n"}});
  mode.move_selection(1);
  kelvo_term::Buffer buf(Rect{0, 0, 60, 14});
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  source_copy::render_source_copy_mode(buf, buf.area(), mode, theme);
  const std::vector<std::string> rows = rows_of(buf);
  EXPECT_TRUE(shows(rows, " Copy source 2/2 "));
  EXPECT_TRUE(shows(rows, "Response 1 - go source"));
  EXPECT_TRUE(shows(rows, "    fmt.Println(\"\xEF\xBF\xBD\")"));
  EXPECT_TRUE(shows(rows, "Original source; display wrapping is not copied."));
  EXPECT_FALSE(shows(rows, "```"));
  // The copy still takes the tab and the escape character.
  EXPECT_EQ(mode.selected_text(), "\tfmt.Println(\"\x1b\")\n");

  mode.error_line = "Clipboard copy failed: no clipboard command available";
  // A fresh buffer keeps cells of the first drawing from satisfying the check below.
  buf = kelvo_term::Buffer(Rect{0, 0, 60, 14});
  source_copy::render_source_copy_mode(buf, buf.area(), mode, theme);
  // Only the start of the message is looked for, so the check does not depend on the box being
  // wide enough for its end.
  EXPECT_TRUE(shows(rows_of(buf), "Clipboard copy failed: no clipboard"));
}

// --- in the application

std::unique_ptr<TuiApp> new_thread_app(kelvo_base::Runtime& runtime) {
  auto client = std::make_shared<kelvo_tui::testing::ScriptedClient>();
  kelvo_protocol::WorkspaceCreateResult workspace;
  workspace.workspace.id = "ws";
  workspace.workspace.default_root_id = "root";
  // Replies are stored under the method name and must be in place before start_in_project runs,
  // since block_on carries the startup through to its end.
  client->results["workspace/create"] = kelvo_base::to_json(workspace);
  kelvo_protocol::ThreadStartResult thread;
  thread.thread.id = "thread-main";
  thread.thread.cwd = "/work";
  thread.model = "mock-model";
  client->results["thread/start"] = kelvo_base::to_json(thread);
  return runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                   kelvo_tui::app::tui_startup::New{}, nullptr));
}

TEST(SourceCopyInTheApp, OpensOnlyWithAnAnswerAndTakesEveryKey) {
  kelvo_base::Runtime runtime;
  std::unique_ptr<TuiApp> app = new_thread_app(runtime);
  // Runs the handler to completion, so the state can be checked right after each key.
  const auto press = [&](KeyEvent k) { return runtime.block_on(app->handle_key_event(k)); };

  // An assistant entry without text does not count as an answer, so opening is refused with a
  // notice.
  app->timeline.push_assistant_delta_streaming("");
  app->begin_source_copy();
  EXPECT_FALSE(app->source_copy_active());
  EXPECT_EQ(app->recent_events.back(), "No assistant response to copy yet.");

  app->timeline.restore_assistant("answer one", std::nullopt, std::nullopt);
  // "/copy" and Enter open it, leaving the composer empty.
  for (char c : std::string("/copy")) press(ch(static_cast<char32_t>(c)));
  press(key(KeyCode::Kind::Enter));
  EXPECT_TRUE(app->source_copy_active());
  EXPECT_EQ(app->composer.text(), "");
  // The refused attempt above was not counted; only the successful opening was.
  EXPECT_EQ(app->source_copy.generation, 1u);

  // Keys go to the mode, not the composer.
  press(ch('x'));
  EXPECT_EQ(app->composer.text(), "");
  kelvo_term::Buffer buf(Rect{0, 0, 80, 24});
  kelvo_term::Frame frame(buf, buf.area());
  app->render(frame);
  EXPECT_TRUE(shows(rows_of(buf), "Response 1 - original Markdown"));
  press(key(KeyCode::Kind::Esc));
  EXPECT_FALSE(app->source_copy.mode);
  EXPECT_FALSE(app->confirm_dialog) << "Esc only closed the mode";

  // A copy still running keeps the mode from opening.
  app->begin_source_copy();
  ASSERT_TRUE(app->source_copy_active());
  // Filling job marks a copy as running without starting one.
  app->source_copy.job.emplace();
  press(ch('y'));
  EXPECT_FALSE(app->source_copy.mode->copying) << "no copy can start behind a running one";
  // Closing the mode leaves job in place, which is why the next opening is refused.
  press(key(KeyCode::Kind::Esc));
  app->begin_source_copy();
  EXPECT_FALSE(app->source_copy.mode);
  EXPECT_EQ(app->recent_events.back(), "A clipboard copy is still in progress.");
  app->source_copy.job.reset();

  // Another thread targeted: the mode is dropped and the key goes on.
  app->begin_source_copy();
  app->roadmap = kelvo_tui::app::RoadmapModeState{};
  app->roadmap->focused_thread_id = "thread-other";
  // The mode object still exists here but counts as inactive, because the targeted thread is no
  // longer the one it was opened for.
  EXPECT_FALSE(app->source_copy_active());
  // False tells the caller that the key was not used, and the same call discards the stale mode.
  // The thread field keeps the id from the last opening.
  EXPECT_FALSE(app->handle_source_copy_key(ch('j')));
  EXPECT_FALSE(app->source_copy.mode);
  EXPECT_EQ(app->source_copy.thread, "thread-main");
}

}  // namespace
