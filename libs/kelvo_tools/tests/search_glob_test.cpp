/*
 * Runs glob compiling, pattern preparation, the file walk and glob matching against small trees on
 * disk, and checks the parts that need no files with tables. SearchTree gives each test a base
 * folder holding a workspace "ws" and a home folder side by side, so whatever is written beside
 * "ws" lies outside the workspace. Tests create files with put() or write() and then call walk(),
 * which lists them in order and, for a folder, repeats the job with the parallel walk and
 * match_files. SetUp changes HOME and XDG_CONFIG_HOME for the whole process until TearDown
 * restores them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <tuple>
#include <atomic>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/search/glob_pattern.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_tools::search {

// The walker lives in kelvo_search, shared with the search index and the code index.
using kelvo_search::walk_files;
using kelvo_search::walk_files_parallel;
using kelvo_search::walk_order_less;
using kelvo_search::walk_threads;
using kelvo_search::WalkedFile;
using kelvo_search::WalkOptions;
namespace {

namespace fs = std::filesystem;
namespace gp = glob_pattern;

// Points HOME and XDG_CONFIG_HOME into the fixture so that the developer's
// own git excludes never take part.
class SearchTree : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("kelvo-search-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "home");
    // canonical() needs an existing path, so the folders are created first. Links are resolved
    // before root_ is derived from base_, because tests compare root_ as text with resolved paths.
    base_ = fs::canonical(base_);
    root_ = base_ / "ws";
    fs::create_directories(root_);
    save("HOME", home_);
    save("XDG_CONFIG_HOME", xdg_);
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home" / ".config").c_str(), 1);
  }
  void TearDown() override {
    restore("HOME", home_);
    restore("XDG_CONFIG_HOME", xdg_);
    fs::remove_all(base_);
  }

  // Leaves the slot empty when the variable is unset, so that restore() can tell "unset" from "set
  // to an empty string" and remove the variable again.
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  void write(const fs::path& path, const std::string& content = "x\n") {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement, so a walk on the next
    // line sees the full content.
    std::ofstream(path, std::ios::binary) << content;
  }
  void put(const std::string& relative, const std::string& content = "x\n") { write(root_ / relative, content); }

  // When root is itself a file, its path relative to itself is ".", so the full path is listed
  // instead. An error from visit_files leaves before the parallel check.
  std::vector<std::string> walk(const fs::path& root) {
    std::vector<std::string> seen;
    gp::visit_files(root, [&](const fs::path& file) {
      std::string shown = file.lexically_relative(root).generic_string();
      seen.push_back(shown == "." ? file.generic_string() : shown);
    });
    if (fs::is_directory(root)) expect_parallel_walks_agree(root, seen);
    return seen;
  }
  std::vector<std::string> walk() { return walk(root_); }

  // The parallel walk and the glob built on it find the same files as the
  // walk in order: sorted in walk order, the very same list.
  static void expect_parallel_walks_agree(const fs::path& root, const std::vector<std::string>& in_order) {
    std::mutex mutex;
    std::vector<std::string> found;
    WalkOptions options;
    // The parallel walk gets the fixed names through its options; without them the lists would
    // differ as soon as a tree holds "target/t.rs".
    options.skip_name = [](std::string_view name) { return name == ".kelvo" || name == "target" || name == ".git"; };
    walk_files_parallel(root.native(), options, 3, [&](unsigned worker, const WalkedFile& file) {
      EXPECT_LT(worker, 3u);
      std::string rel(file.rel_dir);
      // rel_dir is empty for files straight under the root and otherwise ends in "/". For
      // "a/b/c.txt" it is "a/b/", and cutting one character gives dir as root + "/a/b".
      EXPECT_EQ(file.dir, rel.empty() ? root.native() : root.native() + "/" + rel.substr(0, rel.size() - 1));
      std::lock_guard lock(mutex);
      found.push_back(std::string(file.rel_dir) + std::string(file.name));
    });
    std::sort(found.begin(), found.end(), walk_order_less);
    EXPECT_EQ(found, in_order);

    Workspace workspace = Workspace::new_with_scope(root, ToolPathScope::Global);
    auto prepared = gp::prepare_glob_pattern(workspace, "*");
    auto matches = gp::match_files(workspace, prepared, gp::compile_glob(prepared.pattern), 4);
    // match_files returns plain byte order, not walk order: the walk puts "a/b" before "a.txt",
    // while bytes put "a.txt" first because '.' sorts below '/'. Since "*" crosses "/", each
    // walked file has to match.
    std::vector<std::string> sorted = in_order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(matches.paths, sorted);
    EXPECT_EQ(matches.files_examined, in_order.size());
  }

  Workspace workspace(ToolPathScope scope = ToolPathScope::Global) const {
    return Workspace::new_with_scope(root_, scope);
  }

  fs::path base_;
  fs::path root_;
  std::optional<std::string> home_;
  std::optional<std::string> xdg_;
};

using Strings = std::vector<std::string>;

TEST(GlobMatcherTest, FileDialectTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},  // "*" crosses "/"
      {"?", "/", true},
      {"src/*.rs", "src/a/b.rs", true},
      {"src/**/*.{ts,tsx}", "src/a/b/c.tsx", true},
      {"src/**/*.{ts,tsx}", "src/c.ts", true},
      {"src/**/*.{ts,tsx}", "src/c.js", false},
      {"**/x", "x", true},
      {"**/x", "a/b/x", true},
      {"x/**", "x/a/b", true},
      {"**", "any/thing", true},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[^abc].txt", "d.txt", true},
      {"[a-c]x", "cx", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a.b", "axb", false},
      {"*.RS", "main.rs", false},  // case-sensitive
      {"{a,b}/c", "b/c", true},
      {"naïve*", "naïve.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gp::compile_glob(c.pattern).is_match(c.path), c.matches) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobMatcherTest, InvalidPatternsNameTheQuotedPattern) {
  const std::pair<const char*, const char*> cases[] = {
      {"src/{a,b", "invalid glob pattern \"src/{a,b\": unclosed alternate group; missing '}'"},
      {"[abc", "invalid glob pattern \"[abc\": unclosed character class; missing ']'"},
      {"a**", "invalid glob pattern \"a**\": invalid use of **; must be one path component"},
      {"x/**y/z", "invalid glob pattern \"x/**y/z\": invalid use of **; must be one path component"},
      {"{a,{b,c}}", "invalid glob pattern \"{a,{b,c}}\": nested alternate groups are not allowed"},
      {"say\"\\", "invalid glob pattern \"say\\\"\\\\\": dangling '\\'"},
  };
  for (const auto& [pattern, message] : cases) {
    try {
      gp::compile_glob(pattern);
      ADD_FAILURE() << pattern << " compiled";
    } catch (const kelvo_base::Error& e) {
      // Only as much of the message as the expected text is compared, so more detail may follow
      // it. Quotes and backslashes of the pattern appear escaped.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(message).size()), message) << e.what();
    }
  }
}

TEST(GlobPatternTest, NormalisersTable) {
  const std::pair<const char*, const char*> relative[] = {
      {"./src//a/../b/*.rs", "src/b/*.rs"}, {"", "*"},         {".", "*"}, {"./", "*"},
      {"../../x/*.c", "x/*.c"},             {"src\\*.rs", "src/*.rs"}, {"a/./b/", "a/b"},
  };
  for (const auto& [in, out] : relative) EXPECT_EQ(gp::normalize_relative_pattern(in), out) << in;
  const std::pair<const char*, const char*> paths[] = {
      {"/a/./b/../c/", "/a/c"}, {"/../x", "/x"}, {"a//b", "a/b"}, {"../a", "a"}, {"/", "/"},
  };
  for (const auto& [in, out] : paths) EXPECT_EQ(gp::normalize_path(in).string(), out) << in;
}

TEST_F(SearchTree, PreparesRelativeAndAbsolutePatterns) {
  put("src/main.rs");
  fs::create_directories(base_ / "outside" / "deep");
  write(base_ / "outside" / "file.rs");
  Workspace ws = workspace();
  struct Case {
    std::string pattern;
    std::string root;
    std::string prepared;
    bool outside;
  };
  std::string r = root_.string();
  std::string o = (base_ / "outside").string();
  // Patterns inside the workspace start at its root and become relative. Those outside stay
  // absolute and start at the folder before the first wildcard, or at the file itself if there is
  // no wildcard. Outer blanks are trimmed, so "   " becomes "*". "~x" is an ordinary name, not a
  // home folder.
  const Case cases[] = {
      {"src/**/*.{ts,tsx}", r, "src/**/*.{ts,tsx}", false},
      {"  ./src//a/../b/*.rs ", r, "src/b/*.rs", false},
      {"   ", r, "*", false},
      {"~x/*.rs", r, "~x/*.rs", false},
      {r + "/src/*.rs", r, "src/*.rs", false},
      {r + "/src/main.rs", r, "src/main.rs", false},
      {r, r, "*", false},
      {o + "/**/*.rs", o, o + "/**/*.rs", true},
      {o + "/deep/../*.rs", o + "/deep/..", o + "/*.rs", true},
      {"/*.rs", "/", "/*.rs", true},
      {o + "/file.rs", o + "/file.rs", o + "/file.rs", true},
      {"workspace://src/*.rs", r, "src/*.rs", false},
      {"~/notes/*.md", (base_ / "home" / "notes").string(), (base_ / "home" / "notes").string() + "/*.md", true},
  };
  // The root column is normalised before the comparison, so "outside/deep/.." counts as "outside".
  for (const auto& c : cases) {
    auto prepared = gp::prepare_glob_pattern(ws, c.pattern);
    // A missing base folder falls back to its lexical form.
    EXPECT_EQ(prepared.root, gp::normalize_path(c.root)) << c.pattern;
    EXPECT_EQ(prepared.pattern, c.prepared) << c.pattern;
    EXPECT_EQ(prepared.outside_workspace, c.outside) << c.pattern;
  }
}

TEST_F(SearchTree, PreparationRefusesWhatTheWorkspaceForbids) {
  Workspace scoped = workspace(ToolPathScope::Workspace);
  try {
    gp::prepare_glob_pattern(scoped, "/etc/*.conf");
    ADD_FAILURE() << "outside pattern accepted";
  } catch (const kelvo_base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "path /etc is outside workspace " + root_.string());
  }
  Workspace remote = Workspace::remote_with_read_roots("/srv/ws", ToolPathScope::Global, {});
  for (const char* pattern : {"~", "~/x/*.rs", " user://a"}) {
    try {
      gp::prepare_glob_pattern(remote, pattern);
      ADD_FAILURE() << pattern;
    } catch (const kelvo_base::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "home-relative glob patterns are not supported on a remote runner workspace: " +
                    std::string(kelvo_base::trim(pattern)));
    }
  }
  auto plain = gp::prepare_glob_pattern(remote, "~x/*.rs");
  EXPECT_EQ(plain.pattern, "~x/*.rs");
  // Nothing creates /srv/ws here, so the path is reduced by its text alone: "a/.." falls away and
  // the rest lies below the workspace root.
  auto lexical = gp::prepare_glob_pattern(remote, "/srv/ws/a/../src/*.rs");
  EXPECT_EQ(lexical.pattern, "src/*.rs");
  EXPECT_FALSE(lexical.outside_workspace);
}

