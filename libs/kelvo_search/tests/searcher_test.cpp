#include "kelvo_search/searcher.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "kelvo_search/search_error.hpp"
#include "kelvo_search/walker.hpp"

namespace kelvo_search {
namespace {

namespace fs = std::filesystem;

class Searcher : public testing::Workspace {
 protected:
  ~Searcher() override { set_search_index_enabled(true); }
};

TEST_F(Searcher, EngineChoice) {
  write("src/lib.rs", "pub fn parse_config() {}\nfn other() {}\n");
  write("node_modules/pkg/index.js", "function parse_config() {}\n");
  struct Case {
    bool enabled;
    SearchMode mode;
    std::string query;
    fs::path path;
    SearchEngine engine;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {true, SearchMode::Auto, "parse_config", ".", SearchEngine::Indexed, {"src/lib.rs:1:pub fn parse_config() {}"}},
      {true, SearchMode::Auto, "fn", ".", SearchEngine::Scan, {"src/lib.rs:1:pub fn parse_config() {}", "src/lib.rs:2:fn other() {}"}},
      {true, SearchMode::Indexed, "fn", ".", SearchEngine::Fallback, {"src/lib.rs:1:pub fn parse_config() {}", "src/lib.rs:2:fn other() {}"}},
      {false, SearchMode::Indexed, "parse_config", ".", SearchEngine::Scan, {"src/lib.rs:1:pub fn parse_config() {}"}},
      {true, SearchMode::Scan, "parse_config", ".", SearchEngine::Scan, {"src/lib.rs:1:pub fn parse_config() {}"}},
      {true, SearchMode::Indexed, "parse_config", "node_modules/pkg", SearchEngine::Scan,
       {"node_modules/pkg/index.js:1:function parse_config() {}"}},
  };
  for (const auto& c : cases) {
    set_search_index_enabled(c.enabled);
    WorkspaceSearcher searcher(root());
    auto outcome = searcher.search(SearchRequest{.query = c.query, .path = c.path, .mode = c.mode});
    EXPECT_EQ(outcome.metadata.engine, c.engine) << c.query << " " << c.path;
    EXPECT_EQ(outcome.lines, c.lines) << c.query << " " << c.path;
    bool consulted = c.engine != SearchEngine::Scan;
    EXPECT_EQ(outcome.metadata.index_build_time_ms.has_value(), consulted);
    EXPECT_EQ(outcome.metadata.index_bytes.has_value(), consulted);
    EXPECT_FALSE(outcome.metadata.stale);
  }
}

// Without building on demand an Auto search scans where it would have built
// an index, says it wants one, and answers the same once one is installed.
TEST_F(Searcher, ScansUntilAnIndexIsInstalled) {
  write("a.txt", "needle one\nhay\n");
  write("sub/b.txt", "hay\nneedle two\r\n");
  write("bin.dat", std::string("needle\0", 7));
  write("node_modules/m.js", "needle\n");
  WorkspaceSearcher searcher(root());
  searcher.set_build_on_demand(false);
  SearchRequest request{.query = "needle"};
  auto scanned = searcher.search(request);
  EXPECT_EQ(scanned.metadata.engine, SearchEngine::Scan);
  EXPECT_TRUE(searcher.wants_index());
  EXPECT_EQ(searcher.index(), nullptr);
  EXPECT_EQ(scanned.lines, (std::vector<std::string>{"a.txt:1:needle one", "sub/b.txt:2:needle two"}));
  // A query without trigrams never asks for one.
  (void)searcher.search(SearchRequest{.query = "ne"});
  EXPECT_FALSE(searcher.wants_index());

  SearchRequest whole;
  whole.path = root();
  searcher.install(SearchIndex::build(root(), whole));
  auto indexed = searcher.search(request);
  EXPECT_EQ(indexed.metadata.engine, SearchEngine::Indexed);
  EXPECT_FALSE(searcher.wants_index());
  EXPECT_EQ(indexed.lines, scanned.lines);
  // A build whose stop was requested gives nothing.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(SearchIndex::build(root(), whole, stop.get_token()).has_value());
}

TEST_F(Searcher, KeepsItsIndexUntilInvalidated) {
  write("a.txt", "needle one\n");
  write("b.txt", "hay\n");
  WorkspaceSearcher searcher(root());
  SearchRequest request{.query = "needle"};
  auto first = searcher.search(request);
  EXPECT_EQ(first.metadata.engine, SearchEngine::Indexed);
  EXPECT_EQ(first.metadata.candidate_files, 1u);
  EXPECT_EQ(first.metadata.verified_files, 1u);
  // Edited behind the searcher's back: the old index picks candidates, the
  // current text is matched, and the answer says it is stale.
  write("a.txt", "needle one changed\n");
  write("b.txt", "needle too\n");
  auto second = searcher.search(request);
  EXPECT_EQ(second.lines, std::vector<std::string>{"a.txt:1:needle one changed"});
  EXPECT_TRUE(second.metadata.stale);
  searcher.invalidate();
  auto third = searcher.search(request);
  EXPECT_EQ(third.lines, (std::vector<std::string>{"a.txt:1:needle one changed", "b.txt:1:needle too"}));
  EXPECT_FALSE(third.metadata.stale);
  // A narrower scope reuses the index; a vanished candidate is stale, not an error.
  fs::remove(root() / "b.txt");
  auto fourth = searcher.search(request);
  EXPECT_EQ(fourth.lines, std::vector<std::string>{"a.txt:1:needle one changed"});
  EXPECT_TRUE(fourth.metadata.stale);
  // A FIFO in an indexed file's place is passed over as stale; opening it
  // must not wait for a writer.
  fs::remove(root() / "a.txt");
  ASSERT_EQ(::mkfifo((root() / "a.txt").c_str(), 0600), 0);
  auto fifth = searcher.search(request);
  EXPECT_TRUE(fifth.lines.empty());
  EXPECT_TRUE(fifth.metadata.stale);
  // A candidate that grew past the size limit since (a log, a disk image)
  // is not read at all: a scan would not read it either.
  fs::remove(root() / "a.txt");
  write("a.txt", "needle again\n" + std::string(request.max_file_bytes, 'x'));
  auto sixth = searcher.search(request);
  EXPECT_TRUE(sixth.lines.empty());
  EXPECT_TRUE(sixth.metadata.stale);
}

// The candidates are read one after another into one buffer: a shorter
// file read after a longer one holds only its own bytes, so no line of the
// longer one shows up as the shorter one's (b.txt holds every trigram of
// "needle" but not the word; a.txt's "needle" lies past b.txt's end).
TEST_F(Searcher, EachCandidateIsMatchedOnItsOwnBytes) {
  write("a.txt", std::string(40, 'x') + "\nthe needle here\n");
  write("b.txt", "needl\ndle\n");
  write("c.txt", "");
  WorkspaceSearcher searcher(root());
  SearchRequest request{.query = "needle", .mode = SearchMode::Indexed};
  auto first = searcher.search(request);
  EXPECT_EQ(first.metadata.engine, SearchEngine::Indexed);
  EXPECT_EQ(first.metadata.candidate_files, 2u);
  EXPECT_EQ(first.lines, std::vector<std::string>{"a.txt:2:the needle here"});
  // Read again after an edit, shorter than before: its own new bytes only.
  write("a.txt", "needle\n");
  auto second = searcher.search(request);
  EXPECT_EQ(second.lines, std::vector<std::string>{"a.txt:1:needle"});
  EXPECT_TRUE(second.metadata.stale);
}

// A scan takes a file of exactly the size limit and passes over one a byte
// larger; a FIFO, a link and an empty file in the tree neither hang nor
// fail it.
TEST_F(Searcher, ScanSizeLimitAndSpecialEntries) {
  write("exact.txt", "needle" + std::string(26, 'x'));  // 32 bytes
  write("over.txt", "needle" + std::string(27, 'x'));   // 33 bytes
  write("empty.txt", "");
  ASSERT_EQ(::mkfifo((root() / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink(root() / "exact.txt", root() / "link.txt");
  auto outcome = search_workspace(root(), SearchRequest{.query = "needle", .max_file_bytes = 32, .mode = SearchMode::Scan});
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"exact.txt:1:needle" + std::string(26, 'x')});
}

// An expression with repetitions narrows by the text every match holds, so
// it asks for an index and answers the same from it as the scan did.
TEST_F(Searcher, RepetitionsNarrowByTheirRequiredText) {
  write("a.cpp", "template <class Allocator>\ntemplate<class  MyAllocator>\n");
  write("b.cpp", "template <typename T>\n");
  WorkspaceSearcher searcher(root());
  searcher.set_build_on_demand(false);
  SearchRequest request{.query = R"(template\s*<\s*class\s+\w*Allocator)", .regex = true, .case_sensitive = true};
  auto scanned = searcher.search(request);
  EXPECT_EQ(scanned.metadata.engine, SearchEngine::Scan);
  EXPECT_TRUE(searcher.wants_index());
  EXPECT_EQ(scanned.lines, (std::vector<std::string>{"a.cpp:1:template <class Allocator>", "a.cpp:2:template<class  MyAllocator>"}));
  SearchRequest whole;
  whole.path = root();
  searcher.install(SearchIndex::build(root(), whole));
  auto indexed = searcher.search(request);
  EXPECT_EQ(indexed.metadata.engine, SearchEngine::Indexed);
  EXPECT_EQ(indexed.metadata.candidate_files, 1u);
  EXPECT_EQ(indexed.lines, scanned.lines);
  // Alternatives give no single required text: always a scan.
  (void)searcher.search(SearchRequest{.query = R"(templat\w|Allocat\w)", .regex = true, .case_sensitive = true});
  EXPECT_FALSE(searcher.wants_index());
}

// A scan of many folders runs on many threads, which share one compiled
// query where a plain text filters the texts and compile their own where
// none does: both give every matching line, in path order.
TEST_F(Searcher, ScansOnManyThreadsFindEveryLine) {
  std::vector<std::string> allocators;
  std::vector<std::string> blank_ends;
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 20; ++f) {
      std::string name = "d" + std::to_string(d) + "/f" + std::to_string(f) + ".h";
      std::string text = "// file\ntemplate <typename T>\n";
      if ((d * 20 + f) % 7 == 0) {
        text += "template <class Alloc" + std::to_string(f) + "Allocator> struct S;\n";
        allocators.push_back(name + ":3:template <class Alloc" + std::to_string(f) + "Allocator> struct S;");
      }
      text += "end  \n";
      blank_ends.push_back(name + ":" + std::to_string((d * 20 + f) % 7 == 0 ? 4 : 3) + ":end  ");
      write(name, text);
    }
  }
  auto in_walk_order = [](std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
      return walk_order_less(a.substr(0, a.find(':')), b.substr(0, b.find(':')));
    });
    return lines;
  };
  WorkspaceSearcher searcher(root());
  searcher.set_build_on_demand(false);
  for (int round = 0; round < 3; ++round) {
    auto literal = searcher.search(
        SearchRequest{.query = R"(template\s*<\s*class\s+\w+Allocator)", .regex = true, .case_sensitive = true});
    EXPECT_EQ(literal.lines, in_walk_order(allocators));
    auto plain = searcher.search(SearchRequest{.query = R"(\s+$)", .regex = true, .case_sensitive = true});
    EXPECT_EQ(plain.lines, in_walk_order(blank_ends));
  }
}

