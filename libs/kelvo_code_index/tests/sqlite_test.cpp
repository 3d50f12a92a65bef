#include "kelvo_code_index/sqlite.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kelvo_base/sha256.hpp"
#include "kelvo_base/testing/errors.hpp"
#include "kelvo_base/testing/scratch.hpp"
#include "kelvo_code_index/sqlite_embeddings.hpp"
#include "kelvo_code_index/sqlite_schema.hpp"
#include "kelvo_code_index/term_index.hpp"

namespace kelvo_code_index {
namespace {

namespace fs = std::filesystem;
using kelvo_api::code_index::CodeIndexStatus;
using kelvo_api::code_index::IndexGeneration;
using kelvo_base::testing::error_of;

// Each stored chunk, then each file of the manifest, as one line: what two
// stores must agree on.
std::vector<std::string> chunks_and_files_of(SqliteCodeIndexStore& store) {
  std::vector<std::string> out;
  for (const auto& stored : store.list_chunks()) {
    out.push_back(stored.chunk.chunk_hash + " " + stored.chunk.path + " " + stored.chunk.content_hash);
  }
  for (const auto& entry : store.with_conn([](SQLite::Database& db) { return load_file_manifest(db); })) {
    out.push_back(entry.path.string() + " " + entry.content_hash);
  }
  return out;
}

TEST(CodeIndexNames, KeysPathsAndIds) {
  EXPECT_EQ(generation_id("abc"), "gen-abc");
  EXPECT_EQ(generation_id(kelvo_base::hex_sha256("x")), "gen-" + kelvo_base::hex_sha256("x").substr(0, 16));
  EXPECT_EQ(workspace_key("/w"), kelvo_base::hex_sha256("/w"));
  EXPECT_NE(workspace_key("/w"), workspace_key("/w/"));
  EXPECT_EQ(default_store_path("/base", "/w"), fs::path("/base") / kelvo_base::hex_sha256("/w") / "code-index.sqlite3");
  EXPECT_EQ(path_to_string("a/./b"), "a/b");
  EXPECT_EQ(path_to_string("./a"), "./a");
  EXPECT_EQ(path_to_string("a//b"), "a/b");
  EXPECT_EQ(tokenize("Main parse-main.RS ünï"), (std::set<std::string>{"main", "n", "parse", "rs"}));
  EXPECT_EQ(status_from_str("indexing"), CodeIndexStatus::Missing);
  EXPECT_EQ(status_from_str("ready"), CodeIndexStatus::Ready);
  auto vector = fake_embedding("abc");
  ASSERT_EQ(vector.size(), 16u);
  std::string digest = kelvo_base::hex_sha256("abc");
  EXPECT_FLOAT_EQ(vector[0], static_cast<float>((digest[0] + digest[1] + digest[2] + digest[3]) % 1000) / 1000.0f);
  EXPECT_EQ(fake_embedding("abc"), vector);
}

class Store : public ::testing::Test {
 protected:
  Store() : home_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(root());
    store_ = SqliteCodeIndexStore::open(dir_.path() / "db/nested/code-index.sqlite3");
  }
  fs::path root() const { return dir_.path() / "ws"; }
  void write(const fs::path& relative, const std::string& text) {
    fs::create_directories((root() / relative).parent_path());
    std::ofstream(root() / relative, std::ios::binary) << text;
  }
  template <class T>
  T scalar(const std::string& sql) {
    return store_->with_conn([&](SQLite::Database& db) { return db.execAndGet(sql).getInt64(); });
  }
  std::vector<std::string> hit_paths(const std::string& query, std::size_t limit = 5) {
    auto response = store_->search(CodeIndexSearchRequest{"q1", query, root().string(), limit});
    std::vector<std::string> out;
    for (const auto& hit : response.results) out.push_back(hit.chunk.path + "@" + std::to_string(hit.score));
    return out;
  }
  kelvo_base::testing::TempDir dir_;
  kelvo_base::testing::ScopedEnv home_;
  std::shared_ptr<SqliteCodeIndexStore> store_;
};

TEST_F(Store, SchemaAndGenerations) {
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 4);
  auto placeholder = store_->status("/some/where");
  EXPECT_EQ(placeholder.id, "missing");
  EXPECT_EQ(placeholder.status, CodeIndexStatus::Missing);
  EXPECT_EQ(placeholder.workspace_root, "/some/where");
  EXPECT_EQ(placeholder.stale_reason, "code index has not been built");
  EXPECT_EQ(placeholder.config_hash, "local-code-index-v1");
  EXPECT_EQ(error_of([&] { store_->search(CodeIndexSearchRequest{"q", "---", "", 5}); }),
            "code index search requested before generation exists");

  IndexGeneration first;
  first.id = "gen-1";
  first.status = CodeIndexStatus::Ready;
  first.workspace_root = "/w";
  first.config_hash = "c";
  first.created_at = kelvo_base::parse_rfc3339("2026-01-02T03:04:05.5Z");
  IndexGeneration second = first;
  second.id = "gen-2";
  second.root_hash = "abc";
  second.updated_at = kelvo_base::parse_rfc3339("2026-01-02T03:04:06Z");
  store_->with_conn([&](SQLite::Database& db) {
    save_generation(db, first);
    save_generation(db, second);
  });
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM generations"), 1);
  EXPECT_EQ(store_->status("/elsewhere"), second);
  store_->with_conn([&](SQLite::Database& db) {
    EXPECT_EQ(db.execAndGet("SELECT created_at FROM generations").getString(), "2026-01-02T03:04:05.5Z");
    db.exec("INSERT INTO generations VALUES ('gen-3', 'indexing', '/w', NULL, 'c', 0, 0, 0, 0, 0, "
            "'2027-01-01T00:00:00Z', NULL, NULL)");
  });
  auto newest = store_->status("/w");
  EXPECT_EQ(newest.id, "gen-3");
  EXPECT_EQ(newest.status, CodeIndexStatus::Missing);
  // A reopened file keeps its rows.
  auto again = SqliteCodeIndexStore::open(store_->path());
  EXPECT_EQ(again->status("/w").id, "gen-3");
}

