/*
 * Checks the helpers behind the welcome view: which threads are listed, how a location is worded
 * and shortened, what follows the rows, and what state a row shows. Most tests pass literal values
 * straight to a helper. The last builds a whole Workspace on fakes and a scratch directory,
 * because a row's state depends on the open tabs as well as the thread record.
 */
#include "kelvo_desktop/model/welcome.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

namespace wl = kelvo_desktop::model::welcome;

// Builds an idle record with no update time and nothing to attend to, so a test sets just the
// fields it is about.
HistoryThread thread(std::string id, std::string backend = "kelvo") {
  return HistoryThread{std::move(id), "Title", std::move(backend), 0, false, ThreadAttention::Nothing};
}

TEST(Welcome, RecentKeepsFiveOfTheSessionsBackendWithoutTheShownThreadInHistoryOrder) {
  // The shown thread and another backend's are the newest, and never listed.
  const std::vector<HistoryThread> history = {thread("shown"), thread("c1", "codex"), thread("a"), thread("b"),
                                              thread("c"),     thread("d"),           thread("e"), thread("f")};
  std::vector<std::string> ids;
  for (const HistoryThread& t : wl::recent(history, "kelvo", "shown")) ids.push_back(t.id);
  // Filtering has to come before the cap. Dropping "shown" and "c1" leaves six threads and the cap
  // then drops "f"; cutting to five first would leave just a, b and c.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_TRUE(wl::recent({thread("shown")}, "kelvo", "shown").empty());
}

TEST(Welcome, TheLocationLineNamesTheRemoteKindOrTheTargetsDetail) {
  // A remote, when present, decides the text even for a Local target. The scheme of an Ssh target
  // picks the label, with plain "SSH" for the rest.
  const struct {
    Target target;
    std::optional<std::string> remote;
    std::string line;
  } cases[] = {
      {target::Ssh{"computesdk://sbx-1"}, std::string("sbx-1:/work"), "ComputeSDK \u00B7 sbx-1:/work"},
      {target::Ssh{"lumo://box"}, std::string("box:/src"), "Lumo \u00B7 box:/src"},
      {target::Ssh{"dev@host"}, std::string("dev@host"), "SSH \u00B7 dev@host"},
      {target::Local{"/work/app"}, std::string("elsewhere"), "SSH \u00B7 elsewhere"},
      {target::Local{"/work/app"}, std::nullopt, target_detail(target::Local{"/work/app"})},
  };
  for (const auto& c : cases) EXPECT_EQ(wl::location_line(c.target, c.remote), c.line);
}

TEST(Welcome, ALongLocationKeepsItsEnd) {
  EXPECT_EQ(wl::ellipsize_start("/short", 10), "/short");
  // The limit counts the ellipsis too: one character plus the nine of "/deep/app" makes 10.
  EXPECT_EQ(wl::ellipsize_start("/home/me/projects/deep/app", 10), "\u2026/deep/app");
  // Cut between characters, never inside one.
  EXPECT_EQ(wl::ellipsize_start("ééééé", 3), "\u2026éé");
}

TEST(Welcome, WhatFollowsTheRows) {
  Project p;
  EXPECT_EQ(wl::after_rows(p, 0), wl::After::Empty);
  p.history_loading = true;
  EXPECT_EQ(wl::after_rows(p, 0), wl::After::Loading);
  EXPECT_EQ(wl::after_rows(p, 2), wl::After::Nothing);
  // A failed reload after an earlier one keeps the rows and offers the retry.
  p.history_error = "server gone";
  // history_loading is still true here, so this also pins that an error outranks loading.
  EXPECT_EQ(wl::after_rows(p, 2), wl::After::Retry);
  EXPECT_EQ(wl::after_rows(p, 0), wl::After::Retry);
}

TEST(Welcome, ARowTakesItsStateFromAnOpenTabElseFromTheThreadRecord) {
  kelvo_base::testing::TempDir dir;
  FakeAttacher attacher;
  RecordingSink sink;
  std::ostringstream err;
  SavedSession s;
  SavedTab a = record("shown");
  a.folder = "/work/app";
  SavedTab b = record("waiting");
  b.folder = "/work/app";
  s.tabs = {a, b};
  Workspace ws({target::Local{"/work/app"}, dir.path() / "state", {}, 1080}, std::move(s), attacher, sink, err);
  // Must be fatal, since the next line indexes tabs[1].
  ASSERT_EQ(ws.tabs.size(), 2U);
  ws.apply_view(ws.tabs[1].id, with(view_of("waiting"), [](TabView& v) { v.pending = PendingInteraction::Approval; }));
  const Project& p = ws.projects[0];

  HistoryThread open = thread("waiting");
  open.updated = 100;
  open.attention = ThreadAttention::Nothing;  // the record is stale; the tab knows better
  const wl::RowState from_tab = wl::row_state(ws, p, open, 200);
  EXPECT_EQ(from_tab.alert, std::optional<Alert>(Alert::NeedsApproval));
  EXPECT_EQ(from_tab.right_text, "");  // the badge, no age

  // No tab was opened for "other", so the record's own attention and busy flag decide the row.
  HistoryThread closed = thread("other");
  closed.attention = ThreadAttention::Question;
  EXPECT_EQ(wl::row_state(ws, p, closed, 200).alert, std::optional<Alert>(Alert::NeedsAnswer));
  closed.attention = ThreadAttention::Nothing;
  closed.busy = true;
  EXPECT_EQ(wl::row_state(ws, p, closed, 200).right_text, "Running");
  closed.busy = false;
  // Times are in seconds: 10,800 of them give "3h".
  closed.updated = 100'000 - 3 * 3600;
  EXPECT_EQ(wl::row_state(ws, p, closed, 100'000).right_text, "3h");
  // Zero means no known time, so the age stays blank instead of being counted from zero.
  closed.updated = 0;
  EXPECT_EQ(wl::row_state(ws, p, closed, 200).right_text, "");
}

}  // namespace
}  // namespace kelvo_desktop_test
