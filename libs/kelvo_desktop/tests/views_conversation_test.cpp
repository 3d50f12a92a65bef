// The conversation column on the offscreen platform, fed scripted views: the
// user's bubble at the end of the reading column, the answer's markdown as
// the text assistive technology reads, tool rows that open and close, the
// list following a growing transcript, and the composer's caret and input
// method composition.
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/markdown/markdown.hpp"
#include "kelvo_desktop/markdown/parts.hpp"
#include "kelvo_desktop/tests/fakes.hpp"
#include "kelvo_desktop/tool_rows/details.hpp"
#include "kelvo_desktop/views/workspace_view.hpp"
#include "kelvo_ui/qt/text_system.hpp"
#include "kelvo_ui/testing/offscreen_app.hpp"


namespace kelvo_desktop_test {
namespace {

namespace ui = kelvo_ui;
namespace conv = kelvo_desktop::conversation;
using kelvo_desktop::views::WorkspaceView;

// Qt's fonts and text layout need a QGuiApplication, so the fixture calls this before it creates
// the Qt text system.
QGuiApplication& app() { return kelvo_ui::testing::offscreen_app("kelvo_desktop_views_tests"); }

// A finished command call. The rows phrase a done "Run" with its subject in the past tense, so
// subject "ls" is looked for as "Ran ls".
conv::ToolCall command(std::string id, std::string subject, std::string output) {
  conv::ToolCall c;
  c.id = std::move(id);
  c.title = "Run";
  c.subject = std::move(subject);
  c.output = std::move(output);
  c.is_command = true;
  c.status = conv::ToolStatus::Done;
  return c;
}

// Publishes hand-made session snapshots to one tab and reads back what the view drew. Data goes in
// through `show` or `apply_view`. Requests come out in the fake attacher's log for that tab.
// Nothing answers them: a request changes the screen further only when the test publishes another
// view.
class ConversationViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app();
    std::filesystem::create_directories(dir.path() / "proj");
    WorkspaceStart st{target::Local{(dir.path() / "proj").string()}, dir.path() / "state", {}, 1080};
    ws = std::make_unique<Workspace>(std::move(st), SavedSession{}, attacher, sink, err);
    view = std::make_unique<WorkspaceView>(*ws);
    // Unlike the chrome tests, this uses Qt's real text system, so widths and wrapping follow the
    // installed fonts. That is why positions are mostly compared with a tolerance or against other
    // bounds.
    window = std::make_shared<ui::Window>(std::make_shared<ui::qt::QtTextSystem>(), executor);
    window->set_size({1080, 720});
    window->set_render([this](ui::Window& w) { return view->render(w); });
    view->focus().focus(*window);
    // Kept because snapshots, logs and several element ids are addressed by the tab's number.
    tab = ws->active_tab;
  }
  // Replaces the tab's whole snapshot; nothing from an earlier call is merged in. The messages are
  // taken by value, so a test can keep appending to its own vector and show it again. `cursor` is
  // the session's row and column in the draft.
  void show(std::vector<conv::SharedMessage> messages, std::string composer = "", std::pair<std::uint64_t, std::uint64_t> cursor = {0, 0},
            bool working = false) {
    auto v = std::make_shared<TabView>();
    // The same thread id each time makes successive snapshots updates of one thread, which the
    // tests on scrolling and following depend on.
    v->thread_id = "t1";
    v->backend = "kelvo";
    v->title = "Thread";
    v->messages = std::move(messages);
    v->items = v->messages.size();
    v->composer = std::move(composer);
    v->composer_cursor = cursor;
    v->working = working;
    v->status = working ? "Working" : "Ready";
    ws->apply_view(tab, v);
    window->refresh();
    window->draw();
    // Lists settle their measurements over a frame.
    window->refresh();
    window->draw();
  }
  // Like an assertion that can return a value: a missing id is recorded as a failure and gives an
  // empty box at 0,0, so look at the first failure when several follow.
  ui::Bounds bounds(const ui::ElementId& id) const {
    auto b = window->bounds_of_id(id);
    EXPECT_TRUE(b.has_value()) << id.to_string();
    return b.value_or(ui::Bounds{});
  }
  std::string text() const { return window->accessibility_tree().all_text(); }

  kelvo_base::testing::TempDir dir;
  std::shared_ptr<ui::FakeClock> clock = std::make_shared<ui::FakeClock>();
  std::shared_ptr<ui::UiExecutor> executor = std::make_shared<ui::UiExecutor>(clock);
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  std::unique_ptr<Workspace> ws;
  std::unique_ptr<WorkspaceView> view;
  std::shared_ptr<ui::Window> window;
  std::uint64_t tab = 0;
};

TEST_F(ConversationViewTest, RowsShowTheBubbleTheMarkdownAndTheirHeaders) {
  show({message("You", "make it so"),
        message("Kelvo", "Done: **bold** and [docs](https://example.com).\n\n1. one\n2. two\n\n```sh\nls -l\n```\n"),
        message("System", "Model switched")});
  const std::string all = text();
  EXPECT_NE(all.find("make it so"), std::string::npos) << all;
  // The link's address is not read out. Its label is followed by a narrow no-break space, the
  // arrow U+2197 and the selector U+FE0E, which asks for the arrow's text form instead of an
  // emoji.
  EXPECT_NE(all.find("Done: bold and docs\u202F\u2197\uFE0E."), std::string::npos) << all;
  EXPECT_EQ(all.find("**"), std::string::npos) << all;
  EXPECT_NE(all.find("ls -l"), std::string::npos) << all;
  EXPECT_NE(all.find("1."), std::string::npos) << all;
  // "System" rows carry their role; the assistant's rows do not.
  EXPECT_NE(all.find("System"), std::string::npos) << all;
  EXPECT_EQ(all.find("Kelvo\n"), std::string::npos) << all;

  // The user's words sit at the end of the reading column, which is centred.
  const ui::Bounds pane = bounds(ui::ElementId("pane", tab));
  const ui::Bounds said = bounds(ui::ElementId("message", 0));
  // The bubble begins right of the pane's middle, so it is set against the end of the column and
  // not at its start.
  EXPECT_GT(said.origin.x, pane.origin.x + pane.size.width / 2);
  const ui::Bounds answer = bounds(ui::ElementId("markdown", 1));
  EXPECT_LE(answer.size.width, 736.0F);
  // The reading column is at most 736 px wide, and its centre is expected about 15 px left of the
  // pane's centre, with 20 px allowed either way.
  EXPECT_NEAR(answer.origin.x + answer.size.width / 2, pane.origin.x + pane.size.width / 2 - 15, 20.0F);
}

