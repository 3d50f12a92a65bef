/*
 * Checks that scan_files, over many patterns and thread counts, reports the same
 * "path:number:line" entries as a plain RE2 search of each line, and that one WorkspaceSearcher
 * answers several threads correctly. ScanTest supplies an empty folder, put() fills it, and the
 * expected entries are computed from the same contents or written out by hand. Results are
 * compared as ordered lists, so the file tables must stand in walk order.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_base/error.hpp"
#include "kelvo_tools/search/scan.hpp"
#include "kelvo_tools/searcher.hpp"

namespace kelvo_tools::search {
namespace {

namespace fs = std::filesystem;

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name depends on the process id alone, so tests of this fixture in one process use the
    // same folder in turn; remove_all gives each an empty start.
    root_ = fs::temp_directory_path() / ("kelvo-scan-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    root_ = fs::canonical(root_);
    ::setenv("XDG_CONFIG_HOME", (root_ / ".no-config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  void put(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative, std::ios::binary) << content;
  }
  ScanResult scan(const std::string& pattern, unsigned threads, bool regex = true) {
    ScanRequest request;
    request.start = root_;
    request.display_root = root_;
    request.pattern = pattern;
    request.regex = regex;
    request.threads = threads;
    request.max_file_size = 64;
    return scan_files(request);
  }

  fs::path root_;
};

// The reference: every line on its own, as a plain per-line search does.
std::vector<std::string> per_line(const std::vector<std::pair<std::string, std::string>>& files,
                                  const std::string& pattern) {
  RE2 re(pattern);
  std::vector<std::string> out;
  for (const auto& [name, text] : files) {
    std::size_t start = 0;
    std::uint64_t number = 0;
    // A newline at the end of the text opens no further line, while a last line without one, such
    // as "end", still counts. Empty lines are numbered and searched too.
    while (start < text.size()) {
      std::size_t lf = text.find('\n', start);
      std::size_t end = lf == std::string::npos ? text.size() : lf;
      std::string line = text.substr(start, end - start);
      // Dropping "\r" lets "o$" match "two" in crlf.txt and keeps it out of the reported line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++number;
      if (RE2::PartialMatch(line, re)) out.push_back(name + ":" + std::to_string(number) + ":" + line);
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  return out;
}

TEST_F(ScanTest, BufferSearchAgreesWithLineByLineSearch) {
  // Names in walk order; each file is searched and kept.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "alpha\nbeta gamma\n\nab\nb\nend"},
      {"crlf.txt", "one\r\ntwo\r\n"},
      {"d/e.txt", "x\n  y\nyz\n"},
  };
  for (const auto& [name, text] : files) put(name, text);
  put("big.txt", std::string(100, 'a') + "\n");  // over the limit
  // The explicit length keeps the NUL byte and what follows; as a C string the content would end
  // after "alpha". This file and latin.txt, whose \xE9 is not valid UTF-8 here, count as
  // candidates but add no expected lines.
  put("bin.dat", std::string("alpha\0beta\n", 11));
  put("latin.txt", "alpha \xE9\n");
  put(".gitignore", "ignored.txt\n");
  put("ignored.txt", "alpha\n");
  put("node_modules/m.txt", "alpha\n");

  std::vector<std::pair<std::string, std::string>> expected_files = {{".gitignore", "ignored.txt\n"}};
  expected_files.insert(expected_files.end(), files.begin(), files.end());
  for (const char* pattern : {"a", "^b", "a$", "b\\s+g", "a\\s*b", "\\s", "", "^$", "o$", "\\bga", "z|alpha",
                              "y\\nyz", "[^x]y"}) {
    auto expected = per_line(expected_files, pattern);
    for (unsigned threads : {1u, 4u}) {
      EXPECT_EQ(scan(pattern, threads).lines, expected) << "/" << pattern << "/ threads " << threads;
    }
  }
  auto counts = scan("a", 2);
  EXPECT_EQ(counts.candidate_files, 6u);  // .gitignore, a, bin, crlf, e, latin
  EXPECT_EQ(scan("a.b", 1, false).lines, std::vector<std::string>{});
  EXPECT_THROW(scan("(", 1), kelvo_base::Error);
}

// Patterns with a plain stretch of text are searched by that text first;
// every way of reading it wrongly (an optional character, a repeat, a group,
// an escape, flags) would lose matches that the per-line search finds.
TEST_F(ScanTest, LiteralShortcutsAgreeWithLineByLineSearch) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", "abc ac abbbc\ncolor\ncolour\nabcef\nwxyz\nyz xyz xxyz\nALPHA alpha\nzzz\n"},
      {"b.txt", "al(p)ha alpha\na\xC3\xA9 alpha\nalp\\ha\nx{2}yz\r\nend alpha\r\n"},
      {"c/d.txt", "name: na\xC3\xAFve nave\n\tal\tpha\nlpa\n"},
  };
  for (const auto& [name, text] : files) put(name, text);
  struct Case {
    std::string pattern;
    bool regex;
    bool case_sensitive;
  };
  std::vector<Case> cases;
  // A repeat binds to the last character alone: "lph{0}a" means "lpa", so looking for "lph" first
  // would lose that line in c/d.txt. Likewise "abcd*ef" must find "abcef". In "\xC3\xA9?alpha" the
  // "?" covers both bytes of one character.
  for (const char* pattern :
       {"ab*c", "abcd*ef", "colou?r", "wxx{0,2}yz", "x{0,2}yz", "(?i)ALPHA", "alpha|zzz", "\\Qal(p)\\E", "al\\x70ha",
        "\xC3\xA9?alpha",
        "(al)pha", "alp[h]a", "\\141lpha", "al\\(p\\)ha", "x\\{2\\}yz", "alp\\\\ha", "na.ve", "na\xC3\xAF?ve",
        "\\tal\\tpha", "end alpha$", "^end alpha", "alpha\\z", "(?:al)pha", "(?P<x>al)pha", "a(?i:L)pha",
        "lph{0}a", "colo[^]]r", "col[[:alpha:]]r", "\\pLlpha", "colou?r|abcd*ef", "zzz|(?i)ALPHA", "(a|b)lpha|wxyz",
        "end alpha$|^colour", "nave|[|]ab"}) {
    cases.push_back({pattern, true, true});
  }
  cases.push_back({"al(p)ha", false, true});
  // As plain text this finds the line with braces in b.txt; as a regex it would find "xxyz" in
  // a.txt.
  cases.push_back({"x{2}yz", false, true});
  cases.push_back({"alpha", true, false});
  cases.push_back({"ALPHA alp", false, false});

  for (const auto& c : cases) {
    RE2::Options options;
    options.set_case_sensitive(c.case_sensitive);
    RE2 re(c.regex ? c.pattern : RE2::QuoteMeta(c.pattern), options);
    ASSERT_TRUE(re.ok()) << c.pattern;
    std::vector<std::string> expected;
    for (const auto& [name, text] : files) {
      std::size_t start = 0;
      for (std::uint64_t number = 1; start < text.size(); ++number) {
        // Without a further newline find() gives npos, the largest value, so min() picks the end
        // of the text; start then passes the end and the loop stops.
        std::size_t lf = std::min(text.find('\n', start), text.size());
        std::string line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (RE2::PartialMatch(line, re)) expected.push_back(name + ":" + std::to_string(number) + ":" + line);
        start = lf + 1;
      }
    }
    for (unsigned threads : {1u, 3u}) {
      ScanRequest request;
      request.start = root_;
      request.display_root = root_;
      request.pattern = c.pattern;
      request.regex = c.regex;
      request.case_sensitive = c.case_sensitive;
      request.threads = threads;
      EXPECT_EQ(scan_files(request).lines, expected) << "/" << c.pattern << "/ threads " << threads;
    }
  }
}

// Files larger than the read buffer are read whole; the size limit counts
// exactly (a file of the limit's size is searched, one byte more is not).
TEST_F(ScanTest, LargeFilesAreReadWholeAndTheLimitIsExact) {
  constexpr std::uint64_t kLimit = 300000;
  std::string large;
  for (int i = 0; i < 100000; ++i) large += "x\n";
  large += "a needle\n";
  put("large.txt", large);
  // The filler has 299992 bytes and "\nneedle\n" adds 8, exactly 300000; one more newline makes
  // 300001.
  std::string filler(kLimit - 8, 'y');
  put("at_limit.txt", filler + "\nneedle\n");
  put("over_limit.txt", filler + "\nneedle\n\n");
  for (const auto& [pattern, case_sensitive] : {std::pair{"needle", true}, std::pair{"NEEDLE", false}}) {
    ScanRequest request;
    request.start = root_;
    request.display_root = root_;
    request.pattern = pattern;
    request.case_sensitive = case_sensitive;
    request.max_file_size = kLimit;
    request.threads = 2;
    auto found = scan_files(request);
    EXPECT_EQ(found.lines, (std::vector<std::string>{"at_limit.txt:2:needle", "large.txt:100001:a needle"}))
        << pattern;
    EXPECT_EQ(found.candidate_files, 2u);
    // A single file is read into a buffer that grows from nothing.
    request.start = root_ / "large.txt";
    // display_root is still the folder, so the path shown stays "large.txt" although the search
    // starts at the file.
    EXPECT_EQ(scan_files(request).lines, (std::vector<std::string>{"large.txt:100001:a needle"})) << pattern;
    request.start = root_ / "over_limit.txt";
    EXPECT_EQ(scan_files(request).candidate_files, 0u);
  }
}

// Greps of one workspace from several threads (the searcher serialises them)
// each get their own complete answer.
TEST_F(ScanTest, ConcurrentSearchesOfOneWorkspaceAgree) {
  for (int i = 0; i < 40; ++i) put("f" + std::to_string(i) + ".txt", "alpha " + std::to_string(i) + "\nbeta\n");
  WorkspaceSearcher searcher(root_);
  auto request_for = [&](const std::string& pattern) {
    SearchRequest request;
    request.pattern = pattern;
    request.path = root_.string();
    request.regex = true;
    return request;
  };
  const auto alpha = searcher.search(request_for("^alpha")).lines;
  const auto beta = searcher.search(request_for("beta")).lines;
  // Without these size checks, empty lists would agree below and prove nothing.
  ASSERT_EQ(alpha.size(), 40u);
  ASSERT_EQ(beta.size(), 40u);
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> answers(8);
  for (std::size_t t = 0; t < answers.size(); ++t) {
    // Each thread writes only its own element and the vector keeps its size, so no lock is needed;
    // t is captured by value because the loop goes on changing it. invalidate() may run while
    // other threads search, and their answers must still be complete.
    threads.emplace_back([&, t] {
      answers[t] = searcher.search(request_for(t % 2 == 0 ? "^alpha" : "beta")).lines;
      searcher.invalidate();
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < answers.size(); ++t) EXPECT_EQ(answers[t], t % 2 == 0 ? alpha : beta) << t;
}

}  // namespace
}  // namespace kelvo_tools::search