TEST_F(SearchTree, WalkHonoursIgnoreFilesHiddenEntriesAndFixedNames) {
  // A later line wins, so "!keep.log" brings back what "*.log" dropped. "build/" matches folders
  // only and leaves the file src/build; the leading "/" ties anchored.txt to the root and leaves
  // src/anchored.txt. Unlike in compile_glob, "*" stops at "/", so docs/sub/b.md stays. Blanks at
  // the end are cut, and "\#" means a plain "#".
  put(".gitignore", "# comment\n*.log\nbuild/\n!keep.log\n/anchored.txt\ndocs/*.md\ntrailing.txt   \n\\#hash\n");
  for (const char* file :
       {"a.log", "keep.log", "build/x.c", "src/build", "anchored.txt", "src/anchored.txt", "docs/a.md",
        "docs/sub/b.md", "src/.env", "target/t.rs", ".git/config", ".kelvo/state", "sub/target/y", "trailing.txt",
        "#hash", "sub/deep/c.log", "sub/keep.log"}) {
    put(file);
  }
  // A deeper file overrides its parent's; ".ignore" beats ".gitignore".
  put("sub/.gitignore", "!c.log\n");
  put("other/.gitignore", "*.txt\n");
  put("other/.ignore", "!wanted.txt\n");
  put("other/wanted.txt");
  put("other/unwanted.txt");
  // Hidden files and the ignore files themselves are listed, while .git, .kelvo and target, the
  // last also below sub, are left out with no ignore line naming them.
  EXPECT_EQ(walk(), (Strings{".gitignore", "docs/sub/b.md", "keep.log", "other/.gitignore", "other/.ignore",
                             "other/wanted.txt", "src/.env", "src/anchored.txt", "src/build", "sub/.gitignore",
                             "sub/deep/c.log", "sub/keep.log"}));
}

