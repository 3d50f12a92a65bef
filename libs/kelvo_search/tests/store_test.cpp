/*
 * The fixture tests check the persistent search index end to end: they write files under a
 * workspace root, rebuild the store, then read its JSON or load it back. Rebuild and load share
 * one folder, root and default request, so each load sees what the last rebuild left or what the
 * test has since damaged by hand. Results are compared with an index built fresh in memory or with
 * exact bytes on disk. Steps within a test build on one another, so their order matters.
 */
#include "kelvo_search/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixture.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_search/query.hpp"
#include "kelvo_search/search_error.hpp"

namespace kelvo_search::store {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class Store : public testing::Workspace {
 protected:
  // Passes a scratch folder where the home folder would go, so the store lands in
  // base/.kelvo/indexes/ plus the root's key.
  fs::path dir() const { return default_store_dir(scratch() / "base", root()); }
  RebuildOutcome rebuild() { return rebuild_persistent_index(dir(), root(), SearchRequest{}); }
  std::optional<std::pair<SearchIndex, IndexStoreMetadata>> load() {
    return load_persistent_index(dir(), root(), SearchRequest{});
  }
  // Any load that returns, even with no index, counts as a failure here; the kind returned after
  // that is only a filler.
  SearchErrorKind load_error() {
    try {
      load();
    } catch (const SearchError& e) {
      return e.kind();
    }
    ADD_FAILURE() << "no error";
    return SearchErrorKind::InvalidPath;
  }
  // Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
  // are written before the next load.
  void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
};

TEST(StoreNames, KeysAndFileNames) {
  EXPECT_EQ(posting_file_name(0), "0000000000000000.json");
  // The id in hexadecimal, padded to 16 digits: 26 is 1a.
  EXPECT_EQ(posting_file_name(26), "000000000000001a.json");
  EXPECT_EQ(posting_file_name(255), "00000000000000ff.json");
  std::string message = "/w";
  // The key hashes the root's bytes plus one closing 0xff byte. Changing this would give every
  // workspace another store folder, and existing indexes would no longer be found.
  message.push_back('\xff');
  EXPECT_EQ(workspace_key("/w"), kelvo_base::hash_hex16(kelvo_base::siphash13(message)));
  // The path is hashed as given: a trailing slash makes another key.
  EXPECT_NE(workspace_key("/w"), workspace_key("/w/"));
  EXPECT_EQ(default_store_dir("/home/u", "/w"), fs::path("/home/u/.kelvo/indexes") / workspace_key("/w"));
}

TEST_F(Store, WritesTheFilesAndLoadsThemBack) {
  // Written first but sorting second: "a" gets id 0, which is why the first posting file below
  // holds "xyz".
  write("b.rs", "abcd\n");
  write("a", "xyz");
  auto built = rebuild();
  EXPECT_EQ(built.changed, 2u);
  EXPECT_EQ(built.reused, 0u);
  EXPECT_EQ(built.metadata.document_count, 2u);
  EXPECT_EQ(slurp(dir() / "postings/0000000000000000.json"), "{\n  \"trigrams\": [\n    \"xyz\"\n  ]\n}");
  auto lookup = slurp(dir() / "lookup.json");
  EXPECT_NE(lookup.find("\"path\": \"a\",\n      \"contentHash\": "), std::string::npos) << lookup;
  EXPECT_NE(lookup.find("\"languageHint\": null,\n      \"postingsFile\": \"0000000000000000.json\""), std::string::npos);
  auto manifest = slurp(dir() / "manifest.json");
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(manifest.rfind("{\n  \"indexVersion\": \"kelvo-search-v2\",\n  \"workspaceKey\": \"" + workspace_key(root()) +
                               "\",\n  \"workspaceRoot\": ",
                           0),
            0u)
      << manifest;
  EXPECT_NE(manifest.find("\"lookupFile\": \"lookup.json\",\n  \"postingsDir\": \"postings\"\n}"), std::string::npos);

  auto loaded = load();
  ASSERT_TRUE(loaded);
  auto& [index, metadata] = *loaded;
  EXPECT_EQ(metadata, built.metadata);
  EXPECT_EQ(index.documents, SearchIndex::build(root(), SearchRequest{}).documents);
  EXPECT_EQ(index.postings, SearchIndex::build(root(), SearchRequest{}).postings);
  EXPECT_FALSE(index.has_stale_documents());
}

// The index also lists the texts holding the long s or the Kelvin sign: the
// lookup keeps their ids, so that a loaded index finds them for "s" and "k"
// without case as a built one does; the postings and the size hold the
// trigrams alone.
TEST_F(Store, FoldedCaseTextsLoadAsBuilt) {
  write("a", "xyz\xC5\xBF");
  write("b", "class token\n");
  write("c", "cla\xC5\xBF\xC5\xBF \xE2\x84\xAAoken\n");
  auto built = rebuild();
  EXPECT_EQ(slurp(dir() / "postings/0000000000000000.json"), "{\n  \"trigrams\": [\n    \"xyz\"\n  ]\n}");
  // Ids follow path order: "a" is 0 and "c" is 2, while "b" is plain ASCII and stays off the list.
  EXPECT_NE(slurp(dir() / "lookup.json").find("\"foldedCaseDocuments\": [\n    0,\n    2\n  ]\n}"),
            std::string::npos);
  auto fresh = SearchIndex::build(root(), SearchRequest{});
  EXPECT_EQ(fresh.estimated_bytes, built.metadata.index_bytes);
  std::uint64_t trigram_bytes = 0;
  for (const auto& [trigram, ids] : fresh.postings) {
    // A trigram costs 3 bytes plus 8 for each document id, so one found in two documents adds 19.
    // The folded-case entry must not count.
    if (trigram.code() != kFoldedCaseCode) trigram_bytes += 8 * ids.size() + 3;
  }
  EXPECT_EQ(built.metadata.index_bytes, 3u * 49 + trigram_bytes);

  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.postings, fresh.postings);
  for (const char* query : {"class token", "CLASS"}) {
    auto compiled = CompiledQuery::compile(SearchRequest{.query = query});
    auto candidates = loaded->first.candidate_file_ids(compiled);
    ASSERT_TRUE(candidates) << query;
    EXPECT_EQ(candidates, fresh.candidate_file_ids(compiled)) << query;
    // Document 2 spells the words only with the long s and the Kelvin sign, so it is the one lost
    // if the list is not loaded. The binary search needs the ids in ascending order.
    EXPECT_TRUE(std::binary_search(candidates->begin(), candidates->end(), 2u)) << query;
  }