TEST_F(Store, RebuildCountsAndCaches) {
  write("src/main.rs", "fn main() {}\n");
  write("src/lib.rs", "pub fn parse() {}\n");
  write("dup.rs", "fn main() {}\n");
  auto first = store_->rebuild_workspace(root());
  EXPECT_EQ(first.changed_files, 3u);
  EXPECT_EQ(first.removed_files, 0u);
  EXPECT_EQ(first.unchanged_files, 0u);
  const auto& g = first.generation;
  EXPECT_EQ(g.status, CodeIndexStatus::Ready);
  EXPECT_EQ(g.id, "gen-" + g.root_hash->substr(0, 16));
  EXPECT_EQ(g.workspace_root, fs::canonical(root()).string());
  EXPECT_EQ(g.stats.file_count, 3u);
  EXPECT_EQ(g.stats.chunk_count, 3u);
  // The same text in two files is embedded once.
  EXPECT_EQ(g.stats.embedded_chunk_count, 2u);
  EXPECT_EQ(g.stats.cached_embedding_count, 1u);
  EXPECT_GT(g.stats.index_bytes, 0u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM embedding_cache"), 2);
  EXPECT_EQ(store_->status("/x"), g);

  auto second = store_->rebuild_workspace(root());
  EXPECT_EQ(second.unchanged_files, 3u);
  EXPECT_EQ(second.changed_files, 0u);
  EXPECT_EQ(second.generation.id, g.id);
  EXPECT_EQ(second.generation.stats.cached_embedding_count, 3u);

  fs::remove(root() / "dup.rs");
  auto third = store_->rebuild_workspace(root());
  EXPECT_EQ(third.removed_files, 1u);
  EXPECT_NE(third.generation.id, g.id);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM chunks WHERE path = 'dup.rs'"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_manifest"), 2);
  auto listed = store_->list_chunks();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].chunk.path, "src/lib.rs");
  EXPECT_EQ(listed[0].embedding.provider, "fake-code-index");
  EXPECT_EQ(listed[0].embedding.dimensions, 16u);
  EXPECT_EQ(listed[0].embedding.vector, fake_embedding(listed[0].chunk.content_hash));
}

// A rebuild re-cuts only the files that changed; after any series of edits,
// renames and deletions the store holds what a rebuild from nothing holds,
// and the tracked Merkle tree is the one a full walk builds.
TEST_F(Store, IncrementalRebuildsEqualAFullRebuild) {
  write("src/main.rs", "fn main() {}\nfn helper() {}\n");
  write("src/lib.rs", "pub fn parse() {}\n");
  write("docs/a.md", "# a\n");
  write("keep.rs", "fn keep() {}\n");
  const std::vector<std::function<void()>> steps = {
      [] {},
      // Same size, within the clock's grain of the last write.
      [&] { write("src/lib.rs", "pub fn parsf() {}\n"); },
      [&] { fs::rename(root() / "docs/a.md", root() / "docs/b.md"); },
      [&] { fs::remove(root() / "src/main.rs"); },
      [&] {
        write("src/new/deep.rs", "fn deep() {}\n");
        write("keep.rs", "fn keep() {}\nfn more() {}\n");
      },
      // Contents only, at two depths: the tracked tree is patched.
      [&] {
        write("src/new/deep.rs", "fn deep() { keep(); }\n");
        write("keep.rs", "fn kept() {}\n");
      },
      // Another handle stores a generation between two of this one's: what
      // this handle remembers of the manifest no longer holds.
      [&] {
        write("keep.rs", "fn other() {}\nfn handle() {}\n");
        SqliteCodeIndexStore::open(dir_.path() / "db/nested/code-index.sqlite3")->rebuild_workspace(root());
        write("keep.rs", "fn kept() {}\n");
      },
      // Many files at once: the search cache is merged, not spliced.
      [&] {
        for (int i = 0; i < 70; ++i) write("many/f" + std::to_string(i) + ".rs", "fn many() {}\nfn helper() {}\n");
      },
      // Names whose byte order is not their path order ("src-a.rs" before
      // "src/", which comes first by component), and one not UTF-8, which
      // gets no rows, made and removed.
      [&] {
        write("src-a.rs", "fn dash() {}\n");
        write("src/new/zz.rs", "fn zz() {}\n");
      },
      [&] {
        write("bad\xff.rs", "fn bad() {}\n");
        fs::remove(root() / "src-a.rs");
      },
      [&] {
        fs::remove(root() / "bad\xff.rs");
        write("src-a.rs", "fn dash() { zz(); }\n");
      },
      [&] { fs::remove_all(root() / "src"); },
  };
  const auto manifest_of = [](SqliteCodeIndexStore& store) {
    return store.with_conn([](SQLite::Database& db) { return load_file_manifest(db); });
  };
  int step = 0;
  for (const auto& change : steps) {
    change();
    const std::vector<FileManifestEntry> before = manifest_of(*store_);
    auto incremental = store_->rebuild_workspace(root());
    EXPECT_EQ(*workspace_merkle_tracker(root())->update(), build_workspace_merkle(root())) << "step " << step;
    // What the rebuild counts as changed and removed, against the manifests
    // stored before and after it.
    std::map<fs::path, std::string> was;
    for (const auto& entry : before) was[entry.path] = entry.content_hash;
    std::uint64_t changed = 0;
    for (const auto& entry : manifest_of(*store_)) {
      auto found = was.find(entry.path);
      if (found == was.end() || found->second != entry.content_hash) ++changed;
      if (found != was.end()) was.erase(found);
    }
    if (step > 0) {
      EXPECT_EQ(incremental.changed_files, changed) << "step " << step;
      EXPECT_EQ(incremental.removed_files, was.size()) << "step " << step;
    }
    auto fresh = SqliteCodeIndexStore::open(dir_.path() / ("fresh-" + std::to_string(step)) / "code-index.sqlite3");
    auto full = fresh->rebuild_workspace(root());
    EXPECT_EQ(incremental.generation.root_hash, full.generation.root_hash) << "step " << step;
    EXPECT_EQ(incremental.generation.id, full.generation.id) << "step " << step;
    EXPECT_EQ(incremental.generation.stats.file_count, full.generation.stats.file_count) << "step " << step;
    EXPECT_EQ(incremental.generation.stats.chunk_count, full.generation.stats.chunk_count) << "step " << step;
    EXPECT_EQ(incremental.generation.stats.embedded_chunk_count + incremental.generation.stats.cached_embedding_count,
              incremental.generation.stats.chunk_count);
    auto chunks_of = [](SqliteCodeIndexStore& store) {
      std::vector<std::string> out;
      for (const auto& stored : store.list_chunks()) {
        out.push_back(stored.chunk.chunk_hash + " " + stored.chunk.path + " " + stored.chunk.content_hash);
      }
      return out;
    };
    EXPECT_EQ(chunks_of(*store_), chunks_of(*fresh)) << "step " << step;
    EXPECT_EQ(manifest_of(*store_), manifest_of(*fresh)) << "step " << step;
    // The search cache kept from the step before was brought up to date too.
    auto hits_of = [&](SqliteCodeIndexStore& store) {
      std::vector<std::string> out;
      for (const char* query : {"fn keep deep parse parsf helper rs", "keep", "kept", "deep", "parse", "parsf", "helper",
                                "main", "other", "handle", "more", "rs", "md"}) {
        out.push_back(query);
        for (const auto& hit : store.search(CodeIndexSearchRequest{"q", query, "", 20}).results) {
          out.push_back(hit.chunk.chunk_hash + "@" + std::to_string(hit.score));
        }
      }
      return out;
    };
    EXPECT_EQ(hits_of(*store_), hits_of(*fresh)) << "step " << step;
    ++step;
  }
}

