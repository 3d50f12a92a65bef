#include "kelvo_search/index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/search_error.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_search {
namespace {

namespace fs = std::filesystem;
using testing::Workspace;

std::vector<std::string> paths(const std::vector<TextFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.generic_string());
  return out;
}

TEST(ScopedPath, ResolvesLexically) {
  struct Case {
    std::string root, path, want, error;
  };
  const Case cases[] = {
      {"/w", ".", "/w", ""},
      {"/w", "src/./a/../b", "/w/src/b", ""},
      {"/w", "src/../..", "", "search path must stay inside the workspace"},
      {"/w", "..", "", "search path must stay inside the workspace"},
      {"/w", "/tmp/..", "/", ""},
      {"/w", "/..", "", "search path escapes the filesystem root"},
      {"/w", "/elsewhere/x", "/elsewhere/x", ""},
      {"/w", "", "/w", ""},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(scoped_path(c.root, c.path), fs::path(c.want)) << c.path;
    } else {
      try {
        scoped_path(c.root, c.path);
        ADD_FAILURE() << c.path;
      } catch (const SearchError& e) {
        EXPECT_EQ(e.kind(), SearchErrorKind::InvalidPath);
        EXPECT_EQ(std::string(e.what()), c.error) << c.path;
      }
    }
  }
}

TEST(IgnoredPath, ExcludedNamesAndSystemFolders) {
  EXPECT_TRUE(ignored_path("/w", "/w/node_modules/x.js"));
  EXPECT_TRUE(ignored_path("/w", "/w/src/build"));
  EXPECT_TRUE(ignored_path("/w", "/other/a"));
  EXPECT_FALSE(ignored_path("/w", "/w/src/builds/a"));
  EXPECT_FALSE(ignored_path("/w", "/w"));
  EXPECT_TRUE(ignored_path("/", "/proc/1"));
  EXPECT_FALSE(ignored_path("/", "/home/u/proc"));
  EXPECT_FALSE(scope_is_ignored("/w/node_modules", "/w/node_modules"));
  EXPECT_TRUE(scope_is_ignored("/w", "/w/node_modules/pkg"));
}

class Walk : public Workspace {};

TEST_F(Walk, TakesTextFilesOnly) {
  write("src/main.rs", "fn main() {}\n");
  write(".env.example", "KEY=1\n");
  write("build", "a file named like an excluded folder\n");
  write("Image.PNG", "not really an image\n");
  write("nul.txt", std::string("a\0b", 3));
  write("latin1.txt", "caf\xe9\n");
  write("exact.txt", std::string(20, 'x'));
  write("big.txt", std::string(21, 'x'));
  write("node_modules/pkg/index.js", "module.exports = 1;\n");
  write("ignored.log", "log\n");
  write(".gitignore", "*.log\n");
  fs::create_directories(root() / ".git");
  fs::create_symlink(root() / "src/main.rs", root() / "link.rs");
  auto files = collect_text_files(root(), root(), 20);
  EXPECT_EQ(paths(files), (std::vector<std::string>{".env.example", ".gitignore", "exact.txt", "src/main.rs"}));
  const TextFile& main = files.back();
  EXPECT_EQ(main.content, "fn main() {}\n");
  EXPECT_EQ(main.size, 13u);
  EXPECT_EQ(main.language_hint, "rs");
  EXPECT_EQ(main.content_hash, content_hash("fn main() {}\n"));
  EXPECT_TRUE(main.modified_ms.has_value());
}

