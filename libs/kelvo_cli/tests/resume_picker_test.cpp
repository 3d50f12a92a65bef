/*
 * Checks what the picker of saved threads shows: titles, cut text, search results, row columns and
 * the drawn screen. The filter returns positions in the thread list rather than threads, and
 * render takes the list together with such positions, so both must refer to the same unsorted
 * list. The row test changes HOME and TZ for the whole process and puts them back at its end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_cli/resume_picker/filter.hpp"
#include "kelvo_cli/resume_picker/resume_picker.hpp"

namespace {

using kelvo::resume_picker::filter::filtered_threads;
using kelvo::resume_picker::filter::thread_line;
using kelvo::resume_picker::filter::thread_title;
using kelvo::resume_picker::filter::truncate;
using kelvo_protocol::Thread;

// The default time of 0 is the Unix epoch, which is why the drawn rows further down carry the date
// 1970-01-01.
Thread thread(std::string id, std::string preview, std::int64_t updated_at = 0) {
  Thread t;
  t.id = std::move(id);
  t.preview = std::move(preview);
  t.updated_at = updated_at;
  return t;
}

// The title is the name if it is not blank, then the preview if that is not blank, then "Thread "
// with the first eight bytes of the id. A shorter id is used whole.
TEST(ResumePickerText, TitlesAndTruncation) {
  Thread spaces = thread("0123456789abcdef", "the preview");
  spaces.name = "   ";
  EXPECT_EQ(thread_title(spaces), "the preview");
  spaces.name = " named ";
  EXPECT_EQ(thread_title(spaces), " named ");  // kept as stored
  EXPECT_EQ(thread_title(thread("0123456789abcdef", " ")), "Thread 01234567");
  EXPECT_EQ(thread_title(thread("abcde", "")), "Thread abcde");
  // Byte 8 inside a character: the whole id.
  EXPECT_EQ(thread_title(thread("0123456\xc3\xa9z", "")), "Thread 0123456\xc3\xa9z");

  // The width includes the three dots: 5 leaves room for two letters. At width 3 there is no room
  // for text and dots together, so the text is simply cut.
  EXPECT_EQ(truncate("abcdefgh", 5), "ab...");
  EXPECT_EQ(truncate("abcdefgh", 3), "abc");
  EXPECT_EQ(truncate("abcde", 5), "abcde");
  // Width counts characters, not bytes: six two-byte letters are cut to two letters and the dots.
  EXPECT_EQ(truncate("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 5), "\xc3\xa9\xc3\xa9...");
}

TEST(ResumePickerText, SearchScopeAndOrder) {
  kelvo_base::testing::TempDir scratch;
  // Resolves symbolic links in the temporary path, so that the stored folders and the current
  // folder are spelled the same way.
  const auto root = std::filesystem::canonical(scratch.path());
  for (const char* dir : {"proj", "proj/sub", "project2"}) std::filesystem::create_directories(root / dir);
  std::vector<Thread> threads = {thread("t-old", "first", 10), thread("t-new", "second", 30),
                                 thread("t-tie", "third", 10)};
  threads[0].cwd = (root / "proj" / "sub").string();
  threads[1].cwd = (root / "project2").string();
  threads[2].cwd = (root / "proj").string();
  threads[2].model = "gpt-fast";
  const std::optional<std::string> here = (root / "proj").string();

  // Newest first; equal times keep their order.
  EXPECT_EQ(filtered_threads(threads, "", false, here), (std::vector<std::size_t>{1, 0, 2}));
  // A sibling folder that only begins with the same letters is outside.
  EXPECT_EQ(filtered_threads(threads, "", true, here), (std::vector<std::size_t>{0, 2}));
  // A search limited to the current folder offers nothing when that folder is unknown.
  EXPECT_TRUE(filtered_threads(threads, "", true, std::nullopt).empty());
  // Trimmed and lower-cased in ASCII only.
  EXPECT_EQ(filtered_threads(threads, "  GPT-FAST ", false, here), (std::vector<std::size_t>{2}));
  threads[0].preview = "\xc3\x89t\xc3\xa9";  // "Été"
  // Only the T is lowered, so the query becomes "Ét" and matches. The next query starts with a
  // small é, which never equals the capital in the preview.
  EXPECT_EQ(filtered_threads(threads, "\xc3\x89T", false, here), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(filtered_threads(threads, "\xc3\xa9t", false, here).empty());
  // A thread known to hold no message is not offered; one whose count is
  // unknown still is.
  threads[1].message_count = 0;
  threads[2].message_count = 3;
  EXPECT_EQ(filtered_threads(threads, "", false, here), (std::vector<std::size_t>{0, 2}));
}

TEST(ResumePickerText, RowColumns) {
  kelvo_base::testing::TempDir scratch;
  const auto home = std::filesystem::canonical(scratch.path());
  std::filesystem::create_directories(home / "code" / "app");
  const char* old_home = std::getenv("HOME");
  // The value is copied because the setenv calls below may invalidate the pointer from getenv.
  // Later the pointer is only compared with null, to tell an unset variable from an empty one.
  const std::string saved = old_home ? old_home : "";
  const char* old_tz = std::getenv("TZ");
  const std::string saved_tz = old_tz ? old_tz : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  Thread t = thread("0123456789abcdef", "fix the login page", 1710003900);  // 2024-03-09 17:05 UTC
  t.cwd = (home / "code" / "app").string();
  t.model_provider = "openai";
  t.model = "gpt-5";
  t.message_count = 1;
  EXPECT_EQ(thread_line(t, 130),
            "2024-03-09 17:05  fix the login page  |  ~/code/app  |  openai/gpt-5  |  1 msg [01234567]");
  t.cwd = home.string();
  // Without a model the column shows the provider alone, with no slash.
  t.model.clear();
  t.message_count.reset();  // counted from the turns' messages
  kelvo_protocol::Turn turn;
  turn.items.push_back(kelvo_api::thread::UserMessage{});
  turn.items.push_back(kelvo_api::thread::AgentMessage{});
  // One turn with a user and an agent message gives "2 msgs"; the stored count of 1 above gave the
  // singular.
  t.turns = std::vector<kelvo_protocol::Turn>{turn};
  EXPECT_EQ(thread_line(t, 130), "2024-03-09 17:05  fix the login page  |  ~  |  openai  |  2 msgs [01234567]");
  t.cwd = " ";
  EXPECT_NE(thread_line(t, 200).find("|  (unknown directory)  |"), std::string::npos);
  // The whole row is cut to the width.
  EXPECT_EQ(thread_line(t, 30), "2024-03-09 17:05  fix the l...");

  // Puts both variables back, removing one that was not set before. The checks above are EXPECTs,
  // which carry on after a failure; a fatal ASSERT there would return and leave the changed values
  // to later tests.
  for (const auto& [name, had, value] : {std::tuple{"HOME", old_home != nullptr, saved},
                                         std::tuple{"TZ", old_tz != nullptr, saved_tz}}) {
    if (had) {
      ::setenv(name, value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ::tzset();
}

TEST(ResumePickerRender, ShownRowsAndTheMoreMatchesLine) {
  std::vector<Thread> threads;
  std::vector<std::size_t> all;
  for (int i = 0; i < 25; ++i) {
    threads.push_back(thread("id-" + std::to_string(i), "thread " + std::to_string(i)));
    all.push_back(static_cast<std::size_t>(i));
  }
  // Takes the first positions as the filter's result and draws from row 2, counted from zero.
  // Escape sequences count rows from one, so row 2 + 3 + 10 + 1 = 16 appears as 17 in the last
  // check.
  const auto drawn = [&](std::size_t matches, std::size_t selected) {
    std::string out;
    std::vector<std::size_t> filtered(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(matches));
    kelvo::resume_picker::render(out, 2, "q", threads, filtered, selected, false, std::pair<std::uint16_t, std::uint16_t>{100, 60});
    return out;
  };
  // With 25 matches and ten rows shown, 15 remain for the more-matches line.
  const std::string many = drawn(25, 20);
  EXPECT_NE(many.find("Search saved threads (all folders): q"), std::string::npos);
  EXPECT_NE(many.find("15 more matches; keep typing to narrow."), std::string::npos);
  // Ten rows around the selected one: 15 to 24, the selected one marked.
  EXPECT_NE(many.find("  1970-01-01"), std::string::npos);
  EXPECT_NE(many.find("> "), std::string::npos);
  // The space after the number ends the title, so a longer number cannot match by its first
  // digits.
  EXPECT_EQ(many.find("thread 14 "), std::string::npos);
  EXPECT_NE(many.find("thread 15 "), std::string::npos);
  // Eleven matches leave exactly one over, which needs the singular.
  EXPECT_NE(drawn(11, 0).find("1 more match; keep"), std::string::npos);
  EXPECT_NE(drawn(0, 0).find("No matching threads."), std::string::npos);
  // The more-matches line stands one empty row below the last shown row
  // (top 2, three heading rows, ten list rows).
  EXPECT_NE(many.find("\x1b[17;1H\x1b[2K15 more matches"), std::string::npos);
}

}  // namespace