// A rebuild from nothing that takes the files a batch at a time stores the
// rows and the term file that one taking them all at once does.
TEST_F(Store, ABatchedRebuildFromNothingStoresWhatOneBatchDoes) {
  for (int i = 0; i < 9; ++i) {
    write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".rs",
          "fn shared_name() {}\nfn only_" + std::to_string(i) + "() {}\n");
  }
  write("b.rs", "fn b_file() { shared_name(); }\n");
  write("a/z.md", "# notes on shared_name\n");
  // Not named in any row; the batches of a large tree are taken from the
  // record of the files, which holds it.
  write("d1/bad\xff.rs", "fn unnamed() {}\n");
  const auto rows_of = [](SqliteCodeIndexStore& store) {
    std::vector<std::string> out = chunks_and_files_of(store);
    // In the order they went in, as the file holds them.
    store.with_conn([&](SQLite::Database& db) {
      for (const char* sql : {"SELECT rowid || ' ' || path || ' ' || path_hash || ' ' || size FROM file_manifest",
                              "SELECT rowid || ' ' || chunk_hash || ' ' || start_byte FROM chunks"}) {
        SQLite::Statement rows(db, sql);
        while (rows.executeStep()) out.push_back(rows.getColumn(0).getString());
      }
    });
    return out;
  };
  const auto hits_of = [](SqliteCodeIndexStore& store) {
    std::vector<std::string> out;
    for (const char* query : {"shared_name", "only", "only_4", "b_file", "notes", "rs", "md", "fn d1"}) {
      out.push_back(query);
      for (const auto& hit : store.search(CodeIndexSearchRequest{"q", query, "", 50}).results) {
        out.push_back(hit.chunk.chunk_hash + "@" + std::to_string(hit.score));
      }
    }
    return out;
  };
  const auto bytes_of = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Trackers that trust a file at once, so that every record says each is
  // settled, however soon after its writing it is walked.
  for (const fs::path& spelling : {root(), root() / ".", root() / "./.", root() / "././."}) {
    workspace_merkle_tracker(spelling, std::chrono::nanoseconds(0));
  }
  // The first rebuild in this process walks into the record as it goes.
  const RebuildStats whole = store_->rebuild_workspace(root());
  const fs::path whole_terms = term_index_path(dir_.path() / "db/nested/code-index.sqlite3");
  const std::string whole_record = bytes_of(file_record_path(dir_.path() / "db/nested/code-index.sqlite3"));
  ASSERT_FALSE(whole_record.empty());
  struct Sizes {
    ~Sizes() {
      set_rebuild_batch_files_for_testing(0);
      set_walk_run_bytes_for_testing(0);
    }
  } sizes;
  // Batches from a tree (the tracker has walked), then from a first walk's
  // record (another spelling of the root has a tracker of its own), sorted
  // in runs of one leaf and of a few.
  struct Case {
    std::size_t batch;
    fs::path root;
    std::size_t run_bytes;
  };
  for (const Case& at : {Case{1, root(), 0}, Case{4, root(), 0}, Case{4, root() / ".", 1},
                         Case{1, root() / "./.", 600}}) {
    SCOPED_TRACE(at.batch);
    SCOPED_TRACE(at.root);
    set_rebuild_batch_files_for_testing(at.batch);
    set_walk_run_bytes_for_testing(at.run_bytes);
    const fs::path path = dir_.path() / ("batched-" + std::to_string(at.batch) + "-" + std::to_string(at.run_bytes)) /
                          "code-index.sqlite3";
    auto batched = SqliteCodeIndexStore::open(path);
    const RebuildStats got = batched->rebuild_workspace(at.root);
    set_rebuild_batch_files_for_testing(0);
    set_walk_run_bytes_for_testing(0);
    EXPECT_EQ(got.changed_files, whole.changed_files);
    EXPECT_EQ(got.generation.stats.file_count, whole.generation.stats.file_count);
    // The record of the files, byte for byte, however it was written.
    EXPECT_EQ(bytes_of(file_record_path(path)), whole_record);
    EXPECT_EQ(got.generation.id, whole.generation.id);
    EXPECT_EQ(got.generation.stats.chunk_count, whole.generation.stats.chunk_count);
    EXPECT_EQ(got.generation.stats.embedded_chunk_count, whole.generation.stats.embedded_chunk_count);
    EXPECT_EQ(rows_of(*batched), rows_of(*store_));
    // The term file was written by the rebuild, as large as the other (their
    // keys differ only in the creation time).
    ASSERT_TRUE(fs::exists(term_index_path(path)));
    EXPECT_EQ(fs::file_size(term_index_path(path)), fs::file_size(whole_terms));
    EXPECT_EQ(hits_of(*batched), hits_of(*store_));
    EXPECT_EQ(hits_of(*SqliteCodeIndexStore::open(path)), hits_of(*store_));
    // Nothing of the batches nor of the walk's runs is left beside the store.
    for (const auto& entry : fs::directory_iterator(path.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find("piece"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("walk"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find("tmp"), std::string::npos) << entry.path();
    }
  }
  {
    // A first walk whose record cannot take its name (a folder holds it)
    // stores the same all the same, the tracker walking again.
    SCOPED_TRACE("record not written");
    const fs::path path = dir_.path() / "unrecorded" / "code-index.sqlite3";
    fs::create_directories(file_record_path(path));
    auto unrecorded = SqliteCodeIndexStore::open(path);
    set_rebuild_batch_files_for_testing(4);
    const RebuildStats got = unrecorded->rebuild_workspace(root() / "././.");
    set_rebuild_batch_files_for_testing(0);
    EXPECT_EQ(got.generation.id, whole.generation.id);
    EXPECT_EQ(got.changed_files, whole.changed_files);
    EXPECT_EQ(rows_of(*unrecorded), rows_of(*store_));
    EXPECT_EQ(hits_of(*unrecorded), hits_of(*store_));
    EXPECT_EQ(unrecorded->rebuild_workspace(root() / "././.").unchanged_files, whole.changed_files);
  }
}

TEST_F(Store, EmptyWorkspaceAndFailedRebuildKeepsTheOldIndex) {
  auto empty = store_->rebuild_workspace(root());
  EXPECT_EQ(empty.generation.stats.file_count, 0u);
  EXPECT_EQ(empty.generation.id, generation_id(hash_node("dir", "", {})));

  write("a.rs", "fn a() {}\n");
  auto built = store_->rebuild_workspace(root());
  // A broken cache row makes the next rebuild fail midway: nothing changes.
  write("b.rs", "fn b() {}\n");
  std::string b_hash = kelvo_base::hex_sha256("fn b() {}\n");
  store_->with_conn([&](SQLite::Database& db) {
    SQLite::Statement insert(db, "INSERT INTO embedding_cache VALUES (?1, 'not json', 'p', 'm', 1)");
    insert.bind(1, b_hash);
    insert.exec();
  });
  EXPECT_NE(error_of([&] { store_->rebuild_workspace(root()); }), "");
  EXPECT_EQ(store_->status("/x"), built.generation);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM file_manifest"), 1);
  // The failure was an ordinary error: the store still works.
  EXPECT_EQ(store_->list_chunks().size(), 1u);
}

TEST_F(Store, SearchRanksAndChecksProofs) {
  write("src/main.rs", "fn main() {}\nfn parse() {}\n");
  write("b.rs", "fn main_loop() {}\n");
  write("a.rs", "fn main_entry() {}\n");
  store_->rebuild_workspace(root());
  EXPECT_EQ(hit_paths("Main"), (std::vector<std::string>{"a.rs@1.000000", "b.rs@1.000000", "src/main.rs@1.000000",
                                                          "src/main.rs@1.000000"}));
  EXPECT_EQ(hit_paths("main parse"), (std::vector<std::string>{"src/main.rs@1.000000", "a.rs@0.500000",
                                                                "b.rs@0.500000", "src/main.rs@0.500000"}));
  EXPECT_EQ(hit_paths("in", 1), std::vector<std::string>{"a.rs@1.000000"});
  EXPECT_TRUE(hit_paths("--- ...").empty());
  EXPECT_TRUE(hit_paths("main", 0).empty());

  auto response = store_->search(CodeIndexSearchRequest{"t:u", "entry", "", 5});
  ASSERT_EQ(response.results.size(), 1u);
  const auto& hit = response.results[0];
  EXPECT_EQ(hit.query_id, "t:u");
  EXPECT_TRUE(hit.proof_verified);
  EXPECT_EQ(hit.proof.generation_id, response.generation.id);
  EXPECT_EQ(hit.proof.workspace_root_hash, *response.generation.root_hash);
  EXPECT_EQ(hit.proof.content_hash, hit.chunk.content_hash);
  EXPECT_FALSE(hit.snippet);

  // Edited since the build: the proof no longer holds and the hit is dropped.
  write("a.rs", "fn main_entry() { changed }\n");
  response = store_->search(CodeIndexSearchRequest{"t:u", "entry", "", 5});
  EXPECT_TRUE(response.results.empty());
  ASSERT_EQ(response.dropped_results.size(), 1u);
  EXPECT_EQ(response.dropped_results[0].reason, "content proof failed");
  EXPECT_EQ(response.dropped_results[0].query_id, "t:u");
}

// Equal scores go in path order component by component ("a/b.rs" first,
// though its bytes sort last), and hits whose proofs fail give way to the
// next ones, however far down they lie.
TEST_F(Store, SearchOrdersTiesByPathAndSkipsFailedProofs) {
  write("a-b.rs", "fn entry_dash() {}\n");
  write("a.rs", "fn entry_dot() {}\n");
  write("a/b.rs", "fn entry_slash() {}\n");
  for (int i = 0; i < 20; ++i) write("f" + std::to_string(100 + i) + ".rs", "fn late_entry() {}\n");
  store_->rebuild_workspace(root());
  EXPECT_EQ(hit_paths("entry", 3),
            (std::vector<std::string>{"a/b.rs@1.000000", "a-b.rs@1.000000", "a.rs@1.000000"}));
  EXPECT_EQ(hit_paths("slash dash entry", 2), (std::vector<std::string>{"a/b.rs@0.666667", "a-b.rs@0.666667"}));

  for (const char* edited : {"a/b.rs", "a-b.rs", "a.rs"}) write(edited, "changed\n");
  for (int i = 0; i < 17; ++i) write("f" + std::to_string(100 + i) + ".rs", "changed\n");
  auto response = store_->search(CodeIndexSearchRequest{"q", "entry", "", 2});
  std::vector<std::string> paths;
  for (const auto& hit : response.results) paths.push_back(hit.chunk.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"f117.rs", "f118.rs"}));
  EXPECT_EQ(response.dropped_results.size(), 20u);
}