// A walk that reads none of its files lists what it would consider; reading
// those from the listing (a file gone since included) visits exactly what
// the whole walk visits, with the same bytes and sizes, and a walk that
// reads a chosen few visits those alone.
TEST_F(Walk, AListedReadVisitsWhatTheWholeWalkVisits) {
  write("src/main.rs", "fn main() {}\n");
  write("top.md", "# top\n");
  write("Image.PNG", "not really an image\n");
  write("nul.txt", std::string("a\0b", 3));
  write("big.txt", std::string(21, 'x'));
  write("ignored.log", "log\n");
  write(".gitignore", "*.log\n");
  fs::create_directories(root() / ".git");
  fs::create_directories(root() / "real");
  write("real/inner.txt", "inner\n");
  fs::create_symlink(root() / "src/main.rs", root() / "link.rs");
  fs::create_directory_symlink(root() / "real", root() / "folder-link");
  TextVisitOptions options;
  options.max_file_bytes = 20;
  options.past_listed_size = false;
  options.oversized = true;
  std::mutex mutex;
  auto collect = [&](std::vector<std::string>& into) {
    return [&](const TextFileVisit& file) {
      const std::string text = file.content == nullptr ? "(unread)" : *file.content;
      std::lock_guard lock(mutex);
      into.push_back(std::string(file.path) + "=" + std::to_string(file.size) + ":" + text);
    };
  };
  std::vector<std::string> whole;
  visit_text_files(root(), root(), options, collect(whole));
  std::vector<std::string> listed;
  std::vector<std::string> none;
  TextVisitOptions listing = options;
  listing.only = [&](unsigned, std::string_view path) {
    std::lock_guard lock(mutex);
    listed.emplace_back(path);
    return false;
  };
  visit_text_files(root(), root(), listing, collect(none));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "ignored.log"), 0);
  listed.push_back("src/gone.txt");
  listed.push_back("gone/file.txt");
  const std::vector<std::string_view> views(listed.begin(), listed.end());
  std::vector<std::string> read;
  visit_listed_text_files(root(), views, options, collect(read));
  std::sort(whole.begin(), whole.end());
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, whole);
  EXPECT_EQ(whole, (std::vector<std::string>{".gitignore=6:*.log\n", "big.txt=21:(unread)",
                                             "real/inner.txt=6:inner\n", "src/main.rs=13:fn main() {}\n",
                                             "top.md=6:# top\n"}));
  std::vector<std::string> chosen;
  TextVisitOptions few = options;
  few.only = [](unsigned, std::string_view path) { return path == "top.md" || path == "big.txt"; };
  visit_text_files(root(), root(), few, collect(chosen));
  std::sort(chosen.begin(), chosen.end());
  EXPECT_EQ(chosen, (std::vector<std::string>{"big.txt=21:(unread)", "top.md=6:# top\n"}));
}

// A caller that only reads the files now gets the same files and bytes
// without their hashes.
TEST_F(Walk, ReadingWithoutHashesGivesTheSameFiles) {
  write("src/main.rs", "fn main() {}\n");
  write("notes.md", "# notes\n");
  write("empty.txt", "");
  write("big.txt", std::string(64, 'x'));
  auto full = collect_text_files(root(), root(), 32);
  auto bare = collect_text_files(root(), root(), 32, {.hash = false, .past_listed_size = false});
  ASSERT_EQ(paths(bare), paths(full));
  EXPECT_EQ(paths(bare), (std::vector<std::string>{"empty.txt", "notes.md", "src/main.rs"}));
  for (std::size_t i = 0; i < full.size(); ++i) {
    EXPECT_EQ(bare[i].content, full[i].content);
    EXPECT_EQ(bare[i].size, full[i].size);
    EXPECT_EQ(bare[i].modified_ms, full[i].modified_ms);
    EXPECT_EQ(bare[i].language_hint, full[i].language_hint);
    EXPECT_NE(full[i].content_hash, 0u);
    EXPECT_EQ(bare[i].content_hash, 0u);
  }
}