TEST_F(ConversationViewTest, ToolGroupsOpenOnClickAndShowTheirCalls) {
  show({message("You", "list"), message("Tool", "", {command("c1", "ls", "a.txt"), command("c2", "pwd", "/proj")})});
  // Neighbouring commands are summed up in one closed row. Its id is taken from the first call,
  // hence "group/c1" for c1 and c2.
  EXPECT_NE(text().find("Ran 2 commands"), std::string::npos) << text();
  EXPECT_EQ(text().find("Ran ls"), std::string::npos) << text();
  const ui::Bounds trigger = bounds(ui::ElementId("group/c1"));
  const ui::Point p{trigger.origin.x + 20, trigger.origin.y + trigger.size.height / 2};
  window->dispatch_mouse_move({p, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
  // The first draw builds the opened rows and the second lets the list settle on their measured
  // heights.
  window->draw();
  window->draw();
  EXPECT_NE(text().find("Ran ls"), std::string::npos) << text();
  EXPECT_NE(text().find("Ran pwd"), std::string::npos) << text();
}

TEST_F(ConversationViewTest, AnOpenCallListsItsInputFieldsShowsRawOnAskAndCopiesItsOutput) {
  auto clipboard = std::make_shared<ui::MemoryClipboard>();
  window->set_clipboard(clipboard);
  conv::ToolCall read;
  read.id = "r1";
  read.title = "Read";
  read.subject = "notes.txt";
  // The value is raw JSON text. Opened, the call lists its keys as labelled fields, and the raw
  // view prints the same text in an indented form.
  read.input = R"({"path":"notes.txt","line_limit":20})";
  read.output = "hello from the notes";
  read.status = conv::ToolStatus::Done;
  show({message("You", "read"), message("Tool", "", {read})});
  // Presses 4 px inside the left edge, which hits a row's trigger whatever its width, and then
  // draws twice so that a row that opened is measured.
  auto click = [&](const ui::ElementId& id) {
    const ui::Bounds b = bounds(id);
    const ui::Point p{b.origin.x + 4, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    window->draw();
    window->draw();
  };
  // A single call has no group around it. It starts closed, with its output left out of the tree.
  EXPECT_EQ(text().find("hello from the notes"), std::string::npos) << text();
  click(ui::ElementId("call/r1"));
  std::string all = text();
  EXPECT_NE(all.find("line limit"), std::string::npos) << all;  // the key, "_" shown as a space
  EXPECT_NE(all.find("hello from the notes"), std::string::npos) << all;
  EXPECT_NE(all.find("Show raw input"), std::string::npos) << all;
  EXPECT_EQ(all.find("\"line_limit\": 20"), std::string::npos) << all;
  click(ui::ElementId("raw-input/r1"));
  all = text();
  EXPECT_NE(all.find("\"line_limit\": 20"), std::string::npos) << all;  // pretty-printed
  EXPECT_NE(all.find("Hide raw input"), std::string::npos) << all;
  click(ui::ElementId("copy-output/r1"));
  ASSERT_TRUE(clipboard->read());
  EXPECT_EQ(clipboard->read()->text(), "hello from the notes");

  // An edit shows the session's preview, the full patch on request, and
  // copies the full patch either way.
  conv::ToolCall edit;
  edit.id = "e1";
  edit.title = "Edited a.rs (+1 -1)";
  edit.input = R"({"path":"a.rs","old_string":"old","new_string":"new"})";
  // The preview comes ready from the session and uses the minus sign U+2212. The copied patch
  // below has an ASCII hyphen, so the two texts cannot be mistaken for each other.
  edit.preview_lines = {"a.rs", "\u2212old", "+new"};
  edit.status = conv::ToolStatus::Done;
  show({message("You", "edit"), message("Tool", "", {edit})});
  click(ui::ElementId("call/e1"));
  all = text();
  EXPECT_NE(all.find("+new"), std::string::npos) << all;
  // The hunk mark "@@" belongs to the full patch, so its absence shows that the preview is what is
  // open.
  EXPECT_EQ(all.find("@@"), std::string::npos) << all;
  EXPECT_EQ(all.find("Show raw input"), std::string::npos) << all;  // the patch shows the input
  click(ui::ElementId("copy-patch/e1"));
  // Copied while the preview is still showing: the patch is put together from the input's path,
  // old_string and new_string, so "old" and "new" become the lines "-old" and "+new".
  EXPECT_EQ(clipboard->read()->text(), "*** Update File: a.rs\n@@\n-old\n+new\n");
  click(ui::ElementId("full-patch/e1"));
  all = text();
  EXPECT_NE(all.find("*** Update File: a.rs"), std::string::npos) << all;
  EXPECT_NE(all.find("Show preview"), std::string::npos) << all;
}

TEST_F(ConversationViewTest, AnOpenPictureCallListsItsPicturesInsteadOfItsOutputFields) {
  conv::ToolCall look;
  look.id = "v1";
  look.title = "Viewed image";
  look.subject = "shot.png";
  look.input = R"({"path":"shot.png"})";
  look.output = R"({"width":640,"height":480})";
  look.status = conv::ToolStatus::Done;
  // `message` hands out a pointer to a const message, as snapshots are shared read-only. The cast
  // is used to add the pictures before the row is published, not afterwards.
  auto row = std::const_pointer_cast<conv::Message>(message("Tool", "", {look}));
  // Neither file is created. The tiles and their "Open …" names come from the paths alone, so this
  // test does not depend on decoding a picture.
  row->images = {(dir.path() / "shot.png").string(), (dir.path() / "notes.svg").string()};
  show({message("You", "look"), row});
  const ui::Bounds trigger = bounds(ui::ElementId("call/v1"));
  const ui::Point p{trigger.origin.x + 4, trigger.origin.y + trigger.size.height / 2};
  window->dispatch_mouse_move({p, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
  window->draw();
  window->draw();
  const std::string all = text();
  EXPECT_NE(all.find("shot.png"), std::string::npos) << all;
  // The tree is held in a local variable because `find_by_name` returns a pointer to a node inside
  // it.
  const ui::AccessNode tree = window->accessibility_tree();
  EXPECT_NE(tree.find_by_name("Open shot.png"), nullptr) << all;
  EXPECT_NE(tree.find_by_name("Open notes.svg"), nullptr) << all;
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("open-result", 1)));
  // The input keeps its fields; the output's fields give way to the pictures.
  EXPECT_NE(all.find("path"), std::string::npos) << all;
  // The output is JSON with a "width" key, which would be listed as a field if the pictures did
  // not take its place.
  EXPECT_EQ(all.find("width"), std::string::npos) << all;
  EXPECT_NE(all.find("Show raw output"), std::string::npos) << all;
  // Opened, the raw output shows and the toggle still reads "Show".
  const ui::Bounds toggle = bounds(ui::ElementId(kelvo_desktop::tool_rows::details::raw_key("output", "v1")));
  // The toggle's key comes from the same `raw_key` helper the view's rows use, so the test does
  // not spell out its form.
  const ui::Point q{toggle.origin.x + toggle.size.width / 2, toggle.origin.y + toggle.size.height / 2};
  window->dispatch_mouse_move({q, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, q, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, q, {}, 1});
  window->draw();
  window->draw();
  const std::string opened = text();
  EXPECT_NE(opened.find("\"width\": 640"), std::string::npos) << opened;
  EXPECT_NE(opened.find("Show raw output"), std::string::npos) << opened;
  EXPECT_EQ(opened.find("Hide raw output"), std::string::npos) << opened;
}

TEST_F(ConversationViewTest, AFinishedTurnFoldsItsProgressIntoOneButton) {
  auto prompt = message("You", "fix it");
  auto mutable_prompt = std::const_pointer_cast<conv::Message>(prompt);
  // Marks the message as a prompt that starts a new turn, which gives the fold its beginning.
  mutable_prompt->prompt_key = conv::prompt_key::New{};
  auto answer = std::const_pointer_cast<conv::Message>(message("Kelvo", "All fixed."));
  // The 75 is the turn's duration in seconds: 75 = 60 + 15, shown as "1m 15s".
  answer->completion = conv::Completion{std::nullopt, 75, 0};
  // Between the prompt and the final answer stand a tool row and an interim reply. Those two are
  // the progress that folds away, while the answer with the completion stays visible.
  show({prompt, message("Tool", "", {command("c1", "make", "ok")}), message("Kelvo", "halfway there"), answer,
        message("Turn", "")});
  EXPECT_NE(text().find("Worked for 1m 15s"), std::string::npos) << text();
  EXPECT_NE(text().find("All fixed."), std::string::npos) << text();
  EXPECT_EQ(text().find("halfway there"), std::string::npos) << text();
  // The button is numbered after the row of the final answer: prompt 0, tool 1, interim reply 2,
  // answer 3.
  const ui::Bounds button = bounds(ui::ElementId("turn-progress", 3));
  const ui::Point p{button.origin.x + button.size.width / 2, button.origin.y + button.size.height / 2};
  window->dispatch_mouse_move({p, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
  window->draw();
  window->draw();
  EXPECT_NE(text().find("halfway there"), std::string::npos) << text();
  EXPECT_NE(text().find("Ran make"), std::string::npos) << text();
}

TEST_F(ConversationViewTest, TheListFollowsAGrowingTranscript) {
  std::vector<conv::SharedMessage> messages;
  // Sixty short messages are far more than a window 720 px high can show, so whether the list sits
  // at its end can be told from which lines are in the tree.
  for (int i = 0; i < 60; ++i) messages.push_back(message(i % 2 ? "Kelvo" : "You", "line " + std::to_string(i)));
  show(messages);
  EXPECT_NE(text().find("line 59"), std::string::npos);
  EXPECT_EQ(text().find("line 0\n"), std::string::npos);  // far above the viewport
  messages.push_back(message("Kelvo", "the newest reply"));
  show(messages, "", {0, 0}, true);
  EXPECT_NE(text().find("the newest reply"), std::string::npos) << text();
  EXPECT_NE(text().find("Working"), std::string::npos) << text();
  // Settled, the window asks for no further frame while the turn runs.
  window->draw();
  // A turn in progress must not keep the window redrawing. A view that asked for another frame on
  // every draw would keep the program busy for as long as the turn ran.
  EXPECT_FALSE(window->needs_draw());

  // Scrolled up, a new reply leaves the reader where they are; back at the
  // end, the list follows again.
  const ui::Bounds list = bounds(ui::ElementId("transcript-list", tab));
  const ui::Point inside{list.origin.x + list.size.width / 2, list.origin.y + list.size.height / 2};
  window->dispatch_mouse_move({inside, std::nullopt, {}});
  // Negative y scrolls towards older messages here, positive y towards the end. The event goes to
  // the list because the pointer lies inside it.
  EXPECT_TRUE(window->dispatch_scroll_wheel({inside, {0, -600}, {}}));
  window->draw();
  EXPECT_EQ(text().find("the newest reply"), std::string::npos) << text();
  messages.push_back(message("Kelvo", "an unseen reply"));
  show(messages);
  EXPECT_EQ(text().find("an unseen reply"), std::string::npos) << text();
  // Ten steps of 400 are 4000 px down against the 600 px scrolled up, so the list surely reaches
  // its end, where it stops and takes up following again.
  for (int i = 0; i < 10; ++i) {
    window->dispatch_scroll_wheel({inside, {0, 400}, {}});
    window->draw();
  }
  messages.push_back(message("Kelvo", "followed again"));
  show(messages);
  EXPECT_NE(text().find("followed again"), std::string::npos) << text();
}

TEST_F(ConversationViewTest, ADragSelectsAcrossMessagesAndCtrlCCopiesIt) {
  auto clipboard = std::make_shared<ui::MemoryClipboard>();
  window->set_clipboard(clipboard);
  show({message("You", "make it"), message("Tool", "", {command("c1", "make", "ok")}),
        message("Kelvo", "First para.\n\nSecond para.")});
  const ui::Bounds bubble = bounds(ui::ElementId("message", 0));
  const ui::Bounds answer = bounds(ui::ElementId("markdown", 2));
  // Each paragraph takes the height of its lines: two of them, one gap.
  EXPECT_GE(answer.size.height, 2 * 19.0F + 8);
  const ui::Point from{bubble.origin.x + bubble.size.width / 2, bubble.origin.y + bubble.size.height / 2};
  const ui::Point to{answer.origin.x + answer.size.width - 1, answer.origin.y + answer.size.height - 2};
  const ui::Keystroke ctrl_c{"c", ui::Modifiers{.control = true}, "c"};

  // A click alone selects nothing: Ctrl+C copies nothing, and the session
  // never sees it (its terminal keymap would ask to quit).
  window->dispatch_mouse_move({from, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, from, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, from, {}, 1});
  window->draw();
  const std::size_t sent = attacher.log(tab).inputs.size();
  // The key goes straight to the view. Its result is not checked here; what counts is that neither
  // the clipboard nor the session's inputs changed.
  view->key_down(ctrl_c, *window);
  EXPECT_FALSE(clipboard->read());
  EXPECT_EQ(attacher.log(tab).inputs.size(), sent);

  // Dragged from the middle of the prompt to the end of the answer: the
  // tool row between copies nothing.
  window->dispatch_mouse_down({ui::MouseButton::Left, from, {}, 1});
  // A short move of 3 px comes before the long one, so the drag begins inside the bubble as a real
  // one does, before the pointer leaves it.
  window->dispatch_mouse_move({{from.x + 3, from.y}, ui::MouseButton::Left, {}});
  window->dispatch_mouse_move({to, ui::MouseButton::Left, {}});
  window->dispatch_mouse_up({ui::MouseButton::Left, to, {}, 1});
  window->draw();
  const std::size_t before = attacher.log(tab).inputs.size();
  EXPECT_TRUE(view->key_down(ctrl_c, *window));
  ASSERT_TRUE(clipboard->read());
  const std::string copied = clipboard->read()->text();
  // The blank line between the two paragraphs is copied as one line break, and the command row
  // between the messages adds not even an empty line.
  EXPECT_TRUE(copied.ends_with(" it\nFirst para.\nSecond para.")) << copied;
  // The drag began in the middle of the bubble, so the start of the prompt must be missing. A copy
  // of whole messages would fail here.
  EXPECT_FALSE(copied.starts_with("make it")) << copied;
  EXPECT_EQ(attacher.log(tab).inputs.size(), before);  // never reached the session

  // A new snapshot rebuilds the rows and clears the selection.
  show({message("You", "make it"), message("Kelvo", "changed")});
  // A known text is put on the clipboard first, so that a copy of a stale selection would show by
  // overwriting it.
  clipboard->write(ui::ClipboardItem::from_text("kept"));
  view->key_down(ctrl_c, *window);
  EXPECT_EQ(clipboard->read()->text(), "kept");
}

TEST_F(ConversationViewTest, ALongReplyIsDrawnInPartsThatReadAsOne) {
  auto clipboard = std::make_shared<ui::MemoryClipboard>();
  window->set_clipboard(clipboard);
  // Paragraphs alone: each block one segment, each part three or four paragraphs.
  std::vector<std::string> paragraphs;
  std::string reply;
  for (int i = 0; i < 24; ++i) {
    // Each paragraph has its number and a run of 280 equal letters, the letter changing from one
    // paragraph to the next, so a copied text shows exactly which paragraphs it came from.
    paragraphs.push_back("Paragraph " + std::to_string(i) + ": " + std::string(280, 'a' + static_cast<char>(i % 26)));
    reply += paragraphs.back() + "\n\n";
  }
  // Taller than the fixture's window so that the last two parts, several wrapped paragraphs each,
  // are laid out at the same time.
  window->set_size({1080, 1400});
  show({message("You", "write it all"), message("Kelvo", reply)});
  // The reply is parsed and split here with the library's own functions, so the expected parts
  // follow the splitting rule instead of repeating its limits.
  const auto blocks = kelvo_desktop::markdown::parse(reply, {1, 1, 1, 1});
  const auto parts = kelvo_desktop::markdown::parts::split(blocks);
  // More than three parts guarantee that `parts.size() - 2` does not wrap round and that there are
  // earlier parts out of view.
  ASSERT_GT(parts.size(), 3u);
  // The list follows the end: the last two parts are in view, one gap of the
  // blocks apart, as one message's blocks are.
  const std::size_t k = parts.size() - 2;
  // The id combines the message's row, 1, with the number of the part inside it. With six parts,
  // for example, k is 4 and the two boxes are parts 4 and 5.
  const ui::Bounds a = bounds(ui::ElementId("markdown-1", k));
  const ui::Bounds b = bounds(ui::ElementId("markdown-1", k + 1));
  EXPECT_NEAR(b.origin.y - (a.origin.y + a.size.height), 8.0F, 0.5F);
  EXPECT_FLOAT_EQ(a.origin.x, b.origin.x);

  // A drag over one part copies its paragraphs: its segments carry the
  // message's numbers, not the part's.
  const ui::Point from{a.origin.x + 1, a.origin.y + 2};
  const ui::Point to{a.origin.x + a.size.width - 1, a.origin.y + a.size.height - 2};
  window->dispatch_mouse_move({from, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, from, {}, 1});
  window->dispatch_mouse_move({{from.x + 3, from.y}, ui::MouseButton::Left, {}});
  window->dispatch_mouse_move({to, ui::MouseButton::Left, {}});
  window->dispatch_mouse_up({ui::MouseButton::Left, to, {}, 1});
  window->draw();
  EXPECT_TRUE(view->key_down(ui::Keystroke{"c", ui::Modifiers{.control = true}, "c"}, *window));
  ASSERT_TRUE(clipboard->read());
  std::string expected;
  // Block numbers can index `paragraphs` directly because the reply holds nothing but paragraphs,
  // one block each. A heading or list added to the reply would break that match.
  for (std::size_t i = parts[k].first_block; i < parts[k].end_block; ++i) {
    if (!expected.empty()) expected += "\n";
    expected += paragraphs[i];
  }
  EXPECT_EQ(clipboard->read()->text(), expected);

  // A delta to the end leaves the parts before the last as they were drawn.
  show({message("You", "write it all"), message("Kelvo", reply + " and one more line")});
  // The reply ends in a blank line, so the added text becomes a paragraph of its own at the end,
  // and part k, which lies before the last, keeps its size. Sizes are compared and not positions,
  // since following the end may move the part on the screen.
  EXPECT_EQ(bounds(ui::ElementId("markdown-1", k)).size, a.size);
  EXPECT_NE(text().find("and one more line"), std::string::npos);
}

TEST_F(ConversationViewTest, EachToolbarControlSendsItsRequestToTheTabsSession) {
  // Each case names the button to press, the state that offers it, the inputs expected in order
  // and the buttons that must not be there in that state. The same button may appear twice with
  // different states, such as the microphone with and without a recording.
  const struct {
    const char* button;
    std::optional<std::string> turn;
    bool working;
    std::uint8_t dictation;
    std::vector<TabInput> sent;
    std::vector<const char*> absent;
  } cases[] = {
      {"send", std::nullopt, false, 0, {tab_input::Send{}}, {"steer", "queue", "interrupt"}},
      {"policy", std::nullopt, false, 0, {tab_input::OpenPermissions{}}, {}},
      {"model", std::nullopt, false, 0, {tab_input::OpenEffort{}}, {}},
      {"mic", std::nullopt, false, 0, {tab_input::ToggleDictation{}}, {}},
      {"mic", std::nullopt, false, 1, {tab_input::ToggleDictation{}}, {}},
      {"steer", "turn-1", true, 0, {tab_input::SteerTurn{"turn-1"}}, {"send"}},
      {"queue", "turn-1", true, 0, {tab_input::QueueOrStart{}}, {"send"}},
      // The turn's id not known yet: it can be queued behind, not stopped.
      {"queue", std::nullopt, true, 0, {tab_input::QueueOrStart{}}, {"send", "steer", "interrupt"}},
      // A recording is dropped before the turn is asked to stop.
      {"interrupt", "turn-1", true, 1, {tab_input::CancelDictation{}, tab_input::Interrupt{}}, {"send"}},
  };
  for (const auto& c : cases) {
    // A fresh view for every case, so that no state from the previous one leaks in. The draft is
    // not empty, so there is something to send, steer or queue.
    auto v = std::make_shared<TabView>();
    v->thread_id = "t1";
    v->title = "Thread";
    v->messages = {message("You", "go")};
    v->composer = "draft";
    v->working = c.working;
    v->active_turn = c.turn;
    v->dictation = c.dictation;
    v->policy = "Approve";
    v->model = "fake-model";
    ws->apply_view(tab, v);
    window->refresh();
    window->draw();
    for (const char* gone : c.absent) EXPECT_FALSE(window->bounds_of_id(ui::ElementId(gone))) << c.button << ": " << gone;
    // The log keeps growing across the cases, so its length is noted and just the inputs after it
    // are compared. Comparing the whole tail also catches an extra request, and for "interrupt" it
    // checks the order of the two.
    const std::size_t before = attacher.log(tab).inputs.size();
    const ui::Bounds b = bounds(ui::ElementId(c.button));
    const ui::Point p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    // No draw is needed first: the click handlers hand their inputs to the session while the event
    // is being dispatched.
    const auto& inputs = attacher.log(tab).inputs;
    EXPECT_EQ(std::vector<TabInput>(inputs.begin() + static_cast<std::ptrdiff_t>(before), inputs.end()), c.sent)
        << c.button;
  }
}

TEST_F(ConversationViewTest, ThePolicyChipShowsTheModeAndShrinksToItsIconInANarrowPane) {
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->title = "Thread";
  v->policy = "Accept All";
  v->model = "fake-model";
  // In this state the microphone's place is taken by the words "Transcribing", which are plain
  // text and not a button, so they cannot be pressed.
  v->dictation = 2;
  ws->apply_view(tab, v);
  window->refresh();
  window->draw();
  window->draw();
  // Returns the role by value, since the node belongs to the local copy of the tree and is gone
  // when the lambda returns. Nothing is returned when no node has the name.
  const auto named = [this](std::string_view name) {
    const ui::AccessNode tree = window->accessibility_tree();
    const ui::AccessNode* node = tree.find_by_name(name);
    return node ? std::optional<ui::Role>(node->info.role) : std::nullopt;
  };
  EXPECT_EQ(named("Accept All"), ui::Role::Button);
  EXPECT_EQ(named("Transcribing"), ui::Role::StaticText);
  EXPECT_GT(bounds(ui::ElementId("policy")).size.width, 60.0F);

  // A window this narrow leaves the chip its shield alone; its name stays
  // with assistive technology.
  window->set_size({420, 720});
  // The chip's form depends on the width its row was given, so a few frames are drawn until the
  // narrow layout has settled.
  for (int i = 0; i < 3; ++i) {
    window->refresh();
    window->draw();
  }
  // 30 px leaves room for the icon alone, against more than 60 with the label. The button keeps
  // its accessible name in both forms.
  EXPECT_FLOAT_EQ(bounds(ui::ElementId("policy")).size.width, 30.0F);
  EXPECT_EQ(named("Accept All"), ui::Role::Button);

  // While the session's panel takes the input the row offers nothing.
  auto asking = std::make_shared<TabView>(*v);
  asking->panel = Panel{};
  asking->panel->title = "Run `ls`?";
  ws->apply_view(tab, asking);
  window->refresh();
  window->draw();
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("policy")).has_value());
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("send")).has_value());
}

TEST_F(ConversationViewTest, QueuedMessagesStackAboveTheComposerAndSendTheirRequests) {
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->backend = "kelvo";
  v->title = "Thread";
  v->messages = {message("You", "slow job")};
  v->working = true;
  v->status = "Working";
  v->active_turn = "turn-1";
  // A queued message has an id of its own, 7 and 9 here. The rows' element ids and the requests
  // use that number and not the position, so they still mean the same message after the queue
  // changes.
  v->queue = {{7, "next:\n  run   the tests", std::nullopt}, {9, "then ship it", std::nullopt}};
  v->queued = 2;
  ws->apply_view(tab, v);
  window->refresh();
  window->draw();
  window->draw();
  const std::string all = text();
  const ui::Bounds stack = bounds(ui::ElementId("queued-followups"));
  const ui::Bounds composer = bounds(ui::ElementId("composer"));
  EXPECT_LE(stack.origin.y + stack.size.height, composer.origin.y + 1);  // right above the composer
  // Each run of white space, line breaks included, is shown as one space: "next:\n  run   the
  // tests" reads "next: run the tests". The queued text itself is not changed by this.
  EXPECT_NE(all.find("next: run the tests"), std::string::npos) << all;  // one line
  EXPECT_NE(all.find("then ship it"), std::string::npos) << all;
  // Returns the last input if it is a queue action and nothing otherwise. The action is copied
  // out, so it stays valid when later clicks append to the log.
  auto click = [&](const ui::ElementId& id) {
    const ui::Bounds b = bounds(id);
    const ui::Point p{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    const auto& inputs = attacher.log(tab).inputs;
    EXPECT_FALSE(inputs.empty());
    const auto* q = inputs.empty() ? nullptr : std::get_if<tab_input::QueueAction>(&inputs.back());
    return q ? std::optional<tab_input::QueueAction>(*q) : std::nullopt;
  };
  using Kind = tab_input::QueueAction::Kind;
  // Pressing the text of a row opens it for editing. The rows stay as they are between these
  // clicks, because the fake session publishes no new queue in answer, not even after the delete.
  EXPECT_EQ(click(ui::ElementId("queued-prompt", 7)), (tab_input::QueueAction{7, Kind::Edit}));
  EXPECT_EQ(click(ui::ElementId("steer-queued", 9)), (tab_input::QueueAction{9, Kind::Steer}));
  EXPECT_EQ(click(ui::ElementId("delete-queued", 7)), (tab_input::QueueAction{7, Kind::Delete}));

  // Without a running turn's id there is nothing to steer into.
  auto idle = std::make_shared<TabView>(*v);
  // The view still says it is working; just the turn's id is missing. Steering has to name the
  // turn, whereas deleting needs nothing but the row's own id.
  idle->active_turn.reset();
  ws->apply_view(tab, idle);
  window->refresh();
  window->draw();
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("steer-queued", 9)));
  EXPECT_TRUE(window->bounds_of_id(ui::ElementId("delete-queued", 9)));

  // Two rows fit: no thumb. Five in a list of three: a small thumb on its
  // right edge, at the top.
  auto thumb = [&]() -> std::optional<ui::Bounds> {
    const ui::Bounds canvas = bounds(ui::ElementId("follow-ups-scrollbar"));
    for (const auto& p : window->scene().primitives) {
      const auto* q = std::get_if<ui::QuadPrimitive>(&p);
      if (q && q->bounds.size.width == 4 && q->bounds.origin.x == canvas.origin.x &&
          q->bounds.origin.y >= canvas.origin.y && q->bounds.origin.y < canvas.origin.y + canvas.size.height) {
        return q->bounds;
      }
    }
    return std::nullopt;
  };
  EXPECT_FALSE(thumb());
  auto five = std::make_shared<TabView>(*v);
  // Three rows join the two, which makes five in a list that shows three at a time.
  for (std::uint64_t id : {11, 12, 13}) five->queue.push_back({id, "more " + std::to_string(id), std::nullopt});
  five->queued = five->queue.size();
  ws->apply_view(tab, five);
  // The thumb's size depends on how much the list holds and shows, so a second frame is drawn once
  // the first has measured the new rows.
  for (int i = 0; i < 2; ++i) {
    window->refresh();
    window->draw();
  }
  const auto shown = thumb();
  ASSERT_TRUE(shown);
  const ui::Bounds canvas = bounds(ui::ElementId("follow-ups-scrollbar"));
  EXPECT_FLOAT_EQ(shown->origin.y, canvas.origin.y);
  // The thumb covers the visible share of the rows, 3 of 5: on a canvas 90 px high it would be 54
  // px.
  EXPECT_NEAR(shown->size.height, canvas.size.height * 3 / 5, 0.5F);
}

