#include "kelvo_search/scan_filter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "kelvo_search/literals.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/searcher.hpp"

namespace kelvo_search {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSecondNs = 1'000'000'000;

class ScanRecord : public testing::Workspace {
 protected:
  ScanRecord() {
    write("src/alloc.hpp", "template <class Allocator>\nstruct A;\n");
    write("src/plain.hpp", "int plain();\n");
    write("src/other.cpp", "// allocator in lower case\nint x;\n");
    write("docs/notes.md", "nothing here\n");
    write("blob.dat", std::string("Allocator\0\0", 11));
    write(".gitignore", "ignored/\n");
    write("ignored/alloc.hpp", "template <class Allocator>\n");
    write("src/long_s.hpp", "template <cla\xc5\xbf\xc5\xbf Allocator>\n");  // two long s
  }
  fs::path record() const { return scratch() / "cache" / "ws.idx"; }

  // The build, as if it ran `later_ns` after the files were written: files
  // changed within two seconds of a build are never vouched for, and the
  // test's files are all new.
  StampedIndex build(std::int64_t later_ns = 10 * kSecondNs) const {
    SearchRequest whole;
    whole.path = root();
    auto built = build_stamped_index(root(), whole, std::stop_token());
    EXPECT_TRUE(built.has_value());
    built->started_ns += later_ns;
    return std::move(*built);
  }
  std::shared_ptr<const ScanFilter> store(std::int64_t later_ns = 10 * kSecondNs) const {
    EXPECT_TRUE(write_scan_filter(record(), build(later_ns), std::stop_token()));
    return ScanFilter::open(record(), root());
  }
  // A searcher with the record and one without answer alike.
  void expect_as_scan(const std::shared_ptr<const ScanFilter>& filter, const SearchRequest& request,
                      bool outdated) const {
    WorkspaceSearcher with(root());
    with.set_scan_filter(filter);
    WorkspaceSearcher without(root());
    SearchRequest scan = request;
    scan.mode = SearchMode::Scan;
    auto got = with.search(scan);
    EXPECT_EQ(got.lines, without.search(scan).lines) << request.query;
    EXPECT_EQ(with.scan_filter_outdated(), outdated) << request.query;
  }
  ScanFilter::Verdict verdict(const ScanFilter& filter, const SearchRequest& request, const std::string& path,
                              bool& changed) const {
    struct stat st {};
    EXPECT_EQ(::lstat((root() / path).c_str(), &st), 0) << path;
    auto candidates = filter.candidates(request, CompiledQuery::compile(request));
    EXPECT_TRUE(candidates.has_value());
    return filter.check(path, st, *candidates, changed);
  }
};

const SearchRequest kAllocator{.query = R"(template\s*<\s*class\s+\w*Allocator)", .regex = true, .case_sensitive = true};

TEST_F(ScanRecord, PassesOverOnlyWhatCannotMatch) {
  auto filter = store();
  ASSERT_NE(filter, nullptr);
  struct Case {
    std::string path;
    ScanFilter::Verdict want;
  };
  // "template", "class" and "allocator" are all required, so the lower-case
  // mention alone does not make a candidate.
  const Case cases[] = {
      {"src/alloc.hpp", ScanFilter::Verdict::Read},
      {"src/plain.hpp", ScanFilter::Verdict::PassText},
      {"src/other.cpp", ScanFilter::Verdict::PassText},
      {"docs/notes.md", ScanFilter::Verdict::PassText},
      {"src/long_s.hpp", ScanFilter::Verdict::PassText},
      {"blob.dat", ScanFilter::Verdict::PassOther},
      {"ignored/alloc.hpp", ScanFilter::Verdict::Read},  // never recorded: ignored
  };
  for (const auto& c : cases) {
    bool changed = false;
    EXPECT_EQ(verdict(*filter, kAllocator, c.path, changed), c.want) << c.path;
    EXPECT_EQ(changed, c.path.starts_with("ignored/")) << c.path;
  }
  expect_as_scan(filter, kAllocator, false);
  // Without case, "s" and "k" stand for the long s and the Kelvin sign as
  // well: the file spelling "class" with long ones is still read.
  SearchRequest folded{.query = "template <class allocator>", .case_sensitive = false, .mode = SearchMode::Scan};
  expect_as_scan(filter, folded, false);
  WorkspaceSearcher with(root());
  with.set_scan_filter(filter);
  EXPECT_EQ(with.search(folded).lines.size(), 2u);
}

// What the record says of a file is believed while the file is as recorded:
// a record claiming that a matching file holds no "template" makes the scan
// pass it over unread.
TEST_F(ScanRecord, ScansPassOverWhatTheRecordRulesOut) {
  StampedIndex lying = build();
  std::uint32_t doc = 0;
  for (const Document& document : lying.index.documents) {
    if (document.path == "src/alloc.hpp") doc = document.id;
  }
  for (auto& [trigram, ids] : lying.index.postings) {
    if (trigram.key() == "tem") std::erase(ids, doc);
  }
  ASSERT_TRUE(write_scan_filter(record(), lying, std::stop_token()));
  WorkspaceSearcher searcher(root());
  searcher.set_scan_filter(ScanFilter::open(record(), root()));
  SearchRequest scan = kAllocator;
  scan.mode = SearchMode::Scan;
  EXPECT_TRUE(searcher.search(scan).lines.empty());
  EXPECT_FALSE(searcher.scan_filter_outdated());
  // Once the file changes, it is read again (a new size: the record was
  // written as if the files were old, so a rewrite of the same size within
  // one clock tick would go unseen, as no real record allows).
  write("src/alloc.hpp", "template <class Allocator>\nstruct Bigger;\n");
  EXPECT_EQ(searcher.search(scan).lines, std::vector<std::string>{"src/alloc.hpp:1:template <class Allocator>"});
  EXPECT_TRUE(searcher.scan_filter_outdated());
}

// Edits, renames, deletions and new files after the record was written:
// every search answers as a plain scan, and says the record is behind.
TEST_F(ScanRecord, AnswersAsAScanAfterChanges) {
  auto filter = store();
  ASSERT_NE(filter, nullptr);
  expect_as_scan(filter, kAllocator, false);
  const std::vector<std::function<void()>> changes = {
      [&] { write("src/plain.hpp", "template <class MyAllocator> int plain();\n"); },  // edited in place
      [&] { fs::rename(root() / "src/alloc.hpp", root() / "src/moved.hpp"); },
      [&] {
        // Replaced by a rename with bytes of the same size.
        write("tmp.txt", "template <class Allocator>\nstruct B;\n");
        fs::rename(root() / "tmp.txt", root() / "src/moved.hpp");
      },
      [&] { fs::remove(root() / "src/other.cpp"); },
      [&] { write("docs/new.md", "template<class Allocator>\n"); },
      [&] { write("blob.dat", "template <class Allocator> now text\n"); },
      [&] { write(".gitignore", ""); },  // the ignored folder shows
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    SCOPED_TRACE(i);
    expect_as_scan(filter, kAllocator, true);
    expect_as_scan(filter, SearchRequest{.query = "plain"}, true);
  }
  // A record of a scope below the root still answers, behind or not.
  expect_as_scan(filter, SearchRequest{.query = "Allocator", .path = "src"}, true);
}

// A file changed shortly before the build could change again without its
// times moving: it is read every time.
TEST_F(ScanRecord, NewFilesAreNotVouchedFor) {
  auto filter = store(0);
  ASSERT_NE(filter, nullptr);
  bool changed = false;
  EXPECT_EQ(verdict(*filter, kAllocator, "src/plain.hpp", changed), ScanFilter::Verdict::Read);
  EXPECT_TRUE(changed);
  // Rewritten in place at once, the same size: still found.
  write("src/plain.hpp", "template <class Allocator>\n");
  expect_as_scan(filter, kAllocator, true);
}

TEST_F(ScanRecord, DamagedOrForeignRecordsAreNotUsed) {
  ASSERT_NE(store(), nullptr);
  std::string good;
  {
    std::ifstream in(record(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(good.size(), 200u);
  auto put = [&](const std::string& bytes) {
    fs::remove(record());
    std::ofstream(record(), std::ios::binary) << bytes;
    fs::permissions(record(), fs::perms::owner_read | fs::perms::owner_write);
  };
  // Every byte of the header and tables is checked at load; a byte of a
  // posting list when a query reads it.
  for (std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{64}, std::size_t{127}, std::size_t{130},
                         good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x20);
    put(bad);
    auto filter = ScanFilter::open(record(), root());
    if (filter) {
      SCOPED_TRACE(at);
      // What is left is a posting list: the query that reads it gets no
      // candidates from it, and the search reads every file.
      expect_as_scan(filter, kAllocator, false);
      expect_as_scan(filter, SearchRequest{.query = "plain"}, false);
    }
  }
  put(good.substr(0, good.size() - 1));
  EXPECT_EQ(ScanFilter::open(record(), root()), nullptr);
  put(good + "x");
  EXPECT_EQ(ScanFilter::open(record(), root()), nullptr);
  put("");
  EXPECT_EQ(ScanFilter::open(record(), root()), nullptr);
  put(good);
  EXPECT_NE(ScanFilter::open(record(), root()), nullptr);
  // Another root's record, and one another user owns, are never taken.
  EXPECT_EQ(ScanFilter::open(record(), root() / "src"), nullptr);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(record().c_str(), 65534, 65534), 0);
    EXPECT_EQ(ScanFilter::open(record(), root()), nullptr);
  }
  EXPECT_EQ(ScanFilter::open(scratch() / "missing.idx", root()), nullptr);
}

TEST_F(ScanRecord, PrivateAndBounded) {
  auto old_mask = ::umask(0);
  ASSERT_NE(store(), nullptr);
  ::umask(old_mask);
  EXPECT_EQ(fs::status(record().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(record()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Older records beyond the count go, the oldest first; a stopped write
  // leaves nothing behind.
  for (std::size_t i = 0; i < kMostScanCacheFiles + 5; ++i) {
    fs::path other = record().parent_path() / ("old" + std::to_string(i) + ".idx");
    std::ofstream(other) << "x";
    struct timespec times[2] = {{static_cast<time_t>(1000 + i), 0}, {static_cast<time_t>(1000 + i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
  }
  ASSERT_NE(store(), nullptr);
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(record().parent_path())) {
    ++count;
    EXPECT_NE(entry.path().filename(), "old0.idx");
  }
  EXPECT_EQ(count, kMostScanCacheFiles);
  EXPECT_TRUE(fs::exists(record()));
  std::stop_source stop;
  stop.request_stop();
  fs::remove(record());
  EXPECT_FALSE(write_scan_filter(record(), build(), stop.get_token()));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(count, static_cast<std::size_t>(std::distance(fs::directory_iterator(record().parent_path()), {})) + 1);
}

// The stamped build indexes what SearchIndex::build does.
TEST_F(ScanRecord, BuildMatchesTheIndexBuild) {
  SearchRequest whole;
  whole.path = root();
  StampedIndex built = build();
  SearchIndex plain = SearchIndex::build(root(), whole);
  EXPECT_EQ(built.index.documents, plain.documents);
  EXPECT_EQ(built.index.postings, plain.postings);
  ASSERT_EQ(built.files.size(), plain.documents.size() + 1);  // and blob.dat
  EXPECT_EQ(built.files.back().path, "blob.dat");
  EXPECT_FALSE(built.files.back().text);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A build written to the record a batch of files at a time gives the
// documents, lists and record of a build in memory, however the batches
// fall: a list whose documents span batches is joined whole.
TEST_F(ScanRecord, BatchedBuildMatchesTheBuildInMemory) {
  for (int i = 0; i < 40; ++i) {
    write("many/f" + std::to_string(i) + ".txt", "common words Allocator " + std::to_string(i * 7919) + "\n");
  }
  write("many/big.txt", std::string(300, 'x') + " Allocator\n");
  SearchRequest whole;
  whole.path = root();
  StampedIndex memory = build();
  const fs::path in_memory = scratch() / "memory" / "ws.idx";
  ASSERT_TRUE(write_scan_filter(in_memory, memory, std::stop_token()));
  for (std::size_t batch_codes : {std::size_t{1}, std::size_t{40}, RecordedBuild{}.batch_codes}) {
    SCOPED_TRACE(batch_codes);
    fs::remove_all(record().parent_path());
    std::shared_ptr<const ScanFilter> written;
    auto built = build_recorded_index(root(), whole, std::stop_token(), record(), written,
                                      RecordedBuild{.batch_codes = batch_codes, .clock_offset_ns = 10 * kSecondNs});
    ASSERT_TRUE(built.has_value());
    ASSERT_NE(written, nullptr);
    EXPECT_NE(built->index.stored, nullptr);
    EXPECT_TRUE(built->index.postings.empty());
    EXPECT_EQ(built->index.documents, memory.index.documents);
    EXPECT_EQ(built->index.all_postings(), std::optional<Postings>(memory.index.postings));
    EXPECT_EQ(built->index.estimated_bytes, memory.index.estimated_bytes);
    ASSERT_EQ(built->files.size(), memory.files.size());
    for (std::size_t i = 0; i < memory.files.size(); ++i) {
      EXPECT_EQ(built->files[i].path, memory.files[i].path);
      EXPECT_EQ(built->files[i].stamp, memory.files[i].stamp);
      EXPECT_EQ(built->files[i].text, memory.files[i].text);
    }
    // Byte for byte the record a build in memory writes, so that either
    // reads the other's.
    EXPECT_EQ(file_bytes(record()), file_bytes(in_memory));
    EXPECT_TRUE(written->verify(std::stop_token()));
    // Only the record is left in its folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), {}), 1);
  }
}

// The searches of an index that reads its lists from the record it was
// written to answer as a scan does.
TEST_F(ScanRecord, BatchedIndexAnswersAsAScan) {
  write("src/unique.hpp", "int quuxword;\n");
  SearchRequest whole;
  whole.path = root();
  std::shared_ptr<const ScanFilter> written;
  auto built = build_recorded_index(root(), whole, std::stop_token(), record(), written,
                                    RecordedBuild{.batch_codes = 8, .clock_offset_ns = 10 * kSecondNs});
  ASSERT_TRUE(built.has_value());
  WorkspaceSearcher indexed(root());
  indexed.install(std::move(built->index));
  WorkspaceSearcher plain(root());
  for (SearchRequest query : {kAllocator, SearchRequest{.query = "allocator", .case_sensitive = false},
                              SearchRequest{.query = "template <class allocator>", .case_sensitive = false},
                              SearchRequest{.query = "quuxword"}, SearchRequest{.query = "Allocator", .path = "src"},
                              SearchRequest{.query = "nowhere_at_all"}}) {
    query.mode = SearchMode::Indexed;
    auto got = indexed.search(query);
    EXPECT_EQ(got.metadata.engine, SearchEngine::Indexed) << query.query;
    query.mode = SearchMode::Scan;
    EXPECT_EQ(got.lines, plain.search(query).lines) << query.query;
  }
  // A file changed just before the build is in the index, not vouched for
  // in the record.
  write("src/racy.hpp", "int racy_word;\n");
  auto racy = build_recorded_index(root(), whole, std::stop_token(), record(), written);
  ASSERT_TRUE(racy.has_value());
  WorkspaceSearcher fresh(root());
  fresh.install(std::move(racy->index));
  EXPECT_EQ(fresh.search(SearchRequest{.query = "racy_word", .mode = SearchMode::Indexed}).lines,
            std::vector<std::string>{"src/racy.hpp:1:int racy_word;"});
  struct stat st {};
  ASSERT_EQ(::lstat((root() / "src/racy.hpp").c_str(), &st), 0);
  EXPECT_FALSE(written->recorded("src/racy.hpp", st).has_value());
}

// A stopped build, or one whose record cannot be written, gives nothing
// and leaves nothing behind.
TEST_F(ScanRecord, BatchedBuildStoppedOrUnwritable) {
  SearchRequest whole;
  whole.path = root();
  std::stop_source stop;
  stop.request_stop();
  std::shared_ptr<const ScanFilter> written;
  EXPECT_FALSE(build_recorded_index(root(), whole, stop.get_token(), record(), written).has_value());
  EXPECT_EQ(written, nullptr);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(std::distance(fs::directory_iterator(record().parent_path()), {}), 0);
  write("blocked", "a file where the folder would be\n");
  EXPECT_FALSE(build_recorded_index(root(), whole, std::stop_token(), root() / "blocked" / "ws.idx", written)
                   .has_value());
}

// The index made from a record is the one a build of the tree as it is now
// makes, after any change; only a tree found as recorded keeps its record.
TEST_F(ScanRecord, RefreshFromTheRecordMatchesABuild) {
  SearchRequest whole;
  whole.path = root();
  struct Step {
    const char* name;
    std::function<void()> edit;
    bool unchanged;
  };
  const Step steps[] = {
      {"nothing", [] {}, true},
      {"edited", [&] { write("src/plain.hpp", "int plain(); // Allocator\n"); }, false},
      {"added", [&] { write("src/a_new.hpp", "template <class Allocator> struct N;\n"); }, false},
      {"removed", [&] { fs::remove(root() / "src/other.cpp"); }, false},
      {"no longer text", [&] { write("docs/notes.md", std::string("x\0y", 3)); }, false},
      {"newly ignored", [&] { write(".gitignore", "ignored/\nsrc/alloc.hpp\n"); }, false},
      // Every file holding some trigrams gone: their lists are empty now.
      {"several removed",
       [&] {
         fs::remove(root() / "src/plain.hpp");
         fs::remove(root() / "src/a_new.hpp");
         fs::remove(root() / "docs/notes.md");
       },
       false},
      {"renamed", [&] { fs::rename(root() / "src/long_s.hpp", root() / "docs/long_s.hpp"); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto filter = store();
    ASSERT_NE(filter, nullptr);
    step.edit();
    bool unchanged = !step.unchanged;
    auto refreshed = refresh_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
    ASSERT_TRUE(refreshed.has_value());
    StampedIndex built = build();
    EXPECT_EQ(unchanged, step.unchanged);
    EXPECT_EQ(refreshed->index.documents, built.index.documents);
    EXPECT_EQ(refreshed->index.all_postings(), built.index.postings);
    EXPECT_EQ(refreshed->index.estimated_bytes, built.index.estimated_bytes);
    ASSERT_EQ(refreshed->files.size(), built.files.size());
    for (std::size_t i = 0; i < built.files.size(); ++i) {
      EXPECT_EQ(refreshed->files[i].path, built.files[i].path);
      EXPECT_EQ(refreshed->files[i].text, built.files[i].text);
      EXPECT_EQ(refreshed->files[i].stamp, built.files[i].stamp) << built.files[i].path;
    }
    // Without the stamps of a tree found as recorded: the same index, and
    // every stamp wherever the record is to be written again.
    bool bare_unchanged = !step.unchanged;
    auto bare = refresh_stamped_index(*filter, root(), whole, std::stop_token(), bare_unchanged, false);
    ASSERT_TRUE(bare.has_value());
    EXPECT_EQ(bare_unchanged, step.unchanged);
    EXPECT_EQ(bare->index.documents, built.index.documents);
    EXPECT_EQ(bare->index.all_postings(), built.index.postings);
    EXPECT_EQ(bare->files.size(), step.unchanged ? 0u : built.files.size());
  }
  // A file as recorded is not read again: a record claiming that a matching
  // file holds no "tem" is believed while the file stays as it was, and the
  // file is indexed afresh once it changes.
  StampedIndex lying = build();
  std::uint32_t doc = 0;
  for (const Document& document : lying.index.documents) {
    if (document.path == "src/a_new.hpp") doc = document.id;
  }
  auto holds_tem = [](const StampedIndex& index, std::string_view path) {
    std::uint32_t id = 0;
    for (const Document& document : index.index.documents) {
      if (document.path == path) id = document.id;
    }
    PostingSet ids;
    EXPECT_TRUE(index.index.postings_of(*Trigram::from_window("tem"), ids));
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (auto& [trigram, ids] : lying.index.postings) {
    if (trigram.key() == "tem") std::erase(ids, doc);
  }
  ASSERT_TRUE(write_scan_filter(record(), lying, std::stop_token()));
  auto filter = ScanFilter::open(record(), root());
  ASSERT_NE(filter, nullptr);
  bool unchanged = false;
  auto believed = refresh_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
  ASSERT_TRUE(believed.has_value());
  EXPECT_TRUE(unchanged);
  EXPECT_FALSE(holds_tem(*believed, "src/a_new.hpp"));
  write("src/a_new.hpp", "template <class Allocator> struct Newer;\n");
  auto reread = refresh_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
  ASSERT_TRUE(reread.has_value());
  EXPECT_FALSE(unchanged);
  EXPECT_TRUE(holds_tem(*reread, "src/a_new.hpp"));
  // A record of another size limit is not used.
  SearchRequest smaller = whole;
  smaller.max_file_bytes = 16;
  auto limited = refresh_stamped_index(*filter, root(), smaller, std::stop_token(), unchanged);
  ASSERT_TRUE(limited.has_value());
  EXPECT_FALSE(unchanged);
  EXPECT_EQ(limited->index.documents, build_stamped_index(root(), smaller, std::stop_token())->index.documents);
}

// An index made from the record answers every query as a plain scan does,
// after each edit of the tree: its lists are read from the record where a
// query needs them, merged with those of the files read again.
TEST_F(ScanRecord, IndexFromTheRecordAnswersAsAScan) {
  write("src/unique.hpp", "int quuxword;\n");
  SearchRequest whole;
  whole.path = root();
  const std::vector<SearchRequest> queries = {
      kAllocator,
      SearchRequest{.query = "Allocator"},
      SearchRequest{.query = "allocator", .case_sensitive = false},
      // Without case, "s" and "k" match the long s and the Kelvin sign too.
      SearchRequest{.query = "template <class allocator>", .case_sensitive = false},
      SearchRequest{.query = "quuxword"},
      SearchRequest{.query = "plain"},
      SearchRequest{.query = "fresh_word"},
      SearchRequest{.query = "Allocator", .path = "src"},
      SearchRequest{.query = "nowhere_at_all"},
  };
  struct Step {
    const char* name;
    std::function<void()> edit;
  };
  const Step steps[] = {
      {"nothing", [] {}},
      {"edited", [&] { write("src/plain.hpp", "int plain(); // Allocator fresh_word\n"); }},
      {"unique word gone", [&] { write("src/unique.hpp", "int other;\n"); }},
      {"added", [&] { write("docs/added.md", "fresh_word template <class Allocator>\n"); }},
      {"removed", [&] { fs::remove(root() / "src/alloc.hpp"); }},
      {"renamed", [&] { fs::rename(root() / "src/other.cpp", root() / "docs/other.cpp"); }},
      {"no longer text", [&] { write("docs/notes.md", std::string("plain\0", 6)); }},
      {"now text", [&] { write("blob.dat", "quuxword plain\n"); }},
      {"newly ignored", [&] { write(".gitignore", "ignored/\nsrc/\n"); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto filter = store();
    ASSERT_NE(filter, nullptr);
    step.edit();
    bool unchanged = false;
    auto refreshed = refresh_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_NE(refreshed->index.stored, nullptr);
    WorkspaceSearcher indexed(root());
    indexed.install(std::move(refreshed->index));
    WorkspaceSearcher plain(root());
    for (SearchRequest query : queries) {
      query.mode = SearchMode::Indexed;
      auto got = indexed.search(query);
      query.mode = SearchMode::Scan;
      EXPECT_EQ(got.lines, plain.search(query).lines) << query.query;
      // A scope the ignore rules hide whole holds no document: it is scanned.
      bool hidden = std::string_view(step.name) == "newly ignored" && query.path == "src";
      EXPECT_EQ(got.metadata.engine, hidden ? SearchEngine::Fallback : SearchEngine::Indexed) << query.query;
    }
  }
}

// A tree a scan found exactly as recorded gets the same index from the
// record alone; a record whose documents are not in path order, or of
// another size limit, gives none of its own.
TEST_F(ScanRecord, IndexOfATreeAsRecorded) {
  SearchRequest whole;
  whole.path = root();
  auto filter = store();
  ASSERT_NE(filter, nullptr);
  WorkspaceSearcher scanner(root());
  scanner.set_scan_filter(filter);
  SearchRequest scan = kAllocator;
  scan.mode = SearchMode::Scan;
  (void)scanner.search(scan);
  EXPECT_TRUE(scanner.scan_filter_current());
  scan.path = "src";
  (void)scanner.search(scan);
  EXPECT_FALSE(scanner.scan_filter_current());  // not the whole root

  bool unchanged = false;
  auto recorded = recorded_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_TRUE(unchanged);
  StampedIndex built = build();
  EXPECT_EQ(recorded->index.documents, built.index.documents);
  EXPECT_EQ(recorded->index.all_postings(), built.index.postings);
  EXPECT_EQ(recorded->index.estimated_bytes, built.index.estimated_bytes);
  ASSERT_EQ(recorded->files.size(), built.files.size());
  for (std::size_t i = 0; i < built.files.size(); ++i) {
    EXPECT_EQ(recorded->files[i].path, built.files[i].path);
    EXPECT_EQ(recorded->files[i].stamp, built.files[i].stamp);
  }
  auto bare = recorded_stamped_index(*filter, root(), whole, std::stop_token(), unchanged, false);
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(unchanged);
  EXPECT_EQ(bare->index.documents, built.index.documents);
  EXPECT_TRUE(bare->files.empty());
  SearchRequest smaller = whole;
  smaller.max_file_bytes = 16;
  EXPECT_FALSE(recorded_stamped_index(*filter, root(), smaller, std::stop_token(), unchanged).has_value());

  // A record that numbers its documents out of path order (the first two
  // swapped) lends no lists: either way the tree is read again.
  StampedIndex swapped = build();
  ASSERT_GE(swapped.index.documents.size(), 2u);
  std::swap(swapped.files[0], swapped.files[1]);
  std::swap(swapped.index.documents[0], swapped.index.documents[1]);
  for (auto& [trigram, ids] : swapped.index.postings) {
    for (std::uint32_t& id : ids) id = id < 2 ? 1 - id : id;
    std::sort(ids.begin(), ids.end());
  }
  ASSERT_TRUE(write_scan_filter(record(), swapped, std::stop_token()));
  auto out_of_order = ScanFilter::open(record(), root());
  ASSERT_NE(out_of_order, nullptr);
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "refreshed" : "recorded");
    bool same = true;
    auto made = walk ? refresh_stamped_index(*out_of_order, root(), whole, std::stop_token(), same)
                     : recorded_stamped_index(*out_of_order, root(), whole, std::stop_token(), same);
    ASSERT_TRUE(made.has_value());
    EXPECT_FALSE(same);
    EXPECT_EQ(made->index.stored, nullptr);
    EXPECT_EQ(made->index.documents, built.index.documents);
    EXPECT_EQ(made->index.postings, built.index.postings);
  }

  write("src/plain.hpp", "int plain(); // edited\n");
  scan.path = root();
  (void)scanner.search(scan);
  EXPECT_FALSE(scanner.scan_filter_current());
  EXPECT_TRUE(scanner.scan_filter_outdated());
}

// A damaged posting list shows only when a query reads it: that query's
// search scans, and every answer stays a scan's.
TEST_F(ScanRecord, DamagedListsInAnIndexFromTheRecord) {
  ASSERT_NE(store(), nullptr);
  std::string good;
  {
    std::ifstream in(record(), std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  SearchRequest whole;
  whole.path = root();
  const std::vector<SearchRequest> queries = {kAllocator, SearchRequest{.query = "plain"},
                                              SearchRequest{.query = "nothing here"}};
  WorkspaceSearcher plain(root());
  std::size_t damaged = 0;
  // The posting lists are the file's last bytes.
  for (std::size_t back = 1; back <= 160 && back < good.size(); back += 7) {
    std::string bad = good;
    bad[bad.size() - back] = static_cast<char>(bad[bad.size() - back] ^ 0x01);
    fs::remove(record());
    std::ofstream(record(), std::ios::binary) << bad;
    fs::permissions(record(), fs::perms::owner_read | fs::perms::owner_write);
    auto filter = ScanFilter::open(record(), root());
    if (!filter) continue;  // a byte of the tables
    ++damaged;
    EXPECT_FALSE(filter->verify(std::stop_token())) << back;
    bool unchanged = false;
    auto refreshed = refresh_stamped_index(*filter, root(), whole, std::stop_token(), unchanged);
    ASSERT_TRUE(refreshed.has_value());
    WorkspaceSearcher indexed(root());
    indexed.install(std::move(refreshed->index));
    for (SearchRequest query : queries) {
      query.mode = SearchMode::Indexed;
      auto got = indexed.search(query);
      query.mode = SearchMode::Scan;
      EXPECT_EQ(got.lines, plain.search(query).lines) << back << " " << query.query;
    }
  }
  EXPECT_GT(damaged, 5u);
  fs::remove(record());
  std::ofstream(record(), std::ios::binary) << good;
  EXPECT_TRUE(ScanFilter::open(record(), root())->verify(std::stop_token()));
}

// A note beside the record spares later processes checking it again while
// the file stays exactly as it was checked.
TEST_F(ScanRecord, AWholeRecordIsCheckedOncePerVersion) {
  auto filter = store();
  ASSERT_NE(filter, nullptr);
  auto reopened = [&] { return ScanFilter::open(record(), root())->checked_before(); };
  EXPECT_FALSE(filter->checked_before());
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Just written: a change within the same clock tick would not show.
  filter->mark_checked(now);
  EXPECT_FALSE(reopened());
  filter->mark_checked(now + 3 * kSecondNs);
  EXPECT_TRUE(reopened());
  // Touched (its times move), then written anew: checked again.
  fs::last_write_time(record(), fs::last_write_time(record()) - std::chrono::hours(1));
  EXPECT_FALSE(reopened());
  ScanFilter::open(record(), root())->mark_checked(now + 3 * kSecondNs);
  EXPECT_TRUE(reopened());
  fs::path note = record().native() + ".checked";
  std::ofstream(note, std::ios::binary | std::ios::app) << "x";
  EXPECT_FALSE(reopened());
  // The note goes with its record when the folder is trimmed.
  fs::remove(record());
  EXPECT_TRUE(write_scan_filter(scratch() / "cache" / "other.idx", build(), std::stop_token()));
  EXPECT_FALSE(fs::exists(note));
}

TEST(RequiredRuns, EveryRunEveryMatchHolds) {
  struct Case {
    std::string pattern;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"(template\s*<\s*class\s+\w+Allocator)", {"template", "class", "Allocator"}},
      {R"(foo(bar)?bazz)", {"foo", "bazz"}},
      {R"(abcd*ef)", {"abc"}},
      {R"(TODO|FIXME)", {}},
      {R"(ab\.cd)", {"ab.cd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_runs(c.pattern, 3), c.want) << c.pattern;
}

}  // namespace
}  // namespace kelvo_search
