#include "kelvo_context/entrypoint.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/blocking_process.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_context/routines.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_context {
namespace {

namespace fs = std::filesystem;
using kelvo_api::context::ContextQuery;

TEST(ContextRoutines, Tokens) {
  EXPECT_EQ(prompt_tokens("Fix the login-flow in auth_service.py where tokens fail"),
            (std::vector<std::string>{"fix", "login-flow", "auth_service", "tokens", "fail"}));
  EXPECT_EQ(prompt_tokens("Test test TEST"), std::vector<std::string>{"test"});
  EXPECT_TRUE(prompt_tokens("what is the code for").empty());
  // A pasted log keeps its first distinct words only.
  std::string log;
  for (int i = 0; i < 100000; ++i) log += "word" + std::to_string(i) + " word" + std::to_string(i % 7) + " ";
  auto words = prompt_tokens(log);
  ASSERT_EQ(words.size(), kMaxPromptTokens);
  EXPECT_EQ(words[0], "word0");
  EXPECT_EQ(words.back(), "word63");
  EXPECT_EQ(capability_tokens("Run the MCP tool"), (std::vector<std::string>{"run", "the", "mcp", "tool"}));
}

TEST(ContextRoutines, ChangedPathsAndDedupe) {
  EXPECT_EQ(changed_paths(" M src\\lib.rs\r\n?? new.txt\nM\nR  a.rs -> b.rs\n"),
            (std::set<std::string>{"src/lib.rs", "new.txt", "a.rs -> b.rs"}));
  using kelvo_api::retrieval::RetrievalMode;
  std::vector<kelvo_api::retrieval::RetrievalRecommendation> recs(3);
  recs[0].mode = recs[1].mode = RetrievalMode::Discovery;
  recs[2].mode = RetrievalMode::Promotion;
  for (auto& r : recs) r.tool = "A";
  recs[1].reason = "second";
  dedupe_recommendations(recs);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].reason, "");
  EXPECT_EQ(recs[1].mode, RetrievalMode::Promotion);
}