TEST_F(SearchTree, WalkReadsRepositoryGlobalAndParentExcludes) {
  // Three sources outside the tree's own ignore files each drop one kind of name: the repository's
  // exclude file, the global file under XDG_CONFIG_HOME and a .gitignore above the root. A pattern
  // without "/" applies at any depth, so nested/secret.txt goes too.
  put(".git/info/exclude", "secret.txt\n");
  write(base_ / "home" / ".config" / "git" / "ignore", "*.tmp\n");
  write(base_ / ".gitignore", "*.bak\n");  // above the root
  for (const char* file : {"secret.txt", "a.tmp", "b.bak", "kept.c", "nested/secret.txt"}) put(file);
  EXPECT_EQ(walk(), (Strings{"kept.c"}));

  // core.excludesFile replaces the default global file.
  write(base_ / "home" / ".gitconfig", "[user]\n  name = x\n[core]\n\texcludesFile = ~/my-excludes\n");
  write(base_ / "home" / "my-excludes", "kept.c\n");
  // The changed setting must show in the next walk of the same process. "*.tmp" no longer applies,
  // so a.tmp appears and kept.c goes, while the repository and parent files still drop the rest.
  EXPECT_EQ(walk(), (Strings{"a.tmp"}));
}

TEST_F(SearchTree, WalkOrderIsByComponentAndNeverFollowsLinks) {
  put("a/b");
  put("a.txt");
  put("B");
  fs::create_directories(base_ / "elsewhere");
  write(base_ / "elsewhere" / "secret");
  fs::create_directory_symlink(base_ / "elsewhere", root_ / "link");
  fs::create_symlink(base_ / "elsewhere" / "secret", root_ / "flink");
  EXPECT_EQ(walk(), (Strings{"B", "a/b", "a.txt"}));
}

