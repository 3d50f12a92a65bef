/*
 * Keeps knowledge documents and their earlier revisions in one JSON file, and registers a store
 * over that file with an extension registry builder. Each operation of the store runs as a
 * blocking job that calls with_contents, which takes the lock, parses the whole file, runs the
 * operation's lambda and writes the result back only when the lambda reports a change. No document
 * stays in memory between calls, so the file and its lock are all that concurrent calls and
 * processes share. An operation that alters a document first keeps its current revision among the
 * earlier ones, then puts the next revision in its place.
 */
#include "kelvo_extension_host/knowledge_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <utility>

#include "kelvo_api/registry.hpp"
#include "kelvo_base/async/runtime.hpp"
#include "kelvo_base/error.hpp"
#include "kelvo_base/files.hpp"
#include "kelvo_base/json.hpp"
#include "kelvo_base/regular_file.hpp"
#include "kelvo_base/sha256.hpp"
#include "kelvo_base/text.hpp"
#include "kelvo_base/time.hpp"
#include "kelvo_config/config.hpp"
#include "kelvo_config/loader.hpp"
#include "kelvo_config/storage.hpp"

namespace kelvo_extension_host {

namespace knowledge_file {

namespace kn = kelvo_api::knowledge;
using kelvo_base::Error;
using kelvo_base::Json;

// Limit handed to truncate_chars for the text of a snippet; the "..." marks come on top of it.
constexpr std::size_t kSnippetChars = 160;

// Every document with all its revisions: one past this is something else in
// the store's place (a disk image, a log), refused rather than read whole.
constexpr std::size_t kMaxStoreBytes = std::size_t{128} << 20;

// One document: its current revision and the earlier ones, oldest first.
struct Entry {
  kn::KnowledgeDocument current;
  std::vector<kn::KnowledgeDocument> earlier;
};

struct Contents {
  // Number for the next new document, saved with the file so that ids go on counting after a
  // restart. A store without a file starts at 1, which makes the first id "kn-1".
  std::uint64_t next_number = 1;
  std::vector<Entry> entries;

