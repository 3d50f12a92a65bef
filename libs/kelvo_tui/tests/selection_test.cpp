// Text selection over the drawn timeline: what a drag marks and copies,
// its highlight, and the mouse road through the application to the
// clipboard and to links.
#include "kelvo_tui/app/selection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_protocol/workspace.hpp"
#include "kelvo_tui/app/state.hpp"
#include "scripted_client.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_term::MouseButton;
using kelvo_term::MouseEvent;
using kelvo_term::Rect;
using kelvo_tui::app::TuiApp;
using namespace kelvo_tui::app::mouse_interaction;

MouseSelection drag(std::uint16_t row0, std::uint16_t col0, std::uint16_t row1, std::uint16_t col1) {
  return MouseSelection{{row0, col0}, {row1, col1}, true};
}

TEST(SelectedText, MarksCellsAcrossRows) {
  const std::vector<SelectableLine> lines = {
      SelectableLine::from_text("  first line   ", 3),
      SelectableLine::from_text("second", 4),
      // Row 5 was blank on screen, so it holds no line.
      SelectableLine::from_text("third é", 6),
  };
  struct Case {
    const char* name;
    MouseSelection selection;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"columns 2 to 5 on one row", drag(4, 2, 4, 5), "cond"},
      {"backwards is the same", drag(4, 5, 4, 2), "cond"},
      {"end past the row takes it to its end", drag(4, 3, 4, 90), "ond"},
      {"leading blanks kept, trailing dropped", drag(3, 0, 4, 1), "  first line\nse"},
      {"a blank row adds no empty line", drag(4, 0, 6, 3), "second\nthir"},
      {"upwards over three rows", drag(6, 6, 3, 8), "line\nsecond\nthird é"},
      {"only blank cells", drag(3, 12, 3, 14), std::nullopt},
      {"start past the row's end", drag(4, 40, 6, 0), "t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selected_text(lines, c.selection), c.text) << c.name;
  }
}

TEST(SelectedText, FrameRowsHoldWideCharactersWhole) {
  kelvo_term::Buffer buf(Rect{0, 0, 12, 4});
  buf.set_string(2, 1, "a漢字b   ", kelvo_term::Style{});
  buf.set_string(2, 3, "end", kelvo_term::Style{});
  const std::vector<SelectableLine> lines = selectable_lines_from_buffer(buf, Rect{1, 0, 11, 4});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, " a漢字b");
  EXPECT_EQ(lines[0].row, 1);
  EXPECT_EQ(lines[0].cells(), 7u);  // blank, a, two cells each for 漢 and 字, b
  EXPECT_EQ(lines[1].row, 3);
  // A screen column left of the timeline is its first cell; columns count
  // from the timeline's left edge.
  EXPECT_EQ(clamped_column(lines[0], 0), 0);
  EXPECT_EQ(clamped_column(lines[0], 3), 2);
  EXPECT_EQ(clamped_column(lines[0], 60), 7);
  // An end on the right half of 漢 or a start on it takes the whole character.
  EXPECT_EQ(selected_text(lines, drag(1, 1, 1, 2)), "a漢");
  EXPECT_EQ(selected_text(lines, drag(1, 3, 1, 5)), "漢字");
}

TEST(SelectionHighlight, RestylesOnlyTheMarkedCells) {
  kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  kelvo_term::Buffer buf(Rect{0, 0, 10, 4});
  buf.set_string(0, 0, "abcdef", kelvo_term::Style{});
  buf.set_string(0, 1, "ghij", kelvo_term::Style{});
  buf.set_string(0, 2, "klm", kelvo_term::Style{});
  highlight_selection(buf, Rect{0, 0, 10, 4}, drag(1, 2, 0, 4), theme);
  std::string marks;
  for (std::uint16_t y = 0; y < 3; ++y) {
    for (std::uint16_t x = 0; x < 7; ++x) marks += buf.at(x, y).bg == theme.selection_bg ? '#' : '.';
    marks += '/';
  }
  // Row 0 from column 4 to its text's end, row 1 up to column 2; row 2 is
  // outside, and the padding past each row's text is never marked.
  EXPECT_EQ(marks, "....##./###..../......./");
  EXPECT_EQ(buf.at(4, 0).fg, theme.selection_fg);
}

