// Path rules, query ranking, the root index and the preview decoder of the
// workspace file methods.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "kelvo_app_server/workspace_files/index.hpp"
#include "kelvo_app_server/workspace_files/path_utils.hpp"
#include "kelvo_app_server/workspace_files/preview.hpp"
#include "kelvo_app_server/workspace_files/rollback.hpp"

namespace kelvo_app_server::workspace_files {
namespace {

namespace fs = std::filesystem;
using kelvo_protocol::WorkspaceFilesReadEncoding;

// A temporary folder owned by one object: created empty, removed with its contents on destruction.
// A test can hold two of them, one as the root and one as the world outside it.
class ScratchDir {
 public:
  ScratchDir() {
    // The process id separates test processes running at once, and the counter separates the
    // folders within one process.
    static int counter = 0;
    path_ =
        fs::temp_directory_path() / ("kelvo-ws-paths-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so a folder left by an earlier run could have the same name;
    // clearing it guarantees an empty start.
    fs::remove_all(path_);
    fs::create_directories(path_);
    // The temporary folder may itself lie behind a symlink. Resolving it here, once the folder
    // exists, lets tests build absolute paths that match resolved ones.
    path_ = fs::canonical(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }
  kelvo_protocol::WorkspaceRoot root() const { return {"root_x", path_.string(), "proj"}; }

 private:
  fs::path path_;
};

// Folds both outcomes into one string so a table can hold either. Success gets the prefix "ok:",
// which keeps an accepted empty path ("ok:") distinct from an error.
std::string error_of(const std::variant<std::string, JsonRpcError>& v) {
  return std::holds_alternative<JsonRpcError>(v) ? std::get<JsonRpcError>(v).message : "ok:" + std::get<std::string>(v);
}

// Empty, blank and "." all mean the root and pass only with allow_empty. Spaces around a real name
// are kept, and ".." is refused even where "src/../lib" would end up inside.
TEST(WorkspacePathsTest, NormalizesAndRefusesClientPaths) {
  struct Case {
    std::string text;
    bool allow_empty;
    std::string expected;
  } cases[] = {
      {"./src//lib/", false, "ok:src/lib"},
      {"   ", true, "ok:"},
      {".", true, "ok:"},
      {"", false, "Invalid params: path must not be empty"},
      {".", false, "Invalid params: path must not be empty"},
      {"src/../lib", false, "Invalid params: path must stay inside workspace root"},
      {"..", true, "Invalid params: path must stay inside workspace root"},
      {"/etc", false, "Invalid params: path must be relative to workspace root"},
      {" a b ", false, "ok: a b "},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(normalize_relative_path(c.text, c.allow_empty)), c.expected) << c.text;
}

TEST(WorkspacePathsTest, ScopedPathsStayInsideTheRoot) {
  ScratchDir dir;
  ScratchDir outside;
  dir.write("src/a.txt", "a");
  outside.write("secret.txt", "s");
  // Two links lead out of the root and one stays inside. What counts is where the target lies, not
  // that the path is a link, so only inside.txt is accepted.
  fs::create_symlink(outside.path() / "secret.txt", dir.path() / "link.txt");
  fs::create_symlink(outside.path(), dir.path() / "out_dir");
  fs::create_symlink(dir.path() / "src" / "a.txt", dir.path() / "inside.txt");
  auto root = dir.root();

  EXPECT_TRUE(std::holds_alternative<fs::path>(scoped_existing_file(root, "src/a.txt")));
  EXPECT_TRUE(std::holds_alternative<fs::path>(scoped_existing_file(root, "inside.txt")));
  // An empty path names the root folder itself.
  EXPECT_TRUE(std::holds_alternative<fs::path>(scoped_existing_dir(root, "")));
  EXPECT_EQ(std::get<JsonRpcError>(scoped_existing_file(root, "link.txt")).message,
            "Invalid params: path must be a file inside root");
  EXPECT_EQ(std::get<JsonRpcError>(scoped_existing_dir(root, "out_dir")).message,
            "Invalid params: path must be a directory inside root");
  // A folder asked for as a file gets the same message as a link that leaves the root.
  EXPECT_EQ(std::get<JsonRpcError>(scoped_existing_file(root, "src")).message,
            "Invalid params: path must be a file inside root");
  // A path that does not exist is a system failure with code -32000, not an invalid parameter, and
  // its details repeat the message.
  auto missing = std::get<JsonRpcError>(scoped_existing_file(root, "nope.txt"));
  EXPECT_EQ(missing.code, -32000);
  ASSERT_TRUE(missing.data);
  EXPECT_EQ(missing.data->at("details").get_string(), missing.message);
}

TEST(WorkspacePathsTest, SkippedNamesAndBinaryExtensions) {
  // Names are compared as whole path components, at any depth and with case: "node_modules_old",
  // "Target" and "my.git" all pass.
  EXPECT_TRUE(ignored_relative_path("vendor/node_modules/x"));
  EXPECT_TRUE(ignored_relative_path(".git/config"));
  EXPECT_FALSE(ignored_relative_path("node_modules_old/x"));
  EXPECT_FALSE(ignored_relative_path("Target/x"));
  EXPECT_FALSE(ignored_relative_path("my.git/x"));
  EXPECT_FALSE(ignored_relative_path(""));
  // Only the last extension counts, whatever its case, so "archive.TAR.GZ" is judged by "GZ". A
  // leading dot, no dot or a trailing dot gives no extension to match.
  for (const char* name : {"archive.TAR.GZ", "Photo.JPEG", "x.woff2", "lib.a"})
    EXPECT_TRUE(obvious_binary(name)) << name;
  for (const char* name : {".gitignore", "README", "notes.txt", "name."}) EXPECT_FALSE(obvious_binary(name)) << name;
  // The parents come outermost first and leave out the file itself, so a top-level file has none.
  EXPECT_EQ(ancestor_dirs("a/b/c.txt"), (std::vector<std::string>{"a", "a/b"}));
  EXPECT_TRUE(ancestor_dirs("c.txt").empty());
}

TEST(WorkspacePathsTest, RanksPathsAsTheQuickOpenBoxExpects) {
  // The one-word scores fit a base less the path's length in bytes: 1750 - 3 for the exact "src",
  // 1050 - 10 for the "src/" prefix, 900 - 11 for "main" in the name and 100 - 11 for the
  // scattered "srm". A blank query scores 0 with no deduction.
  struct Case {
    std::string query, path, name;
    std::int64_t score;
    // Byte offsets into the whole path, not the name. For "main rs", the letters of "rs" are
    // marked at 1 and 10, the first "r" and the next "s" after it, merged in order with those of
    // "main".
    std::vector<std::uint64_t> positions;
  } cases[] = {
      {"main", "src/main.rs", "main.rs", 889, {4, 5, 6, 7}},
      {"src", "src", "src", 1747, {0, 1, 2}},
      {"src", "src/lib.rs", "lib.rs", 1040, {0, 1, 2}},
      {"srm", "src/main.rs", "main.rs", 89, {0, 1, 4}},
      {"main rs", "src/main.rs", "main.rs", 1289, {1, 4, 5, 6, 7, 10}},
      {"MAIN", "src/Main.rs", "Main.rs", 889, {4, 5, 6, 7}},
      {"  ", "a/b", "b", 0, {}},
  };
  for (const auto& c : cases) {
    auto ranked = rank_path(c.query, c.path, c.name);
    // Stops the test on an empty result, since the lines below dereference it.
    ASSERT_TRUE(ranked) << c.query;
    EXPECT_EQ(ranked->first, c.score) << c.query << " " << c.path;
    EXPECT_EQ(ranked->second, c.positions) << c.query;
  }
  // Each word of the query has to match: "main" alone would, but "zz" is nowhere in the path.
  EXPECT_FALSE(rank_path("main zz", "src/main.rs", "main.rs"));
  EXPECT_FALSE(rank_path("é", "É", "É"));  // only ASCII letters fold
  // The path is 302 bytes long, yet only 200 are deducted, so the length penalty is capped.
  std::string long_path(300, 'x');
  EXPECT_EQ(rank_path("y", long_path + "/y", "y")->first, 1000 + 500 + 250 - 200);
}

// The index scores with a prefilter and a reused scorer, then keeps the best
// few: it must agree with ranking every entry and sorting them all.
TEST(WorkspacePathsTest, IndexQueryKeepsTheBestAsFullRankingWould) {
  // The list mixes case variants, two-byte characters, a byte that is not valid UTF-8 and a very
  // long folder name, where a shortcut in the scorer could disagree with rank_path.
  const std::vector<std::string> paths = {
      "src/main.rs",    "src/Main.rs",     "src/lib.rs",   "src/mainly/x.rs", "docs/MAIN.md",   "main",
      "a/b/c/main.rs",  "srcmain/rs.txt",  "caf\xc3\xa9/m\xc3\xa9.rs", "x/\xff/main.rs", "tests/main_test.rs",
      "rs/main/src.rs", "deep/" + std::string(250, 'm') + "/ain.rs"};
  std::vector<IndexedFile> files;
  // Without a slash rfind returns npos, and npos + 1 wraps to 0, so "main" becomes its own name.
  for (const auto& p : paths) files.push_back({p, p.substr(p.rfind('/') + 1), 1, {}});
  RootIndex index(files);
  kelvo_protocol::WorkspaceRoot root{"r", "/r", "r"};
  // Covers extra blanks between words, a lone first byte of a two-byte character, a query with no
  // match, the empty one and queries containing a slash.
  for (std::string_view query : {"main", "MAIN rs", " src  main ", "m\xc3\xa9", "\xc3", "srm", "zz", "", "/", "a/b"}) {
    std::vector<std::pair<std::int64_t, std::string>> all;
    // Folders compete with files in a query, so the reference list needs them too.
    for (const auto& d : index.directories()) {
      if (auto r = rank_path(query, d, d.substr(d.rfind('/') + 1))) all.emplace_back(r->first, d);
    }
    // One scorer serves all files of a query, so anything left over from one path would show up as
    // a wrong score on the next.
    PathQuery scorer(query);
    for (const auto& f : index.files()) {
      auto r = rank_path(query, f.path, f.name);
      if (r) all.emplace_back(r->first, f.path);
      auto fast = scorer.score(f.path, f.name);
      EXPECT_EQ(fast.has_value(), r.has_value()) << query << " " << f.path;
      if (fast && r) {
        EXPECT_EQ(*fast, r->first) << query << " " << f.path;
      }
    }
    // Higher score first, then the shorter path, then byte order. The paths are all different, so
    // no ties remain and results can be compared position by position.
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      if (a.second.size() != b.second.size()) return a.second.size() < b.second.size();
      return a.second < b.second;
    });
    // A limit of 3 exercises keeping only the best few; one more than the number of matches shows
    // that nothing is dropped when there is room.
    for (std::size_t limit : {std::size_t{3}, all.size() + 1}) {
      auto found = index.query(root, query, limit);
      // Must be an ASSERT: the loop indexes `all` by the same position, and a longer result would
      // read past its end.
      ASSERT_EQ(found.size(), std::min(limit, all.size())) << query;
      for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].entry.path, all[i].second) << query;
        EXPECT_EQ(found[i].score, all[i].first) << query;
        auto r = rank_path(query, found[i].entry.path, found[i].entry.name);
        EXPECT_EQ(found[i].match_positions, r->second) << query;
      }
    }
  }
  // The folder "src" matches exactly and beats the files beneath it (1747 against 1040 for
  // src/lib.rs), so it takes the single place.
  auto dirs = index.query(root, "src", 1);
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].entry.kind, kelvo_protocol::WorkspaceFileKind::Directory);
  EXPECT_TRUE(dirs[0].entry.has_children);
}