class Entrypoints : public ::testing::Test {
 protected:
  Entrypoints() : home_("HOME", (dir_.path() / "home").string()) { fs::create_directories(root()); }
  fs::path root() const { return dir_.path() / "ws"; }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  // git in the work tree; the test fails when it does.
  void git(std::vector<std::string> args) const {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"git", "-C", root().string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    ASSERT_TRUE(kelvo_base::run_blocking(options).ok());
  }
  static bool have_git() {
    kelvo_base::BlockingRunOptions options;
    options.argv = {"git", "--version"};
    options.stdout_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    options.stderr_mode = kelvo_base::BlockingRunOptions::Stream::Null;
    return kelvo_base::run_blocking(options).ok();
  }
  // A git that notes each run once it has its answer and, while the gate
  // file exists, holds that answer back: the PATH that puts it first.
  std::string gated_git_path() const {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    kelvo_base::write_file_atomic(bin / "git",
                                  "#!/bin/sh\nout=$(/usr/bin/git \"$@\")\necho run >>'" + runs_file().string() + "'\n"
                                  "while [ -e '" + gate_file().string() +
                                      "' ]; do sleep 0.01; done\nprintf '%s\\n' \"$out\"\n",
                                  0700);
    return bin.string() + ":/usr/bin:/bin";
  }
  fs::path gate_file() const { return dir_.path() / "gate"; }
  fs::path runs_file() const { return dir_.path() / "runs"; }
  // How many times the gated git has answered.
  std::size_t run_count() const {
    const std::string text = kelvo_base::read_file_if_exists(runs_file()).value_or("");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_;
};

TEST_F(Entrypoints, VisitSkipsFoldersAndHandsFilesAlone) {
  write("node_modules/a.js", "x");
  write("src/b.js", "x");
  std::vector<std::string> seen;
  visit_files(root(), [&](const fs::path& p) {
    seen.push_back(p.lexically_relative(root()).string());
    return VisitControl::Continue;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"src/b.js"});
  seen.clear();
  visit_files(root() / "src/b.js", [&](const fs::path& p) {
    seen.push_back(p.filename().string());
    return VisitControl::Continue;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"b.js"});
  EXPECT_NE(kelvo_base::testing::error_of([&] {
              visit_files(root() / "missing", [](const fs::path&) { return VisitControl::Continue; });
            }),
            "");
}

TEST_F(Entrypoints, ScoresAndOrder) {
  write("src/parser/main.rs", "fn main() { parser(); }\n");  // path and content, entry-point name
  write("docs/parser.md", "about the parser\n");
  write("b/parser.txt", "x\n");
  write("a/parser.txt", "x\n");
  write("big/lexer.rs", std::string(9000, 'x') + " parser\n");  // too big for content and fresh search
  write("main.rs", "fn main() {}\n");                              // no word: never a candidate
  write("node_modules/parser.js", "parser\n");
  auto candidates = discover_entrypoints(root(), "why is the parser slow");
  std::vector<std::string> got;
  for (const auto& c : candidates) got.push_back(c.path + "=" + std::to_string(c.score));
  // main.rs: path 8 + fresh 6 + content 3 + name 4 + rust 2; a file matching by path alone gets 8.
  EXPECT_EQ(got, (std::vector<std::string>{"src/parser/main.rs=23", "docs/parser.md=19", "a/parser.txt=8",
                                           "b/parser.txt=8"}));
  EXPECT_EQ(candidates[0].reasons, (std::vector<std::string>{"path matches `parser`", "fresh search hit",
                                                             "bounded content matches `parser`",
                                                             "entrypoint-like filename"}));
  EXPECT_EQ(kelvo_base::to_json_string(candidates[3]),
            "{\"path\":\"b/parser.txt\",\"score\":8,\"reasons\":[\"path matches `parser`\"]}");
}

TEST_F(Entrypoints, FreshHitsCountMatchingLinesAndContentIgnoresCase) {
  std::string hits;
  for (int i = 0; i < 99; ++i) hits += "Parser PARSER\n";  // 99 lines, 198 matches
  write("a/hits.txt", hits);
  write("b/next.txt", "a parser");   // the hundredth line: still fresh
  write("c/late.txt", "parser\n");   // past the first 100 lines: content only
  write("d/seven.txt", "GOLF\n");    // the seventh word is never searched fresh
  auto candidates = discover_entrypoints(root(), "parser alpha bravo charlie delta echo golf");
  std::vector<std::string> got;
  for (const auto& c : candidates) got.push_back(c.path + "=" + std::to_string(c.score) + " " + c.reasons.front());
  EXPECT_EQ(got, (std::vector<std::string>{"a/hits.txt=9 fresh search hit", "b/next.txt=9 fresh search hit",
                                           "c/late.txt=3 bounded content matches `parser`",
                                           "d/seven.txt=3 bounded content matches `golf`"}));
}

// More files than are evaluated: whether an evaluated file is a fresh hit
// still depends on the matching lines of every file before it in walk
// order, read or not by the evaluation. Checked against that rule worked
// out here over the whole tree.
TEST_F(Entrypoints, FreshHitsAmongMoreFilesThanAreEvaluatedFollowTheWholeTree) {
  const std::size_t total = 2 * kMaxEvaluatedFiles;
  const std::string lines25 = [] {
    std::string text;
    for (int i = 0; i < 25; ++i) text += "a parser\n";
    return text;
  }();
  for (std::size_t i = 0; i < total; ++i) {
    // Every 23rd file holds the word on 25 lines: four files hold the first
    // 100, and about half of the files are evaluated.
    write("d" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".txt", i % 23 == 0 ? lines25 : "plain\n");
  }
  std::vector<std::string> evaluated;
  std::vector<std::string> all;
  visit_files(root(), [&](const fs::path& p) {
    const std::string relative = p.lexically_relative(root()).string();
    all.push_back(relative);
    if (evaluated.size() < kMaxEvaluatedFiles) evaluated.push_back(relative);
    return VisitControl::Continue;
  });
  ASSERT_LT(evaluated.size(), all.size());
  std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
    return kelvo_search::walk_order_less(a, b);
  });
  std::set<std::string> fresh;
  std::uint32_t lines = 0;
  for (const std::string& path : all) {
    if (lines >= 100) break;
    const std::string text = kelvo_base::read_file_if_exists(root() / path).value_or("");
    if (text.find("parser") == std::string::npos) continue;
    fresh.insert(path);
    lines += 25;
  }
  if (std::all_of(fresh.begin(), fresh.end(), [&](const std::string& path) {
        return std::find(evaluated.begin(), evaluated.end(), path) != evaluated.end();
      })) {
    GTEST_SKIP() << "every fresh hit is evaluated in this listing order";
  }
  std::vector<std::pair<int, std::string>> expected;
  for (const std::string& path : evaluated) {
    const std::string text = kelvo_base::read_file_if_exists(root() / path).value_or("");
    if (text.find("parser") == std::string::npos) continue;
    expected.emplace_back(-(fresh.count(path) != 0 ? 9 : 3), path);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> want;
  for (std::size_t i = 0; i < expected.size() && want.size() < 5; ++i) {
    want.push_back(expected[i].second + "=" + std::to_string(-expected[i].first));
  }
  ASSERT_EQ(want.size(), 5u);
  std::vector<std::string> got;
  for (const auto& c : discover_entrypoints(root(), "the parser")) got.push_back(c.path + "=" + std::to_string(c.score));
  EXPECT_EQ(got, want);
}

