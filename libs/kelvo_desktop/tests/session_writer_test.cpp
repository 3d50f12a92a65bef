/*
 * Follows a saved session from the timing rule through the writer to a restart. The throttle gets
 * made-up time points, so its test needs no sleeping. The writer is run both with a callback and
 * with a folder, and an interval of an hour leaves later writes to flush or to destruction.
 * Writers live in inner blocks because the checks after them rely on the destructor having
 * finished.
 */
#include "kelvo_desktop/model/session_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/tests/fakes.hpp"

namespace kelvo_desktop_test {
namespace {

using namespace std::chrono_literals;
using Clock = WriteThrottle::Clock;

TEST(WriteThrottle, AtMostOneWritePerInterval) {
  WriteThrottle t(500ms);
  const Clock::time_point t0{};
  EXPECT_EQ(t.due(t0 + 10s), t0 + 10s);  // never written: at once
  t.wrote(t0 + 10s);
  // The answer is the later of the asked time and the last write plus the interval: 10.1 s gives
  // 10.5 s, while 12 s is already past that and comes back unchanged.
  EXPECT_EQ(t.due(t0 + 10s + 100ms), t0 + 10s + 500ms);
  EXPECT_EQ(t.due(t0 + 10s + 499ms), t0 + 10s + 500ms);
  EXPECT_EQ(t.due(t0 + 10s + 500ms), t0 + 10s + 500ms);
  EXPECT_EQ(t.due(t0 + 12s), t0 + 12s);  // quiet for a while: at once
}

SavedSession session_with_draft(const std::string& draft) {
  SavedSession s;
  SavedTab t = record("t");
  t.draft = draft;
  s.tabs.push_back(t);
  return s;
}

TEST(SessionWriter, CoalescesBurstsAndFlushWritesTheNewest) {
  std::mutex m;
  std::vector<std::string> written;
  std::ostringstream err;
  {
    // An hour between writes: everything after the first waits for the flush.
    SessionWriter writer(
        [&](const SavedSession& s) {
          // The callback may run on another thread than the test, so both sides lock the vector.
          std::lock_guard lock(m);
          written.push_back(s.tabs[0].draft);
        },
        err, std::chrono::hours(1));
    for (int i = 1; i <= 50; ++i) writer.save(session_with_draft(std::string(static_cast<std::size_t>(i), 'x')));
    writer.flush();
    // Declared after the writer, this lock is released before the writer's destructor runs, so a
    // last callback could still take the mutex.
    std::lock_guard lock(m);
    ASSERT_GE(written.size(), 1U);
    // Two when an early save was written before the flush, one when the whole burst was merged.
    EXPECT_LE(written.size(), 2U);
    EXPECT_EQ(written.back(), std::string(50, 'x'));
  }
  EXPECT_TRUE(err.str().empty());
}

TEST(SessionWriter, DestroyingFlushesAndFailuresAreOneLine) {
  kelvo_base::testing::TempDir dir;
  std::ostringstream err;
  {
    SessionWriter writer(dir.path() / "state", err, std::chrono::hours(1));
    writer.save(session_with_draft("a"));
    writer.flush();
    // The next timed write is an hour off, so "b" can reach the file only through the destructor.
    writer.save(session_with_draft("b"));
  }
  EXPECT_NE(kelvo_base::read_file(dir.path() / "state" / "tabs.json").find("\"draft\":\"b\""), std::string::npos);

  std::ofstream(dir.path() / "blocked") << "a file where the folder should be";
  {
    SessionWriter writer(dir.path() / "blocked", err);
    writer.save(session_with_draft("c"));
    writer.flush();
  }
  // Searching backwards from position 0 can match only there, which makes this a starts-with
  // check.
  const std::string text = err.str();
  EXPECT_EQ(text.rfind("Save Zinto session: ", 0), 0U);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

// The whole road: a workspace that types into its tab saves through the
// writer, and the next start restores the draft into the same thread.
TEST(SessionWriter, ADraftTypedBeforeQuittingComesBackAtTheNextStart) {
  kelvo_base::testing::TempDir dir;
  const auto state = dir.path() / "desktop" / "0123";
  std::ostringstream err;
  {
    FakeAttacher attacher;
    SessionWriter writer(state, err);
    Workspace w(WorkspaceStart{target::Local{dir.path().string()}, state, {}, 1080}, SavedSession{}, attacher,
                writer, err);
    std::string typed;
    // Each step is one typed character, some of them several bytes long, and the view carries the
    // whole text so far.
    for (const char* c : {"r", "é", "s", "u", "m", "é", " ", "😀", "\n"}) {
      typed += c;
      w.apply_view(1, with(view_of("t1"), [&](TabView& v) { v.composer = typed; }));
    }
    writer.flush();
  }
  EXPECT_TRUE(err.str().empty()) << err.str();
  SavedSession saved = read_session(state);
  ASSERT_EQ(saved.tabs.size(), 1U);
  EXPECT_EQ(saved.tabs[0].draft, "résumé 😀\n");

  FakeAttacher attacher;
  RecordingSink sink;
  Workspace again(WorkspaceStart{target::Local{dir.path().string()}, state, {}, 1080}, saved, attacher, sink, err);
  again.apply_view(1, view_of("t1"));
  ASSERT_EQ(attacher.log(1).inputs.size(), 1U);
  EXPECT_EQ(std::get<tab_input::RestoreDraft>(attacher.log(1).inputs[0]).text, "résumé 😀\n");
}

}  // namespace
}  // namespace kelvo_desktop_test
