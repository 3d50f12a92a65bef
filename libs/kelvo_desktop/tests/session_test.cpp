/*
 * Checks how the desktop's state is turned into JSON, stored and read back: the saved session,
 * bookmarks, and the last workspace folder. Values are built in memory, written as text or to a
 * scratch folder, and compared byte for byte, so key order and omitted fields are part of what is
 * held fixed. The file tests also cover failure: a bad file is either reported, moved aside or
 * left untouched, depending on the call. Tests for targets and completions cover the comparisons
 * that the other tests rely on.
 */
#include "kelvo_desktop/model/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"

namespace kelvo_desktop::model {
namespace {

namespace fs = std::filesystem;

TEST(SessionJson, WritesOnlyTheThreeKeysOfAnEmptySessionAndSkipsEmptyTabFields) {
  SavedSession s;
  // Hosts, panes, closed and drafts are left out while empty; these three keys are written even
  // then.
  EXPECT_EQ(session_text(s), R"({"tabs":[],"active":0,"open_sidebars":[]})");

  SavedTab tab;
  tab.thread = "t1";
  tab.backend = "kelvo";
  s.tabs.push_back(tab);
  // push_back stored a copy, so from here on the edits reach just the second tab, which keeps the
  // same thread and backend.
  tab.host = "ssh://dev/app";
  tab.selected = true;
  tab.completion = completion::Unread{"m2"};
  tab.location = tab_location::Team{"team", "lead"};
  tab.draft = "hello";
  tab.images = {"/tmp/a.png"};
  s.tabs.push_back(tab);
  s.hosts = {"ssh://dev/app"};
  s.panes.push_back(Layout::pair(Split::Right, 0.5F, Layout(0), Layout(1)));
  s.open_sidebars.push_back(target::Local{"/srv/proj"});
  s.closed.push_back(s.tabs[0]);
  s.drafts.push_back(s.tabs[1]);

  const std::string text = session_text(s);
  EXPECT_EQ(text,
            R"({"hosts":["ssh://dev/app"],"tabs":[{"selected":false,"thread":"t1","backend":"kelvo","completion":"Unknown",)"
            R"("location":{"view":"thread"}},{"host":"ssh://dev/app","selected":true,"thread":"t1","backend":"kelvo",)"
            R"("completion":{"Unread":"m2"},"location":{"view":"team","team_id":"team","member_id":"lead"},)"
            R"("draft":"hello","images":["/tmp/a.png"]}],"active":0,"panes":[{"Pair":{"direction":"Right",)"
            R"("fraction":0.5,"children":[{"Leaf":0},{"Leaf":1}]}}],"open_sidebars":[{"Local":"/srv/proj"}],)"
            R"("closed":[{"selected":false,"thread":"t1","backend":"kelvo","completion":"Unknown",)"
            R"("location":{"view":"thread"}}],"drafts":[{"host":"ssh://dev/app","selected":true,"thread":"t1",)"
            R"("backend":"kelvo","completion":{"Unread":"m2"},"location":{"view":"team","team_id":"team",)"
            R"("member_id":"lead"},"draft":"hello","images":["/tmp/a.png"]}]})");

  // Comparing the text again covers the whole session, including the fields not compared one by
  // one below.
  auto back = kelvo_base::from_json_text<SavedSession>(text);
  EXPECT_EQ(session_text(back), text);
  ASSERT_EQ(back.tabs.size(), 2U);
  EXPECT_EQ(back.tabs[1], s.tabs[1]);
  EXPECT_EQ(back.panes[0], s.panes[0]);
}

// Keys that may be missing fall back to defaults: selected to false, open_sidebars to empty. The
// unknown key "extra" is skipped, and a null path reads the same as a Roadmap without one.
TEST(SessionJson, ReadsDefaultsAndTheOtherVariantForms) {
  auto s = kelvo_base::from_json_text<SavedSession>(
      R"({"active":0,"tabs":[{"thread":"a","backend":"codex","completion":{"Seen":null},"extra":1,)"
      R"("location":{"view":"roadmap","path":null}},{"thread":"b","backend":"pi","completion":{"Seen":"m"},)"
      R"("location":{"view":"roadmap","path":"/r.md"}}]})");
  ASSERT_EQ(s.tabs.size(), 2U);
  EXPECT_TRUE(same_completion(s.tabs[0].completion, completion::Seen{std::nullopt}));
  EXPECT_TRUE(same_completion(s.tabs[1].completion, completion::Seen{"m"}));
  EXPECT_EQ(s.tabs[0].location, TabLocation(tab_location::Roadmap{}));
  EXPECT_EQ(s.tabs[1].location, TabLocation(tab_location::Roadmap{"/r.md"}));
  EXPECT_FALSE(s.tabs[0].selected);
  EXPECT_TRUE(s.open_sidebars.empty());
}

TEST(SessionJson, RefusesBadInputWithClearErrors) {
  struct Case {
    const char* text;
    const char* needle;
  };
  // Each needle must appear in the error's text, so the message names the offending key or value.
  // The empty needle matches any text: that case just checks that an empty document throws a
  // JsonError.
  const Case cases[] = {
      {"", ""},
      {R"({"active":0})", "tabs"},
      {R"({"tabs":[]})", "active"},
      {R"({"tabs":[{"backend":"k"}],"active":0})", "thread"},
      {R"({"tabs":[],"tabs":[],"active":0})", "duplicate"},
      {R"({"tabs":[{"thread":"a","backend":"k","completion":"Done"}],"active":0})", "Done"},
      {R"({"tabs":[{"thread":"a","backend":"k","location":{"view":"map"}}],"active":0})", "map"},
      {R"({"tabs":[],"active":0,"panes":[{"Pair":{"direction":"Left","fraction":0.5,"children":[]}}]})", "Left"},
      {R"({"tabs":[],"active":0,"panes":[{"Pair":{"direction":"Down","fraction":0.5,"children":[{"Leaf":1}]}}]})",
       "length"},
      {R"({"tabs":[],"active":0,"panes":[{"Pane":1}]})", "Pane"},
      {R"({"tabs":[],"active":0,"open_sidebars":[{"Local":"/a","Ssh":"b"}]})", "single key"},
  };
  for (const Case& c : cases) {
    try {
      (void)kelvo_base::from_json_text<SavedSession>(c.text);
      // Reached only when the text was accepted. An exception of another type isn't caught below
      // and fails the test through the framework.
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const kelvo_base::JsonError& e) {
      EXPECT_NE(std::string(e.what()).find(c.needle), std::string::npos) << c.text << " -> " << e.what();
    }
  }
}

// The array form has no keys, so its order carries the meaning: direction, fraction, children. The
// object form may use any order and skips the unknown "x".
TEST(SessionJson, PairReadsFromAnArrayAndKeysInAnyOrder) {
  auto a = kelvo_base::from_json_text<Layout>(R"({"Pair":["Down",0.25,[{"Leaf":3},{"Leaf":4}]]})");
  auto b = kelvo_base::from_json_text<Layout>(
      R"({"Pair":{"children":[{"Leaf":3},{"Leaf":4}],"fraction":0.25,"direction":"Down","x":1}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.direction(), Split::Down);
  // The leaves come in the order of the children, first to last.
  EXPECT_EQ(a.ids(), (std::vector<std::uint64_t>{3, 4}));
}

TEST(Targets, LabelsAndDetails) {
  struct Case {
    Target target;
    const char* label;
    const char* detail;
  };
  const Case cases[] = {
      {target::Local{"/srv/proj"}, "proj", "/srv/proj"},
      {target::Local{"/srv/proj/"}, "proj", "/srv/proj/"},
      {target::Local{"/"}, "/", "/"},
      {target::Ssh{"ssh://dev:/home/me/app/"}, "app \u00b7 dev", "SSH \u00b7 ssh://dev:/home/me/app/"},
      {target::Ssh{"computesdk://abc123"}, "abc123", "ComputeSDK \u00b7 abc123"},
      {target::Ssh{"lumo://box/work/site"}, "site \u00b7 box", "Lumo \u00b7 box/work/site"},
      {target::Ssh{"me@host"}, "me@host", "SSH \u00b7 me@host"},
      {target::Ssh{"computesdk:/"}, "computesdk:", "SSH \u00b7 computesdk:/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(target_label(c.target), c.label);
    EXPECT_EQ(target_detail(c.target), c.detail);
  }
}

// Local paths ignore doubled and trailing slashes, but letter case and a leading slash count. Ssh
// targets compare as plain text, so a trailing slash makes two of them differ, and the two kinds
// never match even with the same text.
TEST(Targets, EqualityComparesLocalPathsByComponent) {
  EXPECT_TRUE(same_target(target::Local{"/a/b"}, target::Local{"/a//b/"}));
  EXPECT_FALSE(same_target(target::Local{"/a/b"}, target::Local{"/a/B"}));
  EXPECT_FALSE(same_target(target::Local{"a/b"}, target::Local{"/a/b"}));
  EXPECT_FALSE(same_target(target::Ssh{"/a/b"}, target::Local{"/a/b"}));
  EXPECT_FALSE(same_target(target::Ssh{"ssh://h/a/"}, target::Ssh{"ssh://h/a"}));
  EXPECT_TRUE(same_target(target::Ssh{"ssh://h/a"}, target::Ssh{"ssh://h/a"}));
}

TEST(Completion, ObserveFollowsMarkers) {
  using completion::Seen;
  using completion::Unknown;
  using completion::Unread;
  struct Case {
    Completion before;
    std::optional<std::string> marker;
    Completion after;
  };
  // The first look at a tab takes whatever marker is there as seen, so old completions don't show
  // up as new. After that a different marker means unread, and no marker leaves the state alone.
  // Seen without a marker differs from Unknown: it is known that there was none, so a first "m1"
  // is unread.
  const Case cases[] = {
      {Unknown{}, std::nullopt, Seen{std::nullopt}},
      {Unknown{}, "m1", Seen{"m1"}},
      {Seen{"m1"}, std::nullopt, Seen{"m1"}},
      {Seen{"m1"}, "m1", Seen{"m1"}},
      {Seen{"m1"}, "m2", Unread{"m2"}},
      {Seen{std::nullopt}, "m1", Unread{"m1"}},
      {Unread{"m1"}, std::nullopt, Unread{"m1"}},
      {Unread{"m1"}, "m3", Unread{"m3"}},
  };
  for (const Case& c : cases) EXPECT_TRUE(same_completion(observe_completion(c.before, c.marker), c.after));
}

TEST(SessionFiles, MissingFileIsEmptyAndSaveRoundTrips) {
  kelvo_base::testing::TempDir dir;
  // Neither folder level exists yet: reading must cope with that, and saving must create both.
  const fs::path state = dir.path() / "state" / "abc";
  auto empty = read_session(state);
  EXPECT_TRUE(empty.tabs.empty());
  SavedSession s;
  SavedTab tab;
  tab.thread = "t";
  tab.backend = "kelvo";
  s.tabs.push_back(tab);
  save_session(s, state);
  EXPECT_EQ(kelvo_base::read_file(state / "tabs.json"),
            R"({"tabs":[{"selected":false,"thread":"t","backend":"kelvo","completion":"Unknown",)"
            R"("location":{"view":"thread"}}],"active":0,"open_sidebars":[]})");
  EXPECT_EQ(read_session(state).tabs.size(), 1U);
  // Nothing but tabs.json is left behind.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state)) ++files;
  EXPECT_EQ(files, 1U);
}

TEST(SessionFiles, EmptyFileIsAnErrorAndRecoveryMovesItAside) {
  kelvo_base::testing::TempDir dir;
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read. An empty file is an error, unlike a missing one.
  std::ofstream(dir.path() / "tabs.json") << "";
  EXPECT_THROW(read_session(dir.path()), kelvo_base::Error);

  std::ofstream(dir.path() / "tabs.json", std::ios::trunc) << R"({"tabs":[],"tabs":[],"active":0})";
  std::ostringstream err;
  // Recovery gives an empty session, as for a first start, but keeps the unreadable text: the file
  // is renamed with its bytes unchanged, and one line naming the new file goes to err.
  auto s = read_session_or_recover(dir.path(), err);
  EXPECT_TRUE(s.tabs.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "tabs.json"));
  EXPECT_EQ(kelvo_base::read_file(dir.path() / "tabs.json.corrupt"), R"({"tabs":[],"tabs":[],"active":0})");
  const std::string line = err.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_NE(line.find("tabs.json.corrupt"), std::string::npos);
}

TEST(SessionFiles, InvalidUtf8FolderIsNotWrittenAndTheOldFileStays) {
  kelvo_base::testing::TempDir dir;
  save_session(SavedSession{}, dir.path());
  const std::string before = kelvo_base::read_file(dir.path() / "tabs.json");
  SavedSession s;
  SavedTab tab;
  tab.thread = "t";
  tab.backend = "kelvo";
  // The byte 0xff can't occur in UTF-8, so this folder has no JSON form.
  tab.folder = std::string("/srv/\xff");
  s.tabs.push_back(tab);
  try {
    save_session(s, dir.path());
    ADD_FAILURE();
  } catch (const kelvo_base::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
  // The old file must hold the same bytes as before, so the text has to be complete before the
  // file is replaced; opening it for writing first would lose the last good session.
  EXPECT_EQ(kelvo_base::read_file(dir.path() / "tabs.json"), before);
}

TEST(Bookmarks, SetMovesToTheEndRemovesAllCopiesAndNeverOverwritesABadFile) {
  kelvo_base::testing::TempDir dir;
  EXPECT_TRUE(read_bookmarks(dir.path()).empty());
  set_bookmark(dir.path(), target::Local{"/a"}, true);
  set_bookmark(dir.path(), target::Ssh{"ssh://h/x"}, true);
  // "/a/" equals the stored "/a" by component, so the old entry goes and the new one is appended
  // in its new spelling. Two entries remain, with the Ssh one now first.
  auto list = set_bookmark(dir.path(), target::Local{"/a/"}, true);
  ASSERT_EQ(list.size(), 2U);
  EXPECT_EQ(kelvo_base::read_file(dir.path() / "bookmarks.json"), R"([{"Ssh":"ssh://h/x"},{"Local":"/a/"}])");
  // Setting a bookmark doesn't produce such duplicates, so they are written by hand; one removal
  // must take both.
  std::ofstream(dir.path() / "bookmarks.json", std::ios::trunc) << R"([{"Local":"/a"},{"Local":"/a"}])";
  list = set_bookmark(dir.path(), target::Local{"/a"}, false);
  EXPECT_TRUE(list.empty());

  const std::string bad = R"([{"Folder":"/a"}])";
  std::ofstream(dir.path() / "bookmarks.json", std::ios::trunc) << bad;
  // The stored list is read before it is changed, so an unknown kind stops the call ahead of the
  // write and the file keeps its content.
  EXPECT_THROW(set_bookmark(dir.path(), target::Local{"/b"}, true), kelvo_base::Error);
  EXPECT_EQ(kelvo_base::read_file(dir.path() / "bookmarks.json"), bad);
}

TEST(LastWorkspace, TextAndParsing) {
  EXPECT_EQ(last_workspace_text("/srv/proj"), "\"/srv/proj\"");
  EXPECT_EQ(last_workspace_text("/a \"q\""), R"("/a \"q\"")");
  // The file holds one JSON string. White space may follow it, but other text may not, and 42 is
  // refused although it is valid JSON, since it isn't a string.
  EXPECT_EQ(parse_last_workspace("\"/srv/proj\" \t\r\n"), "/srv/proj");
  EXPECT_THROW(parse_last_workspace("\"/srv/proj\"x"), kelvo_base::Error);
  EXPECT_THROW(parse_last_workspace("42"), kelvo_base::Error);
  EXPECT_THROW(last_workspace_text("/srv/\xfe"), kelvo_base::Error);
}

// Being started in "/" is taken as having no folder chosen, so only then is the saved file
// consulted. Another start folder is used without looking at the file, even when it is garbled, as
// it is by the end of this test.
TEST(LastWorkspace, ALauncherStartInRootReopensTheLastFolderElsePrompts) {
  kelvo_base::testing::TempDir dir;
  const fs::path file = dir.path() / "desktop" / "last-workspace.json";
  EXPECT_TRUE(std::holds_alternative<PromptForFolder>(resolve_start_folder("/", file)));
  // The "desktop" folder doesn't exist yet, so this call has to create it as well.
  write_last_workspace(file, dir.path().string());
  EXPECT_EQ(kelvo_base::read_file(file), last_workspace_text(dir.path().string()));
  auto start = resolve_start_folder("/", file);
  ASSERT_TRUE(std::holds_alternative<StartIn>(start));
  EXPECT_EQ(std::get<StartIn>(start).folder, dir.path().string());
  // A folder that no longer exists, and a garbled file, prompt.
  write_last_workspace(file, (dir.path() / "gone").string());
  // The saved text parses, but the folder it names isn't there, so the user is asked instead.
  EXPECT_TRUE(std::holds_alternative<PromptForFolder>(resolve_start_folder("/", file)));
  std::ofstream(file, std::ios::trunc) << "not json";
  EXPECT_TRUE(std::holds_alternative<PromptForFolder>(resolve_start_folder("/", file)));
  // Any other folder is used as it is.
  EXPECT_EQ(std::get<StartIn>(resolve_start_folder("/srv/x", file)).folder, "/srv/x");
}

TEST(LastWorkspace, TheLaunchTargetIsCanonicalWhenItCanBe) {
  kelvo_base::testing::TempDir dir;
  fs::create_directories(dir.path() / "a");
  // The expected path is resolved too, because the scratch folder may itself lie behind a symbolic
  // link.
  const auto canonical = fs::canonical(dir.path() / "a").string();
  EXPECT_TRUE(same_target(launch_target_for(dir.path() / "a" / ".." / "a"), target::Local{canonical}));
  // A missing folder can't be resolved, so the path is kept as given rather than raising an error.
  EXPECT_TRUE(same_target(launch_target_for("/no/such/folder"), target::Local{"/no/such/folder"}));
}

TEST(LastWorkspace, AFailedWriteOnlyWarns) {
  kelvo_base::testing::TempDir dir;
  // A plain file holds the folder's name, so the path below it can't be created or opened,
  // whatever rights the test runs with.
  std::ofstream(dir.path() / "desktop") << "a file where the folder should be";
  std::ostringstream err;
  // The call must return normally: the failure shows up as one line in err and not as an
  // exception.
  record_last_workspace(dir.path() / "desktop" / "last-workspace.json", "/srv", err);
  const std::string line = err.str();
  // Searching backwards from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(line.rfind("Save Zinto last workspace: ", 0), 0U);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
}

}  // namespace
}  // namespace kelvo_desktop::model