// Between turns a tree is edited, grown, pruned and renamed: at each step
// the candidates equal those of the search over the whole tree, which the
// planner leaves out when no evaluated file can be among its hits.
TEST_F(Entrypoints, PlansMatchTheWholeTreeSearchAsTheTreeChanges) {
  write(".gitignore", "ignored/\n");
  for (int i = 0; i < 24; ++i) {
    write("src/m" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".cpp", "int value;\n");
  }
  write("docs/guide.md", "nothing to see\n");
  const auto rename = [&](const std::string& from, const std::string& to) {
    fs::create_directories((root() / to).parent_path());
    fs::rename(root() / from, root() / to);
  };
  const std::vector<std::pair<std::string, std::function<void()>>> steps = {
      {"as written", [] {}},
      {"an edit adds a word", [&] { write("src/m1/f4.cpp", "// the Parser lives here\n"); }},
      {"an ignored file holds it", [&] { write("ignored/parser.txt", "hello parser\n"); }},
      {"a new folder", [&] { write("lib/parser/main.rs", "fn hello() {}\n"); }},
      {"a big file", [&] { write("lib/big.md", std::string(9000, 'x') + " hello\n"); }},
      {"a deletion", [&] { fs::remove(root() / "src/m1/f4.cpp"); }},
      {"a folder renamed", [&] { rename("lib/parser", "lib/lexer"); }},
      {"a file renamed onto a word", [&] { rename("docs/guide.md", "docs/hello.md"); }},
      {"a name that is no UTF-8", [&] { write("src/m2/\xff.cpp", "hello\n"); }},
      {"a name with a backslash", [&] { write("src\\m0\\f0.cpp", "value parser\n"); }},
      {"everything but one removed", [&] {
         for (const char* folder : {"src", "lib", "ignored"}) fs::remove_all(root() / folder);
       }},
  };
  const std::vector<std::string> prompts = {"say hello", "the parser", "value of the parser",
                                            "alpha bravo charlie delta echo foxtrot hello"};
  for (const auto& [step, change] : steps) {
    change();
    for (const std::string& prompt : prompts) {
      EXPECT_EQ(discover_entrypoints(root(), prompt), discover_entrypoints_searching_all(root(), prompt))
          << step << ", prompt " << prompt;
    }
  }
}

