/*
 * Checks the sidebar from its pure parts up to a running workspace: how open tabs, history and a
 * layout become rows, how a layout changes when threads are moved or pinned, and how it is stored.
 * The row and layout tests call the model directly with small hand-made lists. The workspace tests
 * apply views from fakes first, since pinning and ordering work on threads the tabs have reported.
 * Layouts are kept per target in one file in the state folder, which a second workspace reads
 * back.
 */
#include "kelvo_desktop/kelvo_desktop.hpp"
#include "kelvo_desktop/model/sidebar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

ThreadKey key(const char* thread) { return ThreadKey{"kelvo", thread}; }

// A compact spelling of rows: "H:Bookmarked", "T:3", "R:1", "P:0".
std::vector<std::string> spell(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) {
    // A variant holds one alternative at a time and get_if gives null for the others, so a row
    // adds at most one entry.
    if (const auto* h = std::get_if<row::Header>(&r)) out.push_back("H:" + std::string(h->label));
    if (const auto* t = std::get_if<row::Tab>(&r)) out.push_back("T:" + std::to_string(t->tab));
    if (const auto* h = std::get_if<row::History>(&r)) out.push_back("R:" + std::to_string(h->index));
    if (const auto* p = std::get_if<row::Pinned>(&r)) out.push_back("P:" + std::to_string(p->index));
  }
  return out;
}

TEST(SidebarRows, PinsOpenTabsAndHistoryInTheirSections) {
  const std::vector<HistoryThread> history = {{"a", "A", "kelvo"}, {"b", "B", "kelvo"}, {"c", "C", "kelvo"}};
  SidebarLayout layout;
  // b is pinned and in the history, z is pinned and nowhere else, c is open.
  layout.bookmarks = {Bookmark{key("b"), "B"}, Bookmark{key("z"), "Z"}, Bookmark{key("c"), "C"}};
  const std::vector<std::pair<std::uint64_t, std::optional<ThreadKey>>> tabs = {
      {7, key("c")}, {8, std::nullopt}, {9, key("a")}, {10, key("a")}};
  // R counts into the history and P into the bookmarks, so R:1 is b and P:1 is z. The open thread
  // c is shown as its tab 7 in the pinned section. Tab 8 has no thread yet but is still listed,
  // and two tabs on thread a both keep their rows. With a open and b and c pinned, nothing is left
  // for a Recent section, so its header is missing too.
  EXPECT_EQ(spell(sidebar_rows(tabs, history, layout)),
            (std::vector<std::string>{"H:Bookmarked", "R:1", "P:1", "T:7", "H:Threads", "T:8", "T:9", "T:10"}));
  // The user's order comes first within a section.
  layout.bookmarks.clear();
  layout.order = {key("c"), key("a")};
  // Here c and a are ordered, giving indexes 2 and 0; b is not in the order and follows them.
  EXPECT_EQ(spell(sidebar_rows({}, history, layout)),
            (std::vector<std::string>{"H:Recent", "R:2", "R:0", "R:1"}));
  EXPECT_TRUE(sidebar_rows({}, {}, SidebarLayout{}).empty());
}