// A cap holds for the walks its own thread starts, while it lives: a
// capped walk meets every file on workers below the cap, and another
// thread's walks keep the full count.
TEST_F(Walk, ACappedWalkMeetsEveryFileOnFewerThreads) {
  for (int i = 0; i < 64; ++i) write("d" + std::to_string(i % 8) + "/f" + std::to_string(i) + ".txt", "x\n");
  const unsigned full = walk_threads(0);
  std::atomic<unsigned> most_worker{0};
  std::atomic<int> visited{0};
  {
    WalkThreadCap cap(1);
    EXPECT_EQ(walk_threads(0), 1u);
    EXPECT_EQ(walk_threads(5), 5u);  // a count asked for is kept
    unsigned other = 0;
    std::thread([&] { other = walk_threads(0); }).join();
    EXPECT_EQ(other, full);
    TextVisitOptions options;
    options.max_file_bytes = 1024;
    visit_text_files(root(), root(), options, [&](const TextFileVisit& file) {
      unsigned seen = most_worker.load();
      while (file.worker > seen && !most_worker.compare_exchange_weak(seen, file.worker)) {
      }
      ++visited;
    });
  }
  EXPECT_EQ(visited.load(), 64);
  EXPECT_EQ(most_worker.load(), 0u);
  EXPECT_EQ(walk_threads(0), full);
}

// A walk started under a Yield stops at its gate while a Hold lives and
// then meets every file; a walk without one, and one after the Hold, pass.
TEST_F(Walk, AWalkUnderAYieldWaitsWhileItsGateIsHeld) {
  for (int i = 0; i < 40; ++i) write("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt", "x\n");
  TextVisitOptions options;
  options.max_file_bytes = 1024;
  auto walk = [&](std::atomic<int>& visited) {
    visit_text_files(root(), root(), options, [&](const TextFileVisit&) { ++visited; });
  };
  WalkGate gate;
  std::atomic<int> held_walk{0};
  std::atomic<bool> held_done{false};
  std::thread yielding;
  {
    WalkGate::Hold hold(gate);
    yielding = std::thread([&] {
      WalkGate::Yield yield(gate);
      EXPECT_EQ(WalkGate::current(), &gate);
      walk(held_walk);
      held_done = true;
    });
    // Not timed: the walk's first thread reaches the gate before any file
    // (or, where it does not wait, ends).
    while (gate.waiting() == 0 && !held_done) std::this_thread::yield();
    EXPECT_EQ(held_walk.load(), 0);
    std::atomic<int> free_walk{0};
    walk(free_walk);  // this thread has no Yield
    EXPECT_EQ(free_walk.load(), 40);
    EXPECT_EQ(WalkGate::current(), nullptr);
  }
  yielding.join();
  EXPECT_EQ(held_walk.load(), 40);
  EXPECT_EQ(gate.waiting(), 0u);
  std::atomic<int> after{0};
  {
    WalkGate::Yield yield(gate);
    walk(after);
  }
  EXPECT_EQ(after.load(), 40);
}

// The visiting walk meets the same files (its buffer reused), and with
// `oversized` the larger regular files too, unread.
TEST_F(Walk, VisitingMeetsTheCollectedFilesAndOptionallyTheOversized) {
  write("src/main.rs", "fn main() {}\n");
  write("a/b/notes.md", "# notes\n");
  write("big.txt", std::string(64, 'x'));
  write("nul.txt", std::string("a\0b", 3));
  write("ignored.log", "log\n");
  write(".gitignore", "*.log\n");
  fs::create_symlink(root() / "big.txt", root() / "link.txt");
  for (bool oversized : {false, true}) {
    SCOPED_TRACE(oversized);
    std::vector<std::string> seen;
    std::mutex guard;
    TextVisitOptions options;
    options.max_file_bytes = 32;
    options.oversized = oversized;
    visit_text_files(root(), root(), options, [&](const TextFileVisit& file) {
      EXPECT_LT(file.worker, walk_threads(0));
      std::string entry(file.path);
      entry += file.content ? "=" + *file.content : " (" + std::to_string(file.size) + " bytes)";
      EXPECT_EQ(file.name, fs::path(file.path).filename().string());
      std::lock_guard lock(guard);
      seen.push_back(std::move(entry));
    });
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> expected = {".gitignore=*.log\n", "a/b/notes.md=# notes\n", "src/main.rs=fn main() {}\n"};
    if (oversized) expected.insert(expected.begin() + 2, "big.txt (64 bytes)");
    EXPECT_EQ(seen, expected);
  }
}