TEST_F(Entrypoints, GitChangesAndTheBlock) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  write("src/lib.rs", "pub fn config() {}\n");
  write("src/other.rs", "config\n");
  git({"init", "-q"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "add", "src/other.rs"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "x"});
  EntrypointContextPlanner planner(dir_.path() / "unused");
  kelvo_api::context::ContextBlock other{"x", kelvo_api::context::Memory{}, "", 95, std::nullopt, nullptr};
  ContextQuery query{"t", "u", "update the config", root().string()};
  kelvo_base::Runtime runtime;
  auto blocks = runtime.block_on(planner.plan(query, {other}));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].id, "x");
  const auto& block = blocks[1];
  EXPECT_EQ(block.priority, 90);
  EXPECT_EQ(block.text,
            "Likely entry points:\n1. src/lib.rs - fresh search hit\n2. src/other.rs - fresh search hit");
  // lib.rs: fresh 6 + content 3 + untracked 10 + name 4 + rust 2.
  EXPECT_EQ(block.metadata.at("candidates")[0].at("score"), kelvo_base::Json(25));
  EXPECT_EQ(block.metadata.at("candidate_count"), kelvo_base::Json(2u));
  EXPECT_EQ(block.metadata.at("source"), kelvo_base::Json("fresh_filesystem_heuristics"));

  // No words, or no folder: no block, the list sorted.
  auto none = planner.plan_blocking(ContextQuery{"t", "u", "what is the code for", root().string()}, {});
  EXPECT_TRUE(none.empty());
  auto missing = planner.plan_blocking(ContextQuery{"t", "u", "config", std::nullopt}, {other});
  EXPECT_EQ(missing.size(), 1u);
}

// Planners that ask about one work tree at once share git's answers, and
// each takes the answer of a run that started after it asked: a change made
// before a caller asked is always in its answer.
TEST_F(Entrypoints, ConcurrentPlannersShareAStatusThatStartedAfterThemAsked) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  write("src/lib.rs", "pub fn config() {}\n");
  git({"init", "-q"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "add", "-A"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "x"});
  const kelvo_base::testing::ScopedEnv path("PATH", gated_git_path());
  const fs::path gate = gate_file();
  const auto changed = [](const std::vector<EntrypointCandidate>& candidates, const std::string& file) {
    for (const auto& candidate : candidates) {
      if (candidate.path != file) continue;
      return std::find(candidate.reasons.begin(), candidate.reasons.end(), "recent git change") !=
             candidate.reasons.end();
    }
    return false;
  };

  // One caller's run is held; a file made meanwhile is in the answer of
  // every caller that asked after it was made.
  kelvo_base::write_file_atomic(gate, "", 0600);
  std::vector<EntrypointCandidate> first;
  std::thread holder([&] { first = discover_entrypoints(root(), "config"); });
  for (int i = 0; i < 2000 && run_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(run_count(), 1u);
  write("src/new_config.rs", "config\n");
  std::vector<std::vector<EntrypointCandidate>> later(6);
  std::vector<std::thread> callers;
  for (auto& answer : later) callers.emplace_back([&] { answer = discover_entrypoints(root(), "config"); });
  // Time for them to ask while the first run is held (it holds a while).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  fs::remove(gate);
  holder.join();
  for (auto& caller : callers) caller.join();
  for (const auto& answer : later) EXPECT_TRUE(changed(answer, "src/new_config.rs"));
  EXPECT_LE(run_count(), 3u) << "the later callers share runs";

  // A caller after them all asks git again.
  const std::size_t before = run_count();
  write("src/third_config.rs", "config\n");
  EXPECT_TRUE(changed(discover_entrypoints(root(), "config"), "src/third_config.rs"));
  EXPECT_EQ(run_count(), before + 1);
}