TEST(WorkspacePathsTest, IndexDerivesTheTreeFromFiles) {
  kelvo_protocol::WorkspaceRoot root{"root_x", "/r", "r"};
  // The input is unsorted and names a/b/c.txt twice with different sizes, so sorting and duplicate
  // handling both show.
  RootIndex index({{"a/b/c.txt", "c.txt", 1, {}},
                   {"README.md", "README.md", 2, {}},
                   {"a/b/c.txt", "c.txt", 9, {}},
                   {"a-b/x", "x", 3, {}}});
  ASSERT_EQ(index.files().size(), 3u);
  EXPECT_EQ(index.files()[0].path, "README.md");
  EXPECT_EQ(index.files()[1].path, "a-b/x");     // bytewise: "-" sorts before "/"
  EXPECT_EQ(index.file("a/b/c.txt")->size, 1u);  // first of duplicates wins
  // Folders are worked out from the file paths alone: a/b/c.txt contributes both "a" and "a/b".
  EXPECT_EQ(index.directories(), (std::set<std::string, std::less<>>{"a", "a-b", "a/b"}));
  // Folders lead here too, so README.md comes last although it is first among the files.
  auto top = index.children(root, "");
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].path, "a");
  EXPECT_TRUE(top[0].has_children);
  EXPECT_EQ(top[2].path, "README.md");
  // Only direct children count: "a" contains "a/b", and c.txt one level further down is not
  // listed.
  EXPECT_EQ(index.children(root, "a").size(), 1u);
  EXPECT_TRUE(index.children(root, "nowhere").empty());
}