// View-only walks read into a buffer their threads keep: one after another
// they see every file's own bytes, and a walk a visitor starts on its thread
// does not overwrite the bytes of the file being visited.
TEST_F(Walk, ViewOnlyWalksKeepEachVisitsBytes) {
  write("outer/a.txt", "outer a\n");
  write("outer/b.txt", "outer b, longer\n");
  write("inner/c.txt", "inner c, the longest of all\n");
  TextVisitOptions options;
  options.max_file_bytes = 1 << 20;
  options.view_only = true;
  options.past_listed_size = false;
  auto texts = [&](const fs::path& folder) {
    std::vector<std::string> seen;
    std::mutex guard;
    visit_text_files(root(), folder, options, [&](const TextFileVisit& file) {
      std::lock_guard lock(guard);
      seen.push_back(std::string(file.path) + "=" + std::string(file.text));
    });
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  const std::vector<std::string> outer = {"outer/a.txt=outer a\n", "outer/b.txt=outer b, longer\n"};
  EXPECT_EQ(texts(root() / "inner"), std::vector<std::string>{"inner/c.txt=inner c, the longest of all\n"});
  EXPECT_EQ(texts(root() / "outer"), outer);
  std::vector<std::string> seen;
  visit_text_files(root(), root() / "outer", options, [&](const TextFileVisit& file) {
    EXPECT_EQ(texts(root() / "inner").size(), 1u);
    seen.push_back(std::string(file.path) + "=" + std::string(file.text));
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, outer);
}

// Equal bytes are skipped eight at a time: every place of the first
// difference (in a block or its tail, at a separator or not) orders as a
// plain byte loop does.
TEST(WalkOrder, MatchesComponentOrderWherePathsDiffer) {
  const auto reference = [](std::string_view a, std::string_view b) {
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
      auto x = static_cast<unsigned char>(a[i]);
      auto y = static_cast<unsigned char>(b[i]);
      if (x == y) continue;
      return x == '/' ? true : y == '/' ? false : x < y;
    }
    return a.size() < b.size();
  };
  const std::string base = "asio/detail/impl/strand_executor_service";
  const std::string swaps = "/.a-\xff\x01";
  for (std::size_t at = 0; at <= base.size(); ++at) {
    for (char c : swaps) {
      for (std::size_t cut : {at, base.size()}) {
        std::string a = base.substr(0, cut);
        std::string b = base;
        if (at < b.size()) b[at] = c; else b += c;
        EXPECT_EQ(walk_order_less(a, b), reference(a, b)) << a << " | " << b;
        EXPECT_EQ(walk_order_less(b, a), reference(b, a)) << b << " | " << a;
      }
    }
  }
  EXPECT_FALSE(walk_order_less(base, base));
  EXPECT_TRUE(walk_order_less("abcdefgh/x", "abcdefgh.x"));
  EXPECT_TRUE(walk_order_less("abcdefgh", "abcdefgh/"));
}

TEST_F(Walk, HiddenScopeIsWalkedWithTheRulesOff) {
  write("node_modules/pkg/index.js", "module.exports = 1;\n");
  write("node_modules/pkg/.gitignore", "index.js\n");
  auto files = collect_text_files(root(), root() / "node_modules/pkg", 1 << 20);
  // ".gitignore" files are not honoured on the retry; paths stay relative to the root.
  EXPECT_EQ(paths(files), (std::vector<std::string>{"node_modules/pkg/.gitignore", "node_modules/pkg/index.js"}));
}

TEST_F(Walk, IgnoreFilesAboveTheScopeCountUntilTheRetry) {
  write(".gitignore", "*.log\n");
  write("logs/app.log", "started\n");
  write("logs/.ignore", "skip.log\n.ignore\n");
  write("logs/skip.log", "never\n");
  // The root's ".gitignore" hides everything in the scope; the retry reads no
  // git ignore file, while ".ignore" files inside the scope still count.
  EXPECT_TRUE(walk_text_files(root(), root() / "logs", 1 << 20, false).empty());
  EXPECT_EQ(paths(collect_text_files(root(), root() / "logs", 1 << 20)), std::vector<std::string>{"logs/app.log"});
}

TEST_F(Walk, ScopesOutsideTheRootAndFiles) {
  write("a.txt", "alpha\n");
  fs::create_directories(scratch() / "outside");
  std::ofstream(scratch() / "outside/b.txt") << "beta\n";
  EXPECT_EQ(paths(collect_text_files(root(), scratch() / "outside", 1 << 20)), std::vector<std::string>{"b.txt"});
  // A single file outside the root is its own base: its relative path is empty.
  EXPECT_EQ(paths(collect_text_files(root(), scratch() / "outside/b.txt", 1 << 20)), std::vector<std::string>{""});
  EXPECT_EQ(paths(collect_text_files(root(), root() / "a.txt", 1 << 20)), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(walk_text_files("/", "/", 1 << 20, false).empty());
  try {
    collect_text_files(root(), root() / "missing", 1 << 20);
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchErrorKind::Io);
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
}

TEST_F(Walk, LinkedWorkspaceRootIsWalked) {
  write("a.txt", "alpha\n");
  fs::create_directory_symlink(root(), scratch() / "linked");
  EXPECT_EQ(paths(collect_text_files(scratch() / "linked", scratch() / "linked", 1 << 20)),
            std::vector<std::string>{"a.txt"});
}

TEST_F(Walk, UnreadableFolderFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  write("locked/a.txt", "x\n");
  fs::permissions(root() / "locked", fs::perms::none);
  try {
    collect_text_files(root(), root(), 1 << 20);
    ADD_FAILURE();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchErrorKind::Io);
  }
  fs::permissions(root() / "locked", fs::perms::owner_all);
}

// A folder swapped for a link out of the confining folder between its
// listing and its open (here from skip_path, which runs in between): a
// confined walk passes it over, by either walker, and an unconfined one
// still follows it as before; folders inside are walked, also by threads
// with descriptor tables of their own. A root that lies outside fails the
// walk.
TEST_F(Walk, AConfinedWalkNeverEntersAFolderSwappedForALinkOut) {
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "secret.txt") << "x\n";
  const std::string confine = fs::canonical(root()).native();
  for (int mode : {0, 1, 2}) {  // serial, parallel, parallel with tables of their own
    const bool parallel = mode > 0;
    for (bool confined : {false, true}) {
      fs::remove_all(root());
      write("a/inside.txt", "x\n");
      write("b/also.txt", "x\n");
      write("keep.txt", "x\n");
      WalkOptions options;
      options.own_descriptors = mode == 2;
      if (confined) options.confine = confine;
      options.skip_path = [&](std::string_view path, bool is_dir) {
        if (is_dir && fs::path(path).filename() == "a") {
          fs::rename(root() / "a", root() / ".a-moved");
          fs::create_directory_symlink(outside, root() / "a");
        }
        return false;
      };
      std::mutex mutex;
      std::vector<std::string> found;
      auto keep = [&](std::string_view path) {
        std::lock_guard lock(mutex);
        found.push_back(fs::path(path).filename().string());
      };
      if (parallel) {
        walk_files_parallel(root().native(), options, 3, [&](unsigned, const WalkedFile& file) { keep(file.name); });
      } else {
        walk_files(root().native(), options, keep);
      }
      std::sort(found.begin(), found.end());
      const std::vector<std::string> expected = confined ? std::vector<std::string>{"also.txt", "keep.txt"}
                                                         : std::vector<std::string>{"also.txt", "keep.txt", "secret.txt"};
      EXPECT_EQ(found, expected) << "mode " << mode << ", confined " << confined;
    }
    WalkOptions options;
    options.confine = confine;
    try {
      if (parallel) {
        walk_files_parallel(outside.native(), options, 3, [](unsigned, const WalkedFile&) {});
      } else {
        walk_files(outside.native(), options, [](const std::string&) {});
      }
      ADD_FAILURE() << "walked a root outside, mode " << mode;
    } catch (const kelvo_base::Error& e) {
      EXPECT_EQ(std::string(e.what()), "path " + fs::canonical(outside).native() + " is outside workspace " + confine);
    }
  }
}