TEST_F(SearchTree, RootsThatAreFilesMissingOrInsideIgnoredNames) {
  put("target/inner/x.rs");
  write(base_ / "target");  // a file named like an ignored folder
  // The fixed names apply to entries found below the root, not to the root or the folders above
  // it: a file called "target" is reported, and a walk starting inside target/ lists its files.
  EXPECT_EQ(walk(base_ / "target"), (Strings{(base_ / "target").string()}));
  EXPECT_EQ(walk(root_ / "target" / "inner"), (Strings{"x.rs"}));
  try {
    walk(root_ / "missing");
    ADD_FAILURE() << "missing root walked";
  } catch (const kelvo_base::Error& e) {
    EXPECT_NE(std::string(e.what()).find("failed to read directory " + (root_ / "missing").string()),
              std::string::npos)
        << e.what();
  }
  // The visitor's error ends the walk.
  put("one");
  put("two");
  // With two files to visit, a walk that carried on after the first error would count 2.
  int calls = 0;
  EXPECT_THROW(gp::visit_files(root_,
                               [&](const fs::path&) {
                                 ++calls;
                                 throw kelvo_base::Error("stop");
                               }),
               kelvo_base::Error);
  EXPECT_EQ(calls, 1);
}

TEST_F(SearchTree, ParallelWalkFailsLikeTheWalkInOrder) {
  put("one");
  put("two");
  put("d/three");
  // Returns the error as text. "no error" differs from the empty string that serial keeps if
  // nothing is thrown, so the comparison fails even when neither walk reports the missing folder.
  auto parallel_error = [&](const fs::path& root, auto visit) -> std::string {
    try {
      walk_files_parallel(root.native(), WalkOptions{}, 3, visit);
    } catch (const kelvo_base::Error& e) {
      return e.what();
    }
    return "no error";
  };
  auto ignore = [](unsigned, const WalkedFile&) {};
  std::string serial;
  try {
    gp::visit_files(root_ / "missing", [](const fs::path&) {});
  } catch (const kelvo_base::Error& e) {
    serial = e.what();
  }
  EXPECT_EQ(parallel_error(root_ / "missing", ignore), serial);
  // A visitor's error stops the walk and comes out whole.
  std::atomic<int> calls = 0;
  EXPECT_EQ(parallel_error(root_,
                           [&](unsigned, const WalkedFile&) {
                             ++calls;
                             throw kelvo_base::Error("stop");
                           }),
            "stop");
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 3);  // at most one file per thread
}

