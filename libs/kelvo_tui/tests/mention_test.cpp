/*
 * Follows "@" and "$" mentions from the typed line to the drawn menu. A token is first recognised
 * at the cursor; its text is then scored against files, skills and plugins, and the best matches
 * become rows for the terminal menu or labels for a native one. Many expected scores are exact
 * numbers, so changing one constant in the scoring moves several tests at once. The workspace
 * walks run on real scratch folders, while the other tests work on values built in memory.
 */
#include "kelvo_tui/app/mention/model.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_tui/app/mention/menu.hpp"
#include "kelvo_tui/app/mention/native.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_api::skills::SkillDescriptor;
using namespace kelvo_tui::app::mention;

// Makes the missing parent folders too, so a test can name a deep path directly. The path must
// have a parent.
void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

TEST(MentionToken, RecognisesTheTokenEndingAtTheCursor) {
  // `column` is the cursor's place counted in characters from the start of the line. The flag in
  // the wanted token is true for "$" and false for "@".
  struct Case {
    const char* line;
    std::size_t column;
    std::optional<MentionToken> want;
  };
  // A token must end exactly at the cursor and its sigil must not follow a word character or a
  // bracket. Amounts such as "$5" and "$1.50" are not mentions, but "$1.5x" is. In the accented
  // row the cursor is at 9 characters, though the same text takes 12 bytes in UTF-8.
  const Case cases[] = {
      {"@", 1, MentionToken{"", false}},
      {"see @src/ma", 11, MentionToken{"src/ma", false}},
      {"see @src/ma", 10, std::nullopt},  // inside the token
      {"see @ma world", 7, MentionToken{"ma", false}},
      {"@ma,", 3, MentionToken{"ma", false}},
      {"mail@example", 12, std::nullopt},
      {"(@x", 3, std::nullopt},
      {"plain", 5, std::nullopt},  // no sigil before the start
      {"#tag", 4, std::nullopt},
      {"$deploy", 7, MentionToken{"deploy", true}},
      {"$", 1, MentionToken{"", true}},
      {"pay $5", 6, std::nullopt},
      {"$1.50", 5, std::nullopt},
      {"$a/b", 4, std::nullopt},
      {"$1.5x", 5, MentionToken{"1.5x", true}},
      {"a$b", 3, std::nullopt},
      {"x\t@tab", 6, MentionToken{"tab", false}},
      {"\u00e9t\u00e9 @caf\u00e9", 9, MentionToken{"caf\u00e9", false}},  // columns count characters
      {"@ab", 4, std::nullopt},                                            // column past the line
      {"@ab", 0, std::nullopt},
      {"x\u3000@q", 4, MentionToken{"q", false}},  // ideographic space is white space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(active_mention_token(c.line, c.column), c.want) << c.line << " @" << c.column;
  }
}

TEST(MentionScore, ScoresTextAgainstQuery) {
  struct Case {
    const char* text;
    const char* query;
    std::optional<std::int32_t> want;
  };
  // The wanted numbers fall into bands: 300 for equal text, 240 less the text's length for a
  // prefix, 180 less the offset for a match further in, and 90 less the skipped characters for
  // scattered letters. "main.md" has 7 characters, so 240 - 7 = 233; "mvr" skips 5 and then 4
  // characters in "model_viewer", so 90 - 9 = 81.
  const Case cases[] = {
      {"main", "main", 300},
      {"main.md", "main", 233},
      {"src/main.md", "main", 176},
      {"model_viewer", "mvr", 81},
      {"README.md", "rdm", 88},
      {"main.md", "MAIN", 233},  // ASCII case folded
      {"", "", 300},
      {"abc", "", 237},
      {"\u00e9cole", "\u00c9", std::nullopt},  // non-ASCII letters are not folded
      {"abc", "abd", std::nullopt},
      // Far-apart characters lose at most 12 each.
      {"a-----------------------------b", "ab", 78},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(score_text(c.text, c.query), c.want) << c.text << " / " << c.query;
  }
  // A long query spread over a long text goes below zero and still matches.
  std::string text;
  std::string query;
  // Each letter, the first included, follows 20 dashes, so all ten gaps reach the cap of 12.
  for (int i = 0; i < 10; ++i) {
    text += std::string(20, '-') + static_cast<char>('a' + i);
    query += static_cast<char>('a' + i);
  }
  // This is -30, so a negative score must not be taken for "no match", which is nullopt.
  EXPECT_EQ(score_text(text, query), 90 - 10 * 12);
}