// Code without a declaration word ("int f()") has no symbol hint: its
// identifiers are found through the chunk's stored terms, whole or in part,
// and a line appended and rebuilt is found too.
TEST_F(Store, SearchFindsIdentifiersOfTheText) {
  for (int i = 1; i <= 5; ++i) {
    write("f" + std::to_string(i) + ".c", "int function_" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  }
  store_->rebuild_workspace(root());
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"function_3", {"f3.c@1.000000"}},
      {"FUNCTION", {"f1.c@1.000000", "f2.c@1.000000", "f3.c@1.000000", "f4.c@1.000000", "f5.c@1.000000"}},
      {"return 3", {"f3.c@1.000000", "f1.c@0.500000", "f2.c@0.500000", "f4.c@0.500000", "f5.c@0.500000"}},
      {"unction_4 nothing_here", {"f4.c@0.500000"}},
      {"return; }", {"f1.c@1.000000", "f2.c@1.000000", "f3.c@1.000000", "f4.c@1.000000", "f5.c@1.000000"}},
      {"absent_name", {}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(hit_paths(query), expected) << query;

  write("f2.c", "int function_2() { return 2; }\nint appended_ident = 7;\n");
  store_->rebuild_workspace(root());
  EXPECT_EQ(hit_paths("appended_ident"), std::vector<std::string>{"f2.c@1.000000"});
  EXPECT_EQ(hit_paths("function_3"), std::vector<std::string>{"f3.c@1.000000"});
  // The rebuild after one edit wrote only a delta over the whole term file.
  // A fresh handle reads the terms back from the term files; a term file cut
  // short, overwritten or gone is made again, whole, from the rows.
  const fs::path file = dir_.path() / "db/nested/code-index.sqlite3";
  EXPECT_TRUE(fs::exists(term_delta_path(file)));
  const auto cut = [](const fs::path& at) { fs::resize_file(at, fs::file_size(at) - 8); };
  const std::vector<std::pair<std::string, std::function<void()>>> damages = {
      {"as stored", [] {}},
      {"delta cut short", [&] { cut(term_delta_path(file)); }},
      {"cut short", [&] { cut(term_index_path(file)); }},
      {"overwritten",
       [&] {
         std::ofstream(term_index_path(file), std::ios::binary) << std::string(fs::file_size(term_index_path(file)), '\x01');
       }},
      {"gone", [&] { fs::remove(term_index_path(file)); }},
  };
  for (const auto& [name, damage] : damages) {
    damage();
    store_ = SqliteCodeIndexStore::open(file);
    EXPECT_EQ(hit_paths("appended_ident"), std::vector<std::string>{"f2.c@1.000000"}) << name;
    EXPECT_EQ(hit_paths("return 3", 2), (std::vector<std::string>{"f3.c@1.000000", "f1.c@0.500000"})) << name;
    EXPECT_TRUE(fs::exists(term_index_path(file))) << name;
    EXPECT_EQ(fs::exists(term_delta_path(file)), name == "as stored") << name;
  }
  // Cut short while this handle holds it mapped (by another program: the
  // store only ever renames a new file into place): no lost page is read,
  // the answers stay, and the file is made again.
  EXPECT_EQ(hit_paths("appended_ident"), std::vector<std::string>{"f2.c@1.000000"});
  fs::resize_file(term_index_path(file), 0);
  EXPECT_EQ(hit_paths("appended_ident"), std::vector<std::string>{"f2.c@1.000000"});
  EXPECT_EQ(hit_paths("return 3", 2), (std::vector<std::string>{"f3.c@1.000000", "f1.c@0.500000"}));
  EXPECT_GT(fs::file_size(term_index_path(file)), 0u);
  // Written over while mapped, then rebuilt with nothing changed (the delta
  // goes over the whole index this handle holds): still the same answers.
  std::ofstream(term_index_path(file), std::ios::binary) << std::string(fs::file_size(term_index_path(file)), '\x01');
  store_->rebuild_workspace(root());
  EXPECT_EQ(hit_paths("appended_ident"), std::vector<std::string>{"f2.c@1.000000"});
  EXPECT_EQ(hit_paths("return 3", 2), (std::vector<std::string>{"f3.c@1.000000", "f1.c@0.500000"}));
  store_->rebuild_workspace(root());
  EXPECT_EQ(hit_paths("function_3"), std::vector<std::string>{"f3.c@1.000000"});
}

// Incremental rebuilds write a delta over the whole term file, and fold it
// in once it grows: after each, the answers (scores and the order of equal
// ones across the two) are those of a store built from nothing, through this
// handle and a fresh one.
TEST_F(Store, IncrementalRebuildsAnswerAsARebuildFromNothing) {
  const auto file_text = [](int i, int version) {
    return "int common_" + std::to_string(i % 7) + " = " + std::to_string(version) + ";\nint shared_word;\n";
  };
  for (int i = 0; i < 80; ++i) write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".c", file_text(i, 0));
  workspace_merkle_tracker(root(), std::chrono::nanoseconds(0));
  store_->rebuild_workspace(root());
  const fs::path file = dir_.path() / "db/nested/code-index.sqlite3";
  const std::vector<std::string> queries = {"shared_word", "common_3", "common shared", "f7", "d1 common_2 word"};
  struct Step {
    std::string name;
    std::function<void()> change;
    bool delta;  // whether a delta file is left
  };
  const std::vector<Step> steps = {
      {"three edited", [&] { for (int i : {5, 40, 79}) write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".c", file_text(i + 1, 1)); }, true},
      {"one removed, one added", [&] { fs::remove(root() / "d0/f3.c"); write("a/new.c", "int common_3;\nint shared_word;\n"); }, true},
      {"one edited twice", [&] { write("d2/f5.c", "int nothing;\n"); }, true},
      {"all edited", [&] { for (int i = 0; i < 80; ++i) write("d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".c", file_text(i, 2)); }, false},
      {"one edited after the fold", [&] { write("d1/f1.c", "int common_3;\n"); }, true},
  };
  int round = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    store_->rebuild_workspace(root());
    EXPECT_EQ(fs::exists(term_delta_path(file)), step.delta);
    auto scratch = SqliteCodeIndexStore::open(dir_.path() / ("scratch" + std::to_string(++round)) / "code-index.sqlite3");
    scratch->rebuild_workspace(root());
    auto fresh = SqliteCodeIndexStore::open(file);
    for (const auto& query : queries) {
      const auto answers = [&](SqliteCodeIndexStore& store) {
        std::vector<std::string> out;
        for (const auto& hit : store.search(CodeIndexSearchRequest{"q", query, "", 50}).results) {
          out.push_back(hit.chunk.path + "@" + std::to_string(hit.score));
        }
        return out;
      };
      const auto expected = answers(*scratch);
      EXPECT_FALSE(expected.empty()) << query;
      EXPECT_EQ(answers(*store_), expected) << query;
      EXPECT_EQ(answers(*fresh), expected) << query;
    }
  }
}

// A store written before chunks kept their terms (no "terms" column, format
// 0) is taken as it is, counts as outdated, and its next rebuild, though no
// file changed, cuts every file again.
TEST_F(Store, AnOlderStoreIsRebuiltWhole) {
  write("f.c", "int older_ident() { return 1; }\n");
  store_->rebuild_workspace(root());
  const fs::path file = dir_.path() / "db/nested/code-index.sqlite3";
  store_->with_conn([](SQLite::Database& db) {
    db.exec("ALTER TABLE chunks DROP COLUMN terms");
    db.exec("PRAGMA user_version = 0");
    return 0;
  });
  fs::remove(term_index_path(file));  // made by this build only
  store_ = SqliteCodeIndexStore::open(file);
  EXPECT_TRUE(store_->format_outdated());
  EXPECT_EQ(store_->status(root()).status, CodeIndexStatus::Ready);
  // Meanwhile its term file is made from the rows, the terms cut again from
  // the files' bytes where they still match the chunks.
  EXPECT_EQ(hit_paths("older_ident"), std::vector<std::string>{"f.c@1.000000"});
  write("f.c", "int older_ident() { return 2; }\n");
  fs::remove(term_index_path(file));
  store_ = SqliteCodeIndexStore::open(file);
  EXPECT_TRUE(hit_paths("older_ident").empty());
  store_->rebuild_workspace(root());
  EXPECT_FALSE(store_->format_outdated());
  EXPECT_EQ(hit_paths("older_ident"), std::vector<std::string>{"f.c@1.000000"});
  // A new store has nothing to misread: it is of the current format at once.
  auto fresh = SqliteCodeIndexStore::open(dir_.path() / "other/code-index.sqlite3");
  EXPECT_FALSE(fresh->format_outdated());
}

// A rebuild records what its tracker knows of the files: a tracker of a
// later process, seeded from it, reads only the files changed since, and
// gives the tree a full walk builds. A tracker with a picture of its own
// takes no seed.
TEST_F(Store, RebuildRecordsTheFilesForTheNextProcess) {
  write("a.c", "int a;\n");
  write("src/b.c", "int b;\n");
  write("src/c.c", "int c;\n");
  // Made here with no clock grain, so that the files just written count as
  // settled; the rebuild uses this tracker.
  workspace_merkle_tracker(root(), std::chrono::nanoseconds(0));
  store_->rebuild_workspace(root());
  std::uint64_t read = 0;
  {
    WorkspaceMerkleTracker unchanged(root(), std::chrono::nanoseconds(0));
    store_->seed_tracker(unchanged);
    EXPECT_EQ(*unchanged.update(&read), build_workspace_merkle(root()));
    EXPECT_EQ(read, 0u);
  }
  write("src/b.c", "int b = 2;\n");
  fs::remove(root() / "a.c");
  write("d.c", "int d;\n");

  WorkspaceMerkleTracker later(root(), std::chrono::nanoseconds(0));
  SqliteCodeIndexStore::open(dir_.path() / "db/nested/code-index.sqlite3")->seed_tracker(later);
  EXPECT_FALSE(later.fresh());
  EXPECT_EQ(*later.update(&read), build_workspace_merkle(root()));
  EXPECT_EQ(read, 2u);  // src/b.c and d.c

  WorkspaceMerkleTracker walked(root(), std::chrono::nanoseconds(0));
  walked.update();
  store_->seed_tracker(walked);
  EXPECT_EQ(walked.update(&read), walked.update());
  EXPECT_EQ(read, 0u);
  // A record that does not read whole is no record.
  std::ofstream(file_record_path(dir_.path() / "db/nested/code-index.sqlite3"), std::ios::binary) << "\x01\x02";
  WorkspaceMerkleTracker unseeded(root(), std::chrono::nanoseconds(0));
  store_->seed_tracker(unseeded);
  EXPECT_TRUE(unseeded.fresh());
}

// A rebuild that finds no file changed compares nothing and rewrites no
// record of the files, and stores what a full comparison would; the next
// change is found as ever.
TEST_F(Store, ARebuildWithNothingChangedRewritesNothing) {
  write("a.c", "int alpha_one;\n");
  write("src/b.c", "int beta_two;\n");
  workspace_merkle_tracker(root(), std::chrono::nanoseconds(0));
  const RebuildStats first = store_->rebuild_workspace(root());
  const fs::path record = file_record_path(dir_.path() / "db/nested/code-index.sqlite3");
  const auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(record.c_str(), &st), 0);
    return std::pair<ino_t, std::int64_t>(st.st_ino, st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec);
  };
  const auto written = identity();
  const std::vector<std::string> hits = hit_paths("beta_two");
  for (int round = 0; round < 2; ++round) {
    const RebuildStats again = store_->rebuild_workspace(root());
    EXPECT_EQ(again.changed_files, 0u);
    EXPECT_EQ(again.removed_files, 0u);
    EXPECT_EQ(again.unchanged_files, 2u);
    EXPECT_EQ(again.generation.root_hash, first.generation.root_hash);
    EXPECT_EQ(again.generation.stats.chunk_count, first.generation.stats.chunk_count);
    EXPECT_EQ(again.generation.stats.cached_embedding_count, first.generation.stats.chunk_count);
    EXPECT_EQ(again.generation.stats.embedded_chunk_count, 0u);
    EXPECT_EQ(identity(), written);
    EXPECT_EQ(hit_paths("beta_two"), hits);
  }
  write("src/b.c", "int beta_two; int gamma_three;\n");
  const RebuildStats edited = store_->rebuild_workspace(root());
  EXPECT_EQ(edited.changed_files, 1u);
  EXPECT_EQ(edited.unchanged_files, 1u);
  EXPECT_NE(edited.generation.root_hash, first.generation.root_hash);
  EXPECT_EQ(hit_paths("gamma_three").size(), 1u);
  EXPECT_NE(identity(), written);
}