// Enough folders and files for the parallel walk to start its threads and
// share large folders out in chunks; every fifth folder ignores some files.
TEST_F(SearchTree, LargeTreesWalkAlikeInParallel) {
  Strings expected;
  for (int d = 0; d < 24; ++d) {
    std::string dir = "d" + std::to_string(d);
    bool ignoring = d % 5 == 0;
    // In folders 0, 5, 10, 15 and 20, "f1*.txt" drops f1 and f10 to f19, 11 of 40 files, and
    // "sub/" drops x.txt. Each lists 29 files and its .gitignore, 30 in all; the other 19 folders
    // list 41 each, which makes 929 paths.
    if (ignoring) put(dir + "/.gitignore", "f1*.txt\nsub/\n");
    for (int f = 0; f < 40; ++f) {
      std::string file = dir + "/f" + std::to_string(f) + ".txt";
      put(file);
      if (!(ignoring && std::to_string(f)[0] == '1')) expected.push_back(file);
    }
    put(dir + "/sub/x.txt");
    if (ignoring) {
      expected.push_back(dir + "/.gitignore");
    } else {
      expected.push_back(dir + "/sub/x.txt");
    }
  }
  // Paths were added in number order, but names compare as text: d10 comes before d2.
  std::sort(expected.begin(), expected.end(), walk_order_less);
  EXPECT_EQ(walk(), expected);  // walk() also checks the parallel walk and match_files
}

// Display paths built from the walk's pieces read as Workspace::display:
// a backslash becomes "/" and bytes that are not UTF-8 become U+FFFD.
TEST_F(SearchTree, GlobShowsOddNamesAsTheWorkspaceDoes) {
  // The backslash is part of the file name, since POSIX separates folders with "/" only. The file
  // lies straight in sub, and just its display path looks like one in sub/back.
  put("sub/back\\slash.txt");
  put("sub/bad\xff.txt");
  put("sub/plain.txt");
  Workspace ws = workspace();
  auto prepared = gp::prepare_glob_pattern(ws, "sub/*");
  auto found = gp::match_files(ws, prepared, gp::compile_glob(prepared.pattern), 2);
  EXPECT_EQ(found.paths, (Strings{"sub/back/slash.txt", "sub/bad\xEF\xBF\xBD.txt", "sub/plain.txt"}));
  EXPECT_EQ(found.files_examined, 3u);
  // Outside the workspace the walk root's own text leads.
  auto outside = gp::prepare_glob_pattern(workspace(), (base_ / "home").string() + "/**");
  write(base_ / "home" / "x\\y");
  auto far = gp::match_files(ws, outside, gp::compile_glob(outside.pattern), 2);
  EXPECT_EQ(far.paths, (Strings{(base_ / "home").string() + "/x/y"}));
}

TEST(WalkOrderTest, ComparesComponentByComponent) {
  // Comparing whole strings would put "a b/x" first, because a blank sorts below '/'; by
  // component, "a" comes before "a b". Equal paths give false, as std::sort requires of its
  // comparison.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"a/b", "a.txt", true},   // "a" before "a.txt", though '/' > '.'
      {"a.txt", "a/b", false},  {"B", "a", true}, {"a/b/c", "a/b", false},
      {"a/b", "a/b", false},    {"a b/x", "a/x", false}, {"/w/a\xff", "/w/a/b", false},
  };
  for (const auto& [a, b, less] : cases) EXPECT_EQ(walk_order_less(a, b), less) << a << " < " << b;
}

TEST(GlobPatternTest, IgnoredPathTable) {
  // Paths outside the root count as ignored. Whole components are compared, so "targets" is not
  // "target", and /w2 is not below /w although its text starts the same way. A fixed name in the
  // root itself does not count.
  EXPECT_TRUE(gp::ignored_path("/w", "/other/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w/a/target/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w/.git"));
  EXPECT_FALSE(gp::ignored_path("/w/target", "/w/target/x"));
  EXPECT_FALSE(gp::ignored_path("/w", "/w/targets/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w2/x"));
}

}  // namespace
}  // namespace kelvo_tools::search