TEST(MentionScore, FileScorePrefersTheName) {
  // The name "main.md" scores 233 and gets 40 on top; the whole path would give only 176. An empty
  // query scores 0, so files still match it.
  EXPECT_EQ(file_score("src/main.md", "main"), 273);
  EXPECT_EQ(file_score("src/main.md", ""), 0);
  EXPECT_EQ(file_score("src/lib.rs", "src/l"), 230);  // only the path matches
  EXPECT_EQ(file_score("src/lib.rs", "zzz"), std::nullopt);
}

TEST(MentionMatches, OrdersFilesByScoreThenLengthThenBytes) {
  std::vector<std::string> paths = {"b/main.md", "docs/z.txt", "a/main.md", "main.md", "zz", "Zz"};
  // The query is trimmed first. All three main.md files score 273, so length puts the shortest
  // first and byte order puts a before b; the paths that do not match are dropped.
  std::vector<MentionMatch> rows = file_matches(paths, "  main ", 10);
  std::vector<std::string> labels;
  for (const MentionMatch& row : rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"main.md", "a/main.md", "b/main.md"}));
  EXPECT_EQ(rows[0], (MentionMatch{"@main.md", "main.md", std::nullopt}));

  // An empty query lists by length, then bytes; the limit cuts.
  rows = file_matches(paths, "", 3);
  labels.clear();
  for (const MentionMatch& row : rows) labels.push_back(row.label);
  // "Zz" comes before "zz" because capitals have the lower byte values.
  EXPECT_EQ(labels, (std::vector<std::string>{"Zz", "zz", "main.md"}));
}

TEST(MentionMatches, RanksCandidatesWithAPrimaryTermBonus) {
  // The third member lists the terms to search, and only its first entry earns the bonus. "bare"
  // has none, so no query with text can find it.
  std::vector<MentionCandidate> candidates = {
      {"$zeta", "zeta", {"zeta", "runs the deploy"}, "runs the deploy"},
      {"$deploy", "deploy", {"deploy"}, std::nullopt},
      {"$bare", "bare", {}, std::nullopt},
      {"$alpha", "alpha", {"alpha", "deploy helper"}, std::nullopt},
  };
  std::vector<MentionMatch> rows = candidate_matches(candidates, "deploy", 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].label, "deploy");  // 300 + 40
  EXPECT_EQ(rows[1].label, "alpha");   // 240 - 13
  EXPECT_EQ(rows[2].label, "zeta");    // 180 - 9, no bonus on a second term
  EXPECT_EQ(rows[2].detail, "runs the deploy");

  // Empty query: every candidate at 0, by label; equal labels keep input order.
  candidates.push_back({"$alpha-2", "alpha", {"other"}, std::nullopt});
  rows = candidate_matches(candidates, " ", 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].insert_text, "$alpha");
  EXPECT_EQ(rows[1].insert_text, "$alpha-2");
  EXPECT_EQ(rows[2].label, "bare");
}

SkillDescriptor skill(std::string name, std::string description, std::optional<std::string> short_description = {}) {
  SkillDescriptor d;
  // The id is built before the name is moved away in the next statement.
  d.id = "workspace:" + name;
  d.name = std::move(name);
  d.source = kelvo_api::skills::skill_source::Workspace{};
  d.description = std::move(description);
  d.short_description = std::move(short_description);
  return d;
}

TEST(MentionSkills, BuildsSortedUniqueCandidates) {
  // A blank short description gives way to the trimmed long one, while a short one with text is
  // kept as it stands, leading space included. Of the two "Review" skills the first wins.
  std::vector<MentionCandidate> got = skill_candidates({
      skill("Review", "  Reviews code  ", std::string("  ")),
      skill("my skill", "", std::nullopt),
      skill("Deploy", "long", std::string(" Ships it")),
      skill("Review", "second copy"),
  });
  ASSERT_EQ(got.size(), 3u);
  // Rows are sorted by the bytes of the name, so "my skill" follows both capitals. Search terms
  // are in lower case, while label and detail keep their own case. With no description there is
  // neither a second term nor a detail.
  EXPECT_EQ(got[0], (MentionCandidate{"$Deploy", "Deploy", {"deploy", " ships it"}, " Ships it"}));
  EXPECT_EQ(got[1], (MentionCandidate{"$Review", "Review", {"review", "reviews code"}, "Reviews code"}));
  EXPECT_EQ(got[2], (MentionCandidate{"${my skill}", "my skill", {"my skill"}, std::nullopt}));
}

TEST(MentionSkills, InsertTextBracesUnusualNames) {
  // ASCII letters, digits, "-" and "_" go in bare; a space, an accented letter or an empty name
  // brings the braces.
  EXPECT_EQ(skill_insert_text("my-skill_2"), "$my-skill_2");
  EXPECT_EQ(skill_insert_text("my skill"), "${my skill}");
  EXPECT_EQ(skill_insert_text("caf\u00e9"), "${caf\u00e9}");
  EXPECT_EQ(skill_insert_text(""), "${}");
}

