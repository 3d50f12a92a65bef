/*
 * Keeps a trigram index on disk as JSON files and reads it back. A rebuild builds a fresh index,
 * compares its documents with the previous lookup, writes posting files where something differs,
 * then writes the lookup and last the manifest. Loading goes the other way: it checks the manifest
 * first, then merges the trigram lists of the documents back into postings by trigram. The
 * manifest marks a store as complete, so the order of the writes and removals matters to the
 * loader. Failed file operations and undecodable JSON leave as SearchError.
 */
#include "kelvo_search/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <system_error>

#include "kelvo_base/files.hpp"
#include "kelvo_base/siphash.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_search/search_error.hpp"

namespace kelvo_search::store {

namespace fs = std::filesystem;

namespace {

// Loading opens files by these constants, so renaming the lookup or the folder without a new
// kIndexVersion would let an older store pass the manifest checks and then fail on a missing file.
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kLookupFile = "lookup.json";
constexpr std::string_view kPostingsDir = "postings";

std::string read_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SearchError::io(errno);
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is saved first.
      int error = errno;
      ::close(fd);
      throw SearchError::io(error);
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!kelvo_base::is_valid_utf8(out)) throw SearchError::io("stream did not contain valid UTF-8");
  return out;
}

// A std::exception from decoding becomes a SearchError, which lets rebuild_persistent_index()
// catch that one type and treat a damaged lookup like an absent one.
template <class T>
T parse_stored(const std::string& text) {
  try {
    return kelvo_base::from_json_text<T>(text);
  } catch (const kelvo_base::JsonError& error) {
    throw SearchError::store(error.what());
  } catch (const std::exception& error) {
    throw SearchError::store(error.what());
  }
}

void create_dirs(const fs::path& path) {
  std::error_code error;
  fs::create_directories(path, error);
  if (error) throw SearchError::io(error.value());
}

std::string utf8_path(const fs::path& path) {
  if (!kelvo_base::is_valid_utf8(path.native())) throw SearchError::store("path contains invalid UTF-8 characters");
  return path.native();
}