// Walks share threads that outlive them: walks at once, one after another,
// with descriptor tables of their own or not, and one whose large folders
// wait for their chunks below their subfolders (more than stay open at once)
// all meet every file once. Threads with tables of their own hold none of
// the process's files open.
TEST_F(Walk, ParallelWalksOnSharedThreadsMeetEveryFileOnce) {
  fs::path deep;
  for (int level = 0; level < 80; ++level) {
    deep /= "d";
    for (int f = 0; f < 17; ++f) write(deep / ("f" + std::to_string(f)), "x\n");
  }
  for (int d = 0; d < 20; ++d) {
    for (int f = 0; f < 40; ++f) write("w" + std::to_string(d) + "/g" + std::to_string(f), "y\n");
  }
  std::vector<std::string> expected;
  walk_files(root().native(), WalkOptions{}, [&](const std::string& path) { expected.push_back(path); });
  ASSERT_EQ(expected.size(), 80u * 17 + 20 * 40);
  auto walk = [&](unsigned threads = 6, bool own_descriptors = false) {
    std::mutex mutex;
    std::vector<std::string> found;
    WalkOptions options;
    options.own_descriptors = own_descriptors;
    walk_files_parallel(root().native(), options, threads, [&](unsigned, const WalkedFile& file) {
      std::lock_guard lock(mutex);
      found.push_back(std::string(file.dir) + "/" + std::string(file.name));
    });
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) { return walk_order_less(a, b); });
    return found;
  };
  std::vector<std::string> other[3];
  std::thread beside([&] {
    for (auto& found : other) found = walk(6, true);
  });
  for (int round = 0; round < 3; ++round) EXPECT_EQ(walk(), expected);
  beside.join();
  // One thread leaves every chunk waiting until the deepest folder is done.
  EXPECT_EQ(walk(1), expected);
  for (const auto& found : other) EXPECT_EQ(found, expected);
  // A walk's helpers wait for the next walk once they have left it, which
  // they may do after the walk returned; left without work, they end.
  auto wait_for_parked = [] {
    for (int wait = 0; wait < 10000 && waiting_walk_threads() == 0; ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return waiting_walk_threads();
  };
  EXPECT_GT(wait_for_parked(), 0u);
  set_walk_thread_linger(std::chrono::milliseconds(0));
  for (int wait = 0; wait < 10000 && waiting_walk_threads() != 0; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(waiting_walk_threads(), 0u);
  set_walk_thread_linger(std::chrono::seconds(30));
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  EXPECT_EQ(walk(6, true), expected);
  EXPECT_GT(wait_for_parked(), 0u);
  ::close(ends[1]);
  char byte;
  EXPECT_EQ(::read(ends[0], &byte, 1), 0) << "a walk thread keeps the pipe open";
  ::close(ends[0]);
}

// A walk returns once its last job is done, while helpers may still be on
// their way out: none of them may touch the caller's visitor or options
// after that, a failed walk included (ASan sees any use of them gone).
TEST_F(Walk, AWalkEndsWithoutWaitingForItsIdleHelpers) {
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 40; ++f) write("w" + std::to_string(d) + "/g" + std::to_string(f), "y\n");
  }
  for (int round = 0; round < 20; ++round) {
    {
      auto options = std::make_unique<WalkOptions>();
      options->own_descriptors = round % 2 == 0;
      auto seen = std::make_unique<std::atomic<int>>(0);
      EXPECT_THROW(walk_files_parallel(root().native(), *options, 8,
                                       [&](unsigned, const WalkedFile&) {
                                         if (++*seen == 100) throw std::runtime_error("stop");
                                       }),
                   std::runtime_error);
    }
    auto options = std::make_unique<WalkOptions>();
    auto seen = std::make_unique<std::atomic<int>>(0);
    walk_files_parallel(root().native(), *options, 8, [&](unsigned, const WalkedFile&) { ++*seen; });
    EXPECT_EQ(seen->load(), 30 * 40);
  }
}