// An escape that stands for another character (a tab, a code) narrows by
// nothing of its own letters: the index finds what the scan finds.
TEST_F(Searcher, IndexedEscapesAnswerAsTheScan) {
  write("tab.txt", "foo\tbar\nfootbar\nABCDE\n");
  for (const char* pattern : {R"(foo\tbar)", R"(\x41BCDE)", R"(\101BCDE)"}) {
    WorkspaceSearcher searcher(root());
    SearchRequest request{.query = pattern, .regex = true, .case_sensitive = true};
    auto indexed = searcher.search(request);
    EXPECT_EQ(indexed.metadata.engine, SearchEngine::Indexed) << pattern;
    request.mode = SearchMode::Scan;
    auto scanned = searcher.search(request);
    EXPECT_EQ(scanned.lines.size(), 1u) << pattern;
    EXPECT_EQ(indexed.lines, scanned.lines) << pattern;
  }
}

// Without case, "s" and "k" also match the long s and the Kelvin sign, whose
// bytes hold none of the query's trigrams: the index still finds them.
TEST_F(Searcher, IndexedFoldedCaseAnswersAsTheScan) {
  write("plain.txt", "class Token\n");
  write("long_s.txt", "cla\xC5\xBF\xC5\xBF Token\n");
  write("kelvin.txt", "class \xE2\x84\xAAoken\n");
  write("neither.txt", "clasp Tote\n");
  write("s.txt", "\xC5\xBF");  // too short for any trigram
  for (const char* pattern : {"class", "class token", "token", "s", "ss"}) {
    WorkspaceSearcher searcher(root());
    SearchRequest request{.query = pattern, .mode = SearchMode::Indexed};
    auto indexed = searcher.search(request);
    request.mode = SearchMode::Scan;
    auto scanned = searcher.search(request);
    EXPECT_FALSE(scanned.lines.empty()) << pattern;
    EXPECT_EQ(indexed.lines, scanned.lines) << pattern;
  }
}