  // Linear search by the id of the current revision, null when there is none. The pointer leads
  // into `entries`, so adding an entry may invalidate it.
  Entry* find(const std::string& id) {
    for (Entry& entry : entries) {
      if (entry.current.id == id) return &entry;
    }
    return nullptr;
  }
};

// Missing "next_number" or "documents" leave the defaults, so "{}" reads as an empty store. What
// is thrown here is caught in with_contents, which adds the file's name and the note that the file
// was left unchanged.
Contents parse_contents(const std::string& text) {
  Contents contents;
  const Json root = kelvo_base::parse_json(text);
  if (!root.is_object()) throw Error("not a JSON object");
  if (const Json* next = root.find("next_number"); next != nullptr) {
    contents.next_number = kelvo_base::from_json<std::uint64_t>(*next);
  }
  if (const Json* documents = root.find("documents"); documents != nullptr) {
    for (const Json& item : documents->get_array()) {
      Entry entry;
      entry.current = kelvo_base::from_json<kn::KnowledgeDocument>(item.at("current"));
      if (const Json* earlier = item.find("earlier"); earlier != nullptr) {
        entry.earlier = kelvo_base::from_json<std::vector<kn::KnowledgeDocument>>(*earlier);
      }
      contents.entries.push_back(std::move(entry));
    }
  }
  return contents;
}

std::string write_contents(const Contents& contents) {
  Json documents = Json::array();
  for (const Entry& entry : contents.entries) {
    Json item{{"current", kelvo_base::to_json(entry.current)}, {"earlier", kelvo_base::to_json(entry.earlier)}};
    documents.push_back(std::move(item));
  }
  Json root{{"version", 1}, {"next_number", contents.next_number}, {"documents", std::move(documents)}};
  return kelvo_base::to_json_string(root) + "\n";
}

// Holds an exclusive lock of the store's lock file.
class Lock {
 public:
  // The lock sits on a separate ".lock" file because the store's file is replaced by atomic
  // writes: a lock on the data file would stay with the replaced file while others lock the new
  // one. Each Lock opens its own descriptor, so flock also keeps two threads of one process apart.
  explicit Lock(const std::filesystem::path& file) {
    const std::filesystem::path path = file.string() + ".lock";
    // Close-on-exec matters for the lock: flock belongs to the open file, so a program started
    // meanwhile with an inherited descriptor would keep the lock held after this one is closed.
    fd_ = kelvo_base::open_private_file(path, O_RDWR | O_CLOEXEC);
    if (fd_ < 0) throw Error("open knowledge store lock " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      // A signal can interrupt the wait without anything being wrong, so the wait starts again.
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it. The close is done by hand since the
      // destructor does not run when a constructor throws.
      const int error = errno;
      ::close(fd_);
      throw Error("lock knowledge store " + file.string() + ": " + std::strerror(error));
    }
  }
  // Closing the only descriptor of this open file releases the lock; no separate unlock is needed.
  ~Lock() { ::close(fd_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  int fd_ = -1;
};

// Runs `change` on the file's contents under the lock, writing them back
// when it says they changed. An unreadable file is reported, never replaced.
template <typename F>
auto with_contents(const std::filesystem::path& file, F change) {
  // The lock file lives in the same folder, so the folder has to exist before the lock is taken,
  // even for an operation that only reads.
  kelvo_base::create_private_directories(file.parent_path());
  // Held until the function returns, so that reading, changing and writing are one step for
  // everyone else; two saves at once cannot both take the same next_number.
  Lock lock(file);
  Contents contents;
  std::error_code missing;
  if (std::filesystem::exists(file, missing)) {
    // Covers reading and parsing only. An exception from `change` passes through with its own
    // message, and nothing is written then, because only the copy in memory was touched.
    try {
      // Opened without waiting: a FIFO there is refused, not waited on.
      contents = parse_contents(kelvo_base::read_required_regular_file(file, kMaxStoreBytes));
    } catch (const std::exception& error) {
      throw Error("knowledge store " + file.string() + " cannot be read (left unchanged): " + error.what());
    }
  }
  bool changed = false;
  auto result = change(contents, changed);
  if (changed) kelvo_base::write_file_atomic(file, write_contents(contents), 0600);
  return result;
}

// Covers the body alone: a revision that changes only the title, tags, links or status has the
// same hash as the one before it.
std::string content_hash(std::string_view body) { return "sha256:" + kelvo_base::hex_sha256(body); }

// Lower-case ASCII letters and digits, every other run as one "-".
std::string slug_of(std::string_view title) {
  // "Hello, World!" gives "hello-world" and "Café au lait" gives "caf-au-lait", as both bytes of
  // the "é" and the space after it fall into one run. Slugs are not unique; documents with equal
  // titles share one, and the id tells them apart.
  std::string slug;
  for (unsigned char c : title) {
    // The test against 0x80 keeps out bytes that isalnum may accept in some locales, so parts of a
    // multi-byte character never get into a slug.
    if (std::isalnum(c) != 0 && c < 0x80) {
      slug += static_cast<char>(std::tolower(c));
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
    // One character at most is added per turn, so a slug ends at 64 bytes at the latest.
    if (slug.size() >= 64) break;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A title without ASCII letters or digits leaves nothing to build from and gets the fixed slug.
  return slug.empty() ? std::string("document") : slug;
}

// No wanted scope matches every scope.
bool scope_matches(const std::optional<kelvo_api::memory::MemoryScope>& wanted,
                   const kelvo_api::memory::MemoryScope& scope) {
  return !wanted || *wanted == scope;
}

[[noreturn]] void throw_not_found(const std::string& id) { throw Error("knowledge document " + id + " not found"); }

// Keeps the current revision as an earlier one and stamps the next.
void next_revision(Entry& entry) {
  // The copy is made before anything is stamped, so callers must change `current` after this call,
  // or the earlier revision would already show the change. The hash is computed here, so this
  // suits changes that leave the body alone, such as status and links; update, which may change
  // the body, does its own stamping.
  entry.earlier.push_back(entry.current);
  ++entry.current.revision;
  entry.current.content_hash = content_hash(entry.current.body);
  entry.current.updated_at = kelvo_base::DateTime::now_utc();
}

// Splits at blanks, tabs and line ends only; punctuation stays part of a word, so "cache," does
// not match a body that has just "cache". Text of white space alone gives no words.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(kelvo_base::to_ascii_lower(std::exchange(word, {})));
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(kelvo_base::to_ascii_lower(word));
  return words;
}

// The body around the first place a word is found, on character boundaries.
std::string snippet_of(const std::string& body, const std::string& lowered, const std::vector<std::string>& words) {
  // npos is the largest value of its type, so std::min keeps the earliest hit and ignores words
  // that are not in the body.
  std::size_t at = std::string::npos;
  for (const std::string& word : words) at = std::min(at, lowered.find(word));
  // The words may have matched only the title or a tag; the snippet then begins where the body
  // does.
  if (at == std::string::npos) at = 0;
  // Up to 40 bytes of context go before the hit: one at byte 100 starts the snippet at 60, one at
  // byte 25 at 0. The start then moves back over UTF-8 continuation bytes so that it does not
  // split a character. Offsets in `lowered` hold for `body` because ASCII lower-casing keeps every
  // byte in place.
  std::size_t start = at > 40 ? at - 40 : 0;
  while (start > 0 && (static_cast<unsigned char>(body[start]) & 0xC0) == 0x80) --start;
  std::string snippet(kelvo_base::truncate_chars(std::string_view(body).substr(start), kSnippetChars));
  // Line ends and tabs become blanks so that the snippet is a single line.
  for (char& c : snippet) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (start > 0) snippet = "..." + snippet;
  if (start + snippet.size() < body.size()) snippet += "...";
  return snippet;
}

}  // namespace knowledge_file

namespace kn = kelvo_api::knowledge;
namespace kf = knowledge_file;

FileKnowledgeStore::FileKnowledgeStore(std::filesystem::path file) : file_(std::move(file)) {}

std::string FileKnowledgeStore::id() const { return "file"; }

kelvo_base::Task<kn::KnowledgeDocument> FileKnowledgeStore::save(kn::KnowledgeNewDocument document) {
  // The job gets its own copy of the path and so does not depend on the store object while it
  // runs. File access and the wait for the lock happen in the blocking job, not in the coroutine.
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, document = std::move(document)]() mutable {
    // Checked before the lock is taken, so a refused document touches no file. Trimming serves the
    // test only; the title is stored as given.
    if (kelvo_base::trim(document.title).empty()) throw kelvo_base::Error("a knowledge document needs a title");
    return kf::with_contents(file, [&](kf::Contents& contents, bool& changed) {
      kn::KnowledgeDocument doc;
      // The raised counter is written together with the new entry, so an id is used up only when
      // the document is really saved.
      doc.id = "kn-" + std::to_string(contents.next_number++);
      doc.scope = std::move(document.scope);
      doc.kind = std::move(document.kind);
      // Taken before the title is moved out of `document` on the next line.
      doc.slug = kf::slug_of(document.title);
      doc.title = std::move(document.title);
      doc.tags = std::move(document.tags);
      doc.revision = 1;
      doc.body = std::move(document.body);
      doc.content_hash = kf::content_hash(doc.body);
      doc.created_at = kelvo_base::DateTime::now_utc();
      doc.updated_at = doc.created_at;
      contents.entries.push_back(kf::Entry{doc, {}});
      changed = true;
      return doc;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::optional<kn::KnowledgeDocument>> FileKnowledgeStore::get(std::string id) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, id = std::move(id)] {
    // The flag stays unnamed and false, so the file is not rewritten. A read still takes the
    // exclusive lock and waits for a running change.
    return kf::with_contents(file, [&](kf::Contents& contents, bool&) -> std::optional<kn::KnowledgeDocument> {
      if (kf::Entry* entry = contents.find(id)) return entry->current;
      return std::nullopt;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::optional<kn::KnowledgeDocument>> FileKnowledgeStore::get_revision(std::string id,
                                                                                      std::uint32_t revision) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, id = std::move(id), revision] {
    return kf::with_contents(file, [&](kf::Contents& contents, bool&) -> std::optional<kn::KnowledgeDocument> {
      // An unknown id and an unknown revision both give an empty result; `revisions`, in contrast,
      // throws for an unknown id.
      kf::Entry* entry = contents.find(id);
      if (entry == nullptr) return std::nullopt;
      if (entry->current.revision == revision) return entry->current;
      for (const auto& old : entry->earlier) {
        if (old.revision == revision) return old;
      }
      return std::nullopt;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::vector<kn::KnowledgeDocSummary>> FileKnowledgeStore::list(kn::KnowledgeListQuery query) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, query = std::move(query)] {
    return kf::with_contents(file, [&](kf::Contents& contents, bool&) {
      // Pointers into `contents`, valid because the entries are not touched until the summaries
      // have been copied out.
      std::vector<const kn::KnowledgeDocument*> hits;
      for (const auto& entry : contents.entries) {
        const kn::KnowledgeDocument& doc = entry.current;
        if (!kf::scope_matches(query.scope, doc.scope)) continue;
        if (query.kind && !(*query.kind == doc.kind)) continue;
        // The tag must match a whole tag, upper and lower case included, unlike in search.
        if (query.tag && std::find(doc.tags.begin(), doc.tags.end(), *query.tag) == doc.tags.end()) continue;
        if (query.status && *query.status != doc.status) continue;
        // Asking for the archived status by name is enough to see archived documents; without a
        // status asked for, they appear only with include_archived.
        const bool asked_archived = query.status == kn::KnowledgeStatus::Archived;
        if (doc.status == kn::KnowledgeStatus::Archived && !query.include_archived && !asked_archived) continue;
        hits.push_back(&doc);
      }
      // Newest change first; the id breaks ties so the order is stable.
      std::stable_sort(hits.begin(), hits.end(), [](const auto* a, const auto* b) {
        // Compares whole seconds, so changes within the same second count as equal.
        return b->updated_at.unix_seconds() < a->updated_at.unix_seconds();
      });
      std::vector<kn::KnowledgeDocSummary> out;
      for (const auto* doc : hits) {
        // A limit of 0 gives an empty list.
        if (out.size() >= query.limit) break;
        out.push_back(doc->summary());
      }
      return out;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::vector<kn::KnowledgeSearchResult>> FileKnowledgeStore::search(kn::KnowledgeSearchQuery query) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, query = std::move(query)] {
    const std::vector<std::string> words = kf::words_of(query.text);
    return kf::with_contents(file, [&](kf::Contents& contents, bool&) {
      std::vector<kn::KnowledgeSearchResult> out;
      // An empty query finds nothing rather than everything.
      if (words.empty()) return out;
      for (const auto& entry : contents.entries) {
        const kn::KnowledgeDocument& doc = entry.current;
        if (doc.status == kn::KnowledgeStatus::Archived) continue;
        const bool global = std::holds_alternative<kelvo_api::memory::memory_scope::Global>(doc.scope);
        // With include_global, global documents are found next to those of the wanted scope.
        if (!kf::scope_matches(query.scope, doc.scope) && !(query.include_global && global)) continue;
        if (query.kind && !(*query.kind == doc.kind)) continue;
        const std::string title = kelvo_base::to_ascii_lower(doc.title);
        const std::string body = kelvo_base::to_ascii_lower(doc.body);
        std::string tags;
        // The blank after each tag keeps a word from matching across two tags, since words contain
        // no blanks.
        for (const auto& tag : doc.tags) tags += kelvo_base::to_ascii_lower(tag) + " ";
        // Each word found counts; in the title or a tag it counts twice.
        double points = 0;
        std::size_t found = 0;
        for (const std::string& word : words) {
          // Matches are parts of text, not whole words: "art" is also found in "part".
          const bool in_title = title.find(word) != std::string::npos || tags.find(word) != std::string::npos;
          const bool in_body = body.find(word) != std::string::npos;
          if (in_title || in_body) ++found;
          points += (in_title ? 2.0 : 0.0) + (in_body ? 1.0 : 0.0);
        }
        // One word found is enough; the others only raise the score.
        if (found == 0) continue;
        kn::KnowledgeSearchResult hit;
        // A word brings 3 points at most, so the score lies above 0 and goes up to 1. With two
        // words, one in title and body (3) and one in the body only (1), it is 4 / 6, about 0.667,
        // and score_millis below is cut to 666.
        hit.score = static_cast<float>(points / (3.0 * static_cast<double>(words.size())));
        hit.document = doc.summary();
        hit.snippet = kf::snippet_of(doc.body, body, words);
        hit.citation.doc_id = doc.id;
        hit.citation.scope_id = kelvo_api::memory::stable_id(doc.scope);
        hit.citation.title = doc.title;
        hit.citation.snippet = hit.snippet;
        hit.citation.score_millis = static_cast<std::uint32_t>(hit.score * 1000.0F);
        out.push_back(std::move(hit));
      }
      // Best score first; equal scores keep the order of the file, which is the order of saving.
      std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return b.score < a.score; });
      if (out.size() > query.limit) out.resize(query.limit);
      return out;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<kn::KnowledgeDocument> FileKnowledgeStore::update(std::string id, kn::KnowledgeDocumentChange change) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, id = std::move(id), change = std::move(change)]() mutable {
    if (change.title && kelvo_base::trim(*change.title).empty()) {
      throw kelvo_base::Error("a knowledge document needs a title");
    }
    return kf::with_contents(file, [&](kf::Contents& contents, bool& changed) {
      kf::Entry* entry = contents.find(id);
      if (entry == nullptr) kf::throw_not_found(id);
      // The changes go into a copy, so that they can be compared with the current revision before
      // anything is recorded.
      kn::KnowledgeDocument next = entry->current;
      if (change.title) {
        next.slug = kf::slug_of(*change.title);
        next.title = std::move(*change.title);
      }
      if (change.body) next.body = std::move(*change.body);
      if (change.tags) next.tags = std::move(*change.tags);
      if (change.status) next.status = *change.status;
      // A change that alters nothing makes no new revision and leaves the file and updated_at as
      // they were.
      if (next == entry->current) return entry->current;  // nothing to record
      // `current` is moved from here, so its revision is read from the entry just kept: after
      // revision 3 went to `earlier`, the next one is 4.
      entry->earlier.push_back(std::move(entry->current));
      next.revision = entry->earlier.back().revision + 1;
      next.content_hash = kf::content_hash(next.body);
      next.updated_at = kelvo_base::DateTime::now_utc();
      entry->current = std::move(next);
      changed = true;
      return entry->current;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<bool> FileKnowledgeStore::archive(std::string id) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, id = std::move(id)] {
    return kf::with_contents(file, [&](kf::Contents& contents, bool& changed) {
      kf::Entry* entry = contents.find(id);
      // False for an unknown id as well as for a document already archived; neither is an error.
      if (entry == nullptr || entry->current.status == kn::KnowledgeStatus::Archived) return false;
      // Must come before the new status is set, so that the earlier revision keeps the old one.
      kf::next_revision(*entry);
      entry->current.status = kn::KnowledgeStatus::Archived;
      changed = true;
      return true;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<kn::KnowledgeDocument> FileKnowledgeStore::set_link(kn::KnowledgeLinkChange change) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, change = std::move(change)] {
    return kf::with_contents(file, [&](kf::Contents& contents, bool& changed) {
      kf::Entry* from = contents.find(change.from);
      if (from == nullptr) kf::throw_not_found(change.from);
      // Adding needs an existing target; removing does not, so a link whose target is not in the
      // store can still be taken away.
      if (!change.remove && contents.find(change.to) == nullptr) kf::throw_not_found(change.to);
      const kn::KnowledgeLink link{change.link_type, change.to};
      auto& links = from->current.links;
      const auto at = std::find(links.begin(), links.end(), link);
      // Nothing to do when a link to remove is absent or one to add is present: remove = true with
      // no hit compares true with true, remove = false with a hit compares false with false. No
      // revision is made then.
      if (change.remove == (at == links.end())) return from->current;  // already as asked
      kf::next_revision(*from);
      // Edited after next_revision, so the earlier revision keeps the links as they were. The link
      // is recorded on the `from` document alone; the target gets no new revision.
      auto& next = from->current.links;
      if (change.remove) {
        next.erase(std::find(next.begin(), next.end(), link));
      } else {
        next.push_back(link);
      }
      changed = true;
      return from->current;
    });
  });
  co_return co_await std::move(job);
}

kelvo_base::Task<std::vector<kn::KnowledgeRevisionInfo>> FileKnowledgeStore::revisions(std::string id) {
  std::filesystem::path file = file_;
  auto job = kelvo_base::spawn_blocking([file, id = std::move(id)] {
    return kf::with_contents(file, [&](kf::Contents& contents, bool&) {
      std::vector<kn::KnowledgeRevisionInfo> out;
      kf::Entry* entry = contents.find(id);
      if (entry == nullptr) kf::throw_not_found(id);
      // Oldest first, with the current revision last: a document saved and then updated once lists
      // 1, 2.
      for (const auto& old : entry->earlier) out.push_back({old.revision, old.content_hash, old.updated_at});
      out.push_back({entry->current.revision, entry->current.content_hash, entry->current.updated_at});
      return out;
    });
  });
  co_return co_await std::move(job);
}

std::filesystem::path knowledge_store_file(const std::optional<kelvo_config::KnowledgeConfig>& config,
                                           const std::filesystem::path& home) {
  // A path that is missing or only white space falls back to the default below. With home "/h", "
  // kb.json " gives "/h/kb.json", while an absolute path is taken as it is.
  if (config && config->store_path && !kelvo_base::trim(*config->store_path).empty()) {
    std::filesystem::path path(std::string(kelvo_base::trim(*config->store_path)));
    return path.is_absolute() ? path : home / path;
  }
  return home / "knowledge" / "knowledge.json";
}

void install_knowledge_store(kelvo_api::extension::ExtensionRegistryBuilder& builder,
                             const std::optional<kelvo_config::KnowledgeConfig>& config,
                             const std::filesystem::path& home) {
  // A missing section does not switch the store off; it takes a section with `enabled` false.
  if (config && !config->enabled) return;
  if (config && config->backend) {
    const std::string backend = kelvo_base::to_ascii_lower(kelvo_base::trim(*config->backend));
    // A backend other than "file" leaves the builder untouched without an error. Case and outer
    // blanks do not count, and a blank name means the file store.
    if (!backend.empty() && backend != "file") return;
  }
  builder.knowledge_store(std::make_shared<FileKnowledgeStore>(knowledge_store_file(config, home)));
}

void install_knowledge_store(kelvo_api::extension::ExtensionRegistryBuilder& builder, const std::filesystem::path& home) {
  // Stays empty when loading fails, which the other overload reads as a store that is enabled and
  // uses the default file.
  std::optional<kelvo_config::KnowledgeConfig> section;
  try {
    section = kelvo_config::load_config().knowledge;
  } catch (const std::exception&) {
    // The program reports a configuration that does not load where it
    // reads it; the store then keeps its defaults.
  }
  install_knowledge_store(builder, section, home);
}

}  // namespace kelvo_extension_host