// A turn's status starts as its context assembly begins, beside the other
// context work, and its plan takes that run: the same text as a plan that
// asks git itself, and no second status.
TEST_F(Entrypoints, APreparedStatusRunsBeforeThePlanAndGivesItsText) {
  if (!have_git()) GTEST_SKIP() << "git is not installed";
  write("src/lib.rs", "pub fn config() {}\n");
  write("src/main.rs", "fn main() { config(); }\n");
  git({"init", "-q"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "add", "-A"});
  git({"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "x"});
  write("src/lib.rs", "pub fn config() { changed(); }\n");
  write("src/new_config.rs", "config\n");
  const kelvo_base::testing::ScopedEnv path("PATH", gated_git_path());
  const fs::path gate = gate_file();
  EntrypointContextPlanner planner(root());
  const std::string folder = root().string();

  // Held at the gate: the status is under way before the plan is asked for.
  kelvo_base::write_file_atomic(gate, "", 0600);
  planner.prepare(ContextQuery{"t", "prepared", "update the config in src/lib.rs", folder});
  for (int i = 0; i < 2000 && run_count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(run_count(), 1u);
  fs::remove(gate);
  const auto prepared = planner.plan_blocking(ContextQuery{"t", "prepared", "update the config in src/lib.rs", folder}, {});
  EXPECT_EQ(run_count(), 1u) << "the plan took the prepared run";
  const auto asked = planner.plan_blocking(ContextQuery{"t", "asked", "update the config in src/lib.rs", folder}, {});
  EXPECT_EQ(run_count(), 2u);
  ASSERT_EQ(prepared.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(prepared[0].text, asked[0].text);
  EXPECT_EQ(prepared[0].metadata, asked[0].metadata);
  EXPECT_NE(kelvo_base::to_json_string(prepared[0].metadata).find("recent git change"), std::string::npos);

  // No status is started for a prompt without words, one that names no
  // file (its plan asks, as a file earns points), or a folder outside git;
  // a prepared turn planned in another folder asks for its own.
  planner.prepare(ContextQuery{"t", "wordless", "what is the code for", folder});
  EXPECT_TRUE(planner.plan_blocking(ContextQuery{"t", "wordless", "what is the code for", folder}, {}).empty());
  planner.prepare(ContextQuery{"t", "unnamed", "update the config", folder});
  const auto unnamed = planner.plan_blocking(ContextQuery{"t", "unnamed", "update the config", folder}, {});
  ASSERT_EQ(unnamed.size(), 1u);
  EXPECT_NE(kelvo_base::to_json_string(unnamed[0].metadata).find("recent git change"), std::string::npos);
  EXPECT_EQ(run_count(), 3u);
  const fs::path outside = dir_.path() / "plain";
  fs::create_directories(outside);
  kelvo_base::write_file_atomic(outside / "config.rs", "config\n", 0600);
  planner.prepare(ContextQuery{"t", "moved", "config.rs", outside.string()});
  const auto moved = planner.plan_blocking(ContextQuery{"t", "moved", "config", folder}, {});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(run_count(), 4u);
  planner.prepare(ContextQuery{"t", "plain", "config.rs", outside.string()});
  const auto plain = planner.plan_blocking(ContextQuery{"t", "plain", "config.rs", outside.string()}, {});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(kelvo_base::to_json_string(plain[0].metadata).find("recent git change"), std::string::npos);
  // Time for a stray thread to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(run_count(), 4u);
}

TEST(ContextRoutines, APromptNamesAFileByItsPathUnderTheFolder) {
  const kelvo_base::testing::TempDir dir;
  fs::create_directories(dir.path() / "src");
  kelvo_base::write_file_atomic(dir.path() / "src" / "lib.rs", "x\n", 0600);
  kelvo_base::write_file_atomic(dir.path() / "notes.txt", "x\n", 0600);
  fs::create_directories(dir.path() / "folder.d");
  const struct {
    const char* prompt;
    bool names;
  } cases[] = {
      {"cat notes.txt", true},
      {"fix `src/lib.rs`, please", true},
      {"see (notes.txt).", true},
      {"fix src/lib.rs:12", false},  // a line number is no path
      {"fix lib.rs", false},         // not at the folder's top
      {"open folder.d", false},      // a folder
      {"read ../notes.txt or /etc/passwd", false},
      {"say hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_names_a_file(dir.path(), c.prompt), c.names) << c.prompt;
}

TEST_F(Entrypoints, UnreadableFolderDoesNotFailTheTurn) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write("locked/config.rs", "config\n");
  write("open/config.rs", "config\n");
  fs::permissions(root() / "locked", fs::perms::none);
  EntrypointContextPlanner planner(root());
  auto blocks = planner.plan_blocking(ContextQuery{"t", "u", "config", std::nullopt}, {});
  fs::permissions(root() / "locked", fs::perms::owner_all);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_NE(blocks[0].text.find("open/config.rs"), std::string::npos);
}

}  // namespace
}  // namespace kelvo_context
