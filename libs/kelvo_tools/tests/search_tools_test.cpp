/*
 * Runs the grep and glob tools, and the searcher beneath them, against real files in a scratch
 * workspace, and checks output text, metadata and error messages. Tests write files, call a tool
 * with raw JSON arguments and read each metadata value back as JSON text. HOME points into the
 * scratch folder before the tools are installed, because index records are kept under it. A first
 * search may answer by scanning while its index is built in the background, so tests that expect
 * the indexed engine either wait for that index or ask for mode indexed.
 */
#include <cstdlib>
#include <fstream>
#include <optional>

#include "kelvo_base/files.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/scan_filter.hpp"
#include "kelvo_tools/search/search_tools.hpp"
#include "kelvo_tools/searcher.hpp"
#include "tool_fixture.hpp"

namespace kelvo_tools::testing {
namespace {

using kelvo_base::Json;

// Adds a scratch home to the workspace fixture and puts the environment back afterwards. The
// variables belong to the whole process, so a value left behind would leak into the next test.
class SearchToolsTest : public ToolFixture {
 protected:
  void SetUp() override {
    ToolFixture::SetUp();
    // The old values are copied into strings before setenv runs, since the pointer from getenv may
    // not survive a later change. A variable that was not set stays nullopt, which TearDown turns
    // into unsetenv rather than an empty value.
    for (auto& [name, slot] : saved_) {
      if (const char* value = std::getenv(name)) slot = value;
    }
    // The home lies beside ws, not inside it, so records written there are not part of the
    // searched tree, and the base teardown removes it with the rest of base_.
    fs::create_directories(base_ / "home");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (base_ / "home" / ".config").c_str(), 1);
    // Again under the scratch home, so that the index records go there.
    install(ToolPathScope::Workspace);
  }
  void TearDown() override {
    // setenv overwrites and unsetenv accepts a missing name, so this also works after a test that
    // has itself unset HOME.
    for (auto& [name, slot] : saved_) {
      if (slot) {
        ::setenv(name, slot->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    ToolFixture::TearDown();
  }

  // Until the index that a first search started in the background is ready.
  void wait_for_index() {
    // The cast is needed to reach wait_for_search_index, which is called on the local backend
    // type. A fatal assertion returns from this helper only, so the calling test goes on after
    // one.
    auto* local = dynamic_cast<LocalWorkspaceBackend*>(contributor_->backend().get());
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->wait_for_search_index());
  }

  // A failure is recorded but does not stop the test. Only a thrown error counts: a result that
  // merely has is_error set passes here.
  Outcome ok(const std::string& tool, const std::string& args) {
    Outcome out = call(tool, args);
    EXPECT_FALSE(out.failed()) << args << ": " << out.error;
    return out;
  }
  // Compares the whole message. A call that succeeds has an empty error, so it fails this check as
  // well.
  void expect_error(const std::string& tool, const std::string& args, const std::string& message) {
    Outcome out = call(tool, args);
    EXPECT_EQ(out.error, message) << args;
  }
  // Values come back as JSON text: a string keeps its quotes, and a null reads as null, which
  // differs from the marker for a key that is not there.
  static std::string meta(const Outcome& out, const char* key) {
    const Json* value = out.result.data.find(key);
    return value == nullptr ? "<absent>" : kelvo_base::to_json_string(*value);
  }

  // SetUp fills the second half of each pair and TearDown walks the same array, so another
  // variable changed in SetUp needs an entry here to be restored.
  std::pair<const char*, std::optional<std::string>> saved_[2] = {{"HOME", std::nullopt},
                                                                   {"XDG_CONFIG_HOME", std::nullopt}};
};

std::string numbered_lines(int count, const std::string& prefix) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

// The schemas are pinned as exact text, so a change of wording, default, bound or key order fails
// here even when the tools still behave the same.
TEST_F(SearchToolsTest, SpecsDescribeBothTools) {
  auto grep = registry_.get("grep");
  auto glob = registry_.get("glob");
  ASSERT_NE(grep, nullptr);
  ASSERT_NE(glob, nullptr);
  EXPECT_EQ(grep->execution_mode(), kSharedMode);
  EXPECT_EQ(glob->execution_mode(), kSharedMode);
  std::vector<std::string> keys;
  // The local copy keeps the parameters alive for the whole loop, which walks an object reached
  // through a pointer into them.
  auto grep_spec = grep->spec();
  for (const auto& member : grep_spec.parameters.find("properties")->get_object()) keys.push_back(member.first);
  // Written in the order models are offered them: properties by name.
  EXPECT_EQ(keys, (std::vector<std::string>{"case_sensitive", "glob", "limit", "mode", "offset", "path", "query",
                                            "regex", "response_format", "word_boundary"}));
  EXPECT_EQ(kelvo_base::to_json_string(*grep->spec().parameters.find("x-kelvo")),
            R"({"retrievalMetadata":true,"retrievalMode":"exact_text"})");
  EXPECT_EQ(kelvo_base::to_json_string(glob->spec().parameters),
            R"({"type":"object","required":["pattern"],"properties":{"limit":{"type":"integer","default":200,)"
            R"("description":"Maximum number of file paths to return.","maximum":200,"minimum":1},)"
            R"("offset":{"type":"integer","default":0,"description":"Zero-based match offset for pagination.",)"
            R"("minimum":0},"pattern":{"type":"string","description":"Glob pattern. Relative )"
            R"(patterns resolve from the workspace root; absolute patterns are searched directly, e.g. )"
            R"(src/**/*.{ts,tsx} or /tmp/project/**/*.rs."},)"
            R"("response_format":{"type":"string","default":"concise",)"
            R"("description":"concise keeps model-facing output bounded; detailed preserves full returned line )"
            R"(text.","enum":["concise","detailed"]}},"additionalProperties":false,)"
            R"("x-kelvo":{"retrievalMetadata":true,"retrievalMode":"file_name"}})");
}