// A fresh tracker seeded from the record answers the root hash without
// decoding it while every file matches, and the tree a full walk gives once
// a file differs, whether it changed before the first answer or after it.
TEST_F(Store, AFreshTrackerAnswersTheRootHashFromTheRecord) {
  struct Case {
    std::string name;
    std::function<void()> before;  // between the rebuild and the first answer
    std::function<void()> after;   // between the first answer and the second
    std::uint64_t first_read;
  };
  const auto edit = [this] { write("src/b.c", "int b = 2;\n"); };
  const auto add = [this] { write("src/new.c", "int n;\n"); };
  const auto remove = [this] { fs::remove(root() / "a.c"); };
  const std::vector<Case> cases = {
      {"unchanged", nullptr, nullptr, 0},
      {"edited first", edit, nullptr, 1},
      {"added first", add, nullptr, 1},
      {"removed first", remove, nullptr, 0},
      {"edited later", nullptr, edit, 0},
      {"added later", nullptr, add, 0},
      {"removed later", nullptr, remove, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write("a.c", "int a;\n");
    write("src/b.c", "int b;\n");
    workspace_merkle_tracker(root(), std::chrono::nanoseconds(0));
    store_->rebuild_workspace(root());
    if (c.before) c.before();
    WorkspaceMerkleTracker tracker(root(), std::chrono::nanoseconds(0));
    store_->seed_tracker(tracker);
    ASSERT_FALSE(tracker.fresh());
    std::uint64_t read = 99;
    EXPECT_EQ(tracker.root_hash(&read), build_workspace_merkle(root()).root_hash);
    EXPECT_EQ(read, c.first_read);
    EXPECT_EQ(tracker.walks(), c.before ? 2u : 1u);  // a record that no longer holds costs one more walk
    // The second answer walks again, watching the folders (after a record
    // that did not hold, the walk of the first one watched them); with
    // nothing reported since, the third walks no more.
    EXPECT_EQ(tracker.root_hash(), build_workspace_merkle(root()).root_hash);
    const std::uint64_t watched = tracker.walks();
    EXPECT_EQ(watched, 2u);
    if (c.after) c.after();
    EXPECT_EQ(tracker.root_hash(), build_workspace_merkle(root()).root_hash);
    if (!c.after) {
      EXPECT_EQ(tracker.walks(), watched);
    }
    EXPECT_EQ(*tracker.update(), build_workspace_merkle(root()));
  }
  // Files hashed within the clock's grain of their change (all of them, with
  // this grain) are read once more, and their bytes decide.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  std::ofstream(other / "x.c") << "int x;\n";
  std::ofstream(other / "y.c") << "int y;\n";
  workspace_merkle_tracker(other, std::chrono::hours(1));
  auto store = SqliteCodeIndexStore::open(dir_.path() / "db2/code-index.sqlite3");
  store->rebuild_workspace(other);
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "as built");
    if (edited) std::ofstream(other / "y.c") << "int z;\n";  // same size
    WorkspaceMerkleTracker tracker(other, std::chrono::hours(1));
    store->seed_tracker(tracker);
    std::uint64_t read = 0;
    EXPECT_EQ(tracker.root_hash(&read), build_workspace_merkle(other).root_hash);
    EXPECT_EQ(read, 2u);
    EXPECT_EQ(tracker.walks(), edited ? 2u : 1u);
  }

  // A record cut short is no record.
  const fs::path record = file_record_path(dir_.path() / "db/nested/code-index.sqlite3");
  const auto size = fs::file_size(record);
  fs::resize_file(record, size - 1);
  WorkspaceMerkleTracker unseeded(root(), std::chrono::nanoseconds(0));
  store_->seed_tracker(unseeded);
  EXPECT_TRUE(unseeded.fresh());
}