  // A lookup without the list (none held, or written before it) loads with none.
  std::string lookup = slurp(dir() / "lookup.json");
  auto list = lookup.find(",\n  \"foldedCaseDocuments\"");
  put(dir() / "lookup.json", lookup.substr(0, list) + "\n}");
  loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.postings.count(Trigram::from_code(kFoldedCaseCode)), 0u);
  // Ids no document has are not candidates.
  put(dir() / "lookup.json", lookup.substr(0, list) + ",\n  \"foldedCaseDocuments\": [2, 7]\n}");
  loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.postings.at(Trigram::from_code(kFoldedCaseCode)), (PostingSet{2}));
}

TEST_F(Store, ReusesUnchangedPostings) {
  write("b.txt", "beta\n");
  write("c.txt", "gamma\n");
  rebuild();
  auto again = rebuild();
  EXPECT_EQ(again.changed, 0u);
  EXPECT_EQ(again.reused, 2u);
  write("c.txt", "gamms\n");  // same size, other content
  auto edited = rebuild();
  // Only c.txt counts as changed: b.txt kept both its content and its id.
  EXPECT_EQ(edited.changed, 1u);
  EXPECT_EQ(edited.reused, 1u);
  // A file sorting first shifts every id: every posting file is written anew.
  write("a.txt", "alpha\n");
  auto shifted = rebuild();
  EXPECT_EQ(shifted.changed, 3u);
  EXPECT_EQ(shifted.reused, 0u);
  // c.txt moved from id 1 to id 2, and "mms" comes from its edited text "gamms".
  EXPECT_NE(slurp(dir() / "postings/0000000000000002.json").find("mms"), std::string::npos);
  fs::remove(dir() / "lookup.json");
  // Without the old lookup nothing can be reused, though the posting files are still there.
  EXPECT_EQ(rebuild().changed, 3u);
  // Leftovers go; a folder among the postings fails before the lookup is written.
  put(dir() / "postings/leftover.json", "{}");
  rebuild();
  EXPECT_FALSE(fs::exists(dir() / "postings/leftover.json"));
  fs::create_directories(dir() / "postings/sub");
  try {
    rebuild();
    FAIL();
  } catch (const SearchError& e) {
    EXPECT_EQ(e.kind(), SearchErrorKind::Io);
  }
  // Both files existed before the failed rebuild. Their absence makes the load below report no
  // index instead of pairing an old lookup with new postings.
  EXPECT_FALSE(fs::exists(dir() / "lookup.json"));
  EXPECT_FALSE(fs::exists(dir() / "manifest.json"));
  EXPECT_FALSE(load());
}