// An external backend's lines stand in the dock in their order, then the
// event log's five newest lines, newest first, all above the activity line
// and the composer; a view without them draws none.
TEST_F(ConversationViewTest, BackendAndEventLogLinesStandInOrderAboveTheActivityLine) {
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->backend = "pi";
  v->title = "Thread";
  v->messages = {message("You", "fix it")};
  v->working = true;
  v->status = "Working";
  // The view shows these lines as they come from the session, without sorting or joining them.
  v->backend_lines = {"step one", "step two", "on main", "Pi queue: 1 steering, 0 follow-up"};
  v->event_log = {"event 1", "event 2", "event 3", "event 4", "event 5", "event 6", "event 7"};
  ws->apply_view(tab, v);
  window->refresh();
  window->draw();
  window->draw();
  const std::string all = text();
  std::vector<std::string> order = v->backend_lines;
  // Of seven events the newest five are shown in reverse, so 7 comes first and 3 last, while 2 and
  // 1 are dropped.
  order.insert(order.end(), {"event 7", "event 6", "event 5", "event 4", "event 3"});
  std::size_t at = 0;
  for (const std::string& line : order) {
    // The search goes on from the end of the previous match, so a line that is present but stands
    // too early is not found and the order itself is tested.
    const std::size_t found = all.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << all;
    at = found + line.size();
  }
  EXPECT_EQ(all.find("event 2"), std::string::npos) << all;
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("event-line", 5)));
  std::vector<ui::ElementId> lines;
  for (std::size_t i = 0; i < v->backend_lines.size(); ++i) lines.emplace_back("backend-line", i);
  for (std::size_t i = 0; i < 5; ++i) lines.emplace_back("event-line", i);
  float above = 0;
  // The text order alone does not prove the layout, so each line must also begin lower than the
  // one before it.
  for (const ui::ElementId& id : lines) {
    const ui::Bounds line = bounds(id);
    EXPECT_GT(line.origin.y, above) << id.to_string();
    above = line.origin.y;
  }
  const ui::Bounds last = bounds(lines.back());
  EXPECT_LE(last.origin.y + last.size.height, bounds(ui::ElementId("activity", tab)).origin.y + 1);
  EXPECT_LE(last.origin.y + last.size.height, bounds(ui::ElementId("composer")).origin.y + 1);

  // A copy with just the two lists emptied shows that the rows go away with their data and leave
  // nothing over from the previous snapshot.
  auto plain = std::make_shared<TabView>(*v);
  plain->backend_lines.clear();
  plain->event_log.clear();
  ws->apply_view(tab, plain);
  window->refresh();
  window->draw();
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("backend-line", 0)));
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("event-line", 0)));
  EXPECT_EQ(text().find("step one"), std::string::npos) << text();
  EXPECT_EQ(text().find("event 7"), std::string::npos) << text();
}