// Between rebuilds the process's tracker rests on the record file instead of
// holding its leaves and tree: each rebuild, whether it finds nothing changed
// (stored again from the rest alone), a few files written, files made and
// removed, another handle's generation in between, or the record damaged
// under the tracker, stores what a rebuild from nothing stores, and the
// tracker rests again after it.
TEST_F(Store, ATrackerAtRestBetweenRebuildsFindsWhatAWalkFinds) {
  write("a.rs", "fn alpha() {}\n");
  write("src/b.rs", "fn beta() {}\n");
  write("src/deep/c.rs", "fn gamma() {}\n");
  const fs::path store_path = dir_.path() / "db/nested/code-index.sqlite3";
  const auto tracker = workspace_merkle_tracker(root(), std::chrono::nanoseconds(0));
  struct Step {
    std::string name;
    std::function<void()> change;
    std::uint64_t changed, removed, unchanged;
  };
  const std::vector<Step> steps = {
      {"first", [] {}, 3, 0, 0},
      {"nothing changed", [] {}, 0, 0, 3},
      {"nothing changed again", [] {}, 0, 0, 3},
      {"one written", [&] { write("src/b.rs", "fn betb() {}\n"); }, 1, 0, 2},
      {"made and removed",
       [&] {
         write("src/deep/d.rs", "fn delta() {}\n");
         fs::remove(root() / "a.rs");
       },
       1, 1, 2},
      {"another handle between",
       [&] {
         write("a.rs", "fn other() {}\n");
         SqliteCodeIndexStore::open(store_path)->rebuild_workspace(root());
         write("src/deep/c.rs", "fn gammb() {}\n");
       },
       1, 0, 3},
      // A store of its own for the same workspace, in this process, lets the
      // tracker rest on its record instead.
      {"another store between",
       [&] {
         write("a.rs", "fn third() {}\n");
         SqliteCodeIndexStore::open(dir_.path() / "db-other/code-index.sqlite3")->rebuild_workspace(root());
         write("src/b.rs", "fn betc() {}\n");
       },
       2, 0, 2},
      {"another handle, then nothing",
       [&] { SqliteCodeIndexStore::open(store_path)->rebuild_workspace(root()); }, 0, 0, 4},
      {"record damaged in place, then one written",
       [&] {
         const fs::path record = file_record_path(store_path);
         std::string bytes(fs::file_size(record), '\x7f');
         std::fstream(record, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), 64);
         write("a.rs", "fn again() {}\n");
       },
       1, 0, 3},
      {"record damaged in place, nothing changed",
       [&] {
         const fs::path record = file_record_path(store_path);
         std::string bytes(fs::file_size(record), '\x7f');
         std::fstream(record, std::ios::in | std::ios::out | std::ios::binary).write(bytes.data(), 64);
       },
       0, 0, 4},
      {"not UTF-8, and a folder gone",
       [&] {
         write("bad\xff.rs", "fn bad() {}\n");
         fs::remove_all(root() / "src/deep");
       },
       0, 2, 2},
      // Names that sort around a folder's: its separator comes before '-'
      // and '.'.
      {"a file turned into a folder, names beside it",
       [&] {
         fs::remove(root() / "src/b.rs");
         write("src/b.rs/inner.rs", "fn inner() {}\n");
         write("src/b.rs-x.rs", "fn dash() {}\n");
         write("src/b.rs.y.rs", "fn dot() {}\n");
       },
       3, 1, 1},
      {"an edit in a deep folder", [&] { write("src/b.rs/inner.rs", "fn innes() {}\n"); }, 1, 0, 3},
      {"a folder removed with its files", [&] { fs::remove_all(root() / "src/b.rs"); }, 0, 1, 3},
      {"ignore rules",
       [&] {
         write(".gitignore", "*.log\n");
         write("a.log", "fn logged() {}\n");
       },
       1, 0, 3},
      // Reported by the kernel, in a folder of the tree, but not in it.
      {"an ignored file written beside the others", [&] { write("a.log", "fn relogged() {}\n"); }, 0, 0, 4},
      {"an ignored file and a kept one written",
       [&] {
         write("a.log", "fn logged() {}\n");
         write("a.rs", "fn fourth() {}\n");
       },
       1, 0, 3},
  };
  const auto rows_of = [](SqliteCodeIndexStore& store) {
    std::vector<std::string> out = chunks_and_files_of(store);
    for (const char* query :
         {"alpha", "beta", "betb", "betc", "gamma", "gammb", "delta", "other", "third", "again", "bad", "inner",
          "innes", "dash", "dot", "logged", "relogged", "fourth", "fn rs"}) {
      out.push_back(query);
      for (const auto& hit : store.search(CodeIndexSearchRequest{"q", query, "", 20}).results) {
        out.push_back(hit.chunk.chunk_hash + "@" + std::to_string(hit.score));
      }
    }
    return out;
  };
  int at = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const RebuildStats stats = store_->rebuild_workspace(root());
    EXPECT_EQ(stats.changed_files, step.changed);
    EXPECT_EQ(stats.removed_files, step.removed);
    EXPECT_EQ(stats.unchanged_files, step.unchanged);
    // Came to rest, told of no change since.
    EXPECT_TRUE(tracker->unchanged_rest().has_value());
    auto fresh = SqliteCodeIndexStore::open(dir_.path() / ("fresh-" + std::to_string(at++)) / "code-index.sqlite3");
    const RebuildStats full = fresh->rebuild_workspace(root());
    EXPECT_EQ(stats.generation.root_hash, build_workspace_merkle(root()).root_hash);
    EXPECT_EQ(stats.generation.id, full.generation.id);
    EXPECT_EQ(stats.generation.stats.file_count, full.generation.stats.file_count);
    EXPECT_EQ(stats.generation.stats.chunk_count, full.generation.stats.chunk_count);
    EXPECT_EQ(store_->status(root()).stats.file_count, full.generation.stats.file_count);
    EXPECT_EQ(rows_of(*store_), rows_of(*fresh));
    // The record holds the files as they are: a process starting from it
    // reads none of them. (One damaged while nothing changed is not written
    // again: the next process reads every file.)
    WorkspaceMerkleTracker next(root(), std::chrono::nanoseconds(0));
    SqliteCodeIndexStore::open(store_path)->seed_tracker(next);
    std::uint64_t read = 1;
    EXPECT_EQ(next.root_hash(&read), stats.generation.root_hash);
    if (step.name != "record damaged in place, nothing changed") {
      EXPECT_EQ(read, 0u);
    }
  }
  // Woken by a question about its tree, it gives what a walk gives.
  EXPECT_EQ(*tracker->update(), build_workspace_merkle(root()));
  EXPECT_FALSE(tracker->unchanged_rest().has_value());
}