TEST(WorkspacePathsTest, WalkHonoursIgnoreFilesAndSkipsLinks) {
  ScratchDir dir;
  dir.write(".gitignore", "ignored/\n*.log\n");
  dir.write(".env", "x");
  dir.write(".github/workflows/ci.yml", "x");
  dir.write("ignored/a.txt", "x");
  dir.write("debug.log", "x");
  // node_modules is left out even though the .gitignore above does not mention it. Dot files and
  // dot folders such as .env and .github are kept.
  dir.write("node_modules/x.js", "x");
  dir.write("Build/keep.txt", "x");
  dir.write("src/main.rs", "x");
  fs::create_symlink(dir.path() / "src/main.rs", dir.path() / "link.rs");
  auto files = enumerate_walk_files(dir.path());
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Sorting keeps the test independent of the order in which the walk visits folders.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".env", ".github/workflows/ci.yml", ".gitignore", "Build/keep.txt",
                                             "src/main.rs"}));

  fs::create_directories(dir.path() / "empty");
  fs::create_directories(dir.path() / "src/sub");
  // The set names folders already known from the index, which must not be listed twice. src/sub is
  // empty as well but lies one level too deep for the top folder.
  auto extra = direct_empty_dirs(dir.root(), "", {"src", "Build", ".github"});
  std::vector<std::string> names;
  for (const auto& e : extra) names.push_back(e.path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"empty"}));  // ignored/, node_modules/ and links left out
  // A path that climbs out of the root gives an empty list rather than an error.
  EXPECT_TRUE(direct_empty_dirs(dir.root(), "../x", {}).empty());
}