// With two queued rows a row is dragged onto another: downwards it lands
// after the target, upwards before it, onto itself nothing is asked. While
// one is open in the composer the rows are read-only and the toolbar is the
// edit bar, whose buttons end the edit. Files dropped on the pane attach.
TEST_F(ConversationViewTest, QueuedRowsReorderByDragAndTheEditBarEndsAnEdit) {
  auto v = std::make_shared<TabView>();
  v->thread_id = "t1";
  v->backend = "kelvo";
  v->title = "Thread";
  v->messages = {message("You", "slow job")};
  v->working = true;
  v->status = "Working";
  v->active_turn = "turn-1";
  v->queue = {{7, "alpha", std::nullopt}, {8, "beta", std::nullopt}, {9, "gamma", std::nullopt}};
  v->queued = 3;
  auto apply = [&](std::shared_ptr<TabView> next) {
    ws->apply_view(tab, std::move(next));
    window->refresh();
    window->draw();
    window->draw();
  };
  apply(v);
  auto centre = [&](const ui::ElementId& id) {
    const ui::Bounds b = bounds(id);
    return ui::Point{b.origin.x + b.size.width / 2, b.origin.y + b.size.height / 2};
  };
  // Drags one row's text onto the middle of another row and returns the last request made, or
  // nothing. The log is cleared first, so a result can come from this drag alone.
  auto drag = [&](std::uint64_t from, std::uint64_t onto) -> std::optional<TabInput> {
    attacher.log(tab).inputs.clear();
    const ui::Point a = centre(ui::ElementId("queued-prompt", from));
    const ui::Point b = centre(ui::ElementId("queued-row", onto));
    window->dispatch_mouse_move({a, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, a, {}, 1});
    // A small sideways move and a frame come first, so the drag is under way and drawn before the
    // pointer reaches the target row.
    window->dispatch_mouse_move({{a.x + 6, a.y}, ui::MouseButton::Left, {}});
    window->draw();
    window->dispatch_mouse_move({b, ui::MouseButton::Left, {}});
    window->draw();
    window->dispatch_mouse_up({ui::MouseButton::Left, b, {}, 1});
    window->draw();
    const auto& inputs = attacher.log(tab).inputs;
    if (inputs.empty()) return std::nullopt;
    return inputs.back();
  };
  using Kind = tab_input::QueueAction::Kind;
  // The final flag says whether the row goes after the target. With the order 7, 8, 9, dragging 7
  // down onto 9 gives true and dragging 9 up onto 7 gives false. The order is the same for both
  // drags, since the fake session publishes no new queue.
  EXPECT_EQ(drag(7, 9), (std::optional<TabInput>(tab_input::QueueAction{7, Kind::Move, 9, true})));
  EXPECT_EQ(drag(9, 7), (std::optional<TabInput>(tab_input::QueueAction{9, Kind::Move, 7, false})));
  EXPECT_EQ(drag(8, 8), std::nullopt);

  // "beta" open in the composer: read-only rows, the edit bar.
  auto editing = std::make_shared<TabView>(*v);
  // Names the message that is open in the composer by its id. The rest of the view is unchanged,
  // so the turn is still running although the interrupt button is gone.
  editing->queue_edit = 8;
  apply(editing);
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("delete-queued", 7)));
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("queued-more", 8)));
  EXPECT_FALSE(window->bounds_of_id(ui::ElementId("interrupt")));
  EXPECT_NE(text().find("Editing \u00B7 Queue paused"), std::string::npos) << text();
  auto click = [&](const ui::ElementId& id) -> std::optional<TabInput> {
    attacher.log(tab).inputs.clear();
    const ui::Point p = centre(id);
    window->dispatch_mouse_move({p, std::nullopt, {}});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, {}, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, {}, 1});
    const auto& inputs = attacher.log(tab).inputs;
    if (inputs.empty()) return std::nullopt;
    return inputs.back();
  };
  // While the rows are read-only, a press on another row must not start a second edit.
  EXPECT_EQ(click(ui::ElementId("queued-prompt", 7)), std::nullopt);
  // The flag tells keeping the change from dropping it. Both buttons can be tried in turn because
  // the edit bar stays until the session publishes a view without `queue_edit`.
  EXPECT_EQ(click(ui::ElementId("save-queue-edit")), (std::optional<TabInput>(tab_input::FinishQueueEdit{8, true})));
  EXPECT_EQ(click(ui::ElementId("cancel-queue-edit")),
            (std::optional<TabInput>(tab_input::FinishQueueEdit{8, false})));
  auto unconfirmed = std::make_shared<TabView>(*editing);
  // The session has not yet confirmed that the queue is paused, so the bar must not claim it is.
  unconfirmed->queue_pause_pending = true;
  apply(unconfirmed);
  EXPECT_NE(text().find("Check queue \u00B7 Pause unconfirmed"), std::string::npos) << text();

  attacher.log(tab).inputs.clear();
  const ui::Bounds pane = bounds(ui::ElementId("conversation", tab));
  // The drop lands in the pane's upper left part, well away from the composer: the whole
  // conversation accepts files, and their paths go out in one request in the order given.
  window->dispatch_file_drop({{"/tmp/a.png", "/tmp/b.txt"}}, {pane.origin.x + 40, pane.origin.y + 120});
  ASSERT_FALSE(attacher.log(tab).inputs.empty());
  EXPECT_EQ(attacher.log(tab).inputs.back(), (TabInput(tab_input::AttachPaths{{"/tmp/a.png", "/tmp/b.txt"}})));
}