TEST(SidebarLayouts, MoveToAndToggle) {
  SidebarLayout l;
  l.bookmarks = {Bookmark{key("p1"), "P1"}, Bookmark{key("p2"), "P2"}};
  const std::vector<ThreadKey> visible = {key("a"), key("b"), key("c")};
  EXPECT_FALSE(l.move_to(Bookmark{key("a"), "A"}, key("a"), visible));  // onto itself
  // Onto a pinned thread: pinned at its place.
  ASSERT_TRUE(l.move_to(Bookmark{key("c"), "C"}, key("p2"), visible));
  // The moved thread takes the index of the one it lands on: c goes to index 1 and p2 shifts to 2.
  EXPECT_EQ(l.bookmarks, (std::vector<Bookmark>{{key("p1"), "P1"}, {key("c"), "C"}, {key("p2"), "P2"}}));
  // A pinned thread onto an unpinned one: unpinned, placed there, and the
  // visible order becomes the head of the order.
  l.order = {key("old")};
  ASSERT_TRUE(l.move_to(Bookmark{key("p1"), "P1"}, key("b"), visible));
  EXPECT_FALSE(l.pinned(key("p1")));
  // p1 is put in front of b in the visible list, giving a, p1, b, c. Entries that are not visible,
  // such as "old", keep their place behind it rather than being dropped.
  EXPECT_EQ(l.order, (std::vector<ThreadKey>{key("a"), key("p1"), key("b"), key("c"), key("old")}));
  l.toggle(Bookmark{key("a"), "A"});
  EXPECT_TRUE(l.pinned(key("a")));
  l.toggle(Bookmark{key("a"), "A"});
  EXPECT_FALSE(l.pinned(key("a")));
  // The third list holds hidden threads. Hiding matches the backend as well as the thread, so the
  // other backend's "b" stays and two of three remain.
  EXPECT_EQ(visible_history(SidebarLayout{{}, {}, {Bookmark{key("b"), "B"}}},
                            {{"a", "A", "kelvo"}, {"b", "B", "kelvo"}, {"b", "B", "codex"}})
                .size(),
            2U);
}

TEST(SidebarRows, AgeTexts) {
  const std::int64_t now = 1'700'000'000;
  // A time in the future, as from a clock that is slightly ahead, counts as now. Units round down:
  // 3599 s is 59 whole minutes, and one second more makes the hour.
  EXPECT_EQ(elapsed_text(now + 30, now), "now");
  EXPECT_EQ(elapsed_text(now - 59, now), "now");
  EXPECT_EQ(elapsed_text(now - 60, now), "1m");
  EXPECT_EQ(elapsed_text(now - 3599, now), "59m");
  EXPECT_EQ(elapsed_text(now - 3600, now), "1h");
  EXPECT_EQ(elapsed_text(now - 86400 * 3, now), "3d");
}

TEST(SidebarWorkspace, ReorderingTheActiveThreadAndPinningIt) {
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace w(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1080}, SavedSession{},
              attacher, sink, err);
  // The workspace starts with tab 1, and new_tab makes the added tab active, so t3 is the one that
  // the moves below act on.
  w.apply_view(1, view_of("t1"));
  w.new_tab();
  w.apply_view(2, view_of("t2"));
  w.new_tab();
  w.apply_view(3, view_of("t3"));
  EXPECT_EQ(w.ordered_open_threads(w.projects[0].id), (std::vector<std::uint64_t>{1, 2, 3}));
  w.move_active_thread(-1);  // t3 moves before t2
  EXPECT_EQ(w.ordered_open_threads(w.projects[0].id), (std::vector<std::uint64_t>{1, 3, 2}));
  // From index 1 this would be index -4. The move is dropped, not cut short at the front of the
  // list.
  w.move_active_thread(-5);  // outside the list: nothing
  EXPECT_EQ(w.ordered_open_threads(w.projects[0].id), (std::vector<std::uint64_t>{1, 3, 2}));
  w.toggle_active_thread_bookmark();
  // Pinned threads come before the others whatever their earlier order.
  EXPECT_EQ(w.ordered_open_threads(w.projects[0].id), (std::vector<std::uint64_t>{3, 1, 2}));
  EXPECT_EQ(w.sidebar_layout(w.projects[0].target).bookmarks[0].title, "Thread t3");
  // Closing the pinned tab moves to its neighbour in sidebar order.
  w.remove(3);
  // The order was 3, 1, 2, so the neighbour is 1; going by tab number would have picked 2.
  EXPECT_EQ(w.active_tab, 1U);
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

TEST(SidebarLayoutsFile, RemovedIsWrittenOnlyWhenThreadsAreHidden) {
  SidebarLayout layout;
  EXPECT_EQ(kelvo_base::to_json_string(layout), R"({"bookmarks":[],"order":[]})");
  layout.removed.push_back(Bookmark{{"kelvo", "gone"}, "Gone"});
  const std::string text = kelvo_base::to_json_string(layout);
  EXPECT_NE(text.find(R"("removed":[)"), std::string::npos) << text;
  EXPECT_EQ(kelvo_base::from_json_text<SidebarLayout>(text), layout);
  // A file without the "removed" key reads as a layout that hides nothing.
  EXPECT_EQ(kelvo_base::from_json_text<SidebarLayout>(R"({"bookmarks":[],"order":[]})"), SidebarLayout{});
}