// --- through the application

kelvo_base::Json thread_start() {
  kelvo_protocol::ThreadStartResult result;
  result.thread.id = "thread-main";
  result.thread.cwd = "/work";
  result.model = "mock-model";
  result.model_provider = "mock";
  return kelvo_base::to_json(result);
}

std::unique_ptr<TuiApp> new_app(kelvo_base::Runtime& runtime) {
  auto client = std::make_shared<kelvo_tui::testing::ScriptedClient>();
  kelvo_protocol::WorkspaceCreateResult workspace;
  workspace.workspace.id = "ws";
  workspace.workspace.default_root_id = "root";
  client->results["workspace/create"] = kelvo_base::to_json(workspace);
  client->results["thread/start"] = thread_start();
  return runtime.block_on(TuiApp::start_in_project(client, kelvo_tui::app::ProjectRoot(), "",
                                                   kelvo_tui::app::tui_startup::New{}, nullptr));
}

std::vector<std::string> draw(TuiApp& app, kelvo_term::Buffer& buf) {
  buf = kelvo_term::Buffer(Rect{0, 0, 80, 24});
  kelvo_term::Frame frame(buf, buf.area());
  app.render(frame);
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Where `text` starts on screen, in cells.
std::pair<std::uint16_t, std::uint16_t> find(const std::vector<std::string>& rows, std::string_view text) {
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const auto at = rows[y].find(text);
    if (at != std::string::npos) return {static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(at)};
  }
  ADD_FAILURE() << "not on screen: " << text;
  return {0, 0};
}

MouseEvent mouse(MouseEvent::Kind kind, std::uint16_t row, std::uint16_t column, std::uint8_t modifiers = 0) {
  return MouseEvent{kind, MouseButton::Left, column, row, modifiers};
}

class SelectionApp : public ::testing::Test {
 protected:
  SelectionApp() : path_("PATH", (dir_.path() / "bin").string()) {
    runtime_.start();
    fs::create_directories(dir_.path() / "bin");
    // The only clipboard program: keeps what it was given.
    kelvo_base::write_file_atomic(dir_.path() / "bin" / "wl-copy",
                                  "#!/bin/sh\n/bin/cat > '" + copied_path().string() + "'\n", 0700);
    app_ = new_app(runtime_);
    app_->clipboard_context.env = kelvo_config::env_from_map({});
    app_->timeline.restore_assistant("alpha beta gamma\n\nsecond paragraph", std::nullopt, std::nullopt);
    rows_ = draw(*app_, buf_);
  }

  fs::path copied_path() const { return dir_.path() / "copied"; }

  void send(MouseEvent event) {
    runtime_.block_on(app_->handle_input_event(kelvo_term::Event(event)));
  }