TEST(WorkspacePathsTest, ListedCandidatesAreCheckedOneByOne) {
  ScratchDir dir;
  ScratchDir outside;
  dir.write("src/a.txt", "a");
  dir.write("node_modules/x.js", "x");
  outside.write("o.txt", "o");
  fs::create_symlink(dir.path() / "src", dir.path() / "alias");
  fs::create_symlink(outside.path(), dir.path() / "out");
  fs::create_symlink(dir.path() / "src/a.txt", dir.path() / "file-link");
  // Relative, absolute and linked spellings of one file, followed by or mixed with candidates to
  // reject: a target outside the root, a missing file, a skipped folder's content and a plain
  // folder.
  std::vector<std::string> listed = {"src/a.txt", (dir.path() / "src/a.txt").string(), "alias/a.txt", "out/o.txt",
                                     "file-link", "gone.txt", "node_modules/x.js", "src"};
  // RootIndex merges duplicates, so the count of one holds even if the collector returns the same
  // file for several spellings.
  RootIndex index(collect_root_files(dir.path(), listed));
  ASSERT_EQ(index.files().size(), 1u);  // every road to src/a.txt is one file; nothing else qualifies
  EXPECT_EQ(index.files()[0].path, "src/a.txt");
  EXPECT_EQ(index.files()[0].size, 1u);
}

// A long list is shared among threads: the admitted files still come out in
// list order, whichever part of the list they were in.
TEST(WorkspacePathsTest, LongListsKeepTheirOrder) {
  ScratchDir dir;
  std::vector<std::string> listed;
  std::vector<std::string> expected;
  for (int i = 0; i < 12000; ++i) {
    // Admits 30 of the 12000 entries, spread evenly at 7, 407, 807 and so on, so that they fall in
    // different parts of the list.
    if (i % 400 == 7) {
      // The number falls as i grows and the folder changes with it: 7 gives d1/f11992.txt, 407
      // gives d2/f11592.txt. List order therefore differs from sorted order, and a sort inside the
      // collector would be noticed.
      std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(11999 - i) + ".txt";
      dir.write(name, "x");
      listed.push_back(name);
      expected.push_back(name);
    } else {
      listed.push_back("gone/" + std::to_string(i));
    }
  }
  auto files = collect_root_files(dir.path(), listed);
  std::vector<std::string> paths;
  for (const auto& f : files) paths.push_back(f.path);
  // Compared unsorted on purpose, since the order is what is being tested.
  EXPECT_EQ(paths, expected);
}