// Pages through 450 matches with the default page of 200, first by scan and then from the index,
// and checks that the continuation repeats the query faithfully.
TEST_F(SearchToolsTest, GrepPagesWithContinuation) {
  write("big.txt", numbered_lines(450, "match "));
  Outcome out = ok("grep", R"({"query":"match"})");
  // These are views into out.result.output, so they must not be read once out is assigned again
  // further down.
  std::vector<std::string_view> lines = kelvo_base::split(out.result.output, "\n");
  // 200 match lines, one range line and one truncation notice make 202.
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[0], "big.txt:1:match 1");
  EXPECT_EQ(lines[200], "[showing lines 1-200 of 450; next_offset=200]");
  // The notice spells out the defaulted arguments too, so the follow-up call does not lean on the
  // defaults. Only the offset moves, 0 + 200, and 450 - 200 leaves 250 lines omitted.
  EXPECT_EQ(lines[201],
            "[truncated: 250 more lines omitted. To continue, call grep with "
            R"({"query":"match","path":".","response_format":"concise","regex":true,"case_sensitive":true,)"
            R"("word_boundary":false,"mode":"auto","offset":200,"limit":200}.])");
  EXPECT_EQ(meta(out, "omitted_lines"), "250");
  EXPECT_EQ(meta(out, "next_offset"), "200");
  EXPECT_EQ(meta(out, "continuation_tool"), "\"grep\"");
  // The first call scans and has the index built behind it; once it is
  // ready, a query with trigrams is answered from it, with the same lines.
  EXPECT_EQ(meta(out, "engine"), "\"scan\"");
  EXPECT_EQ(meta(out, "retrieval_mode"), "\"exact_text\"");
  EXPECT_EQ(meta(out, "index_bytes"), "null");
  // Without this wait the next call could still find no index ready and scan, and the engine check
  // would fail now and then.
  wait_for_index();
  Outcome indexed = ok("grep", R"({"query":"match"})");
  EXPECT_EQ(meta(indexed, "engine"), "\"indexed\"");
  EXPECT_NE(meta(indexed, "index_bytes"), "null");
  // The whole text is compared, notice included, so page order and counts must agree between the
  // two engines and not just the set of matches.
  EXPECT_EQ(indexed.result.output, out.result.output);
  // Mode scan stays off the index even when one is ready, which shows in index_bytes being null
  // again.
  EXPECT_EQ(meta(ok("grep", R"({"query":"match","mode":"scan"})"), "index_bytes"), "null");

  // With a glob the continuation keeps it, and response_format goes last.
  out = ok("grep", R"({"query":"match","glob":"*.txt","offset":400,"limit":20,"case_sensitive":false})");
  // Offset 400 plus a page of 20 gives 420, which is short of 450, so a continuation is still
  // offered.
  EXPECT_EQ(meta(out, "continuation_args"),
            R"({"query":"match","path":".","glob":"*.txt","regex":true,"case_sensitive":false,)"
            R"("word_boundary":false,"mode":"auto","offset":420,"limit":20,"response_format":"concise"})");

  struct Case {
    const char* args;
    const char* limit;
    const char* shown;
  };
  // Limits are clamped to the range 1 to 200: 0 becomes 1 and 500 becomes 200. The last row starts
  // at offset 450, right after the final match, so it shows 0 lines. The checks after the loop
  // read the outcome of that row, so it has to stay last.
  const Case clamps[] = {{R"({"query":"match","limit":0})", "1", "1"},
                         {R"({"query":"match","limit":500})", "200", "200"},
                         {R"({"query":"match"})", "200", "200"},
                         {R"({"query":"match","offset":450})", "200", "0"}};
  for (const auto& c : clamps) {
    out = ok("grep", c.args);
    EXPECT_EQ(meta(out, "limit"), c.limit) << c.args;
    EXPECT_EQ(meta(out, "shown"), c.shown) << c.args;
  }
  // Past the last line: an empty page, not the no-match text.
  EXPECT_EQ(out.result.output, "");
  // With nothing after the offset the page is not truncated and names no next offset, while the
  // offset asked for is reported unchanged.
  EXPECT_EQ(meta(out, "truncated"), "false");
  EXPECT_EQ(meta(out, "next_offset"), "null");
  EXPECT_EQ(meta(out, "offset"), "450");
}