// Work shared out on the walks' threads: each part once, the caller's
// included, and a part's failure comes out once all are done.
TEST(RunParts, RunsEachPartOnceAndRethrowsAFailure) {
  for (unsigned parts : {0u, 1u, 5u, 40u}) {
    std::vector<std::atomic<int>> runs(parts);
    run_parts(parts, [&](unsigned part) { ++runs[part]; });
    for (unsigned part = 0; part < parts; ++part) EXPECT_EQ(runs[part].load(), 1) << parts << " parts, part " << part;
  }
  std::vector<std::atomic<int>> runs(6);
  EXPECT_THROW(run_parts(6,
                         [&](unsigned part) {
                           ++runs[part];
                           if (part == 3) throw std::runtime_error("part 3");
                         }),
               std::runtime_error);
  for (auto& run : runs) EXPECT_EQ(run.load(), 1);
}

class Index : public Workspace {};

TEST_F(Index, BuildsPostingsInPathOrder) {
  write("b.txt", "Hello world\n");
  write("a/z.txt", "hello\n");
  write("a.txt", "nothing\n");
  auto index = SearchIndex::build(root(), SearchRequest{.query = "x"});
  ASSERT_EQ(index.documents.size(), 3u);
  EXPECT_EQ(index.documents[0].path, "a/z.txt");  // a/z.txt sorts before a.txt
  EXPECT_EQ(index.documents[1].path, "a.txt");
  EXPECT_EQ(index.documents[2].path, "b.txt");
  EXPECT_EQ(index.postings.at(*Trigram::from_window("hel")), (PostingSet{0, 2}));
  EXPECT_EQ(index.document_count, 3u);
  EXPECT_EQ(index.estimated_bytes, estimate_index_bytes(index.documents, index.postings));
  EXPECT_EQ(index.index_version, "kelvo-search-v2");

  auto query = CompiledQuery::compile(SearchRequest{.query = "HELLO"});
  EXPECT_EQ(index.candidate_file_ids(query), (PostingSet{0, 2}));
  EXPECT_EQ(index.candidate_file_ids(CompiledQuery::compile(SearchRequest{.query = "zzzz"})), PostingSet{});
  EXPECT_EQ(index.candidate_file_ids(CompiledQuery::compile(SearchRequest{.query = "he"})), std::nullopt);
  EXPECT_TRUE(index.has_documents_under(root() / "a"));
  EXPECT_FALSE(index.has_documents_under(root() / "c"));
}

