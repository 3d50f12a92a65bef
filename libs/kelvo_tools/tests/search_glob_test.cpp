#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_tools/search/glob_pattern.hpp"

namespace kelvo_tools::search {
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
    std::ofstream(path, std::ios::binary) << content;
  }
  void put(const std::string& relative, const std::string& content = "x\n") { write(root_ / relative, content); }

  std::vector<std::string> walk(const fs::path& root) {
    std::vector<std::string> seen;
    gp::visit_files(root, [&](const fs::path& file) {
      std::string shown = file.lexically_relative(root).generic_string();
      seen.push_back(shown == "." ? file.generic_string() : shown);
    });
    return seen;
  }
  std::vector<std::string> walk() { return walk(root_); }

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
  auto lexical = gp::prepare_glob_pattern(remote, "/srv/ws/a/../src/*.rs");
  EXPECT_EQ(lexical.pattern, "src/*.rs");
  EXPECT_FALSE(lexical.outside_workspace);
}

TEST_F(SearchTree, WalkHonoursIgnoreFilesHiddenEntriesAndFixedNames) {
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
  EXPECT_EQ(walk(), (Strings{".gitignore", "docs/sub/b.md", "keep.log", "other/.gitignore", "other/.ignore",
                             "other/wanted.txt", "src/.env", "src/anchored.txt", "src/build", "sub/.gitignore",
                             "sub/deep/c.log", "sub/keep.log"}));
}

TEST_F(SearchTree, WalkReadsRepositoryGlobalAndParentExcludes) {
  put(".git/info/exclude", "secret.txt\n");
  write(base_ / "home" / ".config" / "git" / "ignore", "*.tmp\n");
  write(base_ / ".gitignore", "*.bak\n");  // above the root
  for (const char* file : {"secret.txt", "a.tmp", "b.bak", "kept.c", "nested/secret.txt"}) put(file);
  EXPECT_EQ(walk(), (Strings{"kept.c"}));

  // core.excludesFile replaces the default global file.
  write(base_ / "home" / ".gitconfig", "[user]\n  name = x\n[core]\n\texcludesFile = ~/my-excludes\n");
  write(base_ / "home" / "my-excludes", "kept.c\n");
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
  int calls = 0;
  EXPECT_THROW(gp::visit_files(root_,
                               [&](const fs::path&) {
                                 ++calls;
                                 throw kelvo_base::Error("stop");
                               }),
               kelvo_base::Error);
  EXPECT_EQ(calls, 1);
}

TEST(GlobPatternTest, IgnoredPathTable) {
  EXPECT_TRUE(gp::ignored_path("/w", "/other/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w/a/target/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w/.git"));
  EXPECT_FALSE(gp::ignored_path("/w/target", "/w/target/x"));
  EXPECT_FALSE(gp::ignored_path("/w", "/w/targets/x"));
  EXPECT_TRUE(gp::ignored_path("/w", "/w2/x"));
}

}  // namespace
}  // namespace kelvo_tools::search