// Covers which paths a grep glob lets through, and which parts of a result the concise format
// shortens.
TEST_F(SearchToolsTest, GrepFiltersByGlobAndShortensConciseLines) {
  write("src/lib/x.rs", "needle\n");
  write("src/a/b.rs", "needle\n");
  write("README.md", "needle " + std::string(300, 'y') + "\n");
  auto matches = [&](const std::string& args) { return meta(ok("grep", args), "matches"); };
  // x.rs was written first but is listed second: matches are ordered by path, not by time of
  // creation.
  EXPECT_EQ(matches(R"({"query":"needle","glob":"*.rs"})"), R"(["src/a/b.rs:1:needle","src/lib/x.rs:1:needle"])");
  EXPECT_EQ(matches(R"({"query":"needle","glob":"src/*.rs"})"), R"(["src/a/b.rs:1:needle","src/lib/x.rs:1:needle"])");
  // A bare file name matches below the root as well, here two folders down.
  EXPECT_EQ(matches(R"({"query":"needle","glob":"b.rs"})"), R"(["src/a/b.rs:1:needle"])");

  Outcome out = ok("grep", R"({"query":"needle","glob":"*.md"})");
  std::string whole = "README.md:1:needle " + std::string(300, 'y');
  // The cut counts the path and line number too: 237 characters and three dots make 240, from a
  // line of 319. Only the output is shortened; the matches metadata and the detailed format keep
  // the full line.
  EXPECT_EQ(out.result.output, whole.substr(0, 237) + "...");
  EXPECT_EQ(meta(out, "matches"), "[\"" + whole + "\"]");
  EXPECT_EQ(ok("grep", R"({"query":"needle","glob":"*.md","response_format":"detailed"})").result.output, whole);

  // The no-match text names the engine, so the index must be ready for the text to be predictable.
  wait_for_index();
  out = ok("grep", R"({"query":"needle","glob":"*.zip"})");
  // All three files hold needle and the glob shuts them all out, yet both counts stay at 3: the
  // glob does not lower them.
  EXPECT_EQ(out.result.output,
            "No matches for \"needle\" (regex, case-sensitive) under the workspace root. engine=indexed, "
            "files_scanned=3, candidate_files=3.");
  expect_error("grep", R"({"query":"needle","glob":"src/{a"})",
               "invalid glob pattern \"src/{a\": unclosed alternate group; missing '}' (maybe escape '{' with "
               "'[{]'?)");
}

// The hint depends on why nothing was found: no files at all, or regex syntax that was searched
// for as a literal string.
TEST_F(SearchToolsTest, GrepNoMatchTextsAndHints) {
  // Nothing has been written to the workspace yet, so both counts are 0 and the hint speaks of
  // missing files.
  Outcome out = ok("grep", R"({"query":"x"})");
  EXPECT_EQ(out.result.output,
            "No matches for \"x\" (regex, case-sensitive) under the workspace root. engine=scan, files_scanned=0, "
            "candidate_files=0.\nHint: no searchable text files were found under this path; it may be empty or "
            "contain only binary or oversized files.");
  write("sub/a.txt", "hello\n");
  (void)ok("grep", R"J({"query":"(foo)","regex":false,"case_sensitive":false,"path":"sub"})J");
  // The grep above is run for its side effect, and waiting lets the next one answer from the
  // index. The index rules out sub/a.txt without a read, which is why files_scanned is 0 although
  // the folder is not empty.
  wait_for_index();
  // The J delimiter is needed because the query contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  out = ok("grep", R"J({"query":"(foo)","regex":false,"case_sensitive":false,"path":"sub"})J");
  EXPECT_EQ(out.result.output,
            "No matches for \"(foo)\" (literal string, case-insensitive) under sub. engine=indexed, files_scanned=0, "
            "candidate_files=0.\nHint: the query contains regex syntax but was matched as a literal string; retry "
            "with \"regex\": true.");
  EXPECT_EQ(meta(out, "path"), "\"sub\"");
  // A lone dot does not bring up the regex hint, unlike the parentheses above.
  out = ok("grep", R"({"query":"a.b","regex":false})");
  EXPECT_EQ(out.result.output.find("Hint"), std::string::npos);
}

TEST_F(SearchToolsTest, GrepRefusesBadArguments) {
  Outcome out = call("grep", R"({"query":"(unclosed"})");
  // rfind with position 0 is a starts-with test. The reason that follows the prefix is left open,
  // and only the advice after it is pinned by the next check.
  EXPECT_EQ(out.error.rfind("invalid regex \"(unclosed\": ", 0), 0u) << out.error;
  EXPECT_NE(out.error.find("\nTo search for this text literally, set \"regex\": false."), std::string::npos);
  EXPECT_FALSE(call("grep", R"({"query":"(unclosed","regex":false})").failed());
  // An empty query and a missing one are refused with different messages.
  expect_error("grep", R"({"query":""})", "query is required");
  expect_error("grep", R"({"path":"."})", "missing field `query`");
  // Mode names are matched with their case, so the capital letter alone makes this one unknown.
  expect_error("grep", R"({"query":"x","mode":"Indexed"})", "unsupported grep mode: Indexed");
  // A single space is a query, not an empty one. It is too short to hold a trigram, and indexed
  // mode must accept it all the same.
  EXPECT_FALSE(call("grep", R"({"query":" ","mode":"indexed"})").failed());
}

// The index built by one grep is dropped by every write the tools make, so
// the next grep sees the new text; dependency folders stay out unless asked.
TEST_F(SearchToolsTest, GrepSeesEveryWriteOfTheTools) {
  write("src/app.js", "const token = 1;\n");
  write("node_modules/dep/index.js", "const token = 2;\n");
  auto matches = [&](const std::string& args) { return meta(ok("grep", args), "matches"); };
  EXPECT_EQ(matches(R"({"query":"token"})"), R"(["src/app.js:1:const token = 1;"])");
  EXPECT_EQ(matches(R"({"query":"token","path":"node_modules/dep"})"),
            R"(["node_modules/dep/index.js:1:const token = 2;"])");

  struct Step {
    const char* tool;
    const char* args;
    const char* expected;
  };
  // The steps build on one another, so their order matters: multi_edit changes the file write_file
  // made, and apply_patch deletes it. Each expected list is the tree after the writes so far.
  // tokenA still matches token because word_boundary is off by default.
  const Step steps[] = {
      {"write_file", R"({"path":"src/new.js","content":"let token = 3;\n"})",
       R"(["src/app.js:1:const token = 1;","src/new.js:1:let token = 3;"])"},
      {"edit", R"({"path":"src/app.js","old_string":"token = 1","new_string":"tokenA = 1"})",
       R"(["src/app.js:1:const tokenA = 1;","src/new.js:1:let token = 3;"])"},
      {"multi_edit", R"({"path":"src/new.js","edits":[{"old_string":"let","new_string":"var"}]})",
       R"(["src/app.js:1:const tokenA = 1;","src/new.js:1:var token = 3;"])"},
      {"apply_patch",
       R"({"patch":"*** Begin Patch\n*** Delete File: src/new.js\n*** End Patch\n"})",
       R"(["src/app.js:1:const tokenA = 1;"])"},
  };
  for (const auto& step : steps) {
    ok(step.tool, step.args);
    // Mode indexed rules out a scan as the source of the answer, so an index kept from before the
    // write would show its old text here.
    Outcome out = ok("grep", R"({"query":"token","mode":"indexed"})");
    EXPECT_EQ(meta(out, "matches"), step.expected) << step.tool;
    EXPECT_EQ(meta(out, "engine"), "\"indexed\"") << step.tool;
    EXPECT_EQ(meta(out, "stale"), "false") << step.tool;
  }
  // A path out of the workspace is refused before any search.
  expect_error("grep", R"({"query":"root","path":"/etc"})", "path /etc is outside workspace " + root_.string());
}

// Each build leaves a private record in the data folder; a later process's
// first search (another searcher of the same root) reads it and still
// answers what the tree holds after files were edited, moved and removed.
TEST_F(SearchToolsTest, GrepLeavesARecordForTheNextProcess) {
  write("src/a.js", "const token = 1;\n");
  write("src/b.js", "let other = 2;\n");
  // This request goes straight to the searcher, past the tools. Its path is the full root, while
  // the lines found are relative to that root.
  SearchRequest request;
  request.pattern = "token";
  request.path = root_.string();
  // Made once HOME names the scratch home, as a process's would be.
  WorkspaceSearcher first(root_);
  EXPECT_EQ(first.search(request).lines, std::vector<std::string>{"src/a.js:1:const token = 1;"});
  // The wait covers the writing of the record as well as the build; the file is expected to exist
  // right after it.
  EXPECT_TRUE(first.wait_for_index());
  auto cache = default_search_cache_dir();
  ASSERT_TRUE(cache.has_value());
  EXPECT_EQ(*cache, base_ / "home" / ".kelvo" / "search-cache");
  // The record's file name follows from the cache folder and the root, which is how another
  // searcher of the same root finds it.
  fs::path record = kelvo_search::scan_filter_file(*cache, root_);
  ASSERT_TRUE(fs::exists(record));
  // The mask leaves out the set-id and sticky bits, so just the access bits are compared: 0700 for
  // the folder and 0600 for the record.
  EXPECT_EQ(fs::status(*cache).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The new text is exactly as long as the old, 15 bytes, so the file size alone cannot reveal the
  // edit. The rename keeps the content under a new path, and d.js comes and goes without the
  // record ever having held it.
  write("src/b.js", "let token = 2;\n");
  fs::rename(root_ / "src/a.js", root_ / "src/c.js");
  write("src/d.js", "var token;\n");
  fs::remove(root_ / "src/d.js");
  WorkspaceSearcher next(root_);
  EXPECT_EQ(next.search(request).lines,
            (std::vector<std::string>{"src/b.js:1:let token = 2;", "src/c.js:1:const token = 1;"}));
  // Lets this build finish before the tree changes again below.
  EXPECT_TRUE(next.wait_for_index());
  // The index the next process makes from the record answers the same, and
  // an indexed search of a process that has none waits for it.
  write("src/b.js", "let token = 22;\n");
  WorkspaceSearcher third(root_);
  SearchRequest indexed = request;
  indexed.mode = GrepSearchMode::Indexed;
  auto found = third.search(indexed);
  EXPECT_EQ(found.lines, (std::vector<std::string>{"src/b.js:1:let token = 22;", "src/c.js:1:const token = 1;"}));
  EXPECT_EQ(found.metadata.engine, "indexed");
  // Without a data folder nothing is kept.
  ::unsetenv("HOME");
  // Either variable could supply the folder in place of HOME, so the check runs only when both are
  // unset. XDG_CONFIG_HOME is still set at this point and does not stand in for HOME.
  if (std::getenv("KELVO_CONFIG_DIR") == nullptr && std::getenv("KELVO_DATA_DIR") == nullptr) {
    EXPECT_FALSE(default_search_cache_dir().has_value());
  }
}

// A record that vouches for every file (written as if its build ran long
// after the files did): the first search scans with it and the index comes
// from it; a damaged posting list in it is found once that index is up, and
// the record is written again from a read of the tree.
TEST_F(SearchToolsTest, GrepIndexFromARecordAndADamagedOne) {
  write("src/a.js", "const token = 1;\n");
  write("src/b.js", "let other = 2;\n");
  write("src/c.js", "var token = 3; // other\n");
  fs::path record = kelvo_search::scan_filter_file(*default_search_cache_dir(), root_);
  // Writes a fresh record for the current tree without a searcher. The assertions inside leave the
  // lambda only, not the test.
  auto store = [&] {
    kelvo_search::SearchRequest whole;
    whole.path = root_;
    auto built = kelvo_search::build_stamped_index(root_, whole, std::stop_token());
    ASSERT_TRUE(built.has_value());
    // Moves the recorded start 10 seconds ahead, so the files written a moment ago are clearly
    // older than the build and their time stamps can be relied on.
    built->started_ns += 10'000'000'000;
    ASSERT_TRUE(kelvo_search::write_scan_filter(record, *built, std::stop_token()));
  };
  SearchRequest request;
  request.pattern = "token";
  request.path = root_.string();
  const std::vector<std::string> want = {"src/a.js:1:const token = 1;", "src/c.js:1:var token = 3; // other"};
  // Each round stores its own record and makes its own searcher, so the damaged round takes
  // nothing over from the intact one.
  for (bool damage : {false, true}) {
    SCOPED_TRACE(damage);
    store();
    if (damage) {
      // The last byte is one of the last posting list's.
      std::string bytes = kelvo_base::read_file(record);
      // One flipped bit keeps the file length the same, and open still returns the record; it is
      // verify that notices.
      bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
      // The temporary stream is closed at the end of this statement, so the bytes are in the file
      // before the next line opens it.
      std::ofstream(record, std::ios::binary | std::ios::trunc) << bytes;
      ASSERT_FALSE(kelvo_search::ScanFilter::open(record, root_)->verify(std::stop_token()));
    }
    WorkspaceSearcher searcher(root_);
    // Must hold for the damaged record too, because the damage is not found until the index is up.
    EXPECT_EQ(searcher.search(request).lines, want);
    EXPECT_TRUE(searcher.wait_for_index());
    SearchRequest indexed = request;
    indexed.mode = GrepSearchMode::Indexed;
    // token is in two files, other in two with one of them a comment, const in one, and zzzz in
    // none, so the empty answer is compared as well.
    for (const char* pattern : {"token", "other", "const", "zzzz"}) {
      indexed.pattern = pattern;
      request.pattern = pattern;
      auto found = searcher.search(indexed);
      EXPECT_EQ(found.lines, searcher.search(request).lines) << pattern;
      EXPECT_EQ(found.metadata.engine, "indexed") << pattern;
    }
    // The loop leaves zzzz in the request, and the next round's first search needs token again.
    request.pattern = "token";
    // Reads the file on disk anew. In the damaged round verify can succeed only if the record has
    // been replaced.
    auto reopened = kelvo_search::ScanFilter::open(record, root_);
    ASSERT_NE(reopened, nullptr);
    EXPECT_TRUE(reopened->verify(std::stop_token()));
  }
}

TEST(GrepLinePathTest, SplitsAtTheFirstColonBeforeALineNumber) {
  // In the first row the text after the first colon is no number, so the split moves on to the
  // next colon. A plus sign is accepted and the text may be empty. The number must fit 64 unsigned
  // bits: 18446744073709551615 is the largest that does, and the row of nines overflows and gives
  // no path.
  const std::pair<const char*, std::optional<std::string_view>> cases[] = {
      {"c:dir/x.rs:12:text", "c:dir/x.rs"},
      {"a.rs:+3:x:1:y", "a.rs"},
      {"a.rs:3:", "a.rs"},
      {"a:b", std::nullopt},
      {"a::x", std::nullopt},
      {"a:99999999999999999999:x", std::nullopt},
      {"a:18446744073709551615:x", "a"},
  };
  for (const auto& [line, path] : cases) EXPECT_EQ(search::grep_line_path(line), path) << line;
}

TEST_F(SearchToolsTest, GlobListsPagesAndCountsFiles) {
  // The remainder spreads the files over d0, d1 and d2. Adding 1000 keeps all the numbers at four
  // digits, f1000 to f1249, so order by text is also order by number.
  for (int i = 0; i < 250; ++i) write("d" + std::to_string(i % 3) + "/f" + std::to_string(1000 + i) + ".txt", "");
  Outcome out = ok("glob", R"({"pattern":"**/*.txt"})");
  std::vector<std::string_view> lines = kelvo_base::split(out.result.output, "\n");
  ASSERT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines[0], "d0/f1000.txt");
  EXPECT_EQ(lines[200], "[showing lines 1-200 of 250; next_offset=200]");
  // 250 files less the first page of 200 leaves 50, and the next call starts at offset 200.
  EXPECT_EQ(lines[201],
            "[truncated: 50 more lines omitted. To continue, call glob with "
            R"({"pattern":"**/*.txt","offset":200,"limit":200,"response_format":"concise"}.])");
  EXPECT_EQ(meta(out, "path"), "\".\"");
  EXPECT_EQ(meta(out, "files_considered"), "250");

  // The pattern matches one file and the offset skips past it, so the page is empty and the
  // no-match text is not used.
  out = ok("glob", R"({"pattern":"d1/f1001.txt","offset":5,"response_format":"detailed"})");
  EXPECT_EQ(out.result.output, "");
  EXPECT_EQ(meta(out, "shown"), "0");
  EXPECT_EQ(meta(out, "response_format"), "\"detailed\"");

  // Both files fit *.zip but lie in folders the walk leaves out: they are neither matched nor
  // counted, and the total stays at 250.
  write("target/x.zip", "");
  write(".git/y.zip", "");
  out = ok("glob", R"({"pattern":"*.zip","limit":0})");
  EXPECT_EQ(out.result.output,
            "No files matched pattern \"*.zip\" (250 files considered). Relative patterns resolve from the "
            "workspace root; absolute patterns search that path directly when filesystem access is allowed. "
            "Supports *, ?, [..], {a,b} and **.");
  // The limit is raised from 0 to 1 even when there is nothing to list.
  EXPECT_EQ(meta(out, "limit"), "1");
  EXPECT_EQ(meta(out, "matches"), "[]");
}

TEST_F(SearchToolsTest, GlobPatternForms) {
  write("src/main.rs", "");
  write("lib.rs", "");
  write("src/.env", "");
  // The ignore file takes effect although the test sets up no repository in the workspace.
  write(".gitignore", "ignored.rs\n");
  write("deep/ignored.rs", "");
  EXPECT_EQ(meta(ok("glob", R"({"pattern":"*.rs"})"), "matches"), R"(["lib.rs","src/main.rs"])");
  // A pattern of blanks lists all files that are not ignored, hidden ones included, whereas the
  // empty pattern below is refused.
  EXPECT_EQ(meta(ok("glob", R"({"pattern":"   "})"), "matches"), R"([".gitignore","lib.rs","src/.env","src/main.rs"])");
  expect_error("glob", R"({"pattern":""})", "pattern is required");
  expect_error("glob", R"({"pattern":"a**"})",
               "invalid glob pattern \"a**\": invalid use of **; must be one path component");
  // The scope check names /etc, the fixed part of the pattern before its first wildcard.
  expect_error("glob", R"({"pattern":"/etc/*.conf"})", "path /etc is outside workspace " + root_.string());

  // This folder is outside root_ but still under base_, so teardown removes it.
  fs::create_directories(base_ / "outside" / "x");
  std::ofstream(base_ / "outside" / "x" / "a.rs") << "";
  // Replaces the tools with a set of global scope; the files on disk stay as they are.
  install(ToolPathScope::Global);
  std::string outside = (base_ / "outside").string();
  Outcome out = ok("glob", R"({"pattern":")" + outside + R"(/**/*.rs"})");
  // A match outside the workspace is given as an absolute path.
  EXPECT_EQ(meta(out, "matches"), "[\"" + outside + "/x/a.rs\"]");
}

}  // namespace
}  // namespace kelvo_tools::testing