TEST(SidebarLayoutsFile, PinsSurviveARestartAndABadFileIsKept) {
  kelvo_base::testing::TempDir dir;
  const auto state = dir.path() / "desktop" / "s";
  FakeAttacher attacher;
  RecordingSink sink;
  RecordingPrompts prompts;
  std::ostringstream err;
  {
    Workspace w(WorkspaceStart{target::Local{"/work/app"}, state, {}, 1080}, SavedSession{}, attacher, sink, err);
    w.apply_view(1, view_of("t1"));
    w.toggle_active_thread_bookmark();
  }
  // The file is a list of pairs, target first and layout second. The exact text is compared, so a
  // change of key order or spacing fails here.
  EXPECT_EQ(kelvo_base::read_file(state / "thread-layouts.json"),
            R"([[{"Local":"/work/app"},{"bookmarks":[{"key":{"backend":"kelvo","thread":"t1"},"title":"Thread t1"}],)"
            R"("order":[]}]])");
  // The trailing slash is deliberate: both spellings of the folder must find the same layout.
  Workspace again(WorkspaceStart{target::Local{"/work/app/"}, state, {}, 1080}, SavedSession{}, attacher, sink, err);
  EXPECT_TRUE(again.sidebar_layout(target::Local{"/work/app"}).pinned(ThreadKey{"kelvo", "t1"}));

  // A file that no longer reads is kept aside, under a fresh name each
  // time, and the next save writes what the window holds.
  const std::string bad = R"([[{"Local":"/work/app"}]])";
  // The bad text is valid JSON, but its pair lacks the layout. The name .corrupt is taken
  // beforehand so that the second file has to become .corrupt.1 and leave the older one untouched.
  std::ofstream(state / "thread-layouts.json.corrupt") << "older";
  std::ofstream(state / "thread-layouts.json", std::ios::trunc) << bad;
  // With prompts attached, a dialog would be recorded; the failure must go to the error stream
  // alone.
  again.prompts = &prompts;
  again.apply_view(1, view_of("t1"));
  again.toggle_active_thread_bookmark();
  EXPECT_TRUE(prompts.shown.empty());
  EXPECT_EQ(kelvo_base::read_file(state / "thread-layouts.json.corrupt"), "older");
  EXPECT_EQ(kelvo_base::read_file(state / "thread-layouts.json.corrupt.1"), bad);
  EXPECT_NE(err.str().find("Read Zinto thread layouts: "), std::string::npos) << err.str();
  // The thread was pinned in memory, so the toggle unpins it. Had the unreadable file emptied the
  // layout first, the same toggle would have pinned it.
  EXPECT_FALSE(again.sidebar_layout(target::Local{"/work/app"}).pinned(ThreadKey{"kelvo", "t1"}));
  const SidebarLayouts saved = load_layouts(state);
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_TRUE(saved[0].second.bookmarks.empty());
}

}  // namespace
}  // namespace kelvo_desktop_test