// "<word> 1" … "<word> n" as paragraphs.
std::string paragraphs(const std::string& word, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += word + " " + std::to_string(i) + "\n\n";
  return out;
}

TEST_F(ConversationViewTest, TheTurnRailPreviewsATurnJumpsThereAndJumpToLatestComesBack) {
  std::vector<conv::SharedMessage> messages;
  for (const char* w : {"alpha", "bravo", "charlie"}) {
    messages.push_back(message("You", std::string("ask ") + w));
    // Thirty paragraphs make each answer taller than the window, so the turn at the top of the
    // view can be told from its neighbours.
    messages.push_back(message("Kelvo", paragraphs(w, 30)));
  }
  show(messages);
  // Returns a copy of the node, since the tree it was found in ends with the lambda. The tree is
  // fetched anew on each call, so the result reflects the last drawn frame.
  auto node = [&](std::string_view name) {
    const ui::AccessNode tree = window->accessibility_tree();
    const ui::AccessNode* n = tree.find_by_name(name);
    return n ? std::optional<ui::AccessNode>(*n) : std::nullopt;
  };
  auto rail = node("Jump to turn");
  ASSERT_TRUE(rail);
  EXPECT_EQ(rail->info.value, "Turn 3 of 3");
  EXPECT_EQ(rail->info.range, (ui::AccessRange{3, 1, 3, 1}));
  EXPECT_FALSE(node("Jump to latest"));  // following the end

  // Hovering the top of the strip previews the first turn.
  const ui::Bounds strip = bounds(ui::ElementId("turn-rail"));
  const ui::Point top{strip.origin.x + 10, strip.origin.y + 1};
  window->dispatch_mouse_move({top, std::nullopt, {}});
  window->draw();
  std::string all = text();
  EXPECT_NE(all.find("Turn 1 of 3"), std::string::npos) << all;
  EXPECT_NE(all.find("ask alpha"), std::string::npos) << all;
  EXPECT_NE(all.find("alpha 1 alpha 2 alpha 3"), std::string::npos) << all;  // the answer on one line
  // The wheel moves the preview a turn on; the transcript stays at its end.
  EXPECT_TRUE(window->dispatch_scroll_wheel({top, {0, 24}, {}}));
  window->draw();
  all = text();
  EXPECT_NE(all.find("Turn 2 of 3"), std::string::npos) << all;
  EXPECT_NE(all.find("ask bravo"), std::string::npos) << all;
  EXPECT_NE(all.find("charlie 30"), std::string::npos) << all;

  // A click jumps to the previewed turn: its prompt at the top.
  window->dispatch_mouse_down({ui::MouseButton::Left, top, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, top, {}, 1});
  window->draw();
  window->draw();
  all = text();
  EXPECT_NE(all.find("ask bravo"), std::string::npos) << all;
  // The line break matters: it matches the paragraph in the transcript, not "bravo 10" and not the
  // preview card, which has the paragraphs joined on one line.
  EXPECT_NE(all.find("bravo 1\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("charlie 30"), std::string::npos) << all;
  EXPECT_EQ(all.find("Turn 2 of 3"), std::string::npos) << all;  // the card went with the hover
  // The rail follows what is being read, so after the jump its value is turn 2 and no longer 3.
  EXPECT_EQ(node("Jump to turn")->info.value, "Turn 2 of 3");

  // "Jump to latest" beside the composer follows the end again.
  ASSERT_TRUE(node("Jump to latest"));
  const ui::Bounds latest = bounds(ui::ElementId("history-latest"));
  const ui::Point at{latest.origin.x + latest.size.width / 2, latest.origin.y + latest.size.height / 2};
  window->dispatch_mouse_move({at, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, at, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, at, {}, 1});
  window->draw();
  window->draw();
  EXPECT_NE(text().find("charlie 30"), std::string::npos) << text();
  EXPECT_FALSE(node("Jump to latest"));

  // Assistive technology steps back one turn.
  ASSERT_TRUE(window->accessibility_adjust(node("Jump to turn")->id, false));
  window->draw();
  window->draw();
  EXPECT_NE(text().find("bravo 1\n"), std::string::npos) << text();
  EXPECT_EQ(node("Jump to turn")->info.value, "Turn 2 of 3");
}

TEST_F(ConversationViewTest, OlderHistoryArrivesAboveTheReaderAndAFailureOffersARetry) {
  std::vector<conv::SharedMessage> messages;
  for (int i = 0; i < 40; ++i) messages.push_back(message(i % 2 ? "Kelvo" : "You", "line " + std::to_string(i)));
  // Publishes a thread that still has older history. `cursor` stands for the position reached in
  // that history, `older` for how many messages have been put in front so far, and `error` for the
  // failure of the last page.
  auto publish = [&](std::vector<conv::SharedMessage> ms, std::uint64_t cursor, std::uint64_t older,
                     std::optional<std::string> error) {
    auto v = std::make_shared<TabView>();
    v->thread_id = "t1";
    v->title = "Thread";
    v->messages = std::move(ms);
    v->items = v->messages.size();
    v->has_older_history = true;
    v->history_cursor = cursor;
    v->older_loaded = older;
    v->history_error = std::move(error);
    ws->apply_view(tab, v);
    for (int i = 0; i < 2; ++i) {
      window->refresh();
      window->draw();
    }
  };
  // Counts the requests for older pages of thread "t1" over the whole log, which is not cleared in
  // this test. Later checks therefore compare with an earlier count.
  auto loads = [&] {
    int n = 0;
    for (const TabInput& in : attacher.log(tab).inputs) n += in == TabInput(tab_input::LoadOlder{"t1"});
    return n;
  };
  publish(messages, 1, 0, std::nullopt);
  // The first older page is asked for as soon as the transcript shows, and
  // not again at the same position.
  EXPECT_EQ(loads(), 1);
  // The same cursor again: a snapshot that brings no progress must not ask for the page a second
  // time, or every update of the view would repeat the request.
  publish(messages, 1, 0, std::nullopt);
  EXPECT_EQ(loads(), 1);

  // The reader scrolls up; four older messages then arrive in front.
  const ui::Bounds list = bounds(ui::ElementId("transcript-list", tab));
  const ui::Point inside{list.origin.x + list.size.width / 2, list.origin.y + list.size.height / 2};
  window->dispatch_mouse_move({inside, std::nullopt, {}});
  window->dispatch_scroll_wheel({inside, {0, -300}, {}});
  window->draw();
  window->draw();
  std::string seen;
  float y = 0;
  {
    const ui::AccessNode tree = window->accessibility_tree();
    // Remembers the first numbered line present in the tree and its height on the screen, as the
    // reader's place to compare with after the older messages arrive.
    for (int i = 0; i < 40 && seen.empty(); ++i) {
      if (const ui::AccessNode* n = tree.find_by_name("line " + std::to_string(i))) {
        seen = n->info.name;
        y = n->bounds.origin.y;
      }
    }
  }
  ASSERT_FALSE(seen.empty()) << text();
  std::vector<conv::SharedMessage> longer{message("You", "old 0"), message("Kelvo", "old 1"), message("You", "old 2"),
                                          message("Kelvo", "old 3")};
  longer.insert(longer.end(), messages.begin(), messages.end());
  publish(longer, 2, 4, std::nullopt);
  {
    const ui::AccessNode tree = window->accessibility_tree();
    const ui::AccessNode* n = tree.find_by_name(seen);
    ASSERT_NE(n, nullptr) << seen << "\n" << text();
    // The remembered line may move by half a pixel at most. A list that kept its scroll offset
    // from the top would push the line down by the height of the four new rows.
    EXPECT_NEAR(n->bounds.origin.y, y, 0.5F) << seen;
  }
  EXPECT_EQ(text().find("old 3"), std::string::npos) << text();

  // Ctrl+Home waits for the first turn while older pages load.
  ui::Keystroke home;
  home.key = "home";
  home.modifiers.control = true;
  // The jump cannot finish yet, because the thread's first turn is not loaded. The key is still
  // taken, and a notice with a way to cancel shows that the jump is waiting.
  EXPECT_TRUE(view->key_down(home, *window));
  window->draw();
  EXPECT_NE(text().find("Loading earlier messages\u2026"), std::string::npos) << text();
  EXPECT_NE(window->accessibility_tree().find_by_name("Cancel jump"), nullptr);
  // Taken after the jump began, so a request made by the new cursor or by the jump is already
  // counted and the later comparisons see just what the failure and the retry add.
  const int before = loads();
  // The page fails: the wait ends and "Retry history" asks again, once.
  publish(longer, 3, 4, "could not load older saved items: gone");
  EXPECT_EQ(text().find("Loading earlier messages"), std::string::npos) << text();
  // Even with a new cursor, an error stops the automatic loading. Otherwise a page that keeps
  // failing would be asked for over and over.
  EXPECT_EQ(loads(), before);  // a failed page is not retried by itself
  const ui::Bounds retry = bounds(ui::ElementId("history-retry"));
  const ui::Point at{retry.origin.x + retry.size.width / 2, retry.origin.y + retry.size.height / 2};
  window->dispatch_mouse_move({at, std::nullopt, {}});
  window->dispatch_mouse_down({ui::MouseButton::Left, at, {}, 1});
  window->dispatch_mouse_up({ui::MouseButton::Left, at, {}, 1});
  window->draw();
  EXPECT_EQ(loads(), before + 1);
  // The button goes away at the press, before the session has answered, so a second press cannot
  // send the request twice.
  EXPECT_EQ(text().find("Retry history"), std::string::npos) << text();
  // Older history ends: the first-turn jump that waited lands on row 0.
  EXPECT_TRUE(view->key_down(home, *window));
  // Starts from the view the tab holds now and changes just the history fields, so the rows stay
  // those of the last publish.
  auto done = std::make_shared<TabView>(*ws->tab(tab)->view);
  done->has_older_history = false;
  done->history_error.reset();
  ws->apply_view(tab, done);
  // The waiting jump is carried out once the view sees that no older history is left, and the rows
  // at the top then need frames to be measured.
  for (int i = 0; i < 3; ++i) {
    window->refresh();
    window->draw();
  }
  EXPECT_NE(text().find("old 0"), std::string::npos) << text();
}

TEST_F(ConversationViewTest, APictureTileTheKeysReachIsScrolledIntoView) {
  auto look = std::const_pointer_cast<conv::Message>(message("You", "look at this"));
  // The picture is not written to disk; the row still has a tile for it that can take the focus.
  look->images = {(dir.path() / "shot.png").string()};
  std::vector<conv::SharedMessage> messages{look, message("Kelvo", paragraphs("reply", 40))};
  show(messages);
  // To the top, then a little down so that the tile is partly above the view.
  ui::Keystroke home;
  home.key = "home";
  home.modifiers.control = true;
  ASSERT_TRUE(view->key_down(home, *window));
  window->draw();
  window->draw();
  const ui::Bounds list = bounds(ui::ElementId("transcript-list", tab));
  const ui::Bounds tile = bounds(ui::ElementId("inline-0-0"));
  const ui::Point inside{list.origin.x + list.size.width / 2, list.origin.y + list.size.height / 2};
  window->dispatch_mouse_move({inside, std::nullopt, {}});
  // Scrolls by the tile's distance from the list's top plus 20 px. With the list at 40 and the
  // tile at 100 that is 80, which puts the tile at 20, its top 20 px above the view.
  window->dispatch_scroll_wheel({inside, {0, tile.origin.y - list.origin.y + 20}, {}});
  window->draw();
  window->draw();
  // Makes sure the tile really is cut off at the top; without that the final check would pass even
  // if focusing scrolled nothing.
  ASSERT_LT(bounds(ui::ElementId("inline-0-0")).origin.y, list.origin.y);
  // Shift+Tab from the composer, back past the project strip (the last
  // stop) and the buttons before it, reaches the tile, which comes into view.
  std::function<bool(const ui::AccessNode&)> tile_focused = [&](const ui::AccessNode& n) {
    // The node's id is a longer path, so just its end is compared. The search is a std::function
    // because it has to call itself for the children.
    if (n.focused && n.id.ends_with("inline-0-0")) return true;
    return std::any_of(n.children.begin(), n.children.end(), tile_focused);
  };
  // Steps back until the tile has the focus, with a limit of 40 so that a tile the keys cannot
  // reach fails the test instead of looping for ever. Drawing after each step updates the focus
  // shown in the tree.
  for (int i = 0; i < 40 && !tile_focused(window->accessibility_tree()); ++i) {
    window->focus_prev();
    window->draw();
  }
  ASSERT_TRUE(tile_focused(window->accessibility_tree()));
  for (int i = 0; i < 3; ++i) {
    window->refresh();
    window->draw();
  }
  const ui::Bounds shown = bounds(ui::ElementId("inline-0-0"));
  // The whole tile must lie inside the list, top and bottom, with half a pixel allowed for
  // rounding.
  EXPECT_GE(shown.origin.y, list.origin.y - 0.5F);
  EXPECT_LE(shown.origin.y + shown.size.height, list.origin.y + list.size.height + 0.5F);
}

TEST_F(ConversationViewTest, TheComposerShowsTheDraftAndAPendingComposition) {
  // Row 0, column 2 puts the caret between "é" and the first "l".
  show({}, "h\u00e9llo", {0, 2});
  EXPECT_NE(text().find("h\u00e9llo"), std::string::npos) << text();
  ui::InputHandler* input = window->input_handler();
  ASSERT_NE(input, nullptr);
  // The caret is the session's cursor, in UTF-16 units for the platform.
  EXPECT_EQ(input->selected_text_range(), (ui::Range{2, 2}));
  input->replace_and_mark_text_in_range(std::nullopt, "\u00f4", std::nullopt);
  // The composed "ô" is placed at the caret and takes up one unit, from 2 to 3. The platform uses
  // this range to find the text it may still change.
  EXPECT_EQ(input->marked_text_range(), (ui::Range{2, 3}));
  window->refresh();
  window->draw();
  EXPECT_NE(text().find("h\u00e9\u00f4llo"), std::string::npos) << text();
  // Ending the composition commits its text. Up to here it was drawn within the draft by the view
  // alone.
  input->unmark_text();
  window->refresh();
  window->draw();
  // Committed: sent to the session as a typed character, gone from the view
  // until the session publishes it.
  const auto& inputs = attacher.log(tab).inputs;
  ASSERT_FALSE(inputs.empty());
  const auto* typed = std::get_if<tab_input::EditText>(&inputs.back());
  // The commit must arrive as an edit of typed text, the same kind of input a key press gives, so
  // the session handles both alike.
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->edit, kelvo_term::TextEdit::typed("\u00f4"));
  EXPECT_NE(text().find("h\u00e9llo"), std::string::npos) << text();

  show({}, "");
  EXPECT_NE(text().find("Ask Kelvo anything"), std::string::npos) << text();
}

// A press in the draft asks the session to put its caret there, in the
// session's (row, column); a press right of a line is at its end. Nothing
// moves while a composition is pending.
TEST_F(ConversationViewTest, APressInTheDraftAsksForTheCaretAtItsRowAndColumn) {
  show({}, "h\u00e9llo\nwide line", {0, 0});
  const ui::Bounds draft = bounds(ui::ElementId("draft", tab));
  auto press = [&](float x, int line, bool shift) {
    ui::Modifiers m;
    m.shift = shift;
    const ui::Point p{draft.origin.x + x, draft.origin.y + 19.0F * static_cast<float>(line) + 9};
    window->dispatch_mouse_move({p, std::nullopt, m});
    window->dispatch_mouse_down({ui::MouseButton::Left, p, m, 1});
    window->dispatch_mouse_up({ui::MouseButton::Left, p, m, 1});
    window->draw();
  };
  // Columns count characters: "héllo" ends at 5 although it has six bytes, and "wide line" ends at
  // 9. Shift is passed on in the last field, so that the session can extend a selection instead of
  // just moving the caret.
  const struct {
    float x;
    int line;
    bool shift;
    tab_input::MoveComposerCursor sent;
  } cases[] = {
      {1, 0, false, {"t1", 0, 0, false}},
      {draft.size.width - 2, 0, false, {"t1", 0, 5, false}},
      {draft.size.width - 2, 1, true, {"t1", 1, 9, true}},
      {1, 1, false, {"t1", 1, 0, false}},
  };
  // A reference to the live log, so each new press can be read from its end without fetching it
  // again.
  const auto& inputs = attacher.log(tab).inputs;
  for (const auto& c : cases) {
    press(c.x, c.line, c.shift);
    ASSERT_FALSE(inputs.empty());
    EXPECT_EQ(inputs.back(), TabInput(c.sent)) << c.x << " on line " << c.line;
  }

  ui::InputHandler* input = window->input_handler();
  ASSERT_NE(input, nullptr);
  input->replace_and_mark_text_in_range(std::nullopt, "\u00f4", std::nullopt);
  window->refresh();
  window->draw();
  // Counted after the composition began, so any input from starting it is left out and just the
  // press is judged.
  const std::size_t before = inputs.size();
  press(1, 0, false);
  EXPECT_EQ(inputs.size(), before) << "a press moved the caret under a pending composition";
}

}  // namespace
}  // namespace kelvo_desktop_test