TEST_F(Store, PoisonedLock) {
  EXPECT_THROW(store_->with_conn([](SQLite::Database&) -> int { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_EQ(error_of([&] { store_->status("/w"); }), "code index sqlite connection lock poisoned");
  EXPECT_EQ(error_of([&] { store_->rebuild_workspace(root()); }), "code index sqlite connection lock poisoned");
}

// A term file read back holds what was written or is refused whole (then
// made again from the rows): every byte changed in turn, one that keeps the
// layout sound included, and a file of the layout before the checks.
// Pieces of paths no two share, merged as the file is written, give the
// file one index of all their chunks gives, byte for byte, whether a piece
// is mapped or in memory; a piece not as written fails the merge.
TEST(CodeIndexTermFile, PiecesMergedAsWrittenMakeTheWholeFile) {
  kelvo_base::testing::TempDir dir;
  std::vector<SearchChunk> all;
  // Paths whose byte order differs from their order by components, and a
  // path of several chunks.
  for (const char* path : {"a-b/x.c", "a/b.c", "a/b.c", "lib/c.c", "lib.c", "z.c", "m/n/o.c"}) {
    SearchChunk chunk;
    chunk.chunk.path = path;
    chunk.chunk.chunk_hash = kelvo_base::hex_sha256(path + std::to_string(all.size()));
    chunk.chunk.byte_range.start = all.size();
    chunk.terms = std::string("function_") + path[0] + " widget shared " + std::to_string(all.size() % 3);
    if (all.size() == 4) chunk.chunk.symbol_hint = "Symbol_Name";
    all.push_back(std::move(chunk));
  }
  std::sort(all.begin(), all.end(), load_order_before);
  const auto bytes_of = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  TermIndex::build("the key", all)->write(dir.path() / "whole");
  // Pieces by the files' order (not load order), one of them empty.
  const std::vector<std::vector<std::string>> splits = {
      {"lib/c.c", "a/b.c"}, {"z.c"}, {}, {"a-b/x.c", "m/n/o.c", "lib.c"}};
  std::vector<std::shared_ptr<const TermIndex>> pieces;
  for (std::size_t i = 0; i < splits.size(); ++i) {
    std::vector<SearchChunk> part;
    for (const auto& chunk : all) {
      if (std::find(splits[i].begin(), splits[i].end(), chunk.chunk.path) != splits[i].end()) part.push_back(chunk);
    }
    auto piece = TermIndex::build("", part);
    if (i % 2 == 1) {
      const fs::path file = dir.path() / ("piece" + std::to_string(i));
      piece->write(file);
      piece = TermIndex::open(file, "");
      ASSERT_NE(piece, nullptr);
    }
    pieces.push_back(std::move(piece));
  }
  TermIndex::write_merged(pieces, "the key", dir.path() / "merged");
  EXPECT_EQ(bytes_of(dir.path() / "merged"), bytes_of(dir.path() / "whole"));
  EXPECT_NE(TermIndex::open(dir.path() / "merged", "the key"), nullptr);
  TermIndex::write_merged({}, "k", dir.path() / "empty");
  TermIndex::build("k", {})->write(dir.path() / "empty-whole");
  EXPECT_EQ(bytes_of(dir.path() / "empty"), bytes_of(dir.path() / "empty-whole"));
  // A mapped piece changed under the merge.
  std::string changed = bytes_of(dir.path() / "piece1");
  changed[changed.find("widget")] = 'W';
  std::ofstream(dir.path() / "piece1", std::ios::binary | std::ios::trunc) << changed;
  pieces[1] = TermIndex::open(dir.path() / "piece1", "");
  ASSERT_NE(pieces[1], nullptr);
  EXPECT_THROW(TermIndex::write_merged(pieces, "the key", dir.path() / "bad"), kelvo_base::Error);
  EXPECT_FALSE(fs::exists(dir.path() / "bad"));
}

TEST(CodeIndexTermFile, AnyChangedByteIsRefused) {
  kelvo_base::testing::TempDir dir;
  std::vector<SearchChunk> chunks;
  for (const char* path : {"a.c", "b.c", "lib/c.c"}) {
    SearchChunk chunk;
    chunk.chunk.path = path;
    chunk.chunk.chunk_hash = kelvo_base::hex_sha256(path);
    chunk.terms = std::string("function_") + path[0] + " widget";
    chunks.push_back(std::move(chunk));
  }
  const fs::path file = dir.path() / "code-index.sqlite3-terms";
  TermIndex::build("key", chunks)->write(file);
  const auto bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // Refused at its opening, or found not as written by its checks.
  const auto reads = [&](const std::string& changed) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    auto index = TermIndex::open(file, "key");
    return index != nullptr && index->holds_whole();
  };
  ASSERT_TRUE(reads(bytes));
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    ASSERT_FALSE(reads(changed)) << "byte " << at << " of " << bytes.size();
  }
  // The term "widget" renamed in place, its length and order kept.
  std::string renamed = bytes;
  renamed.replace(renamed.find("widget\n"), 6, "wodget");
  EXPECT_FALSE(reads(renamed));
  // The layout before the checks: the same bytes without them.
  std::string older = bytes.substr(0, bytes.size() - 8);
  older.replace(0, 8, "KCITERM2");
  EXPECT_FALSE(reads(older));
  EXPECT_TRUE(reads(bytes));
}

// In a large file the postings and the chunks' hashes, of which a search
// reads a few, are checked as they are read: the rest holds, and a changed
// byte there shows once its block is read.
TEST(CodeIndexTermFile, ABlockReadLaterIsCheckedWhenRead) {
  kelvo_base::testing::TempDir dir;
  std::vector<SearchChunk> chunks(5000);
  std::string terms;
  for (int t = 0; t < 8; ++t) terms += " common" + std::to_string(t);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    chunks[i].chunk.path = "p" + std::to_string(100000 + i) + ".c";
    chunks[i].chunk.chunk_hash = kelvo_base::hex_sha256(chunks[i].chunk.path);
    chunks[i].terms = terms;
  }
  const fs::path file = dir.path() / "code-index.sqlite3-terms";
  TermIndex::build("key", chunks)->write(file);
  std::string bytes = [&] {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const auto change_and_open = [&](std::size_t at) {
    std::string changed = bytes;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
    auto index = TermIndex::open(file, "key");
    EXPECT_TRUE(index);
    if (index) {
      EXPECT_FALSE(index->checks_fail()) << "the blocks every search reads hold";
    }
    return index;
  };
  {
    // Chunk 2500's hash.
    auto index = change_and_open(bytes.find(chunks[2500].chunk.chunk_hash) + 10);
    ASSERT_TRUE(index);
    index->chunk_hash(10);
    EXPECT_FALSE(index->checks_fail());
    index->chunk_hash(2500);
    EXPECT_TRUE(index->checks_fail());
  }
  {
    // Chunk 2500 in the postings of "common3". The run 2500, 2501, 2502
    // lies, in order, in the chunks' paths and ranks, then in the postings
    // of "c" (each path's), "common0" to "common7", and the paths' own terms.
    std::string run(12, '\0');
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::uint32_t chunk = 2500 + k;
      std::memcpy(run.data() + 4 * k, &chunk, 4);
    }
    std::size_t at = 0;
    for (int seen = 0; seen < 7 && at != std::string::npos; ++seen) at = bytes.find(run, seen == 0 ? 0 : at + 1);
    ASSERT_NE(at, std::string::npos);
    auto index = change_and_open(at);
    ASSERT_TRUE(index);
    index->count_hits({"common7"});
    EXPECT_FALSE(index->checks_fail());
    index->count_hits({"common3"});
    EXPECT_TRUE(index->checks_fail());
  }
}

TEST(CodeIndexOpen, Failures) {
  kelvo_base::testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_EQ(error_of([&] { SqliteCodeIndexStore::open(dir.path() / "file/sub/db.sqlite3"); }),
            "Not a directory (os error 20)");
  fs::create_directories(dir.path() / "folder.sqlite3");
  EXPECT_EQ(kelvo_base::testing::error_chain([&] { SqliteCodeIndexStore::open(dir.path() / "folder.sqlite3"); })
                .rfind("open code index sqlite store " + (dir.path() / "folder.sqlite3").string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace kelvo_code_index
