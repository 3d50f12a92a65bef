// The code-index store of one workspace: one SQLite file holding the file
// manifest, the chunks, the embedding cache and the last generation, reached
// through one connection behind one lock; beside it, the term files a search
// reads in place (term_index.hpp), which hold the chunks' identifier terms,
// and the record of the workspace's files for the next process's tracker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "kelvo_api/code_index.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_code_index/merkle.hpp"

namespace SQLite {
class Database;
class Exception;
}

namespace kelvo_code_index {

class TermIndex;
struct TermSet;

inline constexpr std::string_view kStoreFileName = "code-index.sqlite3";
inline constexpr std::string_view kLockPoisoned = "code index sqlite connection lock poisoned";
inline constexpr std::string_view kSearchBeforeGeneration = "code index search requested before generation exists";
inline constexpr std::string_view kNotBuiltReason = "code index has not been built";
// After a damaged store's files were removed, when no new one could be made.
inline constexpr std::string_view kStoreNotReopened = "code index sqlite store could not be made afresh";

// hex_sha256 of the path's text (invalid UTF-8 replaced), exactly as passed.
std::string workspace_key(const std::filesystem::path& workspace);
// base/<workspace key>/code-index.sqlite3
std::filesystem::path default_store_path(const std::filesystem::path& base, const std::filesystem::path& workspace);
// The folder of every workspace's store: KELVO_CODE_INDEX_HOME when it is
// set (taken as given, even when empty or relative), else "code-index" in
// `config_home`. The index methods and the turns' context provider both find
// the store through it, so that turns read the index that index/rebuild built.
std::filesystem::path store_base(const std::filesystem::path& config_home);
// How many files a rebuild from nothing takes at a time (0: the default,
// 2048). For tests.
void set_rebuild_batch_files_for_testing(std::size_t files);
// "gen-" and the first 16 characters (or all of a shorter text).
std::string generation_id(std::string_view root_hash);
// Components joined by "/": empty and inner "." components dropped.
std::string path_to_string(const std::filesystem::path& path);
std::uint64_t index_bytes(SQLite::Database& db);
// Lower-case ASCII alphanumeric-and-underscore runs, ordered, without repeats.
std::set<std::string> tokenize(std::string_view text);

struct StoredChunk {
  kelvo_api::code_index::CodeChunk chunk;
  kelvo_api::code_index::ChunkEmbedding embedding;
};

struct CodeIndexSearchRequest {
  std::string query_id;
  std::string query;
  std::string workspace;  // not used by the store
  std::size_t limit = 5;
};

struct RebuildStats {
  kelvo_api::code_index::IndexGeneration generation;
  std::uint64_t changed_files = 0;
  std::uint64_t removed_files = 0;
  std::uint64_t unchanged_files = 0;
};

std::vector<FileManifestEntry> load_file_manifest(SQLite::Database& db);
std::vector<StoredChunk> load_chunks(SQLite::Database& db);
// A chunk as a search ranks it: with its identifier terms (chunk_terms; from
// the row only for a chunk stored when rows kept them, else empty).
struct SearchChunk {
  kelvo_api::code_index::CodeChunk chunk;
  std::string terms;
};

// Load order: path bytes, then start byte.
bool load_order_before(const SearchChunk& a, const SearchChunk& b);

// The chunks a search ranks: those of load_chunks, without their vectors.
std::vector<SearchChunk> load_search_chunks(SQLite::Database& db);

class SqliteCodeIndexStore {
 public:
  // Creates missing folders and the file, then the tables. Throws
  // kelvo_base::Error ("open code index sqlite store <path>" over SQLite's).
  // With `replace_damaged`, a file SQLite finds damaged (not a database, or
  // malformed) is removed with its journal and term files and made afresh:
  // the index holds nothing the workspace cannot give again.
  static std::shared_ptr<SqliteCodeIndexStore> open(const std::filesystem::path& path, bool replace_damaged = false);
  ~SqliteCodeIndexStore();

  const std::filesystem::path& path() const noexcept { return path_; }

  // The stored generation, or the "missing" placeholder for `workspace`.
  // Once a read found the store damaged, this and every search fail with
  // what was found, until a rebuild makes the store afresh.
  kelvo_api::code_index::IndexGeneration status(const std::filesystem::path& workspace);
  // Reads every page of the store, once in the handle's life (SQLite's
  // quick check), so that damage where no other read looks fails it as
  // above. Costs a read of the whole file: not for a search's path. A pass
  // is recorded beside the store with the marks of its files (device,
  // inode, size, times), and files that still bear those marks are not
  // read again.
  void check_pages();
  std::vector<StoredChunk> list_chunks();
  // Whether the index was stored in an older format (its chunks lack their
  // terms): it counts as stale until rebuilt.
  bool format_outdated();
  // Ranked lexical search over chunk paths, symbol names and the identifier
  // terms of each chunk's text: a query token counts when it occurs within
  // one of them. Each hit's
  // content proof is checked against the chunk's bytes in the current file:
  // hits that no longer hold are dropped with "content proof failed". A
  // store found damaged (or whose rows lack a chunk its term file names)
  // fails the search with the store's name and how to mend it.
  kelvo_api::code_index::CodeIndexSearchResponse search(const CodeIndexSearchRequest& request);
  // Gives a fresh tracker of the workspace the file leaves (sizes, times,
  // content hashes) the last rebuild recorded, so that its first picture
  // reads only the files changed since. Does nothing when there are none
  // or the tracker has its own.
  void seed_tracker(WorkspaceMerkleTracker& tracker);
  // Replaces the whole index with a fresh picture of the workspace, in one
  // transaction: readers see the old index or the new one. A store found
  // damaged, before or during the rebuild, is made afresh and built whole.
  RebuildStats rebuild_workspace(const std::filesystem::path& root);