  // Collects the copy the way the loop does, once it has finished.
  void collect() {
    for (int i = 0; i < 2000 && app_->source_copy.job; ++i) {
      runtime_.block_on(app_->collect_clipboard_copy());
      if (app_->source_copy.job) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(app_->source_copy.job);
  }

  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv path_;
  kelvo_base::Runtime runtime_;
  std::unique_ptr<TuiApp> app_;
  kelvo_term::Buffer buf_;
  std::vector<std::string> rows_;
};

TEST_F(SelectionApp, DragThenReleaseCopiesWhatTheScreenShows) {
  const auto [row, col] = find(rows_, "beta");
  const auto [row2, col2] = find(rows_, "paragraph");
  send(mouse(MouseEvent::Kind::Down, row, col));
  send(mouse(MouseEvent::Kind::Drag, row + 1, 0));  // the blank row between: the cursor stays
  send(mouse(MouseEvent::Kind::Drag, row2, static_cast<std::uint16_t>(col2 - 2)));
  ASSERT_TRUE(app_->mouse_selection);
  EXPECT_TRUE(app_->mouse_selection->dragged);

  // While dragging, the marked cells are drawn in the selection colours.
  draw(*app_, buf_);
  EXPECT_EQ(buf_.at(col, row).bg, app_->theme.selection_bg);
  EXPECT_NE(buf_.at(static_cast<std::uint16_t>(col - 2), row).bg, app_->theme.selection_bg);

  send(mouse(MouseEvent::Kind::Up, row2, static_cast<std::uint16_t>(col2 + 3)));
  EXPECT_FALSE(app_->mouse_selection);
  ASSERT_TRUE(app_->source_copy.job);
  collect();
  EXPECT_EQ(kelvo_base::read_file_if_exists(copied_path()), "beta gamma\nsecond para");
  EXPECT_EQ(app_->recent_events.back(), "selection copied");
  const std::vector<std::string> after = draw(*app_, buf_);
  EXPECT_NE(find(after, "✓ Copied to clipboard").first, 0);

  // Two seconds later the indicator is gone and the loop asks for a frame.
  app_->copied.copied_at = app_->clock->now() - std::chrono::seconds(2);
  EXPECT_TRUE(runtime_.block_on(app_->collect_clipboard_copy()));
  const std::vector<std::string> later = draw(*app_, buf_);
  for (const std::string& line : later) EXPECT_EQ(line.find("Copied to clipboard"), std::string::npos);
}

TEST_F(SelectionApp, ClickWithoutDragCopiesNothing) {
  const auto [row, col] = find(rows_, "alpha");
  send(mouse(MouseEvent::Kind::Down, row, col));
  EXPECT_TRUE(app_->mouse_selection);
  send(mouse(MouseEvent::Kind::Up, row, col));
  EXPECT_FALSE(app_->mouse_selection);
  EXPECT_FALSE(app_->source_copy.job);

  // A drag that marks only blank cells copies nothing either.
  send(mouse(MouseEvent::Kind::Down, row, 70));
  send(mouse(MouseEvent::Kind::Drag, row, 75));
  send(mouse(MouseEvent::Kind::Up, row, 76));
  EXPECT_FALSE(app_->source_copy.job);

  // A press where no text was drawn starts nothing.
  send(mouse(MouseEvent::Kind::Down, 23, 5));
  EXPECT_FALSE(app_->mouse_selection);
}

TEST_F(SelectionApp, ModifiedClicksOpenLinks) {
  std::vector<std::string> opened;
  app_->url_opener = [&](const std::string& url) {
    if (url.ends_with("broken")) throw kelvo_base::Error("no browser");
    opened.push_back(url);
  };
  app_->link_hits.hits = {
      {std::make_shared<const std::string>("https://example.com/a"), 0, 4, 10, 2},
      {std::make_shared<const std::string>("https://example.com/broken"), 1, 4, 10, 3},
  };
  const auto ctrl = static_cast<std::uint8_t>(kelvo_term::kControl);
  // Rendering would rebuild the hits; the handler is asked directly.
  EXPECT_FALSE(app_->handle_transcript_link(mouse(MouseEvent::Kind::Down, 2, 5)));
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(app_->handle_transcript_link(mouse(MouseEvent::Kind::Down, 2, 5, ctrl)));
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/a"});
  // Super held as a key of its own counts for a plain click.
  app_->left_super_held = true;
  EXPECT_TRUE(app_->handle_transcript_link(mouse(MouseEvent::Kind::Down, 2, 9)));
  app_->left_super_held = false;
  EXPECT_EQ(opened.size(), 2u);
  // A failure is reported and the click still counts as taken.
  EXPECT_TRUE(app_->handle_transcript_link(mouse(MouseEvent::Kind::Down, 3, 5, ctrl)));
  EXPECT_EQ(app_->recent_events.back(), "no browser");
  // No link opens under the context-window popup.
  app_->context_popup_open = true;
  EXPECT_FALSE(app_->handle_transcript_link(mouse(MouseEvent::Kind::Down, 2, 5, ctrl)));
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(SelectionApp, AgentActivityViewTakesNoMouse) {
  const auto [row, col] = find(rows_, "alpha");
  app_->agent_activity.visible = true;
  const std::size_t events = app_->recent_events.size();
  send(mouse(MouseEvent::Kind::Down, row, col));
  EXPECT_FALSE(app_->mouse_selection);
  EXPECT_EQ(app_->recent_events.size(), events);
}

}  // namespace