TEST(MentionWalk, ListsRegularFilesSkippingHiddenAndLinks) {
  kelvo_base::testing::TempDir dir;
  const fs::path& root = dir.path();
  touch(root / "b.txt");
  touch(root / "src" / "main.md");
  touch(root / "src" / "deep" / "x" / "y.rs");
  touch(root / ".hidden");
  touch(root / ".git" / "config");
  touch(root / "src" / ".env");
  fs::create_directories(root / "empty");
  // Both links point inside the workspace, so following them would list the same files a second
  // time under other names.
  fs::create_symlink(root / "b.txt", root / "link.txt");
  fs::create_directory_symlink(root / "src", root / "srclink");
  // Paths are relative to the root and sorted, and the empty folder leaves no entry.
  EXPECT_EQ(walk_workspace_files(root),
            (std::vector<std::string>{"b.txt", "src/deep/x/y.rs", "src/main.md"}));
  // A root that does not exist gives an empty list rather than an exception.
  EXPECT_TRUE(walk_workspace_files(root / "missing").empty());
}

TEST(MentionWalk, HonoursIgnoreFilesAndGitOnesOnlyInARepository) {
  kelvo_base::testing::TempDir dir;
  const fs::path root = dir.path() / "project";
  touch(root / "keep.txt");
  touch(root / "notes.tmp");
  touch(root / "build" / "out.o");
  touch(root / "src" / "a.cpp");
  touch(root / "src" / "gen.cpp");
  kelvo_base::write_file_atomic(root / ".ignore", "*.tmp\n");
  kelvo_base::write_file_atomic(root / ".gitignore", "build/\n");
  // An ignore file in a subfolder applies there, which removes src/gen.cpp in each walk below.
  kelvo_base::write_file_atomic(root / "src" / ".ignore", "gen.cpp\n");
  // Outside a repository only the ".ignore" files count.
  EXPECT_EQ(walk_workspace_files(root),
            (std::vector<std::string>{"build/out.o", "keep.txt", "src/a.cpp"}));
  // An empty ".git" folder is enough to make this a repository; from here on ".gitignore" removes
  // build/ as well.
  fs::create_directories(root / ".git");
  EXPECT_EQ(walk_workspace_files(root), (std::vector<std::string>{"keep.txt", "src/a.cpp"}));
  // A repository above the folder counts too.
  EXPECT_EQ(walk_workspace_files(root / "src"), (std::vector<std::string>{"a.cpp"}));
}

TEST(MentionWalk, StopsAtTheCap) {
  kelvo_base::testing::TempDir dir;
  for (int folder = 0; folder < 3; ++folder) {
    fs::path sub = dir.path() / ("d" + std::to_string(folder));
    fs::create_directories(sub);
    // Each stream is a temporary, closed at once, so the 21,000 files do not use up the open file
    // handles. The total must stay above kMaxWorkspaceFiles for the cap to be reached.
    for (int i = 0; i < 7000; ++i) std::ofstream(sub / ("f" + std::to_string(i)));
  }
  std::vector<std::string> got = walk_workspace_files(dir.path());
  EXPECT_EQ(got.size(), kMaxWorkspaceFiles);
  // Stopping early must not skip the sort.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

kelvo_api::marketplace::InstalledPluginRecord plugin(std::string marketplace, std::string id,
                                                     kelvo_api::marketplace::MarketplaceInstallState state) {
  kelvo_api::marketplace::InstalledPluginRecord out;
  out.marketplace_id = std::move(marketplace);
  out.plugin_id = std::move(id);
  out.state = state;
  return out;
}

TEST(MentionDesktop, PluginCandidatesAreInstalledAndUnique) {
  using State = kelvo_api::marketplace::MarketplaceInstallState;
  // Only installed plugins with an id remain. "zed" comes from two marketplaces and the first one,
  // m2, is kept. Unlike the skills, the result stays in input order, so "zed" precedes "Ab".
  std::vector<MentionCandidate> got =
      plugin_candidates({plugin("m1", "b", State::Previewed), plugin("m1", "", State::Installed),
                         plugin("m2", "zed", State::Installed), plugin("m3", "zed", State::Installed),
                         plugin("m1", "c", State::Uninstalled), plugin("m1", "Ab", State::Installed)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (MentionCandidate{"@zed", "zed", {"zed"}, "Plugin · m2"}));
  EXPECT_EQ(got[1], (MentionCandidate{"@Ab", "Ab", {"ab"}, "Plugin · m1"}));
}

TEST(MentionDesktop, ReferenceRowsRankPluginsWithFilesAndDropDuplicates) {
  MentionState state;
  state.plugin_cache = {{"@README.md", "README.md", {"readme.md"}, "Plugin · m"},
                        {"@zeta", "zeta", {"zeta"}, "Plugin · m"},
                        {"@alpha", "alpha", {"alpha"}, "Plugin · m"}};
  // The first file has the same insert text as a plugin but no detail, so the two rows count as
  // duplicates without being equal in every member.
  std::vector<MentionMatch> files = {{"@README.md", "README.md", std::nullopt}, {"@docs/read.txt", "docs/read.txt", std::nullopt}};
  // An empty query: the plugins by label, then the files as given; the file
  // row equal to a plugin row goes.
  std::vector<MentionMatch> rows = state.reference_rows("", files);
  std::vector<std::string> labels;
  for (const auto& row : rows) labels.push_back(row.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"README.md", "alpha", "zeta", "docs/read.txt"}));
  // A query ranks the merged list by file score; the plugin row of the
  // duplicate wins the tie by coming first.
  rows = state.reference_rows("read", files);
  ASSERT_EQ(rows.size(), 2u);
  // Both names start with the query: "read.txt" scores 240 - 8 + 40 = 272 and "README.md" 240 - 9
  // + 40 = 271, so the file wins by one point.
  EXPECT_EQ(rows[0].label, "docs/read.txt");
  EXPECT_EQ(rows[1], (MentionMatch{"@README.md", "README.md", "Plugin · m"}));

  // All 100 files match "f", so the 80 rows left are the limit of the list.
  std::vector<MentionMatch> many;
  for (int i = 0; i < 100; ++i) many.push_back({"@f" + std::to_string(i), "f" + std::to_string(i), std::nullopt});
  EXPECT_EQ(MentionState{}.reference_rows("f", many).size(), 80u);
}

