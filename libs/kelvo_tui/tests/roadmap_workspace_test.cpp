// The roadmap workspace's drawing: its rows, header and footer as pure
// functions, the visible window of the list panes, and whole frames drawn
// into a cell buffer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kelvo_base/text.hpp"
#include "kelvo_term/buffer.hpp"
#include "kelvo_tui/app/roadmap/workspace.hpp"

namespace {

using namespace kelvo_tui::app::roadmap;
using kelvo_term::Buffer;
using kelvo_term::Rect;

// Built on first use and shared by all the tests here, so it is const; a test that needs another
// setting changes a copy.
const kelvo_tui::app::Theme& rw_theme() {
  static const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, true);
  return theme;
}

// Repeats a whole glyph. The block characters take three bytes each in UTF-8, so the fill
// constructor of std::string cannot produce them.
std::string repeat(std::string_view glyph, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += glyph;
  return out;
}

// Splits the buffer's text into screen rows, with their padding still attached. std::getline adds
// no empty row for a newline at the very end.
std::vector<std::string> rows_of(const Buffer& buf) {
  std::vector<std::string> rows;
  std::istringstream in(buf.plain_text());
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  return rows;
}

// Rows are padded with blanks to the buffer's width, which would otherwise have to be part of
// every expected text.
std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Joins the spans, so that a row's wording can be compared apart from its styles.
std::string line_text(const kelvo_term::Line& line) {
  std::string out;
  for (const auto& span : line.spans) out += span.content;
  return out;
}

// The heading has to be built before the id is moved into the task, because the parameter is not
// to be read afterwards.
kelvo_roadmap::Task make_task(std::string id, bool checked) {
  kelvo_roadmap::Task task;
  task.heading = "Heading " + id;
  task.id = std::move(id);
  task.checked = checked;
  return task;
}

// The first `checked` tasks are done and the rest open, with ids t0, t1 and so on. No task is
// focused and the list of plans is empty, so a test that needs either sets it.
RoadmapModeState with_tasks(std::size_t total, std::size_t checked) {
  RoadmapModeState state;
  kelvo_roadmap::Document document;
  document.title = "Search Index Implementation Plan";
  for (std::size_t i = 0; i < total; ++i) document.tasks.push_back(make_task("t" + std::to_string(i), i < checked));
  state.document = document;
  state.plan_path = "roadmap/search-index.md";
  return state;
}

TEST(RoadmapRows, BarsClipsAndTitles) {
  // One third of 18 cells is exactly 6.
  EXPECT_EQ(progress_bar(1, 3, 18), repeat("█", 6) + repeat("░", 12));
  // The share is 0.018 of a cell and still fills one, so that started work is visible.
  EXPECT_EQ(progress_bar(1, 1000, 18), "█" + repeat("░", 17));
  // More done than there is in total fills the bar and goes no further than its width.
  EXPECT_EQ(progress_bar(5, 3, 18), repeat("█", 18));
  // A total of zero gives no bar at all, which also avoids dividing by it.
  EXPECT_EQ(progress_bar(1, 0, 18), "");
  EXPECT_EQ(progress_bar(1, 2, 0), "");

  // The ellipsis counts towards the limit, which leaves three characters of text.
  EXPECT_EQ(clip("abcdef", 4), "abc…");
  EXPECT_EQ(clip("abcd", 4), "abcd");
  EXPECT_EQ(clip("abcdef", 0), "");
  EXPECT_EQ(clip("ééééé", 3), "éé…");  // characters, not bytes
  // Cells, whole graphemes only: the result never takes more than the limit.
  struct ClipCase {
    std::string text;
    std::size_t limit;
    std::string want;
  };
  // The limit is in cells, and one of them goes to the ellipsis. With 5, two wide characters take
  // 4 and the cut fits exactly. With 4, only 3 cells are left for text, so one wide character fits
  // and the result takes 3. An accent made of a combining mark stays with its letter and counts as
  // one cell.
  for (const ClipCase& c : std::vector<ClipCase>{{"漢字かな", 8, "漢字かな"},
                                                 {"漢字かな", 5, "漢字…"},
                                                 {"漢字かな", 4, "漢…"},
                                                 {"ＡＢＣ", 5, "ＡＢ…"},
                                                 {"🎉🚀✅", 4, "🎉…"},
                                                 {"e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301…"},
                                                 {"שלום", 3, "של…"}}) {
    EXPECT_EQ(clip(c.text, c.limit), c.want) << c.text << " at " << c.limit;
    // At most, and not equal: a wide character that would cross the limit is dropped whole, which
    // can leave one cell unused.
    EXPECT_LE(cell_count(clip(c.text, c.limit)), c.limit) << c.text;
  }

  kelvo_roadmap::DocumentSummary summary;
  summary.title = "Search Index Implementation Plan";
  summary.path = "roadmap/other.md";
  // The closing words "Implementation Plan" are cut from the title. The path names another file,
  // so the result cannot have come from there.
  EXPECT_EQ(plan_display_title(summary), "Search Index");
  // A title of nothing but blanks counts as missing, and the file name without its extension takes
  // its place.
  summary.title = "  \t ";
  summary.path = "roadmap/search-index.md";
  EXPECT_EQ(plan_display_title(summary), "search-index");
  // A last part of ".." names no file, so a fixed word is shown.
  summary.path = "roadmap/..";
  EXPECT_EQ(plan_display_title(summary), "untitled");
  // A leading dot does not start an extension, so the name stays whole.
  summary.path = "roadmap/.hidden";
  EXPECT_EQ(plan_display_title(summary), ".hidden");
}

