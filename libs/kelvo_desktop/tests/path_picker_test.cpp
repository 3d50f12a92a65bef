// The picker's folder listing, its checks of a choice, pasted paths and the
// browser state its window draws, on real temporary folders.
#include <gtest/gtest.h>

#include <fstream>

#include "kelvo_base/error.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_desktop/model/path_picker.hpp"

namespace kelvo_desktop_path_picker_test {
namespace {

namespace fs = std::filesystem;
namespace pp = kelvo_desktop::model::path_picker;

// The slash after a folder's name lets one list comparison check order, name and kind together.
std::vector<std::string> names(const std::vector<pp::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

TEST(PathPickerEntries, FoldersFirstByLowerCasedNameHiddenOnRequest) {
  kelvo_base::testing::TempDir dir;
  // The mixed case matters: in plain byte order Src would come before app, as capitals sort before
  // small letters.
  for (const char* d : {".git", "Src", "app"}) fs::create_directories(dir.path() / d);
  for (const char* f : {"b.txt", "A.md", ".env"}) std::ofstream(dir.path() / f) << "x";
  // A link to a folder counts as a folder and is listed under its own name, not its target's.
  fs::create_directory_symlink(dir.path() / "app", dir.path() / "link");
  EXPECT_EQ(names(pp::entries(dir.path(), pp::PickKind::Folders, false)),
            (std::vector<std::string>{"app/", "link/", "Src/"}));
  EXPECT_EQ(names(pp::entries(dir.path(), pp::PickKind::Folders, true)),
            (std::vector<std::string>{".git/", "app/", "link/", "Src/"}));
  // Files adds the files after the folders instead of replacing them, so the user can still walk
  // into a folder. The hidden .env stays out like .git.
  EXPECT_EQ(names(pp::entries(dir.path(), pp::PickKind::Files, false)),
            (std::vector<std::string>{"app/", "link/", "Src/", "A.md", "b.txt"}));
  // A folder that cannot be read throws instead of looking like an empty one.
  EXPECT_THROW(pp::entries(dir.path() / "missing", pp::PickKind::Files, false), kelvo_base::Error);
}

TEST(PathPickerChecks, ValidatedAndPastedPaths) {
  kelvo_base::testing::TempDir dir;
  const fs::path a = dir.path() / "a", b = dir.path() / "b", f = dir.path() / "f.txt";
  fs::create_directories(a);
  fs::create_directories(b);
  std::ofstream(f) << "x";
  struct Case {
    pp::PickKind kind;
    std::vector<fs::path> paths;
    const char* message;  // "" when accepted
  };
  // One unsuitable path rejects the whole choice. For a single folder, two good folders get the
  // message about the count, while an empty choice gets the same message as a path that is not a
  // folder.
  const Case cases[] = {
      {pp::PickKind::SingleFolder, {a}, ""},
      {pp::PickKind::SingleFolder, {a, b}, "Choose one folder to get started."},
      {pp::PickKind::SingleFolder, {}, "Choose an existing project folder."},
      {pp::PickKind::SingleFolder, {f}, "Choose an existing project folder."},
      {pp::PickKind::Folders, {a, b}, ""},
      {pp::PickKind::Folders, {a, f}, "Choose an existing project folder."},
      {pp::PickKind::Files, {f}, ""},
      {pp::PickKind::Files, {a}, "Choose existing files to attach."},
      {pp::PickKind::Files, {}, "Choose existing files to attach."},
  };
  // The result holds either the accepted paths or a message. The ASSERT stops the test before
  // std::get could throw on the wrong alternative.
  for (const Case& c : cases) {
    const auto got = pp::validated(c.kind, c.paths);
    if (*c.message) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.message;
      EXPECT_EQ(std::get<std::string>(got), c.message);
    } else {
      EXPECT_EQ(std::get<std::vector<fs::path>>(got), c.paths);
    }
  }
  // These folders need not exist, as the expected results follow from the text alone. Only a
  // leading ~/ stands for the home folder; ~x/y, or ~/work when no home is known, is taken as
  // relative to the current folder. Line ends at the end are cut, but a leading space stays
  // because it can be part of a name.
  const fs::path home = "/home/u", cur = "/work/here";
  EXPECT_EQ(pp::pasted_path("~/work", cur, home), fs::path("/home/u/work"));
  EXPECT_EQ(pp::pasted_path("~/work", cur, std::nullopt), fs::path("/work/here/~/work"));
  EXPECT_EQ(pp::pasted_path("/abs/path\r\n\n", cur, home), fs::path("/abs/path"));
  EXPECT_EQ(pp::pasted_path(" name", cur, home), fs::path("/work/here/ name"));
  EXPECT_EQ(pp::pasted_path("~x/y", cur, home), fs::path("/work/here/~x/y"));
}

TEST(PathPickerBrowser, PicksKeysAndTheAnswer) {
  kelvo_base::testing::TempDir dir;
  fs::create_directories(dir.path() / "p" / "inner");
  fs::create_directories(dir.path() / "q");
  std::ofstream(dir.path() / "p" / "one.txt") << "1";
  std::ofstream(dir.path() / "p" / "two.txt") << "2";
  // Both vectors are captured by reference in the browsers' callbacks, so they are declared first
  // and outlive the browsers.
  std::vector<fs::path> listings;
  std::vector<std::vector<fs::path>> answers;
  // The listing callback only notes the folder and delivers nothing, which keeps a browser in its
  // loading state until the test calls listed.
  auto make = [&](pp::PickKind kind, fs::path start) {
    return pp::Browser(
        kind, std::move(start), [&](const fs::path& f, pp::PickKind, bool) { listings.push_back(f); },
        [&](std::vector<fs::path> a) { answers.push_back(std::move(a)); });
  };
  // Plays the arrival of a listing for the folder the browser is in now. It is needed again after
  // each change of folder before rows or confirming can be checked.
  auto finish = [](pp::Browser& b) { b.listed(b.folder(), pp::entries(b.folder(), b.kind(), b.show_hidden())); };

  pp::Browser files = make(pp::PickKind::Files, dir.path() / "p");
  EXPECT_EQ(files.empty_text(), "Loading\u2026");
  EXPECT_FALSE(files.can_confirm());
  finish(files);
  EXPECT_EQ(names(files.rows()), (std::vector<std::string>{"inner/", "one.txt", "two.txt"}));
  EXPECT_FALSE(files.can_confirm());  // files need a choice
  files.key(pp::Browser::Key::Up);    // no highlight: the last row
  EXPECT_EQ(files.highlight(), 2U);
  files.key(pp::Browser::Key::Down);  // stays at the end
  EXPECT_EQ(files.highlight(), 2U);
  // Space chooses the highlighted row 2, two.txt. The pick of row 1 with true then adds one.txt to
  // the choice, which makes two.
  files.key(pp::Browser::Key::Space);
  files.pick(1, true);
  EXPECT_EQ(files.status(), "2 selected");
  files.pick(1, true);  // picked again: taken out
  // With one path left the status shows that path in place of a count.
  EXPECT_EQ(files.status(), (dir.path() / "p" / "two.txt").string());
  EXPECT_TRUE(files.submit());
  EXPECT_FALSE(files.submit());  // answered once
  ASSERT_EQ(answers.size(), 1U);
  EXPECT_EQ(answers[0], std::vector<fs::path>{dir.path() / "p" / "two.txt"});

  // A folder request with nothing chosen answers the current folder once
  // its listing is done; Enter on a highlighted folder enters it.
  pp::Browser one = make(pp::PickKind::SingleFolder, dir.path());
  EXPECT_FALSE(one.submit());  // still listing
  finish(one);
  // With no highlight Down starts at row 0, which is p, so Enter goes into p and no answer is
  // sent.
  one.key(pp::Browser::Key::Down);
  one.key(pp::Browser::Key::Enter);
  EXPECT_EQ(one.folder(), dir.path() / "p");
  EXPECT_TRUE(answers.size() == 1U);
  // Listings are matched by folder: this one is for the parent, but the browser has moved to p and
  // must go on waiting for that one.
  one.listed(dir.path(), std::vector<pp::Entry>{});  // a stale listing is dropped
  EXPECT_TRUE(one.loading());
  finish(one);
  one.key(pp::Browser::Key::Backspace);
  EXPECT_EQ(one.folder(), dir.path());
  finish(one);
  // Two folders imported into a single-folder request: refused, and the
  // message blocks confirming until a new pick clears it.
  one.import({dir.path() / "p", dir.path() / "q"});
  EXPECT_EQ(one.status(), "Choose one folder to get started.");
  EXPECT_FALSE(one.can_confirm());
  EXPECT_FALSE(one.submit());
  // The refusal message from the import above is gone once this import succeeds.
  one.import({dir.path() / "q"});  // one folder: visited
  EXPECT_EQ(one.folder(), dir.path() / "q");
  finish(one);
  EXPECT_EQ(one.empty_text(), "No subfolders");
  // Nothing was chosen in q, so q itself is the answer; having no subfolders does not block
  // confirming.
  EXPECT_TRUE(one.submit());
  EXPECT_EQ(answers.back(), std::vector<fs::path>{dir.path() / "q"});

  // A folder that cannot be listed.
  pp::Browser gone = make(pp::PickKind::Folders, dir.path() / "missing");
  // A string in place of entries reports a failure. A folder request could otherwise answer its
  // current folder, so the failure has to block confirming.
  gone.listed(dir.path() / "missing", std::string("failed to list"));
  EXPECT_EQ(gone.empty_text(), "Folder unavailable");
  EXPECT_FALSE(gone.can_confirm());
}

}  // namespace
}  // namespace kelvo_desktop_path_picker_test