// Posting files are written in place: they are only trusted through the
// lookup and manifest, which are written last.
void write_in_place(const fs::path& path, std::string_view data) {
  create_dirs(path.parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw SearchError::io(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    // write() may take fewer bytes than asked: of 10 bytes a first call may take 4, and the next
    // then starts at offset 4 with 6 left.
    ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      throw SearchError::io(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Some file systems report a failed write only at close, so its result counts as part of the
  // write.
  if (::close(fd) != 0) throw SearchError::io(errno);
}

void write_atomically(const fs::path& path, std::string_view data) {
  create_dirs(path.parent_path());
  try {
    kelvo_base::write_file_atomic(path, data, std::nullopt, kelvo_base::FileSync::Unsynced);
  } catch (const std::exception& error) {
    throw SearchError::io(error.what());
  }
}

void remove_if_present(const fs::path& path) {
  // An absent file counts as removed, which the first rebuild into a new folder relies on.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SearchError::io(errno);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which becomes 0 instead of wrapping to a huge
  // unsigned value.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

StoredManifest manifest_of(const IndexStoreMetadata& metadata) {
  // Values meet StoredManifest's fields by position. Its four counters in a row share one type, so
  // a swapped pair would still compile and store wrong numbers.
  return StoredManifest{metadata.index_version,     metadata.workspace_key,  utf8_path(metadata.workspace_root),
                        metadata.document_count,    metadata.index_bytes,    metadata.build_time_ms,
                        metadata.created_at_ms,     std::string(kLookupFile), std::string(kPostingsDir)};
}

}  // namespace

std::string workspace_key(const fs::path& root) {
  std::string message = kelvo_base::from_utf8_lossy(root.native());
  message.push_back(static_cast<char>(0xFF));
  return kelvo_base::hash_hex16(kelvo_base::siphash13(message));
}

fs::path default_store_dir(fs::path base, const fs::path& root) {
  return std::move(base) / ".kelvo" / "indexes" / workspace_key(root);
}

std::string posting_file_name(std::uint64_t id) { return kelvo_base::hash_hex16(id) + ".json"; }

IndexStoreMetadata IndexStoreMetadata::from_index(const SearchIndex& index) {
  IndexStoreMetadata out;
  out.build_time_ms = index.build_time_ms;
  out.created_at_ms = now_ms();
  out.document_count = index.document_count;
  out.index_bytes = index.estimated_bytes;
  out.index_version = std::string(kIndexVersion);
  out.workspace_key = store::workspace_key(index.root);
  out.workspace_root = index.root;
  return out;
}

StoredLookup load_lookup_file(const fs::path& store_dir) {
  return parse_stored<StoredLookup>(read_text(store_dir / kLookupFile));
}

std::vector<StoredDocument> load_lookup(const fs::path& store_dir) { return load_lookup_file(store_dir).documents; }

std::vector<Trigram> load_document_postings(const fs::path& store_dir, const std::string& file_name) {
  auto stored = parse_stored<StoredDocumentPostings>(read_text(store_dir / kPostingsDir / file_name));
  std::vector<Trigram> out;
  out.reserve(stored.trigrams.size());
  for (const auto& key : stored.trigrams) {
    // Keys that from_window() does not accept are dropped without an error, so the result can be
    // shorter than the stored list.
    if (auto trigram = Trigram::from_window(key)) out.push_back(*trigram);
  }
  return out;
}

// Inverts the postings: "abc" in documents 0 and 2 and "bcd" in 0 become 0 with "abc", "bcd" and 2
// with "abc". A document found in no posting gets no entry.
std::map<std::uint32_t, std::vector<Trigram>> document_trigrams(const SearchIndex& index) {
  // Walking the postings in trigram order keeps every list ascending.
  std::map<std::uint32_t, std::vector<Trigram>> out;
  for (const auto& [trigram, ids] : index.postings) {
    // The index's list of texts with folded-case letters is no trigram.
    if (trigram.code() == kFoldedCaseCode) continue;
    for (std::uint32_t id : ids) out[id].push_back(trigram);
  }
  return out;
}

void remove_stale_postings(const fs::path& store_dir, const std::vector<StoredDocument>& documents) {
  std::set<std::string, std::less<>> keep;
  for (const auto& document : documents) keep.insert(document.postings_file);
  fs::path folder = store_dir / kPostingsDir;
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) throw SearchError::io(error.value());
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) throw SearchError::io(error.value());
    std::string name = it->path().filename().native();
    if (!kelvo_base::is_valid_utf8(name) || keep.count(name) != 0) continue;
    if (::unlink(it->path().c_str()) != 0) throw SearchError::io(errno);
  }
  // A failed increment() makes the iterator equal to the end, so the loop stops before its own
  // check can see the error.
  if (error) throw SearchError::io(error.value());
}

// A store without a manifest or with a foreign one gives nothing, but once the manifest matches, a
// missing or undecodable lookup or posting file throws.
std::optional<std::pair<SearchIndex, IndexStoreMetadata>> load_persistent_index(const fs::path& store_dir,
                                                                                const fs::path& workspace_root,
                                                                                const SearchRequest& request) {
  fs::path manifest_path = store_dir / kManifestFile;
  struct stat st {};
  if (::stat(manifest_path.c_str(), &st) != 0) return std::nullopt;
  auto manifest = parse_stored<StoredManifest>(read_text(manifest_path));
  if (manifest.index_version != kIndexVersion) return std::nullopt;
  // The key covers the root's text as passed, so "/w" and "/w/" count as different workspaces
  // here.
  if (manifest.workspace_key != workspace_key(workspace_root)) return std::nullopt;

  auto lookup = load_lookup_file(store_dir);
  const auto& stored = lookup.documents;
  SearchIndex index;
  for (const auto& document : stored) {
    for (const Trigram& trigram : load_document_postings(store_dir, document.postings_file)) {
      index.postings[trigram].push_back(static_cast<std::uint32_t>(document.id));
    }
    index.documents.push_back(Document{document.modified_ms, document.path, document.language_hint,
                                       static_cast<std::uint32_t>(document.id), document.content_hash,
                                       document.size});
  }
  // The same list of folded-case texts as a build's, of listed documents only.
  std::set<std::uint64_t> listed;
  for (const auto& document : stored) listed.insert(document.id);
  for (std::uint64_t id : lookup.folded_case) {
    if (listed.count(id) == 0) continue;
    index.postings[Trigram::from_code(kFoldedCaseCode)].push_back(static_cast<std::uint32_t>(id));
  }
  // Lists were filled in lookup order, and a posting file may repeat a trigram; ids 2, 0, 2 become
  // 0, 2, ascending and without duplicates as in a built index.
  for (auto& [trigram, ids] : index.postings) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  std::stable_sort(index.documents.begin(), index.documents.end(),
                   [](const Document& a, const Document& b) { return a.id < b.id; });
  index.scope = scoped_path(workspace_root, request.path);
  index.root = workspace_root;
  index.index_version = manifest.index_version;
  index.build_time_ms = manifest.build_time_ms;
  index.document_count = manifest.document_count;
  index.estimated_bytes = manifest.index_bytes;

  IndexStoreMetadata metadata;
  metadata.build_time_ms = manifest.build_time_ms;
  metadata.created_at_ms = manifest.created_at_ms;
  metadata.document_count = manifest.document_count;
  metadata.index_bytes = manifest.index_bytes;
  metadata.index_version = manifest.index_version;
  metadata.workspace_key = manifest.workspace_key;
  metadata.workspace_root = manifest.workspace_root;
  return std::make_pair(std::move(index), std::move(metadata));
}