TEST(RoadmapRows, WorkerRowsShowStatusIdLabelAndAge) {
  const auto& t = rw_theme();
  // The current time is passed in, so the ages do not depend on when the test runs.
  const kelvo_base::DateTime now = kelvo_base::DateTime::from_unix(1'000'000);
  struct AgeCase {
    std::int64_t seconds_ago;
    std::string age;
  };
  // Ages are rounded down to the largest unit that fits: 3599 seconds are still 59 minutes, and
  // one more makes an hour. The negative case is an update 30 seconds ahead of now, which shows as
  // 0 and not as a negative age.
  for (const AgeCase& c : std::vector<AgeCase>{{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"},
                                                {86400, "1d"}, {-30, "0s"}}) {
    kelvo_roadmap::ThreadAttachment worker;
    worker.thread_id = "abc";
    worker.updated_at = kelvo_base::DateTime::from_unix(1'000'000 - c.seconds_ago);
    const kelvo_term::Line row = worker_row(worker, false, false, 30, t, now);
    EXPECT_EQ(row.spans.back().content, " " + c.age) << c.seconds_ago;
    EXPECT_EQ(line_text(row), "├─ ● abc unassigned " + c.age);
  }

  kelvo_roadmap::ThreadAttachment worker;
  worker.thread_id = "0123456789abcdef";
  // Every leading "task-" is removed, so the doubled one leaves just "7".
  worker.task_id = "task-task-7";
  worker.status = "completed";
  worker.updated_at = now;
  kelvo_term::Line row = worker_row(worker, true, true, 30, t, now);
  // With both flags set the row closes the tree with a rounded corner and takes the selection
  // background; with both clear, as above, it has a branch. The id is cut to 8 characters.
  EXPECT_EQ(line_text(row), "╰─ ✓ 01234567 7 0s");
  EXPECT_EQ(row.spans[1].style.fg, t.accent_soft);
  EXPECT_EQ(row.spans[2].style.bg, t.selection_bg);
  worker.status = "failed";
  worker.task_id = "a-very-long-task-label";
  row = worker_row(worker, false, false, 20, t, now);  // limit 20 - (8 + 2 + 8) = 2, raised to 4
  // The spans stand in the order branch, status mark, id, task label and age, and the indexes here
  // rely on that.
  EXPECT_EQ(row.spans[1].content, " ! ");
  EXPECT_EQ(row.spans[1].style.fg, t.error);
  EXPECT_EQ(row.spans[3].content, " a-v…");
}

TEST(RoadmapRows, VisibleWindowKeepsTheSelectionInViewWithIndicators) {
  struct WindowCase {
    std::size_t items, selected, height;
    VisibleWindow want;
  };
  // Two rows go to the pane's border, so a height of 7 leaves 5 inside. At either end one of them
  // shows a hidden count and 4 hold items; in the middle both counts are needed and 3 items
  // remain. The last two numbers of each window are the items hidden before its start and after
  // its end.
  for (const WindowCase& c : std::vector<WindowCase>{
           {10, 0, 7, {0, 4, 0, 6}},
           {10, 9, 7, {6, 10, 6, 0}},
           {10, 5, 7, {4, 7, 4, 3}},
           {3, 2, 7, {0, 3, 0, 0}},     // all fit
           {10, 5, 2, {0, 10, 0, 0}},   // no inner rows: everything, no indicators
           {10, 5, 4, {4, 6, 4, 4}},    // 2 inner rows: indicators on top of both items
       }) {
    const VisibleWindow got = visible_window(c.items, c.selected, c.height);
    // Compared field by field, and the message names the case, since all of them share this line.
    EXPECT_EQ(std::tie(got.start, got.end, got.above, got.below),
              std::tie(c.want.start, c.want.end, c.want.above, c.want.below))
        << c.items << " items, selected " << c.selected << ", height " << c.height;
  }
}

TEST(RoadmapChrome, HeaderShowsProgressStatusAndPathWhenItFits) {
  const auto& t = rw_theme();
  RoadmapModeState state = with_tasks(10, 3);
  WorkspaceStatus status;
  status.model = "mock-model";
  Buffer buf(Rect{0, 0, 100, 2});
  header(state, t, status, 100).render(buf.area(), buf);
  std::vector<std::string> rows = rows_of(buf);
  ASSERT_EQ(rows.size(), 2u);
  // 3 of 10 over 18 cells is 5.4, drawn as 6 because the bar rounds up. The closing words of the
  // title are cut here as well.
  EXPECT_EQ(rtrim(rows[0]), " ◆ Roadmap Search Index  " + repeat("█", 6) + repeat("░", 12) + " 3/10 · 30%");
  // This row takes 77 cells with the path, so it fits into 100.
  EXPECT_EQ(rtrim(rows[1]), "   roadmap ready · mock-model · ✓ valid · 0 workers · roadmap/search-index.md");

  // One worker in the singular; a finding; the path no longer fits.
  kelvo_roadmap::ThreadAttachment worker;
  worker.thread_id = "w1";
  state.threads.push_back(worker);
  state.diagnostics.push_back({"roadmap/search-index.md", 3, kelvo_roadmap::DiagnosticSeverity::Error, "bad"});
  status.running = true;
  status.spinner = "⠋";
  status.activity = "Working";
  Buffer narrow(Rect{0, 0, 60, 2});
  header(state, t, status, 60).render(narrow.area(), narrow);
  rows = rows_of(narrow);
  // While a turn runs, the spinner takes the place of the diamond, and the activity text that of
  // "roadmap ready".
  EXPECT_TRUE(rows[0].starts_with(" ⠋ Roadmap ")) << rows[0];
  // The row takes 47 cells, and the path with its separator would add 26. That makes 73, more than
  // 60, so the path is left out whole and not clipped.
  EXPECT_EQ(rtrim(rows[1]), "   Working · mock-model · ! 1 issues · 1 worker");
  // find() counts bytes, while the buffer is addressed by cells. The three "·" before the worker
  // count take two bytes each, so byte 42 is cell 39.
  const auto column = static_cast<std::uint16_t>(kelvo_base::char_count(rows[1].substr(0, rows[1].find("1 worker"))));
  EXPECT_EQ(narrow.at(column, 1).fg, t.tool_secondary);
  EXPECT_TRUE(kelvo_term::has(narrow.at(column, 1).modifier, kelvo_term::Modifier::Bold));

  RoadmapModeState empty;
  status = WorkspaceStatus{};
  Buffer none(Rect{0, 0, 80, 2});
  header(empty, t, status, 80).render(none.area(), none);
  // Without a document there is no bar and no count, only the invitation to pick one.
  EXPECT_EQ(rtrim(rows_of(none)[0]), " ◆ Roadmap select a roadmap");
}

TEST(RoadmapChrome, FooterDropsThePairsThatDoNotFit) {
  const auto& t = rw_theme();
  // The first three pairs take 37 cells including the two blanks that close them. At 36 the third
  // is therefore dropped whole, although its last letter would still fit. The widest case has room
  // for every pair, so its last entry is a text that the footer does not contain.
  for (const auto& [width, last_shown, first_hidden] :
       std::vector<std::tuple<std::uint16_t, std::string, std::string>>{{36, "move", "spawn"},
                                                                        {37, "spawn", "fan-out"},
                                                                        {200, "leave", "<none>"}}) {
    Buffer buf(Rect{0, 0, width, 1});
    footer(t, width).render(buf.area(), buf);
    const std::string row = buf.plain_text();
    EXPECT_NE(row.find(last_shown), std::string::npos) << width << ": " << row;
    EXPECT_EQ(row.find(first_hidden), std::string::npos) << width << ": " << row;
  }
  Buffer buf(Rect{0, 0, 40, 1});
  footer(t, 40).render(buf.area(), buf);
  EXPECT_TRUE(buf.plain_text().starts_with("  tab  panes   j/k  move   s  spawn  ")) << buf.plain_text();
  // Cell 2 holds the "t" of "tab", so the background belongs to the key and not to its
  // description.
  EXPECT_EQ(buf.at(2, 0).bg, t.dialog_key_bg);
}

// Draws a whole frame and returns only its text, so colours are not covered by the tests that use
// it. The activity defaults to none and the theme to the shared one.
std::string drawn(const RoadmapModeState& state, std::uint16_t width, std::uint16_t height,
                  const ActivityText& activity = {}, const kelvo_tui::app::Theme& theme = rw_theme()) {
  Buffer buf(Rect{0, 0, width, height});
  WorkspaceStatus status;
  status.model = "mock-model";
  render_roadmap_workspace(buf, buf.area(), state, theme, status, activity);
  return buf.plain_text();
}

TEST(RoadmapWorkspace, AnEmptyRoadmapShowsEveryPanesEmptyState) {
  const std::string screen = drawn(RoadmapModeState{}, 140, 40);
  // The blanks around the pane titles matter: " Task " cannot be found inside " Tasks ", and "
  // Tasks " also shows that no count follows the title while there is no document.
  for (const char* text : {"Plans · 0", "no roadmap documents", " Tasks ", "select or create a roadmap document",
                           " Task ", "No task selected", "Workers · 0", "no workers yet", " s  delegates a task",
                           " S  fans out workers", "Validation · ✓", "✓ structure ok", " Activity ",
                           "no worker activity yet", "select a roadmap", " esc  leave"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
}

TEST(RoadmapWorkspace, PanesShowPlansTasksDetailWorkersAndFindings) {
  RoadmapModeState state = with_tasks(10, 2);
  // Three paths are listed and the other two only counted, as "(+2 more)".
  state.document->tasks[3].paths = {"a.cpp", "b.cpp", "c.cpp", "d.cpp", "e.cpp"};
  // The line break and the runs of blanks are there to be squeezed, so that the command fits on
  // one row as "ctest -R roadmap".
  state.document->tasks[3].run_blocks = {"ctest\n  -R   roadmap"};
  state.focused_task_id = "t3";
  kelvo_roadmap::DocumentSummary plan;
  plan.path = "/p/roadmap/search-index.md";
  plan.title = "Search Index Implementation Plan";
  plan.checked_tasks = 2;
  plan.unchecked_tasks = 8;
  state.documents = {plan};
  kelvo_roadmap::ThreadAttachment worker;
  worker.thread_id = "worker-0001-long";
  // The worker holds t4 while t3 is focused. The list therefore marks t4 as assigned with a count
  // of 1, and the detail of t3 shows no workers.
  worker.task_id = "t4";
  state.threads = {worker};
  for (int i = 0; i < 12; ++i) {
    state.diagnostics.push_back(
        {"x", static_cast<std::uint64_t>(i + 1), kelvo_roadmap::DiagnosticSeverity::Warning, "finding " + std::to_string(i)});
  }
  const std::string screen = drawn(state, 160, 48);
  // The focused task reads "ready", whereas t5, which is just as open, reads "pending". The title
  // of the validation pane counts all 12 findings, even those not listed.
  for (const char* text : {"Plans · 1", ">◐ Search Index", " 2/10", "Tasks · 2/10", ">▸ ready    Heading t3",
                           " ● assigned Heading t4  ●1", " ✓ done     Heading t0", " · pending  Heading t5",
                           "Task · ready", "paths a.cpp, b.cpp, c.cpp (+2 more)", "run   ctest -R roadmap",
                           "workers 0", "Workers · 1", "╰─ ● worker-0 t4", "Validation · 12!", "▲:1 finding 0",
                           "▲:8 finding 7"}) {
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
  EXPECT_EQ(screen.find("finding 8"), std::string::npos) << "at most 8 findings";
  // Asks the function itself, because on the screen alone a pane that is too short could also hide
  // the ninth finding.
  EXPECT_EQ(validation_gate(state.diagnostics, rw_theme()).size(), 8u);

  // Without a focused task the first row is still marked; the detail says so.
  state.focused_task_id.reset();
  const std::string unfocused = drawn(state, 160, 48);
  EXPECT_NE(unfocused.find(">✓ done     Heading t0"), std::string::npos) << unfocused;
  EXPECT_NE(unfocused.find("No task selected"), std::string::npos) << unfocused;

  // A narrow plans pane cuts titles to 3 characters and "…".
  const std::string narrow = drawn(state, 40, 24);
  EXPECT_NE(narrow.find("Sea…"), std::string::npos) << narrow;

  // A title of wide characters is cut by cells: its count stays in the pane.
  state.documents.front().title = "検索索引の実装";
  const std::string wide = drawn(state, 60, 24);
  // The border directly after the count is what matters: a title cut by characters would be up to
  // twice as wide and push the count out of the pane.
  EXPECT_NE(wide.find(">◐ 検索…  2/10│"), std::string::npos) << wide;
}

TEST(RoadmapWorkspace, LongTaskListsShowTheirHiddenCountsAndTheActivityRows) {
  RoadmapModeState state = with_tasks(40, 0);
  // Forty tasks cannot fit into 30 rows. With the focus in the middle, items are hidden on both
  // sides, so both indicators have to appear.
  state.focused_task_id = "t20";
  ActivityText activity;
  activity.lines = {kelvo_term::Line("older row"), kelvo_term::Line("worker says hello")};
  // Skips the first row, so "older row" must not be drawn although it was handed over.
  activity.skip = 1;
  const std::string screen = drawn(state, 120, 30, activity);
  EXPECT_NE(screen.find("  ↑ "), std::string::npos) << screen;
  EXPECT_NE(screen.find("  ↓ "), std::string::npos) << screen;
  EXPECT_NE(screen.find(">▸ ready    Heading t20"), std::string::npos) << screen;
  EXPECT_NE(screen.find("worker says hello"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("older row"), std::string::npos) << screen;

  // A conversation of blank rows has nothing to show yet.
  EXPECT_NE(drawn(state, 120, 30, ActivityText{{kelvo_term::Line("  "), kelvo_term::Line("")}, 0})
                .find("no worker activity yet"),
            std::string::npos);

  // A copy, since the shared theme must stay as it is for the other tests. The rounded corner is
  // looked for because every bordered pane would draw one.
  kelvo_tui::app::Theme borderless = rw_theme();
  borderless.borders = false;
  EXPECT_EQ(drawn(state, 120, 30, activity, borderless).find("╭"), std::string::npos);
}

}  // namespace