TEST(WorkspacePathsTest, DecodesWindowsAtCharacterBoundaries) {
  auto d = decode_text_window("caf\xC3\xA9");
  EXPECT_EQ(d.text, "caf\xC3\xA9");
  // 0xE9 announces a three-byte character, but a space follows, so the text is not UTF-8. At the
  // very end, as in the next case, it may just be a character cut by the window and is dropped.
  d = decode_text_window("caf\xE9 au lait");
  EXPECT_EQ(d.encoding, WorkspaceFilesReadEncoding::Unsupported);
  d = decode_text_window("caf\xE9");
  EXPECT_EQ(d.encoding, WorkspaceFilesReadEncoding::Utf8);
  EXPECT_EQ(d.text, "caf");
  // The explicit length is needed because the string would otherwise end at the zero byte that
  // marks the content as binary.
  EXPECT_EQ(decode_text_window(std::string("a\0b", 3)).encoding, WorkspaceFilesReadEncoding::Binary);
  // A window can open in the middle of a character. The stray continuation byte is dropped and
  // counted in `skipped`, which lets a caller move the offset forward.
  d = decode_text_window("\xA9llo");
  EXPECT_EQ(d.skipped, 1u);
  EXPECT_EQ(d.text, "llo");
}

TEST(WorkspacePathsTest, PreviewPagesWithoutLosingOrRepeatingCharacters) {
  ScratchDir dir;
  // Six bytes: "h" at 0, the two-byte character at 1 and 2, then "llo" from 3 to 5. The windows
  // below are chosen around that character.
  dir.write("h.txt", "h\xC3\xA9llo");
  // The content is plain text, so the Binary result below comes from the extension alone.
  dir.write("logo.png", "plain text");
  kelvo_protocol::WorkspaceFileEntry entry;
  auto read = [&](const std::string& path, std::uint64_t start, std::uint64_t size) {
    return std::get<kelvo_protocol::WorkspaceFilesReadResult>(read_file_preview(dir.root(), path, entry, start, size));
  };
  // Starting on the second byte of the character, the reader skips it and reports offset 3, where
  // the returned text really begins.
  auto r = read("h.txt", 2, 10);
  EXPECT_EQ(*r.text, "llo");
  EXPECT_EQ(r.offset, 3u);
  EXPECT_FALSE(r.has_more);
  // The window holds "h" and half a character. Only "h" is returned, so the next page starts at 1
  // and gets the character whole.
  r = read("h.txt", 0, 2);
  EXPECT_EQ(*r.text, "h");
  EXPECT_TRUE(r.has_more);
  // The window holds nothing but a continuation byte. The text is empty, but the offset still
  // moves to 3, so paging does not get stuck.
  r = read("h.txt", 2, 1);
  EXPECT_EQ(*r.text, "");
  EXPECT_EQ(r.offset, 3u);
  // A one-byte window on the lead byte still advances: it takes the whole character.
  r = read("h.txt", 1, 1);
  EXPECT_EQ(*r.text, "\xC3\xA9");
  EXPECT_EQ(r.offset, 1u);
  // A start beyond the end is not an error: the text is empty, the offset is kept and nothing more
  // follows.
  r = read("h.txt", 99, 4);
  EXPECT_EQ(*r.text, "");
  EXPECT_EQ(r.offset, 99u);
  EXPECT_FALSE(r.has_more);
  r = read("logo.png", 0, 100);
  EXPECT_EQ(r.encoding, WorkspaceFilesReadEncoding::Binary);
  EXPECT_FALSE(r.text);

  // Paging by offset + text bytes reads every byte exactly once.
  std::string text =
      "a\xE2\x82\xAC"
      "b\xF0\x9F\x98\x80"
      "c";
  dir.write("p.txt", text);
  std::string seen;
  std::uint64_t offset = 0;
  // Bounds the loop, so a reader that stops advancing fails the comparison below instead of
  // hanging the test.
  for (int guard = 0; guard < 50; ++guard) {
    auto page = read("p.txt", offset, 1);
    seen += *page.text;
    // The next start comes from the reported offset and the bytes returned, not from the window
    // size. With one-byte windows the offsets run 1, 4, 5, 9, 10 as the three- and four-byte
    // characters come out whole.
    offset = page.offset + page.text->size();
    if (!page.has_more) break;
  }
  EXPECT_EQ(seen, text);
}

// Builds a hunk from marked lines: '+' is added, '-' is removed and any other mark is context.
// Line numbers stay empty, so a position can come only from new_start.
kelvo_api::plan_review::HunkRecord hunk(std::string path, std::uint32_t new_start,
                                        std::vector<std::pair<char, std::string>> lines) {
  kelvo_api::plan_review::HunkRecord h;
  h.path = std::move(path);
  h.new_start = new_start;
  using K = kelvo_api::plan_review::HunkDiffLineKind;
  for (auto& [kind, text] : lines) {
    h.diff.push_back({kind == '+' ? K::Added : kind == '-' ? K::Removed : K::Context, text, {}, {}});
  }
  h.reverse_patch = "x";
  return h;
}