RebuildOutcome rebuild_persistent_index(const fs::path& store_dir, const fs::path& workspace_root,
                                        const SearchRequest& request) {
  // Building comes before any change to the folder, so a build that throws leaves the old store
  // usable.
  SearchIndex index = SearchIndex::build(workspace_root, request);
  create_dirs(store_dir / kPostingsDir);

  std::map<std::string, StoredDocument> previous;
  try {
    for (auto& document : load_lookup(store_dir)) previous.insert_or_assign(document.path, std::move(document));
  } catch (const SearchError&) {
    // No usable previous lookup: nothing is reused.
  }
  // From here on the folder may hold postings that no manifest vouches for:
  // the old manifest and lookup go first, and come back only when all is
  // written.
  remove_if_present(store_dir / kManifestFile);
  // If the rebuild stops after this, the next one finds no lookup, reuses nothing and so
  // overwrites any half-written posting file.
  remove_if_present(store_dir / kLookupFile);

  auto by_document = document_trigrams(index);
  RebuildOutcome outcome;
  StoredLookup lookup;
  lookup.documents.reserve(index.documents.size());
  for (const Document& document : index.documents) {
    StoredDocument stored{document.id,   utf8_path(document.path), document.content_hash,   document.size,
                          document.modified_ms, document.language_hint, posting_file_name(document.id)};
    fs::path file = store_dir / kPostingsDir / stored.postings_file;
    auto before = previous.find(stored.path);
    struct stat st {};
    // The modification time is not compared, so a file touched without a change of content keeps
    // its postings. The file name is, and it comes from the id: if a new first document moves
    // "b.txt" from id 1 to 2, its name no longer matches and its postings are written again. The
    // posting file itself is only checked for existence, not read.
    bool reuse = before != previous.end() && before->second.content_hash == stored.content_hash &&
                 before->second.size == stored.size && before->second.language_hint == stored.language_hint &&
                 before->second.postings_file == stored.postings_file && ::stat(file.c_str(), &st) == 0;
    if (reuse) {
      ++outcome.reused;
    } else {
      StoredDocumentPostings postings;
      // A document without trigrams still gets a file with an empty list, because loading opens
      // one posting file for each document in the lookup.
      if (auto found = by_document.find(document.id); found != by_document.end()) {
        postings.trigrams.reserve(found->second.size());
        for (const Trigram& trigram : found->second) postings.trigrams.push_back(trigram.key());
      }
      write_in_place(file, kelvo_base::to_json_pretty(postings));
      ++outcome.changed;
    }
    lookup.documents.push_back(std::move(stored));
  }
  // document_trigrams() leaves this list out of the posting files, so it travels in the lookup,
  // from which loading puts it back under the same code.
  if (auto folded = index.postings.find(Trigram::from_code(kFoldedCaseCode)); folded != index.postings.end()) {
    lookup.folded_case.assign(folded->second.begin(), folded->second.end());
  }
  // When the index shrinks from three documents to two, this removes the file of id 2, which the
  // new lookup no longer names.
  remove_stale_postings(store_dir, lookup.documents);
  write_atomically(store_dir / kLookupFile, kelvo_base::to_json_pretty(lookup));
  outcome.metadata = IndexStoreMetadata::from_index(index);
  // The manifest goes last: a stop before this point leaves a folder that loads as no index, while
  // a lookup already written describes finished posting files that the next rebuild can reuse.
  write_atomically(store_dir / kManifestFile, kelvo_base::to_json_pretty(manifest_of(outcome.metadata)));
  return outcome;
}

}  // namespace kelvo_search::store