  // Runs `op` on the connection under the lock. SQLite failures come out as
  // kelvo_base::Error; any other exception poisons the lock, and every later
  // call fails with "code index sqlite connection lock poisoned".
  template <class F>
  auto with_conn(F&& op) -> decltype(op(std::declval<SQLite::Database&>())) {
    std::lock_guard guard(mutex_);
    if (poisoned_) throw kelvo_base::Error(std::string(kLockPoisoned));
    if (!db_) throw kelvo_base::Error(std::string(kStoreNotReopened));
    try {
      return op(*db_);
    } catch (const kelvo_base::Error&) {
      throw;
    } catch (const std::runtime_error& error) {
      if (is_sqlite_error(error)) throw store_error(error);
      poisoned_ = true;
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  SqliteCodeIndexStore(std::filesystem::path path, std::unique_ptr<SQLite::Database> db);
  static bool is_sqlite_error(const std::runtime_error& error) noexcept;
  // An SQLite failure as kelvo_base::Error: its own text, but for a damaged
  // file (not a database, or malformed) also the file's name and how to get
  // a sound index again; the damage is kept (damage_). Under the lock.
  kelvo_base::Error store_error(const std::runtime_error& error);
  // The store found damaged for `why`: kept, and the error that says so.
  kelvo_base::Error note_damage(std::string_view why);
  // The search proper; `searched_chunks` gets how many chunks it ranked.
  kelvo_api::code_index::CodeIndexSearchResponse run_search(const CodeIndexSearchRequest& request,
                                                               const std::set<std::string>& tokens,
                                                               std::size_t& searched_chunks);
  // Writes the tracker's record of the files unless the one written last
  // still holds (under the lock); whether it wrote one.
  bool write_tracker_record(const std::shared_ptr<WorkspaceMerkleTracker>& tracker);
  // The rebuild proper (rebuild_workspace).
  RebuildStats rebuild_once(const std::filesystem::path& root);
  // Stores the picture of `root` as the new generation, under the lock:
  // `tracked` with its named files (its own when `all_named`, else
  // `named_copy`), or, when null, the unchanged generation the tracker rests
  // on (nothing when that no longer holds). `woken` is the tree the tracker
  // rested on, decoded for this rebuild. All three are let go of as soon as
  // they are no longer read. `streamed`, when not null, is the record of the
  // tracker's first walk (walk_into), which it rests on: its named files are
  // stored, and only into a store holding no generation (else nothing);
  // with `changes`, the record written again with them, stored only over
  // the generation of `previous_root_hash` (else nothing).
  std::optional<RebuildStats> store_picture(SQLite::Database& db, const std::shared_ptr<WorkspaceMerkleTracker>& tracker,
                                            const std::filesystem::path& root, const std::string& root_hash,
                                            std::shared_ptr<const MerkleBuild>& tracked,
                                            std::vector<FileManifestEntry>& named_copy, bool all_named,
                                            std::shared_ptr<const MerkleBuild>& woken,
                                            const std::shared_ptr<const WorkspaceMerkleTracker::RecordView>& streamed,
                                            const std::vector<WorkspaceMerkleTracker::Change>* changes,
                                            const std::string& previous_root_hash);
  // The store's files removed and the database made again, empty.
  void start_afresh();

  // The term index of the generation `key` (generation_key): the one this
  // handle holds, the term files', or one made from the rows (and written);
  // with `files_failed`, the last of these.
  std::shared_ptr<const TermSet> term_set(SQLite::Database& db, const std::string& key, bool files_failed = false);
  // The term files' index of `key`; nothing when they hold none. A delta
  // over `held` (a whole index this handle holds) is taken over it as it is.
  std::shared_ptr<const TermSet> open_terms(const std::string& key,
                                            const std::shared_ptr<const TermIndex>& held = nullptr) const;

  // The stored manifest as of one generation, so that a rebuild compares
  // the workspace with it without reading it back: the tracker's tree whose
  // named files a rebuild stored, or, until one did in this process, the
  // content hash by path as read from the store.
  struct ManifestCache {
    std::string key;  // the generation's id and creation time
    std::unordered_map<std::string, std::string> hashes;  // while `tree` is null
    std::shared_ptr<const MerkleBuild> tree;
  };

  std::filesystem::path path_;
  std::mutex mutex_;
  std::shared_ptr<const TermSet> terms_;             // guarded by mutex_
  std::unique_ptr<ManifestCache> manifest_cache_;    // guarded by mutex_
  // Guarded by mutex_: the tracker whose record was written last, with its
  // leaf_version() then, and the last tree whose file names were all found
  // UTF-8.
  std::shared_ptr<WorkspaceMerkleTracker> recorded_tracker_;
  std::uint64_t recorded_leaves_ = 0;
  std::shared_ptr<const MerkleBuild> named_tree_;
  // Guarded by mutex_: the tracker resting on the record written last
  // (WorkspaceMerkleTracker::rest_on) and the key of the generation stored
  // as it came to rest.
  std::shared_ptr<WorkspaceMerkleTracker> rest_tracker_;
  std::string rest_key_;
  bool poisoned_ = false;
  // Guarded by mutex_: the error that found the store damaged (empty while
  // none did), and whether check_pages ran.
  std::string damage_;
  bool pages_checked_ = false;
  std::unique_ptr<SQLite::Database> db_;
};

}  // namespace kelvo_code_index