// The first alternative of the result is the restored text, the second a message. The context and
// added lines are what the file should hold now; they are replaced by the context and removed
// lines.
TEST(WorkspacePathsTest, ReversesAHunkAtItsPositionOrWhereItIsUnique) {
  auto h = hunk("f", 2, {{' ', "a"}, {'-', "old"}, {'+', "new"}, {' ', "b"}});
  EXPECT_EQ(std::get<0>(reverse_hunk_text("x\na\nnew\nb\n", h)), "x\na\nold\nb\n");
  // Moved lines: found once elsewhere.
  EXPECT_EQ(std::get<0>(reverse_hunk_text("x\ny\na\nnew\nb", h)), "x\ny\na\nold\nb");
  // Twice elsewhere: ambiguous.
  EXPECT_EQ(
      std::get<1>(reverse_hunk_text("a\nnew\nb\nq\na\nnew\nb", hunk("f", 9, {{' ', "a"}, {'+', "new"}, {' ', "b"}}))),
      "rollback conflict: expected changed text not found in f");
  // Twice, but at the hunk's own line: that one.
  EXPECT_EQ(
      std::get<0>(reverse_hunk_text("a\nnew\nb\na\nnew\nb", hunk("f", 4, {{' ', "a"}, {'+', "new"}, {' ', "b"}}))),
      "a\nnew\nb\na\nb");
  // Once as a whole line, but also inside another: an edit within a line.
  EXPECT_EQ(std::get<1>(reverse_hunk_text("max = 6\n6\n", hunk("f", 1, {{'-', "5"}, {'+', "6"}}))),
            "rollback conflict: expected changed text not found in f");
  // Twice, one at line 1: the tools put every hunk there, so it is no position.
  EXPECT_EQ(std::get<1>(reverse_hunk_text("new\nx\nnew\n", hunk("f", 1, {{'-', "old"}, {'+', "new"}}))),
            "rollback conflict: expected changed text not found in f");
  // With only removed lines there is no current text to search for, so no place can be found.
  EXPECT_EQ(std::get<1>(reverse_hunk_text("x", hunk("f", 1, {{'-', "gone"}}))),
            "rollback cannot infer changed text for this hunk");
  // A diff as long as the recorded cap may be cut short: no partial undo.
  std::vector<std::pair<char, std::string>> cut(kelvo_api::plan_review::kMaxHunkDiffLines, {'+', "new"});
  EXPECT_EQ(std::get<1>(reverse_hunk_text("new\n", hunk("f", 1, cut))),
            "rollback cannot infer changed text for this hunk");
}

TEST(WorkspacePathsTest, RollbackStaysInsideTheWorkspaceAndKeepsTheMode) {
  ScratchDir dir;
  ScratchDir outside;
  dir.write("f.txt", "one\nnew\n");
  ::chmod((dir.path() / "f.txt").c_str(), 0640);
  outside.write("g.txt", "new\n");
  fs::create_symlink(outside.path() / "g.txt", dir.path() / "g.txt");
  auto h = hunk("f.txt", 2, {{'-', "old"}, {'+', "new"}});
  // An empty optional means the rollback was done; otherwise it holds the message.
  EXPECT_EQ(rollback_hunk(dir.path(), h), std::nullopt);
  std::ifstream in(dir.path() / "f.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one\nold\n");
  // The mask limits the comparison to the owner, group and other permission bits, which must still
  // be 0640 after the content was replaced.
  EXPECT_EQ(fs::status(dir.path() / "f.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Four ways out: a leading climb, an absolute path, a climb hidden behind a folder name and a
  // link to a file outside. Each is refused with the path as it was given.
  for (std::string path : {"../x/f.txt", "/etc/passwd", "a/../../f.txt", "g.txt"}) {
    EXPECT_EQ(rollback_hunk(dir.path(), hunk(path, 1, {{'+', "new"}})), "rollback path escapes workspace: " + path);
  }
  // Reads the link's target directly: a refusal message alone would not prove that nothing was
  // written through the link.
  std::ifstream still(outside.path() / "g.txt");
  std::string untouched((std::istreambuf_iterator<char>(still)), std::istreambuf_iterator<char>());
  EXPECT_EQ(untouched, "new\n");
}

}  // namespace
}  // namespace kelvo_app_server::workspace_files