namespace kelvo_desktop_test {
namespace {

TEST(ThreadRows, WhatEachRowShows) {
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  Workspace w(WorkspaceStart{target::Local{"/work/app"}, dir.path() / "desktop" / "s", {}, 1080}, SavedSession{},
              attacher, sink, err);
  w.apply_view(1, with(view_of("t1"), [](TabView& v) {
    v.working = true;
    v.composer = "unsent";
  }));
  w.refresh_history();
  // h1 has a blank title, a time and an open question; h2 has the time 0, which stands for never
  // updated.
  auto list = std::make_shared<std::vector<HistoryThread>>(std::vector<HistoryThread>{
      {"h1", "  ", "kelvo", 1'700'000'000, true, ThreadAttention::Question},
      {"h2", "Quiet", "kelvo", 0, false, ThreadAttention::Nothing}});
  w.apply_history(1, Workspace::HistoryValue(HistoryList(list)));
  w.labels.set(dir.path() / "desktop", w.projects[0].target, ThreadKey{"kelvo", "t1"}, Label::Blue);

  const Project& p = w.projects[0];
  const auto rows = w.rows(p);
  ASSERT_EQ(rows.size(), 5U);  // Threads, t1, Recent, h1, h2
  // Headers have no row info. The dereferences below are valid because their indexes are thread
  // rows.
  EXPECT_FALSE(w.row_info(p, rows[0]));

  const RowInfo tab = *w.row_info(p, rows[1]);
  EXPECT_TRUE(tab.selected);
  EXPECT_TRUE(tab.draft);
  EXPECT_TRUE(tab.shows_working_dot());
  // The active row shows its actions even when passed false, which the history row h2 does not.
  // Passing true hides the draft mark, and likewise the badge further down.
  EXPECT_TRUE(tab.shows_actions(false));
  EXPECT_TRUE(tab.shows_draft(false));
  EXPECT_FALSE(tab.shows_draft(true));
  EXPECT_EQ(tab.description(), "Thread t1 \u00b7 Blue label \u00b7 selected \u00b7 Working");
  EXPECT_EQ(tab.close_tooltip(), "Close thread (Ctrl+W)");
  EXPECT_EQ(tab.bookmark_tooltip(), "Bookmark thread (Ctrl+Alt+B)");

  const RowInfo asking = *w.row_info(p, rows[3]);
  // A title of nothing but blanks counts as missing.
  EXPECT_EQ(asking.title, "Untitled thread");
  EXPECT_EQ(asking.attention, Alert::NeedsAnswer);
  EXPECT_FALSE(asking.shows_working_dot());
  EXPECT_TRUE(asking.shows_badge(false));
  EXPECT_FALSE(asking.shows_badge(true));
  // No age appears although h1 has a time.
  EXPECT_FALSE(asking.shows_age(false));
  EXPECT_EQ(asking.description(), "Untitled thread \u00b7 Needs answer");

  const RowInfo quiet = *w.row_info(p, rows[4]);
  EXPECT_FALSE(quiet.shows_age(false));  // never updated
  EXPECT_FALSE(quiet.shows_actions(false));
  // The shortcut is named in the active thread's tooltip but not in this row's.
  EXPECT_EQ(quiet.bookmark_tooltip(), "Bookmark thread");
}

TEST(ThreadRows, KeyboardMovesWrapAndSkipHeadersAndMenusStayInTheList) {
  const std::vector<Row> rows = {row::Header{"Threads"}, row::Tab{1}, row::Tab{2}, row::Header{"Recent"},
                                 row::History{0}};
  // Positions are indexes into the rows, not tab numbers. Going up from 1 meets the header at 0,
  // wraps to the end and stops at 4.
  EXPECT_EQ(next_thread_row(rows, 1, -1), 4U);  // up from the first wraps to the last
  EXPECT_EQ(next_thread_row(rows, 2, 1), 4U);   // over the header
  EXPECT_EQ(next_thread_row(rows, 4, 1), 1U);
  // With no thread row to land on, the search has to end with no value instead of circling.
  EXPECT_EQ(next_thread_row({row::Header{"Threads"}}, 0, 1), std::nullopt);
  EXPECT_EQ(next_thread_row({}, 0, 1), std::nullopt);

  // The numbers fit rows 30 high, with the menu under its row: 100 + 3 * 30 = 190. Row 40 would
  // give 1330, which is cut to the list's bottom edge, 100 + 400 = 500.
  EXPECT_EQ(thread_menu_y(100, 0, 2, 400), 190);
  EXPECT_EQ(thread_menu_y(100, -60, 2, 400), 130);  // scrolled down two rows
  EXPECT_EQ(thread_menu_y(100, 0, 40, 400), 500);   // never below the list
}

}  // namespace
}  // namespace kelvo_desktop_test