TEST_F(Index, LargeInputsMergeTheSameWay) {
  // Enough distinct trigrams for the ranged merge; the sets must equal a
  // plain per-file computation.
  std::uint32_t seed = 7;
  std::vector<std::string> texts;
  for (int f = 0; f < 6; ++f) {
    std::string text;
    for (int i = 0; i < 15000; ++i) {
      seed = seed * 1103515245u + 12345u;
      text.push_back(static_cast<char>(' ' + (seed >> 16) % 95));
    }
    write("f" + std::to_string(f) + ".txt", text);
    texts.push_back(text);
  }
  auto index = SearchIndex::build(root(), SearchRequest{.query = "x"});
  Postings want;
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    // Ids follow path order.
    std::string name = index.documents[id].path;
    const std::string& text = texts[std::stoi(name.substr(1))];
    for (const Trigram& t : trigrams(text, false)) want[t].push_back(id);
  }
  EXPECT_GT(want.size(), 1u << 16);
  EXPECT_TRUE(index.postings == want);
}

TEST_F(Index, StaleDocuments) {
  write("a.txt", "one\n");
  write("b.txt", "two\n");
  auto index = SearchIndex::build(root(), SearchRequest{.query = "x"});
  EXPECT_FALSE(index.has_stale_documents());
  EXPECT_TRUE(index.document_is_stale(7));
  write("a.txt", "one!\n");  // another size
  EXPECT_TRUE(index.document_is_stale(0));
  EXPECT_FALSE(index.document_is_stale(1));
  // Same size, another time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "b.txt").c_str(), times, 0), 0);
  EXPECT_TRUE(index.document_is_stale(1));
  fs::remove(root() / "b.txt");
  EXPECT_TRUE(index.document_is_stale(1));
}

}  // namespace
}  // namespace kelvo_search