TEST_F(Searcher, LinesAndNumbers) {
  write("crlf.txt", "abc\r\nxabc\r");
  write("three.txt", "a\n\nb");
  auto crlf = search_workspace(root(), SearchRequest{.query = "abc", .mode = SearchMode::Scan});
  EXPECT_EQ(crlf.lines, (std::vector<std::string>{"crlf.txt:1:abc", "crlf.txt:2:xabc\r"}));
  auto three = search_workspace(root(), SearchRequest{.query = "^", .path = "three.txt", .regex = true});
  EXPECT_EQ(three.lines, (std::vector<std::string>{"three.txt:1:a", "three.txt:2:", "three.txt:3:b"}));
  EXPECT_EQ(three.matches[2], (SearchLine{"three.txt", "b", 3}));
}

TEST_F(Searcher, EmptyWorkspaceAndErrors) {
  auto outcome = search_workspace(root(), SearchRequest{.query = "anything", .mode = SearchMode::Indexed});
  EXPECT_EQ(outcome.metadata.engine, SearchEngine::Indexed);
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_EQ(outcome.metadata.candidate_files, 0u);
  auto kind_of = [&](SearchRequest request) {
    try {
      search_workspace(root(), request);
    } catch (const SearchError& e) {
      return e.kind();
    }
    ADD_FAILURE();
    return SearchErrorKind::Store;
  };
  EXPECT_EQ(kind_of(SearchRequest{.query = ""}), SearchErrorKind::InvalidQuery);
  EXPECT_EQ(kind_of(SearchRequest{.query = "x", .path = "../.."}), SearchErrorKind::InvalidPath);
  EXPECT_EQ(kind_of(SearchRequest{.query = "[", .regex = true}), SearchErrorKind::InvalidQuery);
}

TEST_F(Searcher, SingleFileOutsideTheWorkspace) {
  fs::create_directories(scratch() / "out");
  std::ofstream(scratch() / "out/x.txt") << "needle\n";
  auto outcome = search_workspace(root(), SearchRequest{.query = "needle", .path = scratch() / "out/x.txt"});
  EXPECT_EQ(outcome.metadata.engine, SearchEngine::Scan);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{":1:needle"});
}

}  // namespace
}  // namespace kelvo_search