TEST(MentionDesktop, NativeLabels) {
  // The first line is the short form and the second the detail. A file shows its bare name above
  // and its full path below; a skill without a description just says "Skill". The argument tells
  // skills from the rest.
  EXPECT_EQ((MentionMatch{"@src/lib.md", "src/lib.md", std::nullopt}).native_label(false), "@lib.md\nFile · src/lib.md");
  EXPECT_EQ((MentionMatch{"$deploy", "deploy", std::nullopt}).native_label(true), "$deploy\nSkill");
  // Runs of spaces and tabs shrink to one space, and the ends are trimmed, so a description stays
  // on one line.
  EXPECT_EQ((MentionMatch{"$t", "t", "  Runs   the\ttests "}).native_label(true), "$t\nRuns the tests");
  EXPECT_EQ((MentionMatch{"@p", "p", "Plugin · m"}).native_label(false), "@p\nPlugin · m");
}

TEST(MentionMenu, TitleAndTwelveRowsWithTheSelectionMarked) {
  const kelvo_tui::app::Theme theme = kelvo_tui::app::Theme::builtin(true, false);
  // With nothing to offer there are no lines at all, not even the title.
  EXPECT_TRUE(kelvo_tui::app::mention_menu(false, {}, 0, theme).empty());
  std::vector<MentionMatch> rows;
  for (int i = 0; i < 20; ++i) rows.push_back({"@f" + std::to_string(i), "f" + std::to_string(i), std::nullopt});
  // 64 characters is the longest detail shown in full. One more is cut to 63 and an ellipsis,
  // which makes 64 again.
  rows[1].detail = std::string(64, 'x');
  rows[2].detail = std::string(65, 'y');
  // Selection 30 lies beyond the 20 rows and is brought back to the last one, index 19.
  std::vector<kelvo_term::Line> lines = kelvo_tui::app::mention_menu(false, rows, 30, theme);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0].spans[0].content, " Files ");
  EXPECT_EQ(lines[0].spans[1].content, "@ mention  tab/enter insert  up/down select");
  EXPECT_EQ(lines[2].spans.back().content, "  " + std::string(64, 'x'));
  EXPECT_EQ(lines[3].spans.back().content, "  " + std::string(63, 'y') + "…");
  // The marked row is the last one there is, which is not drawn.
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].spans[0].content, "   ");
  lines = kelvo_tui::app::mention_menu(true, rows, 1, theme);
  EXPECT_EQ(lines[0].spans[0].content, " Skills ");
  // The marker is as wide as the blank it replaces, so labels do not shift as the selection moves.
  EXPECT_EQ(lines[2].spans[0].content, " > ");
  EXPECT_EQ(lines[2].spans[0].style, lines[2].spans[1].style);
}

}  // namespace