TEST_F(Store, EmptyWorkspaceClearsOldPostings) {
  write("a.txt", "alpha\n");
  rebuild();
  fs::remove(root() / "a.txt");
  auto built = rebuild();
  EXPECT_EQ(built.metadata.document_count, 0u);
  EXPECT_TRUE(fs::is_empty(dir() / "postings"));
  EXPECT_EQ(slurp(dir() / "lookup.json"), "{\n  \"documents\": []\n}");
}

TEST_F(Store, LoadRefusals) {
  EXPECT_FALSE(load());  // no manifest
  write("a.txt", "alpha\n");
  rebuild();
  std::string manifest = slurp(dir() / "manifest.json");
  // Each edit starts from the saved manifest, so edits do not add up. The text to replace must
  // occur in it, or replace throws.
  auto with = [&](std::string from, std::string to) {
    std::string text = manifest;
    text.replace(text.find(from), from.size(), to);
    put(dir() / "manifest.json", text);
  };
  with("kelvo-search-v2", "kelvo-search-v1");
  EXPECT_FALSE(load());
  with(workspace_key(root()), "0000000000000000");
  EXPECT_FALSE(load());
  // Unknown fields are accepted, unlike another version or key, which give no index, and a missing
  // field, which throws.
  with("\"indexVersion\"", "\"extra\": 1,\n  \"indexVersion\"");
  EXPECT_TRUE(load());
  with(",\n  \"postingsDir\": \"postings\"", "");
  EXPECT_EQ(load_error(), SearchErrorKind::Store);
  try {
    load();
  } catch (const SearchError& e) {
    EXPECT_EQ(std::string(e.what()), "missing field `postingsDir`");
  }
  // The manifest is made whole again so that the next failures come from the postings and the
  // lookup.
  put(dir() / "manifest.json", manifest);
  fs::remove(dir() / "postings/0000000000000000.json");
  EXPECT_EQ(load_error(), SearchErrorKind::Io);
  // Only entries of exactly three bytes load: "abc" and the one with the control character. "ab"
  // is too short, "abcd" too long, and the three accented letters take six bytes.
  put(dir() / "postings/0000000000000000.json", "{\"trigrams\": [\"abc\", \"ab\", \"\xc3\xa9\xc3\xa9\xc3\xa9\", \"a\\u0001b\", \"abcd\"]}");
  auto loaded = load();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->first.postings.size(), 2u);
  // The literal is split because "\x01b" would be read as one hexadecimal escape that takes in the
  // b.
  EXPECT_TRUE(loaded->first.postings.count(*Trigram::from_window(std::string("a\x01" "b", 3))));
  put(dir() / "lookup.json", "{\"documents\": [{\"id\": \"0\"}]}");
  EXPECT_EQ(load_error(), SearchErrorKind::Store);
}

TEST_F(Store, StalePostingsKeepNonUtf8Names) {
  fs::create_directories(dir() / "postings");
  put(dir() / "postings/keep.json", "{}");
  put(dir() / "postings/drop.json", "{}");
  // The byte 0xff is not valid UTF-8. Such a file stays although no document names it, while
  // drop.json goes.
  put(dir() / std::string("postings/\xff.json"), "{}");
  StoredDocument keep;
  keep.postings_file = "keep.json";
  remove_stale_postings(dir(), {keep});
  EXPECT_TRUE(fs::exists(dir() / "postings/keep.json"));
  EXPECT_FALSE(fs::exists(dir() / "postings/drop.json"));
  EXPECT_TRUE(fs::exists(dir() / std::string("postings/\xff.json")));
  // A missing store folder is neither an error nor created.
  remove_stale_postings(scratch() / "nowhere", {});
  EXPECT_FALSE(fs::exists(scratch() / "nowhere"));
}

}  // namespace
}  // namespace kelvo_search::store
